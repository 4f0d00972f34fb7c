#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "Localization/SLLocalization.hpp"
#include "Settings/HotkeyKeyTable.hpp"
#include "Settings/ShortcutFormatter.hpp"

namespace sayloom {
namespace {

struct FormatterStoredRow {
    const char* name;
    ShortcutKeyEvent event;
    std::optional<std::string> expected;
};

constexpr ShortcutModifiers formatterNone{};
constexpr ShortcutModifiers formatterAll{.control = true, .option = true, .shift = true, .command = true};

TEST(ShortcutFormatter, StoredStringFromKeyEvents) {
    const FormatterStoredRow rows[] = {
        {"option V", {9, {.option = true}, "v"}, "Option+V"},
        {"all four with space", {49, formatterAll, " "}, "Ctrl+Option+Shift+Cmd+Space"},
        {"shift alone with a letter", {0, {.shift = true}, "a"}, "Shift+A"},
        {"letter without modifier", {0, formatterNone, "a"}, std::nullopt},
        // The token names the position: the key that types "y" on a German
        // layout sits where US keyboards have Z.
        {"position, not character", {6, {.option = true}, "y"}, "Option+Z"},
        {"keypad 1 falls back to its character", {std::nullopt, {.control = true}, "1"}, "Ctrl+1"},
        {"tab falls back to its character", {tabPositionCode, {.control = true}, "\t"}, "Ctrl+\t"},
        {"function key types nothing", {std::nullopt, {.option = true}, std::nullopt}, std::nullopt},
        {"dead key types two characters", {std::nullopt, {.option = true}, "´a"}, std::nullopt},
        {"fallback is upper-cased", {std::nullopt, {.command = true}, "é"}, "Cmd+É"},
        {"combining sequence is one character", {std::nullopt, {.shift = true}, "e\xCC\x81"}, "Shift+E\xCC\x81"},
        {"punctuation from the table", {27, {.control = true, .shift = true}, "-"}, "Ctrl+Shift+-"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ShortcutFormatter::storedString(row.event), row.expected) << row.name;
    }
}

TEST(ShortcutFormatter, DisplayForms) {
    // Linux keyboards name their modifiers: Ctrl, Alt, Shift and Super,
    // joined to the key by "+".
    const std::pair<const char*, const char*> rows[] = {
        {"Option+V", "Alt+V"},
        {"Ctrl+Option+Shift+Cmd+Space", "Ctrl+Alt+Shift+Super+Space"},
        {"Ctrl+Shift+D", "Ctrl+Shift+D"},
        {" option + v ", "Alt+V"},
        {"", "Alt+V"},
        {"+++", "Alt+V"},
        {"Cmd+space", "Super+Space"},
        {"Cmd+Ctrl", "Super+Ctrl"},
        {"Cmd+Ctrl+K", "Super+Ctrl+K"},
        {"Ctrl+\t", "Ctrl"},
        // "opt" is no modifier name: it is a key piece, and the last key
        // piece wins.
        {"opt+k", "K"},
        {"A+B+alt", "Alt+B"},
        {"Control+Alt+Command+x", "Ctrl+Alt+Super+X"},
        {"Ctrl+\n", "Ctrl+\n"},
        {"Shift+=", "Shift+="},
    };
    for (const auto& [stored, shown] : rows) {
        EXPECT_EQ(ShortcutFormatter::displayString(stored), shown) << stored;
    }
}

TEST(ShortcutFormatter, TheTenSystemShortcutsAreRefusedExactly) {
    const std::pair<const char*, const char*> conflicts[] = {
        {"Cmd+Q", "errors.shortcut_conflict.quit"},          {"cmd+q", "errors.shortcut_conflict.quit"},
        {"Cmd+W", "errors.shortcut_conflict.close_window"},  {"Cmd+H", "errors.shortcut_conflict.hide_app"},
        {"Cmd+M", "errors.shortcut_conflict.minimize"},      {"Cmd+C", "errors.shortcut_conflict.copy"},
        {"Cmd+V", "errors.shortcut_conflict.paste"},         {"Cmd+X", "errors.shortcut_conflict.cut"},
        {"Cmd+Z", "errors.shortcut_conflict.undo"},          {"Cmd+Tab", "errors.shortcut_conflict.app_switcher"},
        {"CMD+Space", "errors.shortcut_conflict.spotlight"},
    };
    std::set<std::string> messages;
    for (const auto& [stored, key] : conflicts) {
        EXPECT_EQ(ShortcutFormatter::systemConflictKey(stored), std::optional<std::string_view>(key)) << stored;
        const auto reason = ShortcutFormatter::systemConflictReason(stored);
        ASSERT_TRUE(reason.has_value()) << stored;
        EXPECT_EQ(*reason, SLLocalization::text(key));
        EXPECT_NE(*reason, key) << "the English table has no text for " << key;
        messages.insert(*reason);
    }
    EXPECT_EQ(messages.size(), 10u);

    for (const char* stored : {"Shift+Cmd+Q", "Ctrl+Cmd+Q", "Cmd+Q ", "Option+V", "Cmd+Tab+Q", "command+q", ""}) {
        EXPECT_EQ(ShortcutFormatter::systemConflictReason(stored), std::nullopt) << stored;
    }
}

// Every string the recorder can write from a table key must read back to the
// same key, the way the hotkey manager reads it.
TEST(ShortcutFormatter, TableKeysRoundTripThroughTheirTokens) {
    std::set<std::uint16_t> positions;
    std::set<std::uint16_t> evdevCodes;
    for (const auto& key : hotkeyKeyTable()) {
        positions.insert(key.positionCode);
        evdevCodes.insert(key.evdevCode);
        EXPECT_LT(key.positionCode, 51) << key.token;
        EXPECT_EQ(positionCodeForEvdevCode(key.evdevCode), key.positionCode) << key.token;
        const auto stored = ShortcutFormatter::storedString({key.positionCode, {.control = true}, "ignored"});
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, "Ctrl+" + std::string(key.token));
        EXPECT_EQ(ShortcutFormatter::grabbableString({key.positionCode, {.control = true}, "ignored"}), stored);
        const auto back = hotkeyKeyForToken(std::string(key.token));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->positionCode, key.positionCode);
    }
    EXPECT_EQ(positions.size(), 48u);
    EXPECT_EQ(evdevCodes.size(), 48u);
    for (std::uint16_t missing : {10, 36, 48}) EXPECT_FALSE(hotkeyKeyForPosition(missing)) << missing;
    EXPECT_EQ(hotkeyKeyForToken("SPACE")->positionCode, 49);
    EXPECT_EQ(hotkeyKeyForToken("v")->positionCode, 9);
    EXPECT_EQ(hotkeyKeyForToken("l")->positionCode, 37);
}

// The hotkeys look for a fallback token on whichever key types it, or on
// none: only a key named by its table entry is grabbed where it was pressed.
TEST(ShortcutFormatter, FallbackTokensAreNotGrabbable) {
    const FormatterStoredRow rows[] = {
        {"table digit", {18, {.control = true}, "1"}, "Ctrl+1"},
        {"keypad 1, a table token by its character", {std::nullopt, {.control = true}, "1"}, std::nullopt},
        {"Turkish dotless i, upper-cased to a table token", {std::nullopt, {.option = true}, "ı"}, std::nullopt},
        {"tab", {tabPositionCode, {.control = true}, "\t"}, std::nullopt},
        {"function key", {std::nullopt, {.option = true}, std::nullopt}, std::nullopt},
        {"letter outside the table", {std::nullopt, {.command = true}, "é"}, std::nullopt},
        {"keypad plus", {std::nullopt, {.control = true}, "+"}, std::nullopt},
        {"space", {49, {.shift = true}, " "}, "Shift+Space"},
        {"apostrophe", {39, {.option = true}, "'"}, "Option+'"},
        {"table key without a modifier", {0, formatterNone, "a"}, std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(ShortcutFormatter::grabbableString(row.event), row.expected) << row.name;
}

}  // namespace
}  // namespace sayloom
