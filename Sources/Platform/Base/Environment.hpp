#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace sayloom::platform {

using EnvironmentMap = std::map<std::string, std::string>;

/// The process environment of the moment.
EnvironmentMap processEnvironment();
std::optional<std::string> environmentValue(const std::string& name);

/// `HOME` when it is an absolute path, else the account's home folder.
std::filesystem::path homeDirectory();
/// `$XDG_CONFIG_HOME` when absolute, else `~/.config`.
std::filesystem::path xdgConfigHome();
/// `$XDG_DATA_HOME` when absolute, else `~/.local/share`.
std::filesystem::path xdgDataHome();
/// `$TMPDIR` when absolute, else `/tmp`.
std::filesystem::path temporaryDirectory();

}  // namespace sayloom::platform
