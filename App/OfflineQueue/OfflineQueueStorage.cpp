// The offline queue's audio folder: copies made into it, removed from it and
// counted, and the clean-up that bounds it. Everything in it is reached
// through the folder held open, never through a symbolic link: a link put in
// the place of the queue's folder or of "Audio" leads nowhere.

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "Base/FileIO.hpp"
#include "Base/OpenFolder.hpp"
#include "Base/ThreadChecks.hpp"
#include "Logging/Logger.hpp"
#include "Media/AudioFileServices.hpp"
#include "OfflineQueue/OfflineTranscriptionQueue.hpp"

namespace sayloom {

namespace fs = std::filesystem;

namespace {

// A name the queue itself gives an audio copy: a UUID in its canonical
// upper-case form followed by ".m4a". Nothing else in the folder is its own.
bool isQueueAudioName(const std::string& name) {
    static constexpr std::string_view suffix = ".m4a";
    if (!name.ends_with(suffix)) return false;
    const std::string_view stem(name.data(), name.size() - suffix.size());
    const auto id = platform::Uuid::parse(stem);
    return id && id->string() == stem;
}

std::string queueStorageErrorText(int errorNumber) { return platform::systemErrorText(errorNumber); }

// The copies made off the main thread that no item names yet, nor has any
// hand-off given up: the orphan sweep leaves them alone. Process-wide, as the
// copies of the application's queue are made before the queue itself may be.
std::mutex& copiesInFlightLock() {
    static std::mutex lock;
    return lock;
}

std::set<std::string>& copiesInFlight() {
    static std::set<std::string> names;
    return names;
}

}  // namespace

void OfflineTranscriptionQueue::markCopyInFlight(const std::string& name) {
    std::lock_guard lock(copiesInFlightLock());
    copiesInFlight().insert(name);
}

void OfflineTranscriptionQueue::endCopyInFlight(const std::string& name) {
    std::lock_guard lock(copiesInFlightLock());
    copiesInFlight().erase(name);
}

bool OfflineTranscriptionQueue::isCopyInFlight(const std::string& name) {
    std::lock_guard lock(copiesInFlightLock());
    return copiesInFlight().count(name) > 0;
}

std::optional<platform::OpenFolder> OfflineTranscriptionQueue::openAudioFolderAt(const fs::path& audioFolder,
                                                                                 bool create) {
    auto queueFolder = platform::OpenFolder::open(audioFolder.parent_path());
    if (!queueFolder) return std::nullopt;
    return queueFolder->child(audioFolder.filename().string(), create);
}

std::optional<platform::OpenFolder> OfflineTranscriptionQueue::openAudioFolder() const {
    return openAudioFolderAt(audioStorageURL_, false);
}

// MARK: - Start

void OfflineTranscriptionQueue::keepUnusableQueueFolderAside() {
    const auto status = platform::linkStatus(folder_);
    if (!status || status->type == platform::FileStatus::Type::directory) return;
    // A link there would lead the list, the copies and the sweep's deletions
    // into a folder that is not the queue's: it goes aside, as an unreadable
    // queue does, and a folder of the queue's own takes its place.
    if (const auto kept = platform::moveAsideUnreadable(folder_)) {
        Logger::log(
            "The offline queue's folder is not a folder of its own; kept it aside as " + kept->filename().string(),
            Logger::Level::warn);
        return;
    }
    Logger::log("The offline queue's folder is not a folder of its own and cannot be moved aside (" +
                    platform::systemErrorText(errno) + "); nothing in it is written or deleted",
                Logger::Level::error);
}

void OfflineTranscriptionQueue::keepUnusableAudioFolderAside() {
    const auto status = platform::linkStatus(audioStorageURL_);
    if (!status || status->type == platform::FileStatus::Type::directory) return;
    // The same for "Audio" inside it.
    if (const auto kept = platform::moveAsideUnreadable(audioStorageURL_)) {
        Logger::log("The offline queue's audio folder is not a folder of its own; kept it aside as " +
                        kept->filename().string(),
                    Logger::Level::warn);
        return;
    }
    Logger::log("The offline queue's audio folder is not a folder of its own and cannot be moved aside (" +
                    platform::systemErrorText(errno) + "); nothing in it is deleted",
                Logger::Level::error);
}

// MARK: - Copies

OfflineTranscriptionQueue::QueueCopy OfflineTranscriptionQueue::copyIntoQueue(const fs::path& source,
                                                                              const fs::path& audioFolder) {
    std::error_code error;
    const auto status = fs::status(source, error);
    if (error) return {.failure = error.message()};
    if (!fs::is_regular_file(status)) return {.failure = "not a regular file"};
    const auto asset = platform::AudioFileServices::shared().loadAsset(source);
    if (!asset.isReadable || asset.audioTracks.empty()) return {.failure = "not an audio recording"};
    // A queue folder removed meanwhile comes back; one a link took the place
    // of stays refused below.
    platform::createPrivateDirectories(audioFolder.parent_path());
    const auto folder = openAudioFolderAt(audioFolder, true);
    if (!folder) return {.failure = queueStorageErrorText(errno)};
    const auto input = platform::openFile(source);
    if (!input) return {.failure = queueStorageErrorText(errno)};
    const auto opened = platform::fileStatus(input);
    if (!opened || opened->type != platform::FileStatus::Type::regular) return {.failure = "not a regular file"};

    QueueCopy copy{.name = platform::Uuid::random().string() + ".m4a"};
    // Marked before the file exists: a sweep that lists it meanwhile must
    // not take it for an orphan. Its hand-off ends the mark.
    markCopyInFlight(copy.name);
    const auto output = folder->createFile(copy.name, 0600);
    if (!output) {
        const int failure = errno;
        endCopyInFlight(copy.name);
        return {.failure = queueStorageErrorText(failure)};
    }
    if (const int failure = platform::copyFileBytes(input, output)) {
        folder->removeFile(copy.name);
        endCopyInFlight(copy.name);
        return {.failure = queueStorageErrorText(failure)};
    }
    return copy;
}

void OfflineTranscriptionQueue::removeCopyAt(const fs::path& audioFolder, const std::string& name) {
    // A copy that will not go is left to the orphan sweep.
    if (const auto folder = openAudioFolderAt(audioFolder, false)) folder->removeFile(name);
    endCopyInFlight(name);
}

void OfflineTranscriptionQueue::discardCopy(const QueueCopy& copy) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (copy.made()) removeCopyAt(audioStorageURL_, copy.name);
}

bool OfflineTranscriptionQueue::hasAudioCopy(const std::string& name) const {
    const auto folder = openAudioFolder();
    const auto status = folder ? folder->status(name) : std::nullopt;
    return status && status->type == platform::FileStatus::Type::regular;
}

std::size_t OfflineTranscriptionQueue::removeItemsUnsaved(
    const std::function<bool(const QueuedTranscription&)>& isRemoved) {
    std::vector<QueuedTranscription> kept;
    kept.reserve(queuedItems().size());
    std::size_t removed = 0;
    // Nothing is deleted through a link in either folder's place.
    const auto folder = openAudioFolder();
    for (const auto& item : queuedItems()) {
        if (!isRemoved(item)) {
            kept.push_back(item);
            continue;
        }
        // A copy already gone, or one that will not go, is left to the orphan sweep.
        if (folder) folder->removeFile(item.audioFilePath);
        ++removed;
    }
    if (removed > 0) queuedItems_ = std::move(kept);
    return removed;
}

// MARK: - Cleanup

void OfflineTranscriptionQueue::performCleanup() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Starting offline queue cleanup");
    const platform::Date cutoff = clock_().adding(-static_cast<double>(maxQueueAge.count()));
    // Each rule works on what the rule before it left. The list changes once
    // per rule and is saved once at the end: a long queue is cleaned in one
    // pass, not rewritten after every item.
    removeItemsUnsaved([&](const QueuedTranscription& item) { return item.timestamp < cutoff; });
    removeItemsUnsaved(
        [](const QueuedTranscription& item) { return item.status == Status::failed && item.retryCount >= maxRetries; });
    if (queuedItems().size() > maxQueueSize) {
        // The most recently queued go; the first ones have waited longest.
        std::set<platform::Uuid> beyond;
        for (auto it = queuedItems().begin() + maxQueueSize; it != queuedItems().end(); ++it) beyond.insert(it->id);
        removeItemsUnsaved([&](const QueuedTranscription& item) { return beyond.count(item.id) > 0; });
    }
    cleanupOrphanedAudioFiles();
    enforceStorageLimit();
    saveQueue();
}

void OfflineTranscriptionQueue::cleanupOrphanedAudioFiles() {
    if (!sweepsOrphans_) return;
    const auto folder = openAudioFolder();
    if (!folder) {
        // Never through a link, nor into whatever else stands there now.
        Logger::log("Error cleaning up orphaned audio files: " + audioStorageURL_.string() +
                        " is not a folder of the queue's own (" + queueStorageErrorText(errno) + ")",
                    Logger::Level::error);
        return;
    }
    const auto listed = folder->entries();
    if (!listed) {
        Logger::log("Error cleaning up orphaned audio files: " + queueStorageErrorText(errno), Logger::Level::error);
        return;
    }
    std::set<std::string> named;
    for (const auto& item : queuedItems()) named.insert(item.audioFilePath);
    for (const auto& entry : *listed) {
        // Only a regular file the queue could have written; a link or a
        // folder under such a name is not its copy.
        if (named.count(entry.name) || !isQueueAudioName(entry.name) ||
            entry.status.type != platform::FileStatus::Type::regular || isCopyInFlight(entry.name))
            continue;
        if (const int failure = folder->removeFile(entry.name)) {
            Logger::log("Error cleaning up orphaned audio files: " + queueStorageErrorText(failure),
                        Logger::Level::error);
            return;
        }
        Logger::log("Removed orphaned audio file: " + entry.name);
    }
}

void OfflineTranscriptionQueue::enforceStorageLimit() {
    const auto folder = openAudioFolder();
    const auto listed = folder ? folder->entries() : std::nullopt;
    if (!listed) {
        Logger::log("Error enforcing storage limit: " + queueStorageErrorText(errno), Logger::Level::error);
        return;
    }
    std::int64_t total = 0;
    // Sizes as the folder lists them: a link or a folder counts as 0.
    for (const auto& entry : *listed)
        if (entry.status.type == platform::FileStatus::Type::regular) total += entry.status.size;
    if (total <= maxAudioStorageSize) return;
    Logger::log("Audio storage over limit: " + std::to_string(total / 1'048'576) + "MB", Logger::Level::warn);
    std::vector<QueuedTranscription> oldestFirst = queuedItems();
    std::stable_sort(oldestFirst.begin(), oldestFirst.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    std::set<platform::Uuid> oldest;
    for (const auto& item : oldestFirst) {
        if (total <= maxAudioStorageSize) break;
        const auto status = folder->status(item.audioFilePath);
        if (!status || status->type != platform::FileStatus::Type::regular) continue;
        oldest.insert(item.id);
        total -= status->size;
    }
    removeItemsUnsaved([&](const QueuedTranscription& item) { return oldest.count(item.id) > 0; });
}

}  // namespace sayloom
