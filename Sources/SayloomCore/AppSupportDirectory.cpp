#include "AppSupportDirectory.hpp"

#include "Base/Paths.hpp"
#include "CoreDirectories.hpp"

namespace sayloom {

std::filesystem::path defaultAppSupportDirectory() {
    return platform::Paths::from(platform::processEnvironment()).defaultAppSupportDirectory;
}

std::filesystem::path appSupportDirectory(const platform::EnvironmentMap& environment, bool createIfNeeded) {
    auto folder = platform::Paths::from(environment).appSupportDirectory;
    if (createIfNeeded) createFolderIfMissing(folder);
    return folder;
}

std::filesystem::path appSupportDirectory() { return appSupportDirectory(platform::processEnvironment(), false); }

std::filesystem::path appSupportDirectoryAsSet(const platform::EnvironmentMap& environment) {
    return platform::Paths::from(environment).appSupportDirectoryAsSet;
}

}  // namespace sayloom
