/*
 * Exports one audio track of a file to AAC at another speed, on a background queue. The
 * constructor checks the request and opens the source, so a bad request throws there, while later
 * failures show in the status. The worker then sends packets through decoder, tempo filter graph
 * and AAC sink, emptying each stage before feeding it again. Session and worker share an
 * ExportState: the mutex guards its status, error and started flag, and an atomic flag carries the
 * cancel request to the loop.
 */
#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>

#include "Base/DispatchQueue.hpp"
#include "Base/Log.hpp"
#include "Media/AacFileSink.hpp"
#include "Media/AudioFilterGraph.hpp"
#include "Media/FFmpegFactories.hpp"

namespace sayloom::platform {

using namespace ffmpeg;

namespace {

// Held by shared_ptr from both the session and the queued task, so an export goes on when its
// session is destroyed. The input and the damage flag belong to the worker once the task is
// queued.
struct ExportState {
    TimeStretchRequest request;
    FormatInputPtr input;
    int track = -1;
    // Atomic because the worker polls it for each packet without taking the mutex.
    std::atomic<bool> cancelRequested{false};
    bool started = false;

    mutable std::mutex mutex;
    AudioExportStatus status = AudioExportStatus::unknown;
    std::optional<MediaError> error;

    // Status and error change under one lock, so a caller that sees `failed` finds the error
    // already there. Without a new error the old one is kept.
    void set(AudioExportStatus s, std::optional<MediaError> e = std::nullopt) {
        std::lock_guard lock(mutex);
        status = s;
        if (e) error = std::move(e);
    }

    // The export answers a failure with its status; the reason is logged
    // here, where it happens.
    void fail(MediaError e) {
        log(LogLevel::error, "Exporting " + request.source.string() + " to " + request.destination.string() +
                                 " failed: " + e.description());
        set(AudioExportStatus::failed, std::move(e));
    }

    // Damaged data is skipped as players skip it, and said once per export.
    bool damageLogged = false;
    void noteDamage() {
        if (damageLogged) return;
        damageLogged = true;
        log(LogLevel::warning, "Skipped damaged audio data in " + request.source.string());
    }

    // Thrown by run() to leave the nested loops. It is no MediaException, so the worker reports a
    // cancelled export and not a failed one.
    struct Cancelled {};

    void run() {
        AVStream* stream = input->streams[track];
        // The decoders and the graph take lists, here of one stream. Their index is therefore 0
        // even when the track is, say, stream 2 of the file.
        std::vector<AVStream*> streams{stream};
        auto decoders = openDecoders(streams);
        // Planar float, since the sink is given one pointer per channel.
        const AudioFormat out{SampleFormat::float32, request.settings.sampleRate, request.settings.channels, false};
        AudioFilterGraph graph(*input, decoders, streams, tempoChain(request.speed), out);
        AacFileSink sink(request.destination, request.settings);
        try {
            sink.begin();
            auto packet = makePacket();
            auto frame = makeFrame();
            auto drainGraph = [&] {
                // Takes whatever the filters have ready, which may be nothing or several frames
                // for one pushed frame. Each is released before the next pull reuses the object.
                while (graph.pullFrame(frame.get())) {
                    sink.push(reinterpret_cast<const float* const*>(frame->extended_data), frame->nb_samples);
                    ffmpeg::api().av_frame_unref(frame.get());
                }
            };
            auto drainDecoder = [&] {
                for (;;) {
                    const int r = ffmpeg::api().avcodec_receive_frame(decoders[0].get(), frame.get());
                    // EAGAIN means the decoder needs another packet, and EOF that it is empty
                    // after the flush; both end this round normally.
                    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
                    if (r == AVERROR_INVALIDDATA) {
                        noteDamage();
                        // One damaged frame does not end the round: the decoder may still hold
                        // good ones.
                        continue;
                    }
                    check(r, MediaErrorCode::decodeFailed, "decode");
                    // The same frame object carries the decoded samples in and the filtered ones
                    // out, so the push has to come before the drain.
                    graph.push(0, frame.get());
                    drainGraph();
                }
            };
            for (;;) {
                // A long recording takes seconds to export: the end of the
                // process does not wait for it.
                if (cancelRequested || ConcurrentQueue::currentTaskShouldStop()) throw Cancelled{};
                const int r = ffmpeg::api().av_read_frame(input.get(), packet.get());
                if (r == AVERROR_EOF) break;
                check(r, MediaErrorCode::decodeFailed, "read");
                // Packets of other streams can still arrive despite the discard setting, so the
                // index is checked here too.
                if (packet->stream_index == track) {
                    const int s = ffmpeg::api().avcodec_send_packet(decoders[0].get(), packet.get());
                    if (s < 0 && s != AVERROR_INVALIDDATA && s != AVERROR(EAGAIN))
                        check(s, MediaErrorCode::decodeFailed, "decode");
                    // A packet refused as damaged costs only its own audio; other decoding errors
                    // have already thrown.
                    if (s == AVERROR_INVALIDDATA) noteDamage();
                    drainDecoder();
                }
                // Each read hands over a reference to packet data, which must be dropped before
                // the packet is reused, also for skipped streams.
                ffmpeg::api().av_packet_unref(packet.get());
            }
            // A null packet starts the flush. The order matters: the decoder gives up its last
            // frames, then the graph is told its input has ended and gives up its own, and only
            // then is the sink finished. Any other order would cut off the end of the audio.
            ffmpeg::api().avcodec_send_packet(decoders[0].get(), nullptr);
            drainDecoder();
            graph.close(0);
            drainGraph();
            // Last chance to cancel, as the flush above does not look at the flag; a request after
            // this point lets the export complete.
            if (cancelRequested) throw Cancelled{};
            sink.finish();
        } catch (const Cancelled&) {
            sink.abandon();
            throw;
        }
    }
};

class FFmpegTimeStretchExport final : public AudioExportSession {
public:
    explicit FFmpegTimeStretchExport(const TimeStretchRequest& request) : state_(std::make_shared<ExportState>()) {
        initialiseLibraries();
        // The negated comparison also rejects NaN, for which `speed <= 0` would be false; isfinite
        // rejects infinity.
        if (!(request.speed > 0) || !std::isfinite(request.speed))
            throw MediaException(MediaErrorCode::unsupportedFormat, "the speed must be a positive number");
        if (request.settings.sampleRate < 8000 || request.settings.sampleRate > 96000 ||
            request.settings.channels < 1 || request.settings.channels > 8 || request.settings.bitRate <= 0)
            throw MediaException(MediaErrorCode::unsupportedFormat, "invalid AAC settings");
        auto& s = *state_;
        s.request = request;
        s.input = openInput(request.source.string());
        // A negative index asks for the first audio stream. An explicit index must exist and be
        // audio, with no fallback to another track.
        if (request.trackIndex < 0) {
            for (unsigned i = 0; i < s.input->nb_streams && s.track < 0; ++i)
                if (s.input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) s.track = static_cast<int>(i);
        } else if (static_cast<unsigned>(request.trackIndex) < s.input->nb_streams &&
                   s.input->streams[request.trackIndex]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            s.track = request.trackIndex;
        }
        if (s.track < 0) throw MediaException(MediaErrorCode::noAudioTrack);
        // Lets the demuxer drop the streams that the export does not read.
        for (unsigned i = 0; i < s.input->nb_streams; ++i)
            s.input->streams[i]->discard = static_cast<int>(i) == s.track ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }

    void exportAsynchronously(std::function<void()> completion) override {
        auto state = state_;
        {
            std::lock_guard lock(state->mutex);
            // A session runs once: a second call returns at once and its completion is never
            // called.
            if (state->started) return;
            state->started = true;
            state->status = AudioExportStatus::waiting;
        }
        DispatchQueue::global().async([state, completion = std::move(completion)] {
            // Covers a cancel made before the start or while the task was queued; run() is
            // skipped, so no sink is created.
            if (state->cancelRequested) {
                state->set(AudioExportStatus::cancelled);
            } else {
                state->set(AudioExportStatus::exporting);
                try {
                    state->run();
                    state->set(AudioExportStatus::completed);
                } catch (const ExportState::Cancelled&) {
                    state->set(AudioExportStatus::cancelled);
                } catch (const MediaException& e) {
                    state->fail(e.error());
                } catch (const std::bad_alloc&) {
                    state->fail(MediaError(MediaErrorCode::encodeFailed, "out of memory"));
                }
            }
            // Closes the source before the completion runs, on success, failure and cancellation
            // alike.
            state->input.reset();
            if (completion) completion();
        });
    }

    void cancelExport() override {
        std::lock_guard lock(state_->mutex);
        // A finished export keeps its result. A running one turns `cancelled` only when the worker
        // notices the flag, so the status can still read `exporting` after this returns.
        if (state_->status == AudioExportStatus::completed || state_->status == AudioExportStatus::failed) return;
        state_->cancelRequested = true;
        if (!state_->started) state_->status = AudioExportStatus::cancelled;
    }

    AudioExportStatus status() const override {
        std::lock_guard lock(state_->mutex);
        return state_->status;
    }
    std::optional<MediaError> error() const override {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }
    // Needs no lock, as the request does not change after construction. The reference is valid
    // while the session lives.
    const std::filesystem::path& outputPath() const override { return state_->request.destination; }

private:
    std::shared_ptr<ExportState> state_;
};

}  // namespace

std::unique_ptr<AudioExportSession> makeFFmpegTimeStretchExport(const TimeStretchRequest& request) {
    return std::make_unique<FFmpegTimeStretchExport>(request);
}

}  // namespace sayloom::platform
