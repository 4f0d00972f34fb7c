/*
 * Checks DictationTextFilter::clean, which takes UTF-8 text and returns it without hesitation
 * words and stuttered repeats. Tables of input and expected output go through one helper that
 * compares whole strings, so spaces, line breaks and capitals count as much as words. Rows that
 * come back unchanged matter as much as the others: they pin what the filter must leave alone,
 * such as quotes, paths and words that merely contain a filler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dictionary/DictationTextFilter.hpp"

namespace sayloom {
namespace {

struct Case {
    std::string input;
    std::string output;
};

// A failed row does not stop the loop, so one run reports all the rows that differ.
void expectCleaned(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // The comparison below has the same source line for all rows; the trace tells which input
        // failed.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(DictationTextFilter::clean(c.input), c.output);
    }
}

// Commas around a filler go with it, but a closing full stop stays: "We go um." gives "We go.". A
// filler at the start hands its capital on, so "Uhh... okay" gives "Okay".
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

// Not every repeated word is a stutter: "the the" shrinks, "go go" stays. The last spelling
// survives, as "The the" gives "the".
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

// Removing one thing can expose another: "the um the cat" first becomes "the the cat", and only
// then is there a repeat to drop.
TEST(DictationTextFilter, RepeatsUntilNothingChanges) {
    expectCleaned({
        {"the um the cat", "The cat"},
        {"I went to, uh, to the shop", "I went to the shop"},
        {"a uh a um a dog", "A dog"},
    });
}

// Protection covers the span, not its neighbours: the "um" after snake_case or 10:30 still goes.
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

// Outer spaces are trimmed only when something was removed.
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

// Capitalising can lengthen the text: "ßo" becomes "SSo".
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
    // The byte C3 opens a two-byte UTF-8 sequence, but a space follows. Decoding and re-encoding
    // could alter it, so the bytes themselves are compared.
    const std::string broken = "caf\xC3 ok";
    EXPECT_EQ(DictationTextFilter::clean(broken), broken);
}

TEST(DictationTextFilter, PublishesItsSwitchKey) {
    EXPECT_STREQ(DictationTextFilter::defaultsKey, "cleanDictationDisfluencies");
}

}  // namespace
}  // namespace sayloom
