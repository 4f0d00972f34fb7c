#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "TranscriptionAPI/TextDeduplicator.hpp"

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

    std::size_t removalLines() const {
        return test::LogLines(home_.path() / "support").count("TextDeduplicator: removed trailing repetition", "INFO");
    }

    test::TempHome home_;
};

TEST_F(TextDeduplicatorTest, CleansTheEndOfTheTextToTheExactBytes) {
    const std::vector<DeduplicatorRow> rows = {
        // Too short once trimmed: surrounding spaces survive.
        {"  Hi there  ", "  Hi there  "},
        {"ok.ok.ok.", "ok.ok.ok."},
        {"", ""},
        // A last sentence said again, whatever its case and terminator.
        {"Thank you. Thank you. Thank you.", "Thank you."},
        {"Thanks for watching! thanks for watching", "Thanks for watching!"},
        {"  We are done. We are done.  ", "We are done."},
        // Three similar sentences are needed for a run.
        {"I went home. It was late. I went home.", "I went home. It was late. I went home."},
        {"  I went home. It was late. I went home.  ", "  I went home. It was late. I went home.  "},
        {"Okay. Let me check the weather today. Let me check the weather for today. Let me check the weather "
         "today please.",
         "Okay. Let me check the weather today please."},
        // A run whose longest sentence has no terminator gets a period.
        {"Intro. one two three four. one two three four five. one two three four five six",
         "Intro. one two three four five six."},
        // A closing phrase said again: the first copy stays, with a period.
        {"we need to go now we need to go now we need to go now", "we need to go now."},
        {"go go go go go", "go go go go go"},
        {"go go go go go go", "go go go."},
        {"so I said, see you soon; see you soon;", "so I said, see you soon."},
        // Repetition before the end is left alone, spacing included.
        {"we need to go now we need to go now  and then  we left",
         "we need to go now we need to go now  and then  we left"},
        // A decimal point splits a sentence; the phrase rule still sees the repeat.
        {"It costs 3.5 dollars. It costs 3.5 dollars.", "It costs 3.5 dollars."},
        // Characters are user-perceived: emoji, combining marks and CJK.
        {"🙂🙂🙂🙂🙂🙂🙂🙂🙂", "🙂🙂🙂🙂🙂🙂🙂🙂🙂"},
        // Eight characters (eleven code points) are too few; eleven emoji ones are not.
        {"e\u0301. e\u0301. e\u0301.", "e\u0301. e\u0301. e\u0301."},
        {"🙂. 🙂. 🙂. 🙂.", "🙂."},
        {"Great 👍🏽. great 👍🏽. Great 👍🏽!", "Great 👍🏽."},
        {"👍🏽. 👍🏽. 👍🏽.", "👍🏽. 👍🏽. 👍🏽."},
        {"👍🏽. 👍🏽. 👍🏽. 👍🏽.", "👍🏽."},
        {"Cafe\u0301 ole\u0301! cafe\u0301 ole\u0301!", "Cafe\u0301 ole\u0301!"},
        {"今日は晴れです。今日は晴れです。", "今日は晴れです。今日は晴れです。"},
        {"谢谢大家! 谢谢大家! 谢谢大家!", "谢谢大家!"},
        {"今日は 晴れ です 今日は 晴れ です", "今日は 晴れ です."},
        {"Ça va très bien. ÇA VA TRÈS BIEN.", "Ça va très bien."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TextDeduplicator::cleanRepetitions(row.input), row.expected) << "input: " << row.input;
    }
}

TEST_F(TextDeduplicatorTest, LogsOnceWhenSomethingWasRemovedAndNeverOtherwise) {
    TextDeduplicator::cleanRepetitions("I went home. It was late. I went home.");
    TextDeduplicator::cleanRepetitions("short");
    EXPECT_EQ(removalLines(), 0u);
    // Needs two passes (sentences, then the phrase): still one line.
    EXPECT_EQ(TextDeduplicator::cleanRepetitions("Stop. say it again say it again. say it again say it again."),
              "Stop. say it again.");
    EXPECT_EQ(removalLines(), 1u);
}

}  // namespace
}  // namespace sayloom
