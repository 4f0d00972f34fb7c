#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DesktopTestSession.hpp"
#include "LogLines.hpp"
#include "PeerRequirement.hpp"
#include "Security/InputContextGuard.hpp"
#include "Shell/AppDelegateHelpers.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/ClipboardManager.hpp"

namespace sayloom {
namespace {

using InsertionOutcome = ClipboardManager::InsertionOutcome;

class DesktopInsertionTest : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = test::desktopTestDisplay();
        if (!display_) SAYLOOM_PEER_MISSING() << test::desktopTestFailure();
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        AppEnvironment::install(home_.environment());
    }

    std::filesystem::path support() const { return home_.path() / "support"; }

    std::optional<std::string> xdotool(const std::vector<std::string>& arguments) {
        return display_->runTool("xdotool", arguments, pump_);
    }

    test::XvfbDisplay* display_ = nullptr;
    test::TempHome home_;
    test::EventPump pump_ = [] { test::pumpQtEvents(); };
};

struct DesktopInsertionRow {
    std::string name;
    test::TextWindowOptions window;
    bool allowPaste;
    std::vector<std::string> heldKeys;  // held with xdotool during the insertion
    InsertionOutcome expected;
};

TEST_F(DesktopInsertionTest, TextReachesTheClipboardAndIsPastedOnlyWhenItMayBe) {
    const std::string text = "Grüße aus Köln, 世界 🙂 — done";
    const std::vector<DesktopInsertionRow> rows = {
        {"a focused field", {}, true, {}, InsertionOutcome::pasted},
        {"a terminal pastes on Control+Shift+V",
         {.windowClass = "kitty", .terminal = true},
         true,
         {},
         InsertionOutcome::pasted},
        {"the hotkey's Alt still held", {}, true, {"alt"}, InsertionOutcome::pasted},
        {"the caller allows no paste", {}, false, {}, InsertionOutcome::pasteDisabledCopiedOnly},
        {"a password prompt holds the keyboard",
         {.grabKeyboard = true},
         true,
         {},
         InsertionOutcome::secureInputCopiedOnly},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TextWindow window(*display_, row.window);
        ASSERT_EQ(window.failure(), "");
        for (const auto& key : row.heldKeys) ASSERT_TRUE(xdotool({"keydown", key}));

        EXPECT_EQ(ClipboardManager::shared().insertTextSafely(text, {.allowPaste = row.allowPaste}), row.expected);

        if (row.expected == InsertionOutcome::pasted) {
            EXPECT_TRUE(window.waitForText(text, std::chrono::seconds(10), pump_)) << window.text();
        } else {
            // Keys are handled in order: once this typed key has arrived, a
            // paste sent before it would have arrived too.
            ASSERT_TRUE(xdotool({"type", "z"}));
            EXPECT_TRUE(window.waitForText("z", std::chrono::seconds(10), pump_)) << window.text();
        }
        for (const auto& key : row.heldKeys) ASSERT_TRUE(xdotool({"keyup", key}));
        EXPECT_EQ(display_->clipboardText(pump_), text);
    }
}

TEST_F(DesktopInsertionTest, TheClipboardKeepsOnlyTheLastTextAndNothingIsRestored) {
    ClipboardManager::shared().copyToClipboard("first");
    EXPECT_EQ(display_->clipboardText(pump_), "first");
    ClipboardManager::shared().insertTextSafely("", {.allowPaste = false});
    EXPECT_EQ(display_->clipboardText(pump_), "");
    ClipboardManager::shared().copyToClipboard("second");
    EXPECT_EQ(display_->clipboardText(pump_), "second");
}

struct DesktopPolicyRow {
    std::string name;
    test::TextWindowOptions window;
    bool skipInTerminals;
    InputContextPolicy expected;
};

TEST_F(DesktopInsertionTest, ThePolicyReadsTheFocusedWindowAndTheKeyboardGrab) {
    using GuardSkip = InputContextPolicy::SkipReason;
    const std::vector<DesktopPolicyRow> rows = {
        {"a terminal, setting on", {.windowClass = "kitty"}, true, {false, true, GuardSkip::terminalAppExcluded}},
        {"a terminal, setting off", {.windowClass = "konsole"}, false, {true, true, std::nullopt}},
        {"another program", {.windowClass = "firefox"}, true, {true, true, std::nullopt}},
        {"a password prompt in a terminal",
         {.windowClass = "kitty", .grabKeyboard = true},
         true,
         {false, false, GuardSkip::secureInputActive}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TextWindow window(*display_, row.window);
        ASSERT_EQ(window.failure(), "");
        EXPECT_EQ(InputContextGuard::frontmostBundleIdentifier(), row.window.windowClass);
        EXPECT_EQ(InputContextGuard::currentSystemPolicy(row.skipInTerminals), row.expected);
    }
}

TEST_F(DesktopInsertionTest, KeystrokesAreTrustedExactlyWhereTheDisplayOffersXTest) {
    EXPECT_TRUE(AppDelegateHelpers::checkAccessibilityPermissions());

    test::XvfbDisplay untrusted({.withXTest = false});
    ASSERT_TRUE(untrusted.running()) << untrusted.failure();
    AppEnvironment::install(home_.environment({{"DISPLAY", untrusted.name()}}));
    EXPECT_FALSE(AppDelegateHelpers::checkAccessibilityPermissions());

    auto withoutDisplay = home_.environment();
    withoutDisplay.erase("DISPLAY");
    AppEnvironment::install(withoutDisplay);
    EXPECT_FALSE(AppDelegateHelpers::checkAccessibilityPermissions());
    EXPECT_FALSE(InputContextGuard::isSecureInputActive());
    EXPECT_EQ(InputContextGuard::frontmostBundleIdentifier(), std::nullopt);
    EXPECT_EQ(test::LogLines(support()).count("No X display (DISPLAY is not set)", "WARN"), 1u);
}

}  // namespace
}  // namespace sayloom
