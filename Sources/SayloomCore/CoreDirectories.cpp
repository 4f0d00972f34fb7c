/*
 * Creates folders on demand for callers that need a path back whatever happens, so failures go to
 * the log.
 */
#include "CoreDirectories.hpp"

#include "Base/FileIO.hpp"
#include "Base/Log.hpp"

namespace sayloom {

void createFolderIfMissing(const std::filesystem::path& folder) {
    std::error_code ec;
    // An existing item of any kind ends the call; a failed check reads as absent.
    if (std::filesystem::exists(folder, ec)) return;
    if (int error = platform::createPrivateDirectories(folder))
        platform::log(platform::LogLevel::warning,
                      "Cannot create " + folder.string() + ": " + platform::systemErrorText(error));
}

std::filesystem::path CoreDirectories::configDirectory(const platform::Paths& paths) {
    createFolderIfMissing(paths.configDirectory);
    return paths.configDirectory;
}

}  // namespace sayloom
