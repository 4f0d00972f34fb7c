#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "Settings/RawValueEnum.hpp"

namespace sayloom {

/// How the record hotkey behaves.
enum class TriggerMode { toggle, hold };

/// The engine family the user chose; also carried by re-transcription requests.
enum class EngineChoice { thisMac, proCloud };

/// The quality preset sent to the makers' cloud transcription API.
enum class CloudPreset { balanced, maxAccuracy };

/// The local Whisper model; the raw value is the model id.
enum class LocalModelSize { turbo, base, largeV3 };

/// How rule proposals from coding assistants are handled; the raw values are
/// those of the core's proposal policy.
enum class AgentTrustPolicy { ask, autoAddWithUndo };

template <>
struct RawValues<TriggerMode> {
    static constexpr std::array cases{std::pair{TriggerMode::toggle, std::string_view("toggle")},
                                      std::pair{TriggerMode::hold, std::string_view("hold")}};
};

template <>
struct RawValues<EngineChoice> {
    static constexpr std::array cases{std::pair{EngineChoice::thisMac, std::string_view("thisMac")},
                                      std::pair{EngineChoice::proCloud, std::string_view("proCloud")}};
};

template <>
struct RawValues<CloudPreset> {
    static constexpr std::array cases{std::pair{CloudPreset::balanced, std::string_view("balanced")},
                                      std::pair{CloudPreset::maxAccuracy, std::string_view("max_accuracy")}};
};

template <>
struct RawValues<LocalModelSize> {
    static constexpr std::array cases{std::pair{LocalModelSize::turbo, std::string_view("whisper-large-v3-turbo")},
                                      std::pair{LocalModelSize::base, std::string_view("whisper-base")},
                                      std::pair{LocalModelSize::largeV3, std::string_view("whisper-large-v3")}};
};

template <>
struct RawValues<AgentTrustPolicy> {
    static constexpr std::array cases{std::pair{AgentTrustPolicy::ask, std::string_view("ask")},
                                      std::pair{AgentTrustPolicy::autoAddWithUndo, std::string_view("auto-apply")}};
};

}  // namespace sayloom
