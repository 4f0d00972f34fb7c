#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Desktop/GlobalHotkeys.hpp"

struct _XDisplay;  // Xlib's Display; its header stays in the .cpp
union _XEvent;     // Xlib's XEvent
class QSocketNotifier;

namespace sayloom::platform {

/// Hotkeys as passive key grabs on the root window of a connection of their
/// own, read through a socket notifier on the main thread's Qt event loop.
///
/// Each chord is grabbed four times: alone and with Caps Lock, Num Lock and
/// both, since the server matches a grab's modifiers exactly. Presses are
/// matched with the lock bits masked off. The server repeats KeyPress while
/// a key is held; with detectable auto-repeat those repeats come without
/// releases, so a press counts when its key goes down and every further press
/// of that key before its release is a repeat. Where the server cannot stop
/// the releases, a release directly followed by a press of the same key at
/// the same time is taken as a repeat.
///
/// A chord's key is looked up by the character it types (see `HotkeyChord`)
/// and looked up again, and grabbed anew where it moved, whenever the
/// keyboard's mapping or layout group changes (XKB's new-keyboard, map and
/// group-state events, and the core MappingNotify).
class X11GlobalHotkeys final : public GlobalHotkeys {
public:
    /// Takes over an open connection.
    X11GlobalHotkeys(_XDisplay* display, std::string displayName, PressHandler onPress);
    ~X11GlobalHotkeys() override;
    X11GlobalHotkeys(const X11GlobalHotkeys&) = delete;
    X11GlobalHotkeys& operator=(const X11GlobalHotkeys&) = delete;

    std::optional<HotkeyGrabFailure> grab(std::uint32_t id, const HotkeyChord& chord) override;
    void ungrab(std::uint32_t id) override;

private:
    struct Grab {
        HotkeyChord chord;
        // Where the chord is grabbed now; 0 while a layout change left it
        // nowhere (its new key was refused).
        unsigned int keycode = 0;
        unsigned int modifiers = 0;
        // The lock combinations it was grabbed with.
        std::vector<unsigned int> locks = {};
        // The chord went down and its key is not up yet: presses are repeats.
        bool held = false;
    };

    /// The lock combinations each chord is grabbed with.
    std::vector<unsigned int> lockVariants();
    /// Whether an entry of `grabs_` other than `grab` holds its key and
    /// modifiers.
    bool heldElsewhere(const Grab& grab) const;
    /// Gives the grab back to the server unless another id still holds it.
    void release(const Grab& grab);
    /// The keycode of the chord's key in the layout in effect, or the failure.
    std::optional<unsigned int> resolveKeycode(const HotkeyChord& chord, HotkeyGrabFailure& failure);
    /// Grabs `grab`'s keycode with every lock variant, all or none, under the
    /// error trap; nothing on success.
    std::optional<HotkeyGrabFailure> grabKeycode(Grab& grab);
    /// The grab itself; nothing on success.
    std::optional<HotkeyGrabFailure> grabUnderTrap(std::uint32_t id, const HotkeyChord& chord);
    /// Looks every chord's key up again and moves the grabs whose key moved.
    void followLayout();
    /// Every event the connection has read or can read now.
    std::vector<::_XEvent> takeEvents();
    /// Handles every event the connection has read or can read now, then
    /// calls the handler once for each chord that went down; again while
    /// following a layout change has left events in Xlib's queue.
    void readEvents();
    /// Marks held chords, collects new presses and notes layout changes.
    void handleEvents(const std::vector<::_XEvent>& events, std::vector<std::uint32_t>& pressed, bool& layoutChanged);

    _XDisplay* display_;
    std::string displayName_;
    PressHandler onPress_;
    bool detectableAutoRepeat_ = false;
    // The type of XKB's events on this connection; 0 without XKB.
    int xkbEventType_ = 0;
    // Set by Xlib's handler of a broken connection, which then returns
    // instead of ending the process; no call goes to the server afterwards.
    std::atomic<bool> broken_{false};
    std::map<std::uint32_t, Grab> grabs_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace sayloom::platform
