/*
 * Decodes a recording to 16 kHz mono 16-bit samples and cuts the stream into WAV files of a fixed
 * length. prepare collects decoded bytes in one buffer, and each time it is full writeWAV puts a
 * header from wavHeader before them and stores the file. A guard object lists the files written so
 * far and deletes them if an exception ends the work early, so a caller gets the whole set or
 * none.
 */
#include "Audio/CloudAudioPreparer.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "Audio/PrivateTemporaryFolder.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/Uuid.hpp"
#include "Media/MediaError.hpp"

namespace sayloom {

namespace {

// Writes the lowest byte first, as RIFF requires, whatever the machine's own byte order: 16000
// becomes 80 3E 00 00 in hexadecimal.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// Removes the chunks written so far unless the preparation got to the end.
struct ChunkFiles {
    std::vector<std::filesystem::path> urls;
    bool kept = false;
    // Also runs while an exception unwinds, so removal errors go into an error_code instead of
    // being thrown.
    ~ChunkFiles() {
        if (kept) return;
        std::error_code ignored;
        for (const auto& url : urls) std::filesystem::remove(url, ignored);
    }
};

}  // namespace

std::string CloudAudioPreparer::wavHeader(std::uint32_t sampleBytes) {
    std::string header;
    header.reserve(44);
    header += "RIFF";
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36. One second of audio has 32000
    // sample bytes and gives 32036.
    put32(header, sampleBytes + 36);
    header += "WAVE";
    header += "fmt ";
    put32(header, 16);
    put16(header, 1);
    put16(header, 1);
    put32(header, sampleRate);
    put32(header, bytesPerSecond);
    // Bytes per frame, then bits per sample; both follow from one 16-bit channel and must change
    // together with the reader's format.
    put16(header, 2);
    put16(header, 16);
    header += "data";
    put32(header, sampleBytes);
    return header;
}

std::vector<std::filesystem::path> CloudAudioPreparer::prepare(const std::filesystem::path& recording, int maxSeconds) {
    return prepare(recording, maxSeconds, platform::AudioFileServices::shared());
}

std::vector<std::filesystem::path> CloudAudioPreparer::prepare(const std::filesystem::path& recording, int maxSeconds,
                                                               platform::AudioFileServices& files) {
    using Kind = PreparationError::Kind;
    if (maxSeconds < minimumSeconds || maxSeconds > maximumSeconds) throw PreparationError(Kind::invalidLimit);

    const platform::AudioFormat output{platform::SampleFormat::signed16, sampleRate, 1, true};
    auto reader = files.makeReader(recording, output);
    // Without an audio track there is nothing to mix; say so before decoding.
    if (reader->audioTrackCount() == 0) throw PreparationError(Kind::unreadable);
    if (!reader->startReading()) {
        if (auto error = reader->error()) throw platform::MediaException(*error);
        throw PreparationError(Kind::unreadable);
    }

    const auto folder = PrivateTemporaryFolder::path();
    // At least 32000 and always even, so a cut never splits a 16-bit sample. The upper limit of
    // 110 seconds gives 3520000 bytes, well inside the header's 32-bit fields.
    const std::size_t chunkBytes = static_cast<std::size_t>(maxSeconds) * bytesPerSecond;
    ChunkFiles chunks;
    // Holds less than one chunk plus one decoded buffer: each chunk is written
    // and dropped the moment it fills.
    std::string pending;
    pending.reserve(chunkBytes);

    while (auto buffer = reader->copyNextSampleBuffer()) {
        if (buffer->blocks().empty()) continue;
        const auto block = buffer->block(0);
        std::size_t taken = 0;
        // One decoded block may span several chunks. With 32000-byte chunks, 30000 bytes pending
        // and a block of 5000, the first 2000 fill the chunk and the other 3000 begin the next.
        while (taken < block.size()) {
            // Never zero, because a full buffer is written and cleared at once; each pass
            // therefore makes progress.
            const std::size_t room = chunkBytes - pending.size();
            const std::size_t n = std::min(room, block.size() - taken);
            pending.append(reinterpret_cast<const char*>(block.data() + taken), n);
            taken += n;
            if (pending.size() == chunkBytes) {
                chunks.urls.push_back(writeWAV(folder, pending));
                pending.clear();
            }
        }
    }
    // The loop ends on a missing buffer both at the end of the audio and on a failure; only the
    // status tells them apart. Throwing here also deletes the chunks already written.
    if (reader->status() != platform::AudioReaderStatus::completed) {
        if (auto error = reader->error()) throw platform::MediaException(*error);
        throw PreparationError(Kind::unreadable);
    }
    if (!pending.empty()) chunks.urls.push_back(writeWAV(folder, pending));
    // A track can exist and still yield no samples; this keeps the promise of a non-empty result.
    if (chunks.urls.empty()) throw PreparationError(Kind::unreadable);
    // From here the files belong to the caller; every throw above leaves the flag false.
    chunks.kept = true;
    return chunks.urls;
}

std::filesystem::path CloudAudioPreparer::writeWAV(const std::filesystem::path& folder, std::string_view sampleBytes) {
    const auto target = folder / ("cloud-" + platform::Uuid::random().string() + ".wav");
    std::string bytes = wavHeader(static_cast<std::uint32_t>(sampleBytes.size()));
    bytes.append(sampleBytes);
    platform::AtomicWriteOptions options;
    // Readable and writable by the owner alone.
    options.mode = 0600;
    if (auto error = platform::writeFileAtomically(target, bytes, options))
        throw std::filesystem::filesystem_error(error->description(), target,
                                                std::error_code(error->errorNumber, std::generic_category()));
    return target;
}

}  // namespace sayloom
