#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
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

// How many keys give "v" (and "V" with Shift) as their first two symbols of
// a group; nothing when the map cannot be read.
std::optional<std::size_t> desktopKeysGivingV(test::XvfbDisplay& display, const test::EventPump& pump) {
    const auto keymap = display.runTool("xkbcomp", {"-xkb", display.name(), "-"}, pump);
    if (!keymap) return std::nullopt;
    static const std::regex vKey(R"(\[\s*v,\s*V\s*[\],])");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(keymap->begin(), keymap->end(), vKey), std::sregex_iterator()));
}

// The paste reaches the focused program as Control with the symbol "v"
// whatever the layout. Tk pastes only on a key that gives "v" in the layout
// in effect; Qt also takes the "v" of another group. Russian alone has no
// "v"; "ru,us" has it only in the group not in effect.
TEST_F(DesktopInsertionTest, ThePasteArrivesUnderEveryLayoutAndTheKeyboardMapIsPutBack) {
    const std::string text = "Привет, Grüße";
    const auto setLayout = [&](const std::string& layout) {
        return display_->runTool("setxkbmap", {"-display", display_->name(), "-layout", layout}, pump_).has_value();
    };
    // The display serves the program's other tests too.
    struct LayoutRestore {
        std::function<bool()> restore;
        ~LayoutRestore() { restore(); }
    } layoutRestore{[&] { return setLayout("us"); }};
    struct LayoutRow {
        std::string layout;
        std::size_t keysGivingV;  // in a first or second group
    };
    for (const auto& row : std::vector<LayoutRow>{{"us", 1}, {"de", 1}, {"ru", 0}, {"ru,us", 1}}) {
        SCOPED_TRACE(row.layout);
        ASSERT_TRUE(setLayout(row.layout));
        ASSERT_EQ(desktopKeysGivingV(*display_, pump_), row.keysGivingV) << "the layout did not take";
        for (const bool tk : {false, true}) {
            SCOPED_TRACE(tk ? "a Tk window" : "a Qt window");
            test::TextWindow window(*display_, {.tk = tk});
            ASSERT_EQ(window.failure(), "");
            EXPECT_EQ(ClipboardManager::shared().insertTextSafely(text, {.allowPaste = true}),
                      InsertionOutcome::pasted);
            EXPECT_TRUE(window.waitForText(text, std::chrono::seconds(10), pump_)) << window.text();
        }
        // A key code borrowed for the keystroke is given back.
        bool restored = false;
        for (int attempt = 0; attempt < 100 && !restored; ++attempt) {
            restored = desktopKeysGivingV(*display_, pump_) == row.keysGivingV;
            if (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(restored) << "still bound: " << desktopKeysGivingV(*display_, pump_).value_or(0);
    }
}

// xterm pastes with neither chord; Control+V would start a quoted insert in
// its shell. The text is only on the clipboard.
TEST_F(DesktopInsertionTest, XtermGetsNoPasteKeystrokeAndTheTextStaysOnTheClipboard) {
    for (const std::string windowClass : {"XTerm", "UXTerm"}) {
        SCOPED_TRACE(windowClass);
        // The window would paste on Control+V: any keystroke would show.
        test::TextWindow window(*display_, {.windowClass = windowClass});
        ASSERT_EQ(window.failure(), "");
        ClipboardManager::shared().insertTextSafely("for the clipboard", {.allowPaste = true});
        // Keys are handled in order: once this typed key has arrived, a
        // paste sent before it would have arrived too.
        ASSERT_TRUE(xdotool({"type", "z"}));
        EXPECT_TRUE(window.waitForText("z", std::chrono::seconds(10), pump_)) << window.text();
        EXPECT_EQ(display_->clipboardText(pump_), "for the clipboard");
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
