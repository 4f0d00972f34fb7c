#include "Base/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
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

// Waits for locks with a time limit. flock has none, and trying again and
// again loses every time to a holder that takes the lock back at once, so a
// thread waits in the kernel's queue instead. There is one such thread per lock
// file, however many waits time out while another process keeps the lock: each
// limited wait joins the line of that file's thread, which hands the lock to
// the first wait still in line when it gets it, and lets it go when none is.
struct LockClaim {
    FileDescriptor fd;  // this wait's own descriptor, until the waiter takes or hands over one
    bool done = false;
    int result = 0;
};

struct LockLine {
    std::deque<std::shared_ptr<LockClaim>> claims;
};

struct LockWaiters {
    std::mutex mutex;
    std::condition_variable served;
    std::map<std::pair<dev_t, ino_t>, LockLine> lines;  // one per lock file with its thread alive
};

LockWaiters& lockWaiters() {
    static auto* waiters = new LockWaiters;  // outlives every detached waiter
    return *waiters;
}

void runLockWaiter(std::pair<dev_t, ino_t> key, FileDescriptor fd) {
    auto& waiters = lockWaiters();
    for (;;) {
        const int result = tryLock(fd.get(), true);
        std::lock_guard guard(waiters.mutex);
        auto& line = waiters.lines[key];
        if (line.claims.empty() || result != 0) {
            for (auto& claim : line.claims) {
                claim->result = result;
                claim->done = true;
            }
            waiters.lines.erase(key);
            waiters.served.notify_all();
            return;  // closing the descriptor lets the lock go
        }
        auto claim = line.claims.front();
        line.claims.pop_front();
        claim->fd = std::move(fd);
        claim->done = true;
        waiters.served.notify_all();
        if (line.claims.empty()) {
            waiters.lines.erase(key);
            return;
        }
        fd = std::move(line.claims.front()->fd);  // the next in line's descriptor of the same file
    }
}

int waitWithLimit(FileDescriptor& fd, std::chrono::milliseconds timeout) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
    auto& waiters = lockWaiters();
    auto claim = std::make_shared<LockClaim>();
    std::unique_lock guard(waiters.mutex);
    auto [line, isNew] = waiters.lines.try_emplace(key);
    if (isNew) {
        try {
            std::thread(runLockWaiter, key, std::move(fd)).detach();
        } catch (const std::system_error& error) {
            waiters.lines.erase(line);
            return error.code().value();  // no thread to wait with (EAGAIN); the descriptor is gone with it
        }
    } else {
        claim->fd = std::move(fd);
    }
    line->second.claims.push_back(claim);
    if (!waiters.served.wait_for(guard, timeout, [&] { return claim->done; })) {
        auto& claims = waiters.lines[key].claims;
        claims.erase(std::find(claims.begin(), claims.end(), claim));
        return EWOULDBLOCK;
    }
    fd = std::move(claim->fd);
    return claim->result;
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
