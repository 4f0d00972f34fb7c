#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "JSON/JSONCoding.hpp"

namespace sayloom {

/// Where a rule came from.
struct RuleProvenance {
    std::string source;
    std::optional<std::string> reason;
    Date addedAt;
    std::optional<std::string> approvedBy;

    friend bool operator==(const RuleProvenance&, const RuleProvenance&) = default;
};

/// One replacement rule.
struct Replacement {
    Uuid id;
    std::string match;
    std::string replacement;
    bool preserveCase = false;
    bool isEnabled = true;
    std::optional<RuleProvenance> provenance;

    friend bool operator==(const Replacement&, const Replacement&) = default;
};

/// A rule proposed by a coding assistant, waiting for the user.
struct PendingSuggestion {
    Uuid id;
    std::string match;
    std::string replacement;
    bool preserveCase = false;
    std::string source;
    std::optional<std::string> reason;
    Date proposedAt;

    friend bool operator==(const PendingSuggestion&, const PendingSuggestion&) = default;
};

/// How many of each a dictionary document holds.
struct DictionaryCounts {
    std::size_t replacements = 0;
    std::size_t enabledReplacements = 0;
    std::size_t pendingSuggestions = 0;
    std::size_t vocabulary = 0;

    friend bool operator==(const DictionaryCounts&, const DictionaryCounts&) = default;
};

/// The content of "dictionary.json".
struct DictionaryDocument {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    std::vector<std::string> vocabulary;
    std::vector<Replacement> replacements;
    std::vector<PendingSuggestion> pendingSuggestions;

    /// The enabled rules, in document order.
    std::vector<Replacement> activeReplacements() const;

    static JSONEncoder makeJSONEncoder() { return {}; }
    static JSONDecoder makeJSONDecoder() { return {}; }

    /// The encoder's bytes for this document (no trailing line feed).
    std::string encoded() const;
    /// Reads a whole document; the first error anywhere throws `DecodingError`,
    /// with the same text as `dictionaryDocumentFromJson` over the tree that
    /// `JSONDecoder::parse` reads, and nothing else escapes. Numbers past the
    /// range of a double, and dates outside the four-digit years, are errors
    /// (data corrupted). Any thread; each call uses its own parser.
    static DictionaryDocument decode(std::string_view bytes);
    /// `decode(bytes).counts()`, building no record: every check of `decode`
    /// is made in its order, so a document it refuses is refused with the same
    /// `DecodingError`. For readers that only report how many there are.
    /// With `padding`, the bytes after `bytes` in the same buffer that may be
    /// read (never written): enough of them spares a copy of the text.
    static DictionaryCounts count(std::string_view bytes, std::size_t padding = 0);
    /// The padding that spares `count` its copy.
    static constexpr std::size_t countingPadding = 64;

    DictionaryCounts counts() const;

    friend bool operator==(const DictionaryDocument&, const DictionaryDocument&) = default;
};

Json toJson(const RuleProvenance& value);
Json toJson(const Replacement& value);
Json toJson(const PendingSuggestion& value);
Json toJson(const DictionaryDocument& value);

RuleProvenance ruleProvenanceFromJson(const Json& json, const JSONDecoder& decoder);
Replacement replacementFromJson(const Json& json, const JSONDecoder& decoder);
PendingSuggestion pendingSuggestionFromJson(const Json& json, const JSONDecoder& decoder);
DictionaryDocument dictionaryDocumentFromJson(const Json& json, const JSONDecoder& decoder);

/// One rule or suggestion as `toJson` gives it, written straight into a
/// writer: for long lists, where building the tree would cost more than the
/// writing.
void writeJson(platform::JsonStreamWriter& writer, const Replacement& value);
void writeJson(platform::JsonStreamWriter& writer, const PendingSuggestion& value);

/// A list of rules as JSON and back (the settings' "textReplacements" value).
Json toJson(const std::vector<Replacement>& rules);
std::vector<Replacement> replacementsFromJson(const Json& json, const JSONDecoder& decoder);

}  // namespace sayloom
