#include "Settings/StoredHotkey.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace sayloom {
namespace {

bool namesModifier(std::string_view piece, std::initializer_list<std::string_view> names) {
    return std::ranges::any_of(names, [piece](std::string_view name) {
        return std::ranges::equal(piece, name,
                                  [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
    });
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

EffectiveHotkey effectiveHotkey(std::string_view stored, std::string_view fallback) {
    const auto hotkey = StoredHotkey::read(stored);
    if (!hotkey.key) {
        // The tool stores any text; no hotkey at all would leave nothing
        // that starts a take where no tray shows the menu.
        return {std::string(fallback), "names no key the hotkeys know"};
    }
    if (!hotkey.modifiers.any()) {
        // Grabbed without a modifier it would be taken from every program:
        // typing "quiet" would give "uiet" and start a take. The recorder
        // never stores one; a string written by other means does.
        return {std::string(fallback), "has no modifier and would take a typing key from every program"};
    }
    return {std::string(stored), std::nullopt};
}

}  // namespace sayloom
