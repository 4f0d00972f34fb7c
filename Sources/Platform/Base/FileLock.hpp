#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "Base/FileDescriptor.hpp"

namespace sayloom::platform {

/// Why a lock was not taken.
struct FileLockError {
    enum class Kind {
        /// The lock file could neither be opened nor created, or `flock` failed.
        cannotLock,
        /// Another holder kept it for the whole time allowed.
        timedOut,
    };
    Kind kind;
    std::filesystem::path path;
    /// The system's error number of `cannotLock`; EWOULDBLOCK for `timedOut`.
    int errorNumber = 0;

    /// "Cannot take the lock <path>: <the system's text>." or "Timed out waiting
    /// for the lock <path>; another Sayloom process is holding it."
    std::string description() const;
};

/// An exclusive advisory lock (`flock`) on a companion file, held for as long
/// as the object lives, so that two processes changing one file never lose
/// each other's edits. Closing the descriptor releases the lock, also when the
/// process dies. The lock file is opened read-write (created when missing),
/// else read-only: `flock` needs no write access, so a lock file left by
/// another account or a folder in its place still excludes every process that
/// uses it. Blocks only the calling thread, and only as long as `timeout` says.
/// Limited waits for one lock file share one thread that waits in the kernel's
/// queue: it hands the lock to the first wait still in line, and when every
/// wait has run out it stays, alone however many ran out, and lets the lock go
/// the moment it gets it.
class FileLock {
public:
    struct Options {
        /// Permission bits of the lock file when it has to be created.
        unsigned mode = 0600;
        /// How long to wait while another holder has it: nothing waits as long as
        /// it takes, zero tries once.
        std::optional<std::chrono::milliseconds> timeout = std::nullopt;
    };

    /// Opens `path` and takes the lock, retrying after interruptions. When it
    /// cannot, the lock is not held and `error()` tells why. Waiters with and
    /// without a time limit queue alike, so a holder that takes the lock back
    /// at once does not starve them.
    static FileLock acquire(const std::filesystem::path& path, const Options& options);
    static FileLock acquire(const std::filesystem::path& path) { return acquire(path, Options{}); }

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    bool isHeld() const { return fd_.valid(); }
    /// 0 while held; else the error number of `error()`.
    int errorNumber() const { return error_ ? error_->errorNumber : 0; }
    /// Why it is not held; nothing while held.
    const std::optional<FileLockError>& error() const { return error_; }

private:
    FileLock() = default;
    FileDescriptor fd_;
    std::optional<FileLockError> error_;
};

}  // namespace sayloom::platform
