#pragma once

#include <filesystem>

namespace sayloom {

/// A folder of this process's own inside the system temporary folder, made
/// with `mkdtemp` (mode 0700, owned by us). Audio files that other users must
/// not guess, replace or read ("speeded_" + time, "cloud-" + UUID) go in
/// here under their usual names: in the shared temporary folder itself a
/// predictable name could be taken first by someone else's file or link.
/// Safe on any thread.
class PrivateTemporaryFolder {
public:
    PrivateTemporaryFolder() = delete;

    /// The folder inside the run's temporary folder (`AppEnvironment`).
    static std::filesystem::path path();

    /// The folder inside `temporaryFolder`: made on first use and made again
    /// when it went away (or is no longer a private folder of ours, or is asked
    /// for inside another temporary folder, when the one before is removed if
    /// empty). An empty folder is removed when the process exits. Throws
    /// `std::filesystem::filesystem_error` when it cannot be made.
    static std::filesystem::path path(const std::filesystem::path& temporaryFolder);
};

}  // namespace sayloom
