#include "Base/FileIO.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Base/FileDescriptor.hpp"

namespace sayloom::platform {

std::string systemErrorText(int errorNumber) { return std::strerror(errorNumber); }

int writeAllBytes(int fd, std::string_view bytes) {
    struct stat st {};
    bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = socket ? ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL)
                           : ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

std::optional<std::string> readFileBytes(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    // Room for the whole file at once: growing by doubling would copy a large
    // file several times over.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            fd.reset();
            errno = error;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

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
    out.permissions = static_cast<unsigned>(st.st_mode & 07777);
    out.ownerID = static_cast<unsigned>(st.st_uid);
    out.size = static_cast<std::int64_t>(st.st_size);
    out.modificationTime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return out;
}

}  // namespace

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
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found || !found->pw_name) return std::nullopt;
        return std::string(found->pw_name);
    }
}

FileDescriptor openFile(const std::filesystem::path& path, const OpenOptions& options) {
    int flags = O_CLOEXEC;
    switch (options.access) {
        case OpenOptions::Access::readOnly: flags |= O_RDONLY; break;
        case OpenOptions::Access::writeOnly: flags |= O_WRONLY; break;
        case OpenOptions::Access::readWrite: flags |= O_RDWR; break;
    }
    if (options.append) flags |= O_APPEND;
    if (options.create) flags |= O_CREAT;
    if (options.create && options.exclusive) flags |= O_EXCL;
    if (options.truncate) flags |= O_TRUNC;
    return FileDescriptor(::open(path.c_str(), flags, static_cast<mode_t>(options.mode)));
}

std::optional<FileStatus> fileStatus(const FileDescriptor& file) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::nullopt;
    return toFileStatus(st);
}

std::optional<std::filesystem::path> makeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix) {
    std::string pattern = (parent / prefix).string();
    pattern += "XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return std::filesystem::path(pattern);
}

}  // namespace sayloom::platform
