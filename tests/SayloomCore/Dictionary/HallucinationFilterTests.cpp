/*
 * Checks HallucinationFilter::clean, which drops stock closing phrases and echoed prompt sentences
 * from the end of a transcript. Rows built by both and differs go to one runner, which calls clean
 * three ways per row: without the flag, with false and with true. The first two calls share one
 * expectation, so the tables also pin false as the default.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dictionary/HallucinationFilter.hpp"

namespace sayloom {
namespace {

struct HallucinationCase {
    std::string input;
    std::string output;
    std::string outputWithLowSpeech;  // same as output when empty and marked below
    bool sameWithLowSpeech = true;
};

// Fills both expectation fields, because the runner compares outputWithLowSpeech directly and does
// not fall back to output.
HallucinationCase both(std::string input, std::string output) { return {std::move(input), output, output, true}; }
// For text that goes only when the flag is true, such as a lone "Thank you.".
HallucinationCase differs(std::string input, std::string output, std::string withLowSpeech) {
    return {std::move(input), std::move(output), std::move(withLowSpeech), false};
}

void expectHallucinationsCleaned(const std::vector<HallucinationCase>& cases) {
    for (const auto& c : cases) {
        // Names the input in a failure message, as the rows have no names.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(HallucinationFilter::clean(c.input), c.output);
        EXPECT_EQ(HallucinationFilter::clean(c.input, false), c.output);
        EXPECT_EQ(HallucinationFilter::clean(c.input, true), c.outputWithLowSpeech);
    }
}

// Only sentences at the end are removed, one after another: "Real text. Thanks for watching.
// Please subscribe." loses two, while "Thanks for watching. See you tomorrow." stays whole. Case
// and punctuation do not matter in the comparison. "Subtitles by" also matches with more words
// behind it, but must end at a word boundary, so "Subtitles byline" stays.
TEST(HallucinationFilter, TrailingArtifacts) {
    expectHallucinationsCleaned({
        both("I'll send the report tomorrow. Thanks for watching!", "I'll send the report tomorrow."),
        both("Please subscribe to my channel.", ""),
        both("Thanks for watching. See you tomorrow.", "Thanks for watching. See you tomorrow."),
        differs("Thank you for the help. Thank you.", "Thank you for the help. Thank you.", "Thank you for the help."),
        differs("Thank you.", "Thank you.", ""),
        both("Thank you for watching.", ""),
        both("THANKS FOR WATCHING!!!", ""),
        both("Good. thanks, for watching", "Good."),
        both("Subtitles byline", "Subtitles byline"),
        both("Great. Subtitles by the community", "Great."),
        both("Great. Subtitles by", "Great."),
        both("Real text. Thanks for watching. Please subscribe.", "Real text."),
        both("Done. Thanks for watching！", "Done."),
        both("Don't.", "Don't."),
    });
}

// Hyphens, commas and both spellings of "capitalization" match, even when two sentences run
// together. The phrase must be the whole sentence: with "about cats" added it stays.
TEST(HallucinationFilter, PromptEchoes) {
    expectHallucinationsCleaned({
        both("Meeting at noon. Here is a clear, well-punctuated sentence.", "Meeting at noon."),
        both("Here is a clear, well-punctuated sentence. It uses proper capitalization, commas, and full stops.", ""),
        both("Call Bo. This is a well-punctuated sentence. It uses proper capitalisation, commas and full stop.",
             "Call Bo."),
        both("Call Bo. This is a well punctuated sentence it uses proper capitalization commas and full stop",
             "Call Bo."),
        both("Here is a clear well punctuated sentence about cats.",
             "Here is a clear well punctuated sentence about cats."),
    });
}

// A full stop ends a sentence only when a blank or the end follows, so "2.5" and "2.thanks" are
// not split. Closing quotes and brackets stay with their sentence, and a line break ends one
// without punctuation. Trimming happens only when something was removed: "  Real text.  " keeps
// its blanks.
TEST(HallucinationFilter, SentenceSplitting) {
    expectHallucinationsCleaned({
        both("", ""),
        both("  \n\t ", "  \n\t "),
        both("Version 2.5 is out", "Version 2.5 is out"),
        both("Version 2.5 is out. Thanks for watching.", "Version 2.5 is out."),
        both("Version 2.thanks for watching", "Version 2.thanks for watching"),
        both("He said “stop.” Thanks for watching!", "He said “stop.”"),
        both("He asked (why?) Thanks for watching", "He asked (why?)"),
        both("Wait?! Thanks for watching", "Wait?!"),
        both("Well... thanks for watching...", "Well..."),
        both("Hmm… thanks for watching", "Hmm…"),
        both("First line\nthanks for watching", "First line"),
        both("First line\r\nthanks for watching", "First line"),
        both("First line\u2028thanks for watching", "First line"),
        both("Hi.\u00A0Thanks for watching.", "Hi."),
        // Everything behind the last kept sentence goes; the rest is trimmed.
        both("  Real text.\n\n Thanks for watching.\n  Subtitles by X  ", "Real text."),
        both("  Real text.  ", "  Real text.  "),
        both("Real text\n\nthanks for watching\n", "Real text"),
        both("...", "..."),
    });
}

// Kept text must come back byte for byte, so a decomposed accent stays decomposed. An accent on
// the last letter of "watching" makes it another word, and nothing is removed.
TEST(HallucinationFilter, AnyScript) {
    expectHallucinationsCleaned({
        both("Привет, мир. Thanks for watching.", "Привет, мир."),
        both("日本語です… thanks for watching", "日本語です…"),
        both("Great 👍🏽. Thanks for watching", "Great 👍🏽."),
        both("👨‍👩‍👧‍👦 family.\nThanks for watching", "👨‍👩‍👧‍👦 family."),
        both("Cafe\u0301 au lait. Thanks for watching.", "Cafe\u0301 au lait."),
        both("Merci. ΕΥΧΑΡΙΣΤΏ.", "Merci. ΕΥΧΑΡΙΣΤΏ."),
        both("Ok. Thanks for watching\u0301", "Ok. Thanks for watching\u0301"),
    });
}

TEST(HallucinationFilter, RulesetVersion) { EXPECT_EQ(HallucinationFilter::rulesetVersion, 1); }

}  // namespace
}  // namespace sayloom
