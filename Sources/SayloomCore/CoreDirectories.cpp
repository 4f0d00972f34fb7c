#include "CoreDirectories.hpp"

#include "Base/Log.hpp"

namespace sayloom {

void createFolderIfMissing(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) return;
    std::filesystem::create_directories(folder, ec);
    if (ec) platform::log(platform::LogLevel::warning, "Cannot create " + folder.string() + ": " + ec.message());
}

std::filesystem::path CoreDirectories::configDirectory(const platform::Paths& paths) {
    createFolderIfMissing(paths.configDirectory);
    return paths.configDirectory;
}

}  // namespace sayloom
