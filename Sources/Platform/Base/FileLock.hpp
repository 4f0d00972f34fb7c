#pragma once

#include <filesystem>

#include "Base/FileDescriptor.hpp"

namespace sayloom::platform {

/// An exclusive advisory lock (`flock`) on a companion file, held for as long
/// as the object lives, so that two processes changing one file never lose
/// each other's edits. Closing the descriptor releases the lock, also when the
/// process dies.
class FileLock {
public:
    struct Options {
        /// Permission bits of the lock file when it has to be created.
        unsigned mode = 0600;
    };

    /// Opens (creating when missing) `path` and waits until the lock is ours,
    /// retrying after interruptions. When the file cannot be opened the lock is
    /// not held: `isHeld()` is false and `errorNumber()` tells why.
    static FileLock acquire(const std::filesystem::path& path, const Options& options);
    static FileLock acquire(const std::filesystem::path& path) { return acquire(path, Options{}); }

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    bool isHeld() const { return fd_.valid(); }
    int errorNumber() const { return errorNumber_; }

private:
    FileLock() = default;
    FileDescriptor fd_;
    int errorNumber_ = 0;
};

}  // namespace sayloom::platform
