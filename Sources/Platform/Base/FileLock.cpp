#include "Base/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace sayloom::platform {

FileLock FileLock::acquire(const std::filesystem::path& path, const Options& options) {
    FileLock lock;
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, options.mode));
    if (!fd) {
        lock.errorNumber_ = errno;
        return lock;
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        lock.errorNumber_ = errno;
        return lock;
    }
    lock.fd_ = std::move(fd);
    return lock;
}

}  // namespace sayloom::platform
