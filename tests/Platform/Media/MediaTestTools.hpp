#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Media/SampleBuffer.hpp"

namespace sayloom::test {

/// Runs a shell command; true when it exits with 0. Output goes to /dev/null.
bool shell(const std::string& command);
/// Runs a shell command and returns its standard output.
std::string shellOutput(const std::string& command);

/// `ffprobe` fields of the first audio stream and of the container, as
/// "stream.codec_name", "stream.sample_rate", "stream.channels",
/// "format.format_name", "format.duration", "format.major_brand" ...
std::map<std::string, std::string> probe(const std::filesystem::path& file);

/// A tone of `frames` frames in any format; frame `startFrame` of an endless
/// tone comes first, so consecutive buffers continue the wave.
platform::SampleBuffer tone(const platform::AudioFormat& format, double frequency, std::size_t frames,
                            std::size_t startFrame, double presentationTime, double amplitude = 0.5);

/// The whole file decoded, mixed and resampled to mono float at `rate`.
std::vector<float> decodeMono(const std::filesystem::path& file, int rate);

/// Frequency of a pure tone, from its rising zero crossings.
double toneFrequency(const std::vector<float>& samples, int rate);
/// Level of one frequency in the samples (0 to about 0.5 of the amplitude).
double levelAt(const std::vector<float>& samples, int rate, double frequency);

/// Samples of a mono float buffer.
std::vector<float> floats(const platform::SampleBuffer& buffer);

/// Collects every line the platform layers log (`platform::log`) while it
/// lives, as "LEVEL message"; standard error gets them again afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    /// The first line that holds every one of `fragments`, or "" when none does.
    std::string find(const std::vector<std::string>& fragments) const;
    /// Waits (at most `limit`, then gives up) until a line holds every one of `fragments`.
    std::string waitFor(const std::vector<std::string>& fragments,
                        std::chrono::seconds limit = std::chrono::seconds(20)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace sayloom::test
