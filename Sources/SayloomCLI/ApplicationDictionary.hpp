#pragma once

#include "ApplicationChannel.hpp"
#include "DictionaryAccess.hpp"

namespace sayloom {

/// The dictionary of the running application, one request per call, with the
/// time limit of the given channel. Its replies are read as the tool has always
/// read them: a member of another kind counts as absent, and an element that is
/// not a record of its list is left out; nothing in a reply makes a call fail.
/// `ApplicationNotRunningError` tells the caller to use the local file instead.
class ApplicationDictionary final : public DictionaryAccess {
public:
    explicit ApplicationDictionary(ApplicationChannel channel) : channel_(std::move(channel)) {}

    DictionaryAnswer<ReplacementListing> listReplacements(const ListingOptions& options) override;
    DictionaryAnswer<ProposalResult> proposeReplacement(const ReplacementProposal& proposal) override;
    DictionaryAnswer<ApprovedSuggestions> approveSuggestions(const SuggestionChoice& choice) override;
    DictionaryAnswer<RemovedReplacements> removeReplacements(const RuleChoice& choice) override;
    DictionaryAnswer<VocabularyListing> vocabulary() override;
    DictionaryAnswer<VocabularyAddition> addVocabularyTerms(const std::vector<std::string>& terms) override;
    DictionaryAnswer<VocabularyRemoval> removeVocabularyTerm(const std::string& term) override;

private:
    ApplicationChannel channel_;
};

}  // namespace sayloom
