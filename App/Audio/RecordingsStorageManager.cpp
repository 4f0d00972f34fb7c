/*
 * Sweeps the recordings folder once and deletes recordings older than a cutoff worked out from the
 * user's settings. The settings are read anew on each call, so a change takes effect at the next
 * sweep. Problems inside the sweep are raised as exceptions and meet in one handler, which logs
 * the first and stops.
 */
#include "Audio/RecordingsStorageManager.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "Audio/AudioFileNaming.hpp"
#include "Base/FileIO.hpp"
#include "Base/UserDefaults.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

namespace {

constexpr std::int64_t defaultRetentionDays = 30;

std::system_error lastSystemError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void RecordingsStorageManager::applyRetentionPolicy() {
    auto& defaults = platform::UserDefaults::standard();
    if (!defaults.boolValue("recordingsRetentionEnabled")) {
        Logger::log("Recordings retention disabled; skipping cleanup");
        return;
    }
    std::int64_t days = defaults.integer("recordingsRetentionDays");
    // With 0 days the cutoff would be the present moment, and with a negative number it would lie
    // in the future, so every existing recording would count as expired.
    if (days < 1) days = defaultRetentionDays;
    // In seconds, to match the file times: 30 days are 2592000. Converting to double first keeps a
    // very large setting from overflowing an integer.
    const double period = static_cast<double>(days) * 24.0 * 60.0 * 60.0;
    const auto now = std::chrono::system_clock::now();
    const double cutoff = std::chrono::duration<double>(now.time_since_epoch()).count() - period;

    int removed = 0;
    try {
        const auto folder = AppDirectories::recordingsDirectory();
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        if (ec) throw std::filesystem::filesystem_error("Cannot list the recordings folder", folder, ec);
        for (const std::filesystem::directory_iterator end; it != end;) {
            // A copy, so the path stays usable after the file is deleted and the iterator moves
            // on.
            const auto path = it->path();
            const auto name = path.filename().string();
            // Only the system's own files: the folder may be one the user
            // keeps documents in.
            if (audio_naming::isRecordingFileName(name)) {
                // The entry itself, not what a link points at: a link is no
                // regular file and stays, as does its target.
                const auto info = platform::linkStatus(path);
                if (!info) throw lastSystemError("Cannot read " + path.string());
                if (info->type == platform::FileStatus::Type::regular) {
                    // Strictly older: a file exactly at the cutoff stays.
                    if (info->modificationTime < cutoff) {
                        std::error_code removal;
                        std::filesystem::remove(path, removal);
                        if (removal) throw std::system_error(removal, "Cannot remove " + path.string());
                        ++removed;
                        Logger::log("Removed expired recording: " + name);
                    }
                }
            }
            // A failed increment turns the iterator into the end iterator, so without the check
            // below a broken listing would pass for a finished one.
            it.increment(ec);
            if (ec) throw std::filesystem::filesystem_error("Cannot list the recordings folder", folder, ec);
        }
    } catch (const std::exception& e) {
        // Files deleted before the failure stay deleted, each with its own log line; only the
        // closing count is left out.
        Logger::log(std::string("Failed to apply recordings retention policy: ") + e.what(), Logger::Level::error);
        return;
    }
    if (removed > 0) Logger::log("Recordings cleanup removed " + std::to_string(removed) + " file(s)");
}

}  // namespace sayloom
