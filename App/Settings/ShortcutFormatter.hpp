#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sayloom {

/// The modifiers a hotkey can carry. Control is Ctrl, Option is Alt and
/// Command is the Super key on Linux; Caps Lock, Num Lock and the keypad flag
/// are never modifiers of a hotkey.
struct ShortcutModifiers {
    bool control = false;
    bool option = false;
    bool shift = false;
    bool command = false;

    bool any() const { return control || option || shift || command; }
    bool operator==(const ShortcutModifiers&) const = default;
};

/// A key press, reduced to what the stored hotkey string needs: the ANSI
/// position code of the key table's entry that stands for the key (see
/// HotkeyKeyTable.hpp: on X11 the entry the hotkeys find the key by in the
/// layout in effect; nothing for a key without one, such as the keypad or
/// function keys), the modifiers held, and the characters the key types at
/// shift level 0 without modifiers (nothing when it types none).
struct ShortcutKeyEvent {
    std::optional<std::uint16_t> positionCode;
    ShortcutModifiers modifiers;
    std::optional<std::string> characters;
};

/// The stored hotkey string ("Option+V"): modifier tokens in the fixed order
/// Ctrl, Option, Shift, Cmd, then one key token, joined by "+". Pure functions,
/// used on the main thread (the conflict message reads the string table).
struct ShortcutFormatter {
    /// The stored string of `event`, or nothing when it carries none of the
    /// four modifiers or its key has no token. A key outside the key table
    /// takes as token the characters it types, upper-cased, when they are one
    /// user-perceived character.
    static std::optional<std::string> storedString(const ShortcutKeyEvent& event);

    /// The form shown to the user: the modifiers' names on Linux keyboards
    /// (Ctrl, Alt, Shift, Super) in the order of the pieces, then the key, all
    /// joined by "+" ("Option+V" shows "Alt+V"). An empty string, or one of
    /// "+" only, shows the default record hotkey. Never fails: unknown pieces
    /// show as the key, the last one winning.
    static std::string displayString(std::string_view stored);

    /// The localised message of the system shortcut that `stored` is (the
    /// whole string, compared in lower case), or nothing. "Shift+Cmd+Q" is no
    /// conflict: only exact matches count.
    static std::optional<std::string> systemConflictReason(std::string_view stored);

    /// The localisation key behind `systemConflictReason`, or nothing.
    static std::optional<std::string_view> systemConflictKey(std::string_view stored);

    /// The stored string of `event` when the hotkeys would grab the very key
    /// pressed: its token is that of the key table's entry the event names,
    /// which the caller chose by the hotkeys' own rule. Nothing when the key
    /// has no entry: the one-character fallback's token, even one the table
    /// holds, is looked for on whichever key types it (the keypad's "-" on the
    /// main row's, a Turkish "ı", upper-cased to "I", on the key that types
    /// "i"), and a token the table lacks is grabbed on none. Nothing as well
    /// where `storedString` gives nothing.
    static std::optional<std::string> grabbableString(const ShortcutKeyEvent& event);
};

}  // namespace sayloom
