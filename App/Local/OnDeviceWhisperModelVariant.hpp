#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sayloom {

/// The model names and aliases of the settings and launch arguments, turned
/// into the on-device engine's variant names.
struct OnDeviceWhisperModelVariant {
    OnDeviceWhisperModelVariant() = delete;

    static constexpr std::string_view largeV3Turbo = "openai_whisper-large-v3_turbo";
    static constexpr std::string_view base = "openai_whisper-base";
    static constexpr std::string_view largeV3 = "openai_whisper-large-v3";

    /// Nothing, or a text that is empty once white space and line breaks are
    /// trimmed from both ends, gives the turbo variant. Otherwise the trimmed
    /// text, lower-cased, is looked up among the aliases of the three variants;
    /// any other text comes back trimmed, its letter case unchanged. Pure; safe
    /// on any thread.
    static std::string resolve(std::optional<std::string_view> model);
};

}  // namespace sayloom
