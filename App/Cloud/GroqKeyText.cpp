/*
 * Cuts an API key down to a short form for display and logs.
 */
#include "Cloud/GroqKeyText.hpp"

#include "Base/Unicode.hpp"

namespace sayloom {

std::string apiKeyPrefix(std::string_view key) {
    std::string prefix;
    int taken = 0;
    for (const std::string& character : platform::unicode::graphemes(key)) {
        // Ends at the fifth character; shorter keys run out first.
        if (taken++ == 4) break;
        prefix += character;
    }
    return prefix;
}

std::string maskedKey(std::string_view key) { return apiKeyPrefix(key) + "****"; }

}  // namespace sayloom
