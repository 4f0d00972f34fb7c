#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/TextDeduplicator.hpp"

namespace sayloom {
namespace {

struct DeduplicatorRow {
    std::string input;
    std::string expected;
};

class TextDeduplicatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        AppEnvironment::install(home_.environment());
    }
    void TearDown() override { AppEnvironment::install(std::shared_ptr<const AppEnvironment>()); }

    std::size_t removalLines() const {
        return test::LogLines(home_.path() / "support").count("TextDeduplicator: removed trailing repetition", "INFO");
    }

    test::TempHome home_;
};

TEST_F(TextDeduplicatorTest, TrailingRepetitionsCollapseAndEverythingElseStays) {
    const std::vector<DeduplicatorRow> rows{
        // too short to touch, spaces and all
        {"  Hi there  ", "  Hi there  "},
        {"ok.ok.ok.", "ok.ok.ok."},
        // a repeated last sentence, ignoring case and terminators
        {"Thank you. Thank you. Thank you.", "Thank you."},
        {"Thanks for watching! thanks for watching", "Thanks for watching!"},
        {" \n Thank you. Thank you. \n", "Thank you."},
        // different last sentences, no run of three, no repeated phrase
        {"I went home. It was late. I went home.", "I went home. It was late. I went home."},
        {"  I went home. It was late. I went home.  ", "  I went home. It was late. I went home.  "},
        // a run of three similar sentences keeps the longest
        {"Okay. Let me check the weather today. Let me check the weather for today. Let me check the weather today "
         "please.",
         "Okay. Let me check the weather today please."},
        // repeated phrases: all copies into the first, a period added
        {"we need to go now we need to go now we need to go now", "we need to go now."},
        {"go go go go go", "go go go go go"},
        {"go go go go go go", "go go go."},
        {"so, we need to go now, we need to go now,", "so, we need to go now."},
        // a repetition in the middle survives
        {"we need to go now we need to go now and then we leave",
         "we need to go now we need to go now and then we "
         "leave"},
        // characters are what the user sees: a thumb with its skin tone is one
        {"\U0001F44D\U0001F3FD. \U0001F44D\U0001F3FD. \U0001F44D\U0001F3FD.",
         "\U0001F44D\U0001F3FD. \U0001F44D\U0001F3FD. \U0001F44D\U0001F3FD."},
        {"\U0001F44D\U0001F3FD. \U0001F44D\U0001F3FD. \U0001F44D\U0001F3FD. \U0001F44D\U0001F3FD.",
         "\U0001F44D\U0001F3FD."},
        {"Cafe\u0301 au lait! CAFE\u0301 AU LAIT!", "Cafe\u0301 au lait!"},
        {"\u8C22\u8C22\u5927\u5BB6! \u8C22\u8C22\u5927\u5BB6! \u8C22\u8C22\u5927\u5BB6!", "\u8C22\u8C22\u5927\u5BB6!"},
        {"\u8C22\u8C22\u5927\u5BB6\u3002\u8C22\u8C22\u5927\u5BB6\u3002",
         "\u8C22\u8C22\u5927\u5BB6\u3002\u8C22\u8C22\u5927\u5BB6\u3002"},
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(TextDeduplicator::cleanRepetitions(row.input), row.expected) << row.input;
}

TEST_F(TextDeduplicatorTest, OneLineIsLoggedPerCleanedTextAndNoneOtherwise) {
    EXPECT_EQ(TextDeduplicator::cleanRepetitions("I went home. It was late. I went home."),
              "I went home. It was late. I went home.");
    EXPECT_EQ(removalLines(), 0u);
    EXPECT_EQ(TextDeduplicator::cleanRepetitions("Thank you so much. thank you so much thank you so much"),
              "Thank you so much.");
    EXPECT_EQ(removalLines(), 1u);
}

}  // namespace
}  // namespace sayloom
