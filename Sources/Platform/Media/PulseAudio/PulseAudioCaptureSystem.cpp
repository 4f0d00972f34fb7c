/*
 * Records from a PulseAudio server through libpulse's asynchronous calls, made to look synchronous
 * to the caller. A request goes out from the caller's thread under the mainloop's lock; the caller
 * waits, a callback stores the answer and signals, and the caller checks its condition again.
 * Audio flows the other way: the stream's read callback copies fragments into time-stamped buffers
 * and hands them to the handler's queue. The system and its sessions share ownership of a
 * connection, so mainloop and context outlive the streams made on them. Lookups connect on demand,
 * and a stream stays paused until its session is started.
 */
#include "PulseAudioCaptureSystem.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <source_location>
#include <thread>
#include <utility>

#include "Base/Log.hpp"
#include "Base/ThreadChecks.hpp"
#include "Media/MediaError.hpp"

namespace sayloom::platform {

// Named rather than file-local: a member of a class below has one of these
// types, which g++ objects to when files are compiled together.
namespace pulse_capture_detail {

// Seconds on the steady clock, which a change of the system's time does not move. Only differences
// between its values mean anything, so they must not be read as a time of day.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct ProplistDeleter {
    void operator()(pa_proplist* p) const { pa_proplist_free(p); }
};
using Proplist = std::unique_ptr<pa_proplist, ProplistDeleter>;

// Serves both the context and each recording stream. libpulse copies the entries into what it
// creates, so the list may be freed as soon as the caller's `props` goes out of scope.
Proplist makeProplist(const AudioCaptureClientInfo& info) {
    Proplist p(pa_proplist_new());
    pa_proplist_sets(p.get(), PA_PROP_APPLICATION_NAME, info.applicationName.c_str());
    pa_proplist_sets(p.get(), PA_PROP_APPLICATION_ID, info.applicationID.c_str());
    pa_proplist_sets(p.get(), PA_PROP_MEDIA_ROLE, info.mediaRole.c_str());
    return p;
}

/// The mainloop's lock as a standard lockable. Every pa_* call outside the
/// mainloop's own callbacks is made under it; a function that needs its
/// caller to hold it takes the caller's `MainloopLock` and checks it.
/// Recursive, as libpulse makes it.
class MainloopMutex {
public:
    explicit MainloopMutex(pa_threaded_mainloop* m) : m_(m) {}

    void lock() {
        pa_threaded_mainloop_lock(m_);
        // The holder may lock again, so only the outermost level records the owner.
        if (depth_++ == 0) owner_ = std::this_thread::get_id();
    }
    void unlock() {
        // The owner is cleared while the lock is still held: after the release another thread may
        // already be changing `depth_` and `owner_`.
        if (--depth_ == 0) owner_ = std::thread::id();
        pa_threaded_mainloop_unlock(m_);
    }

    /// Gives the lock up until the mainloop signals, then takes it again, as
    /// `pa_threaded_mainloop_wait` does; every wait goes through here so that
    /// the lock's holder stays known.
    void wait() {
        // The depth is kept on this thread's stack because other threads lock and unlock during
        // the wait and must count from zero. It is put back once the lock is ours again.
        const int depth = std::exchange(depth_, 0);
        owner_ = std::thread::id();
        pa_threaded_mainloop_wait(m_);
        depth_ = depth;
        owner_ = std::this_thread::get_id();
    }

    /// Whether this thread holds the lock: the mainloop's own thread while it
    /// runs a callback, or a thread that took it here.
    bool isHeldByThisThread() const {
        return pa_threaded_mainloop_in_thread(m_) || owner_.load() == std::this_thread::get_id();
    }

private:
    pa_threaded_mainloop* m_;
    // Atomic because `isHeldByThisThread` reads it from threads that may not hold the lock.
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // changed only by the holder of the lock
};
using MainloopLock = std::unique_lock<MainloopMutex>;

/// For the callbacks, which run with the mainloop's lock held: on its thread,
/// or at once on the thread that connects or disconnects under the lock.
void checkHeld([[maybe_unused]] const MainloopMutex& mutex,
               [[maybe_unused]] const std::source_location& location = std::source_location::current()) {
#ifdef SAYLOOM_THREAD_CHECKS
    if (!mutex.isHeldByThisThread()) threadCheckFailed("the PulseAudio mainloop's lock is not held", location);
#endif
}

/// One connection to the server: the context on its own threaded mainloop.
class PulseConnection {
public:
    // Returns only with a ready context. A constructor that throws gets no destructor call, so
    // each failure path frees what exists by then: the mainloop, then context and mainloop, and
    // from the start of the thread onwards everything through `shutDown`.
    explicit PulseConnection(const AudioCaptureClientInfo& info)
        : mainloop_(pa_threaded_mainloop_new()), mutex_(mainloop_) {
        if (!mainloop_) throw MediaException(MediaErrorCode::audioServerUnavailable, "cannot make a mainloop");
        auto props = makeProplist(info);
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), info.applicationName.c_str(),
                                                props.get());
        if (!context_) {
            pa_threaded_mainloop_free(mainloop_);
            throw MediaException(MediaErrorCode::audioServerUnavailable, "cannot make a context");
        }
        // Set before the connection is attempted: this callback's signal is what wakes the loop
        // below when the state changes.
        pa_context_set_state_callback(context_, &PulseConnection::onState, this);
        if (pa_threaded_mainloop_start(mainloop_) < 0) {
            pa_context_unref(context_);
            pa_threaded_mainloop_free(mainloop_);
            throw MediaException(MediaErrorCode::audioServerUnavailable, "cannot start the mainloop");
        }
        // The reason is carried out of the locked scope as text, because `shutDown` stops the
        // mainloop's thread and that must not happen with the lock held.
        std::string failure;
        {
            MainloopLock lock(mutex_);
            if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
                failure = pa_strerror(pa_context_errno(context_));
            } else {
                // Start-up waits for READY or a failure, never longer than the timeout.
                bool timedOut = false;
                auto* api = pa_threaded_mainloop_get_api(mainloop_);
                struct Timer {
                    pa_threaded_mainloop* mainloop;
                    bool* flag;
                } timer{mainloop_, &timedOut};
                const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(info.connectTimeout);
                // The event only sets the flag and signals; without it a silent server would leave
                // the loop below asleep. A negative timeout is treated as zero and expires on the
                // mainloop's next turn.
                pa_time_event* event = pa_context_rttime_new(
                    context_, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<std::int64_t>(timeout.count(), 0)),
                    [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
                        auto* t = static_cast<Timer*>(userdata);
                        *t->flag = true;
                        pa_threaded_mainloop_signal(t->mainloop, 0);
                    },
                    &timer);
                // A signal does not say what happened, so each wake-up checks everything afresh.
                // The state is looked at before the flag: a connection that gets ready just as the
                // time runs out still counts.
                for (;;) {
                    const auto state = pa_context_get_state(context_);
                    if (state == PA_CONTEXT_READY) break;
                    if (!PA_CONTEXT_IS_GOOD(state)) {
                        failure = pa_strerror(pa_context_errno(context_));
                        break;
                    }
                    if (timedOut) {
                        failure = "the sound server did not answer in time";
                        break;
                    }
                    mutex_.wait();
                }
                // The event points at `timer` on this stack, so it is freed under the lock before
                // that block ends and cannot fire afterwards.
                if (event) api->time_free(event);
            }
        }
        if (!failure.empty()) {
            shutDown();
            throw MediaException(MediaErrorCode::audioServerUnavailable, failure);
        }
    }

    ~PulseConnection() { shutDown(); }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }

    MainloopMutex& mutex() const { return mutex_; }

    // True only for this moment, as the connection can break right after the lock is released; a
    // request made then fails in `wait`.
    bool isReady() const {
        MainloopLock lock(mutex_);
        return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    /// Waits until the operation is done or the connection broke; only while
    /// `lock` holds the mainloop's lock.
    void wait(pa_operation* op, [[maybe_unused]] const MainloopLock& lock) {
        SAYLOOM_ASSERT_HOLDS(lock, mutex_);
        // A null `op` means that libpulse turned the request down at once, with the reason in the
        // context's error. Otherwise this function owns the reference to `op` and drops it below.
        if (!op) throw MediaException(MediaErrorCode::audioServerUnavailable, pa_strerror(pa_context_errno(context_)));
        // One condition serves the context, the streams and all operations, so a wake-up may be
        // meant for something else and the loop goes back to sleep.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                // Cancelling also drops the callback, which would otherwise write into the
                // caller's result struct after the exception below has unwound it.
                pa_operation_cancel(op);
                break;
            }
            mutex_.wait();
        }
        // Done means that the server answered, not that it agreed: looking up an unknown source
        // ends here without an exception, and `SourceDetails::found` stays false.
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        if (!done)
            throw MediaException(MediaErrorCode::audioServerUnavailable, pa_strerror(pa_context_errno(context_)));
    }

    std::string lastError() const { return pa_strerror(pa_context_errno(context_)); }

private:
    // With the mainloop's lock held (see `checkHeld`). A connection that was
    // ready and then fails is the one failure nobody waits for: it is logged
    // here (a connection that never became ready is reported by the
    // constructor's exception instead).
    static void onState(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseConnection*>(userdata);
        checkHeld(self->mutex_);
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) self->wasReady_ = true;
        if (self->wasReady_ && !PA_CONTEXT_IS_GOOD(state)) {
            // Cleared so that one broken connection is logged once.
            self->wasReady_ = false;
            log(LogLevel::error, std::string("PulseAudio: the connection to the sound server broke: ") +
                                     pa_strerror(pa_context_errno(context)));
        }
        pa_threaded_mainloop_signal(self->mainloop_, 0);
    }

    // Shared by the destructor and the failing constructor. The null `mainloop_` left at the end
    // makes another call do nothing.
    void shutDown() {
        if (!mainloop_) return;
        {
            MainloopLock lock(mutex_);
            // The callback goes first: disconnecting changes the state at once on this thread, and
            // `onState` would log that as a broken connection.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        // Stopping joins the mainloop's thread, which needs the lock to finish, so the scope above
        // has given it up. Context and mainloop are freed only when no thread can be using them.
        pa_threaded_mainloop_stop(mainloop_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(mainloop_);
        context_ = nullptr;
        mainloop_ = nullptr;
    }

    // Must stay declared before `mutex_`, whose constructor is given this pointer; members are
    // initialised in order of declaration.
    pa_threaded_mainloop* mainloop_ = nullptr;
    mutable MainloopMutex mutex_;
    pa_context* context_ = nullptr;
    bool wasReady_ = false;  // under the mainloop's lock
};

// What `onSourceInfo` fills in while `sourceNamed` waits. `connection` is there so that the
// callback can reach the mainloop it has to signal.
struct SourceDetails {
    bool found = false;
    AudioCaptureDevice device;
    pa_sample_spec spec{};
    pa_channel_map map{};
    PulseConnection* connection = nullptr;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* d = static_cast<SourceDetails*>(userdata);
    // libpulse calls once per source with `eol` 0, then once more without a source to mark the end
    // or an error. The strings belong to libpulse and last only for the call, so they are copied.
    if (eol == 0 && info) {
        d->found = true;
        d->device.uniqueID = info->name ? info->name : "";
        d->device.localizedName = info->description ? info->description : d->device.uniqueID;
        d->spec = info->sample_spec;
        d->map = info->channel_map;
    }
    pa_threaded_mainloop_signal(d->connection->mainloop(), 0);
}

/// Looks a source up by name; only while `lock` holds the mainloop's lock.
SourceDetails sourceNamed(PulseConnection& c, const std::string& name, const MainloopLock& lock) {
    SAYLOOM_ASSERT_HOLDS(lock, c.mutex());
    SourceDetails details;
    details.connection = &c;
    c.wait(pa_context_get_source_info_by_name(c.context(), name.c_str(), &onSourceInfo, &details), lock);
    return details;
}

/// The sample format the stream asks for: the source's own where we can
/// hold it, else float (the server converts).
SampleFormat streamFormat(pa_sample_format_t f, pa_sample_format_t& pulse) {
    // The two results must describe the same bytes, since one goes to the server and the other
    // labels the buffers. A 16-bit little-endian source is passed through as it is, while a 24-bit
    // or big-endian one falls to the default and arrives as float32 in both.
    switch (f) {
        case PA_SAMPLE_U8: pulse = PA_SAMPLE_U8; return SampleFormat::unsigned8;
        case PA_SAMPLE_S16LE: pulse = PA_SAMPLE_S16LE; return SampleFormat::signed16;
        case PA_SAMPLE_S32LE: pulse = PA_SAMPLE_S32LE; return SampleFormat::signed32;
        default: pulse = PA_SAMPLE_FLOAT32LE; return SampleFormat::float32;
    }
}

class PulseAudioCaptureSession final : public AudioCaptureSession {
public:
    // Takes the source's own rate and channel count, connects the stream paused, and returns once
    // the server has made it ready. The destructor does not run when this throws, so the failure
    // paths after the stream exists call `release` themselves.
    PulseAudioCaptureSession(std::shared_ptr<PulseConnection> connection, const AudioCaptureClientInfo& info,
                             const SourceDetails& source)
        : connection_(std::move(connection)), device_(source.device) {
        pa_sample_spec spec{};
        format_.sampleFormat = streamFormat(source.spec.format, spec.format);
        format_.sampleRate = static_cast<int>(source.spec.rate);
        format_.channels = source.spec.channels;
        format_.interleaved = true;
        spec.rate = source.spec.rate;
        spec.channels = source.spec.channels;

        auto props = makeProplist(info);
        MainloopLock lock(connection_->mutex());
        // With a null map libpulse picks its default one for the channel count.
        stream_ = pa_stream_new_with_proplist(connection_->context(), "Recording", &spec,
                                              pa_channel_map_valid(&source.map) ? &source.map : nullptr, props.get());
        if (!stream_) throw MediaException(MediaErrorCode::captureFailed, connection_->lastError());
        pa_stream_set_state_callback(stream_, &PulseAudioCaptureSession::onStreamState, this);
        pa_stream_set_read_callback(stream_, &PulseAudioCaptureSession::onRead, this);

        // About 20 ms per buffer: short enough for live dictation and metering.
        pa_buffer_attr attr{};
        // The value -1 leaves a field to the server. `fragsize` sets the size of a delivery: at
        // 48000 Hz with two 16-bit channels, 20 ms is 960 frames of 4 bytes, or 3840 bytes. The
        // fields set after it matter only for playback.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // Adjusting the latency lets the server tune the source towards `fragsize` instead of
        // merely cutting up larger chunks. Starting corked keeps audio from flowing until
        // `startRunning`.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream_, device_.uniqueID.c_str(), &attr, flags) < 0) {
            // Read before `release`, whose own calls can change the context's last error.
            const std::string why = connection_->lastError();
            release(lock);
            throw MediaException(MediaErrorCode::captureFailed, why);
        }
        for (;;) {
            const auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) {
                // From here on `onStreamState` logs a failure, as there is no longer a constructor
                // to throw for it.
                wasReady_ = true;
                break;
            }
            if (!PA_STREAM_IS_GOOD(state)) {
                const std::string why = connection_->lastError();
                release(lock);
                throw MediaException(MediaErrorCode::captureFailed, why);
            }
            connection_->mutex().wait();
        }
    }

    // The lock is a local, so it is released before `connection_` is destroyed. That matters when
    // this is the last owner, because `shutDown` must not run under the lock.
    ~PulseAudioCaptureSession() override {
        MainloopLock lock(connection_->mutex());
        release(lock);
    }

    const AudioCaptureDevice& device() const override { return device_; }

    // Handler and queue are set together or cleared together; if either is missing, captured audio
    // is dropped. The queue is not owned and must live as long as it is set here. A buffer already
    // queued carries its own copy of the earlier handler.
    void setSampleBufferHandler(SampleBufferHandler handler, Executor* queue) override {
        std::lock_guard lock(handlerMutex_);
        if (handler && queue) {
            handler_ = std::move(handler);
            queue_ = queue;
        } else {
            handler_ = nullptr;
            queue_ = nullptr;
        }
    }

    // Does nothing when already running or when the stream has failed. While the flush is awaited
    // `running_` is still false, so `onRead` throws away fragments that arrive meanwhile.
    void startRunning() override {
        MainloopLock lock(connection_->mutex());
        if (running_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        // Whatever the server held from before belongs to no take.
        waitQuietly(pa_stream_flush(stream_, &PulseAudioCaptureSession::onSuccess, this), "flush", lock);
        // Set before uncorking, because fragments can arrive while the answer is awaited and would
        // be dropped. The cleared start time makes the first of them begin a new timeline.
        running_ = true;
        framesDelivered_ = 0;
        startTime_.reset();
        waitQuietly(pa_stream_cork(stream_, 0, &PulseAudioCaptureSession::onSuccess, this), "start", lock);
    }

    void stopRunning() override {
        MainloopLock lock(connection_->mutex());
        if (!running_) return;
        // Cleared before the stream is corked, so fragments that arrive during the wait are
        // discarded and not delivered.
        running_ = false;
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY)
            waitQuietly(pa_stream_cork(stream_, 1, &PulseAudioCaptureSession::onSuccess, this), "stop", lock);
    }

    bool isRunning() const override {
        MainloopLock lock(connection_->mutex());
        return running_;
    }

private:
    // Only while `lock` holds the mainloop's lock.
    void release(const MainloopLock& lock) {
        SAYLOOM_ASSERT_HOLDS(lock, connection_->mutex());
        if (!stream_) return;
        // Both callbacks are removed first, since disconnecting changes the state at once and
        // `onStreamState` would log it as a failed capture.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        // Noted before disconnecting, which itself turns the state bad; the confirmation below is
        // wanted only for a stream that was still connected.
        const bool connected = PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
        if (connected) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        running_ = false;
        // The server handles one client's requests in order: once a later
        // request is answered, the capture is gone from the server too, so a
        // released input really is released when this returns.
        if (connected && PA_CONTEXT_IS_GOOD(pa_context_get_state(connection_->context()))) {
            // `wait` can throw, and the destructor calls this function, so the exception must be
            // caught here.
            try {
                connection_->wait(pa_context_get_server_info(
                                      connection_->context(),
                                      [](pa_context*, const pa_server_info*, void* userdata) {
                                          pa_threaded_mainloop_signal(
                                              static_cast<PulseConnection*>(userdata)->mainloop(), 0);
                                      },
                                      connection_.get()),
                                  lock);
            } catch (const MediaException& error) {
                // The connection broke: the server dropped the stream with it.
                log(LogLevel::warning, "PulseAudio: the release of the capture from " + device_.uniqueID +
                                           " was not confirmed: " + error.what());
            }
        }
    }

    // Waits for a flush or a cork; the capture goes on either way, so a
    // failure is logged and not passed on. Only while `lock` holds the
    // mainloop's lock.
    void waitQuietly(pa_operation* op, const char* what, [[maybe_unused]] const MainloopLock& lock) {
        SAYLOOM_ASSERT_HOLDS(lock, connection_->mutex());
        if (!op) {
            log(LogLevel::warning, std::string("PulseAudio: cannot ") + what + " the capture from " + device_.uniqueID +
                                       ": " + connection_->lastError());
            return;
        }
        // Set after the request but still ahead of its answer: the lock has been held since, so
        // `onSuccess` cannot have run yet.
        succeeded_ = true;
        // The stream's state is checked too, since an operation on a failed stream might otherwise
        // be waited for without end.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && stream_ &&
               PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
            connection_->mutex().wait();
        // A stream that failed meanwhile has logged that already.
        if (pa_operation_get_state(op) == PA_OPERATION_DONE && !succeeded_)
            log(LogLevel::warning, std::string("PulseAudio: the server refused to ") + what + " the capture from " +
                                       device_.uniqueID + ": " + connection_->lastError());
        pa_operation_unref(op);
    }

    // Answers both flush and cork. One flag is enough because `waitQuietly` resets it and waits
    // for each request before the next is made.
    static void onSuccess(pa_stream*, int success, void* userdata) {
        auto* self = static_cast<PulseAudioCaptureSession*>(userdata);
        self->succeeded_ = success != 0;
        pa_threaded_mainloop_signal(self->connection_->mainloop(), 0);
    }

    static void onStreamState(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseAudioCaptureSession*>(userdata);
        checkHeld(self->connection_->mutex());
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
            // `isRunning` thus turns false by itself when the source disappears, without a call to
            // `stopRunning`.
            self->running_ = false;  // the source went away
            // A stream that never became ready fails its constructor instead.
            if (self->wasReady_)
                log(LogLevel::error, "PulseAudio: the capture from " + self->device_.uniqueID +
                                         " failed: " + self->connection_->lastError());
            self->wasReady_ = false;
        }
        // Wakes the constructor waiting for a ready stream, or `waitQuietly` waiting on one that
        // has just failed.
        pa_threaded_mainloop_signal(self->connection_->mainloop(), 0);
    }

    // With the mainloop's lock held (see `checkHeld`).
    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<PulseAudioCaptureSession*>(userdata);
        checkHeld(self->connection_->mutex());
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Several fragments may be queued for one callback, so the loop empties the queue.
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0) {
                log(LogLevel::error, "PulseAudio: cannot read the capture from " + self->device_.uniqueID + ": " +
                                         self->connection_->lastError());
                return;
            }
            // Zero bytes mean that nothing was there, and then nothing may be dropped. A hole is
            // different: it has a length but null data, and must be dropped like a normal
            // fragment.
            if (bytes == 0) return;
            // Fragments are dropped even when not running, so that old audio does not pile up.
            // `deliver` copies the bytes, because the pointer is valid only until the drop.
            if (self->running_) self->deliver(static_cast<const std::uint8_t*>(data), bytes);
            pa_stream_drop(s);
        }
    }

    void deliver(const std::uint8_t* data, std::size_t bytes) {
        const auto frameBytes = static_cast<std::size_t>(format_.bytesPerFrameInBlock());
        // Rounds down to whole frames; a fragment shorter than one frame is ignored.
        const std::size_t frames = bytes / frameBytes;
        if (frames == 0) return;
        // A hole (no data) is audio the server lost: it becomes silence so that
        // the timeline stays whole.
        SampleBuffer::Block block = data ? SampleBuffer::Block(data, data + frames * frameBytes)
                                         : SampleBuffer::silence(format_, 0, frames).blocks().front();
        // The first fragment was recorded before it arrived, so its length is subtracted. With 960
        // frames at 48000 Hz arriving at second 100.00, the start is 99.98. Later times come from
        // the frame count alone: the next buffer is stamped 100.00 however late its callback runs.
        if (!startTime_) startTime_ = monotonicSeconds() - static_cast<double>(frames) / format_.sampleRate;
        const double pts = *startTime_ + static_cast<double>(framesDelivered_) / format_.sampleRate;
        framesDelivered_ += frames;
        auto buffer = std::make_shared<const SampleBuffer>(SampleBuffer::interleaved(format_, pts, std::move(block)));
        // Taken inside the mainloop's lock, so code holding `handlerMutex_` must never ask for the
        // mainloop's lock, or the two could deadlock.
        std::lock_guard lock(handlerMutex_);
        if (handler_ && queue_) {
            // Handed to the queue and not called here, because on the mainloop's thread the waits
            // in `startRunning` and `stopRunning` are not allowed. The task owns its handler and a
            // share of the buffer, and does not refer to the session.
            queue_->async([handler = handler_, buffer] { handler(buffer); });
        }
    }

    // Keeps mainloop and context alive for this session even after `Impl::connected` has replaced
    // the connection or the system object is gone.
    std::shared_ptr<PulseConnection> connection_;
    AudioCaptureDevice device_;
    AudioFormat format_;
    pa_stream* stream_ = nullptr;
    // Under the mainloop's lock.
    bool running_ = false;
    bool wasReady_ = false;
    bool succeeded_ = true;
    std::optional<double> startTime_;
    std::uint64_t framesDelivered_ = 0;
    std::mutex handlerMutex_;
    SampleBufferHandler handler_;
    Executor* queue_ = nullptr;
};

// Collects one entry per accepted source while `devices` waits; `connection` tells the callback
// which mainloop to signal.
struct DeviceList {
    std::vector<AudioCaptureDevice> devices;
    PulseConnection* connection = nullptr;
};

// `name` stays empty when the server reports no default source, and `defaultDevice` then returns
// nothing.
struct DefaultName {
    std::optional<std::string> name;
    PulseConnection* connection = nullptr;
};

}  // namespace pulse_capture_detail

using namespace pulse_capture_detail;

struct PulseAudioCaptureSystem::Impl {
    AudioCaptureClientInfo info;
    std::mutex mutex;
    std::shared_ptr<PulseConnection> connection;

    // The mutex is held while connecting, so simultaneous first callers share one connection and
    // may wait as long as the connect timeout. If connecting throws, `connection` is left empty
    // and the next call tries again. Sessions on a replaced connection keep their own share of it.
    std::shared_ptr<PulseConnection> connected() {
        std::lock_guard lock(mutex);
        if (!connection || !connection->isReady()) {
            connection.reset();
            connection = std::make_shared<PulseConnection>(info);
        }
        return connection;
    }

    std::optional<AudioCaptureDevice> defaultDevice() {
        auto c = connected();
        MainloopLock lock(c->mutex());
        DefaultName result;
        result.connection = c.get();
        c->wait(pa_context_get_server_info(
                    c->context(),
                    [](pa_context*, const pa_server_info* info, void* userdata) {
                        auto* r = static_cast<DefaultName*>(userdata);
                        if (info && info->default_source_name) r->name = info->default_source_name;
                        pa_threaded_mainloop_signal(r->connection->mainloop(), 0);
                    },
                    &result),
                lock);
        if (!result.name) return std::nullopt;
        // A second request is needed because the server's answer gives only the name. The source
        // can vanish between the two, and that counts as having no default.
        auto details = sourceNamed(*c, *result.name, lock);
        if (!details.found) return std::nullopt;
        return details.device;
    }

    std::vector<AudioCaptureDevice> devices() {
        auto c = connected();
        MainloopLock lock(c->mutex());
        DeviceList list;
        list.connection = c.get();
        c->wait(pa_context_get_source_info_list(
                    c->context(),
                    [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                        auto* l = static_cast<DeviceList*>(userdata);
                        // Monitor sources, which record what an output plays, are left out; an
                        // invalid index marks a source that monitors no output.
                        if (eol == 0 && info && info->monitor_of_sink == PA_INVALID_INDEX) {
                            AudioCaptureDevice d;
                            d.uniqueID = info->name ? info->name : "";
                            d.localizedName = info->description ? info->description : d.uniqueID;
                            l->devices.push_back(std::move(d));
                        }
                        pa_threaded_mainloop_signal(l->connection->mainloop(), 0);
                    },
                    &list),
                lock);
        return list.devices;
    }

    std::unique_ptr<AudioCaptureSession> openSession(const AudioCaptureDevice& device) {
        auto c = connected();
        SourceDetails details;
        {
            MainloopLock lock(c->mutex());
            // The device may have been listed long ago, so it is looked up again for its current
            // format and channel map.
            details = sourceNamed(*c, device.uniqueID, lock);
        }
        if (!details.found) throw MediaException(MediaErrorCode::noCaptureDevice, "no input named " + device.uniqueID);
        // `onSourceInfo` already falls back to the source's name, so the caller's label is used
        // only if the result is still empty.
        details.device.localizedName =
            details.device.localizedName.empty() ? device.localizedName : details.device.localizedName;
        return std::make_unique<PulseAudioCaptureSession>(c, info, details);
    }
};

PulseAudioCaptureSystem::PulseAudioCaptureSystem(AudioCaptureClientInfo info) : impl_(std::make_shared<Impl>()) {
    impl_->info = std::move(info);
}

PulseAudioCaptureSystem::~PulseAudioCaptureSystem() = default;

std::optional<AudioCaptureDevice> PulseAudioCaptureSystem::defaultDevice() { return impl_->defaultDevice(); }

std::vector<AudioCaptureDevice> PulseAudioCaptureSystem::devices() { return impl_->devices(); }

std::unique_ptr<AudioCaptureSession> PulseAudioCaptureSystem::openSession(const AudioCaptureDevice& device) {
    return impl_->openSession(device);
}

// Finds out by trying: a session on the default input is opened and closed again at once, without
// being started. It runs on a global queue because connecting can block, and `completion` is
// called there too. The task shares `impl_`, so this object may be destroyed meanwhile.
void PulseAudioCaptureSystem::requestAccess(std::function<void(bool)> completion) {
    DispatchQueue::global().async([impl = impl_, completion = std::move(completion)] {
        bool granted = false;
        try {
            if (auto device = impl->defaultDevice()) granted = impl->openSession(*device) != nullptr;
        } catch (const MediaException& error) {
            log(LogLevel::warning, std::string("PulseAudio: access not granted: ") + error.what());
            granted = false;
        }
        if (completion) completion(granted);
    });
}

std::shared_ptr<AudioCaptureSystem> AudioCaptureSystem::shared() {
    // Never destroyed: a queue's task that outlives `main` (a question to the
    // sound server) may still ask for it.
    static const auto* system = new std::shared_ptr<AudioCaptureSystem>(std::make_shared<PulseAudioCaptureSystem>());
    return *system;
}

// Each call gives a system with a connection of its own, made on first use; a server that cannot
// be reached is reported then, not here.
std::shared_ptr<AudioCaptureSystem> AudioCaptureSystem::make(AudioCaptureClientInfo info) {
    return std::make_shared<PulseAudioCaptureSystem>(std::move(info));
}

}  // namespace sayloom::platform
