#include "X11DesktopSession.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <vector>

#include "Base/Log.hpp"
#include "X11ErrorTrap.hpp"

namespace sayloom::platform {

namespace {

// Rows of the modifier map, by the masks they set.
int modifierRow(KeyModifier modifier) {
    switch (modifier) {
        case KeyModifier::shift: return ShiftMapIndex;
        case KeyModifier::control: return ControlMapIndex;
        case KeyModifier::alt: return Mod1MapIndex;
        case KeyModifier::super: return Mod4MapIndex;
    }
    return ShiftMapIndex;
}

KeySym modifierKeySym(KeyModifier modifier) {
    switch (modifier) {
        case KeyModifier::shift: return XK_Shift_L;
        case KeyModifier::control: return XK_Control_L;
        case KeyModifier::alt: return XK_Alt_L;
        case KeyModifier::super: return XK_Super_L;
    }
    return XK_Shift_L;
}

void noteBrokenConnection(Display*, void* broken) { static_cast<std::atomic<bool>*>(broken)->store(true); }

bool isDown(const std::array<char, 32>& keys, KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; }

}  // namespace

std::shared_ptr<DesktopSession> DesktopSession::open(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) {
        log(LogLevel::warning, "Cannot open the X display '" + displayName + "'");
        return nullptr;
    }
    return std::make_shared<X11DesktopSession>(display, displayName);
}

X11DesktopSession::X11DesktopSession(_XDisplay* display, std::string displayName)
    : display_(display), displayName_(std::move(displayName)) {
    // Xlib's default would end the process when the server goes away.
    XSetIOErrorExitHandler(display_, noteBrokenConnection, &broken_);
}

X11DesktopSession::~X11DesktopSession() { X11ErrorTrap::closeDisplay(display_); }

bool X11DesktopSession::isConnected() {
    std::lock_guard lock(mutex_);
    if (!broken_) {
        X11ErrorTrap trap(display_);
        trap.sync();
    }
    if (broken_) log(LogLevel::warning, "The connection to the X display '" + displayName_ + "' broke");
    return !broken_;
}

bool X11DesktopSession::isKeyboardGrabbedElsewhere() {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    X11ErrorTrap trap(display_);
    const int answer =
        XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    switch (answer) {
        case GrabSuccess:
            XUngrabKeyboard(display_, CurrentTime);
            trap.sync();
            return false;
        case AlreadyGrabbed:
        case GrabFrozen:  // another client's synchronous grab holds it still
            return !broken_;
        default: log(LogLevel::warning, "Keyboard probe grab answered " + std::to_string(answer)); return false;
    }
}

std::optional<unsigned long> X11DesktopSession::activeWindow() {
    // Asked only if some client ever named the atom: without a window
    // manager the property was never set.
    const Atom property = XInternAtom(display_, "_NET_ACTIVE_WINDOW", True);
    if (property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display_, DefaultRootWindow(display_), property, 0, 1, False, XA_WINDOW,
                                          &type, &format, &count, &after, &data);
    std::optional<unsigned long> window;
    if (status == Success && type == XA_WINDOW && format == 32 && count == 1 && data) {
        const auto value = *reinterpret_cast<unsigned long*>(data);
        if (value != None) window = value;
    }
    if (data) XFree(data);
    return window;
}

std::optional<std::string> X11DesktopSession::classOfWindowOrAncestor(unsigned long window) {
    const Window root = DefaultRootWindow(display_);
    X11ErrorTrap trap(display_);
    while (window != None) {
        XClassHint hint{};
        if (XGetClassHint(display_, window, &hint)) {
            std::optional<std::string> result;
            if (hint.res_class) result = std::string(hint.res_class);
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            if (result) return result;
        }
        if (window == root) break;
        Window rootReturn = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int childCount = 0;
        const Status ok = XQueryTree(display_, window, &rootReturn, &parent, &children, &childCount);
        if (children) XFree(children);
        if (!ok || trap.sync() != 0) break;  // the window went away meanwhile
        window = parent;
    }
    return std::nullopt;
}

std::optional<std::string> X11DesktopSession::focusedWindowClass() {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    X11ErrorTrap trap(display_);
    if (const auto active = activeWindow()) {
        if (auto name = classOfWindowOrAncestor(*active)) return name;
    }
    Window focus = None;
    int revertTo = 0;
    XGetInputFocus(display_, &focus, &revertTo);
    if (broken_ || focus == None || focus == PointerRoot) return std::nullopt;
    return classOfWindowOrAncestor(focus);
}

bool X11DesktopSession::canSynthesizeKeystrokes() {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    X11ErrorTrap trap(display_);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor) && !broken_;
}

bool X11DesktopSession::postKeystroke(const Keystroke& keystroke) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    X11ErrorTrap outerTrap(display_);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor)) {
        log(LogLevel::warning, "The X display offers no XTEST extension; no keystroke sent");
        return false;
    }
    const KeySym symbol = XStringToKeysym(keystroke.key.c_str());
    const KeyCode key = symbol == NoSymbol ? 0 : XKeysymToKeycode(display_, symbol);
    if (key == 0) {
        log(LogLevel::warning, "The key '" + keystroke.key + "' is not in the keyboard map; no keystroke sent");
        return false;
    }

    std::array<char, 32> held{};
    XQueryKeymap(display_, held.data());
    XModifierKeymap* map = XGetModifierMapping(display_);
    std::array<bool, 8> rowWanted{};
    for (auto modifier : keystroke.modifiers) rowWanted[static_cast<std::size_t>(modifierRow(modifier))] = true;
    std::array<bool, 8> rowHeld{};
    std::vector<KeyCode> lifted;
    for (int row = 0; row < 8; ++row) {
        // Caps Lock and Num Lock are locks, not held modifiers.
        if (row == LockMapIndex || row == Mod2MapIndex) continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[row * map->max_keypermod + i];
            if (code == 0 || !isDown(held, code)) continue;
            if (rowWanted[static_cast<std::size_t>(row)])
                rowHeld[static_cast<std::size_t>(row)] = true;
            else if (std::find(lifted.begin(), lifted.end(), code) == lifted.end())
                lifted.push_back(code);
        }
    }
    XFreeModifiermap(map);

    std::vector<KeyCode> pressed;
    for (auto modifier : keystroke.modifiers) {
        if (rowHeld[static_cast<std::size_t>(modifierRow(modifier))]) continue;
        const KeyCode code = XKeysymToKeycode(display_, modifierKeySym(modifier));
        if (code != 0 && std::find(pressed.begin(), pressed.end(), code) == pressed.end()) pressed.push_back(code);
    }

    X11ErrorTrap trap(display_);
    for (auto code : lifted) XTestFakeKeyEvent(display_, code, False, CurrentTime);
    for (auto code : pressed) XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, key, True, CurrentTime);
    XTestFakeKeyEvent(display_, key, False, CurrentTime);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    for (auto code : lifted) XTestFakeKeyEvent(display_, code, True, CurrentTime);
    if (const int error = trap.sync(); error != 0 || broken_) {
        log(LogLevel::warning, "The X server refused a synthetic key event (error " + std::to_string(error) + ")");
        return false;
    }
    return true;
}

}  // namespace sayloom::platform
