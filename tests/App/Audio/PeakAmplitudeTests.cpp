/*
 * Feeds hand-made sample buffers to AudioRecorder::peakAmplitude and compares the result with a
 * peak worked out by hand. Each table row packs typed samples into raw bytes, wraps them with a
 * format, and the loop at the end checks them all.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Audio/AudioRecorder.hpp"

namespace sayloom {
namespace {

using platform::AudioFormat;
using platform::SampleBuffer;
using platform::SampleFormat;

// Copies the values as they lie in memory, so the samples have the machine's own byte order; four
// 16-bit values make an 8-byte block.
template <typename T>
SampleBuffer::Block bytesOf(const std::vector<T>& values) {
    SampleBuffer::Block block(values.size() * sizeof(T));
    std::memcpy(block.data(), values.data(), block.size());
    return block;
}

TEST(PeakAmplitude, ReadsEveryCapturedFormatInOneBlock) {
    struct Row {
        std::string label;
        SampleBuffer buffer;
        float peak;
    };
    const AudioFormat s16{SampleFormat::signed16, 44100, 1, true};
    const AudioFormat f32{SampleFormat::float32, 48000, 1, true};
    const AudioFormat stereoS16{SampleFormat::signed16, 44100, 2, true};
    const AudioFormat planarF32{SampleFormat::float32, 48000, 2, false};
    // Integer peaks are magnitude over full scale: -32768 / 32768 is 1.0 and 16384 / 32768 is 0.5.
    // Unsigned bytes centre on 128, so 64 lies 64 / 128 = 0.5 away and beats 160. Floats are not
    // clamped, and planar buffers give 0 whatever they hold.
    const std::vector<Row> rows{
        {"digitalSilence", SampleBuffer::interleaved(s16, 0, bytesOf<std::int16_t>({0, 0, 0, 0})), 0.0f},
        {"mostNegative", SampleBuffer::interleaved(s16, 0, bytesOf<std::int16_t>({3, -32768, 32767})), 1.0f},
        {"half", SampleBuffer::interleaved(s16, 0, bytesOf<std::int16_t>({-100, 16384, 5})), 0.5f},
        {"stereoInterleaved", SampleBuffer::interleaved(stereoS16, 0, bytesOf<std::int16_t>({10, -8192, 0, 4})), 0.25f},
        {"floatAboveOne", SampleBuffer::interleaved(f32, 0, bytesOf<float>({0.1f, -1.5f, 0.9f})), 1.5f},
        {"floatNegative", SampleBuffer::interleaved(f32, 0, bytesOf<float>({-0.25f, 0.125f})), 0.25f},
        {"empty", SampleBuffer::interleaved(f32, 0, {}), 0.0f},
        {"signed32",
         SampleBuffer::interleaved({SampleFormat::signed32, 44100, 1, true}, 0,
                                   bytesOf<std::int32_t>({-5, -1073741824, 536870912})),
         0.5f},
        {"stereoSigned32",
         SampleBuffer::interleaved({SampleFormat::signed32, 48000, 2, true}, 0,
                                   bytesOf<std::int32_t>({-2147483647 - 1, 0, 7, 9})),
         1.0f},
        {"unsigned8", SampleBuffer::interleaved({SampleFormat::unsigned8, 8000, 1, true}, 0, {128, 64, 160}), 0.5f},
        {"planarChannels", SampleBuffer(planarF32, 0, {bytesOf<float>({0.5f}), bytesOf<float>({0.7f})}), 0.0f},
    };
    // Exact comparison works because the expected values are all exact in binary.
    for (const auto& row : rows) EXPECT_EQ(AudioRecorder::peakAmplitude(row.buffer), row.peak) << row.label;
}

}  // namespace
}  // namespace sayloom
