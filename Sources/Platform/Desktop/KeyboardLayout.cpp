#include "Desktop/KeyboardLayout.hpp"

namespace sayloom::platform {
namespace {

// X's core protocol knows four layout groups.
constexpr std::uint32_t groupCount = 4;

// The keysym of a character: Latin-1 characters are their own keysyms, every
// other one is offset into the Unicode range.
std::uint32_t keysymForCharacter(char32_t character) {
    if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff)) return character;
    return 0x01000000 + static_cast<std::uint32_t>(character);
}

std::optional<std::uint32_t> keycodeTyping(const LevelZeroKeymap& keymap, std::uint32_t keysym) {
    for (const std::uint32_t group : keymap.searchOrder()) {
        for (std::size_t index = 0; index < keymap.keys.size(); ++index) {
            const std::uint32_t keycode = keymap.minimumKeycode + static_cast<std::uint32_t>(index);
            if (keymap.keysym(keycode, group) == keysym) return keycode;
        }
    }
    return std::nullopt;
}

}  // namespace

const std::vector<std::uint32_t>& LevelZeroKeymap::key(std::uint32_t keycode) const {
    static const std::vector<std::uint32_t> none;
    if (keycode < minimumKeycode || keycode - minimumKeycode >= keys.size()) return none;
    return keys[keycode - minimumKeycode];
}

std::vector<std::uint32_t> LevelZeroKeymap::searchOrder() const {
    std::vector<std::uint32_t> order{group};
    for (std::uint32_t other = 0; other < groupCount; ++other) {
        if (other != group) order.push_back(other);
    }
    return order;
}

std::optional<std::uint32_t> LevelZeroKeymap::keysym(std::uint32_t keycode, std::uint32_t inGroup) const {
    const auto& symbols = key(keycode);
    if (symbols.empty() || (inGroup >= symbols.size() && inGroup != group)) return std::nullopt;
    return symbols[inGroup % symbols.size()];
}

std::optional<std::uint32_t> hotkeyKeycode(const LevelZeroKeymap& keymap, char32_t character, std::uint32_t evdevCode) {
    if (character != 0) {
        if (const auto keycode = keycodeTyping(keymap, keysymForCharacter(character))) return keycode;
    }
    // X keycodes are the kernel's key codes moved up by 8 on every server
    // that uses the evdev keycodes (Xorg, Xvfb, Xwayland).
    const std::uint32_t keycode = evdevCode + 8;
    const auto& symbols = keymap.key(keycode);
    if (symbols.empty() || symbols.front() == 0) return std::nullopt;
    return keycode;
}

}  // namespace sayloom::platform
