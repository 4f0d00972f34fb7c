#pragma once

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
    };

    static DictionaryStoreError sanitizationFailed(RuleSanitizationError error);
    static DictionaryStoreError suggestionNotFound(const Uuid& id);
    static DictionaryStoreError replacementNotFound(std::string text);
    static DictionaryStoreError atomicWriteFailed(std::string text);
    static DictionaryStoreError invalidDictionaryFile(std::string text);
    static DictionaryStoreError emptyMatch();

    Kind kind() const { return kind_; }
    /// The validator's error of `sanitizationFailed`.
    const std::optional<RuleSanitizationError>& sanitizationError() const { return sanitization_; }
    /// The id of `suggestionNotFound`, the text of the other cases.
    const std::string& payload() const { return payload_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const DictionaryStoreError& a, const DictionaryStoreError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_ && a.sanitization_ == b.sanitization_;
    }

private:
    DictionaryStoreError(Kind kind, std::string payload, std::string description)
        : kind_(kind), payload_(std::move(payload)), description_(std::move(description)) {}

    Kind kind_;
    std::string payload_;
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

    bool isQueuedPending() const { return value.index() == 0; }
    const PendingSuggestion* queuedPending() const { return std::get_if<PendingSuggestion>(&value); }
    const Replacement* appliedImmediately() const { return std::get_if<Replacement>(&value); }
    friend bool operator==(const ProposalOutcome&, const ProposalOutcome&) = default;
};

/// The one owner of "dictionary.json" in a process. Every change re-reads the
/// file, applies the change, replaces the file atomically and then tells the
/// observers. Changes are serialised by a recursive lock within the process and
/// by an advisory lock on ".dictionary.json.lock" between processes, so that
/// the two programs never lose each other's edits. A file that cannot be read
/// is never overwritten: changes are refused until it is repaired.
class DictionaryStore : public std::enable_shared_from_this<DictionaryStore> {
public:
    static constexpr const char* defaultFileName = "dictionary.json";
    static constexpr const char* legacyBundleIdentifier = "com.velkorin.Sayloom";
    static constexpr double defaultDebounceInterval = 0.015;

    using LegacySources = std::vector<std::shared_ptr<platform::UserDefaults>>;

    /// The process-wide store: the configuration folder, watching on.
    static std::shared_ptr<DictionaryStore> shared();

    /// Loads the file, or imports the older preferences and writes the file when
    /// it is missing. Never fails; problems are kept in `lastLoadError()`.
    static std::shared_ptr<DictionaryStore> create(const std::filesystem::path& directoryURL,
                                                   const std::string& fileName = defaultFileName,
                                                   std::optional<LegacySources> legacyDefaults = std::nullopt,
                                                   bool startWatching = false,
                                                   double reloadDebounceInterval = defaultDebounceInterval);
    ~DictionaryStore();
    DictionaryStore(const DictionaryStore&) = delete;
    DictionaryStore& operator=(const DictionaryStore&) = delete;

    /// Fired on the main thread after each change.
    platform::Signal<> objectWillChange;
    /// Each new document, on the thread that made the change.
    platform::Signal<const DictionaryDocument&> documentDidChange;
    /// Called with each new document on the thread that made the change.
    void setOnChange(std::function<void(const DictionaryDocument&)> callback);

    const std::filesystem::path& directoryURL() const { return directoryURL_; }
    const std::filesystem::path& fileURL() const { return fileURL_; }

    bool didMigrateFromV1() const;
    int migratedRulesCount() const;
    std::optional<std::string> lastLoadError() const;

    DictionaryDocument document() const;
    std::vector<std::string> vocabulary() const;
    std::vector<Replacement> replacements() const;
    std::vector<Replacement> activeReplacements() const;
    std::vector<PendingSuggestion> pendingSuggestions() const;

    /// Reads the file now; throws `invalidDictionaryFile` when it cannot.
    DictionaryDocument reload();

    ProposalOutcome proposeReplacement(const std::string& match, const std::string& replacement,
                                       const std::optional<std::string>& reason, const std::string& source,
                                       bool preserveCase, AgentProposalPolicy policy);
    Replacement approveSuggestion(const Uuid& id, const std::string& approvedBy);
    std::vector<Replacement> approveAllSuggestions(const std::string& approvedBy);
    void dismissSuggestion(const Uuid& id);
    void dismissAllSuggestions();
    Replacement addManualReplacement(const std::string& match, const std::string& replacement, bool preserveCase,
                                     bool isEnabled, const std::string& source,
                                     const std::optional<std::string>& reason,
                                     const std::optional<std::string>& approvedBy, bool addToVocabulary);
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

    /// The watcher's reload delay after clamping (seconds).
    double reloadDebounceInterval() const { return reloadDebounceInterval_; }

private:
    DictionaryStore(std::filesystem::path directoryURL, const std::string& fileName, double debounce);

    struct ReadResult;
    void loadInitialOrMigrate(const LegacySources& sources);
    void removeStaleTemporaryFiles();
    std::pair<DictionaryDocument, bool> migrateFromLegacyDefaults(const LegacySources& sources) const;
    static LegacySources defaultLegacyDefaults();

    /// Runs `change` in the mutation frame and returns its result with the new document.
    template <typename Result>
    Result mutateAndPersist(const std::function<Result(DictionaryDocument&)>& change);
    void mutateAndPersist(const std::function<void(DictionaryDocument&)>& change);
    void rereadForChange();  // caller holds lock_ and the file lock
    std::string writeAtomically(const DictionaryDocument& document);
    void notifyObservers(const DictionaryDocument& document);

    void startDirectoryWatcher();
    void scheduleDebouncedReload();
    void reloadFromWatcherIfChanged();

    static Replacement promoteSuggestion(const PendingSuggestion& suggestion, DictionaryDocument& document,
                                         const std::string& approvedBy, Date now);
    static bool appendUniqueVocabularyTerm(const std::string& term, std::vector<std::string>& vocabulary);

    std::filesystem::path directoryURL_;
    std::filesystem::path fileURL_;
    double reloadDebounceInterval_;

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
