#include "CoreDirectories.hpp"

#include "Base/Paths.hpp"

namespace sayloom {

std::string expandTilde(const std::string& path) {
    return platform::Paths::from(platform::processEnvironment()).expandingTilde(path);
}

std::optional<std::filesystem::path> folderFromEnvironment(const platform::EnvironmentMap& environment,
                                                           const std::string& name) {
    return platform::Paths::from(environment).folderFromVariable(environment, name);
}

void createFolderIfMissing(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) std::filesystem::create_directories(folder, ec);
}

std::filesystem::path CoreDirectories::configDirectory(const platform::EnvironmentMap& environment) {
    auto folder = platform::Paths::from(environment).configDirectory;
    createFolderIfMissing(folder);
    return folder;
}

std::filesystem::path CoreDirectories::configDirectory() { return configDirectory(platform::processEnvironment()); }

}  // namespace sayloom
