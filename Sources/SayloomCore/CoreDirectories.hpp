#pragma once

#include <filesystem>

#include "Base/Paths.hpp"

namespace sayloom {

/// The configuration folder that holds "dictionary.json" and the tool's
/// "cli-config.json".
struct CoreDirectories {
    /// `paths.configDirectory` (`SAYLOOM_CONFIG_DIR` trimmed, a leading "~"
    /// expanded, when absolute; else "~/.config/sayloom"), created (owner-only)
    /// when missing.
    /// A failure to create it is logged and shows again when the folder is used.
    static std::filesystem::path configDirectory(const platform::Paths& paths);
};

/// Creates a folder with its missing parents, owner-only, when nothing is there.
/// A failure is logged and shows again when the folder is used.
void createFolderIfMissing(const std::filesystem::path& folder);

}  // namespace sayloom
