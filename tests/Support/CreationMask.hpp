#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace sayloom::test {

/// Sets the process's file creation mask while it lives, and puts the one
/// before back. The mask is process-wide: only for tests that make files on
/// one thread.
class CreationMask {
public:
    explicit CreationMask(mode_t mask) : previous_(::umask(mask)) {}
    ~CreationMask() { ::umask(previous_); }
    CreationMask(const CreationMask&) = delete;
    CreationMask& operator=(const CreationMask&) = delete;

private:
    mode_t previous_;
};

/// The permission bits of what `path` names (0777 and the set-id and sticky
/// bits), or -1 when nothing is there.
inline int permissionBits(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

/// The creation masks a user's system may have: the usual one, the one of
/// systems that give each user a group of their own, and none at all.
inline constexpr mode_t permissiveCreationMasks[] = {022, 002, 0};

}  // namespace sayloom::test
