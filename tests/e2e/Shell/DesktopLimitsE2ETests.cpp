#include <gtest/gtest.h>

#include <libavformat/version_major.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "Base/Paths.hpp"
#include "Base/UserDefaults.hpp"
#include "DesktopSession.hpp"
#include "PeerRequirement.hpp"
#include "SessionTest.hpp"
#include "TempHome.hpp"

// The real Sayloom program where the desktop falls short of what dictation
// needs, and where the user's setup differs from the usual one: no access
// token, no tray host, a Wayland session, another keyboard layout, a
// terminal that pastes on Control+Shift+V. Each time the user is told the
// truth and the text still lands where it can.

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopSession;

constexpr const char* noTrayTitle = "Sayloom is running without a tray icon";
constexpr const char* waylandTitle = "Sayloom works only with X11 windows";

class DesktopLimitsTest : public test::SessionTest {
protected:
    // Started with every component set up (the IPC socket comes last) and the
    // microphone ready.
    std::shared_ptr<platform::ChildProcess> launch(platform::EnvironmentMap overrides = {},
                                                   std::vector<std::string> arguments = {}) {
        auto app = session_->launch("Sayloom",
                                    {.arguments = std::move(arguments), .environmentOverrides = std::move(overrides)});
        EXPECT_TRUE(session_->waitFor([&] { return fs::exists(session_->appSupportFolder() / "ipc.sock"); })) << log();
        EXPECT_TRUE(session_->waitFor([&] { return logHas("Microphone access granted"); })) << log();
        return app;
    }

    // The record hotkey by its key position (the evdev code of V plus 8), so
    // that xdotool presses the same key under any layout.
    void pressRecordHotkey() {
        ASSERT_TRUE(sessionRun(*session_, "/usr/bin/xdotool", {"key", "--clearmodifiers", "alt+55"}));
    }

    void dictate() {
        pressRecordHotkey();
        ASSERT_TRUE(session_->waitFor([&] { return logHas("Recording started successfully"); })) << log();
        ASSERT_TRUE(session_->speak("Dictated by say loom."));
        pressRecordHotkey();
    }

    // With no tray host and the two hotkeys stored as given: the running
    // program, once the no-tray notice has come (its body in `noticeBody`).
    std::shared_ptr<platform::ChildProcess> launchWithStoredHotkeys(const std::string& record, const std::string& live,
                                                                    std::string& noticeBody) {
        start({.trayHost = false});
        platform::UserDefaults defaults(platform::UserDefaults::applicationDomain,
                                        platform::Paths::from(session().home().environment()));
        defaults.set("hotkey", record);
        defaults.set("liveHotkey", live);
        auto app = launch();
        EXPECT_TRUE(session().waitFor([&] { return !noticesTitled(noTrayTitle).empty(); }, 90s)) << log();
        if (!noticesTitled(noTrayTitle).empty()) noticeBody = noticesTitled(noTrayTitle).front().body.toStdString();
        return app;
    }

    std::vector<test::RecordedNotification> noticesTitled(const std::string& title) {
        std::vector<test::RecordedNotification> found;
        for (const auto& shown : session_->notifications().notifications)
            if (shown.summary == QString::fromStdString(title)) found.push_back(shown);
        return found;
    }

    bool windowShown(const std::string& title) {
        const auto found =
            sessionRun(*session_, "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
        return found && !found->empty();
    }

    std::size_t logCount(const std::string& text) {
        const auto all = log();
        std::size_t count = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
        return count;
    }
};

// A libavformat that is no library stands first in the loader's path, as a
// broken installation would: each press fails, the loading is tried and
// logged once, and one alert names the library.
TEST_F(DesktopLimitsTest, WithoutItsAudioLibrariesOneAlertNamesTheMissingOne) {
    start();
    const auto broken = session().home().path() / "broken-libraries";
    const std::string library = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
    fs::create_directories(broken);
    test::writeFile(broken / library, "not a library\n");
    auto app = launch({{"LD_LIBRARY_PATH", broken.string()}});
    for (std::size_t press = 1; press <= 3; ++press) {
        SCOPED_TRACE(press);
        pressRecordHotkey();
        ASSERT_TRUE(session().waitFor([&] { return logCount("Failed to start recording") >= press; })) << log();
    }
    ASSERT_TRUE(session().waitFor([&] { return windowShown("Audio Libraries Missing"); })) << log();
    const auto alerts =
        sessionRun(*session_, "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Audio Libraries Missing$"});
    EXPECT_EQ(std::count(alerts->begin(), alerts->end(), '\n'), 1) << *alerts;
    EXPECT_EQ(logCount("Cannot use FFmpeg: Cannot load the library " + library + ": "), 1u) << log();
    EXPECT_FALSE(app->exitStatus());
}

// Without a token the cloud refuses at once; no local engine runs on this
// processor, so the user is shown the cloud's own reason.
TEST_F(DesktopLimitsTest, WithoutATokenTheAlertGivesTheCloudsErrorAndNoLocalRunStarts) {
    start();
    auto app = launch({{"PARVOX_RELVANE_JWT", ""}});
    dictate();
    ASSERT_TRUE(session().waitFor([&] { return windowShown("Transcription Failed"); })) << log();
    EXPECT_TRUE(logHas("Handling transcription error: No active Sayloom Cloud access token is available.")) << log();
    EXPECT_FALSE(logHas("falling back to local")) << log();
    EXPECT_FALSE(logHas("LocalMLXTranscriber: starting")) << log();
    EXPECT_FALSE(logHas("Local MLX finished")) << log();
    EXPECT_FALSE(logHas("Apple Silicon")) << log();
    EXPECT_TRUE(session().transcriptionRequests().empty());
}

TEST_F(DesktopLimitsTest, WithoutATrayHostOneNotificationTellsTheHotkeysAndTheSettingsLink) {
    start({.trayHost = false});
    auto app = launch();
    // Told once a tray has had its time to come after the start.
    ASSERT_TRUE(session().waitFor([&] { return !noticesTitled(noTrayTitle).empty(); }, 90s)) << log();
    const auto notice = noticesTitled(noTrayTitle).front();
    EXPECT_EQ(notice.body.toStdString(),
              "This desktop shows no tray icons. Press Alt+V to dictate and Alt+L for live dictation; open "
              "sayloom://settings for the settings.");
    EXPECT_FALSE(session().trayItem().has_value());
    // Once per start, and nothing about Wayland in an X11 session.
    session().waitFor([] { return false; }, 1s);
    EXPECT_EQ(noticesTitled(noTrayTitle).size(), 1u);
    EXPECT_TRUE(noticesTitled(waylandTitle).empty());
}

// Hotkeys stored by the tool that name no key the hotkeys know: the defaults
// work in their place, and the notice names them, not the stored text.
TEST_F(DesktopLimitsTest, WithoutATrayHostStoredHotkeysOfNoKnownKeyLeaveTheDefaultsThatTheNoticeNames) {
    std::string notice;
    auto app = launchWithStoredHotkeys("F5", "V+Option+", notice);
    ASSERT_FALSE(notice.empty());
    EXPECT_EQ(notice,
              "This desktop shows no tray icons. Press Alt+V to dictate and Alt+L for live dictation; open "
              "sayloom://settings for the settings.");
    EXPECT_TRUE(
        logHas("Hotkey 'F5' names no key the hotkeys know; registering the default 'Option+V' for action: "
               "recordToggle"))
        << log();
    EXPECT_TRUE(
        logHas("Hotkey 'V+Option+' names no key the hotkeys know; registering the default 'Option+L' for "
               "action: liveToggle"))
        << log();
    // With no menu to start one, the default hotkey starts a take.
    pressRecordHotkey();
    EXPECT_TRUE(session().waitFor([&] { return logHas("Recording started successfully"); })) << log();
    pressRecordHotkey();
    EXPECT_TRUE(session().waitFor([&] { return logHas("Stopped recording"); })) << log();
}

// A record hotkey of no known key falls back to Alt+V, which the live hotkey
// holds: one press must not start a take and live dictation together. The
// record action has no hotkey, and the notice says so rather than naming Alt+V
// for it.
TEST_F(DesktopLimitsTest, WithoutATrayHostAFallbackOntoTheLiveHotkeyLeavesDictationWithoutOne) {
    std::string notice;
    auto app = launchWithStoredHotkeys("F5", "Option+V", notice);
    ASSERT_FALSE(notice.empty());
    EXPECT_EQ(notice,
              "This desktop shows no tray icons. Press Alt+V for live dictation (dictation has no hotkey); open "
              "sayloom://settings for the settings.");
    EXPECT_TRUE(
        logHas("Hotkey 'F5' names no key the hotkeys know, and its default 'Option+V' is the hotkey of action "
               "liveToggle; registering no hotkey for action: recordToggle"))
        << log();
    EXPECT_TRUE(logHas("MultiHotkeyManager initialized. Record hotkey: none, Live hotkey: Option+V")) << log();
    // Alt+V starts live dictation and nothing else; the second press, which
    // stops it, comes after whatever the first one started.
    pressRecordHotkey();
    ASSERT_TRUE(session().waitFor([&] { return logCount("Live hotkey triggered") == 1; })) << log();
    pressRecordHotkey();
    ASSERT_TRUE(session().waitFor([&] { return logCount("Live hotkey triggered") == 2; })) << log();
    EXPECT_EQ(logCount("Record hotkey triggered"), 0u) << log();
    EXPECT_FALSE(logHas("Recording started successfully")) << log();
}

TEST_F(DesktopLimitsTest, InAWaylandSessionTheWindowsAreX11ClientsAndTheUserIsToldOnce) {
    start();
    // No compositor answers on this Wayland display: a window opened there
    // would never show.
    auto app = launch(
        {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-sayloom-absent"}, {"QT_QPA_PLATFORM", ""}},
        {"sayloom://settings"});
    ASSERT_TRUE(session().waitFor([&] { return !noticesTitled(waylandTitle).empty(); })) << log();
    EXPECT_EQ(noticesTitled(waylandTitle).front().body.toStdString(),
              "In this Wayland session the hotkeys and pasting work only while an X11 (XWayland) window has the "
              "focus.");
    EXPECT_TRUE(logHas("[WARN]")) << log();
    EXPECT_TRUE(
        logHas("Wayland session: the hotkeys and pasting work only while an X11 (XWayland) window has the focus"));
    EXPECT_TRUE(logHas("Windows run on the Qt platform xcb")) << log();
    EXPECT_TRUE(session().waitFor([&] { return windowShown("Settings"); })) << log();
    session().waitFor([] { return false; }, 1s);
    EXPECT_EQ(noticesTitled(waylandTitle).size(), 1u);
    EXPECT_TRUE(noticesTitled(noTrayTitle).empty()) << "the tray host is there";
}

// A Russian layout has no key for "v"; the Tk window pastes only on a key
// that gives it.
TEST_F(DesktopLimitsTest, UnderARussianLayoutTheDictatedTextLandsInATkWindow) {
    start();
    auto window = session().openTextWindow({.tk = true});
    ASSERT_TRUE(window->failure().empty()) << window->failure();
    auto app = launch();
    // With clients connected: the server resets its keymap when the last one leaves.
    ASSERT_TRUE(sessionRun(*session_, "/usr/bin/setxkbmap", {"-layout", "ru"}));
    dictate();
    EXPECT_TRUE(session().waitFor([&] {
        return window->waitForText("Dictated by Sayloom.", 50ms, DesktopSession::pump);
    })) << "text: "
        << window->text() << "\n"
        << log();
    EXPECT_TRUE(logHas("The keyboard layout lacks the key symbol 118; bound it to the spare key code")) << log();
}

// Alacritty pastes on Control+Shift+V, and with replacements skipped in
// terminals the raw transcript is what lands.
TEST_F(DesktopLimitsTest, ATerminalFromTheNewListGetsControlShiftVAndNoReplacements) {
    start();
    platform::UserDefaults(platform::UserDefaults::applicationDomain,
                           platform::Paths::from(session().home().environment()))
        .set("skipReplacementsInTerminals", true);
    auto window = session().openTextWindow({.windowClass = "Alacritty", .terminal = true});
    ASSERT_TRUE(window->failure().empty()) << window->failure();
    auto app = launch();
    dictate();
    EXPECT_TRUE(session().waitFor([&] {
        return window->waitForText("Dictated by say loom.", 50ms, DesktopSession::pump);
    })) << "text: "
        << window->text() << "\n"
        << log();
}

}  // namespace
}  // namespace sayloom
