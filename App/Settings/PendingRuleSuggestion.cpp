/*
 * Carries a suggested dictionary rule between the stored suggestion, its JSON form and the source
 * name shown to the user. Writing and reading JSON mirror each other member by member, so a key
 * changed on one side has to change on the other. Reading is strict: a missing or wrongly typed
 * member throws instead of taking a default. The display name is worked out from the raw source
 * text on demand and is not part of the JSON.
 */
#include "Settings/PendingRuleSuggestion.hpp"

#include <unicode/uchar.h>

#include "Base/Unicode.hpp"
#include "Localization/SLLocalization.hpp"

namespace sayloom {

namespace {

// The search resumes at the cut, so a match formed by joining the two sides is left alone:
// removing "agent:" from "agagent:ent:" gives "agent:". The needle must not be empty, or the loop
// would never end.
std::string removingAll(std::string text, std::string_view needle) {
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at))
        text.erase(at, needle.size());
    return text;
}

// Each word's first character in title case, words being separated by white
// space and line breaks; the rest of the text is taken as it is.
std::string capitalizingWords(std::string_view text) {
    using platform::unicode::CharacterSet;
    std::string out;
    bool atWordStart = true;
    for (char32_t c : platform::unicode::codePoints(text)) {
        if (platform::unicode::contains(CharacterSet::whitespacesAndNewlines, c)) {
            atWordStart = true;
        } else if (atWordStart) {
            // The first character of a word uses up the word start even when it has no title case,
            // so "3d tool" becomes "3d Tool".
            c = static_cast<char32_t>(u_totitle(static_cast<UChar32>(c)));
            atWordStart = false;
        }
        platform::unicode::appendUTF8(out, c);
    }
    return out;
}

}  // namespace

PendingRuleSuggestion PendingRuleSuggestion::from(const PendingSuggestion& suggestion) {
    // Filled by position, so the order here has to follow the struct's members. A suggestion
    // without a reason gets an empty text, which the JSON reader accepts where a missing member
    // would throw.
    return {suggestion.id,
            suggestion.match,
            suggestion.replacement,
            suggestion.preserveCase,
            suggestion.reason.value_or(""),
            suggestion.source,
            suggestion.proposedAt};
}

std::string PendingRuleSuggestion::displayName(std::string_view source) {
    using platform::unicode::CharacterSet;
    // The marker is removed before trimming, so blanks behind it go too: "agent: Codex " becomes
    // "codex". Removal also precedes lowercasing and so matches only a lower-case "agent:".
    const std::string key = platform::unicode::lowercased(
        platform::unicode::trim(removingAll(std::string(source), "agent:"), CharacterSet::whitespacesAndNewlines));
    if (key == "claude-code" || key == "claude") return "Claude Code";
    if (key == "codex") return "Codex";
    if (key == "cursor") return "Cursor";
    if (key == "antigravity" || key == "gemini") return "Antigravity";
    if (key == "history") return SLLocalization::text("settings.dictionary.source.history");
    if (key == "migrated" || key == "v1-migration") return SLLocalization::text("settings.dictionary.source.migrated");
    // An empty key counts as manual, which includes a source that was nothing but "agent:" or
    // blanks.
    if (key == "manual" || key.empty()) return SLLocalization::text("settings.dictionary.source.manual");
    return capitalizingWords(key);
}

Json toJson(const PendingRuleSuggestion& suggestion) {
    return Json{{"id", suggestion.id.string()},
                {"match", suggestion.match},
                {"replacement", suggestion.replacement},
                {"preserveCase", suggestion.preserveCase},
                {"reason", suggestion.reason},
                {"source", suggestion.source},
                {"proposedAt", suggestion.proposedAt.sinceReferenceDate}};
}

Json toJson(const std::vector<PendingRuleSuggestion>& suggestions) {
    Json array = Json::array();
    for (const auto& suggestion : suggestions) array.push_back(toJson(suggestion));
    return array;
}

PendingRuleSuggestion pendingRuleSuggestionFromJson(const Json& json) {
    const Json& object = json_read::object(json, "PendingRuleSuggestion");
    PendingRuleSuggestion out;
    // Returns a reference into the caller's JSON, so nothing is copied until a reader converts the
    // member.
    auto member = [&](const char* key) -> const Json& { return json_read::requiredMember(object, key); };
    out.id = json_read::uuid(member("id"), "id");
    out.match = json_read::string(member("match"), "match");
    out.replacement = json_read::string(member("replacement"), "replacement");
    out.preserveCase = json_read::boolean(member("preserveCase"), "preserveCase");
    out.reason = json_read::string(member("reason"), "reason");
    out.source = json_read::string(member("source"), "source");
    // Stored dates are plain numbers of seconds since 2001-01-01.
    const Json& proposedAt = member("proposedAt");
    // Whole numbers and fractions both pass and become a double; a date written as text is
    // refused.
    if (!proposedAt.is_number())
        throw DecodingError(DecodingError::Kind::typeMismatch,
                            "Expected to decode Double for key \"proposedAt\" but found another value.");
    out.proposedAt = Date{proposedAt.get<double>()};
    return out;
}

std::vector<PendingRuleSuggestion> pendingRuleSuggestionsFromJson(const Json& json) {
    if (!json.is_array())
        throw DecodingError(DecodingError::Kind::typeMismatch, "Expected to decode Array but found another value.");
    std::vector<PendingRuleSuggestion> out;
    out.reserve(json.size());
    // One bad element throws and the whole list is given up; an empty array gives an empty list.
    for (const auto& element : json) out.push_back(pendingRuleSuggestionFromJson(element));
    return out;
}

}  // namespace sayloom
