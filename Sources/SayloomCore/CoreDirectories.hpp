#pragma once

#include <filesystem>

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

}  // namespace sayloom
