/*
 * Turns a map of environment variables into a full set of folders, and expands a leading tilde in
 * path strings. Paths::from fills one object from top to bottom: each folder takes its variable's
 * value when that is usable, and otherwise a default, often built from folders filled in earlier,
 * so the order of the assignments matters.
 */
#include "Base/Paths.hpp"

#include <pwd.h>
#include <unistd.h>
#include <utility>

#include "Base/Unicode.hpp"

namespace sayloom::platform {

namespace {

std::optional<std::filesystem::path> absoluteValue(const EnvironmentMap& environment, const char* name) {
    auto it = environment.find(name);
    // An empty value counts as unset; testing for it first keeps front() off an empty string.
    if (it == environment.end() || it->second.empty() || it->second.front() != '/') return std::nullopt;
    return std::filesystem::path(it->second);
}

std::filesystem::path accountHome() {
    // The returned path copies pw_dir at once, since a later lookup may overwrite the record.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// The value, or the default made only when there is none: the account's home
// is looked up in the user database, which every tool run did for nothing
// when HOME was set.
template <class Make>
std::filesystem::path orMade(std::optional<std::filesystem::path> value, Make&& make) {
    return value ? std::move(*value) : make();
}

}  // namespace

Paths Paths::from(const EnvironmentMap& environment) {
    Paths paths;
    // Must come first: folderFromVariable expands "~" with this object's home, and defaults below
    // append to it.
    paths.home = orMade(absoluteValue(environment, "HOME"), accountHome);
    paths.configDirectory = orMade(paths.folderFromVariable(environment, "SAYLOOM_CONFIG_DIR"),
                                   [&] { return paths.home / ".config" / "sayloom"; });
    const auto dataHome =
        orMade(absoluteValue(environment, "XDG_DATA_HOME"), [&] { return paths.home / ".local" / "share"; });
    paths.defaultAppSupportDirectory = dataHome / "Sayloom";
    paths.appSupportDirectory = orMade(paths.folderFromVariable(environment, "SAYLOOM_APP_SUPPORT_DIR"),
                                       [&] { return paths.defaultAppSupportDirectory; });
    // Neither trimmed nor expanded: with home /home/u and the value "~/s", appSupportDirectory is
    // /home/u/s, but this one is the default.
    paths.appSupportDirectoryAsSet =
        orMade(absoluteValue(environment, "SAYLOOM_APP_SUPPORT_DIR"), [&] { return paths.defaultAppSupportDirectory; });
    paths.xdgConfigHome = orMade(absoluteValue(environment, "XDG_CONFIG_HOME"), [&] { return paths.home / ".config"; });
    paths.preferencesDirectory = paths.xdgConfigHome / "sayloom" / "preferences";
    paths.temporaryDirectory =
        orMade(absoluteValue(environment, "TMPDIR"), [] { return std::filesystem::path("/tmp"); });
    return paths;
}

std::string expandTilde(const std::string& path, const std::filesystem::path& home) {
    if (path == "~") return home.string();
    // With home /home/u, "~/a" gives /home/u/a; "~bob/a" comes back unchanged, and
    // folderFromVariable then refuses it because it does not begin with "/".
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
