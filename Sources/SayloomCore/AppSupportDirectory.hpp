#pragma once

#include <filesystem>

#include "Base/Environment.hpp"

namespace sayloom {

/// The application-support folder that holds the IPC socket, the logs, the
/// recordings and the local models: `SAYLOOM_APP_SUPPORT_DIR` (trimmed, a leading
/// "~" expanded) when it is an absolute path, else "Sayloom" in the XDG data
/// folder (`$XDG_DATA_HOME` when absolute, else "~/.local/share").
/// With `createIfNeeded` a missing folder is created with its parents; a failure
/// to create it is ignored and shows when the folder is used.
std::filesystem::path appSupportDirectory(const platform::EnvironmentMap& environment, bool createIfNeeded = false);
/// The same with the process environment of the moment, creating nothing.
std::filesystem::path appSupportDirectory();

/// "Sayloom" in the XDG data folder, whatever the environment says.
std::filesystem::path defaultAppSupportDirectory();

/// The folder as the application's own files and the model scan find it:
/// `SAYLOOM_APP_SUPPORT_DIR` exactly as it stands when it begins with "/" (not
/// trimmed, no "~" expansion), else the default folder. Creates nothing.
std::filesystem::path appSupportDirectoryAsSet(const platform::EnvironmentMap& environment);

}  // namespace sayloom
