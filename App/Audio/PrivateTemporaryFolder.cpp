#include "Audio/PrivateTemporaryFolder.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "Base/FileIO.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

namespace {

// Both made once and never destroyed: a queue's task may still ask for the
// folder while the process ends.
std::mutex& folderLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::optional<std::filesystem::path>& currentFolder() {
    static auto* folder = new std::optional<std::filesystem::path>;
    return *folder;
}

bool isOurPrivateFolder(const std::filesystem::path& folder) {
    const auto status = platform::linkStatus(folder);
    return status && status->type == platform::FileStatus::Type::directory &&
           status->ownerID == platform::currentUserID() && (status->permissions & 0777) == 0700;
}

// Removes the folder only when it is empty: files still in it belong to
// callers that have not finished with them.
void removeIfEmpty(const std::filesystem::path& folder) {
    std::error_code ignored;
    if (auto status = platform::linkStatus(folder); status && status->type == platform::FileStatus::Type::directory)
        std::filesystem::remove(folder, ignored);
}

void removeIfEmptyAtExit() {
    std::lock_guard lock(folderLock());
    if (auto& folder = currentFolder()) removeIfEmpty(*folder);
}

}  // namespace

std::filesystem::path PrivateTemporaryFolder::path() {
    return path(AppEnvironment::current()->paths().temporaryDirectory);
}

std::filesystem::path PrivateTemporaryFolder::path(const std::filesystem::path& parent) {
    std::lock_guard lock(folderLock());
    auto& folder = currentFolder();
    if (folder && folder->parent_path() == parent && isOurPrivateFolder(*folder)) return *folder;

    auto made = platform::makeUniqueFolder(parent, "sayloom-");
    if (!made) {
        const int error = errno;
        throw std::filesystem::filesystem_error("Could not create a private temporary folder", parent,
                                                std::error_code(error, std::generic_category()));
    }
    static const bool registered = [] { return std::atexit(removeIfEmptyAtExit) == 0; }();
    (void)registered;
    if (folder) removeIfEmpty(*folder);
    folder = std::move(made);
    return *folder;
}

}  // namespace sayloom
