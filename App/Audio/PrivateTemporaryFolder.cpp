#include "Audio/PrivateTemporaryFolder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "Base/Environment.hpp"

namespace sayloom {

namespace {

std::mutex& folderLock() {
    static std::mutex lock;
    return lock;
}

std::optional<std::filesystem::path>& currentFolder() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

bool isOurPrivateFolder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0777) == 0700;
}

void removeIfEmptyAtExit() {
    std::lock_guard lock(folderLock());
    // rmdir refuses a folder that still holds files: those belong to callers
    // that have not finished with them.
    if (auto& folder = currentFolder()) ::rmdir(folder->c_str());
}

}  // namespace

std::filesystem::path PrivateTemporaryFolder::path() {
    std::lock_guard lock(folderLock());
    auto& folder = currentFolder();
    const auto parent = platform::temporaryDirectory();
    if (folder && folder->parent_path() == parent && isOurPrivateFolder(*folder)) return *folder;

    std::string pattern = (parent / "sayloom-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        const int error = errno;
        throw std::filesystem::filesystem_error("Could not create a private temporary folder", parent,
                                                std::error_code(error, std::generic_category()));
    }
    static const bool registered = [] { return std::atexit(removeIfEmptyAtExit) == 0; }();
    (void)registered;
    if (folder) ::rmdir(folder->c_str());
    folder = std::filesystem::path(pattern);
    return *folder;
}

}  // namespace sayloom
