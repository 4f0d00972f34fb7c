#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "Media/SampleBuffer.hpp"

namespace sayloom::platform {

/// Converts sample buffers of any supported format to one output format
/// (sample format, rate, channel count, layout). The resampler's state carries
/// from one buffer to the next, so a stream converted buffer by buffer sounds
/// the same as one converted whole. When the input format changes, the
/// converter starts afresh (the samples it still held are dropped; call
/// `flush()` first to keep them).
class AudioConverter {
public:
    explicit AudioConverter(const AudioFormat& output);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    /// Converts the frames of `input` from `firstFrame` on. The result may hold
    /// fewer frames than expected (the resampler keeps a few back) or none.
    /// Its presentation time continues the converter's output timeline, which
    /// starts at the first converted input's time. Throws `MediaException`.
    SampleBuffer convert(const SampleBuffer& input, std::size_t firstFrame = 0);
    /// The frames the resampler still holds; afterwards the converter starts
    /// afresh with the next input.
    SampleBuffer flush();

    const AudioFormat& outputFormat() const { return output_; }
    /// The format of the inputs being converted, if any yet.
    std::optional<AudioFormat> inputFormat() const;

private:
    struct Impl;
    AudioFormat output_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sayloom::platform
