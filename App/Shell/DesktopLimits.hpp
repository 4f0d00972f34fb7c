#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Base/Environment.hpp"

namespace sayloom {

/// What the user's desktop cannot give the application, and what the user is
/// told about it. Everything here is pure: the environment comes in as the
/// run's value, and the texts are fixed English.
struct DesktopLimits {
    DesktopLimits() = delete;

    /// A notification's two texts.
    struct Notice {
        std::string title;
        std::string body;
    };

    /// True in a Wayland session: `XDG_SESSION_TYPE` is "wayland" (in any
    /// case) or `WAYLAND_DISPLAY` names a display. Hot keys and synthetic
    /// keystrokes reach only X11 clients there.
    static bool isWaylandSession(const platform::EnvironmentMap& environment);

    /// The Qt platform the windows must run on, for `-platform`: "xcb" (X11
    /// through XWayland) in a Wayland session that has an X server (`DISPLAY`
    /// set) while `QT_QPA_PLATFORM` is unset, empty or asks for Wayland, so
    /// that the windows live where the hot keys and the paste do. Nothing
    /// otherwise: Qt chooses as it always does (an explicit "offscreen" or
    /// "xcb" stays).
    static std::optional<std::string> windowPlatform(const platform::EnvironmentMap& environment);

    /// A stored hotkey ("Option+V") as Linux desktops name its keys
    /// ("Alt+V"): Option is Alt, Cmd is Super, Ctrl and Shift stay. An empty
    /// text gives `fallback` named the same way.
    static std::string hotkeyName(std::string_view stored, std::string_view fallback);

    /// Told once per start when no tray host shows the item: how to dictate
    /// and how to reach the settings without it. Each hotkey is the one in
    /// effect for its action, named as `hotkeyName` names it (an empty text
    /// is that action's default); nothing where the action has none, which
    /// the notice then says instead of naming a key.
    static Notice noTrayNotice(const std::optional<std::string>& recordHotkey,
                               const std::optional<std::string>& liveHotkey);

    /// Told once per start in a Wayland session.
    static Notice waylandNotice();
    /// The WARN line written with it.
    static constexpr const char* waylandLogLine =
        "Wayland session: the hotkeys and pasting work only while an X11 (XWayland) window has the focus";
};

}  // namespace sayloom
