/*
 * Maps free-form model names onto three engine variant names by comparing a trimmed, lower-cased
 * copy with a fixed table. The table also holds the full variant names, so resolving an already
 * resolved name gives the same name again.
 */
#include "Local/OnDeviceWhisperModelVariant.hpp"

#include <array>
#include <utility>

#include "Base/Unicode.hpp"

namespace sayloom {

namespace {

using platform::unicode::CharacterSet;

// Every alias is lower case: the input is lower-cased before the lookup.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> aliases{{
    {"turbo", OnDeviceWhisperModelVariant::largeV3Turbo},
    {"large-v3_turbo", OnDeviceWhisperModelVariant::largeV3Turbo},
    {"large-v3-turbo", OnDeviceWhisperModelVariant::largeV3Turbo},
    {"openai_whisper-large-v3_turbo", OnDeviceWhisperModelVariant::largeV3Turbo},
    {"whisper-large-v3-turbo", OnDeviceWhisperModelVariant::largeV3Turbo},
    {"base", OnDeviceWhisperModelVariant::base},
    {"openai_whisper-base", OnDeviceWhisperModelVariant::base},
    {"whisper-base", OnDeviceWhisperModelVariant::base},
    {"large", OnDeviceWhisperModelVariant::largeV3},
    {"large-v3", OnDeviceWhisperModelVariant::largeV3},
    {"openai_whisper-large-v3", OnDeviceWhisperModelVariant::largeV3},
    {"whisper-large-v3", OnDeviceWhisperModelVariant::largeV3},
}};

}  // namespace

std::string OnDeviceWhisperModelVariant::resolve(std::optional<std::string_view> model) {
    if (!model) return std::string(largeV3Turbo);
    std::string trimmed = platform::unicode::trim(*model, CharacterSet::whitespacesAndNewlines);
    // White space alone counts as no choice, so it gets the same default as a missing value.
    if (trimmed.empty()) return std::string(largeV3Turbo);
    const std::string lowered = platform::unicode::lowercased(trimmed);
    for (const auto& [alias, variant] : aliases)
        if (lowered == alias) return std::string(variant);
    // An unknown name keeps its letter case because the lower-cased copy serves the lookup alone:
    // " My-Model " gives "My-Model", while " Turbo " gives "openai_whisper-large-v3_turbo".
    return trimmed;
}

}  // namespace sayloom
