/*
 * Reads audio streams of a media file, decodes them and hands out sample buffers in one output
 * format, mixing when several tracks are chosen. The work is driven by the caller:
 * `copyNextSampleBuffer` first asks the filter graph for output and, when there is none, feeds it
 * one more packet through a decoder. Construction opens the file and picks the tracks, and
 * `startReading` must succeed before any buffer is delivered. Failures while reading become a
 * status and a stored error, while those during construction are thrown.
 */
#include <mutex>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include "Base/Log.hpp"
#include "Media/AudioFilterGraph.hpp"
#include "Media/FFmpegFactories.hpp"
#include "Media/FFmpegSupport.hpp"

namespace sayloom::platform {

using namespace ffmpeg;

namespace {

// The status moves from unknown to reading and then to completed, failed or cancelled. No step
// leads back, so a reader serves for one pass over its file.
class FFmpegAudioFileReader final : public AudioFileReader {
public:
    // With no `tracks` given, the file's audio streams are all taken. Finding none is not an error
    // yet: `startReading` then fails with `noAudioTrack`. A track asked for by index must exist
    // and be audio, or this throws.
    FFmpegAudioFileReader(const std::filesystem::path& path, const AudioFormat& output, std::vector<int> tracks)
        : path_(path), output_(output) {
        initialiseLibraries();
        if (!output.isValid()) throw MediaException(MediaErrorCode::unsupportedFormat, "invalid output format");
        input_ = openInput(path.string());
        if (tracks.empty()) {
            for (unsigned i = 0; i < input_->nb_streams; ++i)
                if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                    tracks.push_back(static_cast<int>(i));
        } else {
            for (int t : tracks)
                if (t < 0 || static_cast<unsigned>(t) >= input_->nb_streams ||
                    input_->streams[t]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
                    throw MediaException(MediaErrorCode::noAudioTrack, "no audio track " + std::to_string(t));
        }
        tracks_ = std::move(tracks);
        // Everything is discarded first and the chosen streams are then switched back on, so the
        // demuxer can drop packets nobody will decode.
        for (unsigned i = 0; i < input_->nb_streams; ++i) input_->streams[i]->discard = AVDISCARD_ALL;
        for (int t : tracks_) input_->streams[t]->discard = AVDISCARD_DEFAULT;
    }

    int audioTrackCount() const override { return static_cast<int>(tracks_.size()); }
    const AudioFormat& outputFormat() const override { return output_; }

    bool startReading() override {
        if (status() != AudioReaderStatus::unknown) return false;
        try {
            if (tracks_.empty()) throw MediaException(MediaErrorCode::noAudioTrack);
            std::vector<AVStream*> streams;
            for (int t : tracks_) streams.push_back(input_->streams[t]);
            decoders_ = openDecoders(streams);
            // Streams, decoders and graph inputs keep the order of `tracks_`. A single track needs
            // no mixing and passes an empty chain.
            graph_ = std::make_unique<AudioFilterGraph>(*input_, decoders_, streams,
                                                        tracks_.size() > 1 ? mixFilter(tracks_.size()) : "", output_);
            packet_ = makePacket();
            frame_ = makeFrame();
        } catch (const MediaException& e) {
            fail(e.error());
            return false;
        }
        setStatus(AudioReaderStatus::reading);
        return true;
    }

    std::optional<SampleBuffer> copyNextSampleBuffer() override {
        if (status() != AudioReaderStatus::reading) return std::nullopt;
        try {
            for (;;) {
                // Output is taken before more is read: one packet may yield several buffers, and
                // the graph may need several packets for one.
                if (auto buffer = graph_->pull(frame_.get())) return buffer;
                if (graph_->finished()) {
                    setStatus(AudioReaderStatus::completed);
                    return std::nullopt;
                }
                feedMore();
            }
        } catch (const MediaException& e) {
            fail(e.error());
            return std::nullopt;
        }
    }

    // Changes the status and nothing else; the next `copyNextSampleBuffer` sees it and returns
    // nothing. A completed or failed reader keeps its status.
    void cancelReading() override {
        if (status() == AudioReaderStatus::reading || status() == AudioReaderStatus::unknown)
            setStatus(AudioReaderStatus::cancelled);
    }

    AudioReaderStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::optional<MediaError> error() const override {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    // Two inputs give "amix=inputs=2:duration=longest:normalize=0": the mix lasts until the
    // longest track ends, and samples of 0.25 and 0.5 add up to 0.75.
    static std::string mixFilter(std::size_t inputs) {
        // The tracks are summed at full level, as a mix of separate recordings.
        return "amix=inputs=" + std::to_string(inputs) + ":duration=longest:normalize=0";
    }

    void setStatus(AudioReaderStatus s, std::optional<MediaError> e = std::nullopt) {
        std::lock_guard lock(mutex_);
        status_ = s;
        if (e) error_ = std::move(e);
    }

    // The reader answers a failure with a status and a false or an empty
    // answer; the reason is logged here, where it happens.
    void fail(MediaError e) {
        // Logged first, because the next line moves `e` away.
        log(LogLevel::error, "Reading " + path_.string() + " failed: " + e.description());
        setStatus(AudioReaderStatus::failed, std::move(e));
    }

    // Damaged data is skipped as players skip it, and said once per file.
    void noteDamage() {
        if (damageLogged_) return;
        damageLogged_ = true;
        log(LogLevel::warning, "Skipped damaged audio data in " + path_.string());
    }

    // Reads one packet and sends what it decodes into the graph; at the end of
    // the file drains the decoders and closes the graph's inputs.
    void feedMore() {
        const int r = ffmpeg::api().av_read_frame(input_.get(), packet_.get());
        if (r == AVERROR_EOF) {
            for (std::size_t i = 0; i < decoders_.size(); ++i) {
                // A null packet puts the decoder into draining mode, so it gives up the frames it
                // still holds. These must reach the graph before `close` ends that input.
                ffmpeg::api().avcodec_send_packet(decoders_[i].get(), nullptr);
                drainDecoder(i);
                graph_->close(i);
            }
            return;
        }
        check(r, MediaErrorCode::decodeFailed, "read");
        std::size_t index = tracks_.size();
        for (std::size_t i = 0; i < tracks_.size(); ++i)
            if (tracks_[i] == packet_->stream_index) index = i;
        if (index < tracks_.size()) {
            const int s = ffmpeg::api().avcodec_send_packet(decoders_[index].get(), packet_.get());
            // A damaged packet is skipped, as players do; anything else ends reading.
            if (s < 0 && s != AVERROR_INVALIDDATA && s != AVERROR(EAGAIN))
                check(s, MediaErrorCode::decodeFailed, "decode");
            if (s == AVERROR_INVALIDDATA) noteDamage();
            drainDecoder(index);
        }
        ffmpeg::api().av_packet_unref(packet_.get());
    }

    // Takes frames until the decoder wants another packet (EAGAIN) or is fully drained (EOF).
    // Emptying it after each packet leaves it ready to accept the next.
    void drainDecoder(std::size_t index) {
        for (;;) {
            const int r = ffmpeg::api().avcodec_receive_frame(decoders_[index].get(), frame_.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r == AVERROR_INVALIDDATA) {
                noteDamage();
                continue;
            }
            check(r, MediaErrorCode::decodeFailed, "decode");
            graph_->push(index, frame_.get());
        }
    }

    std::filesystem::path path_;
    AudioFormat output_;
    FormatInputPtr input_;
    // File stream indexes; the position here is the decoder and graph input index. With {1, 3}, a
    // packet of stream 3 goes to decoder 1 and input 1.
    std::vector<int> tracks_;
    std::vector<CodecPtr> decoders_;
    std::unique_ptr<AudioFilterGraph> graph_;
    PacketPtr packet_;
    // Serves both as the decoder's target and as scratch for `pull`; `push` leaves it empty for
    // the next use.
    FramePtr frame_;
    // Guards `status_` and `error_` alone. The decoding members have no lock, so `startReading`
    // and `copyNextSampleBuffer` must not overlap.
    mutable std::mutex mutex_;
    AudioReaderStatus status_ = AudioReaderStatus::unknown;
    std::optional<MediaError> error_;
    bool damageLogged_ = false;
};

}  // namespace

std::unique_ptr<AudioFileReader> makeFFmpegReader(const std::filesystem::path& path, const AudioFormat& output,
                                                  std::vector<int> trackIndexes) {
    return std::make_unique<FFmpegAudioFileReader>(path, output, std::move(trackIndexes));
}

}  // namespace sayloom::platform
