#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace sayloom::test {

/// A 16 kHz mono 16-bit WAV file of a 440 Hz tone lasting exactly `frames` frames.
std::filesystem::path writeToneWav16k(const std::filesystem::path& path, std::size_t frames);
/// An AAC .m4a of a 440 Hz tone, made by the ffmpeg program.
std::filesystem::path makeToneM4a(const std::filesystem::path& path, double seconds, int rate = 44100,
                                  int channels = 1);
/// A file with a video stream and no audio.
std::filesystem::path makeVideoOnly(const std::filesystem::path& path);
/// Little-endian 32-bit field of a byte string.
std::uint32_t le32(const std::string& bytes, std::size_t at);
std::uint16_t le16(const std::string& bytes, std::size_t at);

}  // namespace sayloom::test
