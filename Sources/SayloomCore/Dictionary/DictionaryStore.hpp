#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Base/DirectoryWatcher.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/Environment.hpp"
#include "Base/FileLock.hpp"
#include "Base/Scheduler.hpp"
#include "Base/Signal.hpp"
#include "Base/UserDefaults.hpp"
#include "Dictionary/DictionaryDocument.hpp"
#include "Dictionary/RuleSanitizer.hpp"
#include "RawValueEnum.hpp"

namespace sayloom {

/// The error of every store operation, with its fixed user-facing text.
class DictionaryStoreError : public std::exception {
public:
    enum class Kind {
        sanitizationFailed,
        suggestionNotFound,
        replacementNotFound,
        atomicWriteFailed,
        invalidDictionaryFile,
        emptyMatch,
        /// The folder of the file cannot be made: "<folder>: <the system's text>".
        fileSystemError,
        /// The lock between processes cannot be taken at all: "Cannot take the
        /// lock <path>: <the system's text>."
        lockUnavailable,
        /// Another process held the lock for the whole time allowed: "Timed out
        /// waiting for the lock <path>; another Sayloom process is holding it."
        lockTimedOut,
    };

    static DictionaryStoreError sanitizationFailed(RuleSanitizationError error);
    static DictionaryStoreError suggestionNotFound(const Uuid& id);
    static DictionaryStoreError replacementNotFound(std::string text);
    static DictionaryStoreError atomicWriteFailed(std::string text);
    static DictionaryStoreError invalidDictionaryFile(std::string text);
    static DictionaryStoreError emptyMatch();
    static DictionaryStoreError fileSystemError(const std::filesystem::path& path, int errorNumber);
    /// `lockUnavailable` or `lockTimedOut`, with the lock's own text.
    static DictionaryStoreError lockFailed(const platform::FileLockError& error);

    Kind kind() const { return kind_; }
    /// The validator's error of `sanitizationFailed`.
    const std::optional<RuleSanitizationError>& sanitizationError() const { return sanitization_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const DictionaryStoreError& a, const DictionaryStoreError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_ && a.sanitization_ == b.sanitization_;
    }

private:
    DictionaryStoreError(Kind kind, std::string payload, std::string description)
        : kind_(kind), payload_(std::move(payload)), description_(std::move(description)) {}

    Kind kind_;
    std::string payload_;  // the id of `suggestionNotFound`, the lock file of the lock cases, else the text
    std::optional<RuleSanitizationError> sanitization_;
    std::string description_;
};

/// What happens to a rule that a coding assistant proposes.
enum class AgentProposalPolicy { ask, autoApply };

template <>
struct RawValues<AgentProposalPolicy> {
    static constexpr std::array cases{std::pair{AgentProposalPolicy::ask, std::string_view("ask")},
                                      std::pair{AgentProposalPolicy::autoApply, std::string_view("auto-apply")}};
};

/// Exactly "ask" or "auto-apply".
inline std::optional<AgentProposalPolicy> agentProposalPolicyFromRawValue(std::string_view raw) {
    return fromRawValue<AgentProposalPolicy>(raw);
}
/// The forms people type: trimmed, any case; "auto-apply", "autoapply" and "auto" all apply at once.
std::optional<AgentProposalPolicy> agentProposalPolicyFromCLIValue(std::string_view value);

/// The result of a proposal: queued for the user, or added at once.
struct ProposalOutcome {
    std::variant<PendingSuggestion, Replacement> value;

    const PendingSuggestion* queuedPending() const { return std::get_if<PendingSuggestion>(&value); }
    const Replacement* appliedImmediately() const { return std::get_if<Replacement>(&value); }
    friend bool operator==(const ProposalOutcome&, const ProposalOutcome&) = default;
};

/// How a coding assistant's rule is proposed. The reason and the source are
/// printed on the user's terminal later, so neither may hold a control or
/// format character (`RuleSanitizer::validateProposalAnnotation`).
struct ProposalOptions {
    /// Why the assistant wants the rule; trimmed, and dropped when blank.
    std::optional<std::string> reason = std::nullopt;
    /// Who proposes it, as `DictionaryStore::normalizeAgentSource` reads it.
    std::string source = {};
    bool preserveCase = false;
    /// Queue it for the user, or add it at once.
    AgentProposalPolicy policy = AgentProposalPolicy::ask;
};

/// A rule the user adds by hand.
struct ManualReplacementOptions {
    bool preserveCase = false;
    bool isEnabled = true;
    /// Stored in the rule's provenance as given.
    std::string source = "manual";
    std::optional<std::string> reason = std::nullopt;
    std::optional<std::string> approvedBy = std::nullopt;
    /// Also add the (trimmed) replacement to the vocabulary.
    bool addToVocabulary = false;
};

/// The options that add `rule` by hand as it stands: its case, whether it is
/// on, and its provenance's source, reason and approver (a rule without a
/// provenance, or without an approver, counts as the user's own); nothing goes
/// to the vocabulary. Any thread.
ManualReplacementOptions manualReplacementOptionsKeeping(const Replacement& rule);

/// The one owner of a dictionary file ("dictionary.json") in a process. Every
/// change re-reads the file, applies the change, replaces the file atomically
/// and then tells the observers. Changes are serialised by a recursive lock
/// within the process and by an advisory lock on "." + file name + ".lock" in
/// the same folder between processes, so that the two programs never lose each
/// other's edits; a change that cannot take that lock (in `lockTimeout`) is
/// refused, never made without it. Reading never waits for the lock: the file
/// is only ever replaced whole. A file that cannot be read (also one that is no
/// regular file) is never overwritten: changes are refused until it is
/// repaired. A symbolic link in the file's place stays: the file it leads to is
/// replaced, and an existing file keeps its mode. The folders the store makes
/// are owner-only. Every method may be called from any thread.
class DictionaryStore : public std::enable_shared_from_this<DictionaryStore> {
public:
    static constexpr const char* defaultFileName = "dictionary.json";
    static constexpr const char* legacyBundleIdentifier = "com.velkorin.Sayloom";
    static constexpr std::chrono::milliseconds defaultDebounceInterval{15};
    static constexpr std::chrono::seconds defaultLockTimeout{5};

    using LegacySources = std::vector<std::shared_ptr<platform::UserDefaults>>;
    using Counts = DictionaryCounts;

    struct Options {
        /// The folder of the file, its lock and its temporary files; created
        /// (with its parents, owner-only) when missing.
        std::filesystem::path directory = {};
        /// The file's name in `directory`. The lock is "." + name + ".lock", the
        /// temporary files "." + name + ".tmp.<UUID>".
        std::string fileName = defaultFileName;
        /// The preference domains imported, in this order, when the file is
        /// missing; none by default (see `defaultLegacyDefaults`).
        LegacySources legacyDefaults = {};
        /// Follow changes that other programs make to the file, on a watcher
        /// queue of the store's own.
        bool startWatching = false;
        /// How long the folder must stay quiet before the watcher reads the file;
        /// clamped to 1–50 ms.
        platform::Duration reloadDebounceInterval = defaultDebounceInterval;
        /// How long a change waits while another process holds the lock before
        /// it fails with `lockTimedOut`.
        std::chrono::milliseconds lockTimeout = defaultLockTimeout;
    };

    /// The process-wide store: the configuration folder of the process
    /// environment, importing the application's older preferences, watching on.
    static std::shared_ptr<DictionaryStore> shared();

    /// Loads the file, or imports `legacyDefaults` and writes the file when it
    /// is missing. Never fails and never waits for another process: a file that
    /// cannot be read is kept in `lastLoadError()`; a missing file is written
    /// only when the lock is free at once (else the first change writes it), and
    /// one that cannot be written is logged, the next change reporting why.
    static std::shared_ptr<DictionaryStore> create(const Options& options);

    /// `create(options)->counts()`, with the same effects on the folder, for a
    /// program that only reports how many there are: a file that reads is
    /// counted without building its records (`DictionaryDocument::count`).
    /// Nothing is watched.
    static Counts countAtCreation(const Options& options);

    /// The domains a program imports by default: the older
    /// "com.velkorin.Sayloom", then `standardDomain` (the program's own
    /// preferences), both in the preferences folder of `environment`. None when
    /// `environment` sets SAYLOOM_SKIP_LEGACY_MIGRATION to exactly "1".
    static LegacySources defaultLegacyDefaults(const platform::EnvironmentMap& environment,
                                               const std::string& standardDomain);

    ~DictionaryStore();
    DictionaryStore(const DictionaryStore&) = delete;
    DictionaryStore& operator=(const DictionaryStore&) = delete;

    /// Fired on the main thread after each change.
    platform::Signal<> objectWillChange;
    /// Each new document, on the thread that made the change.
    platform::Signal<const DictionaryDocument&> documentDidChange;
    /// Called with each new document on the thread that made the change.
    void setOnChange(std::function<void(const DictionaryDocument&)> callback);

    const std::filesystem::path& fileURL() const { return fileURL_; }

    bool didMigrateFromV1() const;
    int migratedRulesCount() const;
    /// Why the file could not be read at creation, until a change or a reload
    /// succeeds.
    std::optional<std::string> lastLoadError() const;

    DictionaryDocument document() const;
    /// How many of each the document holds, without copying it.
    Counts counts() const;
    /// The same, when the store's lock is free right now; nothing, without
    /// waiting, while a change or a reload holds it.
    std::optional<Counts> countsWithoutWaiting() const;
    std::vector<std::string> vocabulary() const;
    std::vector<Replacement> replacements() const;
    std::vector<Replacement> activeReplacements() const;
    std::vector<PendingSuggestion> pendingSuggestions() const;

    /// Reads the file now; throws `invalidDictionaryFile` when it cannot.
    DictionaryDocument reload();

    // Every change throws `DictionaryStoreError`: the reason it refuses, or why
    // the file could not be read (`invalidDictionaryFile`), its folder could not
    // be made (`fileSystemError`), the lock between processes could not be taken
    // (`lockUnavailable`, `lockTimedOut`) or the file could not be written
    // (`atomicWriteFailed`). A refused change leaves file and store as they were.
    // A change blocks the calling thread for at most `lockTimeout` while another
    // process holds the lock.

    ProposalOutcome proposeReplacement(const std::string& match, const std::string& replacement,
                                       const ProposalOptions& options = {});
    Replacement approveSuggestion(const Uuid& id, const std::string& approvedBy);
    std::vector<Replacement> approveAllSuggestions(const std::string& approvedBy);
    void dismissSuggestion(const Uuid& id);
    void dismissAllSuggestions();
    /// Adds the rule without the checks a proposal passes; the match is trimmed
    /// and must not be blank.
    Replacement addManualReplacement(const std::string& match, const std::string& replacement,
                                     const ManualReplacementOptions& options = {});
    void updateReplacement(const Replacement& replacement);
    Replacement removeReplacement(const Uuid& id);
    std::vector<Replacement> removeReplacements(const std::string& matching);
    std::vector<std::string> addVocabularyTerms(const std::vector<std::string>& terms);
    bool removeVocabularyTerm(const std::string& term);
    void setVocabulary(const std::vector<std::string>& terms);

    static std::string normalizeAgentSource(const std::string& source);

    /// Stops the folder watcher and returns when it is stopped. Not from the
    /// watcher queue.
    void stopWatching();

    /// The watcher's reload delay after clamping.
    platform::Duration reloadDebounceInterval() const { return reloadDebounceInterval_; }

private:
    explicit DictionaryStore(const Options& options);

    /// With `counted`, a file that reads is only counted into it; `document_`
    /// stays empty then.
    void loadInitialOrMigrate(const LegacySources& sources, int folderError, std::optional<Counts>* counted = nullptr);
    void removeStaleTemporaryFiles();
    std::pair<DictionaryDocument, bool> migrateFromLegacyDefaults(const LegacySources& sources) const;
    /// The lock between processes, waiting at most `timeout` for another holder.
    platform::FileLock lockFile(std::chrono::milliseconds timeout) const;
    /// Makes the folder when it is missing; throws `fileSystemError`.
    void createDirectory() const;

    /// Runs `change` in the mutation frame and returns its result with the new document.
    template <typename Result>
    Result mutateAndPersist(const std::function<Result(DictionaryDocument&)>& change);
    void mutateAndPersist(const std::function<void(DictionaryDocument&)>& change);
    /// Brings `document_` up to the file before a change; the caller's locks are
    /// the proof that nobody changes the file meanwhile.
    void rereadForChange(const std::unique_lock<std::recursive_mutex>& lock, const platform::FileLock& fileLock);
    std::string writeAtomically(const DictionaryDocument& document);
    void notifyObservers(const DictionaryDocument& document);

    void startDirectoryWatcher();
    void scheduleDebouncedReload();     // only on watcherQueue_
    void reloadFromWatcherIfChanged();  // only on watcherQueue_

    static Replacement promoteSuggestion(const PendingSuggestion& suggestion, DictionaryDocument& document,
                                         const std::string& approvedBy, Date now);
    static bool appendUniqueVocabularyTerm(const std::string& term, std::vector<std::string>& vocabulary);

    std::filesystem::path directoryURL_;
    std::string fileName_;
    std::filesystem::path fileURL_;
    platform::Duration reloadDebounceInterval_;
    std::chrono::milliseconds lockTimeout_;

    mutable std::recursive_mutex lock_;
    DictionaryDocument document_;
    std::optional<std::string> lastDiskBytes_;
    std::optional<std::string> lastLoadError_;
    bool didMigrateFromV1_ = false;
    int migratedRulesCount_ = 0;

    mutable std::mutex onChangeMutex_;
    std::function<void(const DictionaryDocument&)> onChange_;

    // Declared last so that it is torn down first, before what its tasks touch.
    std::unique_ptr<platform::DispatchQueue> watcherQueue_;
    std::unique_ptr<platform::DirectoryWatcher> directorySource_;  // only on watcherQueue_
    platform::Scheduler::Handle pendingReload_;                    // only on watcherQueue_
    bool watching_ = false;                                        // only on watcherQueue_
};

}  // namespace sayloom
