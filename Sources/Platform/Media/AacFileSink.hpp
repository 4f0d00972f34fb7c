#pragma once

// Internal to the media layer: encodes planar float audio to AAC and muxes it
// into an MPEG-4 audio (.m4a) file. Used by the asset writer and the
// time-stretch export.

#include <filesystem>

#include "Media/AudioFileWriter.hpp"
#include "Media/FFmpegSupport.hpp"

namespace sayloom::platform {

class AacFileSink {
public:
    /// Creates the file for writing: mode 0600, never over an existing file or
    /// through a link. Returns its descriptor; throws `MediaException`.
    static int createFile(const std::filesystem::path& path);

    /// Takes over `fd` (from `createFile`) and opens the encoder; on failure
    /// the file is closed and removed. Throws `MediaException`.
    AacFileSink(const std::filesystem::path& path, int fd, const AacEncoderSettings& settings);
    /// Creates the file and opens the encoder.
    AacFileSink(const std::filesystem::path& path, const AacEncoderSettings& settings)
        : AacFileSink(path, createFile(path), settings) {}
    ~AacFileSink();
    AacFileSink(const AacFileSink&) = delete;
    AacFileSink& operator=(const AacFileSink&) = delete;

    /// Writes the container header. Throws.
    void begin();
    /// Adds `frames` frames of planar float samples at the settings' rate, one
    /// pointer per channel. Throws.
    void push(const float* const* planes, int frames);
    /// Encodes what is left, writes the trailer and closes the file. Throws;
    /// the file is closed either way.
    void finish();
    /// Closes and removes the file.
    void abandon();

private:
    void encodeAvailable(bool flush);
    void writePackets();
    void checkIO(const char* what);
    void closeFile();
    static int writeCallback(void* opaque, std::uint8_t* data, int size);
    static std::int64_t seekCallback(void* opaque, std::int64_t offset, int whence);

    std::filesystem::path path_;
    AacEncoderSettings settings_;
    int fd_ = -1;
    AVFormatContext* output_ = nullptr;
    AVIOContext* io_ = nullptr;
    ffmpeg::CodecPtr codec_;
    AVStream* stream_ = nullptr;
    ffmpeg::FifoPtr fifo_;
    ffmpeg::FramePtr frame_;
    ffmpeg::PacketPtr packet_;
    std::int64_t encodedFrames_ = 0;
    bool headerWritten_ = false;
};

}  // namespace sayloom::platform
