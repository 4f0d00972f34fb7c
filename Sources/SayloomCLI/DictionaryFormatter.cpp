/*
 * Turns each dictionary answer into output, choosing first by the output's form and then by who
 * answered. Every public overload begins with one shared check that emits an application's reply
 * as JSON and ends the call, so the JSON branches after it deal only with records of the tool's
 * own store. In the text that remains, listings and some counts are read from the raw reply again
 * instead of from the decoded records. The line helpers append to a buffer owned by the caller,
 * who must clear or reassign it between lines.
 */
#include "DictionaryFormatter.hpp"

namespace sayloom {

namespace {

// A single character, so it may only be added to a `std::string`. Added directly to a string
// literal it would move the pointer instead of joining text, which is why each concatenation using
// it starts from a string.
const char Q = '"';

// The listings' lines are built into one buffer, cleared for each: a thousand
// rules would otherwise cost a handful of strings each.
void appendMatchAndReplacement(std::string& line, const std::string& match, const std::string& replacement) {
    // Closes the bracket that both forms of `appendRuleLine` open before the id, giving for
    // example [id] "teh" -> "the".
    line += "] ";
    line += Q;
    line += match;
    line += Q;
    line += " -> ";
    line += Q;
    line += replacement;
    line += Q;
}

void appendRuleLine(std::string& line, const platform::Uuid& id, const std::string& match,
                    const std::string& replacement) {
    line += '[';
    id.appendTo(line);
    appendMatchAndReplacement(line, match, replacement);
}

// Takes the id as text, for the application's replies: whatever was sent is printed without being
// parsed as a UUID, and a missing id shows as "[]".
void appendRuleLine(std::string& line, const std::string& id, const std::string& match,
                    const std::string& replacement) {
    line += '[';
    line += id;
    appendMatchAndReplacement(line, match, replacement);
}

// Does not clear the line first, so that the full listing can put its indent in front.
void appendSuggestionLine(std::string& line, const PendingSuggestion& suggestion) {
    appendRuleLine(line, suggestion.id, suggestion.match, suggestion.replacement);
    line += " (";
    line += suggestion.source;
    line += ')';
}

Json rulesJson(const std::vector<Replacement>& rules) {
    // Begins as an explicit array so that no rules give [] and not null.
    Json out = Json::array();
    for (const auto& rule : rules) out.push_back(toJson(rule));
    return out;
}

/// How many elements of any kind the application's reply lists under `key`: its
/// count has always been shown as it came, records or not.
std::size_t listedCount(const JSONValue& reply, const char* key) {
    // Every mismatch of shape counts as 0: a reply that is no object, a missing key, a member that
    // is no array. An array of one number and one object counts as 2.
    auto object = reply.objectValue();
    if (!object) return 0;
    auto found = object->find(key);
    if (found == object->end()) return 0;
    auto array = found->second.arrayValue();
    return array ? array->size() : 0;
}

// A missing member and one that is no string both give empty text, so an incomplete element still
// gets its line.
std::string memberString(const JSONValue::Object& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return {};
    return found->second.stringValue().value_or("");
}

}  // namespace

// True means the output is complete and the caller has to return at once, or the answer would be
// printed twice. The template can be defined here because its callers are the overloads below.
template <typename Value>
bool DictionaryFormatter::printedAsItCame(const DictionaryAnswer<Value>& answer) {
    if (!output_.json() || !answer.applicationReply) return false;
    output_.emitJSONValue(*answer.applicationReply);
    return true;
}

void DictionaryFormatter::print(const DictionaryAnswer<ReplacementListing>& answer) {
    if (printedAsItCame(answer)) return;
    const auto& rules = answer.value.replacements;
    const auto& pending = answer.value.pendingSuggestions;
    if (answer.applicationReply) {
        // Missing rules are the sign that only pending suggestions were asked for. An empty list
        // is different: all were asked for and there are no rules.
        printApplicationListing(*answer.applicationReply, !rules);
        return;
    }
    if (output_.json()) {
        // Written token by token, in the layout of `emitJSON`: a tree of a
        // thousand rules would cost more than reading them.
        std::string out;
        // An estimate that saves regrowing the buffer, not a limit: 10 suggestions and 100 rules
        // reserve 256 + 3200 + 40000 = 43456 bytes, and longer texts still fit by growing.
        out.reserve(256 + pending.size() * 320 + (rules ? rules->size() * 400 : 0));
        platform::JsonStreamWriter w(out, {.pretty = true, .escapeSlashes = false});
        w.beginObject();
        w.key("pendingSuggestions");
        w.beginArray();
        for (const auto& suggestion : pending) writeJson(w, suggestion);
        w.endArray();
        // When only pending suggestions were asked for, the key is left out altogether, so a
        // reader can tell "not asked" from an empty array.
        if (rules) {
            w.key("replacements");
            w.beginArray();
            for (const auto& rule : *rules) writeJson(w, rule);
            w.endArray();
        }
        w.endObject();
        output_.emitJSONText(out);
        return;
    }
    std::string line;
    if (!rules) {
        // No return is needed after the message, as the loop then has nothing to go through.
        if (pending.empty()) output_.print("No pending replacement suggestions.");
        for (const auto& suggestion : pending) {
            line.clear();
            appendSuggestionLine(line, suggestion);
            output_.print(line);
        }
        return;
    }
    // Both lists must be empty for this message. With suggestions but no rules, the rule loop
    // prints nothing and the pending block follows.
    if (rules->empty() && pending.empty()) {
        output_.print("No replacement rules configured.");
        return;
    }
    for (const auto& rule : *rules) {
        line.clear();
        appendRuleLine(line, rule.id, rule.match, rule.replacement);
        // Completes a line such as [id] "teh" -> "the" [on, manual]. A rule without provenance is
        // shown as manual.
        line += rule.isEnabled ? " [on, " : " [off, ";
        line += rule.provenance ? rule.provenance->source : "manual";
        line += ']';
        output_.print(line);
    }
    if (!pending.empty()) {
        output_.print("\nPending suggestions (" + std::to_string(pending.size()) + "):");
        for (const auto& suggestion : pending) {
            // Assigning drops the previous line and sets the indent in one step, so there is no
            // separate clear.
            line.assign("  ");
            appendSuggestionLine(line, suggestion);
            output_.print(line);
        }
    }
}

// A missing or oddly shaped "replacements" member does not stop the suggestions from being shown.
// When the reply lists neither, nothing is printed, unlike the store's listing with its messages
// for empty results.
void DictionaryFormatter::printApplicationListing(const JSONValue& reply, bool pendingOnly) {
    auto object = reply.objectValue().value_or(JSONValue::Object{});
    std::string line;
    if (!pendingOnly) {
        auto rules = object.find("replacements");
        if (rules != object.end()) {
            for (const auto& element : rules->second.arrayValue().value_or(JSONValue::Array{})) {
                auto rule = element.objectValue();
                if (!rule) continue;
                line.clear();
                appendRuleLine(line, memberString(*rule, "id"), memberString(*rule, "match"),
                               memberString(*rule, "replacement"));
                output_.print(line);
            }
        }
    }
    auto pending = object.find("pendingSuggestions");
    if (pending == object.end()) return;
    auto suggestions = pending->second.arrayValue();
    if (!suggestions || suggestions->empty()) return;
    // The leading line break sets the heading apart from the rules, so it is dropped when no rules
    // were asked for.
    output_.print(pendingOnly ? "Pending suggestions:" : "\nPending suggestions:");
    for (const auto& element : *suggestions) {
        auto suggestion = element.objectValue();
        if (!suggestion) continue;
        line.clear();
        appendRuleLine(line, memberString(*suggestion, "id"), memberString(*suggestion, "match"),
                       memberString(*suggestion, "replacement"));
        line += " (";
        line += memberString(*suggestion, "source");
        line += ')';
        output_.print(line);
    }
}

void DictionaryFormatter::print(const DictionaryAnswer<ProposalResult>& answer, const ReplacementProposal& proposal) {
    if (printedAsItCame(answer)) return;
    const auto& [status, outcome] = answer.value;
    // Both pointers stay null when there is no outcome, as with the application's answers. The
    // text then falls through to the last branch, which takes its words from `proposal`.
    const Replacement* rule = outcome ? outcome->appliedImmediately() : nullptr;
    const PendingSuggestion* suggestion = outcome ? outcome->queuedPending() : nullptr;
    if (output_.json()) {
        Json out{{"status", status}};
        if (rule) out["rule"] = toJson(*rule);
        if (suggestion) out["suggestion"] = toJson(*suggestion);
        output_.emitJSON(out);
    } else if (rule) {
        output_.print("Applied replacement [" + rule->id.string() + "]: " + Q + rule->match + Q + " -> " + Q +
                      rule->replacement + Q);
    } else if (suggestion) {
        output_.print("Queued pending suggestion [" + suggestion->id.string() + "]: " + Q + suggestion->match + Q +
                      " -> " + Q + suggestion->replacement + Q);
    } else {
        // With the status "proposed" this reads: Replacement proposed: "teh" -> "the".
        output_.print("Replacement " + status + ": " + Q + proposal.match + Q + " -> " + Q + proposal.replacement + Q);
    }
}

void DictionaryFormatter::print(const DictionaryAnswer<ApprovedSuggestions>& answer) {
    if (printedAsItCame(answer)) return;
    const auto& approved = answer.value.approved;
    if (output_.json()) {
        output_.emitJSON(Json{{"approved", rulesJson(approved)}});
        return;
    }
    // The application's count is taken from its reply, not from the decoded records: a reply
    // listing 3 elements says 3 even if fewer of them became records.
    auto count = answer.fromApplication() ? listedCount(*answer.applicationReply, "approved") : approved.size();
    output_.print("Approved " + std::to_string(count) + " replacement suggestion(s).");
}

void DictionaryFormatter::print(const DictionaryAnswer<RemovedReplacements>& answer) {
    if (printedAsItCame(answer)) return;
    const auto& removed = answer.value.removed;
    if (output_.json()) {
        output_.emitJSON(Json{{"removed", rulesJson(removed)}});
        return;
    }
    // Counted as for approvals: the elements the reply lists, or the store's records.
    auto count = answer.fromApplication() ? listedCount(*answer.applicationReply, "removed") : removed.size();
    output_.print("Removed " + std::to_string(count) + " replacement rule(s).");
}

void DictionaryFormatter::print(const DictionaryAnswer<VocabularyListing>& answer) {
    if (printedAsItCame(answer)) return;
    const auto& terms = answer.value.vocabulary;
    if (output_.json()) {
        output_.emitJSON(Json{{"vocabulary", terms}});
        return;
    }
    if (terms.empty()) output_.print("Vocabulary is empty.");
    for (const auto& term : terms) output_.print(term);
}

void DictionaryFormatter::print(const DictionaryAnswer<VocabularyAddition>& answer) {
    if (printedAsItCame(answer)) return;
    const auto& [added, totalCount] = answer.value;
    if (output_.json()) {
        Json out{{"added", added}};
        // An unknown total is left out of the JSON, so it cannot be mistaken for 0.
        if (totalCount) out["totalCount"] = *totalCount;
        output_.emitJSON(out);
        return;
    }
    std::string line = "Added " + std::to_string(added.size()) + " vocabulary term(s)";
    // The application's answer has always been shown without its total.
    if (totalCount && !answer.fromApplication()) line += " (total: " + std::to_string(*totalCount) + ")";
    // The full stop is added last so that it closes the line with or without the total, as in
    // "Added 2 vocabulary term(s) (total: 40)."
    output_.print(line + ".");
}

void DictionaryFormatter::print(const DictionaryAnswer<VocabularyRemoval>& answer) {
    if (printedAsItCame(answer)) return;
    const auto& removal = answer.value;
    if (output_.json()) {
        Json out{{"removed", removal.removed}, {"term", removal.term}};
        if (removal.totalCount) out["totalCount"] = *removal.totalCount;
        output_.emitJSON(out);
        return;
    }
    // A term that was not there is a normal answer with its own sentence, not an error.
    output_.print(removal.removed ? "Removed '" + removal.term + "' from vocabulary."
                                  : "Term '" + removal.term + "' was not in vocabulary.");
}

}  // namespace sayloom
