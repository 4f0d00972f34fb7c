#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "RawValueEnum.hpp"

namespace sayloom {

/// The runtime that runs local models.
enum class LocalEngineAdapter { onDeviceWhisper, mlxWhisper };

template <>
struct RawValues<LocalEngineAdapter> {
    static constexpr std::array cases{std::pair{LocalEngineAdapter::onDeviceWhisper, std::string_view("ondevice")},
                                      std::pair{LocalEngineAdapter::mlxWhisper, std::string_view("mlx-whisper")}};
};

/// The text stored under the setting "localEngineAdapter": "mlx" for the MLX
/// engine (what the transcription orchestrator recognises), the raw value for
/// the on-device engine.
constexpr std::string_view storedValue(LocalEngineAdapter adapter) {
    return adapter == LocalEngineAdapter::mlxWhisper ? std::string_view("mlx") : rawValue(adapter);
}

/// The adapter of a stored text: "mlx" and "mlx-whisper" are the MLX engine,
/// anything else (nothing stored included) the on-device engine.
constexpr LocalEngineAdapter localEngineAdapterFromStoredValue(std::string_view stored) {
    return stored == "mlx" || stored == "mlx-whisper" ? LocalEngineAdapter::mlxWhisper
                                                      : LocalEngineAdapter::onDeviceWhisper;
}

}  // namespace sayloom
