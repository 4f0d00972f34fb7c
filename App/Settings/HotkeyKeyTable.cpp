/*
 * Translates between hotkey tokens, US key positions, Linux evdev codes and the keys of the
 * current X keymap. Everything rests on one constant table that is searched linearly, plus a short
 * list of keys that have a position but no token. The lookup by keycode builds on the others: it
 * gathers candidate entries, then keeps the first one that leads back to the same key.
 */
#include "Settings/HotkeyKeyTable.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace sayloom {
namespace {

// Each entry is position code, evdev code, token, in order of position code. The array size must
// match the number of entries: a larger size would add zeroed entries with an empty token, and
// hotkeyKeyCharacter reads a token's first character unchecked.
constexpr std::array<HotkeyKey, 48> keys{{
    {0, 30, "A"},  {1, 31, "S"},  {2, 32, "D"},  {3, 33, "F"},  {4, 35, "H"},      {5, 34, "G"},   {6, 44, "Z"},
    {7, 45, "X"},  {8, 46, "C"},  {9, 47, "V"},  {11, 48, "B"}, {12, 16, "Q"},     {13, 17, "W"},  {14, 18, "E"},
    {15, 19, "R"}, {16, 21, "Y"}, {17, 20, "T"}, {18, 2, "1"},  {19, 3, "2"},      {20, 4, "3"},   {21, 5, "4"},
    {22, 7, "6"},  {23, 6, "5"},  {24, 13, "="}, {25, 10, "9"}, {26, 8, "7"},      {27, 12, "-"},  {28, 9, "8"},
    {29, 11, "0"}, {30, 27, "]"}, {31, 24, "O"}, {32, 22, "U"}, {33, 26, "["},     {34, 23, "I"},  {35, 25, "P"},
    {37, 38, "L"}, {38, 36, "J"}, {39, 40, "'"}, {40, 37, "K"}, {41, 39, ";"},     {42, 43, "\\"}, {43, 51, ","},
    {44, 53, "/"}, {45, 49, "N"}, {46, 50, "M"}, {47, 52, "."}, {49, 57, "Space"}, {50, 41, "`"},
}};

// Keys the recorder must recognise by position although they have no token.
struct ExtraPosition {
    std::uint32_t evdevCode;
    std::uint16_t positionCode;
};
constexpr std::array<ExtraPosition, 3> extraPositions{{
    {1, escapePositionCode},
    {15, tabPositionCode},
    {28, returnPositionCode},
}};

// The unsigned char parameters matter, because std::toupper is undefined for negative values.
// Texts of different length compare unequal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](unsigned char x, unsigned char y) { return std::toupper(x) == std::toupper(y); });
}

}  // namespace

std::span<const HotkeyKey> hotkeyKeyTable() { return keys; }

std::optional<HotkeyKey> hotkeyKeyForPosition(std::uint16_t positionCode) {
    for (const auto& key : keys) {
        if (key.positionCode == positionCode) return key;
    }
    return std::nullopt;
}

std::optional<HotkeyKey> hotkeyKeyForToken(std::string_view token) {
    for (const auto& key : keys) {
        if (equalsIgnoringCase(key.token, token)) return key;
    }
    return std::nullopt;
}

char32_t hotkeyKeyCharacter(const HotkeyKey& key) {
    // Without this case the space bar would yield 's', the first letter of its token. Every other
    // token is a single character, so "A" gives 'a'.
    if (key.token == "Space") return U' ';
    return static_cast<char32_t>(std::tolower(static_cast<unsigned char>(key.token.front())));
}

std::optional<HotkeyKey> hotkeyKeyForKeycode(const platform::LevelZeroKeymap& keymap, std::uint32_t keycode) {
    // First what the key types, where the hotkeys look for it, then its US
    // position, where they fall back to.
    std::vector<HotkeyKey> candidates;
    for (const auto group : keymap.searchOrder()) {
        const auto symbol = keymap.keysym(keycode, group);
        // The table's characters are ASCII, whose keysyms are their codes.
        if (!symbol || *symbol < 0x20 || *symbol > 0x7e) continue;
        const char character = static_cast<char>(*symbol);
        const std::string token = character == ' ' ? std::string("Space") : std::string(1, character);
        if (auto key = hotkeyKeyForToken(token)) candidates.push_back(*key);
    }
    // X keycodes are offset by 8, so keycode 38 is evdev 30, position 0, token "A". The guard
    // keeps smaller keycodes from wrapping round in the unsigned subtraction.
    if (keycode >= 8) {
        if (const auto position = positionCodeForEvdevCode(keycode - 8)) {
            if (auto key = hotkeyKeyForPosition(*position)) candidates.push_back(*key);
        }
    }
    // A candidate counts only if the hotkeys' own search leads from it back to this keycode;
    // otherwise the recorder would store a token that grabs a different key. Typed characters were
    // added first, so they win over the US position.
    for (const auto& key : candidates) {
        if (platform::hotkeyKeycode(keymap, hotkeyKeyCharacter(key), key.evdevCode) == keycode) return key;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> positionCodeForEvdevCode(std::uint32_t evdevCode) {
    for (const auto& key : keys) {
        if (key.evdevCode == evdevCode) return key.positionCode;
    }
    for (const auto& extra : extraPositions) {
        if (extra.evdevCode == evdevCode) return extra.positionCode;
    }
    return std::nullopt;
}

}  // namespace sayloom
