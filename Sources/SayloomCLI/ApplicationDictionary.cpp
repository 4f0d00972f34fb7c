/*
 * Turns each dictionary operation into one request on the channel and reads the reply leniently
 * into a typed value. Each method builds its parameters, sends them, takes the reply's members
 * through membersOf and hands them to the small readers in the unnamed namespace. Those readers
 * turn a missing or mistyped member into an absent value or a shorter list. The typed value goes
 * back together with the raw reply, so a caller can use either. The send is not wrapped in a
 * catch, so what the channel throws reaches the caller.
 */
#include "ApplicationDictionary.hpp"

namespace sayloom {

namespace {

/// The members of a reply; none when it is no object.
JSONValue::Object membersOf(const JSONValue& reply) { return reply.objectValue().value_or(JSONValue::Object{}); }

// `read` is a pointer to one of JSONValue's accessors, so a single lookup serves strings, numbers,
// booleans and arrays. A missing key and a member of another kind both give nullopt, and callers
// can't tell the two apart.
template <typename T>
std::optional<T> memberAs(const JSONValue::Object& members, const char* key,
                          std::optional<T> (JSONValue::*read)() const) {
    auto found = members.find(key);
    return found == members.end() ? std::nullopt : (found->second.*read)();
}

/// The elements of the array `key` that read as records; the others are left out.
template <typename Record>
std::vector<Record> records(const JSONValue::Object& members, const char* key,
                            Record (*decode)(const Json&, const JSONDecoder&)) {
    std::vector<Record> out;
    const auto decoder = IPCProtocol::makeJSONDecoder();
    for (const auto& element : memberAs(members, key, &JSONValue::arrayValue).value_or(JSONValue::Array{})) {
        // The try sits inside the loop so that a bad element costs only itself: if the second of
        // three elements throws, the first and third are still returned, in order. Exceptions
        // other than DecodingError do pass through.
        try {
            out.push_back(decode(element.toJSON(), decoder));
        } catch (const DecodingError&) {
            // Left out without a word, as the tool always has: standard error is
            // part of what its callers read, and the reply itself stays whole.
        }
    }
    return out;
}

// Order and duplicates are kept and elements that are no text are skipped, so ["a", 3, "b"] gives
// "a" and "b".
std::vector<std::string> strings(const JSONValue::Object& members, const char* key) {
    std::vector<std::string> out;
    for (const auto& element : memberAs(members, key, &JSONValue::arrayValue).value_or(JSONValue::Array{}))
        if (auto text = element.stringValue()) out.push_back(*text);
    return out;
}

std::optional<std::size_t> count(const JSONValue::Object& members, const char* key) {
    auto value = memberAs(members, key, &JSONValue::intValue);
    // The sign is checked before the cast, since -1 would otherwise turn into the largest
    // std::size_t.
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::size_t>(*value);
}

}  // namespace

DictionaryAnswer<ReplacementListing> ApplicationDictionary::listReplacements(const ListingOptions& options) {
    auto reply = channel_.send(IPCCommand::replacementsList, {{"pendingOnly", options.pendingOnly}});
    auto members = membersOf(reply);
    ReplacementListing listing;
    // With pendingOnly the rules are not read even if the reply carries them; the suggestions are
    // read either way.
    if (!options.pendingOnly) listing.replacements = records(members, "replacements", &replacementFromJson);
    listing.pendingSuggestions = records(members, "pendingSuggestions", &pendingSuggestionFromJson);
    // The reply is moved only now, after the last read. `members` is an object of its own, so the
    // listing does not depend on the reply.
    return {.value = std::move(listing), .applicationReply = std::move(reply)};
}

DictionaryAnswer<ProposalResult> ApplicationDictionary::proposeReplacement(const ReplacementProposal& proposal) {
    JSONValue::Object params{{"match", proposal.match},
                             {"replacement", proposal.replacement},
                             {"source", proposal.source},
                             {"preserveCase", proposal.preserveCase}};
    // Without a reason the key is left out altogether; it is not sent as null.
    if (proposal.reason) params["reason"] = *proposal.reason;
    auto reply = channel_.send(IPCCommand::replacementsPropose, std::move(params));
    // A reply without a readable status counts as a success of the plain kind: {"ok": true} gives
    // "proposed".
    ProposalResult result{.status = memberAs(membersOf(reply), "status", &JSONValue::stringValue).value_or("proposed")};
    return {.value = std::move(result), .applicationReply = std::move(reply)};
}

DictionaryAnswer<ApprovedSuggestions> ApplicationDictionary::approveSuggestions(const SuggestionChoice& choice) {
    // "all" is sent in both cases, as true or false, while "id" goes along only when one
    // suggestion was chosen.
    JSONValue::Object params{{"all", std::holds_alternative<AllSuggestions>(choice)}};
    if (const auto* id = std::get_if<Uuid>(&choice)) params["id"] = id->string();
    auto reply = channel_.send(IPCCommand::replacementsApprove, std::move(params));
    ApprovedSuggestions approved{.approved = records(membersOf(reply), "approved", &replacementFromJson)};
    return {.value = std::move(approved), .applicationReply = std::move(reply)};
}

DictionaryAnswer<RemovedReplacements> ApplicationDictionary::removeReplacements(const RuleChoice& choice) {
    JSONValue::Object params;
    // Exactly one of "id" and "match" is sent. A choice that held neither type would make std::get
    // throw before anything is sent.
    if (const auto* id = std::get_if<Uuid>(&choice))
        params["id"] = id->string();
    else
        params["match"] = std::get<RulesMatching>(choice).match;
    auto reply = channel_.send(IPCCommand::replacementsRemove, std::move(params));
    RemovedReplacements removed{.removed = records(membersOf(reply), "removed", &replacementFromJson)};
    return {.value = std::move(removed), .applicationReply = std::move(reply)};
}

DictionaryAnswer<VocabularyListing> ApplicationDictionary::vocabulary() {
    auto reply = channel_.send(IPCCommand::vocabList, {});
    VocabularyListing listing{.vocabulary = strings(membersOf(reply), "vocabulary")};
    return {.value = std::move(listing), .applicationReply = std::move(reply)};
}

DictionaryAnswer<VocabularyAddition> ApplicationDictionary::addVocabularyTerms(const std::vector<std::string>& terms) {
    auto reply = channel_.send(IPCCommand::vocabAdd, {{"terms", JSONValue::Array(terms.begin(), terms.end())}});
    auto members = membersOf(reply);
    // totalCount stays empty when the reply gives no usable number, so an unknown total is not
    // mistaken for zero.
    VocabularyAddition addition{.added = strings(members, "added"), .totalCount = count(members, "totalCount")};
    return {.value = std::move(addition), .applicationReply = std::move(reply)};
}

DictionaryAnswer<VocabularyRemoval> ApplicationDictionary::removeVocabularyTerm(const std::string& term) {
    auto reply = channel_.send(IPCCommand::vocabRemove, {{"term", term}});
    auto members = membersOf(reply);
    // The term is the one asked for, not one read from the reply. Without a readable "removed" the
    // answer is false, so a removal is reported only when the application says so.
    VocabularyRemoval removal{.term = term,
                              .removed = memberAs(members, "removed", &JSONValue::boolValue).value_or(false),
                              .totalCount = count(members, "totalCount")};
    return {.value = std::move(removal), .applicationReply = std::move(reply)};
}

}  // namespace sayloom
