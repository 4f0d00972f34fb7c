#include "Base/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "Base/Uuid.hpp"

namespace sayloom::platform {

std::string systemErrorText(int errorNumber) { return std::strerror(errorNumber); }

std::string AtomicWriteError::description() const {
    const char* prefix = "";
    switch (step) {
        case Step::open: prefix = "open failed: "; break;
        case Step::write: prefix = "write failed: "; break;
        case Step::fsync: prefix = "fsync failed: "; break;
        case Step::rename: prefix = "rename failed: "; break;
    }
    return prefix + systemErrorText(errorNumber);
}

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

std::optional<AtomicWriteError> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                                    const AtomicWriteOptions& options) {
    std::string name =
        options.temporaryName.empty()
            ? std::string(1, '.').append(target.filename().string()).append(".tmp.").append(Uuid::random().string())
            : options.temporaryName;
    std::filesystem::path temporary = target.parent_path() / name;

    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
    if (fd < 0) return AtomicWriteError{AtomicWriteError::Step::open, errno};

    auto fail = [&](AtomicWriteError::Step step, int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return AtomicWriteError{step, error};
    };
    if (int error = writeAllBytes(fd, bytes)) return fail(AtomicWriteError::Step::write, error);
    if (::fsync(fd) != 0) return fail(AtomicWriteError::Step::fsync, errno);
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return AtomicWriteError{AtomicWriteError::Step::rename, error};
    }
    return std::nullopt;
}

std::optional<std::string> readFileBytes(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    // Room for the whole file at once: growing by doubling would copy a large
    // file several times over.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace sayloom::platform
