/*
 * Turns a key press into the stored hotkey string, turns a stored string into the form shown to
 * the user, and finds out whether a stored string is taken by a system shortcut. Writing starts
 * from the modifier flags and a key token; reading splits at "+" and sorts each piece into
 * modifier or key. Nothing is kept between calls.
 */
#include "Settings/ShortcutFormatter.hpp"

#include <array>
#include <utility>
#include <vector>

#include "Base/Unicode.hpp"
#include "Localization/SLLocalization.hpp"
#include "Settings/HotkeyKeyTable.hpp"

namespace sayloom {
namespace {

namespace unicode = platform::unicode;

// Entries must be in lower case, since only the stored string is lowered before the comparison.
// The size has to grow with the list; a size above the number of entries would leave empty pairs,
// which an empty stored string would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> systemShortcuts{{
    {"cmd+q", "errors.shortcut_conflict.quit"},
    {"cmd+w", "errors.shortcut_conflict.close_window"},
    {"cmd+h", "errors.shortcut_conflict.hide_app"},
    {"cmd+m", "errors.shortcut_conflict.minimize"},
    {"cmd+c", "errors.shortcut_conflict.copy"},
    {"cmd+v", "errors.shortcut_conflict.paste"},
    {"cmd+x", "errors.shortcut_conflict.cut"},
    {"cmd+z", "errors.shortcut_conflict.undo"},
    {"cmd+tab", "errors.shortcut_conflict.app_switcher"},
    {"cmd+space", "errors.shortcut_conflict.spotlight"},
}};

std::optional<std::string> keyToken(std::optional<std::uint16_t> positionCode,
                                    const std::optional<std::string>& characters) {
    if (positionCode) {
        // An entry for the position wins over the typed characters, which count only for a key the
        // table lacks.
        if (auto key = hotkeyKeyForPosition(*positionCode)) return std::string(key->token);
    }
    if (!characters) return std::nullopt;
    std::string upper = unicode::uppercased(*characters);
    // Counted after upper-casing, because that can lengthen a text: where "ß" becomes "SS", two
    // characters are left and there is no token.
    if (unicode::graphemeCount(upper) != 1) return std::nullopt;
    return upper;
}

std::vector<std::string> splitAtPlus(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // With "<=" a text ending in "+" still yields its last, empty piece: "Cmd+" gives "Cmd" and
    // "". The next start is then size + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('+', start);
        if (end == std::string_view::npos) end = text.size();
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

std::optional<std::string> ShortcutFormatter::storedString(const ShortcutKeyEvent& event) {
    const auto& modifiers = event.modifiers;
    if (!modifiers.any()) return std::nullopt;
    auto token = keyToken(event.positionCode, event.characters);
    if (!token) return std::nullopt;
    std::string stored;
    if (modifiers.control) stored += "Ctrl+";
    if (modifiers.option) stored += "Option+";
    if (modifiers.shift) stored += "Shift+";
    if (modifiers.command) stored += "Cmd+";
    return stored + *token;
}

std::string ShortcutFormatter::displayString(std::string_view stored) {
    std::vector<std::string> pieces;
    for (auto& piece : splitAtPlus(stored)) {
        if (!piece.empty()) pieces.push_back(unicode::trim(piece, unicode::CharacterSet::whitespaces));
    }
    if (pieces.empty()) return "Alt+V";
    // The names printed on Linux keyboards, in the order of the pieces.
    std::string shown;
    std::string key;
    for (const auto& piece : pieces) {
        const std::string lower = unicode::lowercased(piece);
        const char* name = nullptr;
        if (lower == "ctrl" || lower == "control") {
            name = "Ctrl";
        } else if (lower == "alt" || lower == "option") {
            name = "Alt";
        } else if (lower == "shift") {
            name = "Shift";
        } else if (lower == "cmd" || lower == "command") {
            name = "Super";
        } else {
            key = unicode::uppercased(piece);
            if (key == "SPACE") key = "Space";
        }
        if (name) shown += std::string(shown.empty() ? "" : "+") + name;
    }
    // Neither form leaves a stray "+": "Ctrl+Shift" stays as it is, and "v" alone shows "V".
    if (key.empty()) return shown;
    return shown.empty() ? key : shown + "+" + key;
}

std::optional<std::string_view> ShortcutFormatter::systemConflictKey(std::string_view stored) {
    const std::string lower = unicode::lowercased(stored);
    for (const auto& [shortcut, key] : systemShortcuts) {
        // The view points at a string literal of the table, so it stays valid after `stored` is
        // gone.
        if (lower == shortcut) return key;
    }
    return std::nullopt;
}

std::optional<std::string> ShortcutFormatter::systemConflictReason(std::string_view stored) {
    auto key = systemConflictKey(stored);
    if (!key) return std::nullopt;
    return SLLocalization::text(*key);
}

std::optional<std::string> ShortcutFormatter::grabbableString(const ShortcutKeyEvent& event) {
    // Once an entry is known to exist, keyToken returns from its first branch, so the typed
    // characters cannot reach the result.
    if (!event.positionCode || !hotkeyKeyForPosition(*event.positionCode)) return std::nullopt;
    return storedString(event);
}

}  // namespace sayloom
