/*
 * Runs peakAmplitude over one table of raw byte buffers in four sample formats and compares each
 * result with an expected peak from silence at 0 up to full scale at 1. The buffers are built from
 * typed values by bytesOf, or written out byte by byte for the 8-bit rows, and operator+ adds the
 * odd bytes of an unfinished sample. The rows share no state, so they can be reordered or extended
 * freely.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Media/SampleBuffer.hpp"

using namespace sayloom::platform;

namespace {

// Copies the values' memory as it lies, so the bytes have the byte order of the machine running
// the test. T must be trivially copyable for the memcpy to be valid.
template <typename T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Takes `a` by value so that the temporary from bytesOf is extended in place and returned.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(PeakAmplitude, ReadsEverySampleFormatOnTheSameFullScale) {
    using I32 = std::numeric_limits<std::int32_t>;
    struct Row {
        const char* name;
        SampleFormat format;
        std::vector<std::uint8_t> bytes;
        float peak;
    };
    // Integer samples are measured against the magnitude of their most negative value. In 8 bits
    // silence is 128, so 64 and 192 both give 64 / 128 = 0.5, and 255 reaches only 127 / 128.
    const Row rows[] = {
        {"8-bit silence", SampleFormat::unsigned8, {128, 128, 128}, 0.0f},
        {"8-bit most negative", SampleFormat::unsigned8, {128, 0, 130}, 1.0f},
        {"8-bit most positive", SampleFormat::unsigned8, {255, 128}, 127.0f / 128.0f},
        {"8-bit half, either side", SampleFormat::unsigned8, {64, 192, 150}, 0.5f},
        {"16-bit silence", SampleFormat::signed16, bytesOf<std::int16_t>({0, 0}), 0.0f},
        {"16-bit most negative", SampleFormat::signed16, bytesOf<std::int16_t>({3, -32768, 32767}), 1.0f},
        {"16-bit most positive", SampleFormat::signed16, bytesOf<std::int16_t>({32767, -1}), 32767.0f / 32768.0f},
        {"16-bit quarter", SampleFormat::signed16, bytesOf<std::int16_t>({-8192, 100}), 0.25f},
        {"32-bit silence", SampleFormat::signed32, bytesOf<std::int32_t>({0, 0}), 0.0f},
        {"32-bit most negative", SampleFormat::signed32, bytesOf<std::int32_t>({5, I32::min(), 7}), 1.0f},
        // 2^31 - 1 over 2^31 rounds to 1 in a float.
        {"32-bit most positive", SampleFormat::signed32, bytesOf<std::int32_t>({I32::max(), -3}), 1.0f},
        {"32-bit half", SampleFormat::signed32, bytesOf<std::int32_t>({-(1 << 30), 1 << 29}), 0.5f},
        // A microphone of 24 significant bits puts its sample in the top bytes.
        {"32-bit quiet speech", SampleFormat::signed32, bytesOf<std::int32_t>({65536 * 100, -65536 * 328}),
         328.0f / 32768.0f},
        {"float as it is", SampleFormat::float32, bytesOf<float>({0.1f, -0.75f, 0.5f}), 0.75f},
        {"float above full scale", SampleFormat::float32, bytesOf<float>({-1.5f, 1.25f}), 1.5f},
        {"float NaN counts as nothing", SampleFormat::float32,
         bytesOf<float>({std::numeric_limits<float>::quiet_NaN(), -0.125f}), 0.125f},
        // A cut sample is not read: here it would be the loudest of all.
        {"16-bit, a cut sample", SampleFormat::signed16,
         bytesOf<std::int16_t>({1024}) + std::vector<std::uint8_t>{0x80}, 1024.0f / 32768.0f},
        {"32-bit, a cut sample", SampleFormat::signed32,
         bytesOf<std::int32_t>({1 << 28}) + std::vector<std::uint8_t>{0x00, 0x00, 0x80}, 0.125f},
        {"8-bit, no bytes", SampleFormat::unsigned8, {}, 0.0f},
        {"32-bit, no bytes", SampleFormat::signed32, {}, 0.0f},
        {"float, no bytes", SampleFormat::float32, {}, 0.0f},
    };
    // Exact comparison works because the expected peaks are fractions over powers of two, which a
    // float holds without rounding.
    for (const auto& row : rows) EXPECT_EQ(peakAmplitude(row.format, row.bytes), row.peak) << row.name;
}
