/*
 * Works out from environment variables whether the session is Wayland and which Qt platform to ask
 * for, and words the notices about what the desktop cannot do. The environment is passed in as a
 * map, so results depend on the arguments alone. Hotkey names in the tray notice are first
 * rewritten with Linux key names.
 */
#include "Shell/DesktopLimits.hpp"

#include <algorithm>
#include <cctype>

namespace sayloom {

namespace {

std::string lowerCased(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which bytes outside ASCII can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A variable set to an empty string counts as unset, so callers need only one test.
std::optional<std::string> limitsVariable(const platform::EnvironmentMap& environment, const char* name) {
    if (auto found = environment.find(name); found != environment.end() && !found->second.empty()) return found->second;
    return std::nullopt;
}

std::string linuxKeyToken(std::string_view token) {
    if (token == "Option") return "Alt";
    if (token == "Cmd") return "Super";
    return std::string(token);
}

}  // namespace

bool DesktopLimits::isWaylandSession(const platform::EnvironmentMap& environment) {
    if (limitsVariable(environment, "WAYLAND_DISPLAY")) return true;
    const auto type = limitsVariable(environment, "XDG_SESSION_TYPE");
    return type && lowerCased(*type) == "wayland";
}

std::optional<std::string> DesktopLimits::windowPlatform(const platform::EnvironmentMap& environment) {
    // "xcb" needs an X server, so without DISPLAY no platform is suggested. With WAYLAND_DISPLAY
    // and DISPLAY set and QT_QPA_PLATFORM unset the result is "xcb"; with
    // QT_QPA_PLATFORM=offscreen the user's choice stands and nothing is returned.
    if (!isWaylandSession(environment) || !limitsVariable(environment, "DISPLAY")) return std::nullopt;
    const auto asked = limitsVariable(environment, "QT_QPA_PLATFORM");
    // "wayland", "wayland-egl" and lists such as "wayland;xcb" all ask for it.
    if (asked && lowerCased(*asked).find("wayland") == std::string::npos) return std::nullopt;
    return "xcb";
}

std::string DesktopLimits::hotkeyName(std::string_view stored, std::string_view fallback) {
    if (stored.empty()) stored = fallback;
    std::string name;
    std::size_t start = 0;
    // For "Option+V" the first pass takes positions 0 to 6 and writes "Alt", the second takes "V",
    // and start becomes 9, past the size of 8, which ends the loop. When no "+" is left, std::min
    // turns npos into the end of the text.
    while (start <= stored.size()) {
        const std::size_t end = std::min(stored.find('+', start), stored.size());
        if (!name.empty()) name += '+';
        name += linuxKeyToken(stored.substr(start, end - start));
        start = end + 1;
    }
    return name;
}

DesktopLimits::Notice DesktopLimits::noTrayNotice(const std::optional<std::string>& recordHotkey,
                                                  const std::optional<std::string>& liveHotkey) {
    std::string keys;
    // An absent hotkey means there is none, while a present but empty one stands for the default,
    // which hotkeyName fills in from its fallback.
    if (recordHotkey && liveHotkey) {
        keys = "Press " + hotkeyName(*recordHotkey, "Option+V") + " to dictate and " +
               hotkeyName(*liveHotkey, "Option+L") + " for live dictation";
    } else if (recordHotkey) {
        keys = "Press " + hotkeyName(*recordHotkey, "Option+V") + " to dictate (live dictation has no hotkey)";
    } else if (liveHotkey) {
        keys = "Press " + hotkeyName(*liveHotkey, "Option+L") + " for live dictation (dictation has no hotkey)";
    } else {
        keys = "Dictation and live dictation have no hotkey";
    }
    return {.title = "Sayloom is running without a tray icon",
            .body = "This desktop shows no tray icons. " + keys + "; open sayloom://settings for the settings."};
}

DesktopLimits::Notice DesktopLimits::waylandNotice() {
    return {.title = "Sayloom works only with X11 windows",
            .body =
                "In this Wayland session the hotkeys and pasting work only while an X11 (XWayland) window "
                "has the focus."};
}

}  // namespace sayloom
