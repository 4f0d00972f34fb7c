#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sayloom::platform {

/// The characters that the key with the native key code `nativeKeyCode` (the
/// X keycode) types at shift level 0 in the keyboard layout in effect, that is
/// without Shift or any other modifier, in the layout group that
/// `nativeModifiers` (the X event state) selects. The keymap is read from the
/// X server at each call, so a layout switched while the program runs counts.
/// Nothing when the application does not run on X11, the key types no
/// character, or the server cannot be asked (logged). Main thread only: it
/// uses the toolkit's X connection.
std::optional<std::string> levelZeroCharacters(std::uint32_t nativeKeyCode, std::uint32_t nativeModifiers);

/// What every key of a keyboard types at shift level 0, group by group: the
/// part of a keymap by which a hotkey's key is found (`hotkeyKeycode`).
struct LevelZeroKeymap {
    /// The layout group in effect (0 the first).
    std::uint32_t group = 0;
    /// The X keycode of `keys.front()`.
    std::uint32_t minimumKeycode = 0;
    /// Per keycode from `minimumKeycode` on: the keysym at level 0 in each of
    /// the key's groups (0 where that level has none); empty for a keycode
    /// with no key.
    std::vector<std::vector<std::uint32_t>> keys = {};

    /// The level-0 keysyms of the key at `keycode`; empty when there is none.
    const std::vector<std::uint32_t>& key(std::uint32_t keycode) const;
    /// The groups in the order a hotkey's character is looked for: the group
    /// in effect, then the other three of X's four in their order.
    std::vector<std::uint32_t> searchOrder() const;
    /// The level-0 keysym of the key at `keycode` in `group` (0 for none);
    /// nothing when the key has no such group. In the group in effect a key
    /// with fewer groups wraps, as the server does; in another group it would
    /// only repeat one already searched.
    std::optional<std::uint32_t> keysym(std::uint32_t keycode, std::uint32_t group) const;
};

/// The one rule by which a hotkey names a key, for the hotkeys that grab it
/// and for the settings' recorder that must store a name that finds the key
/// pressed. The key is the one that types `character` (lower case; 0 for
/// none) at level 0 in the group in effect (a key with fewer groups wraps, as
/// the server does), else in each other group in their order; where none
/// does, the key at `evdevCode`, the Linux evdev code of its position on a US
/// keyboard (X keycode = evdev code + 8). Nothing when the keyboard has no
/// key there (no symbol at level 0 of its first group).
std::optional<std::uint32_t> hotkeyKeycode(const LevelZeroKeymap& keymap, char32_t character, std::uint32_t evdevCode);

/// The keymap that the toolkit's X connection sees now, with the group that
/// `nativeModifiers` (an X event's state) selects. Nothing when the
/// application does not run on X11 or the server cannot be asked (logged).
/// Main thread only.
std::optional<LevelZeroKeymap> currentLevelZeroKeymap(std::uint32_t nativeModifiers);

}  // namespace sayloom::platform
