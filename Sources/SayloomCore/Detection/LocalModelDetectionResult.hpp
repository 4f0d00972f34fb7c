#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Detection/DetectedLocalModel.hpp"

namespace sayloom {

/// The outcome of one scan: the models found, ranked tier by tier, and the tools.
struct LocalModelDetectionResult {
    std::vector<DetectedLocalModel> models;
    /// The first executable `mlx_whisper` candidate.
    std::optional<std::string> mlxWhisperPath;
    /// The first executable `ffmpeg` candidate.
    std::optional<std::string> ffmpegPath;

    /// The first model; nothing when none was found.
    std::optional<DetectedLocalModel> preferredModel() const;
    std::vector<DetectedLocalModel> onDeviceWhisperModels() const;
    std::vector<DetectedLocalModel> mlxModels() const;
    bool hasReadyOnDeviceWhisperModel() const;
    bool hasReadyMLXModel() const;
    bool isAnyModelReady() const { return !models.empty(); }

    friend bool operator==(const LocalModelDetectionResult&, const LocalModelDetectionResult&) = default;
};

/// Members "models", "mlxWhisperPath" and "ffmpegPath"; absent paths are left out.
Json toJson(const LocalModelDetectionResult& result);
/// Throws `DecodingError` on anything that does not read back.
LocalModelDetectionResult localModelDetectionResultFromJson(const Json& json);

}  // namespace sayloom
