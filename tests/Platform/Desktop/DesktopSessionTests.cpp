/*
 * These tests run a desktop session against real X servers in Xvfb and check what it reports about
 * the focused window, the keyboard grab and the keystrokes it sends. The fixture opens a fresh
 * session per test on one display shared by the whole program, so windows, held keys and the
 * active window set by one test are visible to the next unless they are put back. Tests that need
 * an empty, restricted or dying server start a display of their own. Keys go in through the
 * session or xdotool, and a text window shows what arrived.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Desktop/DesktopSession.hpp"
#include "PeerRequirement.hpp"
#include "XvfbDisplay.hpp"

namespace sayloom::platform {
namespace {

// One display for the program: starting Xvfb costs more than the tests.
test::XvfbDisplay& sharedDisplay() {
    // Built on the first call and kept until the program ends, so its start is paid for once even
    // though the fixture asks for it in every SetUp.
    static test::XvfbDisplay display;
    return display;
}

class DesktopSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sharedDisplay().running()) SAYLOOM_PEER_MISSING() << sharedDisplay().failure();
        session_ = DesktopSession::open(sharedDisplay().name());
        ASSERT_NE(session_, nullptr);
    }

    std::shared_ptr<DesktopSession> session_;
};

TEST_F(DesktopSessionTest, FocusedWindowClassIsTheClassOfTheWindowWithTheFocus) {
    for (const std::string windowClass : {"kitty", "org.wezfurlong.wezterm", "Gnome-terminal", "Class With Spaces"}) {
        SCOPED_TRACE(windowClass);
        // The window lives for one pass of the loop, so the next class is read from a new window
        // and not from a leftover one.
        test::TextWindow window(sharedDisplay(), {.windowClass = windowClass});
        ASSERT_EQ(window.failure(), "");
        EXPECT_EQ(session_->focusedWindowClass(), windowClass);
    }
}

TEST_F(DesktopSessionTest, TheWindowManagersActiveWindowWinsOverTheInputFocus) {
    test::TextWindow named(sharedDisplay(), {.windowClass = "ActiveByManager"});
    ASSERT_EQ(named.failure(), "");
    test::TextWindow focused(sharedDisplay(), {.windowClass = "FocusedLast"});
    ASSERT_EQ(focused.failure(), "");
    EXPECT_EQ(session_->focusedWindowClass(), "FocusedLast");

    ASSERT_TRUE(sharedDisplay().setActiveWindow(named.windowID()));
    EXPECT_EQ(session_->focusedWindowClass(), "ActiveByManager");
    // Zero takes the manager's answer away, and the session falls back to the input focus. It also
    // leaves the shared display without an active window, which would otherwise hide the focus
    // from later tests.
    ASSERT_TRUE(sharedDisplay().setActiveWindow(0));
    EXPECT_EQ(session_->focusedWindowClass(), "FocusedLast");
}

TEST_F(DesktopSessionTest, NoFocusedWindowGivesNoClass) {
    // A server of its own, because windows of other tests could hold the focus on the shared one.
    test::XvfbDisplay empty;
    ASSERT_TRUE(empty.running()) << empty.failure();
    auto session = DesktopSession::open(empty.name());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->focusedWindowClass(), std::nullopt);
}

TEST_F(DesktopSessionTest, KeyboardProbeSeesAnotherClientsGrabAndReleasesItsOwn) {
    test::TextWindow window(sharedDisplay());
    ASSERT_EQ(window.failure(), "");
    EXPECT_FALSE(session_->isKeyboardGrabbedElsewhere());
    // Asking again must not change the answer. X lets a client grab again what it already holds,
    // so this call alone would not show a leftover grab; the typing below does.
    EXPECT_FALSE(session_->isKeyboardGrabbedElsewhere());
    // Had the probe kept its grab, these keys would come to the probe's
    // connection instead of the window.
    ASSERT_TRUE(sharedDisplay().runTool("xdotool", {"type", "free"}));
    EXPECT_TRUE(window.waitForText("free")) << window.text();

    test::TextWindow prompt(sharedDisplay(), {.grabKeyboard = true});
    ASSERT_EQ(prompt.failure(), "");
    EXPECT_TRUE(session_->isKeyboardGrabbedElsewhere());
}

struct DesktopSessionKeystrokeRow {
    std::string name;
    std::vector<std::string> heldKeys;  // held down with xdotool before the keystroke
    Keystroke keystroke;
    std::string typedAfter;  // one more key typed by xdotool, with whatever is still held
    std::string expected;
};

TEST_F(DesktopSessionTest, KeystrokeCarriesExactlyItsOwnModifiers) {
    const std::vector<DesktopSessionKeystrokeRow> rows = {
        {"plain", {}, {.key = "a"}, "", "a"},
        {"with shift", {}, {.key = "a", .modifiers = {KeyModifier::shift}}, "", "A"},
        {"user's shift lifted, then held again", {"shift"}, {.key = "a"}, "c", "aC"},
        {"user's shift kept for a chord that names it",
         {"shift"},
         {.key = "a", .modifiers = {KeyModifier::shift}},
         "c",
         "AC"},
    };
    ASSERT_TRUE(session_->canSynthesizeKeystrokes());
    // The order matters: the user's keys go down, the keystroke is posted, one more key is typed
    // while they are still held, and then they go up. With shift held, a plain "a" must arrive as
    // "a", and the following "c" as "C", which shows that shift was lifted for the chord and
    // pressed again afterwards.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TextWindow window(sharedDisplay());
        ASSERT_EQ(window.failure(), "");
        for (const auto& key : row.heldKeys) ASSERT_TRUE(sharedDisplay().runTool("xdotool", {"keydown", key}));
        EXPECT_TRUE(session_->postKeystroke(row.keystroke));
        if (!row.typedAfter.empty()) {
            ASSERT_TRUE(sharedDisplay().runTool("xdotool", {"key", row.typedAfter}));
        }
        // The server is shared, so a key left down here would change the letters of the next row.
        for (const auto& key : row.heldKeys) ASSERT_TRUE(sharedDisplay().runTool("xdotool", {"keyup", key}));
        EXPECT_TRUE(window.waitForText(row.expected)) << window.text();
    }
}

TEST_F(DesktopSessionTest, KeystrokeFailsForAnUnknownKeyAndWithoutXTest) {
    // An unknown name is refused on a server that can take keystrokes, so this failure comes from
    // the key and not from the server.
    EXPECT_FALSE(session_->postKeystroke({.key = "NoSuchKeyName"}));

    test::XvfbDisplay untrusted({.withXTest = false});
    ASSERT_TRUE(untrusted.running()) << untrusted.failure();
    auto session = DesktopSession::open(untrusted.name());
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->canSynthesizeKeystrokes());
    EXPECT_FALSE(session->postKeystroke({.key = "v", .modifiers = {KeyModifier::control}}));
}

TEST_F(DesktopSessionTest, ASessionOutlivesItsServerWithoutEndingTheProcess) {
    auto display = std::make_unique<test::XvfbDisplay>();
    ASSERT_TRUE(display->running()) << display->failure();
    auto session = DesktopSession::open(display->name());
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->isConnected());
    // Ends the server while the session still exists. From here on each question must come back
    // with its empty answer; an exit on the lost connection would take the whole test program with
    // it.
    display.reset();

    EXPECT_FALSE(session->isConnected());
    EXPECT_FALSE(session->isKeyboardGrabbedElsewhere());
    EXPECT_EQ(session->focusedWindowClass(), std::nullopt);
    EXPECT_FALSE(session->canSynthesizeKeystrokes());
    EXPECT_FALSE(session->postKeystroke({.key = "v", .modifiers = {KeyModifier::control}}));
}

TEST_F(DesktopSessionTest, OpeningADisplayThatIsNotThereGivesNothing) {
    EXPECT_EQ(DesktopSession::open(":987654"), nullptr);
}

}  // namespace
}  // namespace sayloom::platform
