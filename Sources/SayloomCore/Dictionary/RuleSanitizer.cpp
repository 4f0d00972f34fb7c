/*
 * Decides whether a proposed replacement rule, annotation or vocabulary term can be accepted, and
 * words the refusal when it cannot. Checks run in a fixed order and stop at the first failure,
 * which comes back as an error value; a rule or term that passes comes back trimmed, with its
 * letter case kept. Raw text goes through the character check first, since trimming would hide a
 * newline at either end. Shell commands are then looked for as plain substrings, by regular
 * expressions and by reading the options of `rm` word by word. The patterns and the blocked words
 * are built at first use and never change afterwards.
 */
#include "Dictionary/RuleSanitizer.hpp"

#include <unicode/uchar.h>

#include <cstdio>

#include "Base/RegularExpression.hpp"
#include "Base/Unicode.hpp"

namespace sayloom {

namespace uni = platform::unicode;
using platform::RegularExpression;

// MARK: - RuleSanitizationError

RuleSanitizationError::RuleSanitizationError(Kind kind, std::int64_t length, std::string text, std::string detail)
    : kind_(kind), length_(length), text_(std::move(text)), detail_(std::move(detail)) {
    // The description is composed once, here, from the fields just initialised. Lengths count
    // user-perceived characters, although the messages say "chars".
    auto n = std::to_string(length_);
    switch (kind_) {
        case Kind::matchTooShort:
            description_ = "Match phrase is too short (" + n + " chars; minimum is " +
                           std::to_string(RuleSanitizer::minMatchLength) + ").";
            break;
        case Kind::matchTooLong:
            description_ = "Match phrase is too long (" + n + " chars; maximum is " +
                           std::to_string(RuleSanitizer::maxMatchLength) + ").";
            break;
        case Kind::replacementTooShort:
            description_ = "Replacement text is too short (" + n + " chars; minimum is " +
                           std::to_string(RuleSanitizer::minReplacementLength) + ").";
            break;
        case Kind::replacementTooLong:
            description_ = "Replacement text is too long (" + n + " chars; maximum is " +
                           std::to_string(RuleSanitizer::maxReplacementLength) + ").";
            break;
        case Kind::disallowedCharacters:
            // With the field "match" and the detail "newline" this reads "Disallowed characters in
            // match: newline."
            description_ = "Disallowed characters in " + text_ + ": " + detail_ + ".";
            break;
        case Kind::shellMetacharacterInReplacement:
            description_ = "Replacement contains disallowed shell token '" + text_ + "'.";
            break;
        case Kind::stopwordOrDangerousVerbMatch:
            description_ = "Match '" + text_ + "' is a blocked stopword or dangerous CLI verb.";
            break;
        case Kind::duplicateReplacement:
            description_ = "A replacement rule matching '" + text_ + "' already exists.";
            break;
        case Kind::duplicatePendingSuggestion:
            description_ = "A pending suggestion matching '" + text_ + "' already exists.";
            break;
    }
}

// The factories fill only what their message prints: the length kinds leave both strings empty,
// the others pass a length of 0.
RuleSanitizationError RuleSanitizationError::matchTooShort(std::int64_t length) {
    return {Kind::matchTooShort, length, {}, {}};
}
RuleSanitizationError RuleSanitizationError::matchTooLong(std::int64_t length) {
    return {Kind::matchTooLong, length, {}, {}};
}
RuleSanitizationError RuleSanitizationError::replacementTooShort(std::int64_t length) {
    return {Kind::replacementTooShort, length, {}, {}};
}
RuleSanitizationError RuleSanitizationError::replacementTooLong(std::int64_t length) {
    return {Kind::replacementTooLong, length, {}, {}};
}
RuleSanitizationError RuleSanitizationError::disallowedCharacters(std::string field, std::string detail) {
    return {Kind::disallowedCharacters, 0, std::move(field), std::move(detail)};
}
RuleSanitizationError RuleSanitizationError::shellMetacharacterInReplacement(std::string token) {
    return {Kind::shellMetacharacterInReplacement, 0, std::move(token), {}};
}
RuleSanitizationError RuleSanitizationError::stopwordOrDangerousVerbMatch(std::string word) {
    return {Kind::stopwordOrDangerousVerbMatch, 0, std::move(word), {}};
}
RuleSanitizationError RuleSanitizationError::duplicateReplacement(std::string match) {
    return {Kind::duplicateReplacement, 0, std::move(match), {}};
}
RuleSanitizationError RuleSanitizationError::duplicatePendingSuggestion(std::string match) {
    return {Kind::duplicatePendingSuggestion, 0, std::move(match), {}};
}

std::string RuleSanitizationError::code() const {
    switch (kind_) {
        case Kind::matchTooShort: return "match_too_short";
        case Kind::matchTooLong: return "match_too_long";
        case Kind::replacementTooShort: return "replacement_too_short";
        case Kind::replacementTooLong: return "replacement_too_long";
        case Kind::disallowedCharacters: return "disallowed_characters";
        case Kind::shellMetacharacterInReplacement: return "shell_metacharacter";
        case Kind::stopwordOrDangerousVerbMatch: return "blocked_match_word";
        case Kind::duplicateReplacement: return "duplicate_replacement";
        case Kind::duplicatePendingSuggestion: return "duplicate_pending_suggestion";
    }
    // Reached only by a value outside the enumeration; each named kind returns above.
    return "";
}

// MARK: - RuleSanitizer

namespace {

std::string sanitizerTrimmed(std::string_view text) {
    return uni::trim(text, uni::CharacterSet::whitespacesAndNewlines);
}

// Counts grapheme clusters, so "e" followed by a combining acute accent is 1, not 2 scalars or 3
// bytes.
std::int64_t length(std::string_view text) { return static_cast<std::int64_t>(uni::graphemeCount(text)); }

// Lower-cased and composed, so that canonically equivalent matches compare equal.
std::string matchKey(std::string_view trimmedText) { return uni::nfc(uni::lowercased(trimmedText)); }

// Pads to at least four hex digits: 0x07 gives "0007", 0xE0001 gives "E0001". A 32-bit value needs
// at most eight digits and the terminator, so the buffer cannot overflow.
std::string scalarDetail(const char* prefix, char32_t c) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
    return std::string(prefix) + hex;
}

// Why a rule's text may not hold `c`, or nothing when it may.
std::optional<std::string> disallowedCharacterDetail(char32_t c) {
    // Newline and null lie inside the control range tested below, so they must come first to keep
    // their own wording. A tab has no such case and is refused as "control character U+0009".
    if (c == 0x0A || c == 0x0D) return "newline";
    if (c == 0x00) return "null byte";
    if (c <= 0x1F || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
        return scalarDetail("control character U+", c);
    // Covers the embedding, override and isolate controls. The plain direction mark U+200E is
    // outside both ranges; only `validateProposalAnnotation` refuses it.
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return scalarDetail("BiDi override U+", c);
    // Flag emoji of regions such as Scotland are spelled with these tag characters, so they are
    // refused as well.
    if (c >= 0xE0000 && c <= 0xE007F) return scalarDetail("Unicode tag character U+", c);
    return std::nullopt;
}

// The shell patterns run on the lower-cased text and ignore case themselves too.
struct ShellPattern {
    // Searched as a bare substring, even inside a longer word; the expression adds other spacings
    // but wants a word boundary in front. `token` is the name reported for either hit.
    std::string_view literal;
    RegularExpression expression;
    std::string_view token;
};

// "rm  -rvf" with two spaces misses the literal but meets the first expression. That expression
// wants r before f, so "-fr" and separate flags are left to `removesRecursivelyWithForce`.
const std::array<ShellPattern, 4>& shellPatterns() {
    static const std::array<ShellPattern, 4> patterns{{
        {"rm -rf", RegularExpression(R"((?i)\brm\s+-[a-z]*r[a-z]*f\b)"), "rm -rf"},
        {"sh -c", RegularExpression(R"((?i)\bsh\s+-c\b)"), "sh -c"},
        {"curl ", RegularExpression(R"((?i)\bcurl[ \t])"), "curl "},
        {"bash ", RegularExpression(R"((?i)\bbash[ \t])"), "bash "},
    }};
    return patterns;
}

// rm with the words that follow it on its command line.
const RegularExpression& rmInvocationPattern() {
    // Group 1 holds everything behind "rm", blanks included: "rm -r x -f" gives " -r x -f". At
    // least one blank must follow, so "rmdir" does not match.
    static const RegularExpression pattern(R"((?i)\brm((?:\s+\S+)+))");
    return pattern;
}

bool isLongOption(const icu::UnicodeString& word, const char16_t* name) {
    // rm takes any unambiguous prefix of a long option ("--rec", "--f").
    icu::UnicodeString full(name);
    // The test runs from the full name to the word: "--rec" passes for "--recursive",
    // "--recursively" does not. The minimum of 3 keeps a bare "--", a prefix of every long option,
    // from counting.
    return word.length() >= 3 && full.startsWith(word);
}

// Recursive and forced removal in any spelling of the flags: "-rf", "-fr",
// "-r -f", "-f -v -R", "--recursive --force", also after the operands, since
// rm reads options wherever they stand until "--".
bool removesRecursivelyWithForce(const icu::UnicodeString& lowered) {
    bool found = false;
    rmInvocationPattern().forEachMatch(lowered, [&](const icu::RegexMatcher& m) {
        // ICU calls do nothing when the status already holds a failure, so it starts at zero for
        // each match. A group that cannot be read is skipped.
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString words = m.group(1, status);
        if (U_FAILURE(status)) return true;
        bool recursive = false, force = false;
        // Indexes count UTF-16 units; `moveIndex32` steps over whole code points, so a surrogate
        // pair is never split.
        std::int32_t i = 0, n = words.length();
        while (i < n) {
            while (i < n && u_isUWhiteSpace(words.char32At(i))) i = words.moveIndex32(i, 1);
            std::int32_t start = i;
            while (i < n && !u_isUWhiteSpace(words.char32At(i))) i = words.moveIndex32(i, 1);
            if (start == i) break;
            icu::UnicodeString word = words.tempSubStringBetween(start, i);
            if (word == u"--") break;
            // Long options must be told apart before short ones: read as a cluster of letters,
            // "--force" holds both an r and an f and would count as both flags.
            if (word.startsWith(u"--")) {
                recursive = recursive || isLongOption(word, u"--recursive");
                force = force || isLongOption(word, u"--force");
            } else if (word.length() > 1 && word[0] == u'-') {
                // The text is already lower-cased, so "-R" arrives as "-r". A lone "-" is an
                // operand and is left out by the length test.
                recursive = recursive || word.indexOf(u'r') >= 0;
                force = force || word.indexOf(u'f') >= 0;
            }
        }
        // For "rm -r build --fo", "-r" sets the first flag, "build" neither, and "--fo" the
        // second. `found` is overwritten at each match, so the search has to end at the first hit.
        found = recursive && force;
        return !found;
    });
    return found;
}

}  // namespace

// Compared with the whole match key, so "the" is blocked but "the team" is not. New entries must
// be lower-case and composed, or no key will equal them.
const std::unordered_set<std::string>& RuleSanitizer::blockedExactMatchWords() {
    static const std::unordered_set<std::string> words{"the", "and",  "for", "not", "is", "to", "in", "of",
                                                       "rm",  "sudo", "git", "ssh", "cd", "mv", "cp", "chmod"};
    return words;
}

// Reports the first refused character only. `field` is just the label used in the message.
std::optional<RuleSanitizationError> RuleSanitizer::validateAllowedCharacters(std::string_view text,
                                                                              std::string_view field) {
    for (char32_t c : uni::codePoints(text)) {
        if (auto detail = disallowedCharacterDetail(c))
            return RuleSanitizationError::disallowedCharacters(std::string(field), std::move(*detail));
    }
    return std::nullopt;
}

// Returns the token's fixed name, not the text found: "RM  -Fr" is reported as "rm -rf". The
// literal tokens are compared with the text as given, letter case included.
std::optional<std::string> RuleSanitizer::detectShellMetacharacter(std::string_view text) {
    for (auto token : literalShellTokens) {
        if (text.find(token) != std::string_view::npos) return std::string(token);
    }
    std::string loweredUTF8 = uni::lowercased(text);
    icu::UnicodeString lowered = uni::toUTF16(loweredUTF8);
    for (const auto& pattern : shellPatterns()) {
        if (loweredUTF8.find(pattern.literal) != std::string::npos || pattern.expression.containsMatch(lowered)) {
            return std::string(pattern.token);
        }
        // Tied to the first pattern by its token text; changing that token in `shellPatterns`
        // would switch this check off.
        if (pattern.token == "rm -rf" && removesRecursivelyWithForce(lowered)) return std::string(pattern.token);
    }
    return std::nullopt;
}

SanitizationResult<SanitizedRule> RuleSanitizer::validate(std::string_view match, std::string_view replacement,
                                                          const std::vector<Replacement>& existingReplacements,
                                                          const std::vector<PendingSuggestion>& existingPending) {
    if (auto error = validateAllowedCharacters(match, "match")) return *error;
    if (auto error = validateAllowedCharacters(replacement, "replacement")) return *error;

    std::string trimmedMatch = sanitizerTrimmed(match);
    std::string trimmedReplacement = sanitizerTrimmed(replacement);

    // Measured after trimming, so blanks around a phrase neither help it reach the minimum nor
    // push it over the maximum.
    auto matchLength = length(trimmedMatch);
    if (matchLength < minMatchLength) return RuleSanitizationError::matchTooShort(matchLength);
    if (matchLength > maxMatchLength) return RuleSanitizationError::matchTooLong(matchLength);
    auto replacementLength = length(trimmedReplacement);
    if (replacementLength < minReplacementLength) return RuleSanitizationError::replacementTooShort(replacementLength);
    if (replacementLength > maxReplacementLength) return RuleSanitizationError::replacementTooLong(replacementLength);

    // Takes the untrimmed replacement: "curl " is matched by its trailing space, which trimming
    // would remove.
    if (auto token = detectShellMetacharacter(replacement)) {
        return RuleSanitizationError::shellMetacharacterInReplacement(*token);
    }

    // The key serves comparison only; errors and the result carry the trimmed match as it was
    // typed.
    std::string key = matchKey(trimmedMatch);
    if (blockedExactMatchWords().contains(key))
        return RuleSanitizationError::stopwordOrDangerousVerbMatch(trimmedMatch);
    // Disabled rules count as duplicates too. Stored matches get the same trimming and folding, so
    // " Foo" and "foo" collide. A match both stored and pending is reported as a stored one.
    for (const auto& rule : existingReplacements) {
        if (matchKey(sanitizerTrimmed(rule.match)) == key)
            return RuleSanitizationError::duplicateReplacement(trimmedMatch);
    }
    for (const auto& suggestion : existingPending) {
        if (matchKey(sanitizerTrimmed(suggestion.match)) == key) {
            return RuleSanitizationError::duplicatePendingSuggestion(trimmedMatch);
        }
    }
    return SanitizedRule{std::move(trimmedMatch), std::move(trimmedReplacement)};
}

std::optional<RuleSanitizationError> RuleSanitizer::validateProposalAnnotation(std::string_view text,
                                                                               std::string_view field) {
    for (char32_t c : uni::codePoints(text)) {
        // The more specific reason wins: U+202E is also a format character but stays a "BiDi
        // override". The zero-width joiner is refused here, and with it emoji built from joined
        // parts.
        auto detail = disallowedCharacterDetail(c);
        // Beyond what a rule refuses, every other format character: zero-width
        // and invisible marks that a terminal shows as nothing.
        if (!detail && u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR)
            detail = scalarDetail("format character U+", c);
        if (detail) return RuleSanitizationError::disallowedCharacters(std::string(field), std::move(*detail));
    }
    return std::nullopt;
}

// Shares the length limits of a replacement and also its errors, so a term that is too short
// yields the code "replacement_too_short".
SanitizationResult<std::string> RuleSanitizer::sanitizeVocabularyTerm(std::string_view term) {
    if (auto error = validateAllowedCharacters(term, "vocabulary term")) return *error;
    std::string trimmedTerm = sanitizerTrimmed(term);
    auto termLength = length(trimmedTerm);
    if (termLength < minReplacementLength) return RuleSanitizationError::replacementTooShort(termLength);
    if (termLength > maxReplacementLength) return RuleSanitizationError::replacementTooLong(termLength);
    return trimmedTerm;
}

}  // namespace sayloom
