#pragma once

#include <filesystem>

namespace sayloom {

/// A folder of this process's own inside the system temporary folder, made
/// with `mkdtemp` (mode 0700, owned by us). Audio files that other users must
/// not guess, replace or read ("speeded_" + time, "cloud-" + UUID) go in
/// here under their usual names: in the shared temporary folder itself a
/// predictable name could be taken first by someone else's file or link.
class PrivateTemporaryFolder {
public:
    PrivateTemporaryFolder() = delete;

    /// The folder, made on first use and made again when it went away (or is
    /// no longer a private folder of ours, or the temporary folder changed).
    /// An empty folder is removed when the process exits. Throws
    /// `std::filesystem::filesystem_error` when it cannot be made.
    static std::filesystem::path path();
};

}  // namespace sayloom
