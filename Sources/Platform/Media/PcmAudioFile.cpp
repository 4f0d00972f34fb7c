/*
 * Writes 16-bit PCM audio as WAVE or AIFF, building the whole file in memory.
 * convertToPcmAudioFile settles the rate and channel count, reads the source through the shared
 * audio services into one interleaved block, and has encodePcmAudioFile put the header in front
 * before the file is written. The two containers differ mainly in byte order: the WAVE encoder
 * copies the samples as they are, the AIFF one swaps each pair of bytes.
 */
#include "Media/PcmAudioFile.hpp"

#include <bit>
#include <cstdint>

#include "Base/AtomicFile.hpp"
#include "Media/AudioAsset.hpp"
#include "Media/AudioFileServices.hpp"
#include "Media/MediaError.hpp"

namespace sayloom::platform {
namespace {

// Appends the low `bytes` bytes, least significant first, and drops higher ones: 44100 (0xAC44) in
// 4 bytes gives 44 AC 00 00.
void appendLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The same with the most significant byte first: 44100 in 2 bytes gives AC 44.
void appendBig(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The sample rate as AIFF stores it: an 80-bit extended float, big-endian.
void appendExtendedRate(std::string& out, std::uint32_t rate) {
    // Zero has no leading bit: the exponent below would be -1 and the shift 64, which is undefined
    // for a 64-bit value.
    if (rate == 0) {
        appendBig(out, 0, 2);
        appendBig(out, 0, 8);
        return;
    }
    // The exponent is the position of the highest set bit, stored with a bias of 16383, and the
    // mantissa is shifted until that bit is at the top. For 44100 the exponent is 15, so 16398 (40
    // 0E) is written, then AC 44 and six zero bytes.
    int exponent = std::bit_width(rate) - 1;
    appendBig(out, static_cast<std::uint64_t>(16383 + exponent), 2);
    appendBig(out, static_cast<std::uint64_t>(rate) << (63 - exponent), 8);
}

std::string encodeWave(const SampleBuffer& samples, std::span<const std::uint8_t> data) {
    const auto& format = samples.format();
    std::string out;
    out.reserve(44 + data.size());
    out += "RIFF";
    // Counts what follows this field: 4 bytes for "WAVE", 24 for the format chunk and 8 for the
    // data chunk's header make 36.
    appendLittle(out, 36 + data.size(), 4);
    out += "WAVEfmt ";
    appendLittle(out, 16, 4);
    appendLittle(out, 1, 2);  // integer PCM
    appendLittle(out, static_cast<std::uint64_t>(format.channels), 2);
    appendLittle(out, static_cast<std::uint64_t>(format.sampleRate), 4);
    // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
    appendLittle(out, static_cast<std::uint64_t>(format.sampleRate) * 2 * format.channels, 4);
    appendLittle(out, static_cast<std::uint64_t>(2 * format.channels), 2);
    appendLittle(out, 16, 2);
    out += "data";
    appendLittle(out, data.size(), 4);
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (data.size() % 2 != 0) out.push_back('\0');
    return out;
}

std::string encodeAiff(const SampleBuffer& samples, std::span<const std::uint8_t> data) {
    const auto& format = samples.format();
    std::string out;
    out.reserve(54 + data.size());
    out += "FORM";
    // 4 bytes for "AIFF", 26 for the COMM chunk with its header, and 16 for the SSND header,
    // offset and block size.
    appendBig(out, 4 + 26 + 16 + data.size(), 4);
    out += "AIFFCOMM";
    appendBig(out, 18, 4);
    appendBig(out, static_cast<std::uint64_t>(format.channels), 2);
    appendBig(out, samples.frameCount(), 4);
    appendBig(out, 16, 2);
    appendExtendedRate(out, static_cast<std::uint32_t>(format.sampleRate));
    out += "SSND";
    appendBig(out, 8 + data.size(), 4);
    appendBig(out, 0, 4);  // offset
    appendBig(out, 0, 4);  // block size
    // AIFF samples are big-endian; ours are in the machine's (little-endian) order.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        out.push_back(static_cast<char>(data[i + 1]));
        out.push_back(static_cast<char>(data[i]));
    }
    return out;
}

}  // namespace

std::string encodePcmAudioFile(const SampleBuffer& samples, PcmContainer container) {
    const auto& format = samples.format();
    if (format.sampleFormat != SampleFormat::signed16 || !format.interleaved || !format.isValid()) {
        throw MediaException(MediaErrorCode::unsupportedFormat, "PCM files take interleaved signed 16-bit samples");
    }
    std::span<const std::uint8_t> data;
    // A buffer without blocks leaves the span empty, which gives a file with a header and no
    // audio.
    if (!samples.blocks().empty()) data = samples.block(0);
    return container == PcmContainer::wave ? encodeWave(samples, data) : encodeAiff(samples, data);
}

void convertToPcmAudioFile(const std::filesystem::path& source, const std::filesystem::path& target,
                           PcmContainer container, int sampleRate, int channels) {
    auto& services = AudioFileServices::shared();
    // The source is inspected only when a value is left open, and only that value is taken from
    // its first audio track: rate 0 with 1 channel keeps the source's rate and asks for mono.
    if (sampleRate <= 0 || channels <= 0) {
        AudioAssetInfo asset = services.loadAsset(source);
        if (!asset.isReadable || asset.audioTracks.empty()) {
            throw MediaException(asset.error.value_or(MediaError(MediaErrorCode::noAudioTrack)));
        }
        if (sampleRate <= 0) sampleRate = asset.audioTracks.front().sampleRate;
        if (channels <= 0) channels = asset.audioTracks.front().channels;
    }
    AudioFormat format{.sampleFormat = SampleFormat::signed16, .sampleRate = sampleRate, .channels = channels};
    auto reader = services.makeReader(source, format);
    if (!reader->startReading()) {
        throw MediaException(reader->error().value_or(MediaError(MediaErrorCode::decodeFailed)));
    }
    SampleBuffer::Block bytes;
    while (auto buffer = reader->copyNextSampleBuffer()) {
        auto block = buffer->block(0);
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
    // The loop ends on a null buffer, which does not tell the end of the audio from a failure.
    // Without this check a broken read would be saved as a shorter file.
    if (reader->status() != AudioReaderStatus::completed) {
        throw MediaException(reader->error().value_or(MediaError(MediaErrorCode::decodeFailed)));
    }
    auto encoded = encodePcmAudioFile(SampleBuffer::interleaved(format, 0, std::move(bytes)), container);
    // Mode 0600 lets only the file's owner read and write it.
    if (auto error = writeFileAtomically(target, encoded, {.mode = 0600})) {
        throw MediaException(MediaErrorCode::writeFailed, error->description());
    }
}

}  // namespace sayloom::platform
