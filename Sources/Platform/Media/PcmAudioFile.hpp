#pragma once

#include <filesystem>
#include <string>

#include "Media/SampleBuffer.hpp"

namespace sayloom::platform {

/// The two uncompressed containers that speech tools and recognisers accept.
enum class PcmContainer {
    wave,  ///< RIFF WAVE, 16-bit little-endian integer samples
    aiff,  ///< AIFF, 16-bit big-endian integer samples
};

/// The bytes of a whole file holding `samples` (signed 16-bit, interleaved,
/// any rate and channel count) in `container`. Throws `MediaException`
/// (unsupportedFormat) for samples of another format or layout.
std::string encodePcmAudioFile(const SampleBuffer& samples, PcmContainer container);

/// Reads every frame of the media file at `source`, converted to signed
/// 16-bit interleaved samples at `sampleRate` with `channels` channels (0 keeps
/// the source's rate or channel count), and writes them in `container` to
/// `target`, created with mode 0600 (replacing what was there). Blocks the
/// calling thread; throws `MediaException` when the source cannot be read or
/// the target cannot be written.
void convertToPcmAudioFile(const std::filesystem::path& source, const std::filesystem::path& target,
                           PcmContainer container, int sampleRate = 0, int channels = 0);

}  // namespace sayloom::platform
