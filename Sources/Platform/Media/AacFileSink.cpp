/*
 * Encodes planar float samples to AAC and writes them as an M4A file through a file descriptor the
 * sink owns. The calls must come in the order begin, push as often as needed, finish. Samples wait
 * in a queue until a full encoder frame is there, then pass through the encoder and the muxer,
 * whose bytes reach the file through the write and seek callbacks. Calling abandon instead of
 * finish deletes the file; the destructor only closes it.
 */
#include "Media/AacFileSink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sayloom::platform {

using namespace ffmpeg;

namespace {
constexpr int kIOBufferSize = 64 * 1024;
}

int AacFileSink::createFile(const std::filesystem::path& path) {
    // O_EXCL: a writer never replaces a file that is already there (and never
    // follows a planted link); 0600 because recordings are the user's voice.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved at once, because building the message may change errno.
        const int err = errno;
        throw MediaException(err == EEXIST ? MediaErrorCode::fileExists : MediaErrorCode::cannotCreateFile,
                             path.string() + ": " + std::strerror(err));
    }
    return fd;
}

// Takes over fd. The destructor does not run when a constructor throws, so the catch block closes
// the descriptor and removes the file itself.
AacFileSink::AacFileSink(const std::filesystem::path& path, int fd, const AacEncoderSettings& settings)
    : path_(path), settings_(settings), fd_(fd) {
    try {
        if (settings.sampleRate <= 0 || settings.channels <= 0 || settings.bitRate <= 0)
            throw MediaException(MediaErrorCode::unsupportedFormat, "invalid AAC settings");
        const AVCodec* encoder = ffmpeg::api().avcodec_find_encoder_by_name("aac");
        if (!encoder) throw MediaException(MediaErrorCode::encodeFailed, "FFmpeg has no AAC encoder");
        // "ipod" is FFmpeg's name for its M4A muxer.
        const AVOutputFormat* format = ffmpeg::api().av_guess_format("ipod", nullptr, nullptr);
        if (!format) throw MediaException(MediaErrorCode::encodeFailed, "FFmpeg has no M4A muxer");
        codec_.reset(ffmpeg::api().avcodec_alloc_context3(encoder));
        if (!codec_) throw std::bad_alloc();
        codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        codec_->sample_rate = settings.sampleRate;
        codec_->bit_rate = settings.bitRate;
        // One tick is one sample per channel, so timestamps are plain sample counts: at 48000 Hz,
        // 48000 is one second.
        codec_->time_base = AVRational{1, settings.sampleRate};
        ffmpeg::api().av_channel_layout_uninit(&codec_->ch_layout);
        codec_->ch_layout = defaultLayout(settings.channels);

        check(ffmpeg::api().avformat_alloc_output_context2(&output_, format, nullptr, nullptr),
              MediaErrorCode::encodeFailed, "output context");
        // Must be set before the encoder is opened: the muxer wants the codec's setup data in the
        // file header instead of in the packets.
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        if (settings.fastSearch) ffmpeg::api().av_dict_set(&options, "aac_coder", "fast", 0);
        const int opened = ffmpeg::api().avcodec_open2(codec_.get(), encoder, &options);
        // Freed before the check, which may throw; FFmpeg leaves options it did not use in the
        // dictionary.
        ffmpeg::api().av_dict_free(&options);
        check(opened, MediaErrorCode::encodeFailed, "AAC encoder");

        stream_ = ffmpeg::api().avformat_new_stream(output_, nullptr);
        if (!stream_) throw std::bad_alloc();
        stream_->time_base = codec_->time_base;
        check(ffmpeg::api().avcodec_parameters_from_context(stream_->codecpar, codec_.get()),
              MediaErrorCode::encodeFailed, "stream parameters");

        auto* buffer = static_cast<unsigned char*>(ffmpeg::api().av_malloc(kIOBufferSize));
        if (!buffer) throw std::bad_alloc();
        // The 1 makes the context writable, and there is no read callback. The callbacks get this
        // object's address, so it must not move while io_ lives.
        io_ = ffmpeg::api().avio_alloc_context(buffer, kIOBufferSize, 1, this, nullptr, &AacFileSink::writeCallback,
                                               &AacFileSink::seekCallback);
        if (!io_) {
            // The buffer passes to the context only on success.
            ffmpeg::api().av_free(buffer);
            throw std::bad_alloc();
        }
        output_->pb = io_;
        // Marks the I/O context as the caller's; closeFile frees it.
        output_->flags |= AVFMT_FLAG_CUSTOM_IO;

        // frame_size is known only after the encoder is opened. With 1024 samples the queue starts
        // with room for 4096 and grows when more is written.
        fifo_.reset(ffmpeg::api().av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, settings.channels, codec_->frame_size * 4));
        if (!fifo_) throw std::bad_alloc();
        frame_ = makeFrame();
        packet_ = makePacket();
    } catch (...) {
        abandon();
        throw;
    }
}

AacFileSink::~AacFileSink() { closeFile(); }

// May be called repeatedly, as each part is cleared once freed. The muxer goes first because it
// points to io_. The buffer is freed through io_, since FFmpeg may have replaced the one allocated
// at the start. Bytes still in that buffer are not written.
void AacFileSink::closeFile() {
    if (output_) {
        ffmpeg::api().avformat_free_context(output_);
        output_ = nullptr;
    }
    if (io_) {
        ffmpeg::api().av_freep(&io_->buffer);
        ffmpeg::api().avio_context_free(&io_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void AacFileSink::abandon() {
    // Read before closeFile clears fd_. After a successful finish it is false, so a finished file
    // is not deleted.
    const bool hadFile = fd_ >= 0;
    closeFile();
    if (hadFile) removeLeftover(path_);
}

int AacFileSink::writeCallback(void* opaque, std::uint8_t* data, int size) {
    auto* self = static_cast<AacFileSink*>(opaque);
    int done = 0;
    while (done < size) {
        // write may take only part of the data; the loop goes on with the rest, since FFmpeg
        // expects the whole size or an error.
        const ssize_t n = ::write(self->fd_, data + done, static_cast<std::size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return size;
}

std::int64_t AacFileSink::seekCallback(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<AacFileSink*>(opaque);
    // FFmpeg asks for the file's size here, not for a move, so the position is put back after
    // looking at the end.
    if (whence == AVSEEK_SIZE) {
        const off_t here = ::lseek(self->fd_, 0, SEEK_CUR);
        const off_t end = ::lseek(self->fd_, 0, SEEK_END);
        ::lseek(self->fd_, here, SEEK_SET);
        return end < 0 ? AVERROR(errno) : end;
    }
    // AVSEEK_FORCE is a flag added to whence, which lseek does not know.
    const off_t r = ::lseek(self->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
}

void AacFileSink::checkIO(const char* what) {
    // FFmpeg keeps a failed write in the I/O context, and the muxer call that caused it may still
    // return success.
    if (io_ && io_->error < 0)
        throw MediaException(MediaErrorCode::writeFailed, std::string(what) + ": " + errorText(io_->error));
}

void AacFileSink::begin() {
    if (headerWritten_) return;
    check(ffmpeg::api().avformat_write_header(output_, nullptr), MediaErrorCode::writeFailed, "header");
    checkIO("header");
    // Set only after the header went through, so push and finish refuse to run after a failed
    // begin. A second begin does nothing.
    headerWritten_ = true;
}

void AacFileSink::push(const float* const* planes, int frames) {
    if (!headerWritten_) throw MediaException(MediaErrorCode::invalidState, "samples before the header");
    if (frames <= 0) return;
    // One pointer per channel, each to the given number of samples. The casts only fit FFmpeg's
    // signature; the queue copies the samples, so the caller may reuse them.
    void* const* data = reinterpret_cast<void* const*>(const_cast<float* const*>(planes));
    if (ffmpeg::api().av_audio_fifo_write(fifo_.get(), const_cast<void**>(data), frames) < frames)
        throw std::bad_alloc();
    encodeAvailable(false);
}

void AacFileSink::encodeAvailable(bool flush) {
    const int frameSize = codec_->frame_size;
    // With a frame size of 1024 and 2500 samples queued, two frames are encoded and 452 samples
    // wait for the next push. With flush they go out as a short frame, which the encoder accepts
    // only as the last one.
    while (ffmpeg::api().av_audio_fifo_size(fifo_.get()) >= frameSize ||
           (flush && ffmpeg::api().av_audio_fifo_size(fifo_.get()) > 0)) {
        const int n = std::min(frameSize, ffmpeg::api().av_audio_fifo_size(fifo_.get()));
        // The encoder may still hold the previous buffer, so each round drops it and allocates a
        // new one. This also resets the fields, which is why they are all set again.
        ffmpeg::api().av_frame_unref(frame_.get());
        frame_->nb_samples = n;
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = settings_.sampleRate;
        check(ffmpeg::api().av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout),
              MediaErrorCode::encodeFailed, "layout");
        check(ffmpeg::api().av_frame_get_buffer(frame_.get(), 0), MediaErrorCode::encodeFailed, "frame");
        if (ffmpeg::api().av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), n) < n)
            throw MediaException(MediaErrorCode::encodeFailed, "sample queue");
        // Counts samples, not frames of the encoder: 0, 1024, 2048 and so on.
        frame_->pts = encodedFrames_;
        encodedFrames_ += n;
        check(ffmpeg::api().avcodec_send_frame(codec_.get(), frame_.get()), MediaErrorCode::encodeFailed,
              "AAC encoder");
        // Takes out all ready packets before the next send, which the encoder could otherwise
        // refuse.
        writePackets();
    }
}

void AacFileSink::writePackets() {
    for (;;) {
        const int r = ffmpeg::api().avcodec_receive_packet(codec_.get(), packet_.get());
        // EAGAIN means the encoder wants more samples; EOF comes once it has been drained at the
        // end.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        check(r, MediaErrorCode::encodeFailed, "AAC encoder");
        // The muxer may have chosen another time base for the stream when it wrote the header.
        ffmpeg::api().av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        const int w = ffmpeg::api().av_interleaved_write_frame(output_, packet_.get());
        ffmpeg::api().av_packet_unref(packet_.get());
        check(w, MediaErrorCode::writeFailed, "audio data");
        checkIO("audio data");
    }
}

void AacFileSink::finish() {
    try {
        if (!headerWritten_) throw MediaException(MediaErrorCode::invalidState, "finished before the header");
        encodeAvailable(true);
        // A null frame tells the encoder that the input is over, so it hands out the packets it
        // held back. The queue must be empty by then, and the trailer can follow only after those
        // packets.
        check(ffmpeg::api().avcodec_send_frame(codec_.get(), nullptr), MediaErrorCode::encodeFailed, "AAC encoder");
        writePackets();
        check(ffmpeg::api().av_write_trailer(output_), MediaErrorCode::writeFailed, "trailer");
        // Pushes the last buffered bytes to the file, so that the check below sees their errors
        // too.
        ffmpeg::api().avio_flush(io_);
        checkIO("trailer");
        const int fd = fd_;
        // Cleared before closing, so closeFile cannot close the same number twice. The result is
        // checked because close can report a write that failed late.
        fd_ = -1;
        if (::close(fd) != 0)
            throw MediaException(MediaErrorCode::writeFailed, std::string("close: ") + std::strerror(errno));
    } catch (...) {
        // Only closes: unlike abandon, it leaves the file at its path.
        closeFile();
        throw;
    }
    closeFile();
}

}  // namespace sayloom::platform
