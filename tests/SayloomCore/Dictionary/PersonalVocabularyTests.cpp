/*
 * Checks how PersonalVocabulary turns stored text into terms and terms into a prompt of limited
 * length. keywords splits, trims and removes repeats; prompt joins leading terms until the next
 * one would not fit; storedKeywords applies the first step to a preferences value. The first two
 * are tested with tables alone, while the last needs a temporary home and real UserDefaults
 * objects.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Base/UserDefaults.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using Terms = std::vector<std::string>;

TEST(PersonalVocabulary, KeywordsTable) {
    struct Case {
        std::string name;
        // nullopt stands for a missing preference and must give the same empty list as empty text.
        std::optional<std::string> text;
        Terms terms;
    };
    const std::vector<Case> cases{
        {"absent", std::nullopt, {}},
        {"empty", "", {}},
        {"only separators and blanks", " ,, \n\t,\r\n ,\u00A0", {}},
        {"commas and line feeds", "Sayloom, Kubernetes\nPostgres", {"Sayloom", "Kubernetes", "Postgres"}},
        {"repeat kept once at its first place", "Sayloom,Kubernetes,Sayloom", {"Sayloom", "Kubernetes"}},
        {"other letter case is another term", "sayloom, Sayloom", {"sayloom", "Sayloom"}},
        {"canonically equal spellings are one term", "Cafe\u0301, Café", {"Cafe\u0301"}},
        {"semicolon does not separate", "a;b, c", {"a;b", "c"}},
        {"CR LF like a line feed", "one\r\ntwo\r\n", {"one", "two"}},
        {"every line break separates", "a\u000Bb\u000Cc\u0085d\u2028e\u2029f\rg", {"a", "b", "c", "d", "e", "f", "g"}},
        {"spaces and tabs trimmed, inner spaces kept", " \tNew  York\u00A0, \u3000東京\u2003", {"New  York", "東京"}},
        {"other invisible characters stay", "\u200Bzero", {"\u200Bzero"}},
        {"emoji and combining marks",
         "👍🏽, e\u0301te\u0301, Ελλάδα",
         {"👍🏽", "e\u0301te\u0301", "Ελλάδα"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PersonalVocabulary::keywords(c.text), c.terms);
    }
}

std::string letters(char c, std::size_t n) { return std::string(n, c); }

TEST(PersonalVocabulary, PromptTable) {
    // Four emoji held together by three zero-width joiners, which count as one character.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    struct Case {
        std::string name;
        Terms terms;
        // Limit in user-perceived characters of the joined prompt, separators included.
        std::size_t maxLength;
        // nullopt, not an empty string, when not even the first term fits.
        std::optional<std::string> prompt;
    };
    // The separator counts two: 446 + 2 + 448 is exactly 896, and 893 + 2 + 1 lets the family
    // emoji in. Filling stops at the first term that does not fit: with a limit of 8, "aaaa" is
    // followed by ten letters (4 + 2 + 10 = 16), and "c" is not tried although 4 + 2 + 1 = 7 would
    // fit. Lengths cannot simply be added up, because marks can merge with the separator.
    const std::vector<Case> cases{
        {"no terms", {}, 896, std::nullopt},
        {"joined by comma and space", {"Sayloom", "Kubernetes"}, 896, "Sayloom, Kubernetes"},
        {"third 400 would make 1204",
         {letters('a', 400), letters('b', 400), letters('c', 400)},
         896,
         letters('a', 400) + ", " + letters('b', 400)},
        {"exactly 896", {letters('a', 446), letters('b', 448)}, 896, letters('a', 446) + ", " + letters('b', 448)},
        {"one more than 896", {letters('a', 446), letters('b', 449)}, 896, letters('a', 446)},
        {"first term too long gives nothing", {letters('a', 897), "b", "c"}, 896, std::nullopt},
        {"a later short term is not taken", {"aaaa", "bbbbbbbbbb", "c"}, 8, "aaaa"},
        {"family emoji counts one", {letters('a', 893), family}, 896, letters('a', 893) + ", " + family},
        {"two toned thumbs count two", {letters('a', 893), "👍🏽👍🏽"}, 896, letters('a', 893)},
        // A leading combining mark joins the space before it into one character.
        {"counted as a whole", {"abc", "\u0301x"}, 6, "abc, \u0301x"},
        // A prepended mark at a term's end joins the comma after it.
        {"a prepended mark takes the comma", {"a\u0600", "b"}, 4, "a\u0600, b"},
        {"and the whole is still counted", {"a\u0600", "b"}, 3, "a\u0600"},
        {"flags after flags",
         {"\U0001F1FA\U0001F1F8", "\U0001F1EB\U0001F1F7"},
         4,
         "\U0001F1FA\U0001F1F8, \U0001F1EB\U0001F1F7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PersonalVocabulary::prompt(c.terms, c.maxLength), c.prompt);
    }
    EXPECT_EQ(PersonalVocabulary::maxPromptLength, 896u);
    // Leaving out the limit must mean the same as passing 896.
    EXPECT_EQ(PersonalVocabulary::prompt({letters('a', 400), letters('b', 400)}),
              PersonalVocabulary::prompt({letters('a', 400), letters('b', 400)}, 896));
}

TEST(PersonalVocabulary, StoredKeywordsReadThePreferencesAtEveryCall) {
    // Declared before defaults, so it is destroyed after the object built from its environment.
    test::TempHome home;
    platform::UserDefaults defaults("com.example.VocabularyTest", platform::Paths::from(home.environment()));
    EXPECT_TRUE(PersonalVocabulary::storedKeywords(defaults).empty());

    defaults.set(PersonalVocabulary::defaultsKey, "Sayloom, Kubernetes\nSayloom");
    // The parentheses around the braced list keep the macro from splitting it at the comma.
    EXPECT_EQ(PersonalVocabulary::storedKeywords(defaults), (Terms{"Sayloom", "Kubernetes"}));

    // The literal key also pins defaultsKey: under another name the two terms stored above would
    // still come back. An array is not text and reads as no terms.
    defaults.set("vocabulary", platform::Json::array({"not", "text"}));
    EXPECT_TRUE(PersonalVocabulary::storedKeywords(defaults).empty());

    defaults.set("vocabulary", 42);  // a number reads as its text, as preferences do
    EXPECT_EQ(PersonalVocabulary::storedKeywords(defaults), (Terms{"42"}));

    // Without an argument, storedKeywords reads the standard preferences, not the object used
    // above.
    platform::UserDefaults::standard().set("vocabulary", "Ελλάδα,東京");
    EXPECT_EQ(PersonalVocabulary::storedKeywords(), (Terms{"Ελλάδα", "東京"}));
}

}  // namespace
}  // namespace sayloom
