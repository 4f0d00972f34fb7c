#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dictionary/TextMatching.hpp"

namespace sayloom {
namespace {

struct Row {
    std::string text;
    std::string needle;
    bool found;
};

// "é" written as one code point and as "e" with a combining acute accent.
const std::string precomposed = "caf\u00E9";
const std::string decomposed = "cafe\u0301";

TEST(TextMatching, ContainsCaseInsensitivelyCanonicallyOnCharacterBoundaries) {
    const std::vector<Row> rows{
        // Canonically equivalent forms are equal, both ways.
        {"un " + precomposed + " noir", decomposed, true},
        {"un " + decomposed + " noir", precomposed, true},
        {"\uD55C\uAE00", "\u1112\u1161\u11AB", true},  // Hangul syllable and its jamo
        {"\u1112\u1161\u11AB\uAE00", "\uD55C", true},
        // An accent counts, and a match never ends inside a character.
        {"un " + decomposed + " noir", "cafe", false},
        {"un " + precomposed + " noir", "cafe", false},
        {"a cafe latte", precomposed, false},
        {"a cafe latte", decomposed, false},
        {decomposed, "\u0301", false},
        // Letter case, also of accented letters in either form.
        {"Deploy the Kubernetes cluster", "KUBERNETES", true},
        {"CAF\u00C9", decomposed, true},
        {"CAFE\u0301", precomposed, true},
        {"\u0421\u041B\u041E\u0412\u041E", "\u0441\u043B\u043E\u0432\u043E", true},  // Cyrillic
        // Full case folding: "ß" and the capital "ẞ" fold to "ss". A needle may
        // end after the whole "ss" of a "ß", never between its two letters.
        {"Die STRASSE", "stra\u00DFe", true},
        {"die Stra\u00DFe", "STRASSE", true},
        {"STRA\u1E9EE", "strasse", true},
        {"stra\u00DFe", "strass", true},
        {"stra\u00DFe", "stras", false},
        // No locale: the dotless and the dotted "i" stay apart from "i".
        {"\u0131", "i", false},
        {"\u0130stanbul", "istanbul", false},
        {"\u0130stanbul", "i\u0307stanbul", true},
        // Width counts.
        {"\uFF21BC", "abc", false},
        // Emoji: a modified or joined emoji is one character.
        {"ok \U0001F44D\U0001F3FD great", "\U0001F44D\U0001F3FD", true},
        {"ok \U0001F44D\U0001F3FD great", "\U0001F44D", false},
        {"ok \U0001F44D great", "\U0001F44D", true},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F468", false},
        // CR LF is one character.
        {"a\r\nb", "\r\n", true},
        {"a\r\nb", "\r", false},
        {"a\r\nb", "\n", false},
        // Edges.
        {"anything", "", true},
        {"", "", true},
        {"", "a", false},
        {"ab", "abc", false},
        {"caf\xC3 ok", "caf", true},
        {"caf\xC3 ok", "\uFFFD", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("\"" + row.needle + "\" in \"" + row.text + "\"");
        EXPECT_EQ(text_matching::contains(row.text, row.needle), row.found);
    }
}

// The arrays of a view are reused per thread; a second view alive at the same
// time must not share them with the first.
TEST(TextMatching, ViewsAliveTogetherKeepTheirOwnText) {
    text_matching::FoldedView first("\u00C9t\u00E9");
    text_matching::FoldedView second("\u00FCber alles");
    EXPECT_EQ(first.folded(), U"e\u0301te\u0301");
    EXPECT_EQ(second.folded(), U"u\u0308ber alles");
    EXPECT_EQ(first.byteAt(first.size()), 5u);
}

}  // namespace
}  // namespace sayloom
