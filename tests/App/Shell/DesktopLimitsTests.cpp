/*
 * Checks how the limits of a Linux desktop are worked out and put into words. The first test runs
 * sample environments through the Wayland check and the choice of window platform; the others
 * compare whole sentences, so any change of wording breaks them. In the last test
 * MultiHotkeyManager first turns the two stored strings into the hotkeys in effect, and
 * DesktopLimits then words those, or their absence. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Shell/DesktopLimits.hpp"
#include "Shell/MultiHotkeyManager.hpp"

namespace sayloom {
namespace {

// Holds one environment and the two answers expected for it. They are separate because a Wayland
// session does not by itself call for another platform; an empty `platform` means that none is
// named.
struct LimitsPlatformRow {
    std::string name;
    platform::EnvironmentMap environment;
    bool wayland;
    std::optional<std::string> platform;
};

TEST(DesktopLimitsTest, InAWaylandSessionWithAnXServerTheWindowsRunOnX11) {
    // A platform is named only when the session is Wayland, DISPLAY is set, and QT_QPA_PLATFORM is
    // unset, empty or puts Wayland first. So "wayland-egl;xcb" gives xcb, while "offscreen" is
    // left to stand and gives none.
    const std::vector<LimitsPlatformRow> rows = {
        {"an X11 session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, false, std::nullopt},
        {"a Wayland session by its type",
         {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}},
         true,
         std::string("xcb")},
        {"a Wayland session by its type in capitals",
         {{"XDG_SESSION_TYPE", "Wayland"}, {"DISPLAY", ":0"}},
         true,
         std::string("xcb")},
        {"a Wayland display alone", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}}, true, std::string("xcb")},
        {"Qt's platform set empty",
         {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", ""}},
         true,
         std::string("xcb")},
        {"Qt asked for Wayland",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}},
         true,
         std::string("xcb")},
        {"Qt asked for Wayland first",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland-egl;xcb"}},
         true,
         std::string("xcb")},
        {"Qt asked for another platform",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "offscreen"}},
         true,
         std::nullopt},
        {"no X server beside Wayland",
         {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         true,
         std::nullopt},
        {"an empty Wayland display on a console",
         {{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}},
         false,
         std::nullopt},
        {"nothing at all", {}, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DesktopLimits::isWaylandSession(row.environment), row.wayland);
        EXPECT_EQ(DesktopLimits::windowPlatform(row.environment), row.platform);
    }
}

TEST(DesktopLimitsTest, TheNoticesNameTheHotkeysAsLinuxDesktopsDo) {
    // Modifiers are renamed one by one in their stored order. An empty stored string takes the
    // fallback passed as second argument, so "" with "Option+L" shows Alt+L.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"Option+V", "Alt+V"},
        {"Ctrl+Option+Shift+Cmd+K", "Ctrl+Alt+Shift+Super+K"},
        {"Cmd+Space", "Super+Space"},
        {"", "Alt+L"},
    };
    for (const auto& [stored, shown] : names) EXPECT_EQ(DesktopLimits::hotkeyName(stored, "Option+L"), shown);

    // An empty string is not the same as std::nullopt: "" is shown as the action's default, here
    // Alt+L, while nullopt reads as having no hotkey.
    const auto tray = DesktopLimits::noTrayNotice("Option+V", "");
    EXPECT_EQ(tray.title, "Sayloom is running without a tray icon");
    EXPECT_EQ(tray.body,
              "This desktop shows no tray icons. Press Alt+V to dictate and Alt+L for live dictation; open "
              "sayloom://settings for the settings.");
    const auto wayland = DesktopLimits::waylandNotice();
    EXPECT_EQ(wayland.body,
              "In this Wayland session the hotkeys and pasting work only while an X11 (XWayland) window has the "
              "focus.");
}

// The notice names the hotkeys that work, as the start decides them from the
// stored strings; an action without one is said to have none, never named
// by its default.
TEST(DesktopLimitsTest, TheNoTrayNoticeNamesTheHotkeysInEffectAndSaysWhichHasNone) {
    struct Row {
        std::string hotkey;
        std::string liveHotkey;
        std::string keys;
    };
    // An unusable string falls back to its action's default, Alt+V or Alt+L, unless the other
    // action holds that chord: "F5" with "Option+V" leaves dictation without one. Chords are
    // compared by meaning, so "Option+V" and "alt+v" clash.
    const std::vector<Row> rows{
        {"Ctrl+Shift+K", "Cmd+Space", "Press Ctrl+Shift+K to dictate and Super+Space for live dictation"},
        {"F5", "V+Option+", "Press Alt+V to dictate and Alt+L for live dictation"},
        {"F5", "Option+V", "Press Alt+V for live dictation (dictation has no hotkey)"},
        {"q", "alt+v", "Press alt+v for live dictation (dictation has no hotkey)"},
        {"Option+L", "F5", "Press Alt+L to dictate (live dictation has no hotkey)"},
        // Both on one chord: dictation keeps it.
        {"Option+L", "Option+L", "Press Alt+L to dictate (live dictation has no hotkey)"},
        {"Option+V", "alt+v", "Press Alt+V to dictate (live dictation has no hotkey)"},
    };
    for (const auto& row : rows) {
        // Both calls get both stored strings, since whether one action keeps its chord depends on
        // the other's.
        const auto notice = DesktopLimits::noTrayNotice(
            MultiHotkeyManager::hotkeyInEffect(HotkeyAction::recordToggle, row.hotkey, row.liveHotkey),
            MultiHotkeyManager::hotkeyInEffect(HotkeyAction::liveToggle, row.hotkey, row.liveHotkey));
        EXPECT_EQ(notice.body,
                  "This desktop shows no tray icons. " + row.keys + "; open sayloom://settings for the settings.")
            << row.hotkey << " / " << row.liveHotkey;
    }
    EXPECT_EQ(DesktopLimits::noTrayNotice(std::nullopt, std::nullopt).body,
              "This desktop shows no tray icons. Dictation and live dictation have no hotkey; open "
              "sayloom://settings for the settings.");
}

}  // namespace
}  // namespace sayloom
