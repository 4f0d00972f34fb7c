/*
 * Converts a dictionary of vocabulary, replacement rules and pending suggestions to JSON and back,
 * and counts its entries straight from the bytes. `decode` and `count` each parse first, then walk
 * the result through a view, so the same templates run whichever parser delivered it. `decode`
 * ends in the read functions, which build values; `count` ends in the check functions, which build
 * none. These two sets must change together, or the two would accept different files. Writing also
 * exists twice, as trees through `toJson` and as text through `writeJson` and `encoded`, and a new
 * member has to be added to both.
 */
#include "Dictionary/DictionaryDocument.hpp"

#include "JSON/SimdJSON.hpp"

namespace sayloom {

// Copies the enabled rules in their stored order, so rules A, B (disabled), C give A, C. The
// result is independent of the document: later edits to one do not show in the other.
std::vector<Replacement> DictionaryDocument::activeReplacements() const {
    std::vector<Replacement> out;
    for (const auto& r : replacements)
        if (r.isEnabled) out.push_back(r);
    return out;
}

Json toJson(const RuleProvenance& value) {
    Json j = {{"source", value.source}, {"addedAt", JSONEncoder::encodeDate(value.addedAt)}};
    // An unset optional leaves its key out instead of writing a null, here and in the other
    // writers. When the file is read back, the optional lookup finds no member and the field stays
    // unset.
    if (value.reason) j["reason"] = *value.reason;
    if (value.approvedBy) j["approvedBy"] = *value.approvedBy;
    return j;
}

Json toJson(const Replacement& value) {
    Json j = {{"id", value.id.string()},
              {"match", value.match},
              {"replacement", value.replacement},
              {"preserveCase", value.preserveCase},
              {"isEnabled", value.isEnabled}};
    if (value.provenance) j["provenance"] = toJson(*value.provenance);
    return j;
}

Json toJson(const PendingSuggestion& value) {
    Json j = {{"id", value.id.string()},          {"match", value.match},
              {"replacement", value.replacement}, {"preserveCase", value.preserveCase},
              {"source", value.source},           {"proposedAt", JSONEncoder::encodeDate(value.proposedAt)}};
    if (value.reason) j["reason"] = *value.reason;
    return j;
}

Json toJson(const std::vector<Replacement>& rules) {
    // Starting from an explicit array makes an empty rule list come out as [], not as null, which
    // the readers would not take for a list.
    Json a = Json::array();
    for (const auto& r : rules) a.push_back(toJson(r));
    return a;
}

// All four members are written even when their lists are empty, although the reader can do without
// each of them.
Json toJson(const DictionaryDocument& value) {
    Json suggestions = Json::array();
    for (const auto& s : value.pendingSuggestions) suggestions.push_back(toJson(s));
    return Json{{"version", value.version},
                {"vocabulary", value.vocabulary},
                {"replacements", toJson(value.replacements)},
                {"pendingSuggestions", suggestions}};
}

namespace {

// The readers, written once for the tree that the public functions take and
// for the simdjson document that `decode` reads; the order of the checks sets
// which error a document with several faults reports.

template <class View>
RuleProvenance readProvenance(const View& json) {
    using R = JSONReader<View>;
    R::requireObject(json, "provenance");
    // The names bind by position: the first variable receives the member called by the first
    // string, and so on. Reordering one list without the other would still compile and put the
    // wrong text into a field.
    auto [source, reason, addedAt, approvedBy] =
        R::members(json, std::array<std::string_view, 4>{"source", "reason", "addedAt", "approvedBy"});
    RuleProvenance p;
    p.source = R::string(R::required(source, "source"), "source");
    if (auto v = R::optional(reason)) p.reason = R::string(*v, "reason");
    p.addedAt = R::date(R::required(addedAt, "addedAt"));
    if (auto v = R::optional(approvedBy)) p.approvedBy = R::string(*v, "approvedBy");
    return p;
}

template <class View>
Replacement readReplacement(const View& json) {
    using R = JSONReader<View>;
    R::requireObject(json, "a replacement");
    auto [id, match, replacement, preserveCase, isEnabled, provenance] = R::members(
        json, std::array<std::string_view, 6>{"id", "match", "replacement", "preserveCase", "isEnabled", "provenance"});
    Replacement r;
    // A rule gets no defaults: all members but `provenance` go through `required`. A suggestion is
    // read more leniently, so the two readers cannot simply be merged.
    r.id = R::uuid(R::required(id, "id"), "id");
    r.match = R::string(R::required(match, "match"), "match");
    r.replacement = R::string(R::required(replacement, "replacement"), "replacement");
    r.preserveCase = R::boolean(R::required(preserveCase, "preserveCase"), "preserveCase");
    r.isEnabled = R::boolean(R::required(isEnabled, "isEnabled"), "isEnabled");
    if (auto v = R::optional(provenance)) r.provenance = readProvenance(*v);
    return r;
}

template <class View>
PendingSuggestion readSuggestion(const View& json) {
    using R = JSONReader<View>;
    R::requireObject(json, "a pending suggestion");
    auto [id, match, replacement, preserveCase, source, reason, proposedAt] =
        R::members(json, std::array<std::string_view, 7>{"id", "match", "replacement", "preserveCase", "source",
                                                         "reason", "proposedAt"});
    PendingSuggestion s;
    // Proposals written by hand or by older tools may leave out everything but
    // the two texts; the rest gets the defaults of a fresh proposal.
    auto givenId = R::optional(id);
    // The random id is made at each read, so decoding the same bytes twice gives such a suggestion
    // two different ids. It becomes stable only once the decoded document has been written out,
    // because `encoded` stores the id.
    s.id = givenId ? R::uuid(*givenId, "id") : Uuid::random();
    s.match = R::string(R::required(match, "match"), "match");
    s.replacement = R::string(R::required(replacement, "replacement"), "replacement");
    auto preserve = R::optional(preserveCase);
    s.preserveCase = preserve ? R::boolean(*preserve, "preserveCase") : false;
    auto givenSource = R::optional(source);
    s.source = givenSource ? R::string(*givenSource, "source") : "agent:unknown";
    if (auto v = R::optional(reason)) s.reason = R::string(*v, "reason");
    auto proposed = R::optional(proposedAt);
    // A missing date becomes the moment of this read, not that of the proposal, and like a
    // generated id it changes with every read until the document is saved.
    s.proposedAt = proposed ? R::date(*proposed) : Date::now();
    return s;
}

template <class View>
std::vector<Replacement> readReplacements(const View& json) {
    std::vector<Replacement> out;
    // Elements are appended in file order, and an error in one of them ends the whole read; no
    // rule is skipped to save the rest.
    JSONReader<View>::appendElements(json, "replacements", out, readReplacement<View>);
    return out;
}

template <class View>
DictionaryDocument readDocument(const View& json) {
    using R = JSONReader<View>;
    R::requireObject(json, "the dictionary document");
    auto [version, vocabulary, replacements, pendingSuggestions] = R::members(
        json, std::array<std::string_view, 4>{"version", "vocabulary", "replacements", "pendingSuggestions"});
    DictionaryDocument d;
    auto givenVersion = R::optional(version);
    // Only the version falls back to a value; absent lists stay empty. An input of {} therefore
    // decodes to version 1 with no vocabulary, rules or suggestions.
    d.version = givenVersion ? R::integer(*givenVersion, "version") : 1;
    if (auto v = R::optional(vocabulary))
        R::appendElements(*v, "vocabulary", d.vocabulary,
                          [](const View& term) { return R::string(term, "vocabulary"); });
    if (auto v = R::optional(replacements)) d.replacements = readReplacements(*v);
    if (auto v = R::optional(pendingSuggestions))
        R::appendElements(*v, "pendingSuggestions", d.pendingSuggestions, readSuggestion<View>);
    return d;
}

// The counting reader: the checks of the readers above, in their order,
// keeping only how many there are. Strings are looked at, never copied; ids
// and dates are read as the readers read them, since a malformed one is an
// error of the whole file.

template <class View>
void checkProvenance(const View& json) {
    using R = JSONReader<View>;
    // Mirrors `readProvenance` check by check. A rule added to one and not to the other would let
    // `count` accept a file that `decode` refuses, or the reverse.
    R::requireObject(json, "provenance");
    auto [source, reason, addedAt, approvedBy] =
        R::members(json, std::array<std::string_view, 4>{"source", "reason", "addedAt", "approvedBy"});
    R::requireString(R::required(source, "source"), "source");
    if (auto v = R::optional(reason)) R::requireString(*v, "reason");
    (void)R::date(R::required(addedAt, "addedAt"));
    if (auto v = R::optional(approvedBy)) R::requireString(*v, "approvedBy");
}

/// Whether the rule is enabled.
template <class View>
bool checkReplacement(const View& json) {
    using R = JSONReader<View>;
    R::requireObject(json, "a replacement");
    auto [id, match, replacement, preserveCase, isEnabled, provenance] = R::members(
        json, std::array<std::string_view, 6>{"id", "match", "replacement", "preserveCase", "isEnabled", "provenance"});
    (void)R::uuid(R::required(id, "id"), "id");
    R::requireString(R::required(match, "match"), "match");
    R::requireString(R::required(replacement, "replacement"), "replacement");
    (void)R::boolean(R::required(preserveCase, "preserveCase"), "preserveCase");
    // Kept in a variable because the provenance still has to be checked. Returning early for a
    // disabled rule would let a malformed provenance pass unnoticed.
    const bool enabled = R::boolean(R::required(isEnabled, "isEnabled"), "isEnabled");
    if (auto v = R::optional(provenance)) checkProvenance(*v);
    return enabled;
}

template <class View>
void checkSuggestion(const View& json) {
    using R = JSONReader<View>;
    R::requireObject(json, "a pending suggestion");
    auto [id, match, replacement, preserveCase, source, reason, proposedAt] =
        R::members(json, std::array<std::string_view, 7>{"id", "match", "replacement", "preserveCase", "source",
                                                         "reason", "proposedAt"});
    // Where `readSuggestion` would invent an id, a date or a source, nothing is needed here:
    // absent members are passed over, and present ones must still be well formed.
    if (auto v = R::optional(id)) (void)R::uuid(*v, "id");
    R::requireString(R::required(match, "match"), "match");
    R::requireString(R::required(replacement, "replacement"), "replacement");
    if (auto v = R::optional(preserveCase)) (void)R::boolean(*v, "preserveCase");
    if (auto v = R::optional(source)) R::requireString(*v, "source");
    if (auto v = R::optional(reason)) R::requireString(*v, "reason");
    if (auto v = R::optional(proposedAt)) (void)R::date(*v);
}

/// Calls `check` with each element of the array `value` and returns how many
/// there are; a value that is no array is a type mismatch for `key`.
template <class View, class Check>
std::size_t countElements(const View& value, const char* key, Check&& check) {
    // Tested before any element is visited: for "replacements", [] gives 0 while {} throws.
    if (!value.isArray()) throw DecodingError::typeMismatch(key, "an array");
    std::size_t count = 0;
    value.forEachElement([&](const View& element) {
        check(element);
        ++count;
    });
    return count;
}

template <class View>
DictionaryCounts countDocument(const View& json) {
    using R = JSONReader<View>;
    R::requireObject(json, "the dictionary document");
    auto [version, vocabulary, replacements, pendingSuggestions] = R::members(
        json, std::array<std::string_view, 4>{"version", "vocabulary", "replacements", "pendingSuggestions"});
    DictionaryCounts counts;
    if (auto v = R::optional(version)) (void)R::integer(*v, "version");
    if (auto v = R::optional(vocabulary))
        counts.vocabulary =
            countElements(*v, "vocabulary", [](const View& term) { R::requireString(term, "vocabulary"); });
    // Two tallies come from one pass: `countElements` returns the number of all rules, and the
    // lambda adds the enabled ones through its reference to `counts`. Three rules with one
    // disabled give 3 and 2.
    if (auto v = R::optional(replacements))
        counts.replacements = countElements(*v, "replacements", [&](const View& rule) {
            if (checkReplacement(rule)) ++counts.enabledReplacements;
        });
    if (auto v = R::optional(pendingSuggestions))
        counts.pendingSuggestions = countElements(*v, "pendingSuggestions", checkSuggestion<View>);
    return counts;
}

}  // namespace

// The decoder argument of this and the following functions has no influence on the result; how
// dates and ids are read is settled by the reader templates.
RuleProvenance ruleProvenanceFromJson(const Json& json, const JSONDecoder&) {
    return readProvenance(JsonTreeView(json));
}

Replacement replacementFromJson(const Json& json, const JSONDecoder&) { return readReplacement(JsonTreeView(json)); }

PendingSuggestion pendingSuggestionFromJson(const Json& json, const JSONDecoder&) {
    return readSuggestion(JsonTreeView(json));
}

std::vector<Replacement> replacementsFromJson(const Json& json, const JSONDecoder&) {
    return readReplacements(JsonTreeView(json));
}

DictionaryDocument dictionaryDocumentFromJson(const Json& json, const JSONDecoder&) {
    return readDocument(JsonTreeView(json));
}

// Members go in sorted key order: the layout of `toJson` written by a writer
// of trees.
void writeJson(platform::JsonStreamWriter& w, const Replacement& r) {
    // The sorted order is kept by hand, so a new member must be inserted at its alphabetical
    // place: "provenance" stands after "preserveCase" and before "replacement".
    w.beginObject();
    w.key("id"), w.string(r.id.string());
    w.key("isEnabled"), w.boolean(r.isEnabled);
    w.key("match"), w.string(r.match);
    w.key("preserveCase"), w.boolean(r.preserveCase);
    if (const auto& p = r.provenance) {
        w.key("provenance");
        w.beginObject();
        // `toJson` formats this date with `JSONEncoder::encodeDate`; both calls must give the same
        // text for the two layouts to agree.
        w.key("addedAt"), w.string(platform::formatISO8601(p->addedAt));
        if (p->approvedBy) w.key("approvedBy"), w.string(*p->approvedBy);
        if (p->reason) w.key("reason"), w.string(*p->reason);
        w.key("source"), w.string(p->source);
        w.endObject();
    }
    w.key("replacement"), w.string(r.replacement);
    w.endObject();
}

void writeJson(platform::JsonStreamWriter& w, const PendingSuggestion& s) {
    w.beginObject();
    w.key("id"), w.string(s.id.string());
    w.key("match"), w.string(s.match);
    w.key("preserveCase"), w.boolean(s.preserveCase);
    w.key("proposedAt"), w.string(platform::formatISO8601(s.proposedAt));
    if (s.reason) w.key("reason"), w.string(*s.reason);
    w.key("replacement"), w.string(s.replacement);
    w.key("source"), w.string(s.source);
    w.endObject();
}

// The file is rewritten at every change; writing it token by token keeps that
// cheap beside the flush to disk.
std::string DictionaryDocument::encoded() const {
    std::string out;
    // A rough guess that avoids repeated growth, not a limit: 10 rules and 2 suggestions reserve
    // 256 + 3200 + 512 = 3968 bytes. Vocabulary is not counted in, and longer content just makes
    // the string grow.
    out.reserve(256 + replacements.size() * 320 + pendingSuggestions.size() * 256);
    platform::JsonStreamWriter w(out);
    w.beginObject();
    // The top level follows the sorted order too, which is why the suggestions come first and
    // "version" precedes "vocabulary".
    w.key("pendingSuggestions");
    w.beginArray();
    for (const auto& s : pendingSuggestions) writeJson(w, s);
    w.endArray();
    w.key("replacements");
    w.beginArray();
    for (const auto& r : replacements) writeJson(w, r);
    w.endArray();
    w.key("version"), w.integer(version);
    w.key("vocabulary");
    w.beginArray();
    for (const auto& term : vocabulary) w.string(term);
    w.endArray();
    w.endObject();
    return out;
}

DictionaryDocument DictionaryDocument::decode(std::string_view bytes) {
    // The file is read at every start of the tool, and simdjson reads it many
    // times faster than the tree parser. What simdjson refuses, the tree parser
    // reads again: it gives the error text for a file that is not JSON, and
    // reads the few forms that only it accepts, so every file reads as before.
    SimdJSONParser parser;
    // Only a failed parse leads to the second parser. Once simdjson has delivered a root, an error
    // thrown by `readDocument` goes straight to the caller, since the file was valid JSON with
    // wrong content.
    if (auto root = parser.parse(bytes)) return readDocument(*root);
    auto tree = makeJSONDecoder().parse(bytes);
    return readDocument(JsonTreeView(tree));
}

// simdjson may read some bytes past the end of its input. Callers can size their buffers by
// `countingPadding`, so if the parser ever needs more than that, the build stops here instead of a
// read running beyond the buffer.
static_assert(DictionaryDocument::countingPadding >= SimdJSONParser::paddingNeeded);

// `padding` tells the parser how many bytes the caller's buffer has after the end of `bytes`; the
// tree parser is given only the text itself. No document is built, so the cost of copying strings
// is avoided.
DictionaryCounts DictionaryDocument::count(std::string_view bytes, std::size_t padding) {
    // The parsers of `decode`, in its order, so that the same files read.
    SimdJSONParser parser;
    if (auto root = parser.parse(bytes, padding)) return countDocument(*root);
    auto tree = makeJSONDecoder().parse(bytes);
    return countDocument(JsonTreeView(tree));
}

DictionaryCounts DictionaryDocument::counts() const {
    // The initializers must follow the declaration order of the fields. `enabledReplacements` is
    // not named, so it starts from its default, or zero if it has none, and the loop below counts
    // it up.
    DictionaryCounts out{.replacements = replacements.size(),
                         .pendingSuggestions = pendingSuggestions.size(),
                         .vocabulary = vocabulary.size()};
    for (const auto& rule : replacements)
        if (rule.isEnabled) ++out.enabledReplacements;
    return out;
}

}  // namespace sayloom
