#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Base/RegularExpression.hpp"
#include "Base/Unicode.hpp"
#include "Dictionary/DictationTextFilter.hpp"

namespace sayloom {
namespace {

struct Case {
    std::string input;
    std::string output;
};

void expectCleaned(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(DictationTextFilter::clean(c.input), c.output);
    }
}

TEST(DictationTextFilter, Hesitations) {
    expectCleaned({
        {"I think, um, we should go", "I think we should go"},
        {"So, um, yes", "So yes"},
        {"Um, so we go", "So we go"},
        {"We go um.", "We go."},
        {"Yes, um.", "Yes."},
        {"We go um", "We go"},
        {"Uhh... okay", "Okay"},
        {"um, uh.", ""},
        {"Um", ""},
        {"um", ""},
        {"Umm? Uh!", ""},
        {"first um; second", "first second"},
        // A colon joins the word into a protected run, like a time or a scheme.
        {"note uh: this", "note uh: this"},
        {"don't um, it's fine", "don't it's fine"},
        {"UM is a university", "UM is a university"},
        {"UMM, UH", "UMM, UH"},
        {"umbrella uhura humus", "umbrella uhura humus"},
        {"go\tum\tnow", "go\tnow"},
    });
}

TEST(DictationTextFilter, Stutters) {
    expectCleaned({
        {"the the cat sat", "The cat sat"},
        {"I, I think so", "I think so"},
        {"and and and then", "And then"},
        {"we we, we went", "We went"},
        {"Then you ,you left", "Then you left"},
        {"see The the end", "see the end"},
        {"go go", "go go"},
        {"the. the", "the. the"},
        {"the-the", "the-the"},
        {"the\nthe", "the\nthe"},
        {"thethe", "thethe"},
    });
}

TEST(DictationTextFilter, RepeatsUntilNothingChanges) {
    expectCleaned({
        {"the um the cat", "The cat"},
        {"I went to, uh, to the shop", "I went to the shop"},
        {"a uh a um a dog", "A dog"},
    });
}

TEST(DictationTextFilter, ProtectedSpansAreNeverTouched) {
    expectCleaned({
        {"He said \"um\" twice", "He said \"um\" twice"},
        {"type `um` here", "type `um` here"},
        {"```\num\nthe the\n```", "```\num\nthe the\n```"},
        {"he said “um” then", "he said “um” then"},
        {"call it 'um' ok", "call it 'um' ok"},
        {"call it ‘um’ ok", "call it ‘um’ ok"},
        {"uh-huh okay", "uh-huh okay"},
        {"see docs/um now", "see docs/um now"},
        {"mail um@example.com", "mail um@example.com"},
        {"the the/path", "the the/path"},
        {"call snake_case um now", "call snake_case now"},
        {"at 10:30 um ok", "at 10:30 ok"},
        // A quote that does not close on its line protects nothing.
        {"say \"um and\nthe the end", "say \"and\nthe end"},
    });
}

TEST(DictationTextFilter, WhitespaceAndLineBreaks) {
    expectCleaned({
        {"  nothing to remove here \n", "  nothing to remove here \n"},
        {"", ""},
        {"   ", "   "},
        {"  so um we go  ", "so we go"},
        {"yes um\nok", "yes \nok"},
        {"um\nyes", "Yes"},
        {"Oh um, i think", "Oh i think"},
    });
}

TEST(DictationTextFilter, AnyScript) {
    expectCleaned({
        {"um, привет мир", "Привет мир"},
        {"um, e\u0301clair", "E\u0301clair"},
        {"uh, ßo", "SSo"},
        {"um, 東京 です", "東京 です"},
        {"um 👍🏽 great", "👍🏽 great"},
        // Astral characters before the removal: positions are UTF-16 units.
        {"😀😀 we um, go", "😀😀 we go"},
        {"𝒳 um.", "𝒳."},
        {"👨‍👩‍👧‍👦 the the end", "👨‍👩‍👧‍👦 the end"},
        {"Ελλάδα um, και", "Ελλάδα και"},
        {"we’re um here", "we’re here"},
    });
}

TEST(DictationTextFilter, IllFormedInputWithNothingToRemoveComesBackAsIs) {
    const std::string broken = "caf\xC3 ok";
    EXPECT_EQ(DictationTextFilter::clean(broken), broken);
}

TEST(DictationTextFilter, PublishesItsSwitchKey) {
    EXPECT_STREQ(DictationTextFilter::defaultsKey, "cleanDictationDisfluencies");
}

}  // namespace
}  // namespace sayloom

namespace sayloom {
namespace {

// The span search runs the pattern's alternatives in two parts for speed; it
// must find exactly what one search of the whole alternation finds.
std::vector<std::pair<std::int32_t, std::int32_t>> wholePatternSpans(const std::string& text) {
    static const platform::RegularExpression pattern(DictationTextFilter::protectedSpanPattern());
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (const auto& r : pattern.matches(platform::unicode::toUTF16(text))) out.emplace_back(r.start, r.end);
    return out;
}

TEST(DictationTextFilter, ProtectedSpansMatchTheWholePattern) {
    EXPECT_EQ(DictationTextFilter::protectedSpanPattern(),
              "```[\\s\\S]*?```|`[^`\\n]*`|\"[^\"\\n]*\"|“[^”\\n]*”|(?<![\\p{L}\\p{N}])'[^'\\n]*'|‘[^’\\n]*’"
              "|\\S*[@:/\\\\_-]\\S*");
    const std::vector<std::string> fixed{
        "see a/b \"c d\" e",
        "x\"a/b\"y/z",
        "don't 'quote' it's",
        "`a/b` and ```\nx/y\n```",
        "a@b.c:1 “q/r” ‘s_t’",
        "😀/😀 é-e 10:30",
        "\"open/ and close\"",
        "x'y/z' w",
        "a-'b c' d",
        "path/\"quoted text\"",
        "‘x’-y",
        "``` open fence/ only",
    };
    for (const auto& text : fixed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DictationTextFilter::protectedSpans(text), wholePatternSpans(text));
    }
    const std::vector<std::string> alphabet{"a", "b", "1", " ",      "\n",     "\t",      "`",  "\"", "“",
                                            "”", "'", "‘", "’",      "@",      ":",       "/",  "\\", "_",
                                            "-", "é", "😀", "\u00A0", "\u2028", "e\u0301", "```"};
    std::mt19937 random(20261216);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        auto length = random() % 24;
        for (std::uint32_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        SCOPED_TRACE(text);
        ASSERT_EQ(DictationTextFilter::protectedSpans(text), wholePatternSpans(text));
    }
}

}  // namespace
}  // namespace sayloom
