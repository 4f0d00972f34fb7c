#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Dictionary/DictionaryDocument.hpp"

namespace sayloom {

/// Applies replacement rules to a transcript. Reads no settings, never fails,
/// callable from any thread. The only state it keeps is the compiled form of
/// the last few rule lists, found again by their content, so that the result
/// is always the one a fresh build for the given list gives.
struct ReplacementEngine {
    /// Replaces the leftmost occurrence of any enabled rule (ties to the earlier
    /// rule), then goes on behind the inserted text, until no rule matches.
    /// Matching is a plain substring search by the core's text comparison
    /// (`Dictionary/TextMatching.hpp`): it ignores letter case without a locale
    /// and treats canonically equivalent forms as equal; accents and character
    /// widths count, and an occurrence always covers whole characters.
    static std::string apply(const std::vector<Replacement>& rules, std::string_view text);

    /// The text that replaces one occurrence, with the occurrence's letter case
    /// carried over when the rule asks for it.
    static std::string replacementFor(const Replacement& rule, std::string_view occurrence);
};

}  // namespace sayloom
