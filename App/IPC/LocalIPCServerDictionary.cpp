// The seven dictionary commands of the application's IPC server.

#include <exception>
#include <utility>

#include "IPC/IPCParameters.hpp"
#include "IPC/LocalIPCServer.hpp"

namespace sayloom {

namespace params = ipc_parameters;

namespace {

/// The approver recorded for approvals made from a shell.
constexpr const char* ipcApprover = "user";
// Recorded as the source of a proposal whose request names none.
constexpr const char* defaultProposalSource = "agent:ipc";

/// A rule or suggestion as it crosses the socket: the members of the
/// dictionary file, written by the IPC encoder and read back.
template <class Record>
JSONValue encoded(const Record& record) {
    // Encoding and parsing can both throw, so callers keep this call inside a try block or inside
    // answering().
    return JSONValue::fromJSON(JSONDecoder().parse(IPCJSONEncoder().encode(toJson(record))));
}

// Keeps the order of the records. One record that fails to encode ends the whole list with its
// exception; no partial list is returned.
template <class Record>
JSONValue::Array encodedList(const std::vector<Record>& records) {
    JSONValue::Array out;
    out.reserve(records.size());
    for (const auto& record : records) out.push_back(encoded(record));
    return out;
}

// Taking an Object lets the handlers below pass their members as a braced list.
IPCResponse success(const std::string& id, JSONValue::Object result) {
    return IPCResponse::success(id, JSONValue(std::move(result)));
}

/// Runs a change and its answer; a store error gets its stable code, any other
/// failure (also one while encoding the answer after the change) "internal_error".
template <class Body>
IPCResponse answering(const std::string& id, Body&& body) {
    // The body runs once, before this function returns, which is why the handlers' lambdas can
    // capture their locals by reference.
    try {
        return body();
    } catch (const DictionaryStoreError& error) {
        // The store error has to be caught before std::exception; in the other order the general
        // handler would take it and its own code would be lost.
        return LocalIPCServer::mapDictionaryError(id, error);
    } catch (const std::exception& error) {
        return IPCResponse::failure(id, "internal_error", error.what());
    }
}

}  // namespace

IPCResponse LocalIPCServer::mapDictionaryError(const std::string& id, const DictionaryStoreError& error) {
    using Kind = DictionaryStoreError::Kind;
    std::string code;
    // There is no default, so a kind added to the store's error type needs a case here; without
    // one the answer would carry an empty code.
    switch (error.kind()) {
        case Kind::sanitizationFailed:
            // The code comes from the nested sanitization error, which tells the client which
            // check refused the text; "internal_error" stands in when no nested error is attached.
            code = error.sanitizationError() ? error.sanitizationError()->code() : "internal_error";
            break;
        case Kind::suggestionNotFound: code = "suggestion_not_found"; break;
        case Kind::replacementNotFound: code = "replacement_not_found"; break;
        case Kind::atomicWriteFailed: code = "atomic_write_failed"; break;
        case Kind::invalidDictionaryFile: code = "invalid_dictionary_file"; break;
        case Kind::emptyMatch: code = "empty_match"; break;
        // Failures of this platform's store that have no code of their own: the
        // folder or the lock between processes. The tool shows the message.
        case Kind::fileSystemError:
        case Kind::lockUnavailable:
        case Kind::lockTimedOut: code = "internal_error"; break;
    }
    return IPCResponse::failure(id, std::move(code), error.description());
}

IPCResponse LocalIPCServer::handleReplacementsList(const IPCRequest& request) const {
    const bool pendingOnly = params::flag(request.params, "pendingOnly").value_or(false);
    // Both lists come from this one copy, so they show the same state of the dictionary. The call
    // stands outside the try block: a failure to read is answered by handle() as "internal_error",
    // while "encoding_error" is kept for the conversion below.
    const auto document = options_.dictionaryStore->document();
    try {
        JSONValue::Object result{{"pendingSuggestions", encodedList(document.pendingSuggestions)}};
        // With pendingOnly the replacements member is left out, not sent as an empty list.
        if (!pendingOnly) result["replacements"] = encodedList(document.replacements);
        return success(request.id, std::move(result));
    } catch (const std::exception& error) {
        return IPCResponse::failure(request.id, "encoding_error", error.what());
    }
}

IPCResponse LocalIPCServer::handleReplacementsPropose(const IPCRequest& request) const {
    auto match = params::text(request.params, "match");
    auto replacement = params::text(request.params, "replacement");
    // Only presence is tested here; an empty text goes on to the store.
    if (!match || !replacement)
        return IPCResponse::failure(request.id, "missing_parameter",
                                    "replacements.propose requires 'match' and 'replacement' parameters.");
    // The policy is read once per request, before the store is called, so a change of policy
    // during the call does not affect this proposal.
    ProposalOptions options{
        .reason = params::text(request.params, "reason"),
        .source = params::text(request.params, "source").value_or(defaultProposalSource),
        .preserveCase = params::flag(request.params, "preserveCase").value_or(false),
        .policy = agentPolicy(),
    };
    return answering(request.id, [&] {
        auto outcome = options_.dictionaryStore->proposeReplacement(*match, *replacement, options);
        // The follow-up runs after the store call and before encoding, so it is told of the
        // outcome even if building the answer then fails.
        if (options_.handlers.onProposalOutcome) options_.handlers.onProposalOutcome(outcome);
        // The answer follows what the store did, not the policy requested. The outcome must hold
        // either a queued suggestion or an applied rule, since the second return dereferences the
        // rule without testing it.
        if (const auto* suggestion = outcome.queuedPending())
            return success(request.id, {{"status", "pending"}, {"suggestion", encoded(*suggestion)}});
        return success(request.id, {{"status", "applied"}, {"rule", encoded(*outcome.appliedImmediately())}});
    });
}

IPCResponse LocalIPCServer::handleReplacementsApprove(const IPCRequest& request) const {
    const bool all = params::flag(request.params, "all").value_or(false);
    std::optional<Uuid> id;
    if (auto text = params::text(request.params, "id")) id = Uuid::parse(*text);
    // Text that is no UUID leaves id empty, so on its own it is answered as a missing parameter.
    // With all set to true the id is not used, whether valid or not.
    if (!all && !id)
        return IPCResponse::failure(request.id, "missing_parameter",
                                    "replacements.approve requires a valid UUID 'id' or 'all: true'.");
    return answering(request.id, [&] {
        // Only the chosen store call runs, and id is dereferenced only when all is false, where
        // the check above has ensured it is set. A single approval is wrapped in a vector, so
        // clients get a list in both cases.
        std::vector<Replacement> approved =
            all ? options_.dictionaryStore->approveAllSuggestions(ipcApprover)
                : std::vector{options_.dictionaryStore->approveSuggestion(*id, ipcApprover)};
        if (options_.handlers.onRuleApproved) options_.handlers.onRuleApproved(approved);
        return success(request.id, {{"approved", encodedList(approved)}});
    });
}

IPCResponse LocalIPCServer::handleReplacementsRemove(const IPCRequest& request) const {
    std::optional<Uuid> id;
    if (auto text = params::text(request.params, "id")) id = Uuid::parse(*text);
    auto match = params::text(request.params, "match");
    if (!id && !match)
        return IPCResponse::failure(request.id, "missing_parameter", "replacements.remove requires 'id' or 'match'.");
    return answering(request.id, [&] {
        // A valid id takes precedence and match is then ignored. An id that does not parse counts
        // as absent, so match decides. Removal by match can return several rules, hence the list
        // in either case.
        std::vector<Replacement> removed = id ? std::vector{options_.dictionaryStore->removeReplacement(*id)}
                                              : options_.dictionaryStore->removeReplacements(*match);
        if (options_.handlers.onRuleRemoved) options_.handlers.onRuleRemoved(removed);
        return success(request.id, {{"removed", encodedList(removed)}});
    });
}

IPCResponse LocalIPCServer::handleVocabList(const IPCRequest& request) const {
    const auto terms = options_.dictionaryStore->vocabulary();
    // Builds the array from the range, turning each term into a JSON string. Errors from the store
    // are left to handle().
    return success(request.id, {{"vocabulary", JSONValue::Array(terms.begin(), terms.end())}});
}

IPCResponse LocalIPCServer::handleVocabAdd(const IPCRequest& request) const {
    std::vector<std::string> terms;
    // Elements that are not strings are skipped: ["foo", 3] adds "foo", while [3] leaves no terms
    // and fails below. value_or returns the array by value, so the loop itself keeps it alive.
    for (const auto& element : params::list(request.params, "terms").value_or(JSONValue::Array{}))
        if (auto term = element.stringValue()) terms.push_back(std::move(*term));
    if (terms.empty())
        return IPCResponse::failure(request.id, "missing_parameter", "vocab.add requires non-empty 'terms' array.");
    return answering(request.id, [&] {
        // The answer lists what the store reports as added, which need not equal the terms sent.
        auto added = options_.dictionaryStore->addVocabularyTerms(terms);
        if (options_.handlers.onVocabularyAdded) options_.handlers.onVocabularyAdded(added);
        // Read in a separate call after the change, so with several requests at once the total may
        // include another client's changes.
        const auto total = options_.dictionaryStore->vocabulary().size();
        return success(request.id, {{"added", JSONValue::Array(added.begin(), added.end())}, {"totalCount", total}});
    });
}

IPCResponse LocalIPCServer::handleVocabRemove(const IPCRequest& request) const {
    auto term = params::text(request.params, "term");
    if (!term || term->empty())
        return IPCResponse::failure(request.id, "missing_parameter", "vocab.remove requires 'term' parameter.");
    try {
        // A result of false is no failure: the follow-up is still called and the answer is a
        // success with removed set to false.
        const bool removed = options_.dictionaryStore->removeVocabularyTerm(*term);
        if (options_.handlers.onVocabularyRemoved) options_.handlers.onVocabularyRemoved(*term, removed);
        const auto total = options_.dictionaryStore->vocabulary().size();
        return success(request.id, {{"removed", removed}, {"term", *term}, {"totalCount", total}});
    } catch (const std::exception& error) {
        // This command reports every failure alike, a store error included.
        return IPCResponse::failure(request.id, "internal_error", error.what());
    }
}

}  // namespace sayloom
