#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Base/Environment.hpp"

namespace sayloom {

/// The configuration folder that holds "dictionary.json" and the tool's
/// "cli-config.json".
struct CoreDirectories {
    /// `SAYLOOM_CONFIG_DIR` (trimmed, a leading "~" expanded) when it is an
    /// absolute path, else "~/.config/sayloom". Created when missing; a failure to
    /// create it shows when the folder is used.
    static std::filesystem::path configDirectory(const platform::EnvironmentMap& environment);
    /// The same with the process environment of the moment.
    static std::filesystem::path configDirectory();
};

/// Expands a leading "~" (alone or before "/") to the home folder.
std::string expandTilde(const std::string& path);

/// A folder named by an environment variable: its value trimmed of white space
/// and line breaks, a leading "~" expanded; nothing unless that is an absolute path.
std::optional<std::filesystem::path> folderFromEnvironment(const platform::EnvironmentMap& environment,
                                                           const std::string& name);

/// Creates a folder with its parents when nothing is there; a failure shows
/// when the folder is used.
void createFolderIfMissing(const std::filesystem::path& folder);

}  // namespace sayloom
