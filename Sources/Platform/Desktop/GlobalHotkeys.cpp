/*
 * Gives each hotkey grab failure a fixed text for log lines; a value outside the enumeration reads
 * the same as displayRefused.
 */
#include "Desktop/GlobalHotkeys.hpp"

namespace sayloom::platform {

std::string_view describe(HotkeyGrabFailure failure) {
    switch (failure) {
        case HotkeyGrabFailure::takenByAnotherClient: return "another program holds this key chord";
        case HotkeyGrabFailure::keyNotOnKeyboard: return "the keyboard has no such key";
        case HotkeyGrabFailure::displayRefused: return "the display refused the key chord";
    }
    return "the display refused the key chord";
}

}  // namespace sayloom::platform
