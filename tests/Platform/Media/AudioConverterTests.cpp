/*
 * These tests cover the conversion of audio between sample formats, rates and channel layouts, and
 * the checks a sample buffer makes on its blocks. The converter keeps state between calls: it
 * holds frames back until more input or a flush arrives, and it carries a timeline that starts at
 * the first input's time. Output from successive calls therefore has to be joined in order, with
 * the flush last.
 */
#include <gtest/gtest.h>

#include "Media/AudioConverter.hpp"
#include "Media/MediaError.hpp"
#include "MediaTestTools.hpp"

using namespace sayloom::platform;
using namespace sayloom::test;

TEST(AudioConverter, ConvertingBufferByBufferEqualsConvertingAtOnce) {
    const AudioFormat in{SampleFormat::signed16, 44100, 2, true};
    const AudioFormat out{SampleFormat::float32, 16000, 1, false};

    AudioConverter whole(out);
    auto all = floats(whole.convert(tone(in, 440, 44100, 0, 7.0)));
    auto tail = floats(whole.flush());
    all.insert(all.end(), tail.begin(), tail.end());

    AudioConverter pieces(out);
    std::vector<float> joined;
    double expectedTime = 7.0;
    // One second in steps of 1024 frames gives 43 full buffers and a last one of 68 frames, so an
    // uneven end is covered too.
    for (std::size_t at = 0; at < 44100; at += 1024) {
        const auto n = std::min<std::size_t>(1024, 44100 - at);
        const auto b = pieces.convert(tone(in, 440, n, at, 7.0 + static_cast<double>(at) / 44100));
        EXPECT_EQ(b.format(), out);
        // A call may return no frames while the converter holds them back; such a buffer has no
        // start worth checking.
        if (b.frameCount()) {
            EXPECT_NEAR(b.presentationTime(), expectedTime, 1e-9);
        }
        expectedTime += b.duration();
        auto f = floats(b);
        joined.insert(joined.end(), f.begin(), f.end());
    }
    auto rest = floats(pieces.flush());
    joined.insert(joined.end(), rest.begin(), rest.end());

    // One second of input gives exactly 16000 frames, but only with the flushed ones counted in.
    EXPECT_EQ(all.size(), 16000u);
    ASSERT_EQ(joined.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_NEAR(joined[i], all[i], 1e-6) << i;
    EXPECT_NEAR(toneFrequency(all, 16000), 440.0, 1.0);
}

TEST(AudioConverter, StartsAfreshWhenTheInputFormatChanges) {
    AudioConverter converter(AudioFormat{SampleFormat::float32, 16000, 1, true});
    // The input format is unknown until the first buffer brings it.
    EXPECT_FALSE(converter.inputFormat());
    const AudioFormat a{SampleFormat::signed16, 48000, 1, true};
    const AudioFormat b{SampleFormat::float32, 44100, 2, true};
    converter.convert(tone(a, 440, 4800, 0, 0));
    EXPECT_EQ(converter.inputFormat(), a);
    const auto out = converter.convert(tone(b, 440, 4410, 0, 3.0));
    EXPECT_EQ(converter.inputFormat(), b);
    // The new timeline begins at the new input's time.
    EXPECT_NEAR(out.presentationTime(), 3.0, 1e-9);
    // 4410 frames at 44100 Hz last 0.1 s, which is 1600 frames at 16000 Hz. The slack of 40 is for
    // frames still held back, as nothing is flushed here.
    EXPECT_NEAR(static_cast<double>(out.frameCount()), 1600.0, 40.0);
}

TEST(SampleBuffer, RejectsBlocksThatDoNotMatchTheFormat) {
    const AudioFormat stereo{SampleFormat::signed16, 44100, 2, true};
    const AudioFormat planar{SampleFormat::float32, 44100, 2, false};
    struct Row {
        const char* name;
        AudioFormat format;
        std::vector<SampleBuffer::Block> blocks;
    };
    // Each row breaks one rule. A frame of 16-bit stereo takes 4 bytes, so 6 bytes are one and a
    // half frames. Interleaved audio has a single block, planar audio one block per channel, all
    // of equal length, and the rate must not be zero.
    const Row rows[] = {
        {"half a frame", stereo, {SampleBuffer::Block(6)}},
        {"two blocks for interleaved audio", stereo, {SampleBuffer::Block(8), SampleBuffer::Block(8)}},
        {"one block for two planar channels", planar, {SampleBuffer::Block(8)}},
        {"planar blocks of different lengths", planar, {SampleBuffer::Block(8), SampleBuffer::Block(4)}},
        {"no sample rate", AudioFormat{SampleFormat::signed16, 0, 1, true}, {SampleBuffer::Block(2)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(SampleBuffer(row.format, 0, row.blocks), MediaException);
    }
    // Each channel has 8 bytes of 4-byte floats, so this is 2 frames and 16 bytes in total.
    const SampleBuffer ok(planar, 1.5, {SampleBuffer::Block(8), SampleBuffer::Block(8)});
    EXPECT_EQ(ok.frameCount(), 2u);
    EXPECT_EQ(ok.totalSampleSize(), 16u);
    // Unsigned samples swing around the middle of their range, so silence is 0x80 and not zero.
    EXPECT_EQ(SampleBuffer::silence(AudioFormat{SampleFormat::unsigned8, 8000, 1, true}, 0, 3).block(0)[0], 0x80);
}
