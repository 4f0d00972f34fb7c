/*
 * Answers questions about an X11 desktop (is the keyboard grabbed, which program has the focus)
 * and types keystrokes into it, over one Xlib connection. The operations that talk to the server
 * lock mutex_, check broken_ and work under an X11ErrorTrap; the lookup and key code helpers rely
 * on their caller for the lock. A keystroke goes from a symbol to a key code of the layout in
 * effect, or to a spare code bound for a while, and then out as fake events arranged around the
 * modifiers already held. The spare code is given back later from the global queue, under the same
 * mutex, or by the destructor.
 */
#include "X11DesktopSession.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Log.hpp"
#include "X11ErrorTrap.hpp"

namespace sayloom::platform {

namespace {

// Rows of the modifier map, by the masks they set.
int modifierRow(KeyModifier modifier) {
    // The result indexes the eight rows of an XModifierKeymap: shift gives 0, control 2, alt 3 and
    // super 6.
    switch (modifier) {
        case KeyModifier::shift: return ShiftMapIndex;
        case KeyModifier::control: return ControlMapIndex;
        case KeyModifier::alt: return Mod1MapIndex;
        case KeyModifier::super: return Mod4MapIndex;
    }
    return ShiftMapIndex;
}

// Gives the left-hand key of each pair; postKeystroke presses it only when no key of the
// modifier's row is held already.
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

// The server's key vector holds one bit per key code, lowest bit first: code 38 is bit 6 of byte
// 4.
bool isDown(const std::array<char, 32>& keys, KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; }

}  // namespace

// The session has to be owned by a shared_ptr, because borrowKeycode hands a weak_from_this() to
// its delayed task.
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

// A return task still pending finds its weak pointer expired and does nothing, so the spare key
// code would stay bound on the server if it were not freed here, before the connection closes.
X11DesktopSession::~X11DesktopSession() {
    // Nobody else holds the session now: a borrowed key code goes back at once.
    if (borrowedKeycode_ != 0 && !broken_) returnBorrowedKeycode();
    X11ErrorTrap::closeDisplay(display_);
}

// A lost connection shows only when something is sent or read, so a round trip is made first and
// broken_ is judged after it.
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
    // A grab made by a key going down (a passive key grab: a hotkey, this
    // program's own included) ends when that key goes up. Taking it for a
    // password prompt's would leave a take ended by a hotkey press that is
    // still held only copied, so the probe waits for held keys to go up.
    const auto deadline = std::chrono::steady_clock::now() + heldKeyWaitLimit;
    for (;;) {
        // The mutex is held inside each probe and not during the sleep, so other calls on the
        // session can run between two looks.
        const auto answer = probeKeyboardGrab();
        if (answer != KeyboardProbe::grabbedWhileKeysAreDown) return answer == KeyboardProbe::grabbed;
        if (std::chrono::steady_clock::now() >= deadline) {
            log(LogLevel::warning, "The keyboard stayed grabbed while keys were held; taken as grabbed elsewhere");
            return true;
        }
        std::this_thread::sleep_for(heldKeyPollInterval);
    }
}

X11DesktopSession::KeyboardProbe X11DesktopSession::probeKeyboardGrab() {
    std::lock_guard lock(mutex_);
    if (broken_) return KeyboardProbe::free;
    X11ErrorTrap trap(display_);
    const int answer =
        XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    switch (answer) {
        case GrabSuccess:
            // The probe's own grab would keep the keyboard from every other program, so it is
            // dropped at once, and the sync makes sure the server has handled that before the
            // answer is used.
            XUngrabKeyboard(display_, CurrentTime);
            trap.sync();
            return KeyboardProbe::free;
        case AlreadyGrabbed:
        case GrabFrozen: {  // another client's synchronous grab holds it still
            // Waiting for the grab's reply can itself reveal a broken connection, after which no
            // further request may be sent.
            if (broken_) return KeyboardProbe::free;
            std::array<char, 32> keys{};
            XQueryKeymap(display_, keys.data());
            // The vector covers all 256 key codes, so one non-zero byte means that some key,
            // modifier or not, is down.
            const bool keysDown = std::any_of(keys.begin(), keys.end(), [](char bits) { return bits != 0; });
            return keysDown && !broken_ ? KeyboardProbe::grabbedWhileKeysAreDown : KeyboardProbe::grabbed;
        }
        default:
            log(LogLevel::warning, "Keyboard probe grab answered " + std::to_string(answer));
            return KeyboardProbe::free;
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
    // Reads one 32-bit item from offset 0. Xlib hands format 32 data back as an array of longs,
    // whatever the size of a long, which is why the value is read below as an unsigned long.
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

// The focus may lie on an inner window that has no class of its own, so the search climbs from
// parent to parent until one has a class, the root has been tried or a window has vanished. The
// caller's window id may be stale by now; the trap turns the resulting error into an empty answer.
std::optional<std::string> X11DesktopSession::classOfWindowOrAncestor(unsigned long window) {
    const Window root = DefaultRootWindow(display_);
    X11ErrorTrap trap(display_);
    while (window != None) {
        XClassHint hint{};
        if (XGetClassHint(display_, window, &hint)) {
            std::optional<std::string> result;
            // The class is copied before both strings, which Xlib allocated, are freed.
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

// The window manager's active window is asked first; the input focus serves when that property is
// missing or leads to no class.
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
    // None and PointerRoot are special focus values, not windows that could be looked up.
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

// Sends the key with exactly the wanted modifiers, whatever the user is holding: unwanted ones are
// lifted for the moment, missing ones pressed, and both undone afterwards. True means that the
// server accepted the events, not that a program acted on them.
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
    if (symbol == NoSymbol) {
        log(LogLevel::warning, "The key '" + keystroke.key + "' is not a key symbol; no keystroke sent");
        return false;
    }
    // Programs such as Tk act on the symbol the key gives in the layout in
    // effect: a Russian layout has no "v", and the "v" of another group is
    // not typed by its key while that group is not the active one.
    KeyCode key = keycodeInCurrentLayout(symbol);
    if (key == 0) key = borrowKeycode(symbol);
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
    // Key codes of held modifiers the keystroke does not want. With Super held and Ctrl+V to send,
    // the Super key lands here, since the program would otherwise see Ctrl+Super+V.
    std::vector<KeyCode> lifted;
    for (int row = 0; row < 8; ++row) {
        // Caps Lock and Num Lock are locks, not held modifiers.
        if (row == LockMapIndex || row == Mod2MapIndex) continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            // The map is a flat table with max_keypermod entries per row: with 4 per row, row 6
            // takes entries 24 to 27. Unused entries are 0.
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
        // A wanted modifier that the user holds is left alone: pressing it here would also release
        // it at the end, while the finger is still on the key.
        if (rowHeld[static_cast<std::size_t>(modifierRow(modifier))]) continue;
        const KeyCode code = XKeysymToKeycode(display_, modifierKeySym(modifier));
        if (code != 0 && std::find(pressed.begin(), pressed.end(), code) == pressed.end()) pressed.push_back(code);
    }

    // This nested trap resets the noted error code, so the sync below reports on the fake events
    // alone.
    X11ErrorTrap trap(display_);
    // The order matters. With Shift held and Ctrl+V wanted, the server gets Shift up, Ctrl down, V
    // down, V up, Ctrl up, Shift down. Pressing V before the modifiers are settled would type
    // another combination, and leaving out the last step would leave the server thinking Shift is
    // up while it is held.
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

// Only the first level counts, so a symbol that needs Shift in this layout gives 0 and
// postKeystroke borrows a key code for it. When several keys carry the symbol, the lowest key code
// wins.
unsigned char X11DesktopSession::keycodeInCurrentLayout(unsigned long symbol) {
    X11ErrorTrap trap(display_);
    XkbStateRec state{};
    XkbDescPtr keyboard = XkbGetState(display_, XkbUseCoreKbd, &state) == Success
                              ? XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)
                              : nullptr;
    // Without the keyboard extension there are no groups: the core map answers.
    if (!keyboard) return XKeysymToKeycode(display_, symbol);
    KeyCode found = 0;
    // The counter is an int because the highest key code can be 255, where a KeyCode would wrap to
    // 0 and never end the loop.
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && found == 0; ++code) {
        const int groups = XkbKeyNumGroups(keyboard, code);
        if (groups == 0) continue;
        // A key with fewer groups than the one in effect wraps round to one
        // it has, as the server does.
        if (XkbKeySymEntry(keyboard, code, 0, state.group % groups) == symbol) found = static_cast<KeyCode>(code);
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

// At most one key code is borrowed at a time. The same symbol again reuses the binding and only
// extends its life; another symbol gives the old one back first. The caller must hold mutex_.
unsigned char X11DesktopSession::borrowKeycode(unsigned long symbol) {
    if (borrowedKeycode_ != 0 && borrowedSymbol_ != symbol) returnBorrowedKeycode();
    if (borrowedKeycode_ == 0) {
        X11ErrorTrap trap(display_);
        int lowest = 0, highest = 0, perCode = 0;
        XDisplayKeycodes(display_, &lowest, &highest);
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(lowest), highest - lowest + 1, &perCode);
        if (!map) return 0;
        // A key code without any symbol is one no key of this layout sends.
        KeyCode spare = 0;
        for (int code = highest; code >= lowest && spare == 0; --code) {
            // The mapping is a flat table that starts at the lowest key code: with lowest 8 and 7
            // symbols per code, code 10 starts at entry 14.
            const KeySym* symbols = map + static_cast<std::ptrdiff_t>(code - lowest) * perCode;
            if (std::all_of(symbols, symbols + perCode, [](KeySym entry) { return entry == NoSymbol; }))
                spare = static_cast<KeyCode>(code);
        }
        XFree(map);
        if (spare == 0) {
            log(LogLevel::warning, "No spare key code is left to type a key the layout lacks");
            return 0;
        }
        KeySym cases[2] = {NoSymbol, NoSymbol};
        // Fills in the lower and then the upper case, so the new key has both an unshifted and a
        // shifted symbol, as a letter key does: "v" gives "v" and "V".
        XConvertCase(symbol, &cases[0], &cases[1]);
        XChangeKeyboardMapping(display_, spare, 2, cases, 1);
        // The binding is recorded only once the server has accepted it, so a refusal leaves
        // nothing to give back.
        if (const int error = trap.sync(); error != 0 || broken_) {
            log(LogLevel::warning,
                "The X server refused to bind a spare key code (error " + std::to_string(error) + ")");
            return 0;
        }
        borrowedKeycode_ = spare;
        borrowedSymbol_ = symbol;
        log(LogLevel::info, "The keyboard layout lacks the key symbol " + std::to_string(symbol) +
                                "; bound it to the spare key code " + std::to_string(spare) + " for the keystroke");
    }
    // Each keystroke gives the binding its full lifetime again; only the
    // return scheduled last takes it back.
    const std::uint64_t borrowing = ++borrowing_;
    // The weak pointer keeps a waiting task from prolonging the session's life. In the task, self
    // is declared before lock, so the mutex is released before self can drop the last reference
    // and destroy the session.
    DispatchQueue::global().asyncAfter(borrowedKeyLifetime, [weak = weak_from_this(), borrowing] {
        const auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        // With keystrokes at 0 and 1500 ms, the first task runs at 2000 ms holding number 1, finds
        // borrowing_ at 2 and leaves the binding alone; the second frees it at about 3500 ms.
        if (self->borrowing_ == borrowing && self->borrowedKeycode_ != 0 && !self->broken_)
            self->returnBorrowedKeycode();
    });
    return borrowedKeycode_;
}

// Runs under mutex_, or from the destructor, with a key code borrowed. Rebinding the code to
// NoSymbol makes it count as spare again in the next search.
void X11DesktopSession::returnBorrowedKeycode() {
    X11ErrorTrap trap(display_);
    KeySym nothing = NoSymbol;
    XChangeKeyboardMapping(display_, borrowedKeycode_, 1, &nothing, 1);
    if (const int error = trap.sync(); error != 0)
        log(LogLevel::warning, "The X server refused to free the spare key code " + std::to_string(borrowedKeycode_) +
                                   " (error " + std::to_string(error) + ")");
    // Forgotten even when the server refused, so the next borrowing searches afresh instead of
    // relying on this code.
    borrowedKeycode_ = 0;
    borrowedSymbol_ = 0;
}

}  // namespace sayloom::platform
