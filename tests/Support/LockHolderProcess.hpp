#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace sayloom::test {

/// A second process that holds an exclusive `flock` on `path` from the
/// constructor's return until `release()` (or destruction), as another Sayloom
/// process changing the same file would. The child uses only system calls.
class LockHolderProcess {
public:
    explicit LockHolderProcess(const std::filesystem::path& path) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char byte;
            while (::read(hold[0], &byte, 1) < 0) {
            }  // ends when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char ok = 'n';
        const bool got = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
        if (!got) {
            release();
            throw std::runtime_error("the second process could not take the lock");
        }
    }
    ~LockHolderProcess() { release(); }
    LockHolderProcess(const LockHolderProcess&) = delete;
    LockHolderProcess& operator=(const LockHolderProcess&) = delete;

    /// Ends the holder and reaps it: the lock is free on return.
    void release() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

}  // namespace sayloom::test
