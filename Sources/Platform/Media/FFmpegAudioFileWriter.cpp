#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Base/DispatchQueue.hpp"
#include "Base/ElasticQueue.hpp"
#include "Base/Log.hpp"
#include "Media/AacFileSink.hpp"
#include "Media/AudioConverter.hpp"
#include "Media/AudioFilterGraph.hpp"
#include "Media/FFmpegFactories.hpp"

namespace sayloom::platform {

namespace {

// Timestamps closer than this to where the audio already written ends count
// as continuous: capture clocks jitter by a fraction of a buffer.
constexpr double kTimeTolerance = 0.002;
constexpr std::size_t kSilenceChunkFrames = 48000;
// How long the end of the program waits for files still being finished.
constexpr auto kFinishingAtExitLimit = std::chrono::seconds(3);

bool settingsUsable(const AacEncoderSettings& s) {
    return s.sampleRate >= 8000 && s.sampleRate <= 96000 && s.channels >= 1 && s.channels <= 8 && s.bitRate > 0;
}

// Finishing a file is short work whose result somebody keeps (a take's
// recording). On the shared pool it would wait behind long work (an export of
// a long recording holds a thread for seconds), and be dropped with the work
// the pool still holds when the program ends. Finishes start at once on
// threads of their own instead, and the end of the program waits for them
// and their completions, a bounded time.
class FinishingQueue {
public:
    static FinishingQueue& shared() {
        // Never destroyed: a thread that outlives `main` may still finish a
        // file. The end of the process waits for the finishes under way where
        // its destructor would have run.
        static auto* queue = [] {
            auto* made = new FinishingQueue;
            std::atexit([] { shared().waitForFinishesAtExit(); });
            return made;
        }();
        return *queue;
    }

    void async(Task task) {
        {
            std::lock_guard lock(pending_->mutex);
            ++pending_->count;
        }
        queue_.async([pending = pending_, task = std::move(task)]() mutable {
            task();
            // Its captures go while the end of the program still waits.
            task = nullptr;
            {
                std::lock_guard lock(pending->mutex);
                --pending->count;
            }
            pending->changed.notify_all();
        });
    }

    void waitForFinishesAtExit() {
        std::unique_lock lock(pending_->mutex);
        if (pending_->changed.wait_for(lock, kFinishingAtExitLimit, [this] { return pending_->count == 0; })) return;
        log(LogLevel::error, std::to_string(pending_->count) +
                                 " audio file(s) still being finished when the program ended may be incomplete");
    }

private:
    // The shared pool is made first so that it goes after this queue: a
    // completion that runs while the program ends may still send work there.
    FinishingQueue() { DispatchQueue::global(); }

    // Shared with the finishing threads, which may outlast the queue.
    struct Pending {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t count = 0;
    };
    std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
    ElasticQueue queue_{"com.tollivar.Sayloom.media.finish"};
};

// Everything the writer owns; shared with a finish that runs on another
// thread, so the writer may be destroyed while its file is being completed.
struct WriterState {
    std::filesystem::path path;
    int fd = -1;  // until the sink takes it over
    std::optional<AacEncoderSettings> input;
    std::unique_ptr<AacFileSink> sink;
    std::unique_ptr<AudioConverter> converter;
    // Played this many times as fast, pitch kept, between the converter and
    // the encoder; 1: the samples go to the encoder as they are.
    double speed = 1.0;
    std::unique_ptr<AudioFilterGraph> tempo;
    ffmpeg::FramePtr tempoFrame;
    std::int64_t tempoSamples = 0;  // samples handed to the tempo filter so far
    bool sessionStarted = false;
    double nextTime = 0;  // where the audio written so far ends, on the source clock
    bool finishing = false;

    mutable std::mutex mutex;  // guards status and error
    AudioWriterStatus status = AudioWriterStatus::unknown;
    std::optional<MediaError> error;

    ~WriterState() {
        if (fd >= 0) ::close(fd);
    }

    AudioWriterStatus currentStatus() const {
        std::lock_guard lock(mutex);
        return status;
    }
    void setStatus(AudioWriterStatus s, std::optional<MediaError> e = std::nullopt) {
        std::lock_guard lock(mutex);
        status = s;
        if (e) error = std::move(e);
    }

    // The writer answers a failure with a status and a false; the reason is
    // logged here, where it happens. A sped-up copy's failure is its user's
    // to report: that user still has the audio, makes the copy another way
    // and says so once.
    void fail(const char* step, MediaError e) {
        if (speed == 1.0)
            log(LogLevel::error, "Writing " + path.string() + " failed (" + step + "): " + e.description());
        setStatus(AudioWriterStatus::failed, std::move(e));
    }

    void openTempo(const AudioFormat& planar) {
        if (speed == 1.0) return;
        tempo = std::make_unique<AudioFilterGraph>(planar, tempoChain(speed), planar);
        tempoFrame = ffmpeg::makeFrame();
    }

    void drainTempo() {
        while (tempo->pullFrame(tempoFrame.get())) {
            const int frames = tempoFrame->nb_samples;
            sink->push(reinterpret_cast<const float* const*>(tempoFrame->extended_data), frames);
            ffmpeg::api().av_frame_unref(tempoFrame.get());
        }
    }

    void pushConverted(const SampleBuffer& converted) {
        if (converted.frameCount() == 0) return;
        if (!tempo) {
            std::vector<const float*> planes;
            for (const auto& b : converted.blocks()) planes.push_back(reinterpret_cast<const float*>(b.data()));
            sink->push(planes.data(), static_cast<int>(converted.frameCount()));
            return;
        }
        const auto frames = static_cast<int>(converted.frameCount());
        AVFrame* frame = tempoFrame.get();
        ffmpeg::api().av_frame_unref(frame);
        frame->nb_samples = frames;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = converted.format().sampleRate;
        AVChannelLayout layout = ffmpeg::defaultLayout(converted.format().channels);
        const int copied = ffmpeg::api().av_channel_layout_copy(&frame->ch_layout, &layout);
        ffmpeg::api().av_channel_layout_uninit(&layout);
        ffmpeg::check(copied, MediaErrorCode::encodeFailed, "layout");
        ffmpeg::check(ffmpeg::api().av_frame_get_buffer(frame, 0), MediaErrorCode::encodeFailed, "frame");
        const std::size_t bytes = converted.frameCount() * sizeof(float);
        for (std::size_t c = 0; c < converted.blocks().size(); ++c)
            std::memcpy(frame->extended_data[c], converted.blocks()[c].data(), bytes);
        frame->pts = frame->best_effort_timestamp = tempoSamples;
        tempoSamples += frames;
        tempo->push(0, frame);
        drainTempo();
    }

    void feed(const SampleBuffer& buffer, std::size_t firstFrame) {
        if (converter->inputFormat() && !(*converter->inputFormat() == buffer.format()))
            pushConverted(converter->flush());
        pushConverted(converter->convert(buffer, firstFrame));
    }

    void appendPlaced(const SampleBuffer& buffer) {
        const double rate = buffer.format().sampleRate;
        const double pts = buffer.presentationTime();
        const double end = pts + static_cast<double>(buffer.frameCount()) / rate;
        std::size_t skip = 0;
        if (pts < nextTime - kTimeTolerance) {
            skip = static_cast<std::size_t>(std::llround((nextTime - pts) * rate));
            if (skip >= buffer.frameCount()) return;
        } else if (pts > nextTime + kTimeTolerance) {
            auto gap = static_cast<std::size_t>(std::llround((pts - nextTime) * rate));
            while (gap > 0) {
                const std::size_t n = std::min(gap, kSilenceChunkFrames);
                feed(SampleBuffer::silence(buffer.format(), nextTime, n), 0);
                gap -= n;
            }
        }
        feed(buffer, skip);
        nextTime = end;
    }

    void finish() {
        if (converter) pushConverted(converter->flush());
        if (tempo) {
            tempo->close(0);
            drainTempo();
        }
        sink->finish();
    }
};

class FFmpegAudioFileWriter final : public AudioFileWriter {
public:
    FFmpegAudioFileWriter(const std::filesystem::path& path, double speed) : state_(std::make_shared<WriterState>()) {
        if (!(speed > 0) || !std::isfinite(speed))
            throw MediaException(MediaErrorCode::unsupportedFormat, "the speed must be a positive number");
        state_->path = path;
        state_->speed = speed;
        state_->fd = AacFileSink::createFile(path);
    }

    ~FFmpegAudioFileWriter() override {
        // A writer dropped in the middle leaves no half-written file behind.
        if (!state_->finishing) cancelWriting();
    }

    bool canAddInput(const AacEncoderSettings& settings) const override {
        return !state_->input && state_->currentStatus() == AudioWriterStatus::unknown && settingsUsable(settings);
    }

    bool addInput(const AacEncoderSettings& settings) override {
        if (!canAddInput(settings)) return false;
        state_->input = settings;
        return true;
    }

    bool startWriting() override {
        auto& s = *state_;
        if (s.currentStatus() != AudioWriterStatus::unknown) return false;
        if (!s.input) {
            s.fail("start", MediaError(MediaErrorCode::invalidState, "the writer has no input"));
            return false;
        }
        try {
            const int fd = s.fd;
            s.fd = -1;
            s.sink = std::make_unique<AacFileSink>(s.path, fd, *s.input);
            s.sink->begin();
            AudioFormat planar{SampleFormat::float32, s.input->sampleRate, s.input->channels, false};
            s.converter = std::make_unique<AudioConverter>(planar);
            s.openTempo(planar);
        } catch (const MediaException& e) {
            if (s.sink) s.sink->abandon();
            s.fail("start", e.error());
            return false;
        } catch (const std::bad_alloc&) {
            if (s.sink) s.sink->abandon();
            s.fail("start", MediaError(MediaErrorCode::encodeFailed, "out of memory"));
            return false;
        }
        s.setStatus(AudioWriterStatus::writing);
        return true;
    }

    void startSession(double sourceTime) override {
        state_->sessionStarted = true;
        state_->nextTime = sourceTime;
    }

    bool isReadyForMoreMediaData() const override { return true; }

    bool append(const SampleBuffer& buffer) override {
        auto& s = *state_;
        if (s.currentStatus() != AudioWriterStatus::writing || !s.sessionStarted || s.finishing) return false;
        if (buffer.frameCount() == 0) return true;
        try {
            s.appendPlaced(buffer);
            return true;
        } catch (const MediaException& e) {
            s.fail("samples", e.error());
            return false;
        } catch (const std::bad_alloc&) {
            s.fail("samples", MediaError(MediaErrorCode::encodeFailed, "out of memory"));
            return false;
        }
    }

    void markAsFinished() override {}

    void finishWriting(std::function<void()> completion) override {
        auto state = state_;
        const bool run = state->currentStatus() == AudioWriterStatus::writing && !state->finishing;
        state->finishing = true;
        FinishingQueue::shared().async([state, run, completion = std::move(completion)] {
            if (run) {
                try {
                    state->finish();
                    state->setStatus(AudioWriterStatus::completed);
                } catch (const MediaException& e) {
                    state->fail("finish", e.error());
                } catch (const std::bad_alloc&) {
                    state->fail("finish", MediaError(MediaErrorCode::encodeFailed, "out of memory"));
                }
            }
            if (completion) completion();
        });
    }

    void cancelWriting() override {
        auto& s = *state_;
        const auto status = s.currentStatus();
        if (s.finishing || (status != AudioWriterStatus::unknown && status != AudioWriterStatus::writing)) return;
        if (s.sink) s.sink->abandon();
        if (s.fd >= 0) {
            ::close(s.fd);
            s.fd = -1;
            ffmpeg::removeLeftover(s.path);
        }
        s.setStatus(AudioWriterStatus::cancelled);
    }

    AudioWriterStatus status() const override { return state_->currentStatus(); }
    std::optional<MediaError> error() const override {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }
    const std::filesystem::path& outputPath() const override { return state_->path; }

private:
    std::shared_ptr<WriterState> state_;
};

}  // namespace

std::unique_ptr<AudioFileWriter> makeFFmpegWriter(const std::filesystem::path& path, double speed) {
    return std::make_unique<FFmpegAudioFileWriter>(path, speed);
}

}  // namespace sayloom::platform
