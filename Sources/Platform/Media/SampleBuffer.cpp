/*
 * Holds PCM audio as byte blocks with a format and a start time, and measures how loud such bytes
 * are. The factories for interleaved data and silence go through the one constructor, which checks
 * the blocks and derives the frame count that the duration rests on. The peak measurement stands
 * apart and works on raw bytes of a given sample format.
 */
#include "Media/SampleBuffer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Media/MediaError.hpp"

namespace sayloom::platform {

static_assert(std::endian::native == std::endian::little, "sample buffers assume little-endian samples");

int AudioFormat::bytesPerSample() const {
    switch (sampleFormat) {
        case SampleFormat::unsigned8: return 1;
        case SampleFormat::signed16: return 2;
        case SampleFormat::signed32: return 4;
        case SampleFormat::float32: return 4;
    }
    return 0;
}

// The order of the checks matters: the block count is compared before `front()` is used. With 4
// bytes a frame, a block of 3840 bytes gives 960 frames, while 3842 bytes are refused.
SampleBuffer::SampleBuffer(AudioFormat format, double presentationTime, std::vector<Block> blocks)
    : format_(format), presentationTime_(presentationTime), blocks_(std::move(blocks)) {
    if (!format_.isValid())
        throw MediaException(MediaErrorCode::unsupportedFormat, "invalid sample rate or channel count");
    if (blocks_.size() != static_cast<std::size_t>(format_.blockCount()))
        throw MediaException(MediaErrorCode::unsupportedFormat, "block count does not match the channel layout");
    const auto frameBytes = static_cast<std::size_t>(format_.bytesPerFrameInBlock());
    if (blocks_.front().size() % frameBytes != 0)
        throw MediaException(MediaErrorCode::unsupportedFormat, "block size is not a whole number of frames");
    frames_ = blocks_.front().size() / frameBytes;
    // One frame count stands for all blocks, so they must be equally long.
    for (const auto& b : blocks_)
        if (b.size() != blocks_.front().size())
            throw MediaException(MediaErrorCode::unsupportedFormat, "blocks differ in length");
}

SampleBuffer SampleBuffer::interleaved(AudioFormat format, double presentationTime, Block bytes) {
    format.interleaved = true;
    std::vector<Block> blocks;
    blocks.push_back(std::move(bytes));
    return SampleBuffer(format, presentationTime, std::move(blocks));
}

SampleBuffer SampleBuffer::silence(AudioFormat format, double presentationTime, std::size_t frames) {
    // Unsigned 8-bit samples swing around 128, so their silence is 0x80; in the other formats
    // all-zero bytes mean zero.
    const std::uint8_t zero = format.sampleFormat == SampleFormat::unsigned8 ? 0x80 : 0;
    std::vector<Block> blocks(static_cast<std::size_t>(format.blockCount()),
                              Block(frames * static_cast<std::size_t>(format.bytesPerFrameInBlock()), zero));
    return SampleBuffer(format, presentationTime, std::move(blocks));
}

double SampleBuffer::duration() const { return static_cast<double>(frames_) / static_cast<double>(format_.sampleRate); }

std::size_t SampleBuffer::totalSampleSize() const {
    std::size_t total = 0;
    for (const auto& b : blocks_) total += b.size();
    return total;
}

namespace {

// The widest magnitude of the signed samples of type T, over `scale`.
template <typename T>
float widestSigned(std::span<const std::uint8_t> bytes, float scale) {
    // Held in 64 bits because the magnitude of the lowest 32-bit sample, 2147483648, does not fit
    // in 32.
    std::int64_t widest = 0;
    for (std::size_t at = 0; at + sizeof(T) <= bytes.size(); at += sizeof(T)) {
        T sample;
        // Copied out because the bytes need not be aligned for T; an incomplete sample at the end
        // is ignored.
        std::memcpy(&sample, bytes.data() + at, sizeof(T));
        widest = std::max(widest, std::abs(static_cast<std::int64_t>(sample)));
    }
    return static_cast<float>(static_cast<double>(widest) / scale);
}

}  // namespace

// Full scale is 1 and empty input gives 0. The negative side reaches further: an 8-bit 0 gives
// 128/128 = 1, but 255 gives 127/128, about 0.992.
float peakAmplitude(SampleFormat format, std::span<const std::uint8_t> bytes) {
    switch (format) {
        case SampleFormat::unsigned8: {
            int widest = 0;
            for (std::uint8_t sample : bytes) widest = std::max(widest, std::abs(static_cast<int>(sample) - 128));
            return static_cast<float>(widest) / 128.0f;
        }
        case SampleFormat::signed16: return widestSigned<std::int16_t>(bytes, 32768.0f);
        case SampleFormat::signed32: return widestSigned<std::int32_t>(bytes, 2147483648.0f);
        case SampleFormat::float32: {
            float largest = 0;
            for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
                float sample;
                std::memcpy(&sample, bytes.data() + at, 4);
                // Not clamped, so float samples beyond full scale give more than 1. A NaN sample
                // is passed over, since comparing with it is false.
                largest = std::max(largest, std::fabs(sample));
            }
            return largest;
        }
    }
    return 0;
}

}  // namespace sayloom::platform
