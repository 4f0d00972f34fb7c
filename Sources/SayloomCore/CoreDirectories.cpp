#include "CoreDirectories.hpp"

#include "Base/Unicode.hpp"

namespace sayloom {

std::string expandTilde(const std::string& path) {
    if (path == "~") return platform::homeDirectory().string();
    if (path.rfind("~/", 0) == 0) return (platform::homeDirectory() / path.substr(2)).string();
    return path;
}

std::filesystem::path CoreDirectories::configDirectory(const platform::EnvironmentMap& environment) {
    std::filesystem::path folder;
    if (auto it = environment.find("SAYLOOM_CONFIG_DIR"); it != environment.end()) {
        auto trimmed = platform::unicode::trim(it->second, platform::unicode::CharacterSet::whitespacesAndNewlines);
        if (!trimmed.empty()) {
            auto expanded = expandTilde(trimmed);
            if (!expanded.empty() && expanded.front() == '/') folder = expanded;
        }
    }
    if (folder.empty()) folder = platform::homeDirectory() / ".config" / "sayloom";
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) std::filesystem::create_directories(folder, ec);
    return folder;
}

std::filesystem::path CoreDirectories::configDirectory() { return configDirectory(platform::processEnvironment()); }

}  // namespace sayloom
