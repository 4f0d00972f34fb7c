#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sayloom::platform {

/// How one sample is stored. All formats are in the machine's byte order
/// (little-endian on every machine we build for).
enum class SampleFormat {
    unsigned8,  ///< offset binary, 128 is silence
    signed16,
    signed32,
    float32,
};

/// The layout of a stream of audio samples.
struct AudioFormat {
    SampleFormat sampleFormat = SampleFormat::signed16;
    int sampleRate = 44100;
    int channels = 1;
    /// True: all channels in one block, frame after frame. False: one block per
    /// channel ("planar"); with one channel both are the same bytes.
    bool interleaved = true;

    int bytesPerSample() const;
    int bitsPerChannel() const { return bytesPerSample() * 8; }
    bool isFloat() const { return sampleFormat == SampleFormat::float32; }
    /// Bytes of one frame inside one block: all channels when interleaved.
    int bytesPerFrameInBlock() const { return interleaved ? bytesPerSample() * channels : bytesPerSample(); }
    int blockCount() const { return interleaved ? 1 : channels; }
    bool isValid() const { return sampleRate > 0 && channels > 0; }

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

/// A run of captured or decoded audio: its format, the time of its first frame
/// and the samples, in one block (interleaved) or one block per channel.
/// Buffers are shared read-only once made (`SampleBufferRef`), so that one
/// capture can go to a writer, a meter and a tap without copies.
class SampleBuffer {
public:
    using Block = std::vector<std::uint8_t>;

    SampleBuffer() = default;
    /// The blocks must match the format: one for interleaved audio, one per
    /// channel otherwise, all of the same whole number of frames.
    /// Throws `MediaException` (unsupportedFormat) when they do not.
    SampleBuffer(AudioFormat format, double presentationTime, std::vector<Block> blocks);

    /// One interleaved block.
    static SampleBuffer interleaved(AudioFormat format, double presentationTime, Block bytes);
    /// `frames` frames of silence.
    static SampleBuffer silence(AudioFormat format, double presentationTime, std::size_t frames);

    const AudioFormat& format() const { return format_; }
    /// Seconds on the producer's clock (capture: a monotonic clock; decoding:
    /// the file's timeline).
    double presentationTime() const { return presentationTime_; }
    std::size_t frameCount() const { return frames_; }
    double duration() const;
    /// Bytes of all blocks together.
    std::size_t totalSampleSize() const;
    const std::vector<Block>& blocks() const { return blocks_; }
    std::span<const std::uint8_t> block(std::size_t index) const { return blocks_.at(index); }

private:
    AudioFormat format_;
    double presentationTime_ = 0;
    std::size_t frames_ = 0;
    std::vector<Block> blocks_;
};

using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

/// The largest absolute sample of `bytes` read as samples of `format`, on the
/// scale where full scale is 1: 8-bit samples as (s - 128) / 128, 16-bit as
/// s / 32768, 32-bit integers as s / 2^31, floats as they are (so above 1 is
/// possible; NaN counts as nothing). The most negative integer gives exactly 1.
/// Bytes after the last whole sample are not read; no bytes give 0.
/// Reads the bytes in place; safe on any thread.
float peakAmplitude(SampleFormat format, std::span<const std::uint8_t> bytes);

}  // namespace sayloom::platform
