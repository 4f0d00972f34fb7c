#pragma once

#include <filesystem>

#include "Base/Environment.hpp"

namespace sayloom {

/// How one spoken test clip is made.
struct SyntheticTestAudioOptions {
    /// WAVE, 16-bit little-endian at 16 kHz mono; otherwise AIFF at the
    /// speech program's own rate.
    bool asWave = true;
    /// The speech program, run as given (never looked up on `PATH`).
    std::filesystem::path speaker = "/usr/bin/espeak-ng";
    /// Where the clip goes; the private temporary folder
    /// (`PrivateTemporaryFolder`) when empty.
    std::filesystem::path folder = {};
    /// The speech program's environment; the run's (`AppEnvironment`) when
    /// empty.
    platform::EnvironmentMap environment = {};
};

/// The spoken sentence that tests a local engine end to end: the speech
/// program reads it into a WAV file, which the media layer turns into the
/// clip "sayloom-smoke-" + a new UUID + ".wav" or ".aiff".
class SyntheticTestAudio {
public:
    SyntheticTestAudio() = delete;

    static constexpr const char* sentence = "Sayloom local transcription is ready.";
    static constexpr const char* filePrefix = "sayloom-smoke-";

    /// Makes one clip and returns its path. Blocks the calling thread until the
    /// speech program has ended and the clip is written; any thread.
    /// Throws `platform::ChildProcessError` when the speech program cannot be
    /// started, and `LocalSetupError` (testAudioFailed) with the program's
    /// standard error ("unknown error" when it is not UTF-8) when it fails or
    /// writes nothing, or with the media layer's text when its output cannot be
    /// converted. The speech program's own file is always removed.
    static std::filesystem::path create(const SyntheticTestAudioOptions& options = {});
};

}  // namespace sayloom
