#include "Settings/StoredHotkey.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "Settings/SettingsConstants.hpp"

namespace sayloom {
namespace {

bool namesModifier(std::string_view piece, std::initializer_list<std::string_view> names) {
    return std::ranges::any_of(names, [piece](std::string_view name) {
        return std::ranges::equal(piece, name,
                                  [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
    });
}

EffectiveHotkey effectiveHotkey(std::string_view stored, std::string_view fallback) {
    const auto hotkey = StoredHotkey::read(stored);
    if (!hotkey.key) {
        // The tool stores any text; no hotkey at all would leave nothing
        // that starts a take where no tray shows the menu.
        return {std::string(fallback), "names no key the hotkeys know", fallback};
    }
    if (!hotkey.modifiers.any()) {
        // Grabbed without a modifier it would be taken from every program:
        // typing "quiet" would give "uiet" and start a take. The recorder
        // never stores one; a string written by other means does.
        return {std::string(fallback), "has no modifier and would take a typing key from every program", fallback};
    }
    return {std::string(stored), std::nullopt, {}};
}

bool sameChord(std::string_view one, std::string_view other) {
    const auto first = StoredHotkey::read(one);
    const auto second = StoredHotkey::read(other);
    return first.key && second.key && first.key->positionCode == second.key->positionCode &&
           first.modifiers == second.modifiers;
}

// Both actions on one chord would start a take and live dictation with one
// press. A chord the user stored for an action is what the user asked for, so
// a fallback gives way to it; of two stored on one chord, dictation, what the
// program is for, keeps it.
void giveWayOnSharedChord(HotkeysInEffect& decided) {
    auto& record = decided.record;
    auto& live = decided.live;
    if (!record.string || !live.string || !sameChord(*record.string, *live.string)) return;
    (record.whyFallback && !live.whyFallback ? record : live).string.reset();
}

}  // namespace

StoredHotkey StoredHotkey::read(std::string_view stored) {
    StoredHotkey hotkey;
    std::size_t begin = 0;
    while (true) {
        const auto end = stored.find('+', begin);
        const auto piece = stored.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (namesModifier(piece, {"cmd", "command"})) {
            hotkey.modifiers.command = true;
        } else if (namesModifier(piece, {"ctrl", "control"})) {
            hotkey.modifiers.control = true;
        } else if (namesModifier(piece, {"alt", "option"})) {
            hotkey.modifiers.option = true;
        } else if (namesModifier(piece, {"shift"})) {
            hotkey.modifiers.shift = true;
        } else {
            hotkey.key = hotkeyKeyForToken(piece);
        }
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    return hotkey;
}

HotkeysInEffect hotkeysInEffect(std::string_view storedRecord, std::string_view storedLive) {
    HotkeysInEffect decided{effectiveHotkey(storedRecord, DefaultHotkey::record),
                            effectiveHotkey(storedLive, DefaultHotkey::live)};
    giveWayOnSharedChord(decided);
    return decided;
}

}  // namespace sayloom
