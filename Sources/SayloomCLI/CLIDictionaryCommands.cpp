// The dictionary commands: through the running application, else on the
// dictionary file through the tool's own store.
#include <ostream>

#include "CLIRunner.hpp"

namespace sayloom {

namespace {

const char Q = '"';

std::string ruleLine(const std::string& id, const std::string& match, const std::string& replacement) {
    return "[" + id + "] " + Q + match + Q + " -> " + Q + replacement + Q;
}

std::string suggestionLine(const PendingSuggestion& suggestion) {
    return ruleLine(suggestion.id.string(), suggestion.match, suggestion.replacement) + " (" + suggestion.source + ")";
}

/// A file that cannot be read must not list as an empty dictionary.
void requireReadable(const DictionaryStore& store) {
    if (auto error = store.lastLoadError()) throw DictionaryStoreError::invalidDictionaryFile(*error);
}

std::size_t arrayLength(const JSONValue& reply, const char* key) {
    auto object = reply.objectValue();
    if (!object) return 0;
    auto found = object->find(key);
    if (found == object->end()) return 0;
    auto array = found->second.arrayValue();
    return array ? array->size() : 0;
}

std::vector<std::string> stringElements(const JSONValue& reply, const char* key) {
    std::vector<std::string> out;
    auto object = reply.objectValue();
    if (!object) return out;
    auto found = object->find(key);
    if (found == object->end()) return out;
    for (const auto& element : found->second.arrayValue().value_or(JSONValue::Array{}))
        if (auto text = element.stringValue()) out.push_back(*text);
    return out;
}

Json rulesJson(const std::vector<Replacement>& rules) {
    Json out = Json::array();
    for (const auto& rule : rules) out.push_back(toJson(rule));
    return out;
}

}  // namespace

void CLIRunner::handleReplacementsList(bool pendingOnly, bool json) {
    if (auto reply = sendOptionalIPC(IPCCommand::replacementsList, {{"pendingOnly", pendingOnly}})) {
        if (json)
            emitJSONValue(*reply);
        else
            printReplacementsHuman(*reply, pendingOnly);
        return;
    }
    auto store = makeOfflineDictionaryStore();
    requireReadable(*store);
    const auto document = store->document();
    if (json) {
        // Written token by token, in the layout of `emitJSON`: a tree of a
        // thousand rules would cost more than reading them.
        std::string out;
        out.reserve(256 + document.pendingSuggestions.size() * 320 + document.replacements.size() * 400);
        platform::JsonStreamWriter w(out, platform::JsonWriteOptions{true, false});
        w.beginObject();
        w.key("pendingSuggestions");
        w.beginArray();
        for (const auto& suggestion : document.pendingSuggestions) writeJson(w, suggestion);
        w.endArray();
        if (!pendingOnly) {
            w.key("replacements");
            w.beginArray();
            for (const auto& rule : document.replacements) writeJson(w, rule);
            w.endArray();
        }
        w.endObject();
        print(out);
        return;
    }
    if (pendingOnly) {
        if (document.pendingSuggestions.empty()) print("No pending replacement suggestions.");
        for (const auto& suggestion : document.pendingSuggestions) print(suggestionLine(suggestion));
        return;
    }
    if (document.replacements.empty() && document.pendingSuggestions.empty()) {
        print("No replacement rules configured.");
        return;
    }
    for (const auto& rule : document.replacements) {
        std::string origin = rule.provenance ? rule.provenance->source : "manual";
        print(ruleLine(rule.id.string(), rule.match, rule.replacement) + " [" + (rule.isEnabled ? "on" : "off") + ", " +
              origin + "]");
    }
    if (!document.pendingSuggestions.empty()) {
        print("\nPending suggestions (" + std::to_string(document.pendingSuggestions.size()) + "):");
        for (const auto& suggestion : document.pendingSuggestions) print("  " + suggestionLine(suggestion));
    }
}

void CLIRunner::handleReplacementsPropose(const CLICommandAction::ReplacementsPropose& input, bool json) {
    // The same rule is refused the same way whether or not the application runs,
    // and a refused rule never reaches it.
    auto store = makeOfflineDictionaryStore();
    auto check =
        RuleSanitizer::validate(input.match, input.replacement, store->replacements(), store->pendingSuggestions());
    if (auto error = check.error()) throw *error;

    JSONValue::Object params{{"match", input.match},
                             {"replacement", input.replacement},
                             {"source", input.source},
                             {"preserveCase", input.preserveCase}};
    if (input.reason) params["reason"] = *input.reason;
    if (auto reply = sendOptionalIPC(IPCCommand::replacementsPropose, std::move(params))) {
        if (json) {
            emitJSONValue(*reply);
            return;
        }
        std::string status = "proposed";
        if (auto object = reply->objectValue()) {
            auto found = object->find("status");
            if (found != object->end() && found->second.stringValue()) status = *found->second.stringValue();
        }
        print("Replacement " + status + ": " + Q + input.match + Q + " -> " + Q + input.replacement + Q);
        return;
    }

    auto policy = loadOfflineConfig().agentPolicy;
    auto outcome = store->proposeReplacement(input.match, input.replacement, input.reason, input.source,
                                             input.preserveCase, policy);
    if (auto rule = outcome.appliedImmediately()) {
        if (json)
            emitJSON(Json{{"status", "applied"}, {"rule", toJson(*rule)}});
        else
            print("Applied replacement [" + rule->id.string() + "]: " + Q + rule->match + Q + " -> " + Q +
                  rule->replacement + Q);
        return;
    }
    const auto& suggestion = *outcome.queuedPending();
    if (json)
        emitJSON(Json{{"status", "pending"}, {"suggestion", toJson(suggestion)}});
    else
        print("Queued pending suggestion [" + suggestion.id.string() + "]: " + Q + suggestion.match + Q + " -> " + Q +
              suggestion.replacement + Q);
}

void CLIRunner::handleReplacementsApprove(const std::optional<platform::Uuid>& id, bool all, bool json) {
    JSONValue::Object params{{"all", all}};
    if (id) params["id"] = id->string();
    if (auto reply = sendOptionalIPC(IPCCommand::replacementsApprove, std::move(params))) {
        if (json)
            emitJSONValue(*reply);
        else
            print("Approved " + std::to_string(arrayLength(*reply, "approved")) + " replacement suggestion(s).");
        return;
    }
    auto store = makeOfflineDictionaryStore();
    std::vector<Replacement> approved;
    if (all)
        approved = store->approveAllSuggestions("user");
    else if (id)
        approved.push_back(store->approveSuggestion(*id, "user"));
    else
        throw CLIOptionError::invalidArguments("Missing suggestion ID or --all.");
    if (json)
        emitJSON(Json{{"approved", rulesJson(approved)}});
    else
        print("Approved " + std::to_string(approved.size()) + " replacement suggestion(s).");
}

void CLIRunner::handleReplacementsRemove(const std::optional<platform::Uuid>& id,
                                         const std::optional<std::string>& match, bool json) {
    JSONValue::Object params;
    if (id) params["id"] = id->string();
    if (match) params["match"] = *match;
    if (auto reply = sendOptionalIPC(IPCCommand::replacementsRemove, std::move(params))) {
        if (json)
            emitJSONValue(*reply);
        else
            print("Removed " + std::to_string(arrayLength(*reply, "removed")) + " replacement rule(s).");
        return;
    }
    auto store = makeOfflineDictionaryStore();
    std::vector<Replacement> removed;
    if (id)
        removed.push_back(store->removeReplacement(*id));
    else if (match)
        removed = store->removeReplacements(*match);
    else
        throw CLIOptionError::invalidArguments("Missing replacement ID or --match.");
    if (json)
        emitJSON(Json{{"removed", rulesJson(removed)}});
    else
        print("Removed " + std::to_string(removed.size()) + " replacement rule(s).");
}

void CLIRunner::handleVocabList(bool json) {
    std::vector<std::string> terms;
    if (auto reply = sendOptionalIPC(IPCCommand::vocabList, {})) {
        if (json) {
            emitJSONValue(*reply);
            return;
        }
        terms = stringElements(*reply, "vocabulary");
    } else {
        auto store = makeOfflineDictionaryStore();
        requireReadable(*store);
        terms = store->vocabulary();
        if (json) {
            emitJSON(Json{{"vocabulary", terms}});
            return;
        }
    }
    if (terms.empty()) print("Vocabulary is empty.");
    for (const auto& term : terms) print(term);
}

void CLIRunner::handleVocabAdd(const std::vector<std::string>& terms, bool json) {
    for (const auto& term : terms) {
        auto check = RuleSanitizer::sanitizeVocabularyTerm(term);
        if (auto error = check.error()) throw *error;
    }
    JSONValue::Array list(terms.begin(), terms.end());
    if (auto reply = sendOptionalIPC(IPCCommand::vocabAdd, {{"terms", std::move(list)}})) {
        if (json)
            emitJSONValue(*reply);
        else
            print("Added " + std::to_string(stringElements(*reply, "added").size()) + " vocabulary term(s).");
        return;
    }
    auto store = makeOfflineDictionaryStore();
    auto added = store->addVocabularyTerms(terms);
    auto total = store->vocabulary().size();
    if (json)
        emitJSON(Json{{"added", added}, {"totalCount", total}});
    else
        print("Added " + std::to_string(added.size()) + " vocabulary term(s) (total: " + std::to_string(total) + ").");
}

void CLIRunner::handleVocabRemove(const std::string& term, bool json) {
    bool removed = false;
    if (auto reply = sendOptionalIPC(IPCCommand::vocabRemove, {{"term", term}})) {
        if (json) {
            emitJSONValue(*reply);
            return;
        }
        if (auto object = reply->objectValue()) {
            auto found = object->find("removed");
            if (found != object->end()) removed = found->second.boolValue().value_or(false);
        }
    } else {
        auto store = makeOfflineDictionaryStore();
        removed = store->removeVocabularyTerm(term);
        if (json) {
            emitJSON(Json{{"removed", removed}, {"term", term}, {"totalCount", store->vocabulary().size()}});
            return;
        }
    }
    print(removed ? "Removed '" + term + "' from vocabulary." : "Term '" + term + "' was not in vocabulary.");
}

}  // namespace sayloom
