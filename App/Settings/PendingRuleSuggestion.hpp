#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Dictionary/DictionaryDocument.hpp"

namespace sayloom {

/// A rule proposed by a coding assistant and waiting for the user; it stands
/// for the core suggestion with the same id.
struct PendingRuleSuggestion {
    Uuid id;
    std::string match;
    std::string replacement;
    bool preserveCase = false;
    std::string reason;  // empty when the proposal gave none
    std::string source;  // a coding-assistant tool, "history", a migration or the user
    Date proposedAt;

    friend bool operator==(const PendingRuleSuggestion&, const PendingRuleSuggestion&) = default;

    /// The core suggestion, field by field; an absent reason becomes empty.
    static PendingRuleSuggestion from(const PendingSuggestion& suggestion);

    /// The label of a proposal's origin: "Claude Code", "Codex", "Cursor",
    /// "Antigravity", the localised history, migrated and manual labels, or the
    /// source itself with each word capitalised.
    static std::string displayName(std::string_view source);
};

/// One object with exactly the keys "id", "match", "replacement",
/// "preserveCase", "reason", "source" and "proposedAt" (seconds since
/// 2001-01-01, full precision).
Json toJson(const PendingRuleSuggestion& suggestion);
Json toJson(const std::vector<PendingRuleSuggestion>& suggestions);

/// Every key is required; a missing or mistyped key throws `DecodingError`.
PendingRuleSuggestion pendingRuleSuggestionFromJson(const Json& json);
/// A list fails as a whole when any element fails.
std::vector<PendingRuleSuggestion> pendingRuleSuggestionsFromJson(const Json& json);

}  // namespace sayloom
