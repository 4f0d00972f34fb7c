/*
 * Wraps POSIX file calls so that system failures come back as values: an errno number, a
 * FileReadError, an empty optional or a negative errno. Descriptors travel in FileDescriptor and
 * so close themselves on early returns. The readers that take a path go through openRegularFile,
 * which checks the type on the opened descriptor rather than on the path, so that the file checked
 * is the file read. The loops that read or write whole contents repeat after EINTR and carry on
 * after short counts.
 */
#include "Base/FileIO.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "Base/FileDescriptor.hpp"

namespace sayloom::platform {

std::string systemErrorText(int errorNumber) { return std::strerror(errorNumber); }

// Returns 0 once the whole view is written, or the errno of the failure that stopped it; part of
// the bytes may be out by then, and how many is not told.
int writeAllBytes(int fd, std::string_view bytes) {
    struct stat st {};
    // On a socket whose peer has closed, MSG_NOSIGNAL gives EPIPE instead of a SIGPIPE, which by
    // default ends the process. The flag belongs to send, which works on sockets only, hence the
    // look at the type.
    bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = socket ? ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL)
                           : ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write is no error: if 4 of 10 bytes went out, the next turn sends the other 6
        // from offset 4.
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string FileReadError::description() const {
    return errorNumber == 0 ? "not a regular file" : systemErrorText(errorNumber);
}

namespace {

// The open regular file and its status, or why it cannot be read.
std::variant<std::pair<FileDescriptor, struct stat>, FileReadError> openRegularFile(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return FileReadError{errno};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return FileReadError{errno};
    if (S_ISDIR(st.st_mode)) return FileReadError{EISDIR};
    // Number 0 marks something that is neither a regular file nor a folder; description() and
    // readFileBytes treat it apart from real errno values.
    if (!S_ISREG(st.st_mode)) return FileReadError{0};
    return std::pair{std::move(fd), st};
}

}  // namespace

// Opens the file and closes it again, so the kernel itself judges the permissions. The answer
// holds for that moment only.
std::optional<FileReadError> checkRegularFileReadable(const std::filesystem::path& path) {
    auto opened = openRegularFile(path);
    if (auto* error = std::get_if<FileReadError>(&opened)) return *error;
    return std::nullopt;
}

std::variant<std::string, FileReadError> readRegularFile(const std::filesystem::path& path) {
    return readRegularFile(path, std::numeric_limits<std::size_t>::max());
}

std::variant<std::string, FileReadError> readRegularFile(const std::filesystem::path& path, std::size_t maximumBytes) {
    auto opened = openRegularFile(path);
    if (auto* error = std::get_if<FileReadError>(&opened)) return *error;
    auto& [fd, st] = std::get<0>(opened);
    // Refuses by the reported size before reading anything. The check in the loop is still needed
    // for a file that grows meanwhile or reports size 0 despite having content, as many under
    // /proc do.
    if (static_cast<std::uintmax_t>(std::max<off_t>(st.st_size, 0)) > maximumBytes) return FileReadError{EFBIG};
    std::string out;
    // Room for the whole file at once: growing by doubling would copy a large
    // file several times over.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FileReadError{errno};
        }
        if (n == 0) break;
        // out never exceeds maximumBytes, so the subtraction cannot wrap, whereas adding n to the
        // size could near the largest limit. With a limit of 100 and 90 bytes held, 10 more pass
        // and 11 give EFBIG.
        if (static_cast<std::size_t>(n) > maximumBytes - out.size()) return FileReadError{EFBIG};
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::variant<PaddedBytes, FileReadError> readRegularFilePadded(const std::filesystem::path& path, std::size_t padding) {
    auto opened = openRegularFile(path);
    if (auto* error = std::get_if<FileReadError>(&opened)) return *error;
    auto& [fd, st] = std::get<0>(opened);
    // Room for the whole file as it stands, and one more read that sees its
    // end; a file that grows meanwhile moves to a larger buffer.
    std::size_t capacity = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 4096;
    // capacity counts content only and the padding comes on top, so the zeros fit even behind a
    // full buffer. The memory starts uninitialized; the reads and the final memset fill every byte
    // up to size + padding.
    auto data = std::make_unique_for_overwrite<char[]>(capacity + padding);
    std::size_t size = 0;
    for (;;) {
        // Growth must come before the read: asking for 0 bytes would return 0 and pass for the end
        // of the file. A file of 10000 bytes starts with a capacity of 14096 and normally never
        // gets here.
        if (size == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2 + padding);
            std::memcpy(larger.get(), data.get(), size);
            data = std::move(larger);
            capacity *= 2;
        }
        ssize_t n = ::read(fd.get(), data.get() + size, capacity - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FileReadError{errno};
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    std::memset(data.get() + size, 0, padding);
    PaddedBytes bytes;
    bytes.data_ = std::move(data);
    bytes.size_ = size;
    bytes.padding_ = padding;
    return bytes;
}

std::optional<std::string> readFileBytes(const std::filesystem::path& path) {
    auto result = readRegularFile(path);
    if (auto* bytes = std::get_if<std::string>(&result)) return std::move(*bytes);
    const int error = std::get<FileReadError>(result).errorNumber;
    // Set after the read has returned, because closing the descriptor on the way out may have
    // changed errno. EINVAL stands in for the case without a number.
    errno = error == 0 ? EINVAL : error;
    return std::nullopt;
}

std::variant<FileDescriptor, FileReadError> openRegularFileForReading(const std::filesystem::path& path) {
    // A file under a lease refuses a non-blocking open with EWOULDBLOCK while
    // its holder is told to let go, which the kernel forces after its break
    // time (45 s by default): wait for that as a blocking open would. A FIFO
    // never answers so; it opens at once and is refused as no regular file.
    constexpr auto pause = std::chrono::milliseconds(10);
    constexpr auto longestBreak = std::chrono::seconds(90);
    // Each turn opens the file anew. `waited` adds up the pauses alone, so a lease that never
    // breaks costs 9000 pauses of 10 ms and 9001 attempts before the error is returned.
    for (auto waited = std::chrono::milliseconds::zero();; waited += pause) {
        auto opened = openRegularFile(path);
        if (auto* error = std::get_if<FileReadError>(&opened)) {
            if (error->errorNumber != EWOULDBLOCK || waited >= longestBreak) return *error;
            std::this_thread::sleep_for(pause);
            continue;
        }
        // The descriptor keeps O_NONBLOCK, which does not affect reads of a regular file.
        return std::move(std::get<0>(opened).first);
    }
}

// Reads from the first byte wherever the descriptor stands, and pread leaves that position
// unmoved. The descriptor must therefore be seekable: a pipe gives nothing, with ESPIPE in errno.
std::optional<std::string> readWholeFile(const FileDescriptor& file) {
    std::string out;
    char buf[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(file.get(), buf, sizeof buf, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
}

// Makes one successful read at most, so fewer than `size` bytes may arrive before the end. 0 means
// the end (or a `size` of 0), and a failure is the negated errno, such as -EIO.
std::int64_t readSomeBytes(const FileDescriptor& file, void* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(file.get(), into, size);
        if (n >= 0) return n;
        if (errno != EINTR) return -errno;
    }
}

// Returns the new position counted from the start of the file, or the negated errno. In a file of
// 100 bytes, -10 from the end gives 90 and -101 gives -EINVAL.
std::int64_t seekFile(const FileDescriptor& file, std::int64_t offset, SeekOrigin origin) {
    int whence = SEEK_SET;
    if (origin == SeekOrigin::current) whence = SEEK_CUR;
    if (origin == SeekOrigin::end) whence = SEEK_END;
    const off_t r = ::lseek(file.get(), static_cast<off_t>(offset), whence);
    return r < 0 ? -errno : static_cast<std::int64_t>(r);
}

// Lets calls that want a path reach the open file even after it was renamed or deleted. The path
// means this file only within this process and only while the descriptor stays open.
std::filesystem::path descriptorPath(const FileDescriptor& file) {
    return std::filesystem::path("/proc/self/fd") / std::to_string(file.get());
}

// Makes the missing folders with mode 0700 and leaves existing ones as they are. Returns 0 or an
// errno; an empty path counts as done. Folders made before a failure stay.
int createPrivateDirectories(const std::filesystem::path& path) {
    if (path.empty()) return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    std::filesystem::path prefix;
    // For /a/b the prefixes are /, /a and /a/b. Trying mkdir before looking means that a folder
    // another process makes in between is accepted like one that was there.
    for (const auto& component : path) {
        prefix /= component;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        const int error = errno;
        if (error != EEXIST) return error;
        // Something is there: a folder (or a link to one) to go through, or no folder.
        if (::stat(prefix.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return 0;
}

std::optional<std::filesystem::path> moveAsideUnreadable(const std::filesystem::path& file) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string base = file.string() + ".unreadable-" + std::to_string(seconds);
    // The names tried are base, base-2 and so on to base-999, so several files set aside within
    // one second all keep their contents. When all are taken, the caller gets nothing and EEXIST.
    for (int attempt = 1; attempt < 1000; ++attempt) {
        std::filesystem::path target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        // The kernel checks for the target and renames in one step, so an earlier file of that
        // name is never replaced.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
        // A file system without the no-replace rename: look, then rename.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) continue;
        if (::rename(file.c_str(), target.c_str()) == 0) return target;
        return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

// Types not listed, such as devices, leave `type` at its default.
FileStatus toFileStatus(const struct stat& st) {
    FileStatus out;
    if (S_ISREG(st.st_mode))
        out.type = FileStatus::Type::regular;
    else if (S_ISDIR(st.st_mode))
        out.type = FileStatus::Type::directory;
    else if (S_ISLNK(st.st_mode))
        out.type = FileStatus::Type::symbolicLink;
    else if (S_ISSOCK(st.st_mode))
        out.type = FileStatus::Type::socket;
    else if (S_ISFIFO(st.st_mode))
        out.type = FileStatus::Type::fifo;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    // Drops the type bits but keeps set-user-ID, set-group-ID and sticky beside the access bits:
    // 0100644 becomes 0644.
    out.permissions = static_cast<unsigned>(st.st_mode & 07777);
    out.ownerID = static_cast<unsigned>(st.st_uid);
    out.size = static_cast<std::int64_t>(st.st_size);
    out.modificationTime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return out;
}

// Describes a symbolic link itself, where fileStatus follows it: a dangling link has a status here
// and none there.
std::optional<FileStatus> linkStatus(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return toFileStatus(st);
}

std::optional<FileStatus> fileStatus(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return toFileStatus(st);
}

// Also true for a folder that may be searched, so callers wanting a program must check the type
// too. access judges by the real user ID, not the effective one that currentUserID returns.
bool isExecutable(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

unsigned currentUserID() { return static_cast<unsigned>(::geteuid()); }

std::optional<std::string> currentUserName() {
    // getpwuid_r: the static buffer of getpwuid may be shared with other threads.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means that the buffer is too small for the entry. Starting at 4096, eight
        // doublings reach 1 MiB, where the search gives up. A user without an entry leaves `found`
        // null with no error.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found || !found->pw_name) return std::nullopt;
        // pw_name points into `buffer`, which ends with this function, so the name is copied out.
        return std::string(found->pw_name);
    }
}

// On failure the result holds no descriptor and errno has the reason. `mode` matters only when the
// call creates the file, and the umask still takes bits from it.
FileDescriptor openFile(const std::filesystem::path& path, const OpenOptions& options) {
    int flags = O_CLOEXEC;
    switch (options.access) {
        case OpenOptions::Access::readOnly: flags |= O_RDONLY; break;
        case OpenOptions::Access::writeOnly: flags |= O_WRONLY; break;
        case OpenOptions::Access::readWrite: flags |= O_RDWR; break;
    }
    if (options.append) flags |= O_APPEND;
    if (options.create) flags |= O_CREAT;
    // O_EXCL has no defined meaning for ordinary files without O_CREAT, so `exclusive` alone is
    // ignored.
    if (options.create && options.exclusive) flags |= O_EXCL;
    if (options.truncate) flags |= O_TRUNC;
    // Concerns the last component only; links among the parent folders are still followed.
    if (options.refuseSymbolicLink) flags |= O_NOFOLLOW;
    if (options.nonBlocking) flags |= O_NONBLOCK;
    return FileDescriptor(::open(path.c_str(), flags, static_cast<mode_t>(options.mode)));
}

std::optional<FileStatus> fileStatus(const FileDescriptor& file) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::nullopt;
    return toFileStatus(st);
}

std::optional<std::filesystem::path> makeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix) {
    std::string pattern = (parent / prefix).string();
    // mkdtemp overwrites the six X in place, so `pattern` must be writable and holds the real name
    // afterwards. The folder is created with mode 0700, and `parent` must already exist.
    pattern += "XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return std::filesystem::path(pattern);
}

}  // namespace sayloom::platform
