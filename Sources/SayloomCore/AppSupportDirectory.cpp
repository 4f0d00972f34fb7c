#include "AppSupportDirectory.hpp"

#include "Base/Unicode.hpp"
#include "CoreDirectories.hpp"

namespace sayloom {

std::filesystem::path appSupportDirectory(const platform::EnvironmentMap& environment, bool createIfNeeded) {
    std::filesystem::path folder;
    if (auto it = environment.find("SAYLOOM_APP_SUPPORT_DIR"); it != environment.end()) {
        auto trimmed = platform::unicode::trim(it->second, platform::unicode::CharacterSet::whitespacesAndNewlines);
        if (!trimmed.empty()) {
            auto expanded = expandTilde(trimmed);
            if (!expanded.empty() && expanded.front() == '/') folder = expanded;
        }
    }
    if (folder.empty()) folder = platform::xdgDataHome() / "Sayloom";
    if (createIfNeeded) {
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec)) std::filesystem::create_directories(folder, ec);
    }
    return folder;
}

std::filesystem::path appSupportDirectory() { return appSupportDirectory(platform::processEnvironment(), false); }

}  // namespace sayloom
