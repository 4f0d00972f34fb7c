/*
 * Runs one use of the microphone at a time by moving a gate from idle to recording to stopping and
 * back. An accepted request claims the gate under `stateLock_` on the caller's thread, then does
 * its work on the serial queues. Buffers reach `captureOutput`, which hands them to live capture
 * or to the take's tap, file and sped-up copy. A stop of a take follows its start through the same
 * queues, closes the session and lets `finishWriter` judge the file. The take's state is cleared
 * before the gate returns to idle, and the stop's completion runs after that.
 */
#include "Audio/AudioRecorder.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "Audio/AudioFileNaming.hpp"
#include "Audio/AudioSpeedProcessor.hpp"
#include "Audio/RecordingsStorageManager.hpp"
#include "Audio/TakeSpeedUpCopy.hpp"
#include "Base/FileIO.hpp"
#include "Base/ThreadChecks.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

using Phase = RecordingSessionGate::Phase;
using platform::SampleBuffer;
using platform::SampleBufferRef;

namespace {

std::string decimals(double value, int count) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", count, value);
    return text;
}

// Made for each line rather than kept in a global: the recording queue may
// still log while the process ends, after `exit` has destroyed the globals.
std::string limitText() {
    return decimals(std::chrono::duration<double>(AudioRecorder::maxRecordingDuration).count(), 1);
}

// Ends a stop whose file nobody transcribes: its sped-up copy goes.
void dropSpedUpCopy(const std::optional<std::filesystem::path>& url) {
    if (url) TakeSpeedUpCopy::discardOffered(*url);
}

}  // namespace

std::shared_ptr<AudioRecorder> AudioRecorder::create() { return create(Dependencies{}); }

std::shared_ptr<AudioRecorder> AudioRecorder::create(Dependencies dependencies) {
    // The constructor is private, so `make_shared` cannot reach it. A shared owner has to exist
    // before a start or stop is requested, because their work is queued with `shared_from_this`.
    return std::shared_ptr<AudioRecorder>(new AudioRecorder(std::move(dependencies)));
}

// The file services, scheduler and main queue are kept as references, so those passed in must
// outlive the recorder; the capture system is shared and held.
AudioRecorder::AudioRecorder(Dependencies dependencies)
    : captureSystem_(dependencies.captureSystem ? std::move(dependencies.captureSystem)
                                                : platform::AudioCaptureSystem::shared()),
      files_(dependencies.fileServices ? *dependencies.fileServices : platform::AudioFileServices::shared()),
      scheduler_(dependencies.scheduler ? *dependencies.scheduler : platform::Scheduler::system()),
      mainQueue_(dependencies.mainQueue ? *dependencies.mainQueue : platform::MainQueue::shared()) {
    Logger::log("AudioRecorder initialized");
}

AudioRecorder::~AudioRecorder() {
    // Queued work holds the recorder, so nothing of ours is pending; only the
    // capture may still be open (a recorder let go in the middle of a take),
    // and it must not deliver into queues that are about to go.
    if (captureSession_) {
        captureSession_->setSampleBufferHandler(nullptr, nullptr);
        captureSession_->stopRunning();
        captureSession_.reset();
    }
}

bool AudioRecorder::isBusy() const {
    std::lock_guard lock(stateLock_);
    return gate_.phase != Phase::idle;
}

RecordingSessionGate AudioRecorder::gate() const {
    std::lock_guard lock(stateLock_);
    return gate_;
}

std::string AudioRecorder::currentInputName() const {
    std::lock_guard lock(nameLock_);
    return currentInputName_;
}

AudioRecorder::CallbackRef AudioRecorder::load(const CallbackRef& slot) const {
    // Copies the pointer under the lock and lets the caller invoke it once the lock is gone. A
    // callback may therefore replace the tap itself, and one that is replaced during its call
    // stays alive until it returns.
    std::lock_guard guard(callbackLock_);
    return slot;
}

void AudioRecorder::setSpedUpCopySpeed(std::optional<float> speed) {
    // Missing, zero, negative, NaN and 1 all become 0, which the take preparation reads as no
    // copy; 1.5 stays 1.5.
    spedUpCopySpeed_ = speed && *speed > 0.0f && *speed != 1.0f ? *speed : 0.0f;
}

void AudioRecorder::setProgressiveTap(SampleBufferCallback tap) {
    // `next` is declared before the lock, so the old tap swapped into it is destroyed after the
    // lock is released, and whatever its captures do on destruction does not run under
    // `callbackLock_`.
    CallbackRef next = tap ? std::make_shared<const SampleBufferCallback>(std::move(tap)) : nullptr;
    std::lock_guard lock(callbackLock_);
    progressiveTap_.swap(next);
}

// MARK: Take

void AudioRecorder::startRecording(StartCompletion completion) {
    {
        std::unique_lock lock(stateLock_);
        if (gate_.phase != Phase::idle) {
            lock.unlock();
            Logger::log("Recording already in progress");
            if (completion) completion(false);
            return;
        }
        // Claimed before any work is queued, so a second start is refused at once instead of
        // waiting behind the first.
        gate_.phase = Phase::recording;
        liveCaptureHoldsGate_ = false;
    }
    auto self = shared_from_this();
    recordingQueue_.async([self, completion = std::move(completion)] {
        // On false, `failStart` has already cleaned up and, unless a stop was accepted meanwhile,
        // returned the gate to idle, so only the answer is left to give.
        if (!self->startRecording(TakePreparation{})) {
            if (completion) completion(false);
            return;
        }
        self->sessionQueue_.async([self, completion] {
            {
                std::unique_lock lock(self->stateLock_);
                // A stop accepted meanwhile cleans up the writer and the file.
                if (self->gate_.phase != Phase::recording) {
                    lock.unlock();
                    if (completion) completion(false);
                    return;
                }
            }
            if (!self->openSession()) {
                self->failStart();
                if (completion) completion(false);
                return;
            }
            // Buffers may arrive as soon as this runs, but `captureOutput` drops them until
            // `isRecording_` is set below.
            self->startCapture();

            std::unique_lock lock(self->stateLock_);
            if (self->gate_.phase != Phase::recording) {
                // The accepted stop tears the session down.
                lock.unlock();
                if (completion) completion(false);
                return;
            }
            // Set under the same lock that has just confirmed the gate. A stop accepted a moment
            // earlier has cleared this flag, and setting it without the check would let buffers in
            // after that stop.
            self->isRecording_ = true;
            lock.unlock();
            self->startRecording(LimitTimer{});
            Logger::log("Started recording with " + limitText() + " second timeout");
            Logger::log("Recording started successfully");
            if (completion) completion(true);
        });
    });
}

void AudioRecorder::startRecording(LimitTimer) {
    std::weak_ptr<AudioRecorder> weak = weak_from_this();
    mainQueue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        SAYLOOM_ASSERT_ON(self->mainQueue_);
        if (self->recordingTimer_) self->recordingTimer_->cancel();
        // Both closures hold the recorder weakly, so an armed timer does not keep it alive for up
        // to 180 seconds.
        self->recordingTimer_ = self->scheduler_.schedule(
            std::chrono::duration_cast<platform::Duration>(maxRecordingDuration), self->mainQueue_, [weak] {
                auto recorder = weak.lock();
                if (!recorder) return;
                SAYLOOM_ASSERT_ON(recorder->mainQueue_);
                recorder->recordingTimer_.reset();
                Logger::log("Recording timed out after " + limitText() + " seconds");
                // The limit goes through the ordinary stop: if a caller's stop was accepted first,
                // this one is refused. Otherwise a finished file stays in the folder and only its
                // sped-up copy is dropped.
                recorder->stopRecording(dropSpedUpCopy);
            });
    });
}

void AudioRecorder::cancelLimitTimerOnMainQueue() {
    std::weak_ptr<AudioRecorder> weak = weak_from_this();
    // Posted rather than done in place, since `recordingTimer_` belongs to the main queue. With no
    // timer armed it does nothing, so it may be asked for more than once per take.
    mainQueue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        SAYLOOM_ASSERT_ON(self->mainQueue_);
        if (!self->recordingTimer_) return;
        self->recordingTimer_->cancel();
        self->recordingTimer_.reset();
    });
}

void AudioRecorder::stopRecording(StopCompletion completion) {
    {
        std::unique_lock lock(stateLock_);
        if (gate_.phase != Phase::recording) {
            lock.unlock();
            Logger::log("Stop ignored; microphone is not in an active take");
            if (completion) completion(std::nullopt);
            return;
        }
        // The first stop moves the gate on, so a second one finds `stopping` and is answered with
        // no file. Live capture passes this check too; it has no writer, so it ends without a
        // file.
        gate_.phase = Phase::stopping;
        isRecording_ = false;
    }
    stopRecording(std::move(completion), AcceptedStop{});
}

void AudioRecorder::stopRecording(StopCompletion completion, AcceptedStop) {
    auto self = shared_from_this();
    // A stop that comes during the preparation waits here until the start has queued its session
    // work, so the stop's own session work lands behind it.
    recordingQueue_.async([self, completion = std::move(completion)]() mutable {
        self->cancelLimitTimerOnMainQueue();
        std::optional<platform::Scheduler::TimePoint> startTime;
        {
            std::lock_guard lock(self->startTimeLock_);
            startTime.swap(self->recordingStartTime_);
        }
        if (startTime) {
            // Counted from the end of the preparation, so it includes the time the input took to
            // open and can exceed the audio in the file.
            const double elapsed = std::chrono::duration<double>(self->scheduler_.now() - *startTime).count();
            Logger::log("Recording duration: " + decimals(elapsed, 1) + " seconds");
        }
        self->sessionQueue_.async([self, completion = std::move(completion)]() mutable {
            // A live capture ended this way must not keep taking the buffers
            // of the next take.
            self->isLiveCapturing_ = false;
            {
                std::lock_guard lock(self->callbackLock_);
                self->liveCaptureCallback_.reset();
            }
            // The session is closed before the finish is queued, so a buffer already waiting on
            // `writerQueue_` is dealt with before the writer is marked as finished.
            self->tearDownSession();
            self->writerQueue_.async(
                [self, completion = std::move(completion)]() mutable { self->finishWriter(std::move(completion)); });
        });
    });
}

void AudioRecorder::releaseMicrophone(ReleaseCompletion completion) {
    std::unique_lock lock(stateLock_);
    switch (gate_.phase) {
        // Parked under the lock that `markIdle` takes to collect the waiters, so a completion is
        // either collected by the running stop or finds the gate already idle; it cannot fall in
        // between.
        case Phase::stopping: releaseWaiters_.push_back(std::move(completion)); return;
        case Phase::recording:
            // Accepted here under the same lock, so that no other stop can
            // slip in between and leave this completion answered early.
            gate_.phase = Phase::stopping;
            isRecording_ = false;
            lock.unlock();
            stopRecording(
                [completion = std::move(completion)](std::optional<std::filesystem::path> url) {
                    dropSpedUpCopy(url);
                    if (completion) completion();
                },
                AcceptedStop{});
            return;
        // `failStart` returns the gate to idle before its teardown has run, so even an idle
        // recorder goes through `sessionQueue_` and closes what is open before it answers.
        case Phase::idle: {
            lock.unlock();
            auto self = shared_from_this();
            sessionQueue_.async([self, completion = std::move(completion)] {
                self->tearDownSession();
                if (completion) completion();
            });
            return;
        }
    }
}

// MARK: Live capture

void AudioRecorder::startLiveCapture(SampleBufferCallback callback) {
    {
        std::unique_lock lock(stateLock_);
        if (gate_.phase != Phase::idle) {
            lock.unlock();
            Logger::log("Cannot start live capture - recording already in progress");
            return;
        }
        gate_.phase = Phase::recording;
        // Written together with the gate, because `stopLiveCapture` reads both under one lock to
        // tell live capture from a take.
        liveCaptureHoldsGate_ = true;
    }
    auto self = shared_from_this();
    sessionQueue_.async([self, callback = std::move(callback)]() mutable {
        {
            std::lock_guard lock(self->stateLock_);
            // A stop accepted before this ran has left the gate at `stopping`. Its own work is
            // queued behind this and returns the gate to idle, so leaving here is enough.
            if (self->gate_.phase != Phase::recording) return;
        }
        if (!self->openSession()) {
            self->failStart();
            return;
        }
        {
            CallbackRef next = callback ? std::make_shared<const SampleBufferCallback>(std::move(callback)) : nullptr;
            std::lock_guard lock(self->callbackLock_);
            self->liveCaptureCallback_.swap(next);
        }
        // The order matters: `captureOutput` looks at this flag first and then loads the callback,
        // so both must be in place before the capture starts. A buffer that found the flag unset
        // would be treated as a take's and dropped.
        self->isLiveCapturing_ = true;
        self->startCapture();
        Logger::log("Live audio capture started");
    });
}

void AudioRecorder::stopLiveCapture() {
    bool live = false;
    {
        std::lock_guard lock(stateLock_);
        if (gate_.phase != Phase::recording) return;
        gate_.phase = Phase::stopping;
        isRecording_ = false;
        live = liveCaptureHoldsGate_;
    }
    if (!live) {
        // The input is held by a take, not by live capture: end the take as a
        // stop does, so that its file is finished, or removed when it holds no
        // audio, instead of being left half-written.
        stopRecording(dropSpedUpCopy, AcceptedStop{});
        return;
    }
    auto self = shared_from_this();
    // Behind the live start on the same queue: a start that had not run yet
    // has found the gate stopping and opened nothing, and this ends it all the
    // same.
    sessionQueue_.async([self] {
        Logger::log("Stopping live audio capture");
        self->isLiveCapturing_ = false;
        {
            std::lock_guard lock(self->callbackLock_);
            self->liveCaptureCallback_.reset();
        }
        self->tearDownSession();
        // The input is closed by now, which is what the `releaseMicrophone` completions run from
        // here are waiting for.
        self->markIdle();
        Logger::log("Live audio capture stopped");
    });
}

// MARK: Session

bool AudioRecorder::openSession() {
    // Either call into the capture system may throw or come back empty. Each case becomes a logged
    // false that leaves `captureSession_` as it was, and the caller then runs `failStart`.
    SAYLOOM_ASSERT_ON(sessionQueue_);
    std::optional<platform::AudioCaptureDevice> device;
    try {
        device = captureSystem_->defaultDevice();
    } catch (const std::exception& e) {
        Logger::log("No audio device available");
        Logger::log(std::string("Sound server: ") + e.what());
        return false;
    }
    if (!device) {
        Logger::log("No audio device available");
        return false;
    }
    std::unique_ptr<platform::AudioCaptureSession> session;
    try {
        session = captureSystem_->openSession(*device);
    } catch (const std::exception& e) {
        Logger::log(std::string("Failed to set audio input: ") + e.what());
        return false;
    }
    {
        std::lock_guard lock(nameLock_);
        currentInputName_ = device->localizedName;
    }
    if (!session) {
        Logger::log("Cannot add audio input");
        return false;
    }
    Logger::log("Added audio input: " + device->localizedName);
    captureSession_ = std::move(session);
    Logger::log("Capture session setup completed");
    return true;
}

// Buffers go to `captureOutput` on the writer queue, for a take or live capture.
void AudioRecorder::startCapture() {
    SAYLOOM_ASSERT_ON(sessionQueue_);
    std::weak_ptr<AudioRecorder> weak = weak_from_this();
    // The recorder owns the session, so a handler that held the recorder strongly would close a
    // cycle and neither would be freed. It is set before `startRunning` so that the first buffers
    // have somewhere to go.
    captureSession_->setSampleBufferHandler(
        [weak](const SampleBufferRef& buffer) {
            if (auto recorder = weak.lock()) recorder->captureOutput(buffer);
        },
        &writerQueue_);
    captureSession_->startRunning();
}

void AudioRecorder::tearDownSession() {
    SAYLOOM_ASSERT_ON(sessionQueue_);
    // Having no session is normal here: an idle release and a failed opening both come this way.
    if (!captureSession_) return;
    // Detached first, so that no further buffers are handed over while the device is stopping.
    captureSession_->setSampleBufferHandler(nullptr, nullptr);
    if (captureSession_->isRunning()) captureSession_->stopRunning();
    captureSession_.reset();
    Logger::log("Released microphone");
}

// MARK: Buffers

void AudioRecorder::captureOutput(const SampleBufferRef& buffer) {
    SAYLOOM_ASSERT_ON(writerQueue_);
    if (!buffer) return;
    // Live capture is checked first and does not fall through: with no callback stored, the buffer
    // is dropped rather than offered to a take.
    if (isLiveCapturing_) {
        if (auto callback = load(liveCaptureCallback_)) (*callback)(buffer);
        return;
    }
    if (!isRecording_) return;
    // The first accepted buffer sets the time at which the file's session starts, and the copy
    // gets the same start. From then on `isWriterReady_` also tells `finishWriter` that the take
    // has received audio, so it finishes the file instead of cancelling it.
    if (!isWriterReady_ && audioWriter_) {
        audioWriter_->startSession(buffer->presentationTime());
        if (spedUpCopy_) spedUpCopy_->startSession(buffer->presentationTime());
        isWriterReady_ = true;
        Logger::log("Audio writer session started");
    }
    // Metering and the tap come before the append, so they also cover a buffer that the writer
    // then does not take.
    recordingPeak_ = std::max(recordingPeak_, peakAmplitude(*buffer));
    if (auto tap = load(progressiveTap_)) (*tap)(buffer);

    // A buffer that arrives while the writer cannot take data is logged and left out, not kept for
    // later; the copy leaves it out as well.
    if (audioWriter_ && hasWriterInput_ && audioWriter_->isReadyForMoreMediaData()) {
        if (audioWriter_->append(*buffer)) {
            // The copy hears exactly what the file holds.
            if (spedUpCopy_) spedUpCopy_->append(buffer);
            ++debugBufferCount_;
            bytesWritten_ += static_cast<std::int64_t>(buffer->totalSampleSize());
            if (debugBufferCount_ % 1000 == 0)
                Logger::log("Processed " + std::to_string(debugBufferCount_) + " audio buffers, " +
                            "total bytes written: " + std::to_string(bytesWritten_));
        } else {
            Logger::log("Failed to append sample buffer");
            if (auto error = audioWriter_->error()) Logger::log("AudioWriter error: " + error->description());
        }
    } else {
        Logger::log("AudioWriterInput not ready for more data");
    }
}

float AudioRecorder::peakAmplitude(const SampleBuffer& buffer) {
    const auto& format = buffer.format();
    if (!format.isValid()) return 0;
    // One block only, as a one-buffer list holds: channels in separate blocks
    // do not fit and meter nothing.
    if (buffer.blocks().size() != 1) return 0;
    return platform::peakAmplitude(format.sampleFormat, buffer.block(0));
}

// MARK: Preparation and the end of a take

bool AudioRecorder::startRecording(TakePreparation) {
    SAYLOOM_ASSERT_ON(recordingQueue_);
    RecordingsStorageManager::applyRetentionPolicy();

    // Wall-clock time, because the file name carries seconds since 1970; the take's duration is
    // measured with `scheduler_` instead.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto url = AppDirectories::recordingsDirectory() / ("recording_" + audio_naming::secondsText(now) + ".m4a");
    // As long as this is set, `failStart` deletes the file it names. It is therefore set before
    // the steps that may leave a partial file, and cleared first when the writer could not be
    // made.
    recordingURL_ = url;
    Logger::log("Starting recording to file: " + url.string());

    try {
        audioWriter_ = files_.makeWriter(url);
    } catch (const std::exception& e) {
        Logger::log(std::string("Recording error: ") + e.what());
        // The file at the path is someone else's: do not delete it.
        recordingURL_.reset();
        failStart();
        return false;
    }
    const platform::AacEncoderSettings settings{44100, 1, 128000};
    if (!audioWriter_->canAddInput(settings)) {
        Logger::log("Cannot add audio writer input to asset writer");
        failStart();
        return false;
    }
    audioWriter_->addInput(settings);
    hasWriterInput_ = true;
    Logger::log("Audio writer input added to asset writer");
    if (!audioWriter_->startWriting()) {
        // Read before `failStart`, which destroys the writer and the error with it.
        const auto error = audioWriter_->error();
        Logger::log("Recording error: " + (error ? error->description() : std::string("the writer did not start")));
        failStart();
        return false;
    }
    // The counters and the peak are cleared here and not in `resetRecordingState`. No buffer can
    // interfere, since `isRecording_` is still false and `captureOutput` returns before touching
    // them.
    isWriterReady_ = false;
    debugBufferCount_ = 0;
    bytesWritten_ = 0;
    recordingPeak_ = 0;
    // Read once, so a speed changed during a take applies from the next one.
    if (const float speed = spedUpCopySpeed_; speed > 0.0f)
        spedUpCopy_ = TakeSpeedUpCopy::begin({.recording = url,
                                              .speed = speed,
                                              .settings = AudioSpeedProcessor::encoderSettings,
                                              .files = &files_,
                                              .feedingQueue = &writerQueue_});
    {
        std::lock_guard lock(startTimeLock_);
        recordingStartTime_ = scheduler_.now();
    }
    return true;
}

void AudioRecorder::finishWriter(StopCompletion completion) {
    SAYLOOM_ASSERT_ON(writerQueue_);
    if (isWriterReady_ && audioWriter_) {
        // Its tail is encoded on its own queue while the file is finished.
        if (spedUpCopy_) spedUpCopy_->finish();
        audioWriter_->markAsFinished();
        auto self = shared_from_this();
        // Finishing is asynchronous: the gate stays at `stopping`, and starts are refused, until
        // the second `finishWriter` has ended the stop. The captured `self` keeps the recorder and
        // its writer alive until then.
        audioWriter_->finishWriting([self, completion = std::move(completion)]() mutable {
            self->finishWriter(std::move(completion), WrittenFile{});
        });
        return;
    }
    if (isWriterReady_) {
        completeStop(std::nullopt, std::move(completion));
        return;
    }
    // Reached when no buffer was accepted: a take stopped before its first one, a start that
    // failed while a stop was pending (its writer and path are already gone), or a live capture
    // ended through the take's stop. What exists is cancelled and removed, and the answer is no
    // file.
    if (audioWriter_) audioWriter_->cancelWriting();
    if (recordingURL_) {
        std::error_code ignored;
        std::filesystem::remove(*recordingURL_, ignored);
    }
    Logger::log("Recording produced no audio; cancelled the writer");
    completeStop(std::nullopt, std::move(completion));
}

void AudioRecorder::finishWriter(StopCompletion completion, WrittenFile) {
    if (!recordingURL_) {
        Logger::log("Failed to finish writing audio");
        completeStop(std::nullopt, std::move(completion));
        return;
    }
    // Copied, because `completeStop` clears `recordingURL_` before the path is handed to the
    // caller.
    const auto url = *recordingURL_;
    Logger::log("Total audio buffers processed: " + std::to_string(debugBufferCount_));
    Logger::log("Total bytes written: " + std::to_string(bytesWritten_));

    // A writer that failed leaves a file that may look whole but is not: the
    // take has failed, and its remains go.
    if (!audioWriter_ || audioWriter_->status() != platform::AudioWriterStatus::completed) {
        const auto error = audioWriter_ ? audioWriter_->error() : std::nullopt;
        Logger::log("Failed to finish writing audio: " +
                    (error ? error->description() : std::string("the writer did not complete")));
        std::error_code ignored;
        std::filesystem::remove(url, ignored);
        completeStop(std::nullopt, std::move(completion));
        return;
    }

    const auto info = platform::fileStatus(url);
    if (!info) {
        Logger::log("Failed to verify recording file: " + platform::systemErrorText(errno));
        completeStop(std::nullopt, std::move(completion));
        return;
    }
    const auto size = info->size;
    Logger::log("Recorded file size: " + std::to_string(size) + " bytes");
    if (size <= 0) {
        Logger::log("Recording file is empty");
        std::error_code ignored;
        std::filesystem::remove(url, ignored);
        completeStop(std::nullopt, std::move(completion));
        return;
    }
    lastPeakLevel_ = recordingPeak_;
    Logger::log("Recording completed: " + url.string() + " peakLevel=" + decimals(recordingPeak_, 4) +
                " input=" + currentInputName());
    // Offered before the caller hears of the file, which it may speed up at once.
    TakeSpeedUpCopy::offer(std::move(spedUpCopy_));
    // Emptied explicitly, because `resetRecordingState` discards a copy it still finds here, and
    // this one has just been offered for others to claim.
    spedUpCopy_.reset();
    completeStop(url, std::move(completion));
}

void AudioRecorder::completeStop(std::optional<std::filesystem::path> url, StopCompletion completion) {
    // The fields are cleared before the gate is idle, since a new start may then begin its
    // preparation on `recordingQueue_` at once and use the same ones. The completion comes last,
    // after the release waiters, and may itself start the next take.
    resetRecordingState();
    markIdle();
    Logger::log("Stopped recording");
    if (completion) completion(std::move(url));
}

void AudioRecorder::failStart() {
    if (audioWriter_) audioWriter_->cancelWriting();
    if (recordingURL_) {
        std::error_code ignored;
        std::filesystem::remove(*recordingURL_, ignored);
    }
    resetRecordingState();
    std::unique_lock lock(stateLock_);
    // If a stop was accepted during the failed start, the gate stays at `stopping`: the stop's
    // queued work finds no writer, returns the gate to idle and answers the release waiters. Going
    // idle here would admit a new take that the pending stop would then tear down.
    if (gate_.phase == Phase::recording) {
        gate_.phase = Phase::idle;
        isRecording_ = false;
        lock.unlock();
        auto self = shared_from_this();
        // Queued, because a failed preparation calls this on `recordingQueue_`, where
        // `tearDownSession` would fail its queue check.
        sessionQueue_.async([self] { self->tearDownSession(); });
    }
}

void AudioRecorder::markIdle() {
    std::vector<ReleaseCompletion> waiters;
    {
        std::lock_guard lock(stateLock_);
        gate_.phase = Phase::idle;
        isRecording_ = false;
        // Taken out under the lock and run without it, since a waiter may call back into the
        // recorder and `stateLock_` is not recursive.
        waiters.swap(releaseWaiters_);
    }
    for (auto& waiter : waiters)
        if (waiter) waiter();
}

void AudioRecorder::resetRecordingState() {
    Logger::log("Resetting recording state");
    audioWriter_.reset();
    hasWriterInput_ = false;
    // A copy still here belongs to a take that left no file.
    if (spedUpCopy_) {
        spedUpCopy_->discard();
        spedUpCopy_.reset();
    }
    recordingURL_.reset();
    isWriterReady_ = false;
    {
        std::lock_guard lock(startTimeLock_);
        recordingStartTime_.reset();
    }
    // The stop has already cancelled once, but that request can reach the main queue before a
    // start still busy on `sessionQueue_` has armed its timer. This one is posted after that
    // start's work, so it catches the late timer, which could otherwise cut a following take
    // short.
    cancelLimitTimerOnMainQueue();
}

}  // namespace sayloom
