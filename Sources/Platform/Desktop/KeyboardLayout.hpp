#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sayloom::platform {

/// The characters that the key with the native key code `nativeKeyCode` (the
/// X keycode) types at shift level 0 in the keyboard layout in effect, that is
/// without Shift or any other modifier, in the layout group that
/// `nativeModifiers` (the X event state) selects. The keymap is read from the
/// X server at each call, so a layout switched while the program runs counts.
/// Nothing when the application does not run on X11, the key types no
/// character, or the server cannot be asked (logged). Main thread only: it
/// uses the toolkit's X connection.
std::optional<std::string> levelZeroCharacters(std::uint32_t nativeKeyCode, std::uint32_t nativeModifiers);

}  // namespace sayloom::platform
