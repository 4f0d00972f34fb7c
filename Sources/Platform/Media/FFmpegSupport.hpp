#pragma once

// Internal to the media layer: small RAII wrappers and conversions around the
// FFmpeg C API. Nothing outside Sources/Platform/Media includes this.

#include "Media/FFmpegLibrary.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include "Media/MediaError.hpp"
#include "Media/SampleBuffer.hpp"

namespace sayloom::platform::ffmpeg {

/// Loads the FFmpeg libraries when they are not yet (see `api()`), which also
/// quietens FFmpeg's own logging to errors. Throws `MediaException`
/// (librariesUnavailable) when they cannot be loaded.
void initialiseLibraries();

std::string errorText(int averror);
/// Throws `MediaException(code, FFmpeg's text)` when `result` is negative.
int check(int result, MediaErrorCode code, const char* what);

/// Closes an input of `openInput`, and the descriptor it reads from.
struct FormatInputDeleter {
    void operator()(AVFormatContext* c) const;
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { api().avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { api().av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { api().av_packet_free(&p); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { api().swr_free(&s); }
};
struct GraphDeleter {
    void operator()(AVFilterGraph* g) const { api().avfilter_graph_free(&g); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { api().av_audio_fifo_free(f); }
};

using FormatInputPtr = std::unique_ptr<AVFormatContext, FormatInputDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphDeleter>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoDeleter>;

FramePtr makeFrame();
PacketPtr makePacket();

/// The FFmpeg sample format of one of ours: the planar variant when the
/// format is not interleaved.
AVSampleFormat toAV(const AudioFormat& format);
/// The channel layout FFmpeg should assume for `channels` channels.
AVChannelLayout defaultLayout(int channels);
/// A layout with a known channel order (unspecified orders become the default).
AVChannelLayout orderedLayout(const AVChannelLayout& layout);
std::string describeLayout(const AVChannelLayout& layout);

/// Opens a file for reading and reads its stream information. The file is
/// opened once, without waiting (a FIFO or a device is refused, never read),
/// and the demuxer reads only from that descriptor: whatever takes the path
/// afterwards is never opened.
FormatInputPtr openInput(const std::string& path);

/// The sample buffer holding the first `frames` frames of an FFmpeg frame.
SampleBuffer toSampleBuffer(const AVFrame& frame, const AudioFormat& format, double presentationTime);

/// Removes a file that a failed or cancelled write leaves behind; a failure
/// other than its being gone already is logged.
void removeLeftover(const std::filesystem::path& path);

}  // namespace sayloom::platform::ffmpeg
