#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sayloom::platform {

/// A modifier held with a synthetic key press.
enum class KeyModifier { control, shift, alt, super };

/// One key press with its modifiers: `key` is the name of a key symbol as X
/// spells it ("v", "Return", "space"). The focused program receives that
/// symbol whatever the layout: the key that gives it in the layout in effect,
/// else a spare key code bound to it for the keystroke.
struct Keystroke {
    std::string key;
    std::vector<KeyModifier> modifiers = {};
};

/// The graphical session the user types into, as the application needs it:
/// whether another program holds the keyboard, which program has the focus,
/// and typing a key chord into it. It holds a connection of its own to the
/// display (never the toolkit's), so nothing it does disturbs the windows of
/// the program. Every call is safe on any thread (calls are serialised) and
/// may block on a round trip to the display server; failures are logged
/// through `platform::log` where they happen.
class DesktopSession {
public:
    virtual ~DesktopSession() = default;

    /// A session on the display `displayName` (":0"), or nothing when it
    /// cannot be opened (logged). The name comes from the caller's
    /// environment; this layer reads no variable itself.
    static std::shared_ptr<DesktopSession> open(const std::string& displayName);

    virtual const std::string& displayName() const = 0;

    /// False once the connection has broken (the server went away): then
    /// every call answers as if nothing had the focus and nothing could be
    /// typed, and the owner should open a new session. Makes a round trip to
    /// find out.
    virtual bool isConnected() = 0;

    /// True while another client holds an active grab of the keyboard, as a
    /// password prompt or a screen locker does: a probe grab is refused. A
    /// probe that succeeds is released at once. The probe makes the server
    /// send the focused window a focus-out and focus-in pair, so ask only when
    /// the answer is needed. While keys are held down it waits (a short
    /// while, blocking) for them to go up: the grab a hotkey's press makes,
    /// this program's own included, ends with the key's release.
    virtual bool isKeyboardGrabbedElsewhere() = 0;

    /// The class field of WM_CLASS of the window that has the focus: the
    /// window manager's active window when it names one, otherwise the input
    /// focus and its ancestors up to the first one that has a WM_CLASS.
    /// Nothing when no window has the focus or none of them has a class.
    virtual std::optional<std::string> focusedWindowClass() = 0;

    /// True when the display lets clients synthesise input (the XTEST
    /// extension).
    virtual bool canSynthesizeKeystrokes() = 0;

    /// Types the chord into whatever has the focus: exactly the keystroke's
    /// modifiers are down while the key goes down and up. Modifier keys the
    /// user still holds that the chord does not name are released for the
    /// chord and pressed again after it, so a hotkey's Alt does not turn
    /// Control+V into Control+Alt+V. When the layout in effect has no key for
    /// the symbol (a Russian layout has no "v"), a key code that has no
    /// symbol is bound to it for the keystroke, as `xdotool key` does, and
    /// the map is put back a moment later (the focused program looks the key
    /// up when the event reaches it), or when the session goes. False (and
    /// logged) when the display cannot synthesise input, the name is no key
    /// symbol, or no spare key code is left.
    virtual bool postKeystroke(const Keystroke& keystroke) = 0;
};

}  // namespace sayloom::platform
