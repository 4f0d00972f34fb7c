#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/Date.hpp"
#include "Base/Scheduler.hpp"
#include "Base/Signal.hpp"
#include "Base/UserDefaults.hpp"
#include "Base/Uuid.hpp"
#include "History/TranscriptionEntry.hpp"

namespace sayloom {

/// What `addEntry` records besides the text and the status; everything unset
/// by default, so a writer names only what it knows:
/// `addEntry(text, TranscriptionStatus::success, {.service = "Groq", .model = model})`.
struct TranscriptionEntryDetails {
    bool queuedWhileOffline = false;
    std::optional<std::string> service = std::nullopt;
    std::optional<std::string> model = std::nullopt;
    /// At most the first 4 characters of the key: the store keeps what it is given.
    std::optional<std::string> apiKeyPrefix = std::nullopt;
    std::optional<std::string> audioFilePath = std::nullopt;
    std::optional<platform::Uuid> reprocessedFromID = std::nullopt;
};

/// The recent transcriptions, newest first: at most `maxEntries`, none older
/// than `maxAge`. The whole list is written after every change as one data
/// value (`encodeTranscriptionHistory`) under `storageKey` in the application's
/// user defaults, where the IPC history command and the command-line tool read
/// it without the store; they see the state of the last save.
///
/// Main queue only, without a lock: every call below except `create`, `shared`
/// and `label` must be made on the main thread (checked in the sanitizer
/// build). Writers that learn a result elsewhere move to the main queue before
/// `addEntry`. Saving is synchronous: each change re-encodes the list and
/// rewrites the defaults file before the call returns.
///
/// Nothing fails towards the caller. A stored value that cannot be read gives
/// an empty history and one ERROR line; its bytes (for a value that is no
/// data value, such as text that is not base64, its JSON text) are first copied to
/// "transcription-history-unreadable-<seconds since 1970>.json" (mode 0600) in
/// the application-support folder and the copy's place is logged, since the
/// next save (the next `addEntry`, `clearHistory`, `updateEntry` or hourly
/// cleanup) replaces the stored value.
class TranscriptionHistoryStore : public std::enable_shared_from_this<TranscriptionHistoryStore> {
public:
    static constexpr const char* storageKey = "com.sayloom.transcriptionHistory";
    static constexpr std::chrono::seconds maxAge{2'592'000};  // 30 days
    static constexpr std::size_t maxEntries = 500;
    static constexpr std::chrono::seconds cleanupInterval{3600};
    /// The unreadable copy's name is this, the seconds since 1970, ".json". Never
    /// "history.json": the command-line tool reads a file of that name first.
    static constexpr const char* unreadableCopyPrefix = "transcription-history-unreadable-";

    struct Options {
        /// Where the history is stored; must outlive the store.
        platform::UserDefaults& userDefaults;
        /// Where the copy of an unreadable stored value goes (made if missing).
        std::filesystem::path appSupportDirectory;
        /// Drives the hourly cleanup; must outlive the store.
        platform::Scheduler& scheduler = platform::Scheduler::system();
        /// The wall clock for new entries and for the age limit.
        std::function<platform::Date()> clock = [] { return platform::Date::now(); };
    };

    /// The process's one store, over the standard user defaults and the run's
    /// application-support folder (`AppDirectories`), made by the first call on
    /// any thread (see `create`) and kept to the end of the process.
    static TranscriptionHistoryStore& shared();

    /// A store of its own (tests, benchmarks). Made on the main thread, it has
    /// loaded the stored value, applied the limits (without saving) and started
    /// the hourly cleanup before it returns; made on any other thread, it returns
    /// empty and those steps follow on the main queue (holding the store weakly).
    static std::shared_ptr<TranscriptionHistoryStore> create(Options options);

    ~TranscriptionHistoryStore();
    TranscriptionHistoryStore(const TranscriptionHistoryStore&) = delete;
    TranscriptionHistoryStore& operator=(const TranscriptionHistoryStore&) = delete;

    /// Newest first; empty until loaded.
    const std::vector<TranscriptionEntry>& entries() const;

    /// Emitted on the main queue just before every change of `entries`, which
    /// still holds the old list; an observer reads the new one afterwards (for
    /// example from a task it posts to the main queue).
    platform::Signal<> entriesWillChange;

    /// Inserts a new entry (a random id, the clock's time) at the front, applies
    /// the limits and saves. Text that is not UTF-8 is kept with U+FFFD in place
    /// of each ill-formed sequence.
    void addEntry(std::string text, TranscriptionStatus status, const TranscriptionEntryDetails& details = {});

    /// Gives the entry with `id` the new status and saves; an unknown id changes
    /// nothing and saves nothing.
    void updateEntry(const platform::Uuid& id, TranscriptionStatus status);

    /// Empties the history and saves: the stored value becomes an empty array
    /// (the key stays).
    void clearHistory();

private:
    explicit TranscriptionHistoryStore(Options options);

    void start();
    void loadEntries();
    /// Applies the age and count limits; does not save.
    void cleanupOldEntries();
    void saveEntries();
    void startAutomaticCleanup();
    void scheduleCleanup();
    void keepUnreadableCopy(const std::string& bytes);
    void setEntries(std::vector<TranscriptionEntry> entries);

    Options options_;
    std::vector<TranscriptionEntry> entries_;
    platform::Scheduler::Handle cleanupTimer_;
};

}  // namespace sayloom
