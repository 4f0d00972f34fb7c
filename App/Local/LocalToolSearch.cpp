/*
 * Turns a snapshot of environment, home folder and application-support folder into the paths of
 * two command-line tools. Both resolvers go from the most specific source to the most general and
 * stop at the first hit, handing the last stage to a shared walk over `PATH`. They differ in
 * strictness: the `mlx_whisper` search accepts a path that merely exists and always returns
 * something, while the `ffmpeg` search wants an executable file and may return nothing. Callers of
 * the first must therefore test the result before relying on it.
 */
#include "Local/LocalToolSearch.hpp"

#include <system_error>

#include "Base/FileIO.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty comes back as an empty string, not as nothing; the path tests
// below reject it.
std::optional<std::string> variable(const LocalToolSearch::Context& context, const std::string& name) {
    if (auto found = context.environment.find(name); found != context.environment.end()) return found->second;
    return std::nullopt;
}

bool pathExists(const fs::path& path) {
    // The overload with an error code does not throw, so an unreadable location counts as absent
    // and the search goes on.
    std::error_code error;
    return !path.empty() && fs::exists(path, error);
}

// The home folder's path with `rest` appended as text: "~" + "/.local/bin/x".
fs::path underHome(const LocalToolSearch::Context& context, std::string_view rest) {
    // Joined as text because `rest` starts with a slash: `home / "/.local"` would drop the home
    // folder and give "/.local".
    return fs::path(context.home.string() + std::string(rest));
}

}  // namespace

LocalToolSearch::Context LocalToolSearch::Context::current() {
    auto environment = AppEnvironment::current();
    return {.environment = environment->environment(),
            .home = environment->paths().home,
            .appSupportDirectory = AppDirectories::appSupportDirectory()};
}

fs::path LocalToolSearch::privateRuntimeFolder(const Context& context) {
    return context.appSupportDirectory / "local-runtime-venv";
}

std::vector<fs::path> LocalToolSearch::mlxWhisperCandidates(const Context& context) {
    std::vector<fs::path> candidates{"/opt/homebrew/bin/mlx_whisper", "/usr/local/bin/mlx_whisper",
                                     underHome(context, "/.local/bin/mlx_whisper")};
    // Ascending order decides between several installs: with both 3.9 and 3.12 present, the 3.9
    // copy is returned.
    for (const char* version : {"3.9", "3.10", "3.11", "3.12", "3.13", "3.14"})
        candidates.push_back(underHome(context, std::string("/Library/Python/") + version + "/bin/mlx_whisper"));
    candidates.push_back(privateRuntimeFolder(context) / "bin/mlx_whisper");
    candidates.emplace_back("/Library/Frameworks/Python.framework/Versions/Current/bin/mlx_whisper");
    return candidates;
}

std::vector<fs::path> LocalToolSearch::ffmpegCandidates(const Context& context) {
    return {privateRuntimeFolder(context) / "bin/ffmpeg", "/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
            "/usr/bin/ffmpeg"};
}

fs::path LocalToolSearch::resolveMLXWhisperPath(const std::optional<fs::path>& explicitPath, const Context& context) {
    // An explicit path that does not exist is no error; the search falls through to the next
    // source.
    if (explicitPath && pathExists(*explicitPath)) return *explicitPath;
    if (auto override = variable(context, "MLX_WHISPER_PATH"); override && pathExists(*override)) return *override;
    for (const auto& candidate : mlxWhisperCandidates(context))
        if (pathExists(candidate)) return candidate;
    if (auto onPath = resolveFromProcessPath("mlx_whisper", context)) return *onPath;
    return underHome(context, "/Library/Python/3.9/bin/mlx_whisper");
}

std::optional<fs::path> LocalToolSearch::resolveFFmpegPath(const Context& context) {
    if (auto override = variable(context, "FFMPEG_PATH"); override && isExecutableFile(*override)) return *override;
    for (const auto& candidate : ffmpegCandidates(context))
        if (isExecutableFile(candidate)) return candidate;
    return resolveFromProcessPath("ffmpeg", context);
}

std::optional<fs::path> LocalToolSearch::resolveFromProcessPath(std::string_view program, const Context& context) {
    const std::string searchPath = variable(context, "PATH").value_or("");
    std::size_t start = 0;
    // `<=` lets the last piece be handled, and `end + 1` then ends the loop. "/a::/b" has size 6:
    // pieces 0-2 and 4-6 are tried, the empty one at 3 is skipped, and start becomes 7.
    while (start <= searchPath.size()) {
        std::size_t end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        if (end > start) {
            fs::path candidate = fs::path(searchPath.substr(start, end - start)) / program;
            if (isExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool LocalToolSearch::isExecutableFile(const fs::path& path) {
    if (path.empty()) return false;
    auto status = platform::fileStatus(path);
    // The type test comes first because folders carry execute bits too, which there mean
    // permission to enter.
    return status && status->type == platform::FileStatus::Type::regular && platform::isExecutable(path);
}

}  // namespace sayloom
