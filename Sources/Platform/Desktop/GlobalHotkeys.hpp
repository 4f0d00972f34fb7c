#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Desktop/DesktopSession.hpp"

namespace sayloom::platform {

/// One key chord to take system-wide: the key and the modifiers that must be
/// held with it. Caps Lock and Num Lock do not matter: the chord fires in
/// every state of the two locks.
///
/// The key is the one that types `character` (its unshifted, lower-case
/// form; 0 for none) in the layout group in effect, else in another group of
/// the keyboard; the chord follows it when the layout or the group changes.
/// Where no group types it (a Cyrillic-only layout), or without a character,
/// the key is the one at `evdevCode` (the Linux evdev code of its position on
/// a US keyboard). The rule is `hotkeyKeycode` (KeyboardLayout.hpp).
struct HotkeyChord {
    std::uint32_t evdevCode = 0;
    std::vector<KeyModifier> modifiers = {};
    char32_t character = 0;
};

/// Why a chord could not be taken.
enum class HotkeyGrabFailure {
    /// Another program on the display holds the chord.
    takenByAnotherClient,
    /// The display's keyboard has no key at that position.
    keyNotOnKeyboard,
    /// The display refused for another reason, or its connection broke.
    displayRefused,
};

/// The hotkeys of one program on one display: chords that reach this program
/// whichever window has the focus, each under an id the caller chooses.
///
/// It holds a connection of its own to the display (never the toolkit's) and
/// reads it on the main thread's event loop (a Qt application must exist).
/// All calls, and the press handler, run on the main thread.
///
/// One physical press is one call of the handler, made when the chord goes
/// down: holding the chord (the server repeats the key) makes no second call
/// until its key has been released.
class GlobalHotkeys {
public:
    using PressHandler = std::function<void(std::uint32_t id)>;

    virtual ~GlobalHotkeys() = default;

    /// The hotkeys of the display `displayName` (":0"), whose presses go to
    /// `onPress`; nothing when the display cannot be opened (logged). The
    /// name comes from the caller's environment; this layer reads no variable.
    static std::unique_ptr<GlobalHotkeys> open(const std::string& displayName, PressHandler onPress);

    /// Takes `chord` under `id`, dropping what `id` held before. Nothing on
    /// success; otherwise the failure, logged, and `id` holds nothing.
    virtual std::optional<HotkeyGrabFailure> grab(std::uint32_t id, const HotkeyChord& chord) = 0;

    /// Gives back what `id` holds; a key that another id holds as well stays
    /// taken for that one. Nothing happens for an id that holds nothing.
    virtual void ungrab(std::uint32_t id) = 0;
};

/// A fixed English sentence for the failure, for log lines.
std::string_view describe(HotkeyGrabFailure failure);

}  // namespace sayloom::platform
