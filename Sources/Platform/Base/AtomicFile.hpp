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
    std::string temporaryName;
    /// Permission bits of the new file (the creation mask applies).
    unsigned mode = 0644;
};

/// Replaces `target` so that readers see the old file or the whole new one:
/// writes a temporary file in the same folder, flushes it to the device and
/// renames it over the target. On failure the temporary file is gone and the
/// target is untouched. The folder must exist.
std::optional<AtomicWriteError> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                                    const AtomicWriteOptions& options = {});

}  // namespace sayloom::platform
