#include "Base/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include "Base/Unicode.hpp"

namespace sayloom::platform {

namespace {

std::optional<std::filesystem::path> absoluteValue(const EnvironmentMap& environment, const char* name) {
    auto it = environment.find(name);
    if (it == environment.end() || it->second.empty() || it->second.front() != '/') return std::nullopt;
    return std::filesystem::path(it->second);
}

std::filesystem::path accountHome() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

}  // namespace

Paths Paths::from(const EnvironmentMap& environment) {
    Paths paths;
    paths.home = absoluteValue(environment, "HOME").value_or(accountHome());
    paths.configDirectory =
        paths.folderFromVariable(environment, "SAYLOOM_CONFIG_DIR").value_or(paths.home / ".config" / "sayloom");
    const auto dataHome = absoluteValue(environment, "XDG_DATA_HOME").value_or(paths.home / ".local" / "share");
    paths.defaultAppSupportDirectory = dataHome / "Sayloom";
    paths.appSupportDirectory =
        paths.folderFromVariable(environment, "SAYLOOM_APP_SUPPORT_DIR").value_or(paths.defaultAppSupportDirectory);
    paths.appSupportDirectoryAsSet =
        absoluteValue(environment, "SAYLOOM_APP_SUPPORT_DIR").value_or(paths.defaultAppSupportDirectory);
    paths.xdgConfigHome = absoluteValue(environment, "XDG_CONFIG_HOME").value_or(paths.home / ".config");
    paths.preferencesDirectory = paths.xdgConfigHome / "sayloom" / "preferences";
    paths.temporaryDirectory = absoluteValue(environment, "TMPDIR").value_or("/tmp");
    return paths;
}

std::string expandTilde(const std::string& path, const std::filesystem::path& home) {
    if (path == "~") return home.string();
    if (path.rfind("~/", 0) == 0) return (home / path.substr(2)).string();
    return path;
}

std::string Paths::expandingTilde(const std::string& path) const { return expandTilde(path, home); }

std::optional<std::filesystem::path> Paths::folderFromVariable(const EnvironmentMap& environment,
                                                               const std::string& name) const {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    auto trimmed = unicode::trim(it->second, unicode::CharacterSet::whitespacesAndNewlines);
    if (trimmed.empty()) return std::nullopt;
    auto expanded = expandingTilde(trimmed);
    if (expanded.front() != '/') return std::nullopt;
    return std::filesystem::path(expanded);
}

}  // namespace sayloom::platform
