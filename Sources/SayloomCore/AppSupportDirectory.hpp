#pragma once

#include <filesystem>

#include "Base/Environment.hpp"

namespace sayloom {

/// The application-support folder that holds the IPC socket:
/// `platform::Paths::appSupportDirectory` of `environment`
/// (`SAYLOOM_APP_SUPPORT_DIR` trimmed, a leading "~" expanded, when it is an
/// absolute path, else "Sayloom" in the XDG data folder). With `createIfNeeded`
/// a missing folder is created with its parents; a failure to create it is
/// logged and shows again when the folder is used.
std::filesystem::path appSupportDirectory(const platform::EnvironmentMap& environment, bool createIfNeeded = false);

/// The folder as the application's own files and the model scan find it:
/// `platform::Paths::appSupportDirectoryAsSet` of `environment`
/// (`SAYLOOM_APP_SUPPORT_DIR` exactly as it stands when it begins with "/", else
/// the default folder). Creates nothing.
std::filesystem::path appSupportDirectoryAsSet(const platform::EnvironmentMap& environment);

}  // namespace sayloom
