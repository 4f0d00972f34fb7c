#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "Base/Date.hpp"

namespace sayloom {

/// Where the application keeps its own files. Every answer is worked out
/// afresh from the run's environment (`AppEnvironment`), the settings and the
/// disk: nothing is cached, so a folder removed while the program runs comes
/// back on the next call.
struct AppDirectories {
    /// One recording found by `latestRecordings`: its location and the time
    /// that its name carries.
    struct RecordingEntry {
        std::filesystem::path url;
        platform::Date date;

        friend bool operator==(const RecordingEntry&, const RecordingEntry&) = default;
    };

    /// `SAYLOOM_APP_SUPPORT_DIR` when it begins with "/" (taken as it stands:
    /// no trimming, no "~"), else "Sayloom" in `$XDG_DATA_HOME` (when absolute)
    /// or `~/.local/share`. Created with its parents when nothing is there
    /// (`ensureDirectoryExists`); a failure to create it shows when the folder
    /// is used.
    static std::filesystem::path appSupportDirectory();

    /// The setting "recordingsDirectoryPath" when it is not empty (taken as it
    /// stands), else "Recordings" in the application-support folder; created
    /// like the above.
    static std::filesystem::path recordingsDirectory();

    /// The recordings "recording_<seconds since 1970>.m4a" of one folder (no
    /// recursion), newest first, at most `limit` of them; entries with equal
    /// times keep the folder's listing order. A folder that cannot be listed
    /// gives none.
    static std::vector<RecordingEntry> latestRecordings(const std::filesystem::path& in, std::size_t limit);

    /// Creates `path` with its missing parents when nothing is there, each
    /// owner-only (0700) whatever the creation mask; anything already there (a
    /// folder, a file, a dangling link) is left alone, with its mode. Errors
    /// are ignored: they show when the folder is used. Safe on any thread.
    static void ensureDirectoryExists(const std::filesystem::path& path);
};

}  // namespace sayloom
