/*
 * Answers the dictionary commands from the tool's own store and wraps each result in the shared
 * answer type. Readings first check that the store's last load succeeded, so a file that cannot be
 * read is reported and not shown as an empty dictionary; changes go straight to the store, whose
 * errors pass through. The application's reply is left unset throughout, which tells the formatter
 * who answered.
 */
#include "LocalDictionary.hpp"

namespace sayloom {

namespace {

/// Who approves on the command line.
const std::string approver = "user";

}  // namespace

void LocalDictionary::requireReadable() const {
    if (auto error = options_.store->lastLoadError()) throw DictionaryStoreError::invalidDictionaryFile(*error);
}

DictionaryAnswer<ReplacementListing> LocalDictionary::listReplacements(const ListingOptions& options) {
    requireReadable();
    auto document = options_.store->document();
    // `document` is a local copy, so its lists can be moved out without touching the store.
    ReplacementListing listing{.pendingSuggestions = std::move(document.pendingSuggestions)};
    if (!options.pendingOnly) listing.replacements = std::move(document.replacements);
    return {.value = std::move(listing)};
}

DictionaryAnswer<ProposalResult> LocalDictionary::proposeReplacement(const ReplacementProposal& proposal) {
    // Asked for at each proposal and before the store is called, so a failure here leaves the
    // dictionary unchanged.
    auto policy = options_.proposalPolicy();
    auto outcome = options_.store->proposeReplacement(proposal.match, proposal.replacement,
                                                      {.reason = proposal.reason,
                                                       .source = proposal.source,
                                                       .preserveCase = proposal.preserveCase,
                                                       .policy = policy});
    // Must be read before the next line moves `outcome` away.
    std::string status = outcome.appliedImmediately() ? "applied" : "pending";
    return {.value = {.status = std::move(status), .outcome = std::move(outcome)}};
}

DictionaryAnswer<ApprovedSuggestions> LocalDictionary::approveSuggestions(const SuggestionChoice& choice) {
    // A single id gives a list of one, so both choices return the same type.
    if (const auto* id = std::get_if<Uuid>(&choice))
        return {.value = {.approved = {options_.store->approveSuggestion(*id, approver)}}};
    return {.value = {.approved = options_.store->approveAllSuggestions(approver)}};
}

DictionaryAnswer<RemovedReplacements> LocalDictionary::removeReplacements(const RuleChoice& choice) {
    if (const auto* id = std::get_if<Uuid>(&choice))
        return {.value = {.removed = {options_.store->removeReplacement(*id)}}};
    return {.value = {.removed = options_.store->removeReplacements(std::get<RulesMatching>(choice).match)}};
}

DictionaryAnswer<VocabularyListing> LocalDictionary::vocabulary() {
    requireReadable();
    return {.value = {.vocabulary = options_.store->vocabulary()}};
}

DictionaryAnswer<VocabularyAddition> LocalDictionary::addVocabularyTerms(const std::vector<std::string>& terms) {
    auto added = options_.store->addVocabularyTerms(terms);
    // The total is read after the change: 10 terms plus 3 given, one already stored, gives 2 added
    // and a total of 12.
    return {.value = {.added = std::move(added), .totalCount = options_.store->vocabulary().size()}};
}

DictionaryAnswer<VocabularyRemoval> LocalDictionary::removeVocabularyTerm(const std::string& term) {
    bool removed = options_.store->removeVocabularyTerm(term);
    // When the term was not there, the total is simply the unchanged size.
    return {.value = {.term = term, .removed = removed, .totalCount = options_.store->vocabulary().size()}};
}

}  // namespace sayloom
