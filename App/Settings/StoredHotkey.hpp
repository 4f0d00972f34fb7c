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

/// What one action's hotkey is: the chord the hotkeys grab for it, and so the
/// one to name to the user.
struct EffectiveHotkey {
    /// The stored string itself, or the fallback (the action's default), or
    /// nothing: the action has no hotkey, because the chord it would take is
    /// the other action's (see `hotkeysInEffect`).
    std::optional<std::string> string;
    /// Why the stored string gave way to the fallback, for the log line that
    /// names it; nothing where it is in effect as it stands.
    std::optional<std::string_view> whyFallback;
    /// The fallback the stored string gave way to ("Option+V"); empty where
    /// it is in effect as it stands.
    std::string_view fallback;
};

/// The hotkeys of the two actions, decided together.
struct HotkeysInEffect {
    EffectiveHotkey record;
    EffectiveHotkey live;
};

/// The one rule for what the record hotkey (setting "hotkey") and the live
/// hotkey (setting "liveHotkey") are in effect. Each stored string stands
/// where the hotkeys can take it; where it names no key of the table ("F5",
/// "Banana", "", "Option+", "Option+é", "V+Option+"), or names one without a
/// modifier (every key of the table types, and grabbed bare it would be taken
/// from every program), its action falls back to its default ("Option+V",
/// "Option+L"). One chord, however spelt ("alt+v" is Option+V), is never the
/// hotkey of both actions, since one press would start both: a fallback gives
/// way to the other action's own stored string, and of two stored strings of
/// one chord the record hotkey's stands. The action that gives way has no
/// hotkey until the other's string leaves its chord. Pure; any thread.
HotkeysInEffect hotkeysInEffect(std::string_view storedRecord, std::string_view storedLive);

}  // namespace sayloom
