#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Dictionary/DictionaryStore.hpp"
#include "JSON/JSONValue.hpp"

namespace sayloom {

/// An answer of the dictionary: its records and, when the running application
/// gave it, the application's result exactly as it came.
template <typename Value>
struct DictionaryAnswer {
    Value value;
    /// With `--json` the application's result is printed as it came (members the
    /// tool does not know, their number forms); its text keeps the shorter forms
    /// the application's answers have always had. Nothing when the tool's own
    /// store answered.
    std::optional<JSONValue> applicationReply{};

    bool fromApplication() const { return applicationReply.has_value(); }
};

struct ListingOptions {
    bool pendingOnly = false;
};

/// The rules and the suggestions waiting for the user.
struct ReplacementListing {
    /// Nothing when only the pending suggestions were asked for.
    std::optional<std::vector<Replacement>> replacements{};
    std::vector<PendingSuggestion> pendingSuggestions{};
};

/// A rule proposed from the command line.
struct ReplacementProposal {
    std::string match;
    std::string replacement;
    std::optional<std::string> reason{};
    std::string source;
    bool preserveCase = false;
};

/// What became of a proposal.
struct ProposalResult {
    /// "applied" or "pending" from the store; the application's own word, else
    /// "proposed".
    std::string status;
    /// The rule added or the suggestion queued: from the store always, from the
    /// application never.
    std::optional<ProposalOutcome> outcome{};
};

/// Every pending suggestion at once.
struct AllSuggestions {};
/// Which suggestions to approve: one by its id, or all.
using SuggestionChoice = std::variant<Uuid, AllSuggestions>;

/// Every rule whose match is this text (compared as the store compares).
struct RulesMatching {
    std::string match;
};
/// Which rules to remove: one by its id, or all with a match.
using RuleChoice = std::variant<Uuid, RulesMatching>;

struct ApprovedSuggestions {
    std::vector<Replacement> approved;
};

struct RemovedReplacements {
    std::vector<Replacement> removed;
};

struct VocabularyListing {
    std::vector<std::string> vocabulary;
};

struct VocabularyAddition {
    /// The terms stored, as stored; a term already there is not among them.
    std::vector<std::string> added;
    /// The size of the vocabulary afterwards, when known.
    std::optional<std::size_t> totalCount{};
};

struct VocabularyRemoval {
    std::string term;
    bool removed = false;
    /// The size of the vocabulary afterwards, when known.
    std::optional<std::size_t> totalCount{};
};

/// The dictionary as the commands reach it: through the running application
/// (`ApplicationDictionary`) or through the tool's own store on the file
/// (`LocalDictionary`). Each call is one change or one reading, on the calling
/// thread. A call throws what refused it: the store's or the sanitizer's error,
/// the application's refusal as `CLIOptionError`, `IPCError` for a failed
/// exchange, or `ApplicationNotRunningError` when the application it needs does
/// not run; it changes nothing then.
class DictionaryAccess {
public:
    virtual ~DictionaryAccess() = default;

    virtual DictionaryAnswer<ReplacementListing> listReplacements(const ListingOptions& options) = 0;
    /// The proposal is checked by the caller first; the store checks it again.
    virtual DictionaryAnswer<ProposalResult> proposeReplacement(const ReplacementProposal& proposal) = 0;
    /// Approved by "user".
    virtual DictionaryAnswer<ApprovedSuggestions> approveSuggestions(const SuggestionChoice& choice) = 0;
    virtual DictionaryAnswer<RemovedReplacements> removeReplacements(const RuleChoice& choice) = 0;
    virtual DictionaryAnswer<VocabularyListing> vocabulary() = 0;
    virtual DictionaryAnswer<VocabularyAddition> addVocabularyTerms(const std::vector<std::string>& terms) = 0;
    virtual DictionaryAnswer<VocabularyRemoval> removeVocabularyTerm(const std::string& term) = 0;
};

}  // namespace sayloom
