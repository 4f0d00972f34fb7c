#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sayloom::platform {

/// Writes every byte, calling again after interrupted or short writes. Returns 0
/// or the error number of the failing call. Never raises SIGPIPE on sockets.
int writeAllBytes(int fd, std::string_view bytes);

/// The whole file, or nothing when it cannot be read (errno tells why).
std::optional<std::string> readFileBytes(const std::filesystem::path& path);

/// The system's text for an error number ("No such file or directory").
std::string systemErrorText(int errorNumber);

/// What the file system says about one entry, without opening it.
struct FileStatus {
    enum class Type { regular, directory, symbolicLink, socket, fifo, other };
    Type type = Type::other;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    /// Permission bits only (0777 and the set-id and sticky bits).
    unsigned permissions = 0;
    unsigned ownerID = 0;
    std::int64_t size = 0;
    /// Last modification, seconds since 1970 with fractions.
    double modificationTime = 0;

    bool isSameFile(const FileStatus& other) const { return device == other.device && inode == other.inode; }
};

/// The entry itself (a symbolic link is reported as one). Nothing when it
/// cannot be read; errno tells why.
std::optional<FileStatus> linkStatus(const std::filesystem::path& path);
/// The entry a path leads to, following symbolic links.
std::optional<FileStatus> fileStatus(const std::filesystem::path& path);

/// Whether this process may run the file at `path`.
bool isExecutable(const std::filesystem::path& path);

/// The effective user id of this process.
unsigned currentUserID();

}  // namespace sayloom::platform
