/*
 * Wraps the FFmpeg calls shared by the media layer: error conversion, allocation, format mapping,
 * and opening an input through the program's own file descriptor. openInput opens the file, hands
 * the descriptor to an AVIOContext, and lets the demuxer read through the two callbacks below, so
 * FFmpeg itself opens no path. The descriptor and that context belong to this code, and
 * FormatInputDeleter frees them once the demuxer is closed. FFmpeg is reached through api(), so
 * each of these calls can throw when the libraries cannot be loaded.
 */
#include "Media/FFmpegSupport.hpp"

#include "Base/FileIO.hpp"
#include "Base/Log.hpp"

#include <cstring>
#include <memory>
#include <variant>

namespace sayloom::platform::ffmpeg {

void initialiseLibraries() { api(); }

// The array starts zeroed, so the result is a terminated string whatever av_strerror writes or
// returns.
std::string errorText(int averror) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    api().av_strerror(averror, text, sizeof text);
    return text;
}

// Zero and positive results pass through, so a call that returns a count can be wrapped without
// losing it.
int check(int result, MediaErrorCode code, const char* what) {
    if (result < 0) throw MediaException(code, std::string(what) + ": " + errorText(result));
    return result;
}

FramePtr makeFrame() {
    FramePtr f(api().av_frame_alloc());
    if (!f) throw std::bad_alloc();
    return f;
}

PacketPtr makePacket() {
    PacketPtr p(api().av_packet_alloc());
    if (!p) throw std::bad_alloc();
    return p;
}

AVSampleFormat toAV(const AudioFormat& format) {
    const bool planar = !format.interleaved;
    switch (format.sampleFormat) {
        case SampleFormat::unsigned8: return planar ? AV_SAMPLE_FMT_U8P : AV_SAMPLE_FMT_U8;
        case SampleFormat::signed16: return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
        case SampleFormat::signed32: return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
        case SampleFormat::float32: return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    }
    // Reached only by a value outside the four enumerators; the switch has no default, so a
    // compiler can warn when a new one is left out.
    return AV_SAMPLE_FMT_NONE;
}

AVChannelLayout defaultLayout(int channels) {
    AVChannelLayout layout{};
    api().av_channel_layout_default(&layout, channels);
    return layout;
}

AVChannelLayout orderedLayout(const AVChannelLayout& layout) {
    // A count of zero or less becomes mono: an unspecified layout of 2 channels gives the default
    // for 2, one of 0 channels the default for 1.
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || layout.nb_channels <= 0)
        return defaultLayout(layout.nb_channels > 0 ? layout.nb_channels : 1);
    AVChannelLayout copy{};
    api().av_channel_layout_copy(&copy, &layout);
    return copy;
}

std::string describeLayout(const AVChannelLayout& layout) {
    char text[128] = {};
    api().av_channel_layout_describe(&layout, text, sizeof text);
    return text;
}

namespace {

constexpr int inputBufferSize = 64 * 1024;

// Read callback of the demuxer. readSomeBytes reports an error as a negated errno, which AVERROR
// turns into FFmpeg's form; a read of 0 bytes must become AVERROR_EOF, because FFmpeg expects the
// end to be named and not returned as zero.
int readFromDescriptor(void* opaque, std::uint8_t* into, int size) {
    const std::int64_t got = readSomeBytes(*static_cast<FileDescriptor*>(opaque), into, static_cast<std::size_t>(size));
    if (got < 0) return AVERROR(static_cast<int>(-got));
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

std::int64_t seekDescriptor(void* opaque, std::int64_t offset, int whence) {
    const auto& file = *static_cast<FileDescriptor*>(opaque);
    // FFmpeg also asks for the file size through the seek callback; this request must not move the
    // position.
    if (whence & AVSEEK_SIZE) {
        const auto status = fileStatus(file);
        return status ? status->size : AVERROR(EIO);
    }
    SeekOrigin origin = SeekOrigin::start;
    // AVSEEK_FORCE is a flag that may be added to the origin, so it is masked out before the
    // comparison.
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: origin = SeekOrigin::start; break;
        case SEEK_CUR: origin = SeekOrigin::current; break;
        case SEEK_END: origin = SeekOrigin::end; break;
        default: return AVERROR(EINVAL);
    }
    const std::int64_t at = seekFile(file, offset, origin);
    return at < 0 ? AVERROR(static_cast<int>(-at)) : at;
}

// Frees a reading context of `descriptorInput` with the descriptor it owns.
void freeDescriptorInput(AVIOContext* io) {
    if (!io) return;
    delete static_cast<FileDescriptor*>(io->opaque);
    // The buffer is taken from the context, not from the pointer first allocated, since FFmpeg may
    // have replaced it with another. It goes before the context that holds its address.
    api().av_freep(&io->buffer);
    api().avio_context_free(&io);
}

// A reading context over the open file, owning it.
AVIOContext* descriptorInput(FileDescriptor file) {
    // The descriptor moves to the heap because the context keeps its address as `opaque` for later
    // callbacks. Until release() below, a throw still closes the file.
    auto owned = std::make_unique<FileDescriptor>(std::move(file));
    auto* buffer = static_cast<unsigned char*>(api().av_malloc(inputBufferSize));
    if (!buffer) throw std::bad_alloc();
    AVIOContext* io = api().avio_alloc_context(buffer, inputBufferSize, 0, owned.get(), &readFromDescriptor, nullptr,
                                               &seekDescriptor);
    if (!io) {
        api().av_free(buffer);
        throw std::bad_alloc();
    }
    owned.release();
    return io;
}

}  // namespace

void FormatInputDeleter::operator()(AVFormatContext* c) const {
    // The reading context is ours, not the demuxer's: it goes after the input.
    AVIOContext* io = (c->flags & AVFMT_FLAG_CUSTOM_IO) ? c->pb : nullptr;
    api().avformat_close_input(&c);
    freeDescriptorInput(io);
}

FormatInputPtr openInput(const std::string& path) {
    // Opened once and without waiting: a FIFO or a device is refused by its
    // status, and no path is opened again, so nothing swapped in after the
    // check can make the demuxer wait for a writer (or read without end).
    auto opened = openRegularFileForReading(path);
    if (const auto* failure = std::get_if<FileReadError>(&opened))
        throw MediaException(MediaErrorCode::cannotOpenFile, failure->description());
    AVIOContext* io = descriptorInput(std::move(std::get<FileDescriptor>(opened)));
    AVFormatContext* raw = api().avformat_alloc_context();
    if (!raw) {
        freeDescriptorInput(io);
        throw std::bad_alloc();
    }
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The path only names the input (its extension a hint to the probe).
    int r = api().avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        // The demuxer freed its context, not ours.
        freeDescriptorInput(io);
        throw MediaException(MediaErrorCode::cannotOpenFile, errorText(r));
    }
    // From here the pointer owns the demuxer, the reading context and the descriptor, so the throw
    // below frees all three.
    FormatInputPtr input(raw);
    r = api().avformat_find_stream_info(input.get(), nullptr);
    if (r < 0) throw MediaException(MediaErrorCode::cannotOpenFile, errorText(r));
    return input;
}

void removeLeftover(const std::filesystem::path& path) {
    std::error_code error;
    // remove() returns false without an error when the file is already gone, so only a real
    // failure reaches the log.
    if (!std::filesystem::remove(path, error) && error)
        log(LogLevel::warning, "Cannot remove the unfinished file " + path.string() + ": " + error.message());
}

SampleBuffer toSampleBuffer(const AVFrame& frame, const AudioFormat& format, double presentationTime) {
    const auto frames = static_cast<std::size_t>(frame.nb_samples);
    const auto bytes = frames * static_cast<std::size_t>(format.bytesPerFrameInBlock());
    std::vector<SampleBuffer::Block> blocks;
    // One block is copied for each plane, so the result outlives the frame. With 4 bytes per frame
    // in a block, 1024 frames copy 4096 bytes from each plane. extended_data is used because it
    // also reaches planes beyond the fixed `data` array.
    for (int b = 0; b < format.blockCount(); ++b) {
        const auto* data = frame.extended_data[b];
        blocks.emplace_back(data, data + bytes);
    }
    return SampleBuffer(format, presentationTime, std::move(blocks));
}

}  // namespace sayloom::platform::ffmpeg
