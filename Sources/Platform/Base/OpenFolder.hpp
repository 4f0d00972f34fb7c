#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/AtomicFile.hpp"
#include "Base/FileDescriptor.hpp"
#include "Base/FileIO.hpp"

namespace sayloom::platform {

/// A folder held open, whose entries are created, listed, looked at and
/// removed relative to it, never through a symbolic link: the folder itself is
/// opened refusing a link in its place (its parents are followed as usual),
/// and every entry below is reached by its plain name without following one.
/// A folder moved or swapped for a link after it was opened keeps being the
/// same folder. Names are single entries ("a.m4a"), never paths.
class OpenFolder {
public:
    /// The folder at `path`. Nothing when it cannot be opened; errno tells why
    /// (ELOOP or ENOTDIR for a link or anything but a folder in its place).
    static std::optional<OpenFolder> open(const std::filesystem::path& path);

    /// The folder `name` inside this one, by the same rule; with `create`,
    /// made (mode 0700, the creation mask applies) when nothing is there.
    std::optional<OpenFolder> child(std::string_view name, bool create = false) const;

    /// One entry, as it stands (a link reported as one).
    struct Entry {
        std::string name;
        FileStatus status;
    };
    /// Every entry but "." and "..". Nothing when the folder cannot be read;
    /// errno tells why. An entry gone while listed is left out.
    std::optional<std::vector<Entry>> entries() const;
    /// The entry `name` as it stands; nothing when absent (errno tells why).
    std::optional<FileStatus> status(std::string_view name) const;

    /// Creates the new regular file `name` for writing with `mode` (the
    /// creation mask applies): fails (EEXIST) when anything is there, a link
    /// included. An invalid descriptor on failure; errno tells why.
    FileDescriptor createFile(std::string_view name, unsigned mode) const;
    /// Removes the entry `name` (a link itself, never what it leads to; never
    /// a folder). 0, or the error number.
    int removeFile(std::string_view name) const;

    /// Opens the regular file `name` for reading, never through a link (ELOOP)
    /// and never waiting: a FIFO or a device in its place is refused (EINVAL)
    /// without blocking. The descriptor keeps reading that file whatever takes
    /// its name or the folder's place later. An invalid descriptor on failure;
    /// errno tells why.
    FileDescriptor openFileForReading(std::string_view name) const;

    /// Replaces `name` so that readers see the old file or the whole new one,
    /// all inside this folder: a new temporary file ("." + name + ".tmp." + a
    /// UUID, `mode`, the creation mask applies) is written and flushed, renamed
    /// over `name` and the folder flushed. A link in `name`'s place is
    /// replaced, never followed. On failure the temporary file is gone and
    /// `name` untouched.
    std::optional<AtomicWriteError> replaceFile(std::string_view name, std::string_view bytes, unsigned mode) const;

private:
    explicit OpenFolder(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

/// Copies every byte left in `from` to `to`. 0, or the error number of the
/// failing read or write.
int copyFileBytes(const FileDescriptor& from, const FileDescriptor& to);

}  // namespace sayloom::platform
