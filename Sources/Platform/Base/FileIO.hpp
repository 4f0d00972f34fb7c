#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Base/FileDescriptor.hpp"

struct stat;

namespace sayloom::platform {

/// Writes every byte, calling again after interrupted or short writes. Returns 0
/// or the error number of the failing call. Never raises SIGPIPE on sockets.
int writeAllBytes(int fd, std::string_view bytes);

/// Why a whole file could not be read.
struct FileReadError {
    /// The system's error number (EISDIR for a folder); 0 when the entry is
    /// there but is no regular file (a FIFO, a socket, a device).
    int errorNumber = 0;

    /// The system's text for the error number, or "not a regular file".
    std::string description() const;
};

/// The whole regular file at `path` (symbolic links followed), or why not.
/// Opening never waits: a FIFO or a device in the file's place is refused, not
/// read, so that nobody can make a reader hang by putting one there.
std::variant<std::string, FileReadError> readRegularFile(const std::filesystem::path& path);
/// The same, refusing a file of more than `maximumBytes` (EFBIG) from its size
/// before reading it, or once it has grown past that while being read.
std::variant<std::string, FileReadError> readRegularFile(const std::filesystem::path& path, std::size_t maximumBytes);

/// The bytes of a whole file followed, in the same buffer, by `padding()`
/// zero bytes that are no part of them: room for parsers that read past the
/// end of their input in blocks. Moves, never copies.
class PaddedBytes {
public:
    PaddedBytes() = default;

    std::string_view view() const { return {data_.get(), size_}; }
    std::size_t padding() const { return padding_; }

private:
    friend std::variant<PaddedBytes, FileReadError> readRegularFilePadded(const std::filesystem::path&, std::size_t);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t padding_ = 0;
};

/// `readRegularFile` into a buffer with `padding` bytes of room after the
/// bytes: the bytes are read where they stay, neither copied nor cleared first.
std::variant<PaddedBytes, FileReadError> readRegularFilePadded(const std::filesystem::path& path, std::size_t padding);

/// Why the regular file at `path` could not be read now, as `readRegularFile`
/// would tell, or nothing when it opens for reading; reads none of its bytes.
/// Never waits.
std::optional<FileReadError> checkRegularFileReadable(const std::filesystem::path& path);

/// The whole regular file, or nothing when it cannot be read (errno tells why;
/// EINVAL for an entry that is no regular file). Never waits, as `readRegularFile`.
std::optional<std::string> readFileBytes(const std::filesystem::path& path);

/// The regular file at `path` (symbolic links followed) opened for reading,
/// as `readRegularFile` opens it: never waiting for a FIFO's writer, a FIFO or
/// a device refused. Only a lease that another process holds on the file is
/// waited for, as a blocking open waits for it (so call it off the main
/// thread). The descriptor then reads the file it found, whatever takes its
/// path later.
std::variant<FileDescriptor, FileReadError> openRegularFileForReading(const std::filesystem::path& path);

/// Every byte of the open file from its start, read without moving its
/// offset; nothing when a read fails (errno tells why).
std::optional<std::string> readWholeFile(const FileDescriptor& file);

/// Reads at most `size` bytes at the file's offset into `into`: the count (0
/// at the end), or minus the error number.
std::int64_t readSomeBytes(const FileDescriptor& file, void* into, std::size_t size);

/// Where `seekFile` counts from.
enum class SeekOrigin { start, current, end };
/// Moves the file's offset: the new offset, or minus the error number.
std::int64_t seekFile(const FileDescriptor& file, std::int64_t offset, SeekOrigin origin);

/// A path that names the open file itself ("/proc/self/fd/<n>"): opening it
/// opens the file the descriptor holds, whatever now stands at the path it was
/// opened by. Valid only while the descriptor stays open.
std::filesystem::path descriptorPath(const FileDescriptor& file);

/// The mode of a file that holds the user's words or voice: owner-only. The
/// creation mask can only take bits away, so the file stays private whatever it is.
inline constexpr unsigned ownerOnlyFileMode = 0600;

/// Creates `path` and every missing folder above it owner-only (0700, the
/// creation mask applies), so that the system's own folders are never open to
/// other accounts whatever the creation mask. Folders already there keep their
/// modes. Returns 0, or the error number of the step that failed (ENOTDIR when
/// something that is no folder is in the way).
int createPrivateDirectories(const std::filesystem::path& path);

/// Renames `file` within its folder to "<file>.unreadable-<seconds since 1970>"
/// ("-2", "-3" … appended while that name is taken, never replacing anything),
/// so that a file the program cannot read is kept for the user before a new one
/// takes its place. The new path, or nothing (errno tells why).
std::optional<std::filesystem::path> moveAsideUnreadable(const std::filesystem::path& file);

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

/// What a `stat` call filled in.
FileStatus toFileStatus(const struct ::stat& st);

/// The entry itself (a symbolic link is reported as one). Nothing when it
/// cannot be read; errno tells why.
std::optional<FileStatus> linkStatus(const std::filesystem::path& path);
/// The entry a path leads to, following symbolic links.
std::optional<FileStatus> fileStatus(const std::filesystem::path& path);

/// Whether this process may run the file at `path`.
bool isExecutable(const std::filesystem::path& path);

/// The effective user id of this process.
unsigned currentUserID();

/// The login name of the account of `currentUserID()`; nothing when the
/// account database does not know it.
std::optional<std::string> currentUserName();

/// How `openFile` opens a file. Called with designated initialisers:
/// `openFile(path, {.access = OpenOptions::Access::writeOnly, .append = true})`.
struct OpenOptions {
    enum class Access { readOnly, writeOnly, readWrite };
    Access access = Access::readOnly;
    /// Every write lands at the end of the file, even with other writers.
    bool append = false;
    /// Creates the file when nothing is at the path, with `mode` (the creation
    /// mask applies).
    bool create = false;
    /// With `create`: fails (EEXIST) when anything is at the path, a symbolic
    /// link included, so a planted link is never followed.
    bool exclusive = false;
    /// Empties an existing regular file.
    bool truncate = false;
    /// Fails (ELOOP) when the last part of the path is a symbolic link,
    /// instead of opening what it leads to.
    bool refuseSymbolicLink = false;
    /// Never waits in the open: a FIFO without a peer, for one, fails or opens
    /// at once instead of holding the caller until a peer comes. The
    /// descriptor stays non-blocking (no matter for a regular file).
    bool nonBlocking = false;
    unsigned mode = 0644;
};

/// Opens `path`, close-on-exec. An invalid descriptor when it cannot be
/// opened; errno tells why.
FileDescriptor openFile(const std::filesystem::path& path, const OpenOptions& options = {});

/// What the file system says about an open file. Nothing when it cannot be
/// read (an invalid descriptor among them); errno tells why.
std::optional<FileStatus> fileStatus(const FileDescriptor& file);

/// Makes a new, empty folder inside `parent` named `prefix` followed by six
/// random characters, as `mkdtemp` does: mode 0700, owned by this process's
/// user, never an entry that was already there. Its path, or nothing when it
/// cannot be made; errno tells why.
std::optional<std::filesystem::path> makeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace sayloom::platform
