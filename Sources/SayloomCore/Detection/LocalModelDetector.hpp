#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Environment.hpp"
#include "Detection/LocalModelDetectionResult.hpp"

namespace sayloom {

/// Finds installed local speech models and tools by looking at the disk alone:
/// it loads no model, opens no connection, writes nothing and logs nothing.
/// Whatever cannot be read simply counts as not found. A value without shared
/// state: several scans may run at once on different threads.
class LocalModelDetector {
public:
    /// Everything a scan looks at.
    struct Configuration {
        /// The application's own folder of Core ML models.
        std::filesystem::path appSupportModelsDirectory;
        /// The shared folder of downloaded Core ML Whisper models.
        std::filesystem::path sharedOnDeviceWhisperCacheDirectory;
        /// The model hub's download cache, scanned for MLX models.
        std::filesystem::path huggingFaceHubCacheDirectory;
        /// Paths to try for `mlx_whisper` and `ffmpeg`; the first executable one wins.
        std::vector<std::string> mlxWhisperExecutableCandidates;
        std::vector<std::string> ffmpegExecutableCandidates;
        /// Whether the MLX tier may be scanned at all.
        bool isAppleSilicon = false;
        /// What a leading "~" of a tool candidate stands for.
        std::filesystem::path homeDirectory;

        /// The configuration of this machine from the given environment: the
        /// application-support "Models" folder, the shared download folder, the
        /// hub cache (`HF_HUB_CACHE`, `HF_HOME` or the default) and the tool
        /// candidates (`MLX_WHISPER_PATH`, `FFMPEG_PATH`, fixed places, `PATH`).
        /// Touches no disk; never fails.
        static Configuration live(const platform::EnvironmentMap& environment);

        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    /// MLX needs an Apple-silicon processor; no Linux build runs on one, so the
    /// live configuration never scans the MLX tier here.
#if defined(__APPLE__) && defined(__aarch64__)
    static constexpr bool currentHostIsAppleSilicon = true;
#else
    static constexpr bool currentHostIsAppleSilicon = false;
#endif

    /// The model hub repository whose Core ML Whisper models the on-device engine
    /// downloads; it keeps each variant in "models/<owner>/<name>/<variant>" inside
    /// its download folder, and the detector looks in that layout.
    static constexpr std::string_view onDeviceModelRepositoryOwner = "argmaxinc";
    static constexpr std::string_view onDeviceModelRepositoryName = "whisperkit-coreml";

    explicit LocalModelDetector(Configuration configuration) : configuration(std::move(configuration)) {}

    /// Core ML models of the application's folder, then of the shared folder,
    /// then (on Apple silicon with both tools found) MLX models of the hub
    /// cache, each tier ranked by variant; every folder reported once.
    LocalModelDetectionResult scan() const;
    /// `scan()` with the live configuration of the given environment.
    static LocalModelDetectionResult scan(const platform::EnvironmentMap& environment);

    Configuration configuration;

private:
    std::vector<DetectedLocalModel> scanOnDeviceWhisperDirectory(const std::filesystem::path& directory,
                                                                 LocalModelSource source) const;
    std::vector<DetectedLocalModel> scanMLXHubCache(const std::filesystem::path& cache,
                                                    const std::string& mlxWhisperPath,
                                                    const std::string& ffmpegPath) const;
};

}  // namespace sayloom
