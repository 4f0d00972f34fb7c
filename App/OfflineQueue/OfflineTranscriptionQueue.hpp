#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/Date.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/Environment.hpp"
#include "Base/OpenFolder.hpp"
#include "Base/Paths.hpp"
#include "Base/Published.hpp"
#include "Base/Scheduler.hpp"
#include "Base/Signal.hpp"
#include "Base/UserDefaults.hpp"
#include "Base/Uuid.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Dictionary/DictionaryDocument.hpp"
#include "Logging/Logger.hpp"
#include "Net/HttpSession.hpp"
#include "OfflineQueue/QueuedTranscription.hpp"
#include "TranscriptionAPI/AudioTranscriptionAPI.hpp"
#include "TranscriptionAPI/FailedRecordingQueue.hpp"

namespace sayloom {

class FeatureFlags;
class TranscriptionHistoryStore;

/// Recordings whose cloud transcription failed for want of a network, kept on
/// disk and sent again to the hosted service once it can be reached.
///
/// The queue folder holds "queue.json" (the items, compact JSON, replaced
/// atomically on every change) and "Audio" (one copy of each queued recording,
/// named by its item). A probe every `networkCheckInterval` (a GET of the
/// service's root address, `probeTimeout` of silence and `probeTimeLimit` in
/// all at most, one at a time; any status below 500 answers it, whatever the
/// body) keeps `offlineMode`; while the service is reachable, the processing timer, the
/// return of the network and every new item start attempts, one at a time,
/// each through a new hosted client with the stored key. A success lands in
/// the history (after the user's replacement rules) and on the pasteboard, and
/// is never typed into any window; a failure is tried again `retryDelay` after
/// the start of the attempt before, `maxRetries` attempts in all. A cleanup
/// every `cleanupInterval` bounds the queue by age, count and bytes of audio.
///
/// Main thread only, without a lock: `create`, `shared` and every call below
/// must be made there (checked in the sanitizer build); the timers fire on the
/// main queue, and the network's answers are carried there before they touch
/// anything. Nothing fails towards the caller: every failure has its log line.
///
/// An unreadable "queue.json" is renamed "queue.json.unreadable-<seconds since
/// 1970>" and its "Audio" folder "Audio.unreadable-<the same>" (a fresh "Audio"
/// is made), so that neither the first save nor the orphan sweep destroys what
/// it listed; when they cannot be moved, the orphan sweep stays off for the
/// run. An item stored as `processing` cannot have an attempt running in
/// a new process: it is loaded as `failed` with that attempt counted, and
/// when that was its last, it gets the failed history entry of a last attempt.
///
/// Anything but a folder in the place of the queue's folder or of "Audio" (a
/// symbolic link above all) is renamed "<its name>.unreadable-<seconds since
/// 1970>" at creation (WARN) and a fresh folder made. A link that takes
/// either place later is never followed: copies are made, counted, checked
/// and removed only through the folders opened without following one (the
/// step then fails, logged), and the list is written and renamed only inside
/// the queue's folder so opened. The orphan sweep deletes only regular files
/// named as the queue names its copies, and never a copy still on its way to
/// being listed (made off the main thread, not yet listed or discarded).
class OfflineTranscriptionQueue : public std::enable_shared_from_this<OfflineTranscriptionQueue>,
                                  public FailedRecordingQueue {
public:
    using Status = QueuedTranscription::QueueStatus;

    static constexpr std::int64_t maxRetries = 5;
    /// From the start of one attempt of an item to the earliest start of its next.
    static constexpr std::chrono::seconds retryDelay{10};
    static constexpr std::chrono::seconds maxQueueAge{86'400};
    static constexpr std::size_t maxQueueSize = 100;
    static constexpr std::int64_t maxAudioStorageSize = 524'288'000;  // 500 MiB
    static constexpr std::chrono::seconds cleanupInterval{1800};
    static constexpr std::chrono::seconds networkCheckInterval{10};
    static constexpr std::chrono::seconds processingInterval{10};
    static constexpr std::chrono::seconds probeTimeout{5};
    /// A probe ends within this in all, before the next one is due.
    static constexpr std::chrono::seconds probeTimeLimit{8};
    /// A "queue.json" larger than this is not read but kept aside (WARN). An
    /// item takes about 250 bytes (at most some 500 with the longest file
    /// name), and every cleanup cuts the list to `maxQueueSize` items, so a
    /// file of the queue's own stays far below it; one beyond it was written
    /// by something else, and reading it would hold the start up and its
    /// memory.
    static constexpr std::size_t maxQueueFileBytes = 1'048'576;
    /// The queue's folder inside the application-support folder's parent rule.
    static constexpr const char* folderName = "OfflineQueue";
    static constexpr const char* queuedEntryText = "[Audio file queued for transcription]";
    /// The settings' replacement rules, a JSON array of rules as data.
    static constexpr const char* replacementsKey = "textReplacements";

    /// Clears the general pasteboard and puts `text` on it as plain text.
    using Pasteboard = std::function<void(const std::string& text)>;

    /// What a queue is made from. The application's queue takes every default;
    /// tests hand in their folder, time, network, pasteboard and service.
    struct Options {
        /// The queue folder; made with its parents when missing.
        std::filesystem::path folder;
        /// Drives the three timers; null: the system's. Must outlive the queue.
        platform::Scheduler* scheduler = nullptr;
        /// Carries the probe; null: `HttpSession::shared()`.
        std::shared_ptr<platform::HttpSession> session = nullptr;
        /// Receives the text of each success; null: the one given to
        /// `setDefaultPasteboard`, else the desktop's clipboard (which only
        /// logs while no GUI application object exists).
        Pasteboard pasteboard = nullptr;
        /// The probe target (scheme and host); the hosted client's address is
        /// this followed by "/openai/v1".
        std::string serviceRoot = GroqAPI::defaultServiceRoot;
        /// Null: the application's history. Must outlive the queue.
        TranscriptionHistoryStore* historyStore = nullptr;
        /// The stored Groq key as the settings serve it (the keyring's, else
        /// a copy an older version kept), nothing when none is stored; asked
        /// on the main thread as an item goes. Null: the one given to
        /// `setDefaultGroqAPIKey`, else none.
        std::function<std::optional<std::string>()> groqAPIKey = nullptr;
        /// The replacement rules, and the hosted client's model and
        /// vocabulary; null: the application's standard user defaults.
        platform::UserDefaults* userDefaults = nullptr;
        /// The hosted client's admin gates; null: the application's flags.
        FeatureFlags* featureFlags = nullptr;
        /// The hosted client's key variables; nothing: the run's environment.
        std::optional<platform::EnvironmentMap> environment = std::nullopt;
        /// The wall clock of item times and the age limit; null: the system's.
        std::function<platform::Date()> clock = nullptr;
    };

    /// "OfflineQueue" in the default application-support folder, which
    /// `SAYLOOM_APP_SUPPORT_DIR` never moves.
    static std::filesystem::path defaultFolder(const platform::Paths& paths);

    /// The pasteboard of queues made without one, `shared` among them, in
    /// place of the desktop's clipboard; null copies nothing (logged). Call it
    /// before anything makes the queue. Main thread only.
    static void setDefaultPasteboard(Pasteboard pasteboard);
    /// Where queues made without a key source, `shared` among them, ask for
    /// the settings' Groq key (the application's settings store). Main
    /// thread only.
    static void setDefaultGroqAPIKey(std::function<std::optional<std::string>()> key);

    /// The process's queue over `defaultFolder` of the run's environment, made
    /// by the first call and kept to the end of the process. Main thread only.
    static OfflineTranscriptionQueue& shared();

    /// A queue of its own. Before it returns it has made its folders, started
    /// the probe (the first one sent at once) and the processing and cleanup
    /// timers, and sent the file to be read off the main thread; once it is
    /// read (`hasLoaded`), its items come first in the list and one cleanup
    /// runs. Main thread only.
    static std::shared_ptr<OfflineTranscriptionQueue> create(Options options);

    ~OfflineTranscriptionQueue();
    OfflineTranscriptionQueue(const OfflineTranscriptionQueue&) = delete;
    OfflineTranscriptionQueue& operator=(const OfflineTranscriptionQueue&) = delete;

    /// Emitted before every change of `queuedItems`, `isProcessing` or
    /// `offlineMode`, while the old value still stands.
    platform::Signal<> objectWillChange;

    /// The queue in insertion order.
    const std::vector<QueuedTranscription>& queuedItems() const { return queuedItems_.get(); }
    /// An attempt is under way.
    bool isProcessing() const { return isProcessing_.get(); }
    /// The latest probe failed; false until the first probe answers.
    bool offlineMode() const override { return offlineMode_.get(); }
    /// The values each property takes, announced before they are stored.
    platform::Signal<const std::vector<QueuedTranscription>&>& queuedItemsPublisher() {
        return queuedItems_.publisher();
    }
    platform::Signal<const bool&>& isProcessingPublisher() { return isProcessing_.publisher(); }
    platform::Signal<const bool&>& offlineModePublisher() { return offlineMode_.publisher(); }

    const std::filesystem::path& queueFileURL() const { return queueFileURL_; }
    const std::filesystem::path& audioStorageURL() const { return audioStorageURL_; }

    /// Copies the recording into the queue as a new pending item, saves, adds
    /// the "queued" history entry and, while online, starts an attempt. The
    /// check and the copy run off the main thread; the item is added on the
    /// main queue afterwards, in the order of the calls, and `done` (when
    /// given) runs there with whether it was. A recording that cannot be
    /// copied, or that is not a regular file the media layer opens as audio,
    /// changes nothing (logged "Failed to queue audio file: …"). The copy is
    /// owner-only; the recording itself is left in place; no limit applies
    /// until the next cleanup.
    void enqueue(const std::filesystem::path& audioFileURL, bool improveGrammar, std::function<void(bool queued)> done);
    void enqueue(const std::filesystem::path& audioFileURL, bool improveGrammar) override {
        enqueue(audioFileURL, improveGrammar, {});
    }

    using QueueCopy = FailedRecordingQueue::Copy;
    /// The check and the copy of `enqueue`, on the calling thread (it reads
    /// the whole file: never the main thread), into `audioFolder` (made
    /// owner-only when missing).
    static QueueCopy copyIntoQueue(const std::filesystem::path& source, const std::filesystem::path& audioFolder);
    QueueCopy copyIn(const std::filesystem::path& audioFileURL) const override {
        return copyIntoQueue(audioFileURL, audioStorageURL_);
    }
    /// The rest of `enqueue` for a copy made into `audioStorageURL()`: lists
    /// it, or logs why there is none. Main thread.
    void enqueueCopy(const QueueCopy& copy, bool improveGrammar) override;
    void discardCopy(const QueueCopy& copy) override;
    /// Removes the item and its audio copy and saves; an unknown id does
    /// nothing. A copy that cannot be deleted is left to the orphan sweep.
    void removeItem(const platform::Uuid& id);

    /// "queue.json" has been read and its items listed. Until then nothing is
    /// saved (items queued meanwhile follow the loaded ones) and no cleanup runs.
    bool hasLoaded() const { return loaded_; }

    /// Items waiting for their first attempt.
    std::size_t pendingCount() const;
    /// Failed items with no attempt left.
    std::size_t failedCount() const;

private:
    enum Timer { processTimer, networkMonitor, cleanupTimer };

    explicit OfflineTranscriptionQueue(Options options);
    void start();

    // Storage, limits and cleanup.
    /// What reading "queue.json" found, off the main thread.
    struct LoadedQueue;
    /// Reads the file off the main thread, then lists its items on the main queue.
    void loadQueue();
    static LoadedQueue readQueueFile(const std::filesystem::path& file);
    void finishLoading(LoadedQueue loaded);
    void keepUnreadableQueue(const std::string& reason, Logger::Level level = Logger::Level::error);
    /// Moves anything that is no folder out of the place of the queue's folder.
    void keepUnusableQueueFolderAside();
    /// Moves anything that is no folder out of the place of "Audio".
    void keepUnusableAudioFolderAside();
    /// `audioFolder` opened inside its parent, neither reached through a
    /// link (made first, with `create`, when missing); nothing otherwise
    /// (errno tells why).
    static std::optional<platform::OpenFolder> openAudioFolderAt(const std::filesystem::path& audioFolder, bool create);
    std::optional<platform::OpenFolder> openAudioFolder() const;
    /// Removes the copy `name` from `audioFolder`, never through a link; it
    /// is no longer in flight.
    static void removeCopyAt(const std::filesystem::path& audioFolder, const std::string& name);
    /// Marks the copy `name` as made and not yet listed or discarded, until
    /// `endCopyInFlight`: the orphan sweep of any queue skips it meanwhile.
    /// Any thread.
    static void markCopyInFlight(const std::string& name);
    static void endCopyInFlight(const std::string& name);
    static bool isCopyInFlight(const std::string& name);
    /// "Audio" holds a regular file `name`.
    bool hasAudioCopy(const std::string& name) const;
    /// Marks the attempt failed; at the last one, logs it and adds the failed
    /// history entry.
    void countFailedAttempt(QueuedTranscription& item);
    void saveQueue();
    /// Cleanup's steps change the list in memory only; `performCleanup` saves it once.
    void performCleanup();
    void cleanupOrphanedAudioFiles();
    void enforceStorageLimit();
    /// Drops every item `isRemoved` picks, with its audio copy, in one change of
    /// the list; saves nothing. How many went.
    std::size_t removeItemsUnsaved(const std::function<bool(const QueuedTranscription&)>& isRemoved);

    // Probe and attempts.
    void startNetworkMonitoring();
    void checkNetworkStatus();
    void applyProbe(bool offline);
    void startProcessingTimer();
    void startCleanupTimer();
    void processQueue();
    void processItem(const QueuedTranscription& item);
    void finishAttempt(const platform::Uuid& id, const TranscriptionResult& result);
    std::vector<Replacement> savedReplacements() const;

    /// Arms `which` once; each firing re-arms it, so it repeats while the
    /// queue lives.
    void arm(Timer which);
    void fire(Timer which);
    /// Replaces the item with `item.id` and saves.
    void update(const QueuedTranscription& item);
    bool isDue(const QueuedTranscription& item, platform::Date now) const;
    TranscriptionHistoryStore& history() const;

    const std::filesystem::path folder_;
    const std::filesystem::path queueFileURL_;
    const std::filesystem::path audioStorageURL_;
    platform::Scheduler& scheduler_;
    const std::shared_ptr<platform::HttpSession> session_;
    const Pasteboard pasteboard_;
    const std::string serviceRoot_;
    TranscriptionHistoryStore* const historyStore_;
    std::function<std::optional<std::string>()> groqAPIKey_;
    platform::UserDefaults& userDefaults_;
    FeatureFlags* const featureFlags_;
    const std::optional<platform::EnvironmentMap> environment_;
    const std::function<platform::Date()> clock_;

    platform::Published<std::vector<QueuedTranscription>> queuedItems_{objectWillChange, {}};
    platform::Published<bool> isProcessing_{objectWillChange, false};
    platform::Published<bool> offlineMode_{objectWillChange, false};
    /// A probe has been sent and its answer has not been applied yet.
    bool probeInFlight_ = false;
    std::array<platform::Scheduler::Handle, 3> timers_;
    /// False once an unreadable file's recordings could not be kept aside:
    /// they are in `Audio`, unnamed by any item, yet no orphans.
    bool sweepsOrphans_ = true;
    bool loaded_ = false;
    /// Where `enqueue` checks and copies recordings, one after the other.
    std::unique_ptr<platform::DispatchQueue> copies_ =
        std::make_unique<platform::DispatchQueue>("com.tollivar.Sayloom.offline-queue-copies");
};

}  // namespace sayloom
