#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sayloom {

/// The self-test of the local engines, run without any window when the
/// program is started with "--smoke-test-local": it runs one route, prints
/// one JSON report on standard output (and, with "--smoke-output <path>",
/// writes it to that file) and ends the process with status 0 on success, 1
/// on failure.
///
/// Routes: "--smoke-legacy-mlx" anywhere runs the MLX route through the shared
/// `LocalSetupController`; otherwise the on-device Whisper route runs the
/// variant of "--smoke-model" (turbo by default) on the recording of
/// "--smoke-audio", or on a spoken test clip that it deletes afterwards. Both
/// engines need Apple silicon; on any other processor both routes report their
/// engine's unsupported-processor text and exit with 1.
class SayloomSmokeRunner {
public:
    SayloomSmokeRunner() = delete;

    /// One report. `encode` writes it as pretty JSON with " : ", keys sorted,
    /// "/" escaped, absent fields left out.
    struct Report {
        bool success = false;
        std::string version = {};
        std::string build = {};
        std::string macOS = {};
        std::string architecture = {};
        std::optional<std::string> runtimeSource = std::nullopt;
        std::optional<std::string> mlxWhisperPath = std::nullopt;
        std::optional<std::string> ffmpegPath = std::nullopt;
        std::optional<std::string> transcript = std::nullopt;
        double elapsedSeconds = 0;
        std::optional<std::string> error = std::nullopt;
    };

    /// Chooses the route from `arguments` (the process's, the program's path
    /// first) and starts it, then returns; the route ends the process later.
    /// Called on the main thread, whose event loop must keep running: the MLX
    /// route finishes on the main queue, the on-device route on a task of its
    /// own.
    static void runAndExit(const std::vector<std::string>& arguments);

    /// The variant of the first "--smoke-model" that has a value, resolved;
    /// "openai_whisper-large-v3_turbo" without one.
    static std::string resolveOnDeviceWhisperVariant(const std::vector<std::string>& arguments);
    /// The trimmed value of the first "--smoke-audio"; nothing without one or
    /// when it trims to empty.
    static std::optional<std::string> resolveSmokeAudioPath(const std::vector<std::string>& arguments);
    /// The value of the first "--smoke-output"; nothing without one.
    static std::optional<std::string> resolveSmokeOutputPath(const std::vector<std::string>& arguments);

    /// The report's bytes, without a final line feed.
    static std::string encode(const Report& report);

    /// A report with `version`, `build`, `macOS` and `architecture` of this
    /// program and machine filled in.
    static Report baseReport();
};

}  // namespace sayloom
