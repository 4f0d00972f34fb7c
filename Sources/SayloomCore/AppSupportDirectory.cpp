/*
 * Derives the application-support folder from an environment map, afresh on each call; creation is
 * optional, and its failure still leaves the caller with the path.
 */
#include "AppSupportDirectory.hpp"

#include "Base/Paths.hpp"
#include "CoreDirectories.hpp"

namespace sayloom {

std::filesystem::path appSupportDirectory(const platform::EnvironmentMap& environment, bool createIfNeeded) {
    auto folder = platform::Paths::from(environment).appSupportDirectory;
    if (createIfNeeded) createFolderIfMissing(folder);
    return folder;
}

std::filesystem::path appSupportDirectoryAsSet(const platform::EnvironmentMap& environment) {
    return platform::Paths::from(environment).appSupportDirectoryAsSet;
}

}  // namespace sayloom
