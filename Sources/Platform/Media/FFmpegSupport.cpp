#include "Media/FFmpegSupport.hpp"

#include "Base/FileIO.hpp"
#include "Base/Log.hpp"

#include <cstring>

namespace sayloom::platform::ffmpeg {

void initialiseLibraries() { api(); }

std::string errorText(int averror) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    api().av_strerror(averror, text, sizeof text);
    return text;
}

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
    return AV_SAMPLE_FMT_NONE;
}

AVChannelLayout defaultLayout(int channels) {
    AVChannelLayout layout{};
    api().av_channel_layout_default(&layout, channels);
    return layout;
}

AVChannelLayout orderedLayout(const AVChannelLayout& layout) {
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

FormatInputPtr openInput(const std::string& path) {
    // Opening a FIFO or a device would wait for a writer (or read without
    // end): only a regular file is handed to the demuxer, told by its status,
    // which opens nothing.
    // (A path whose status cannot be read is left to the demuxer's own error.)
    const auto status = fileStatus(path);
    if (status && status->type != FileStatus::Type::regular)
        throw MediaException(MediaErrorCode::cannotOpenFile, "not a regular file");
    AVFormatContext* raw = nullptr;
    int r = api().avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (r < 0) throw MediaException(MediaErrorCode::cannotOpenFile, errorText(r));
    FormatInputPtr input(raw);
    r = api().avformat_find_stream_info(input.get(), nullptr);
    if (r < 0) throw MediaException(MediaErrorCode::cannotOpenFile, errorText(r));
    return input;
}

void removeLeftover(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::remove(path, error) && error)
        log(LogLevel::warning, "Cannot remove the unfinished file " + path.string() + ": " + error.message());
}

SampleBuffer toSampleBuffer(const AVFrame& frame, const AudioFormat& format, double presentationTime) {
    const auto frames = static_cast<std::size_t>(frame.nb_samples);
    const auto bytes = frames * static_cast<std::size_t>(format.bytesPerFrameInBlock());
    std::vector<SampleBuffer::Block> blocks;
    for (int b = 0; b < format.blockCount(); ++b) {
        const auto* data = frame.extended_data[b];
        blocks.emplace_back(data, data + bytes);
    }
    return SampleBuffer(format, presentationTime, std::move(blocks));
}

}  // namespace sayloom::platform::ffmpeg
