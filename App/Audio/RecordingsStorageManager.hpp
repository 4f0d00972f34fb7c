#pragma once

namespace sayloom {

/// Deletes expired recordings: when "recordingsRetentionEnabled" is on, every
/// regular file directly in the recordings folder that bears a name the system
/// writes there (`audio_naming::isRecordingFileName`) and whose modification
/// time lies more than "recordingsRetentionDays" days (below 1: 30) in the
/// past. The folder is the user's to choose, so any other file in it, however
/// old, is left alone; subfolders are not entered, links not followed.
class RecordingsStorageManager {
public:
    RecordingsStorageManager() = delete;

    /// Runs one sweep on the caller's thread. Never throws: the first failure
    /// (listing the folder, reading an entry, deleting a file) is logged and
    /// ends the sweep; the next sweep starts over.
    static void applyRetentionPolicy();
};

}  // namespace sayloom
