/*
 * Makes the small audio and video files the tests feed in, and reads header fields back out of
 * byte strings. The WAV is computed sample by sample so its length is exact, while the compressed
 * files come from the ffmpeg program, which must be installed.
 */
#include "AudioTestFiles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "Audio/CloudAudioPreparer.hpp"
#include "MediaTestTools.hpp"
#include "TempHome.hpp"

namespace sayloom::test {

std::filesystem::path writeToneWav16k(const std::filesystem::path& path, std::size_t frames) {
    std::string samples(frames * 2, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        // The peak of 12000 stays well inside the 16-bit range of 32767, so the tone is not
        // clipped.
        const auto v = static_cast<std::int16_t>(
            std::lround(12000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000)));
        std::memcpy(samples.data() + i * 2, &v, 2);
    }
    writeFile(path, CloudAudioPreparer::wavHeader(static_cast<std::uint32_t>(samples.size())) + samples);
    return path;
}

std::filesystem::path makeToneM4a(const std::filesystem::path& path, double seconds, int rate, int channels) {
    EXPECT_TRUE(shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
                      ":duration=" + std::to_string(seconds) + " -ac " + std::to_string(channels) +
                      " -c:a aac -b:a 128k '" + path.string() + "'"));
    return path;
}

std::filesystem::path makeVideoOnly(const std::filesystem::path& path) {
    EXPECT_TRUE(shell("ffmpeg -v error -y -f lavfi -i testsrc=duration=0.3:size=64x64:rate=10 -c:v mpeg4 '" +
                      path.string() + "'"));
    return path;
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    // Starts at the highest byte: 44 AC 00 00 builds up to 0xAC44, or 44100. at() throws on a
    // field past the end.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return v;
}

std::uint16_t le16(const std::string& bytes, std::size_t at) {
    // Without the unsigned casts, a byte of 0x80 or more could be sign-extended and spoil the
    // result.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                      (static_cast<unsigned char>(bytes.at(at + 1)) << 8));
}

}  // namespace sayloom::test
