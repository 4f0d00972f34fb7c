#pragma once

#include <functional>
#include <memory>

#include "DictionaryAccess.hpp"

namespace sayloom {

/// The dictionary file through the tool's own store, while the application is
/// not running. Calls run on the calling thread; the store serialises changes
/// with any other process. A file that cannot be read is reported by the
/// readings (`invalidDictionaryFile`) rather than listed as empty; the store
/// itself refuses every change to it.
class LocalDictionary final : public DictionaryAccess {
public:
    struct Options {
        std::shared_ptr<DictionaryStore> store;
        /// What a proposal does; asked only when one is made.
        std::function<AgentProposalPolicy()> proposalPolicy;
    };

    explicit LocalDictionary(Options options) : options_(std::move(options)) {}

    DictionaryAnswer<ReplacementListing> listReplacements(const ListingOptions& options) override;
    DictionaryAnswer<ProposalResult> proposeReplacement(const ReplacementProposal& proposal) override;
    DictionaryAnswer<ApprovedSuggestions> approveSuggestions(const SuggestionChoice& choice) override;
    DictionaryAnswer<RemovedReplacements> removeReplacements(const RuleChoice& choice) override;
    DictionaryAnswer<VocabularyListing> vocabulary() override;
    DictionaryAnswer<VocabularyAddition> addVocabularyTerms(const std::vector<std::string>& terms) override;
    DictionaryAnswer<VocabularyRemoval> removeVocabularyTerm(const std::string& term) override;

private:
    /// Throws `invalidDictionaryFile` when the file did not read.
    void requireReadable() const;

    Options options_;
};

}  // namespace sayloom
