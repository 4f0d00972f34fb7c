#pragma once

namespace sayloom {

/// Deletes expired recordings: when "recordingsRetentionEnabled" is on, every
/// regular, non-hidden file directly in the recordings folder whose
/// modification time lies more than "recordingsRetentionDays" days (below 1:
/// 30) in the past, whatever its name. Subfolders are not entered.
class RecordingsStorageManager {
public:
    RecordingsStorageManager() = delete;

    /// Runs one sweep on the caller's thread. Never throws: the first failure
    /// (listing the folder, reading an entry, deleting a file) is logged and
    /// ends the sweep; the next sweep starts over.
    static void applyRetentionPolicy();
};

}  // namespace sayloom
