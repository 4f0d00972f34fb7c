/*
 * Checks how a transcript reaches the user: it is copied first, and a paste follows only if no
 * secure input is active and the caller allows it. The manager gets its three effects as
 * callbacks, a secure input query, a copy and a paste, so the tests record the calls without
 * touching a real clipboard. Its log lines go to a support folder in a temporary home, which has
 * to be installed before the manager is used.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/ClipboardManager.hpp"

namespace sayloom {
namespace {

using ClipboardOutcome = ClipboardManager::InsertionOutcome;

// One combination of the two conditions, with the outcome and the second log line it must give.
struct ClipboardRow {
    bool secure;
    bool allowPaste;
    std::string text;
    ClipboardOutcome expected;
    std::string lineAfterCopy;  // the line that follows "Copying transcription to clipboard"
    std::string level;
};

TEST(ClipboardManagerTest, CopiesFirstAsksOnceAndPastesOnlyWhenAllowedAndNotSecure) {
    const std::vector<ClipboardRow> rows = {
        {false, true, "Hello world", ClipboardOutcome::pasted, "Simulating Command+V paste", "INFO"},
        {false, false, "Hello world", ClipboardOutcome::pasteDisabledCopiedOnly,
         "Auto-paste disabled \u2014 copied to clipboard only", "INFO"},
        {true, true, "Password123", ClipboardOutcome::secureInputCopiedOnly,
         "Secure Input is active \u2014 skipping Command+V auto-paste (clipboard only)", "WARN"},
        // Secure input is asked before the caller's permission.
        {true, false, "Password123", ClipboardOutcome::secureInputCopiedOnly,
         "Secure Input is active \u2014 skipping Command+V auto-paste (clipboard only)", "WARN"},
        // An empty text is still copied, and pasted when allowed.
        {false, true, "", ClipboardOutcome::pasted, "Simulating Command+V paste", "INFO"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lineAfterCopy + (row.allowPaste ? " (paste allowed)" : ""));
        test::TempHome home;
        home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
        AppEnvironment::install(home.environment());

        std::vector<std::string> calls;
        // Starts with other text, so that the empty row too proves that a copy took place.
        std::string clipboard = "what was there before";
        ClipboardManager manager(
            [&] {
                calls.push_back("secure?");
                return row.secure;
            },
            [&](const std::string& text) {
                calls.push_back("copy");
                clipboard = text;
            },
            [&] { calls.push_back("paste"); });

        EXPECT_EQ(manager.insertTextSafely(row.text, {.allowPaste = row.allowPaste}), row.expected);
        EXPECT_EQ(clipboard, row.text);
        // Copying comes before the query, so the text is on the clipboard even when the paste is
        // then withheld. The query appears exactly once in each row, also where pasting is not
        // allowed.
        std::vector<std::string> expectedCalls = {"copy", "secure?"};
        if (row.expected == ClipboardOutcome::pasted) expectedCalls.push_back("paste");
        EXPECT_EQ(calls, expectedCalls);

        const test::LogLines log(home.path() / "support");
        ASSERT_GE(log.lines().size(), 2u);
        EXPECT_NE(log.lines()[0].find("Copying transcription to clipboard"), std::string::npos);
        EXPECT_NE(log.lines()[1].find(" [" + row.level + "] "), std::string::npos) << log.lines()[1];
        EXPECT_NE(log.lines()[1].find(row.lineAfterCopy), std::string::npos) << log.lines()[1];
        const bool pasted = row.expected == ClipboardOutcome::pasted;
        EXPECT_EQ(log.count("Done with paste"), pasted ? 1u : 0u);
        // Two lines, the copy and the decision, and a third for the finished paste; an exact total
        // also rules out stray lines.
        EXPECT_EQ(log.lines().size(), pasted ? 3u : 2u);
    }
}

TEST(ClipboardManagerTest, ATranscriptIsPastedWithoutControlCharactersButTabsAndLineFeeds) {
    test::TempHome home;
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    AppEnvironment::install(home.environment());
    std::string clipboard;
    ClipboardManager manager([] { return false; }, [&](const std::string& text) { clipboard = text; }, [] {});
    // An escape sequence, a bell, a NUL and a carriage return from a server's
    // reply; a terminal would act on each. Text beyond ASCII stays as it is.
    manager.insertTextSafely(
        std::string("red\x1B[31m bell\x07 nul") + std::string(1, '\0') + "\r\nnext\tline \u00E9\x7F",
        {.allowPaste = true});
    // Only the escape byte goes, so the harmless "[31m" remains as text. Of "\r\n" the line feed
    // is kept, and the tab stays too.
    EXPECT_EQ(clipboard, "red[31m bell nul\nnext\tline \u00E9\x7F");
}

TEST(ClipboardManagerTest, CopyToClipboardOnlyCopies) {
    test::TempHome home;
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    AppEnvironment::install(home.environment());
    std::vector<std::string> calls;
    ClipboardManager manager(
        [&] {
            calls.push_back("secure?");
            return true;
        },
        [&](const std::string& text) { calls.push_back("copy " + text); }, [&] { calls.push_back("paste"); });
    manager.copyToClipboard("just this");
    // Compared before the query at the end of the test, because that query may run the first
    // callback and add to the list.
    EXPECT_EQ(calls, (std::vector<std::string>{"copy just this"}));
    // The insertion's line about copying is not written by this method.
    EXPECT_TRUE(test::LogLines(home.path() / "support").lines().empty());
    // The answer is the one the first callback gives.
    EXPECT_TRUE(manager.isSecureInputActive());
}

}  // namespace
}  // namespace sayloom
