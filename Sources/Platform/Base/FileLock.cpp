#include "Base/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Base/FileIO.hpp"

namespace sayloom::platform {

std::string FileLockError::description() const {
    if (kind == Kind::timedOut)
        return "Timed out waiting for the lock " + path.string() + "; another Sayloom process is holding it.";
    return "Cannot take the lock " + path.string() + ": " + systemErrorText(errorNumber) + ".";
}

namespace {

FileDescriptor openLockFile(const std::filesystem::path& path, unsigned mode) {
    // O_NONBLOCK only so that a FIFO in the lock's place cannot hold up the open.
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode));
    if (fd) return fd;
    const int error = errno;
    if (error != EACCES && error != EPERM && error != EISDIR && error != EROFS && error != ETXTBSY) return fd;
    FileDescriptor readOnly(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!readOnly) errno = error;  // the read-write attempt's reason says more
    return readOnly;
}

// 0 when taken; EWOULDBLOCK while someone else holds it; another error number.
int tryLock(int fd, bool wait) {
    for (;;) {
        if (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// A wait for the lock with a time limit. flock has none, and trying again
// and again loses every time to a holder that takes the lock back at once, so
// a thread of its own waits in the kernel's queue. When the time is up first,
// that thread lets the lock go as soon as it gets it (or never, when the holder
// never does), and this descriptor is its to close.
int waitWithLimit(FileDescriptor& fd, std::chrono::milliseconds timeout) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool abandoned = false;
        int result = 0;
        FileDescriptor fd;
    };
    auto wait = std::make_shared<Wait>();
    const int raw = fd.get();
    wait->fd = std::move(fd);
    try {
        std::thread([wait, raw] {
            int result = tryLock(raw, true);
            std::lock_guard guard(wait->mutex);
            wait->result = result;
            wait->done = true;
            if (wait->abandoned) wait->fd.reset();  // closing lets the lock go
            wait->finished.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        fd = std::move(wait->fd);
        return error.code().value();  // no thread to wait with (EAGAIN)
    }
    std::unique_lock guard(wait->mutex);
    if (!wait->finished.wait_for(guard, timeout, [&] { return wait->done; })) {
        wait->abandoned = true;
        return EWOULDBLOCK;
    }
    fd = std::move(wait->fd);
    return wait->result;
}

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& path, const Options& options) {
    FileLock lock;
    FileDescriptor fd = openLockFile(path, options.mode);
    if (!fd) {
        lock.error_ = FileLockError{FileLockError::Kind::cannotLock, path, errno};
        return lock;
    }
    int result = tryLock(fd.get(), !options.timeout);
    if (result == EWOULDBLOCK && options.timeout && options.timeout->count() > 0)
        result = waitWithLimit(fd, *options.timeout);
    if (result != 0) {
        auto kind = result == EWOULDBLOCK ? FileLockError::Kind::timedOut : FileLockError::Kind::cannotLock;
        lock.error_ = FileLockError{kind, path, result};
        return lock;
    }
    lock.fd_ = std::move(fd);
    return lock;
}

}  // namespace sayloom::platform
