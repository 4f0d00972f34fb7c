#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Base/FileIO.hpp"

namespace sayloom::platform {

/// Why an atomic replacement failed: the step and the system's error number.
struct AtomicWriteError {
    enum class Step { open, write, fsync, rename };
    Step step;
    int errorNumber;

    /// "open failed: ", "write failed: ", "fsync failed: " or "rename failed: "
    /// followed by the system's text for the error number.
    std::string description() const;
};

struct AtomicWriteOptions {
    /// File name of the temporary file in the target's folder; empty means
    /// "." + target name + ".tmp." + a random upper-case UUID.
    std::string temporaryName = {};
    /// Permission bits of a new file (the creation mask applies).
    unsigned mode = 0644;
    /// When the target is a symbolic link, replace the file it leads to (through
    /// every link, the temporary file in that file's folder), so that the link
    /// stays and its target is kept up to date. Otherwise the link itself is
    /// replaced by a regular file.
    bool followSymbolicLinks = false;
    /// When the file to be replaced exists, the new one takes its permission bits
    /// (and its owner and group, as far as this process may set them) instead of
    /// `mode`.
    bool keepExistingMode = false;
};

/// Replaces `target` so that readers see the old file or the whole new one:
/// writes a temporary file in the same folder, flushes it to the device,
/// renames it over the target and flushes the folder, so that the rename too
/// survives a crash (a folder that cannot be flushed is no failure: the file is
/// in place). On failure the temporary file is gone and the target is
/// untouched. The folder must exist. Blocks the calling thread for the disk.
std::optional<AtomicWriteError> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                                    const AtomicWriteOptions& options = {});

}  // namespace sayloom::platform
