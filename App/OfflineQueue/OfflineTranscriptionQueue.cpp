// The offline queue: its folder, file and limits, and the probe and attempts
// that empty it.

#include "OfflineQueue/OfflineTranscriptionQueue.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "Base/AtomicFile.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/ThreadChecks.hpp"
#include "Cloud/GroqError.hpp"
#include "Dictionary/ReplacementEngine.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "JSON/JSONCoding.hpp"
#include "Logging/Logger.hpp"
#include "Media/AudioFileServices.hpp"
#include "Support/AppEnvironment.hpp"
#include "Transcription/ClipboardManager.hpp"

namespace sayloom {

namespace fs = std::filesystem;
using Level = Logger::Level;

namespace {

constexpr const char* queueFileName = "queue.json";
constexpr const char* audioFolderName = "Audio";

std::string errorText(const std::error_code& error) { return error.message(); }

// Main thread only, like every queue. The desktop's clipboard unless the
// application hands in another; without a GUI application object the
// clipboard logs each call and does nothing.
OfflineTranscriptionQueue::Pasteboard& defaultPasteboard() {
    static OfflineTranscriptionQueue::Pasteboard pasteboard = [](const std::string& text) {
        ClipboardManager::shared().copyToClipboard(text);
    };
    return pasteboard;
}

std::function<std::optional<std::string>()>& defaultGroqAPIKey() {
    static std::function<std::optional<std::string>()> key;
    return key;
}

}  // namespace

fs::path OfflineTranscriptionQueue::defaultFolder(const platform::Paths& paths) {
    return paths.defaultAppSupportDirectory / folderName;
}

void OfflineTranscriptionQueue::setDefaultPasteboard(Pasteboard pasteboard) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    defaultPasteboard() = std::move(pasteboard);
}

void OfflineTranscriptionQueue::setDefaultGroqAPIKey(std::function<std::optional<std::string>()> key) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    defaultGroqAPIKey() = std::move(key);
}

OfflineTranscriptionQueue& OfflineTranscriptionQueue::shared() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Made on the main thread, so its timers fire there; never released.
    static const std::shared_ptr<OfflineTranscriptionQueue> queue =
        create({.folder = defaultFolder(AppEnvironment::current()->paths())});
    return *queue;
}

std::shared_ptr<OfflineTranscriptionQueue> OfflineTranscriptionQueue::create(Options options) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    std::shared_ptr<OfflineTranscriptionQueue> queue(new OfflineTranscriptionQueue(std::move(options)));
    queue->start();
    return queue;
}

OfflineTranscriptionQueue::OfflineTranscriptionQueue(Options options)
    : folder_(std::move(options.folder)),
      queueFileURL_(folder_ / queueFileName),
      audioStorageURL_(folder_ / audioFolderName),
      scheduler_(options.scheduler ? *options.scheduler : platform::Scheduler::system()),
      session_(options.session ? std::move(options.session) : platform::HttpSession::shared()),
      pasteboard_(std::move(options.pasteboard)),
      serviceRoot_(std::move(options.serviceRoot)),
      historyStore_(options.historyStore),
      groqAPIKey_(std::move(options.groqAPIKey)),
      userDefaults_(options.userDefaults ? *options.userDefaults : platform::UserDefaults::standard()),
      featureFlags_(options.featureFlags),
      environment_(std::move(options.environment)),
      clock_(options.clock ? std::move(options.clock) : [] { return platform::Date::now(); }) {}

OfflineTranscriptionQueue::~OfflineTranscriptionQueue() {
    for (auto& timer : timers_) timer.cancel();
}

void OfflineTranscriptionQueue::start() {
    keepUnusableQueueFolderAside();
    keepUnusableAudioFolderAside();
    // A folder that cannot be made shows when the first copy fails.
    platform::createPrivateDirectories(audioStorageURL_);
    loadQueue();
    startNetworkMonitoring();
    startProcessingTimer();
    startCleanupTimer();
}

TranscriptionHistoryStore& OfflineTranscriptionQueue::history() const {
    return historyStore_ ? *historyStore_ : TranscriptionHistoryStore::shared();
}

// MARK: - Storage

struct OfflineTranscriptionQueue::LoadedQueue {
    std::vector<QueuedTranscription> items = {};
    /// Why the file was not read; nothing when it was, or when there is none.
    std::optional<std::string> refusal = std::nullopt;
    bool tooLarge = false;
    bool present = false;
};

void OfflineTranscriptionQueue::loadQueue() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Read and decoded off the main thread, on the queue of the copies: a copy
    // enqueued after the start is listed after the file's items.
    std::weak_ptr<OfflineTranscriptionQueue> weak = weak_from_this();
    copies_->async([weak, file = queueFileURL_] {
        auto loaded = readQueueFile(file);
        platform::MainQueue::shared().async([weak, loaded = std::move(loaded)]() mutable {
            if (const auto self = weak.lock()) self->finishLoading(std::move(loaded));
        });
    });
}

OfflineTranscriptionQueue::LoadedQueue OfflineTranscriptionQueue::readQueueFile(const fs::path& file) {
    std::error_code missing;
    if (!fs::exists(fs::symlink_status(file, missing))) return {};
    auto bytes = platform::readRegularFile(file, maxQueueFileBytes);
    if (auto* failure = std::get_if<platform::FileReadError>(&bytes)) {
        if (failure->errorNumber == EFBIG)
            return {.refusal = "the file is larger than " + std::to_string(maxQueueFileBytes) + " bytes",
                    .tooLarge = true,
                    .present = true};
        return {.refusal = failure->description(), .present = true};
    }
    try {
        return {.items = decodeQueuedTranscriptions(std::get<std::string>(bytes)), .present = true};
    } catch (const DecodingError& error) {
        return {.refusal = error.description(), .present = true};
    }
}

void OfflineTranscriptionQueue::finishLoading(LoadedQueue loaded) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    loaded_ = true;
    if (loaded.refusal) {
        keepUnreadableQueue(*loaded.refusal, loaded.tooLarge ? Level::warn : Level::error);
    } else if (loaded.present) {
        auto& items = loaded.items;
        std::erase_if(items, [](const QueuedTranscription& item) { return item.status == Status::completed; });
        for (auto& item : items) {
            // No attempt survives its process: the one that was running counts
            // as failed, so the item returns to the retry cycle, or, when that
            // was its last, ends as any last failed attempt does.
            if (item.status == Status::processing) countFailedAttempt(item);
        }
        const std::size_t count = items.size();
        // Recordings handed over while the file was read follow its items.
        items.insert(items.end(), queuedItems().begin(), queuedItems().end());
        queuedItems_ = std::move(items);
        saveQueue();
        Logger::log("Loaded " + std::to_string(count) + " items from offline queue");
    }
    performCleanup();
}

void OfflineTranscriptionQueue::keepUnreadableQueue(const std::string& reason, Level level) {
    Logger::log("Failed to load offline queue: " + reason, level);
    // The first save would overwrite the list and the orphan sweep delete its
    // recordings: both are kept aside under one suffix for the user.
    const auto kept = platform::moveAsideUnreadable(queueFileURL_);
    if (!kept) {
        Logger::log("Could not keep the unreadable offline queue aside: " + platform::systemErrorText(errno),
                    Level::error);
        sweepsOrphans_ = false;
        return;
    }
    const std::string suffix = kept->filename().string().substr(std::strlen(queueFileName));
    const fs::path audioAside = folder_ / (std::string(audioFolderName) + suffix);
    std::error_code error;
    if (fs::exists(fs::symlink_status(audioAside, error)))
        error = std::make_error_code(std::errc::file_exists);
    else
        fs::rename(audioStorageURL_, audioAside, error);
    if (error) {
        // The recordings stay where they are, and no sweep of this run takes
        // them for orphans.
        Logger::log("Could not keep the offline queue's audio aside: " + errorText(error), Level::error);
        sweepsOrphans_ = false;
        return;
    }
    platform::createPrivateDirectories(audioStorageURL_);
    Logger::log("Kept the unreadable offline queue as " + kept->filename().string() + " and its audio as " +
                    audioAside.filename().string(),
                Level::warn);
}

void OfflineTranscriptionQueue::saveQueue() {
    // Until the file is read, writing the list would replace the items it holds.
    if (!loaded_) return;
    // Never written through a link put in the folder's place since the start:
    // the folder is opened refusing one, and the temporary file is made and
    // renamed inside the folder so opened, whatever takes its path meanwhile.
    const auto folder = platform::OpenFolder::open(folder_);
    if (!folder) {
        Logger::log("Failed to save offline queue: " + folder_.string() + " is not a folder of the queue's own (" +
                        platform::systemErrorText(errno) + ")",
                    Level::error);
        return;
    }
    // Replaced whole, so that a crash or a full disk never leaves a cut list.
    if (auto failure = folder->replaceFile(queueFileName, encodeQueuedTranscriptions(queuedItems()), 0600))
        Logger::log("Failed to save offline queue: " + failure->description(), Level::error);
}

void OfflineTranscriptionQueue::update(const QueuedTranscription& item) {
    auto items = queuedItems();
    auto found = std::find_if(items.begin(), items.end(), [&](const auto& each) { return each.id == item.id; });
    if (found == items.end()) return;
    *found = item;
    queuedItems_ = std::move(items);
    saveQueue();
}

void OfflineTranscriptionQueue::enqueue(const fs::path& audioFileURL, bool improveGrammar,
                                        std::function<void(bool queued)> done) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The recording is checked and copied off the main thread: a long file
    // holds up nothing the user does meanwhile.
    std::weak_ptr<OfflineTranscriptionQueue> weak = weak_from_this();
    copies_->async(
        [weak, source = audioFileURL, folder = audioStorageURL_, improveGrammar, done = std::move(done)]() mutable {
            auto copy = copyIntoQueue(source, folder);
            platform::MainQueue::shared().async(
                [weak, folder, improveGrammar, done = std::move(done), copy = std::move(copy)] {
                    auto self = weak.lock();
                    if (self) {
                        self->enqueueCopy(copy, improveGrammar);
                    } else if (copy.made()) {
                        removeCopyAt(folder, copy.name);
                    }
                    if (done) done(self && copy.made());
                });
        });
}

void OfflineTranscriptionQueue::enqueueCopy(const QueueCopy& copy, bool improveGrammar) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Listed or refused by the time this returns: no longer in flight either way.
    struct Landed {
        const std::string& name;
        ~Landed() { endCopyInFlight(name); }
    } landed{copy.name};
    Logger::log("Enqueueing transcription for offline processing");
    if (!copy.made()) {
        Logger::log("Failed to queue audio file: " + copy.failure, Level::error);
        return;
    }
    const std::string& name = copy.name;
    // Gone meanwhile (removed by hand, or a link took the folder's place).
    if (!hasAudioCopy(name)) {
        Logger::log(
            "Failed to queue audio file: " + errorText(std::make_error_code(std::errc::no_such_file_or_directory)),
            Level::error);
        return;
    }
    auto items = queuedItems();
    items.push_back({.id = platform::Uuid::random(),
                     .audioFilePath = name,
                     .timestamp = clock_(),
                     .improveGrammar = improveGrammar,
                     .retryCount = 0,
                     .lastAttemptDate = std::nullopt,
                     .status = Status::pending});
    queuedItems_ = std::move(items);
    saveQueue();
    history().addEntry(queuedEntryText, TranscriptionStatus::queued, {.queuedWhileOffline = true});
    Logger::log("Audio file queued successfully: " + name);
    if (!offlineMode()) processQueue();
}

void OfflineTranscriptionQueue::removeItem(const platform::Uuid& id) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (removeItemsUnsaved([&](const QueuedTranscription& item) { return item.id == id; }) > 0) saveQueue();
}

std::size_t OfflineTranscriptionQueue::pendingCount() const {
    SAYLOOM_ASSERT_MAIN_THREAD();
    return std::count_if(queuedItems().begin(), queuedItems().end(),
                         [](const auto& item) { return item.status == Status::pending; });
}

std::size_t OfflineTranscriptionQueue::failedCount() const {
    SAYLOOM_ASSERT_MAIN_THREAD();
    return std::count_if(queuedItems().begin(), queuedItems().end(), [](const auto& item) {
        return item.status == Status::failed && item.retryCount >= maxRetries;
    });
}

// MARK: - Timers

void OfflineTranscriptionQueue::arm(Timer which) {
    static constexpr std::array<std::chrono::seconds, 3> intervals{processingInterval, networkCheckInterval,
                                                                   cleanupInterval};
    std::weak_ptr<OfflineTranscriptionQueue> weak = weak_from_this();
    timers_[which] = scheduler_.schedule(intervals[which], platform::MainQueue::shared(), [weak, which] {
        const auto queue = weak.lock();
        if (!queue) return;
        queue->arm(which);
        queue->fire(which);
    });
}

void OfflineTranscriptionQueue::fire(Timer which) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    switch (which) {
        case processTimer:
            if (!offlineMode() && !isProcessing()) processQueue();
            return;
        case networkMonitor: return checkNetworkStatus();
        case cleanupTimer:
            // Before the file is read, the sweep would take its copies for orphans.
            if (loaded_) performCleanup();
            return;
    }
}

void OfflineTranscriptionQueue::startNetworkMonitoring() {
    arm(networkMonitor);
    checkNetworkStatus();
}

void OfflineTranscriptionQueue::startProcessingTimer() { arm(processTimer); }

void OfflineTranscriptionQueue::startCleanupTimer() { arm(cleanupTimer); }

// MARK: - Probe

void OfflineTranscriptionQueue::checkNetworkStatus() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // A server that answers slowly must not gather probes: the next one
    // waits until this one has ended, which its time limit ensures.
    if (probeInFlight_) return;
    probeInFlight_ = true;
    // Only the status counts, so the body is never read: a large one neither
    // costs anything nor turns an answer into a failure.
    platform::HttpRequest request{.method = "GET",
                                  .url = serviceRoot_,
                                  .timeout = probeTimeout,
                                  .resourceTimeout = probeTimeLimit,
                                  .headOnly = true};
    std::weak_ptr<OfflineTranscriptionQueue> weak = weak_from_this();
    session_->startDataTask(std::move(request), [weak](platform::HttpResult result) {
        // A reply of any status below 500 shows the service is there; a
        // transport failure or a server fault does not.
        const bool offline = !result || result->statusCode >= 500;
        platform::MainQueue::shared().async([weak, offline] {
            const auto queue = weak.lock();
            if (!queue) return;
            queue->probeInFlight_ = false;
            queue->applyProbe(offline);
        });
    });
}

void OfflineTranscriptionQueue::applyProbe(bool offline) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const bool wasOffline = offlineMode();
    // Set after every probe, so that observers hear of each one.
    offlineMode_ = offline;
    if (wasOffline && !offline) {
        Logger::log("Network connection restored, processing offline queue");
        processQueue();
    }
}

// MARK: - Attempts

bool OfflineTranscriptionQueue::isDue(const QueuedTranscription& item, platform::Date now) const {
    if (item.status == Status::pending) return true;
    if (item.status != Status::failed || item.retryCount >= maxRetries) return false;
    return !item.lastAttemptDate ||
           now.sinceReferenceDate - item.lastAttemptDate->sinceReferenceDate >= retryDelay.count();
}

void OfflineTranscriptionQueue::processQueue() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (isProcessing() || offlineMode()) return;
    const platform::Date now = clock_();
    const auto& items = queuedItems();
    const auto due = std::find_if(items.begin(), items.end(), [&](const auto& item) { return isDue(item, now); });
    if (due == items.end()) return;
    processItem(QueuedTranscription(*due));
}

void OfflineTranscriptionQueue::processItem(const QueuedTranscription& given) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const auto& items = queuedItems();
    const auto found = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.id == given.id; });
    if (found == items.end()) return;
    QueuedTranscription item = *found;

    isProcessing_ = true;
    item.status = Status::processing;
    item.lastAttemptDate = clock_();
    update(item);

    // Opened once, inside the audio folder held open and never through a
    // link (only a plain name is ever loaded): every attempt of this
    // transcription sends these bytes, whatever takes the copy's or a
    // folder's place meanwhile.
    const auto folder = openAudioFolder();
    auto opened = folder ? folder->openFileForReading(item.audioFilePath) : platform::FileDescriptor();
    if (!opened) {
        Logger::log("Audio file not found for queued item: " + item.audioFilePath, Level::error);
        item.status = Status::failed;
        item.retryCount = maxRetries;
        update(item);
        isProcessing_ = false;
        processQueue();
        return;
    }

    // Only the key the user stored: without it no client is made, whatever
    // keys the environment holds.
    std::shared_ptr<GroqAPI> client;
    // The settings' key, as dictation has it: nothing waits on the keyring.
    const auto& keySource = groqAPIKey_ ? groqAPIKey_ : defaultGroqAPIKey();
    if (auto key = keySource ? keySource() : std::nullopt) {
        try {
            client = GroqAPI::make({.apiKey = std::move(*key),
                                    .serviceRoot = serviceRoot_,
                                    .keywords = std::nullopt,
                                    .environment = environment_,
                                    .scheduler = &scheduler_,
                                    .featureFlags = featureFlags_,
                                    .userDefaults = &userDefaults_,
                                    .historyStore = historyStore_,
                                    .offlineQueue = shared_from_this()});
        } catch (const GroqError&) {
        }
    }
    if (!client) {
        Logger::log("No valid API key for processing offline queue", Level::error);
        isProcessing_ = false;
        return;
    }

    Logger::log("Processing queued transcription: " + item.audioFilePath);
    std::weak_ptr<OfflineTranscriptionQueue> weak = weak_from_this();
    // The client reads the copy by the path of the open descriptor, which
    // names that file alone; the completion keeps it open to the end.
    auto audio = std::make_shared<const platform::FileDescriptor>(std::move(opened));
    client->transcribe(platform::descriptorPath(*audio),
                       {.improveGrammar = item.improveGrammar, .speedUp = false, .maxRetries = 3},
                       [weak, id = item.id, audio](TranscriptionResult result) {
                           platform::MainQueue::shared().async([weak, id, result = std::move(result)] {
                               if (const auto queue = weak.lock()) queue->finishAttempt(id, result);
                           });
                       });
}

void OfflineTranscriptionQueue::finishAttempt(const platform::Uuid& id, const TranscriptionResult& result) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const auto& items = queuedItems();
    const auto found = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
    if (found == items.end()) {
        // A cleanup removed the item meanwhile: its outcome has no place to go.
        isProcessing_ = false;
        processQueue();
        return;
    }
    QueuedTranscription item = *found;
    if (!result.succeeded()) {
        Logger::log("Failed to process queued transcription: " + result.errorDescription(), Level::error);
        countFailedAttempt(item);
        update(item);
    } else {
        Logger::log("Successfully processed queued transcription");
        std::string text = ReplacementEngine::apply(savedReplacements(), result.text());
        history().addEntry(text, TranscriptionStatus::success, {.queuedWhileOffline = true, .service = "Groq"});
        removeItem(id);
        // Copied only: a retry lands long after its dictation, so it is never
        // typed into whatever window has the focus now.
        if (const Pasteboard& pasteboard = pasteboard_ ? pasteboard_ : defaultPasteboard())
            pasteboard(text);
        else
            Logger::log("No pasteboard is connected; the queued transcription is only in the history", Level::warn);
    }
    isProcessing_ = false;
    processQueue();
}

void OfflineTranscriptionQueue::countFailedAttempt(QueuedTranscription& item) {
    item.status = Status::failed;
    item.retryCount += 1;
    if (item.retryCount < maxRetries) return;
    Logger::log("Max retries reached for queued item", Level::error);
    history().addEntry("[Transcription failed after " + std::to_string(maxRetries) + " attempts]",
                       TranscriptionStatus::failed, {.queuedWhileOffline = true, .service = "Groq"});
}

std::vector<Replacement> OfflineTranscriptionQueue::savedReplacements() const {
    const auto bytes = userDefaults_.data(replacementsKey);
    if (!bytes) return {};
    try {
        JSONDecoder decoder;
        return replacementsFromJson(decoder.parse(*bytes), decoder);
    } catch (const std::exception&) {
        // Rules that do not read are no rules; the text goes on as it came.
        return {};
    }
}

}  // namespace sayloom
