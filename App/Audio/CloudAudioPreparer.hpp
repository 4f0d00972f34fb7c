#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Media/AudioFileServices.hpp"

namespace sayloom {

/// Cuts a recording into 16 kHz mono 16-bit PCM WAV files of at most a given
/// length, for cloud models that take only uncompressed uploads.
class CloudAudioPreparer {
public:
    CloudAudioPreparer() = delete;

    class PreparationError : public std::exception {
    public:
        enum class Kind { invalidLimit, unreadable };
        explicit PreparationError(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        std::string description() const { return "Could not prepare audio for the selected cloud model."; }
        const char* what() const noexcept override { return "Could not prepare audio for the selected cloud model."; }
        friend bool operator==(const PreparationError& a, const PreparationError& b) { return a.kind_ == b.kind_; }

    private:
        Kind kind_;
    };

    static constexpr int sampleRate = 16000;
    static constexpr int bytesPerSecond = sampleRate * 2;
    static constexpr int minimumSeconds = 1;
    static constexpr int maximumSeconds = 110;

    /// Decodes every audio track of the recording, mixed to one channel, and
    /// writes consecutive chunks of `maxSeconds` seconds (the last one
    /// shorter) as "cloud-<UUID>.wav" files into this process's private
    /// temporary folder, each written atomically. Returns them in playback
    /// order, never empty; the caller deletes them. Throws `PreparationError`
    /// (a length outside 1 to 110 seconds, before the file is opened; audio
    /// that cannot be decoded, or none), the media layer's `MediaException`
    /// (the file cannot be opened or decoded), or
    /// `std::filesystem::filesystem_error` (a chunk cannot be written); after
    /// any failure no chunk file of this call is left.
    static std::vector<std::filesystem::path> prepare(const std::filesystem::path& recording, int maxSeconds);
    /// The same with another media layer (tests put a failing reader here).
    static std::vector<std::filesystem::path> prepare(const std::filesystem::path& recording, int maxSeconds,
                                                      platform::AudioFileServices& files);

    /// The 44-byte header of a canonical PCM WAV file holding `sampleBytes`
    /// bytes of 16 kHz mono 16-bit samples.
    static std::string wavHeader(std::uint32_t sampleBytes);

private:
    static std::filesystem::path writeWAV(const std::filesystem::path& folder, std::string_view sampleBytes);
};

}  // namespace sayloom
