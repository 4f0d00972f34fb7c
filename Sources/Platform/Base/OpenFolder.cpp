#include "Base/OpenFolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace sayloom::platform {

namespace {

// A single entry's name: a path, "." or ".." could lead out of the folder.
bool isPlainEntryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

std::optional<OpenFolder> OpenFolder::open(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return OpenFolder(std::move(fd));
}

std::optional<OpenFolder> OpenFolder::child(std::string_view name, bool create) const {
    if (!isPlainEntryName(name)) {
        errno = EINVAL;
        return std::nullopt;
    }
    const std::string entry(name);
    if (create && ::mkdirat(fd_.get(), entry.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    FileDescriptor fd(::openat(fd_.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return OpenFolder(std::move(fd));
}

std::optional<std::vector<OpenFolder::Entry>> OpenFolder::entries() const {
    // The listing gets its own descriptor: reading moves the offset it shares.
    FileDescriptor listing(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return std::nullopt;
    DIR* dir = ::fdopendir(listing.get());
    if (!dir) return std::nullopt;
    listing.release();
    std::vector<Entry> out;
    errno = 0;
    while (const dirent* found = ::readdir(dir)) {
        const std::string_view name(found->d_name);
        if (name == "." || name == "..") continue;
        if (auto entry = status(name)) out.push_back({std::string(name), *entry});
        errno = 0;
    }
    const int failure = errno;
    ::closedir(dir);
    if (failure != 0) {
        errno = failure;
        return std::nullopt;
    }
    return out;
}

std::optional<FileStatus> OpenFolder::status(std::string_view name) const {
    if (!isPlainEntryName(name)) {
        errno = EINVAL;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return toFileStatus(st);
}

FileDescriptor OpenFolder::createFile(std::string_view name, unsigned mode) const {
    if (!isPlainEntryName(name)) {
        errno = EINVAL;
        return FileDescriptor();
    }
    return FileDescriptor(::openat(fd_.get(), std::string(name).c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
}

int OpenFolder::removeFile(std::string_view name) const {
    if (!isPlainEntryName(name)) return EINVAL;
    if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return errno;
    return 0;
}

int copyFileBytes(const FileDescriptor& from, const FileDescriptor& to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from.get(), buffer, sizeof buffer);
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (const int failure = writeAllBytes(to.get(), std::string_view(buffer, static_cast<std::size_t>(got))))
            return failure;
    }
}

}  // namespace sayloom::platform
