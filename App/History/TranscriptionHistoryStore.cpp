/*
 * Keeps the transcription list in memory and mirrors it into the user defaults, dropping entries
 * that are too old or too many. start() loads, trims and then arms the hourly timer, in that
 * order. After that, addEntry(), updateEntry() and clearHistory() announce the change, alter
 * entries_ and save the whole list. Loading and trimming touch memory only, so a caller that wants
 * the result stored has to call saveEntries() afterwards. An unreadable stored value is copied
 * aside before the list is emptied, because a later save overwrites it.
 */
#include "History/TranscriptionHistoryStore.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "Base/AtomicFile.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

namespace {

// What a string of the system's own language holds: ill-formed UTF-8 becomes
// U+FFFD here, so that memory and the stored form agree.
std::string wellFormed(std::string text) {
    if (platform::unicode::isValidUTF8(text)) return text;
    return platform::unicode::toUTF8(platform::unicode::toUTF16(text));
}

// Keeps unset apart from empty: no value stays no value, and "" stays a text. The call with *text
// picks the std::string overload above, not this one again.
std::optional<std::string> wellFormed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return wellFormed(*text);
}

}  // namespace

TranscriptionHistoryStore& TranscriptionHistoryStore::shared() {
    // The static is initialised once even when several threads arrive together. It holds a
    // shared_ptr because scheduleCleanup() relies on weak_from_this().
    static const std::shared_ptr<TranscriptionHistoryStore> instance = create({
        .userDefaults = platform::UserDefaults::standard(),
        .appSupportDirectory = AppDirectories::appSupportDirectory(),
    });
    return *instance;
}

std::shared_ptr<TranscriptionHistoryStore> TranscriptionHistoryStore::create(Options options) {
    // The private constructor rules out make_shared. start() runs only once the shared_ptr owns
    // the store; called from the constructor, weak_from_this() would be empty and the cleanup task
    // would find no store.
    std::shared_ptr<TranscriptionHistoryStore> store(new TranscriptionHistoryStore(std::move(options)));
    if (platform::isMainThread()) {
        store->start();
    } else {
        platform::MainQueue::shared().async([weak = std::weak_ptr(store)] {
            if (auto self = weak.lock()) self->start();
        });
    }
    return store;
}

TranscriptionHistoryStore::TranscriptionHistoryStore(Options options) : options_(std::move(options)) {}

// A cleanup task already on its way holds only a weak pointer, so it finds no store and returns.
TranscriptionHistoryStore::~TranscriptionHistoryStore() { cleanupTimer_.cancel(); }

void TranscriptionHistoryStore::start() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Loading has to come first, as trimming an empty list does nothing. Nothing is saved here, so
    // the stored value stays untouched until a later save.
    loadEntries();
    cleanupOldEntries();
    startAutomaticCleanup();
}

const std::vector<TranscriptionEntry>& TranscriptionHistoryStore::entries() const {
    SAYLOOM_ASSERT_MAIN_THREAD();
    return entries_;
}

// Replaces the list in memory only. loadEntries() depends on that: after a failed load the stored
// value is still there.
void TranscriptionHistoryStore::setEntries(std::vector<TranscriptionEntry> entries) {
    entriesWillChange.emit();
    entries_ = std::move(entries);
}

void TranscriptionHistoryStore::addEntry(std::string text, TranscriptionStatus status,
                                         const TranscriptionEntryDetails& details) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    TranscriptionEntry entry{
        .id = platform::Uuid::random(),
        .text = wellFormed(std::move(text)),
        .timestamp = options_.clock(),
        .status = status,
        .queuedWhileOffline = details.queuedWhileOffline,
        .service = wellFormed(details.service),
        .model = wellFormed(details.model),
        .apiKeyPrefix = wellFormed(details.apiKeyPrefix),
        .audioFilePath = wellFormed(details.audioFilePath),
        .reprocessedFromID = details.reprocessedFromID,
    };
    entriesWillChange.emit();
    entries_.insert(entries_.begin(), std::move(entry));
    // With 500 entries the insertion makes 501, and this call cuts the last one. Observers then
    // receive a second signal for the cut. Saving comes after it, so the trimmed list is encoded
    // once.
    cleanupOldEntries();
    saveEntries();
}

void TranscriptionHistoryStore::updateEntry(const platform::Uuid& id, TranscriptionStatus status) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.id == id; });
    // Leaves before the signal, so observers are not told of a change that does not happen.
    if (found == entries_.end()) return;
    entriesWillChange.emit();
    found->status = status;
    saveEntries();
}

void TranscriptionHistoryStore::clearHistory() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    setEntries({});
    saveEntries();
}

void TranscriptionHistoryStore::loadEntries() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto stored = options_.userDefaults.data(storageKey);
    if (!stored) {
        // Stored, yet no data value (its text is not base64, or it is no
        // data at all): as unreadable as bytes that do not decode, and kept
        // the same way, as the stored value's JSON text.
        const auto value = options_.userDefaults.object(storageKey);
        // Nothing stored, or a stored null, is an ordinary empty history: no log line and no copy.
        if (!value || value->is_null()) return;
        Logger::log("Failed to load transcription history: the stored value is not valid data", Logger::Level::error);
        // The -1 asks for compact text on one line. The replace handler puts U+FFFD for ill-formed
        // UTF-8, where the default handler would throw out of the load.
        keepUnreadableCopy(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        setEntries({});
        return;
    }
    try {
        // Decoding finishes before setEntries() is entered, so a decoding failure emits no signal
        // until the list is emptied below.
        setEntries(decodeTranscriptionHistory(*stored));
    } catch (const TranscriptionHistoryDecodingError& error) {
        Logger::log(std::string("Failed to load transcription history: ") + error.what(), Logger::Level::error);
        keepUnreadableCopy(*stored);
        setEntries({});
    }
}

void TranscriptionHistoryStore::keepUnreadableCopy(const std::string& bytes) {
    const auto& folder = options_.appSupportDirectory;
    // Whole seconds keep the file name free of a fraction: at 1700000000.9 the name ends in
    // "1700000000.json".
    auto seconds = static_cast<long long>(std::floor(options_.clock().timeIntervalSince1970()));
    auto copy = folder / (unreadableCopyPrefix + std::to_string(seconds) + ".json");
    // The outcome is not looked at here: if the folder is still missing, the write below fails and
    // that is logged.
    AppDirectories::ensureDirectoryExists(folder);
    auto failure = platform::writeFileAtomically(copy, bytes, {.mode = platform::ownerOnlyFileMode});
    if (failure) {
        Logger::log("Could not keep a copy of the unreadable transcription history at " + copy.string() + ": " +
                        failure->description() + "; the next save replaces it",
                    Logger::Level::error);
        return;
    }
    Logger::log("Kept a copy of the unreadable transcription history at " + copy.string() +
                    "; the next save replaces the stored value",
                Logger::Level::warn);
}

void TranscriptionHistoryStore::cleanupOldEntries() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The limit lies 2,592,000 seconds before now. The comparison below is strict, so an entry
    // exactly that old stays.
    const auto cutoff = options_.clock().adding(-static_cast<double>(maxAge.count()));
    const auto before = entries_.size();
    auto tooOld = [&](const TranscriptionEntry& entry) { return entry.timestamp < cutoff; };
    // Counting first lets the function return without a signal when both limits already hold.
    const auto tooOldCount = static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), tooOld));
    if (tooOldCount == 0 && before <= maxEntries) return;

    entriesWillChange.emit();
    // Age goes before count, so old entries do not use up places. Of 520 entries with 30 too old,
    // 490 remain and nothing more is cut; with only 5 too old, 515 remain and the next line drops
    // 15.
    std::erase_if(entries_, tooOld);
    // New entries are inserted at the front, so shrinking from the back removes those added
    // earliest.
    if (entries_.size() > maxEntries) entries_.resize(maxEntries);
    Logger::log("Cleaned up " + std::to_string(before - entries_.size()) + " old transcription entries");
}

void TranscriptionHistoryStore::saveEntries() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // A time that no reader accepts would make the whole stored array unreadable;
    // the previous value is better kept.
    auto unwritable = std::find_if(entries_.begin(), entries_.end(),
                                   [](const auto& entry) { return !platform::isInISO8601Range(entry.timestamp); });
    // One such entry holds back the save of the whole list, while the list in memory keeps it.
    if (unwritable != entries_.end()) {
        Logger::log(
            "Failed to save transcription history: the time of entry " + unwritable->id.string() + " cannot be written",
            Logger::Level::error);
        return;
    }
    options_.userDefaults.setData(storageKey, encodeTranscriptionHistory(entries_));
}

void TranscriptionHistoryStore::startAutomaticCleanup() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Ends a timer that is already running, so that two chains of hourly cleanups do not run side
    // by side.
    cleanupTimer_.cancel();
    scheduleCleanup();
}

void TranscriptionHistoryStore::scheduleCleanup() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // A repeating timer: each firing schedules the next before it works.
    cleanupTimer_ =
        options_.scheduler.schedule(cleanupInterval, platform::MainQueue::shared(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->scheduleCleanup();
            self->cleanupOldEntries();
            // Runs even when nothing was dropped, so each firing rewrites the stored value from
            // memory.
            self->saveEntries();
        });
}

}  // namespace sayloom
