#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Settings/HotkeyKeyTable.hpp"
#include "Settings/ShortcutFormatter.hpp"

namespace sayloom {

/// A stored hotkey string as the hotkeys read it back: split at every "+"
/// without trimming; "cmd"/"command", "ctrl"/"control", "alt"/"option" and
/// "shift" (any case) are modifiers; any other piece, the empty one included,
/// is the key: its entry of the shared key table, or none, a later piece
/// replacing an earlier one ("V+Option+" names no key). Pure; any thread.
struct StoredHotkey {
    std::optional<HotkeyKey> key;
    ShortcutModifiers modifiers;

    static StoredHotkey read(std::string_view stored);
};

/// The hotkey the hotkeys take for a stored string, and so the one to name
/// to the user.
struct EffectiveHotkey {
    /// The stored string itself, or the fallback (the action's default).
    std::string string;
    /// Why the stored string gave way to the fallback, for the log line that
    /// names it; nothing where it is in effect as it stands.
    std::optional<std::string_view> whyFallback;
};

/// `stored` where the hotkeys can take it; `fallback` where it names no key
/// of the table ("F5", "Banana", "", "Option+", "Option+é", "V+Option+"), or
/// names one without a modifier: every key of the table types, and grabbed
/// bare it would be taken from every program. Pure; any thread.
EffectiveHotkey effectiveHotkey(std::string_view stored, std::string_view fallback);

}  // namespace sayloom
