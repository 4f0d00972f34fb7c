#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Base/Environment.hpp"

namespace sayloom::platform {

/// Every folder the system uses, computed once from one environment and then
/// passed to whoever needs one, so that no component reads the process
/// environment behind its caller's back. Computing it creates nothing.
struct Paths {
    /// `HOME` when it is an absolute path, else the account's home folder.
    std::filesystem::path home;
    /// Where "dictionary.json" and the tool's "cli-config.json" live:
    /// `SAYLOOM_CONFIG_DIR` (trimmed, a leading "~" expanded) when absolute,
    /// else "~/.config/sayloom".
    std::filesystem::path configDirectory;
    /// "Sayloom" in `$XDG_DATA_HOME` when absolute, else in "~/.local/share".
    std::filesystem::path defaultAppSupportDirectory;
    /// The folder of the IPC socket: `SAYLOOM_APP_SUPPORT_DIR` trimmed, a leading
    /// "~" expanded, when absolute; else the default folder.
    std::filesystem::path appSupportDirectory;
    /// The folder of the application's own files (logs, recordings, models) and
    /// of the model scan: `SAYLOOM_APP_SUPPORT_DIR` exactly as it stands when it
    /// begins with "/", else the default folder.
    std::filesystem::path appSupportDirectoryAsSet;
    /// `$XDG_CONFIG_HOME` when absolute, else "~/.config".
    std::filesystem::path xdgConfigHome;
    /// One JSON file per preferences domain: "sayloom/preferences" in `xdgConfigHome`.
    std::filesystem::path preferencesDirectory;
    /// `$TMPDIR` when absolute, else "/tmp".
    std::filesystem::path temporaryDirectory;

    static Paths from(const EnvironmentMap& environment);

    /// A leading "~" (alone or before "/") replaced by `home`.
    std::string expandingTilde(const std::string& path) const;
    /// A folder named by an environment variable: its value trimmed of white
    /// space and line breaks, a leading "~" expanded; nothing unless that is an
    /// absolute path.
    std::optional<std::filesystem::path> folderFromVariable(const EnvironmentMap& environment,
                                                            const std::string& name) const;
};

/// A leading "~" (alone or before "/") of `path` replaced by `home`.
std::string expandTilde(const std::string& path, const std::filesystem::path& home);

}  // namespace sayloom::platform
