#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "Desktop/KeyboardLayout.hpp"

namespace sayloom {

/// One physical key that a stored hotkey string can name: its position code
/// on the ANSI (US) keyboard, which is what the stored string identifies, the
/// Linux evdev code of the same position (an X keycode is the evdev code + 8),
/// and its token in the stored string. The token names the position, not the
/// character the active layout types there.
struct HotkeyKey {
    std::uint16_t positionCode;
    std::uint16_t evdevCode;
    std::string_view token;
};

/// The key table shared by the shortcut recorder (key press → token) and the
/// hotkey manager (token → key to grab). It holds the letters, digits, the
/// eleven punctuation keys and the space bar; Return, Tab, Escape, function
/// keys, arrows and the keypad have no entry. Pure data, safe on any thread.
std::span<const HotkeyKey> hotkeyKeyTable();

/// The entry whose position code is `positionCode`, or nothing.
std::optional<HotkeyKey> hotkeyKeyForPosition(std::uint16_t positionCode);

/// The entry whose token equals `token` compared in upper case ("space" and
/// "SPACE" find "Space"), or nothing: how a stored string is read back.
std::optional<HotkeyKey> hotkeyKeyForToken(std::string_view token);

/// The character by which the hotkeys find `key` on the keyboard in effect
/// (`platform::hotkeyKeycode`): a letter in lower case, the digit or
/// punctuation mark itself, a space for the space bar.
char32_t hotkeyKeyCharacter(const HotkeyKey& key);

/// The entry that names the key at X keycode `keycode` in `keymap`, chosen so
/// that the hotkeys, which find a stored entry's key by the rule of
/// `platform::hotkeyKeycode`, find this same key: the entry of the character
/// the key types at level 0 (in the group in effect, then in the others),
/// else the entry of the key's US position. Nothing when no entry finds the
/// key (the key types no table character and another key types the one of
/// its US position, as the ю key of a Russian layout, whose US "." is typed
/// by the key beside it). Pure; any thread.
std::optional<HotkeyKey> hotkeyKeyForKeycode(const platform::LevelZeroKeymap& keymap, std::uint32_t keycode);

/// Position codes of keys outside the table that the recorder needs to tell
/// apart.
inline constexpr std::uint16_t escapePositionCode = 53;
inline constexpr std::uint16_t tabPositionCode = 48;
inline constexpr std::uint16_t returnPositionCode = 36;

/// The ANSI position code of the key at Linux evdev code `evdevCode`: the
/// table's keys plus Return, Tab and Escape; nothing for any other key (the
/// keypad, function keys, arrows), which then counts by the characters it
/// types.
std::optional<std::uint16_t> positionCodeForEvdevCode(std::uint32_t evdevCode);

}  // namespace sayloom
