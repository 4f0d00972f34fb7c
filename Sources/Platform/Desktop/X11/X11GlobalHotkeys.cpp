#include "X11GlobalHotkeys.hpp"

// Qt's headers come before Xlib's, whose macros (Bool, Status) they reject.
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "Base/Log.hpp"
#include "Base/ThreadChecks.hpp"
#include "Desktop/KeyboardLayout.hpp"
#include "X11ErrorTrap.hpp"

namespace sayloom::platform {

namespace {

// The modifiers a chord may name; everything else in an event's state (the
// locks, the pointer buttons) is ignored when a press is matched.
constexpr unsigned int chordModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned int modifierMask(KeyModifier modifier) {
    switch (modifier) {
        case KeyModifier::control: return ControlMask;
        case KeyModifier::shift: return ShiftMask;
        case KeyModifier::alt: return Mod1Mask;
        case KeyModifier::super: return Mod4Mask;
    }
    return 0;
}

// The modifier bit that Num Lock sets on this display (usually Mod2), or 0
// when no modifier holds the Num Lock key.
unsigned int numLockMask(Display* display) {
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    if (numLock == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    unsigned int mask = 0;
    for (int row = 0; row < 8 && mask == 0; ++row) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[row * map->max_keypermod + i] == numLock) {
                mask = 1u << row;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

void noteBrokenConnection(Display*, void* broken) { static_cast<std::atomic<bool>*>(broken)->store(true); }

// The core protocol's key map, one group, for a server without XKB.
std::optional<LevelZeroKeymap> coreKeymap(Display* display) {
    int minimum = 0;
    int maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    int perKeycode = 0;
    KeySym* symbols = XGetKeyboardMapping(display, static_cast<KeyCode>(minimum), maximum - minimum + 1, &perKeycode);
    if (!symbols) return std::nullopt;
    LevelZeroKeymap keymap{.minimumKeycode = static_cast<std::uint32_t>(minimum)};
    for (int index = 0; index <= maximum - minimum; ++index) {
        keymap.keys.push_back({perKeycode > 0 ? static_cast<std::uint32_t>(symbols[index * perKeycode]) : 0});
    }
    XFree(symbols);
    return keymap;
}

// What the keys type at level 0, as this connection's server has them now,
// with the group in effect; nothing when the server gives no key map at all.
std::optional<LevelZeroKeymap> levelZeroKeymap(Display* display) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) state.group = 0;
    XkbDescPtr keyboard = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!keyboard) return coreKeymap(display);
    LevelZeroKeymap keymap{.group = state.group, .minimumKeycode = keyboard->min_key_code};
    for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code; ++keycode) {
        auto& symbols = keymap.keys.emplace_back();
        for (int group = 0; group < XkbKeyNumGroups(keyboard, keycode); ++group) {
            symbols.push_back(static_cast<std::uint32_t>(XkbKeySymEntry(keyboard, keycode, 0, group)));
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return keymap;
}

}  // namespace

std::unique_ptr<GlobalHotkeys> GlobalHotkeys::open(const std::string& displayName, PressHandler onPress) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Display* display = displayName.empty() ? nullptr : XOpenDisplay(displayName.c_str());
    if (!display) {
        log(LogLevel::warning, "Cannot open the X display '" + displayName + "' for hotkeys");
        return nullptr;
    }
    return std::make_unique<X11GlobalHotkeys>(display, displayName, std::move(onPress));
}

X11GlobalHotkeys::X11GlobalHotkeys(_XDisplay* display, std::string displayName, PressHandler onPress)
    : display_(display), displayName_(std::move(displayName)), onPress_(std::move(onPress)) {
    // Xlib's default would end the process when the server goes away.
    XSetIOErrorExitHandler(display_, noteBrokenConnection, &broken_);
    X11ErrorTrap trap(display_);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    detectableAutoRepeat_ = supported == True;
    if (!detectableAutoRepeat_) {
        log(LogLevel::warning, "The X display '" + displayName_ +
                                   "' cannot report key repeats without releases; repeats are recognised by time");
    }
    // The keys of the chords are looked up again when the layout changes.
    int opcode = 0;
    int errorBase = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &opcode, &xkbEventType_, &errorBase, &major, &minor)) {
        const unsigned int keyboardChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(display_, XkbUseCoreKbd, keyboardChanges, keyboardChanges);
        XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
    } else {
        xkbEventType_ = 0;
        log(LogLevel::warning, "The X display '" + displayName_ + "' has no XKB: hotkeys follow only the key map");
    }
    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
}

X11GlobalHotkeys::~X11GlobalHotkeys() {
    notifier_.reset();
    if (!broken_) {
        X11ErrorTrap trap(display_);
        while (!grabs_.empty()) release(grabs_.extract(grabs_.begin()).mapped());
    }
    X11ErrorTrap::closeDisplay(display_);
}

std::vector<unsigned int> X11GlobalHotkeys::lockVariants() {
    const unsigned int numLock = numLockMask(display_);
    std::vector<unsigned int> variants{0, LockMask};
    if (numLock != 0 && numLock != LockMask) {
        variants.push_back(numLock);
        variants.push_back(numLock | LockMask);
    }
    return variants;
}

bool X11GlobalHotkeys::heldElsewhere(const Grab& grab) const {
    return std::ranges::any_of(grabs_, [&grab](const auto& entry) {
        const Grab& other = entry.second;
        return &other != &grab && other.keycode == grab.keycode && other.modifiers == grab.modifiers;
    });
}

void X11GlobalHotkeys::release(const Grab& grab) {
    // The server keeps one grab of a key and modifiers per connection,
    // however many ids took it: it is given back with the last of them.
    if (grab.keycode == 0 || heldElsewhere(grab)) return;
    const Window root = DefaultRootWindow(display_);
    for (const unsigned int lock : grab.locks) {
        XUngrabKey(display_, static_cast<int>(grab.keycode), grab.modifiers | lock, root);
    }
}

std::optional<HotkeyGrabFailure> X11GlobalHotkeys::grab(std::uint32_t id, const HotkeyChord& chord) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    ungrab(id);
    const auto failure = grabUnderTrap(id, chord);
    // The round trips may have read events that the notifier will not report.
    readEvents();
    return failure;
}

std::optional<unsigned int> X11GlobalHotkeys::resolveKeycode(const HotkeyChord& chord, HotkeyGrabFailure& failure) {
    // The settings' recorder stores what it finds by the same rule, so the
    // key grabbed is the key that was pressed when the hotkey was recorded.
    const auto keymap = levelZeroKeymap(display_);
    const auto keycode = keymap ? hotkeyKeycode(*keymap, chord.character, chord.evdevCode) : std::nullopt;
    if (!keycode) {
        log(LogLevel::error, "The X display '" + displayName_ + "' has no key at position " +
                                 std::to_string(chord.evdevCode) + "; no hotkey grabbed");
        failure = HotkeyGrabFailure::keyNotOnKeyboard;
        return std::nullopt;
    }
    return *keycode;
}

std::optional<HotkeyGrabFailure> X11GlobalHotkeys::grabKeycode(Grab& grab) {
    X11ErrorTrap trap(display_);
    const Window root = DefaultRootWindow(display_);
    grab.locks = lockVariants();
    for (const unsigned int lock : grab.locks) {
        XGrabKey(display_, static_cast<int>(grab.keycode), grab.modifiers | lock, root, False, GrabModeAsync,
                 GrabModeAsync);
    }
    const int error = trap.sync();
    if (error == 0 && !broken_) return std::nullopt;
    // Some of the four may have been granted: give them back, so that the
    // chord is either wholly ours or not at all.
    release(grab);
    trap.sync();
    const auto failure =
        error == BadAccess ? HotkeyGrabFailure::takenByAnotherClient : HotkeyGrabFailure::displayRefused;
    log(LogLevel::error, "The X display '" + displayName_ + "' refused the key grab of keycode " +
                             std::to_string(grab.keycode) + " with modifiers " + std::to_string(grab.modifiers) + ": " +
                             std::string(describe(failure)) + " (X error " + std::to_string(error) + ")");
    return failure;
}

std::optional<HotkeyGrabFailure> X11GlobalHotkeys::grabUnderTrap(std::uint32_t id, const HotkeyChord& chord) {
    if (broken_) {
        log(LogLevel::error, "The connection to the X display '" + displayName_ + "' broke; no hotkey grabbed");
        return HotkeyGrabFailure::displayRefused;
    }
    Grab grab{.chord = chord};
    {
        X11ErrorTrap trap(display_);
        HotkeyGrabFailure failure = HotkeyGrabFailure::displayRefused;
        const auto keycode = resolveKeycode(chord, failure);
        if (!keycode) return failure;
        grab.keycode = *keycode;
    }
    for (const auto modifier : chord.modifiers) grab.modifiers |= modifierMask(modifier);
    if (const auto failure = grabKeycode(grab)) return failure;
    grabs_[id] = grab;
    return std::nullopt;
}

void X11GlobalHotkeys::followLayout() {
    if (broken_) return;
    for (auto& [id, grab] : grabs_) {
        HotkeyGrabFailure failure = HotkeyGrabFailure::displayRefused;
        std::optional<unsigned int> keycode;
        {
            X11ErrorTrap trap(display_);
            keycode = resolveKeycode(grab.chord, failure);
        }
        const unsigned int target = keycode.value_or(0);
        // Num Lock may have moved to another modifier too.
        if (target == grab.keycode && (target == 0 || grab.locks == lockVariants())) continue;
        {
            X11ErrorTrap trap(display_);
            release(grab);
            trap.sync();
        }
        log(LogLevel::info, "The keyboard layout changed: hotkey " + std::to_string(id) + " moves from keycode " +
                                std::to_string(grab.keycode) + " to keycode " + std::to_string(target));
        grab.keycode = target;
        grab.held = false;
        if (target != 0 && grabKeycode(grab)) grab.keycode = 0;
    }
}

void X11GlobalHotkeys::ungrab(std::uint32_t id) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const auto found = grabs_.find(id);
    if (found == grabs_.end()) return;
    const Grab grab = found->second;
    grabs_.erase(found);
    if (broken_) return;
    {
        X11ErrorTrap trap(display_);
        release(grab);
        trap.sync();
    }
    readEvents();
}

std::vector<XEvent> X11GlobalHotkeys::takeEvents() {
    std::vector<XEvent> events;
    while (!broken_) {
        {
            X11ErrorTrap trap(display_);
            while (!broken_ && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                events.push_back(event);
            }
        }
        // The trap's closing round trip may have read more.
        if (broken_ || XEventsQueued(display_, QueuedAlready) == 0) break;
    }
    if (broken_) {
        log(LogLevel::error, "The connection to the X display '" + displayName_ + "' broke; hotkeys no longer work");
        if (notifier_) notifier_->setEnabled(false);
    }
    return events;
}

void X11GlobalHotkeys::readEvents() {
    if (broken_) {
        if (notifier_) notifier_->setEnabled(false);
        return;
    }
    // Following a layout change asks the server, and what comes in meanwhile
    // (a hotkey pressed right after a layout switch, or with the first key of
    // another keyboard device) lands in Xlib's queue, off the socket that the
    // notifier watches: it is read here, until the queue stays empty.
    do {
        const auto events = takeEvents();
        std::vector<std::uint32_t> pressed;
        bool layoutChanged = false;
        handleEvents(events, pressed, layoutChanged);
        // After the presses: they were made on the keys of the layout before.
        if (layoutChanged) followLayout();
        for (const auto id : pressed) onPress_(id);
    } while (!broken_ && XEventsQueued(display_, QueuedAlready) > 0);
}

void X11GlobalHotkeys::handleEvents(const std::vector<XEvent>& events, std::vector<std::uint32_t>& pressed,
                                    bool& layoutChanged) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        XEvent event = events[i];
        if (event.type == KeyPress) {
            const unsigned int state = event.xkey.state & chordModifierMask;
            for (auto& [id, grab] : grabs_) {
                if (grab.keycode != event.xkey.keycode) continue;
                // A press of a key that is still down is the server's repeat.
                if (grab.held) continue;
                if (grab.modifiers == state) {
                    grab.held = true;
                    pressed.push_back(id);
                }
            }
        } else if (event.type == KeyRelease) {
            if (!detectableAutoRepeat_) {
                const XEvent* next = i + 1 < events.size() ? &events[i + 1] : nullptr;
                if (next && next->type == KeyPress && next->xkey.keycode == event.xkey.keycode &&
                    next->xkey.time == event.xkey.time) {
                    continue;
                }
            }
            for (auto& [id, grab] : grabs_) {
                if (grab.keycode == event.xkey.keycode) grab.held = false;
            }
        } else if (event.type == MappingNotify) {
            if (event.xmapping.request != MappingPointer) {
                XRefreshKeyboardMapping(&event.xmapping);
                layoutChanged = true;
            }
        } else if (xkbEventType_ != 0 && event.type == xkbEventType_) {
            layoutChanged = true;
        }
    }
}

}  // namespace sayloom::platform
