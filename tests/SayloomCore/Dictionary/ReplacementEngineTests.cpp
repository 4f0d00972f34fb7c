/*
 * Checks ReplacementEngine::apply, which scans a text from left to right and replaces what the
 * enabled rules match. The leftmost match wins, a tie goes to the earlier rule, and scanning goes
 * on behind the matched text, so inserted text is not searched again. Tables pin this order,
 * matching by whole Unicode characters, the carrying over of letter case and the handling of
 * ill-formed bytes. The last test calls the engine with changing rule lists in turn, since it
 * keeps state between calls.
 */
#include <gtest/gtest.h>

#include "Dictionary/ReplacementEngine.hpp"

using namespace sayloom;

namespace {

// preserveCase comes before enabled, so a disabled rule has to spell out both flags. The id is
// random, which makes two rules with the same texts distinct objects.
Replacement rule(std::string match, std::string replacement, bool preserveCase = false, bool enabled = true) {
    return Replacement{Uuid::random(), std::move(match), std::move(replacement), preserveCase, enabled, {}};
}

struct Case {
    const char* name;
    std::vector<Replacement> rules;
    std::string text;
    std::string expected;
};

void runTable(const std::vector<Case>& cases) {
    // The name is printed only on failure; EXPECT lets the remaining rows run.
    for (const auto& c : cases) EXPECT_EQ(ReplacementEngine::apply(c.rules, c.text), c.expected) << c.name;
}

}  // namespace

// With preserveCase the occurrence decides the case: "CHAT GPT" gives "CHATGPT", "chat gpt" gives
// "chatgpt", and the mixed "Chat GPT" raises the first letter and lowers the rest to "Chatgpt". In
// "abcd" the rules for "ab" and "abc" both start at 0, so list order decides, not length.
// Replacing "a" by "aa" in "banana" gives "baanaanaa", which would never end if inserted text were
// searched.
TEST(ReplacementEngine, WorkedExamples) {
    runTable({
        {"all upper", {rule("teh", "the", true)}, "TEH", "THE"},
        {"capitalised", {rule("teh", "the", true)}, "Teh", "The"},
        {"all lower", {rule("teh", "the", true)}, "teh", "the"},
        {"mixed, lower first", {rule("teh", "the", true)}, "tEh", "the"},
        {"upper phrase", {rule("chat gpt", "ChatGPT", true)}, "CHAT GPT", "CHATGPT"},
        {"lower phrase", {rule("chat gpt", "ChatGPT", true)}, "chat gpt", "chatgpt"},
        {"mixed, upper first", {rule("chat gpt", "ChatGPT", true)}, "Chat GPT", "Chatgpt"},
        {"case kept off", {rule("chat gpt", "ChatGPT")}, "CHAT GPT, chat gpt, Chat GPT", "ChatGPT, ChatGPT, ChatGPT"},
        {"earlier rule wins a tie", {rule("ab", "x"), rule("abc", "y")}, "abcd", "xcd"},
        {"longer later rule loses", {rule("abc", "y"), rule("ab", "x")}, "abcd", "yd"},
        {"inserted text not searched", {rule("a", "aa")}, "banana", "baanaanaa"},
        {"no word boundaries", {rule("cat", "dog")}, "concatenate", "condogenate"},
    });
}

// An empty match is skipped, as it would match everywhere without moving on. In "abcbc" the rule
// for "ab" wins at 0 and uses up the "b" where "bc" was first found at 1; "bc" must then be
// searched again from 2 and is found at 3, giving "PcQ". A single capital counts as all upper, so
// "I" is not treated as capitalised.
TEST(ReplacementEngine, EdgeCases) {
    runTable({
        {"no rules", {}, "hello", "hello"},
        {"empty text", {rule("a", "b")}, "", ""},
        {"disabled and empty rules skipped", {rule("", "x"), rule("hello", "bye", false, false), rule("l", "L")},
         "hello", "heLLo"},
        {"space-only match counts", {rule(" ", "_")}, "a b", "a_b"},
        {"overlapping occurrences", {rule("aa", "x")}, "aaa", "xa"},
        {"deletion keeps scanning", {rule("um ", "")}, "um um hi", "hi"},
        {"single upper letter is all upper", {rule("i", "I", true)}, "I", "I"},
        {"single lower letter is all lower", {rule("i", "I", true)}, "i", "i"},
        {"no letters: replacement as is", {rule("42", "forty-two", true)}, "42", "forty-two"},
        {"early, middle, late", {rule("x", "1"), rule("y", "2")}, "x y x", "1 2 1"},
        {"loser searched afresh", {rule("bc", "Q"), rule("ab", "P")}, "abcbc", "PcQ"},
        {"case-insensitive search", {rule("HeLLo", "hi")}, "say HELLO and hello", "say hi and hi"},
    });
}

// A match must begin and end on character boundaries: "e" does not match inside a decomposed
// accented letter, a plain thumb not inside a toned one, and a carriage return not inside CR LF.
// Composed and decomposed spellings are equal and case is ignored, but accents and width count, so
// the Greek capitals without an accent stay. Regional indicators pair up from the left, so four of
// them are two flags and only the second is replaced. Stray bytes become U+FFFD even outside a
// match.
TEST(ReplacementEngine, UnicodeMatching) {
    const std::string precomposed = "caf\u00E9";   // é as one scalar
    const std::string decomposed = "cafe\u0301";   // e + combining acute
    runTable({
        {"decomposed text, precomposed rule", {rule(precomposed, "coffee")}, "a " + decomposed + "!", "a coffee!"},
        {"precomposed text, decomposed rule", {rule(decomposed, "coffee")}, "a " + precomposed + "!", "a coffee!"},
        {"accents count", {rule("cafe", "X")}, precomposed, precomposed},
        {"accent not matched inside decomposed letter", {rule("cafe", "X")}, decomposed, decomposed},
        {"upper-case accented letter", {rule("\u00E9t\u00E9", "summer")}, "\u00C9T\u00C9", "summer"},
        {"full width counts", {rule("abc", "x")}, "\uFF41\uFF42\uFF43", "\uFF41\uFF42\uFF43"},
        {"full width matches full width in other case", {rule("\uFF21", "x")}, "\uFF41", "x"},
        {"emoji with modifier is one character", {rule("\U0001F44D", "+1")}, "\U0001F44D\U0001F3FD ok", "\U0001F44D\U0001F3FD ok"},
        {"emoji rule matches whole emoji", {rule("\U0001F44D\U0001F3FD", "+1")}, "ok \U0001F44D\U0001F3FD!", "ok +1!"},
        {"combining mark at match end", {rule("n", "m")}, "n\u0303a", "n\u0303a"},
        {"greek upper and lower", {rule("\u03C3\u03BF\u03C6\u03AF\u03B1", "Sophia")}, "\u03A3\u039F\u03A6\u0399\u0391", "\u03A3\u039F\u03A6\u0399\u0391"},
        {"greek with same accents", {rule("\u03C3\u03BF\u03C6\u03AF\u03B1", "Sophia")}, "\u03A3\u03BF\u03C6\u03AF\u03B1", "Sophia"},
        {"cjk", {rule("\u6771\u4EAC", "Tokyo")}, "\u6211\u5728\u6771\u4EAC", "\u6211\u5728Tokyo"},
        {"crlf is one character", {rule("\r", "R")}, "a\r\nb", "a\r\nb"},
        {"crlf before non-ASCII", {rule("\r", "R"), rule("\r\n\u00E9", "E")}, "\r\n\u00E9 \r\n\u00E9", "E E"},
        {"combining mark after ASCII base", {rule("e", "X")}, "ab e\u0301 e", "ab e\u0301 X"},
        {"flags pair from the left edge", {rule("\U0001F1EB\U0001F1F7", "FR")}, "a\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7b", "a\U0001F1E9\U0001F1EAFRb"},
        {"ill-formed bytes read as U+FFFD", {rule("\u00E9", "e")}, "\xFF\u00E9\x80", "\uFFFDe\uFFFD"},
    });
}

// Digits are ignored when the case is judged, so "1ST" is all upper and gives "FIRST".
// Upper-casing may lengthen the text: sharp s becomes two letters, so the result cannot be written
// over the replacement in place.
TEST(ReplacementEngine, CarryingCaseOverNonLatinAndCaselessLetters) {
    runTable({
        {"cyrillic all upper", {rule("\u043C\u0438\u0440", "\u0441\u0432\u0435\u0442", true)}, "\u041C\u0418\u0420",
         "\u0421\u0412\u0415\u0422"},
        {"cyrillic capitalised", {rule("\u043C\u0438\u0440", "\u0441\u0432\u0435\u0442", true)}, "\u041C\u0438\u0440",
         "\u0421\u0432\u0435\u0442"},
        // a caseless letter makes the occurrence neither all upper nor all lower
        {"caseless letter with upper first", {rule("a\u6771", "xy", true)}, "A\u6771", "Xy"},
        {"caseless only", {rule("\u6771", "Tokyo", true)}, "\u6771", "Tokyo"},
        {"first character not a letter", {rule("1st", "First", true)}, "1ST", "FIRST"},
        {"sharp s upper-cases to SS", {rule("strasse", "stra\u00DFe", true)}, "STRASSE", "STRASSE"},
    });
}

// Stray bytes in a rule or a transcript read as U+FFFD wherever case is carried
// over; the first character of the replacement is cut from that repaired text.
TEST(ReplacementEngine, CarryingCaseOverIllFormedUTF8) {
    // U+FFFD takes three bytes where the stray byte took one, so an offset found in the repaired
    // text does not fit the raw replacement: "\xFFx" has two bytes, its repair four. U+FFFD has no
    // case, so capitalising leaves it alone and still lowers the rest, as in "Q" to "q". The
    // literal "\xF0\x9F" "De" is split because D and e are hex digits and would otherwise be read
    // as part of the escape.
    runTable({
        {"capitalised, stray byte first", {rule("ab", "\xFFxyz", true)}, "Ab", "\uFFFDxyz"},
        {"capitalised, replacement shorter than its repair", {rule("ab", "\xFFx", true)}, "Ab", "\uFFFDx"},
        {"capitalised, two stray bytes", {rule("ab", "\xFF\xFEQ", true)}, "Ab", "\uFFFD\uFFFDq"},
        {"capitalised, stray bytes in text and match", {rule("bc\xFF", "\xF0\x9F" "De", true)}, "x Bc\xFF y",
         "x \uFFFDde y"},
        {"all upper", {rule("ab", "\xFFxy", true)}, "AB", "\uFFFDXY"},
        {"all lower", {rule("ab", "\xFFXY", true)}, "ab", "\uFFFDxy"},
    });
}

// The engine keeps the compiled form of recent lists: calls that alternate
// between lists differing in one match, one flag, the order or one replacement
// (more lists than it keeps) each get the result of their own list, whether
// the lists are separate objects or one vector changed in place.
TEST(ReplacementEngine, InterleavedRuleLists) {
    struct List {
        const char* name;
        std::vector<Replacement> rules;
        std::string text;
        std::string expected;
    };
    // Shared by the lists, so a difference in the result comes from the rules alone. "AB" is all
    // upper while "ABc" is mixed, which shows which rule matched and whether case was carried
    // over.
    const std::string text = "ABcd abcd";
    // In the first list "ab" wins at 0 and leaves "cd" for the third rule: "xz". With the order
    // swapped "abc" wins, gives "Y" for "ABc" and "y" for "abc", and leaves a lone "d" that "cd"
    // cannot match: "Yd yd".
    const std::vector<List> lists = {
        {"first rule wins the tie", {rule("ab", "x"), rule("abc", "y", true), rule("cd", "z")}, text, "xz xz"},
        {"order swapped", {rule("abc", "y", true), rule("ab", "x"), rule("cd", "z")}, text, "Yd yd"},
        {"first rule disabled", {rule("ab", "x", false, false), rule("abc", "y", true), rule("cd", "z")}, text,
         "Yd yd"},
        {"first match changed", {rule("d", "x"), rule("abc", "y", true), rule("cd", "z")}, text, "Yx yx"},
        {"first replacement changed", {rule("ab", "w"), rule("abc", "y", true), rule("cd", "z")}, text, "wz wz"},
        {"case carried over", {rule("ab", "x", true), rule("abc", "y", true), rule("cd", "z")}, text, "Xz xz"},
        {"all disabled", {rule("ab", "x", false, false), rule("abc", "y", true, false)}, text, text},
        {"one rule fewer", {rule("ab", "x"), rule("abc", "y", true)}, text, "xcd xcd"},
    };
    // Lives across the rounds so that one vector object holds different rules in turn. A kept form
    // looked up by the vector's address alone would give the result of an earlier list.
    std::vector<Replacement> reused;
    // Later rounds meet an engine that has already seen these lists; the round number in the
    // message tells a first-use failure from one caused by kept state.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < lists.size(); ++i) {
            // Forward, then backward, so each list follows a different one.
            const List& c = lists[round == 1 ? lists.size() - 1 - i : i];
            EXPECT_EQ(ReplacementEngine::apply(c.rules, c.text), c.expected) << c.name << ", round " << round;
            // Copies the ids too, so the next call has the same rules as the one before and
            // differs only in the object that holds them.
            reused = c.rules;
            EXPECT_EQ(ReplacementEngine::apply(reused, c.text), c.expected) << c.name << " in place, round " << round;
        }
    }
}
