/*
 * Prints a duration through a fixed 32-byte buffer; snprintf cuts off longer text.
 */
#include "Cloud/GroqLogText.hpp"

#include <cstdio>

namespace sayloom {

std::string oneDecimal(std::chrono::duration<double> seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds.count());
    return text;
}

}  // namespace sayloom
