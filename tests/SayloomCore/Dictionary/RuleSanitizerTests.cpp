/*
 * Checks RuleSanitizer, which decides whether a proposed replacement rule or vocabulary term is
 * accepted and returns either the trimmed text or an error with a code and a message. validate is
 * driven by one large table covering its checks and their order, and by a list of spellings of one
 * removal command. sanitizeVocabularyTerm has its own table, as it applies fewer checks. The
 * remaining tests cover the error and result types: equality, throwing from get, and leaving the
 * caller's lists unchanged.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Dictionary/RuleSanitizer.hpp"

namespace sayloom {
namespace {

// Builds texts at the length limits. Repeating a whole emoji sequence shows that characters are
// counted: 80 family emoji are 880 UTF-16 units and still fit a limit of 80.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// An existing rule for the duplicate check. Its replacement is a fixed filler, because only the
// match is compared; a disabled rule blocks a new one too.
Replacement rule(const std::string& match, bool enabled = true) {
    Replacement r;
    r.match = match;
    r.replacement = "x";
    r.isEnabled = enabled;
    return r;
}

// A suggestion still waiting for a decision, which blocks a new rule with the same match just as
// an existing rule does.
PendingSuggestion suggestion(const std::string& match) {
    PendingSuggestion s;
    s.match = match;
    s.replacement = "x";
    s.source = "test";
    return s;
}

const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // one character, 11 UTF-16 units
// Two code points but one character, so 121 of them are one over the replacement limit of 120.
const std::string thumbsUp = "\U0001F44D\U0001F3FD";                                       // with a skin-tone modifier

// One call of validate: two texts, the rules and suggestions already present, and the expected
// outcome.
struct RuleCase {
    std::string name;
    // Passed on untrimmed, since some checks must see the blanks and line breaks at the ends.
    std::string match;
    std::string replacement;
    std::vector<Replacement> rules;
    std::vector<PendingSuggestion> pending;
    // Either the accepted pair or the refusal's code and message.
    std::optional<SanitizedRule> accepted;
    // Stays empty in accepted rows, where it is not compared; the same holds for message.
    std::string code;
    std::string message;
};

// When a row breaks several rules, the expected code pins which check comes first: characters
// before length, shell tokens before blocked words, blocked words before duplicates, and existing
// rules before pending suggestions. Changing that order changes what the user is told, even though
// the same inputs are refused.
std::vector<RuleCase> ruleCases() {
    // Shell tokens are tried in a fixed order, not by position: "a | b; c" reports the semicolon.
    // They are searched in the untrimmed replacement, so "use curl " is refused although trimming
    // would leave the accepted "use curl". Messages quote the trimmed match as typed, not its
    // lower-cased form. The null byte row passes a length of 6, because a string built from the
    // bare literal would stop after "he". Lower-casing is not full folding, so "STRASSE" and
    // "straße" are different matches.
    return {
        // Lengths, in user-perceived characters after trimming.
        {"one letter", "a", "x", {}, {}, std::nullopt, "match_too_short",
         "Match phrase is too short (1 chars; minimum is 2)."},
        {"two letters", "ab", "x", {}, {}, SanitizedRule{"ab", "x"}, "", ""},
        {"80 letters", repeat("m", 80), "x", {}, {}, SanitizedRule{repeat("m", 80), "x"}, "", ""},
        {"81 letters", repeat("m", 81), "x", {}, {}, std::nullopt, "match_too_long",
         "Match phrase is too long (81 chars; maximum is 80)."},
        {"blank replacement", "ab", "   ", {}, {}, std::nullopt, "replacement_too_short",
         "Replacement text is too short (0 chars; minimum is 1)."},
        {"empty replacement", "ab", "", {}, {}, std::nullopt, "replacement_too_short",
         "Replacement text is too short (0 chars; minimum is 1)."},
        {"120 letters", "ab", repeat("r", 120), {}, {}, SanitizedRule{"ab", repeat("r", 120)}, "", ""},
        {"121 letters", "ab", repeat("r", 121), {}, {}, std::nullopt, "replacement_too_long",
         "Replacement text is too long (121 chars; maximum is 120)."},
        {"spaces around a two-letter match", "  ok  ", "\u00A0fine\u3000", {}, {}, SanitizedRule{"ok", "fine"}, "", ""},
        {"spaces do not count", "  a  ", "x", {}, {}, std::nullopt, "match_too_short",
         "Match phrase is too short (1 chars; minimum is 2)."},
        {"family emoji is one character", family, "x", {}, {}, std::nullopt, "match_too_short",
         "Match phrase is too short (1 chars; minimum is 2)."},
        {"80 family emoji pass", repeat(family, 80), thumbsUp, {}, {}, SanitizedRule{repeat(family, 80), thumbsUp}, "", ""},
        {"81 family emoji fail", repeat(family, 81), "x", {}, {}, std::nullopt, "match_too_long",
         "Match phrase is too long (81 chars; maximum is 80)."},
        {"121 toned thumbs fail", "ab", repeat(thumbsUp, 121), {}, {}, std::nullopt, "replacement_too_long",
         "Replacement text is too long (121 chars; maximum is 120)."},
        {"decomposed accent is one character", "e\u0301", "x", {}, {}, std::nullopt, "match_too_short",
         "Match phrase is too short (1 chars; minimum is 2)."},
        {"Devanagari cluster", "\u0915\u094D\u0937", "x", {}, {}, std::nullopt, "match_too_short",
         "Match phrase is too short (1 chars; minimum is 2)."},
        {"Chinese two characters", "东京", "Tokyo", {}, {}, SanitizedRule{"东京", "Tokyo"}, "", ""},

        // The character check sees the untrimmed texts, match first.
        {"match ends in a line feed", "hello\n", "x", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in match: newline."},
        {"carriage return", "he\rllo", "x", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in match: newline."},
        {"null byte", std::string("he\0llo", 6), "x", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in match: null byte."},
        {"tab in replacement", "hello", "a\tb", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in replacement: control character U+0009."},
        {"escape", "hello", "a\x1b[31m", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in replacement: control character U+001B."},
        {"delete", "hello", "a\x7f", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in replacement: control character U+007F."},
        {"next line C1", "hello", "a\u0085b", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in replacement: control character U+0085."},
        {"line separator", "hello", "a\u2028b", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in replacement: control character U+2028."},
        {"right-to-left override", "hello", "a\u202Eb", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in replacement: BiDi override U+202E."},
        {"first strong isolate", "he\u2068llo", "x", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in match: BiDi override U+2068."},
        {"tag character", "hello", "a\U000E0041", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in replacement: Unicode tag character U+E0041."},
        {"both bad: match reported", "a\tb", "c\u202Ed", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in match: control character U+0009."},
        {"character check before length", "\n", "", {}, {}, std::nullopt, "disallowed_characters",
         "Disallowed characters in match: newline."},
        {"zero-width joiner and no-break space pass", "a\u200Db", "x\u00A0y", {}, {}, SanitizedRule{"a\u200Db", "x\u00A0y"}, "", ""},

        // Shell tokens in the replacement.
        {"and-and", "deploy", "make && make install", {}, {}, std::nullopt, "shell_metacharacter",
         "Replacement contains disallowed shell token '&&'."},
        {"semicolon before pipe", "deploy", "a | b; c", {}, {}, std::nullopt, "shell_metacharacter",
         "Replacement contains disallowed shell token ';'."},
        {"or-or is not pipe", "deploy", "a || b", {}, {}, std::nullopt, "shell_metacharacter",
         "Replacement contains disallowed shell token '||'."},
        {"backtick", "deploy", "echo `id`", {}, {}, std::nullopt, "shell_metacharacter",
         "Replacement contains disallowed shell token '`'."},
        {"command substitution", "deploy", "echo $(id)", {}, {}, std::nullopt, "shell_metacharacter",
         "Replacement contains disallowed shell token '$('."},
        {"bash -c gives sh -c", "deploy", "bash -c 'id'", {}, {}, std::nullopt, "shell_metacharacter",
         "Replacement contains disallowed shell token 'sh -c'."},
        {"upper-case rm with two spaces", "clean", "RM  -RF /", {}, {}, std::nullopt, "shell_metacharacter",
         "Replacement contains disallowed shell token 'rm -rf'."},
        {"curl and an address", "fetch", "curl https://example.com", {}, {}, std::nullopt, "shell_metacharacter",
         "Replacement contains disallowed shell token 'curl '."},
        {"curl at the end", "fetch", "use curl", {}, {}, SanitizedRule{"fetch", "use curl"}, "", ""},
        {"curl with a trailing space", "fetch", "use curl ", {}, {}, std::nullopt, "shell_metacharacter",
         "Replacement contains disallowed shell token 'curl '."},
        {"bash and a word", "run", "Bash script.sh", {}, {}, std::nullopt, "shell_metacharacter",
         "Replacement contains disallowed shell token 'bash '."},
        {"bashful passes", "shy", "bashful", {}, {}, SanitizedRule{"shy", "bashful"}, "", ""},

        // Blocked words: the whole match, as written.
        {"The", "The", "A", {}, {}, std::nullopt, "blocked_match_word",
         "Match 'The' is a blocked stopword or dangerous CLI verb."},
        {"the with spaces", "  the  ", "A", {}, {}, std::nullopt, "blocked_match_word",
         "Match 'the' is a blocked stopword or dangerous CLI verb."},
        {"CHMOD", "CHMOD", "change mode", {}, {}, std::nullopt, "blocked_match_word",
         "Match 'CHMOD' is a blocked stopword or dangerous CLI verb."},
        {"two words starting with the", "the cat", "a cat", {}, {}, SanitizedRule{"the cat", "a cat"}, "", ""},
        {"shell check before blocked word", "the", "a; b", {}, {}, std::nullopt, "shell_metacharacter",
         "Replacement contains disallowed shell token ';'."},
        {"blocked before duplicate", "rm", "remove", {rule("rm")}, {}, std::nullopt, "blocked_match_word",
         "Match 'rm' is a blocked stopword or dangerous CLI verb."},

        // Duplicates: trimmed, lower-cased, canonically equal; no other folding.
        {"disabled rule in other case", " hello ", "hi", {rule("x1"), rule("  HeLLo ", false)}, {}, std::nullopt,
         "duplicate_replacement", "A replacement rule matching 'hello' already exists."},
        {"pending suggestion", "Hello", "hi", {}, {suggestion("hello")}, std::nullopt,
         "duplicate_pending_suggestion", "A pending suggestion matching 'Hello' already exists."},
        {"rule wins over suggestion", "hello", "hi", {rule("HELLO")}, {suggestion("hello")}, std::nullopt,
         "duplicate_replacement", "A replacement rule matching 'hello' already exists."},
        {"decomposed equals precomposed", "cafe\u0301", "coffee", {rule("CAFÉ")}, {}, std::nullopt,
         "duplicate_replacement", "A replacement rule matching 'cafe\u0301' already exists."},
        {"Cyrillic in other case", "ПРИВЕТ", "hi", {rule("привет")}, {}, std::nullopt, "duplicate_replacement",
         "A replacement rule matching 'ПРИВЕТ' already exists."},
        {"accents count", "resume", "CV", {rule("résumé")}, {}, SanitizedRule{"resume", "CV"}, "", ""},
        {"widths count", "hello", "hi", {rule("ｈｅｌｌｏ")}, {}, SanitizedRule{"hello", "hi"}, "", ""},
        {"no full folding", "STRASSE", "street", {rule("straße")}, {}, SanitizedRule{"STRASSE", "street"}, "", ""},
    };
}

TEST(RuleSanitizer, ValidateTable) {
    // The loop keeps the returned vector alive until it ends, so c stays valid in the body.
    for (const auto& c : ruleCases()) {
        SCOPED_TRACE(c.name);
        auto result = RuleSanitizer::validate(c.match, c.replacement, c.rules, c.pending);
        if (c.accepted) {
            // ASSERT, because the next line dereferences the value. The message is evaluated only
            // on failure, so error() is not dereferenced for an accepted rule. A failed ASSERT
            // leaves the whole test, and later rows do not run.
            ASSERT_TRUE(result.isSuccess()) << result.error()->description();
            // Compares the trimmed pair, so "  ok  " must come back as "ok".
            EXPECT_EQ(*result.value(), *c.accepted);
        } else {
            // Guards the three dereferences of error() below.
            ASSERT_FALSE(result.isSuccess());
            EXPECT_EQ(result.error()->code(), c.code);
            EXPECT_EQ(result.error()->errorDescription(), c.message);
            // The text must also arrive through the exception interface. STREQ compares the
            // characters; EXPECT_EQ on two char pointers would compare addresses.
            EXPECT_STREQ(result.error()->what(), c.message.c_str());
        }
    }
}

// The validator used to let other orders of the recursive and force flags
// through; every spelling must be refused exactly like "rm -rf".
TEST(RuleSanitizer, EveryOrderOfRecursiveForceRemovalIsRefusedAlike) {
    // Both flags count in whatever way they are given: joined in one group with others as in
    // "-rvf", apart, behind the operand as in "rm -r dir -f", or as long options, even shortened
    // to "--rec". The command may carry a path or follow another word, and a no-break space
    // separates like a blank. "farm -rf" is refused for another reason: it contains the literal
    // "rm -rf".
    const std::vector<std::string> dangerous{
        "rm -rf /",        "rm -fr /",          "rm -Fr ~",         "rm -f -r dir",  "rm -r -f dir",
        "rm -R -f dir",    "rm -rvf dir",       "rm -v -f -r dir",  "rm -r dir -f",  "sudo rm -fr /",
        "/bin/rm -fr dir", "rm --recursive --force dir", "rm --force -r x", "rm -f --rec x", "rm\u00A0-fr x",
        "farm -rf",  // the literal is found anywhere
    };
    for (const auto& text : dangerous) {
        SCOPED_TRACE(text);
        // The match is neither blocked nor too short and both lists are empty, so only the
        // replacement can cause a refusal.
        auto result = RuleSanitizer::validate("clean up", text, {}, {});
        ASSERT_FALSE(result.isSuccess());
        // The error names the one token "rm -rf", not the spelling that was found, so callers see
        // a single case.
        EXPECT_EQ(*result.error(), RuleSanitizationError::shellMetacharacterInReplacement("rm -rf"));
        EXPECT_EQ(result.error()->description(), "Replacement contains disallowed shell token 'rm -rf'.");
    }
    // Near misses that must pass: only one of the two flags, or another command such as "rmdir".
    // In "the farm -r -f" and "confirm -f then -r" the letters "rm" merely end a longer word.
    // After "--" options are over, so "-fr" in "rm -- -fr" is a file name.
    const std::vector<std::string> harmless{"rm -r dir", "rm -f file", "rmdir -fr", "the farm -r -f", "rm -- -fr",
                                            "confirm -f then -r", "rm file"};
    for (const auto& text : harmless) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(RuleSanitizer::validate("clean up", text, {}, {}).isSuccess());
    }
}

// A term is spoken vocabulary, not text to insert for a match, so shell tokens, stopwords and
// single characters are accepted here. What remains is the character check, trimming and a length
// of 1 to 120 characters.
TEST(RuleSanitizer, VocabularyTerms) {
    struct Case {
        std::string term;
        // nullopt marks a refusal, which is then judged by code and message.
        std::optional<std::string> accepted;
        std::string code;
        std::string message;
    };
    // Length errors reuse the codes and wording for replacement texts, while character errors name
    // the "vocabulary term". "\tTab" is refused although trimming would remove the tab: as in
    // validate, the characters are checked before trimming.
    const std::vector<Case> cases{
        {"  Kubernetes\u00A0", "Kubernetes", "", ""},
        {"rm", "rm", "", ""},
        {"the", "the", "", ""},
        {"a && b", "a && b", "", ""},
        {"x", "x", "", ""},
        {family, family, "", ""},
        {repeat(family, 120), repeat(family, 120), "", ""},
        {"   ", std::nullopt, "replacement_too_short", "Replacement text is too short (0 chars; minimum is 1)."},
        {repeat("v", 121), std::nullopt, "replacement_too_long",
         "Replacement text is too long (121 chars; maximum is 120)."},
        {"New\nYork", std::nullopt, "disallowed_characters", "Disallowed characters in vocabulary term: newline."},
        {"\tTab", std::nullopt, "disallowed_characters",
         "Disallowed characters in vocabulary term: control character U+0009."},
    };
    for (const auto& c : cases) {
        // The term itself labels the row, as these cases have no names.
        SCOPED_TRACE(c.term);
        auto result = RuleSanitizer::sanitizeVocabularyTerm(c.term);
        if (c.accepted) {
            // Stops before the dereference below if the term was refused.
            ASSERT_TRUE(result.isSuccess()) << result.error()->description();
            EXPECT_EQ(*result.value(), *c.accepted);
        } else {
            ASSERT_FALSE(result.isSuccess());
            EXPECT_EQ(result.error()->code(), c.code);
            EXPECT_EQ(result.error()->description(), c.message);
        }
    }
}

// Equality needs the same case and the same payload. The mixed pairs share a payload of 1 or "a"
// and differ only in case, so comparing payloads alone would not pass. The last pair differs only
// in the field that holds the bad character.
TEST(RuleSanitizer, ErrorsCompareByCaseAndPayload) {
    EXPECT_EQ(RuleSanitizationError::matchTooShort(1), RuleSanitizationError::matchTooShort(1));
    EXPECT_NE(RuleSanitizationError::matchTooShort(1), RuleSanitizationError::matchTooShort(0));
    EXPECT_NE(RuleSanitizationError::matchTooShort(1), RuleSanitizationError::matchTooLong(1));
    EXPECT_NE(RuleSanitizationError::duplicateReplacement("a"), RuleSanitizationError::duplicatePendingSuggestion("a"));
    EXPECT_NE(RuleSanitizationError::disallowedCharacters("match", "newline"),
              RuleSanitizationError::disallowedCharacters("replacement", "newline"));
}

TEST(RuleSanitizer, GetThrowsTheRefusal) {
    // One character is below the minimum of two, so this result holds an error and no value.
    auto refused = RuleSanitizer::validate("a", "b", {}, {});
    try {
        // Throws the stored error itself, with its type intact, so a caller can catch it and read
        // its kind and length.
        refused.get();
        // Reached only if get returns; without it the test would pass with nothing checked.
        FAIL() << "expected a refusal";
    } catch (const RuleSanitizationError& error) {
        EXPECT_EQ(error.kind(), RuleSanitizationError::Kind::matchTooShort);
        // The measured length, one character, not the limit that was missed.
        EXPECT_EQ(error.length(), 1);
        EXPECT_STREQ(error.what(), "Match phrase is too short (1 chars; minimum is 2).");
    }
    // An accepted result hands out its value instead of throwing. The extra parentheses keep the
    // macro from splitting the braces at the comma.
    EXPECT_EQ(RuleSanitizer::validate("ab", "b", {}, {}).get(), (SanitizedRule{"ab", "b"}));
}

// The texts carry outer blanks and " Other " a capital on purpose: trimming or lower-casing the
// lists in place for the duplicate check would show up as a difference.
TEST(RuleSanitizer, InputsAreNotChanged) {
    std::vector<Replacement> rules{rule(" Other ")};
    std::vector<PendingSuggestion> pending{suggestion(" More ")};
    // Copies taken before the call; comparing the lists with themselves afterwards would prove
    // nothing.
    auto rulesBefore = rules;
    auto pendingBefore = pending;
    // Must succeed, so that the duplicate check has gone through both lists without finding a
    // match.
    EXPECT_TRUE(RuleSanitizer::validate(" new ", " text ", rules, pending).isSuccess());
    EXPECT_EQ(rules, rulesBefore);
    EXPECT_EQ(pending, pendingBefore);
}

}  // namespace
}  // namespace sayloom
