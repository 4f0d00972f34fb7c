/*
 * Finds speech models that are ready to run by looking at folders and files on disk.
 * `Configuration::live` turns an environment map into folders to search and tool candidates;
 * `scan` then walks two Core ML locations, picks the tools, and reads the model hub's cache when
 * the host and both tools allow it. Each location yields a sorted tier, and tiers are joined
 * without a further sort, so the order of the calls in `scan` is itself the ranking. Folders and
 * files that cannot be read are passed over instead of failing the scan.
 */
#include "Detection/LocalModelDetector.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "Base/AtomicFile.hpp"
#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "Base/Paths.hpp"
#include "Base/Unicode.hpp"

namespace sayloom {

namespace fs = std::filesystem;

namespace {

// Reaches into the variant on purpose, so that other repositories of the same owner are left out.
// It is therefore longer than the part that is cut off, and its own length must not be used for
// the cut.
constexpr std::string_view mlxRepositoryPrefix = "models--mlx-community--whisper-";
/// The length of "models--mlx-community--": what remains of a repository folder's
/// name is the variant, which begins with "whisper-".
constexpr std::size_t mlxRepositoryOwnerPrefixLength = 23;
constexpr std::array<std::string_view, 3> requiredOnDeviceWhisperComponents = {"MelSpectrogram", "AudioEncoder",
                                                                               "TextDecoder"};
// Lower case and without the dot, because file extensions are brought to that form before the
// comparison.
constexpr std::array<std::string_view, 3> mlxWeightExtensions = {"safetensors", "npz", "bin"};

/// The application-support folder: `SAYLOOM_APP_SUPPORT_DIR` when it is an
/// absolute path (taken as it stands), else "Sayloom" in the user's data folder.
/// Nothing is created: a scan must not leave folders behind.
std::optional<std::string> nonEmptyValue(const platform::EnvironmentMap& environment, const char* name) {
    // A variable set to nothing counts as unset, so the callers fall through to their next choice.
    auto it = environment.find(name);
    if (it == environment.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

bool isHidden(const fs::path& entry) {
    auto name = entry.filename().string();
    return !name.empty() && name.front() == '.';
}

/// Single-dot and double-dot parts removed, no trailing separator.
std::string standardPath(const fs::path& path) {
    // Works on the text alone and resolves no links: "/a/./b/../c/" becomes "/a/c", and "/" stays
    // as it is. Two links to one folder therefore keep different keys.
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

/// Appends a name the way a folder location does: an absolute-looking name does
/// not replace the folder.
fs::path appendingComponent(const fs::path& folder, const std::string& name) {
    std::string text = folder.string();
    if (text.empty() || text.back() != '/') text += '/';
    // With folder "/s" and name "/abc" the result is "/s/abc"; the path operator `/` would have
    // given "/abc".
    std::size_t start = 0;
    while (start < name.size() && name[start] == '/') ++start;
    return fs::path(text + name.substr(start));
}

/// A folder that is there but cannot be read hides models from the user: say so.
/// A missing one is the ordinary case and says nothing.
void logUnreadableFolder(const fs::path& folder, const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return;
    platform::log(platform::LogLevel::warning, "Cannot read folder " + folder.string() + ": " + error.message());
}

bool isDirectoryFollowingLinks(const fs::path& path) {
    // The error code overload keeps a missing or unreadable path from throwing; it simply reads as
    // no folder.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

/// The visible subfolders (links to folders included) in listing order; nothing
/// when the folder cannot be read.
std::vector<fs::path> subdirectories(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        logUnreadableFolder(folder, ec);
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            logUnreadableFolder(folder, ec);
            break;
        }
        const fs::path& entry = it->path();
        if (isHidden(entry)) continue;
        if (isDirectoryFollowingLinks(entry)) out.push_back(entry);
    }
    return out;
}

/// The byte length of every file under the folder, each file counted once
/// however many links reach it; links are followed to files (inside or outside
/// the folder) but never into folders. Anything unreadable adds nothing.
std::int64_t directorySizeBytes(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 0;
    // Holds resolved paths, so several links to one target add its size once.
    std::unordered_set<std::string> counted;
    std::int64_t total = 0;
    // A work list in place of recursion, so deep trees do not use up the call stack.
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        fs::path current = std::move(pending.back());
        pending.pop_back();
        fs::directory_iterator it(current, ec);
        if (ec) {
            logUnreadableFolder(current, ec);
            continue;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) {
                logUnreadableFolder(current, ec);
                break;
            }
            const fs::directory_entry& entry = *it;
            std::error_code entryError;
            // `is_directory` follows links, so the link test is needed as well. Without it a link
            // back to a parent folder would keep the walk going round.
            if (entry.is_directory(entryError) && !entry.is_symlink(entryError)) pending.push_back(entry.path());

            // Resolving comes before the duplicate check and the size, so a link counts as its
            // target. A dangling link fails here and adds nothing. Folders also pass through and
            // are dropped by the status test below.
            fs::path resolved = fs::canonical(entry.path(), entryError);
            if (entryError) continue;
            auto status = fs::status(resolved, entryError);
            if (entryError || !fs::exists(status) || fs::is_directory(status)) continue;
            if (!counted.insert(standardPath(resolved)).second) continue;
            auto size = fs::file_size(resolved, entryError);
            if (entryError) continue;
            total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

// Lower is better, and case is ignored. The turbo test must come before plain "large-v3", whose
// text it contains: "large-v3_turbo" gives 0 and "large-v3" gives 1. Matching is by part of the
// name, so "whisper-small" and "small.en" both give 2, while "large-v2" falls to 5.
int variantRank(std::string_view variant) {
    std::string lower = platform::unicode::lowercased(variant);
    auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    if (has("large-v3_turbo") || has("large-v3-turbo")) return 0;
    if (has("large-v3")) return 1;
    if (has("small")) return 2;
    if (has("base")) return 3;
    if (has("tiny")) return 4;
    return 5;
}

/// Best variant first; equal ranks by name (byte order), equal names keep their
/// listing order.
std::vector<DetectedLocalModel> sortWithinTier(std::vector<DetectedLocalModel> models) {
    std::stable_sort(models.begin(), models.end(), [](const DetectedLocalModel& a, const DetectedLocalModel& b) {
        int rankA = variantRank(a.variant);
        int rankB = variantRank(b.variant);
        // Names decide only between equal ranks, so "small" comes before "base" despite the
        // alphabet.
        if (rankA != rankB) return rankA < rankB;
        return a.modelName < b.modelName;
    });
    return models;
}

// The order of the candidates is their priority. What is returned is the expanded path, with a
// leading "~" already replaced, since that is the form that was tested.
std::optional<std::string> firstExecutable(const std::vector<std::string>& candidates, const fs::path& home) {
    for (const auto& candidate : candidates) {
        std::string expanded = platform::expandTilde(candidate, home);
        if (!expanded.empty() && platform::isExecutable(expanded)) return expanded;
    }
    return std::nullopt;
}

/// After resolving links: an existing item that is not a folder.
bool fileExistsResolvingSymlinks(const fs::path& path) {
    std::error_code ec;
    // `canonical` fails when the item or a link's target is missing, so a dangling link does not
    // pass as a file.
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return false;
    auto status = fs::status(resolved, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

/// A folder with "config.json" and at least one non-empty weights file.
bool containsValidMLXWeightsAndConfig(const fs::path& folder) {
    if (!isDirectoryFollowingLinks(folder)) return false;
    if (!fileExistsResolvingSymlinks(folder / "config.json")) return false;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& entry = it->path();
        if (isHidden(entry)) continue;
        std::string extension = entry.extension().string();
        // The extension includes its dot, so a size below 2 means there is none, or a dot alone.
        // "weights.NPZ" gives ".NPZ", then "npz", which matches the list.
        if (extension.size() < 2) continue;
        extension = platform::unicode::lowercased(extension.substr(1));
        if (std::find(mlxWeightExtensions.begin(), mlxWeightExtensions.end(), extension) == mlxWeightExtensions.end())
            continue;
        std::error_code entryError;
        fs::path resolved = fs::canonical(entry, entryError);
        if (entryError) continue;
        // The size is taken from the link's target. An empty file does not settle the answer, and
        // the search goes on to the next entry.
        auto size = fs::file_size(resolved, entryError);
        if (!entryError && size > 0) return true;
    }
    return false;
}

// Malformed bytes do not come back unchanged from the trip through UTF-16, so comparing the two
// texts finds them.
bool isWellFormedUTF8(const std::string& text) {
    return platform::unicode::toUTF8(platform::unicode::toUTF16(text)) == text;
}

/// The revision that the main branch names, else the first ready revision, else
/// the repository folder itself when it holds the model directly.
std::optional<fs::path> readyMLXSnapshotDirectory(const fs::path& repository) {
    fs::path snapshots = repository / "snapshots";
    if (isDirectoryFollowingLinks(snapshots)) {
        if (auto reference = platform::readFileBytes(repository / "refs" / "main");
            reference && isWellFormedUTF8(*reference)) {
            // The reference file may end in a line break, which would otherwise become part of the
            // folder name and match nothing.
            std::string revision =
                platform::unicode::trim(*reference, platform::unicode::CharacterSet::whitespacesAndNewlines);
            if (!revision.empty()) {
                fs::path candidate = appendingComponent(snapshots, revision);
                // A revision that is named but not complete does not end the search; another
                // complete revision is still accepted below.
                if (containsValidMLXWeightsAndConfig(candidate)) return candidate;
            }
        }
        // The listing order comes from the file system and says nothing about age, so this need
        // not find the newest revision.
        for (const auto& revision : subdirectories(snapshots)) {
            if (containsValidMLXWeightsAndConfig(revision)) return revision;
        }
    }
    if (containsValidMLXWeightsAndConfig(repository)) return repository;
    return std::nullopt;
}

// All three components must be there, each in either form, so a folder may mix ".mlmodelc" and
// ".mlpackage". A single absent component rules the folder out.
bool isOnDeviceWhisperModelFolder(const fs::path& folder) {
    for (auto component : requiredOnDeviceWhisperComponents) {
        std::string name(component);
        if (!isDirectoryFollowingLinks(folder / (name + ".mlmodelc")) &&
            !isDirectoryFollowingLinks(folder / (name + ".mlpackage")))
            return false;
    }
    return true;
}

std::vector<std::string> searchPathEntries(const platform::EnvironmentMap& environment) {
    std::vector<std::string> entries;
    auto it = environment.find("PATH");
    if (it == environment.end()) return entries;
    const std::string& value = it->second;
    std::size_t start = 0;
    // `<=` lets the last entry end at the end of the text; `start` then moves past it and stops
    // the loop. Empty entries are dropped: "/a::/b" gives "/a" and "/b".
    while (start <= value.size()) {
        std::size_t end = value.find(':', start);
        if (end == std::string::npos) end = value.size();
        if (end > start) entries.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

}  // namespace

// Builds the search plan without testing whether its locations exist; that is left to the scan.
// Candidate lists run from the most specific choice to the most general.
LocalModelDetector::Configuration LocalModelDetector::Configuration::live(const platform::EnvironmentMap& environment) {
    const auto paths = platform::Paths::from(environment);
    const fs::path home = paths.home;
    const fs::path appSupport = paths.appSupportDirectoryAsSet;

    Configuration configuration;
    configuration.homeDirectory = home;
    configuration.appSupportModelsDirectory = appSupport / "Models";
    configuration.sharedOnDeviceWhisperCacheDirectory = home / "Documents" / "huggingface" / "models" /
                                                        std::string(onDeviceModelRepositoryOwner) /
                                                        std::string(onDeviceModelRepositoryName);
    // The more specific variable wins and names the cache itself, while `HF_HOME` names its
    // parent: "/data/hf" leads to "/data/hf/hub".
    if (auto hubCache = nonEmptyValue(environment, "HF_HUB_CACHE")) {
        configuration.huggingFaceHubCacheDirectory = fs::path(paths.expandingTilde(*hubCache));
    } else if (auto hfHome = nonEmptyValue(environment, "HF_HOME")) {
        configuration.huggingFaceHubCacheDirectory = appendingComponent(fs::path(paths.expandingTilde(*hfHome)), "hub");
    } else {
        configuration.huggingFaceHubCacheDirectory = home / ".cache" / "huggingface" / "hub";
    }

    const fs::path runtimeTools = appSupport / "local-runtime-venv" / "bin";
    const auto searchPath = searchPathEntries(environment);
    auto inHome = [&](const std::string& relative) { return (home / relative).string(); };

    auto& mlx = configuration.mlxWhisperExecutableCandidates;
    // An override is put first but does not replace the rest. If it is not executable, the later
    // candidates are still tried.
    if (auto override = nonEmptyValue(environment, "MLX_WHISPER_PATH")) mlx.push_back(*override);
    mlx.push_back((runtimeTools / "mlx_whisper").string());
    mlx.push_back("/opt/homebrew/bin/mlx_whisper");
    mlx.push_back("/usr/local/bin/mlx_whisper");
    mlx.push_back(inHome(".local/bin/mlx_whisper"));
    for (const char* version : {"3.9", "3.10", "3.11", "3.12", "3.13", "3.14"})
        mlx.push_back(inHome(std::string("Library/Python/") + version + "/bin/mlx_whisper"));
    mlx.push_back("/Library/Frameworks/Python.framework/Versions/Current/bin/mlx_whisper");
    // Search path folders come last, so a copy in one of the fixed places above is preferred to
    // one found through `PATH`.
    for (const auto& entry : searchPath) mlx.push_back(appendingComponent(entry, "mlx_whisper").string());

    auto& ffmpeg = configuration.ffmpegExecutableCandidates;
    if (auto override = nonEmptyValue(environment, "FFMPEG_PATH")) ffmpeg.push_back(*override);
    ffmpeg.push_back((runtimeTools / "ffmpeg").string());
    ffmpeg.push_back("/opt/homebrew/bin/ffmpeg");
    ffmpeg.push_back("/usr/local/bin/ffmpeg");
    ffmpeg.push_back("/usr/bin/ffmpeg");
    for (const auto& entry : searchPath) ffmpeg.push_back(appendingComponent(entry, "ffmpeg").string());

    configuration.isAppleSilicon = currentHostIsAppleSilicon;
    return configuration;
}

LocalModelDetectionResult LocalModelDetector::scan(const platform::EnvironmentMap& environment) {
    return LocalModelDetector(Configuration::live(environment)).scan();
}

LocalModelDetectionResult LocalModelDetector::scan() const {
    LocalModelDetectionResult result;
    // Shared by all tiers, so a folder reached twice under the same path text stays in the earlier
    // tier with that tier's source.
    std::unordered_set<std::string> seen;
    auto appendTier = [&](std::vector<DetectedLocalModel> tier) {
        for (auto& model : tier) {
            if (seen.insert(standardPath(model.path)).second) result.models.push_back(std::move(model));
        }
    };

    // This tier goes first, so a "tiny" model here is preferred to a "large-v3" model in the
    // shared folder; variants are compared within a tier only.
    appendTier(scanOnDeviceWhisperDirectory(configuration.appSupportModelsDirectory,
                                            LocalModelSource::appSupportOnDeviceWhisper));
    appendTier(scanOnDeviceWhisperDirectory(configuration.sharedOnDeviceWhisperCacheDirectory,
                                            LocalModelSource::sharedHuggingFaceOnDeviceWhisper));

    // Both tools are looked up before the host check, so the result reports them even when no MLX
    // scan follows. The scan below also needs their paths to fill in each model.
    result.mlxWhisperPath = firstExecutable(configuration.mlxWhisperExecutableCandidates, configuration.homeDirectory);
    result.ffmpegPath = firstExecutable(configuration.ffmpegExecutableCandidates, configuration.homeDirectory);

    // An MLX model is only usable with both tools, so it is never reported without them.
    if (configuration.isAppleSilicon && result.mlxWhisperPath && result.ffmpegPath) {
        appendTier(
            scanMLXHubCache(configuration.huggingFaceHubCacheDirectory, *result.mlxWhisperPath, *result.ffmpegPath));
    }
    return result;
}

std::vector<DetectedLocalModel> LocalModelDetector::scanOnDeviceWhisperDirectory(const fs::path& directory,
                                                                                 LocalModelSource source) const {
    // Models may lie directly in the folder or in the download layout nested below it. Both places
    // feed one list and are sorted together as a single tier.
    std::vector<fs::path> roots{directory};
    fs::path downloadLayout =
        directory / "models" / std::string(onDeviceModelRepositoryOwner) / std::string(onDeviceModelRepositoryName);
    if (isDirectoryFollowingLinks(downloadLayout)) roots.push_back(downloadLayout);

    std::vector<DetectedLocalModel> models;
    std::unordered_set<std::string> seen;
    for (const auto& root : roots) {
        if (!isDirectoryFollowingLinks(root)) continue;
        for (const auto& folder : subdirectories(root)) {
            if (!seen.insert(standardPath(folder)).second) continue;
            // Checked before the size is taken, so the full walk through a folder's files is spent
            // on real models alone.
            if (!isOnDeviceWhisperModelFolder(folder)) continue;
            DetectedLocalModel model;
            model.modelName = folder.filename().string();
            constexpr std::string_view prefix = "openai_whisper-";
            // "openai_whisper-small" gives the variant "small"; a name without the prefix serves
            // whole as its own variant.
            model.variant =
                model.modelName.rfind(prefix, 0) == 0 ? model.modelName.substr(prefix.size()) : model.modelName;
            model.engineKind = LocalEngineKind::onDeviceWhisper;
            model.source = source;
            model.path = folder;
            model.sizeBytes = directorySizeBytes(folder);
            models.push_back(std::move(model));
        }
    }
    return sortWithinTier(std::move(models));
}

std::vector<DetectedLocalModel> LocalModelDetector::scanMLXHubCache(const fs::path& cache,
                                                                    const std::string& mlxWhisperPath,
                                                                    const std::string& ffmpegPath) const {
    std::vector<DetectedLocalModel> models;
    if (!isDirectoryFollowingLinks(cache)) return models;
    for (const auto& repository : subdirectories(cache)) {
        std::string name = repository.filename().string();
        if (name.rfind(mlxRepositoryPrefix, 0) != 0) continue;
        // A repository folder with no complete revision is left out, so a listed model has its
        // configuration and weights in place.
        auto ready = readyMLXSnapshotDirectory(repository);
        if (!ready) continue;
        DetectedLocalModel model;
        // "models--mlx-community--whisper-small" gives the variant "whisper-small" and the model
        // name "mlx-community/whisper-small".
        model.variant = name.substr(mlxRepositoryOwnerPrefixLength);
        model.modelName = "mlx-community/" + model.variant;
        model.engineKind = LocalEngineKind::mlxWhisper;
        model.source = LocalModelSource::huggingFaceMLX;
        model.path = *ready;
        // Measures the chosen revision rather than the repository, so other revisions do not add
        // to the size. Files linked from elsewhere in the cache count through their targets.
        model.sizeBytes = directorySizeBytes(*ready);
        model.executablePath = mlxWhisperPath;
        model.ffmpegPath = ffmpegPath;
        models.push_back(std::move(model));
    }
    return sortWithinTier(std::move(models));
}

}  // namespace sayloom
