/*
 * Writes numbers as text that reads back to the same value, and recognises the file names built
 * from such times. The recorder puts `secondsText` between a prefix and ".m4a", a form
 * `isRecordingFileName` accepts, so a change to one must be matched in the other.
 */
#include "Audio/AudioFileNaming.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace sayloom::audio_naming {

std::string secondsText(double secondsSince1970) {
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), secondsSince1970, std::chars_format::fixed);
    std::string text(buffer.data(), result.ptr);
    // `to_chars` prints a whole number without a point, so 1765862286.0 arrives here as
    // "1765862286" and leaves as "1765862286.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

bool isRecordingFileName(std::string_view name) {
    constexpr std::string_view extension = ".m4a";
    if (!name.ends_with(extension)) return false;
    name.remove_suffix(extension.size());
    bool prefixed = false;
    for (std::string_view prefix : {std::string_view("recording_"), std::string_view("live_chunk_")}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
            prefixed = true;
            break;
        }
    }
    if (!prefixed) return false;
    // Digits, then optionally a point and more digits.
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // "recording_12.5.m4a" is down to "12.5" here and splits into "12" and "5"; "1.2.3" fails
    // because its fraction "2.3" holds a point.
    const auto point = name.find('.');
    const std::string_view whole = name.substr(0, point);
    if (whole.empty() || !std::all_of(whole.begin(), whole.end(), isDigit)) return false;
    if (point == std::string_view::npos) return true;
    const std::string_view fraction = name.substr(point + 1);
    return !fraction.empty() && std::all_of(fraction.begin(), fraction.end(), isDigit);
}

std::string shortestText(float value) {
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace sayloom::audio_naming
