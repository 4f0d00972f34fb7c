/*
 * Does file work relative to a held directory descriptor, so that a later rename of the folder's
 * path does not redirect it. A folder is opened first, and its subfolders are then reached through
 * that descriptor, each result owning a descriptor of its own. Names given by callers pass a
 * plain-name check before they reach the system. Replacing a file builds on exclusive creation: a
 * temporary sibling is filled, flushed and renamed over the target. The byte copy at the end works
 * on two descriptors that are already open and needs no folder.
 */
#include "Base/OpenFolder.hpp"

#include "Base/Uuid.hpp"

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
    // Refusing a slash also rules out absolute paths, for which the `*at` calls would ignore the
    // folder's descriptor.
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
    // EEXIST is no failure here, even when another process made the entry first: the open below
    // decides whether it is a real folder.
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
    // From here `closedir` closes the descriptor; keeping ownership as well would close it twice.
    // Until `fdopendir` succeeds, `listing` still has to close it.
    listing.release();
    std::vector<Entry> out;
    // `readdir` returns null both at the end and on failure, and only errno tells them apart. It
    // is cleared again after each entry because `status` may have set it.
    errno = 0;
    while (const dirent* found = ::readdir(dir)) {
        const std::string_view name(found->d_name);
        if (name == "." || name == "..") continue;
        if (auto entry = status(name)) out.push_back({std::string(name), *entry});
        errno = 0;
    }
    // Saved before `closedir`, which may change errno.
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
    // The error is returned directly here, without setting errno.
    if (!isPlainEntryName(name)) return EINVAL;
    if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return errno;
    return 0;
}

FileDescriptor OpenFolder::openFileForReading(std::string_view name) const {
    if (!isPlainEntryName(name)) {
        errno = EINVAL;
        return FileDescriptor();
    }
    // O_NONBLOCK: a FIFO would otherwise hold the open until a writer came.
    FileDescriptor fd(::openat(fd_.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fd;
    struct stat st {};
    // Checks the file already opened, so a swap of the name between open and check cannot matter.
    if (::fstat(fd.get(), &st) != 0) return FileDescriptor();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return FileDescriptor();
    }
    return fd;
}

std::optional<AtomicWriteError> OpenFolder::replaceFile(std::string_view name, std::string_view bytes,
                                                        unsigned mode) const {
    if (!isPlainEntryName(name)) return AtomicWriteError{AtomicWriteError::Step::open, EINVAL};
    const std::string target(name);
    // For "a.m4a" this gives ".a.m4a.tmp." and a UUID. Being in the same folder lets the rename
    // replace the target in one step.
    const std::string temporary = "." + target + ".tmp." + Uuid::random().string();
    FileDescriptor fd = createFile(temporary, mode);
    if (!fd) return AtomicWriteError{AtomicWriteError::Step::open, errno};
    // Used only once the temporary file exists. The error number arrives by value, so closing and
    // unlinking cannot overwrite it.
    auto fail = [&](AtomicWriteError::Step step, int error) {
        fd.reset();
        ::unlinkat(fd_.get(), temporary.c_str(), 0);
        return AtomicWriteError{step, error};
    };
    if (const int error = writeAllBytes(fd.get(), bytes)) return fail(AtomicWriteError::Step::write, error);
    // Flushed before the rename, or a crash could leave the target's name on incomplete contents.
    if (::fsync(fd.get()) != 0) return fail(AtomicWriteError::Step::fsync, errno);
    if (::renameat(fd_.get(), temporary.c_str(), fd_.get(), target.c_str()) != 0)
        return fail(AtomicWriteError::Step::rename, errno);
    // The rename made durable; a folder that cannot be flushed still holds the file.
    (void)::fsync(fd_.get());
    return std::nullopt;
}

int copyFileBytes(const FileDescriptor& from, const FileDescriptor& to) {
    // With full reads, 150000 bytes go as 65536, 65536 and 18928, then a read of 0 ends the loop.
    // After a failure, what was already written stays in `to`.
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
