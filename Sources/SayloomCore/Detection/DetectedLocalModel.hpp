#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "JSON/JSONCoding.hpp"
#include "RawValueEnum.hpp"

namespace sayloom {

/// The engine that can run a detected model.
enum class LocalEngineKind {
    /// A Core ML Whisper model folder for the on-device Whisper engine.
    onDeviceWhisper,
    /// An MLX Whisper model that the `mlx_whisper` tool runs.
    mlxWhisper,
};

/// Where a model was found.
enum class LocalModelSource {
    /// A Core ML model under the application's "Models" folder.
    appSupportOnDeviceWhisper,
    /// A Core ML model in the shared download folder under the user's documents.
    sharedHuggingFaceOnDeviceWhisper,
    /// An MLX model in the model hub's cache.
    huggingFaceMLX,
};

template <>
struct RawValues<LocalEngineKind> {
    static constexpr std::array cases{std::pair{LocalEngineKind::onDeviceWhisper, std::string_view("onDeviceWhisper")},
                                      std::pair{LocalEngineKind::mlxWhisper, std::string_view("mlxWhisper")}};
};

template <>
struct RawValues<LocalModelSource> {
    static constexpr std::array cases{
        std::pair{LocalModelSource::appSupportOnDeviceWhisper, std::string_view("app-support-ondevicewhisper")},
        std::pair{LocalModelSource::sharedHuggingFaceOnDeviceWhisper, std::string_view("shared-hf-ondevicewhisper")},
        std::pair{LocalModelSource::huggingFaceMLX, std::string_view("hf-mlx")}};
};

/// Exact matches only; nothing for any other text.
inline std::optional<LocalEngineKind> localEngineKindFromRawValue(std::string_view raw) {
    return fromRawValue<LocalEngineKind>(raw);
}
inline std::optional<LocalModelSource> localModelSourceFromRawValue(std::string_view raw) {
    return fromRawValue<LocalModelSource>(raw);
}

/// One model found on disk.
struct DetectedLocalModel {
    /// The model folder's name for Core ML models; "mlx-community/" + the variant
    /// for MLX models.
    std::string modelName;
    /// Decides the order within a tier.
    std::string variant;
    LocalEngineKind engineKind = LocalEngineKind::onDeviceWhisper;
    LocalModelSource source = LocalModelSource::appSupportOnDeviceWhisper;
    /// The model folder (Core ML), or the ready snapshot folder (MLX).
    std::filesystem::path path;
    std::int64_t sizeBytes = 0;
    /// The `mlx_whisper` and `ffmpeg` paths, for MLX models only.
    std::optional<std::string> executablePath;
    std::optional<std::string> ffmpegPath;

    /// Engine kind, ":", source, ":", and the path text as it stands.
    std::string id() const;

    friend bool operator==(const DetectedLocalModel&, const DetectedLocalModel&) = default;
};

/// The eight fields by name, the enumerations by raw value, the path as a folder
/// file URL; absent tool paths are left out.
Json toJson(const DetectedLocalModel& model);
/// Throws `DecodingError` on a missing member, a wrong kind or an unknown raw value.
DetectedLocalModel detectedLocalModelFromJson(const Json& json);

}  // namespace sayloom
