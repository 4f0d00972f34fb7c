#include "CoreDirectories.hpp"

#include "Base/Unicode.hpp"

namespace sayloom {

std::string expandTilde(const std::string& path) {
    if (path == "~") return platform::homeDirectory().string();
    if (path.rfind("~/", 0) == 0) return (platform::homeDirectory() / path.substr(2)).string();
    return path;
}

std::optional<std::filesystem::path> folderFromEnvironment(const platform::EnvironmentMap& environment,
                                                           const std::string& name) {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    auto trimmed = platform::unicode::trim(it->second, platform::unicode::CharacterSet::whitespacesAndNewlines);
    if (trimmed.empty()) return std::nullopt;
    auto expanded = expandTilde(trimmed);
    if (expanded.front() != '/') return std::nullopt;
    return std::filesystem::path(expanded);
}

void createFolderIfMissing(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) std::filesystem::create_directories(folder, ec);
}

std::filesystem::path CoreDirectories::configDirectory(const platform::EnvironmentMap& environment) {
    auto folder = folderFromEnvironment(environment, "SAYLOOM_CONFIG_DIR")
                      .value_or(platform::homeDirectory() / ".config" / "sayloom");
    createFolderIfMissing(folder);
    return folder;
}

std::filesystem::path CoreDirectories::configDirectory() { return configDirectory(platform::processEnvironment()); }

}  // namespace sayloom
