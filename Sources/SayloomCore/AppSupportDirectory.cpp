#include "AppSupportDirectory.hpp"

#include "CoreDirectories.hpp"

namespace sayloom {

std::filesystem::path defaultAppSupportDirectory() { return platform::xdgDataHome() / "Sayloom"; }

std::filesystem::path appSupportDirectory(const platform::EnvironmentMap& environment, bool createIfNeeded) {
    auto folder = folderFromEnvironment(environment, "SAYLOOM_APP_SUPPORT_DIR").value_or(defaultAppSupportDirectory());
    if (createIfNeeded) createFolderIfMissing(folder);
    return folder;
}

std::filesystem::path appSupportDirectory() { return appSupportDirectory(platform::processEnvironment(), false); }

std::filesystem::path appSupportDirectoryAsSet(const platform::EnvironmentMap& environment) {
    if (auto it = environment.find("SAYLOOM_APP_SUPPORT_DIR"); it != environment.end()) {
        if (!it->second.empty() && it->second.front() == '/') return std::filesystem::path(it->second);
    }
    return defaultAppSupportDirectory();
}

}  // namespace sayloom
