#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Scheduler.hpp"
#include "Media/AudioCapture.hpp"
#include "Media/AudioFileServices.hpp"
#include "Media/SampleBuffer.hpp"

namespace sayloom {

class TakeSpeedUpCopy;

/// Which requests a recorder accepts: a take and live capture both hold
/// `recording` while they run.
struct RecordingSessionGate {
    enum class Phase { idle, recording, stopping };
    Phase phase = Phase::idle;
};

/// Captures the system's default input, one use at a time: a take into an
/// AAC file in the recordings folder (at most 180 seconds; every buffer also
/// goes to `progressiveTap`), or live capture that hands every buffer to a
/// callback and writes nothing.
///
/// The work of a take runs on three serial queues in a fixed order:
/// `recordingQueue` (preparing the file, stop bookkeeping), then
/// `sessionQueue` (opening and closing the capture), then `writerQueue`
/// (every buffer, then the writer's finish). A stop is queued behind the work
/// of its start on each of them, so it can come at any moment.
///
/// Public operations may be called from any thread; completions run on the
/// recorder's queues (or at once on the caller's thread for a refusal), and
/// callers move to their own queue themselves. Always owned by a
/// `std::shared_ptr` (see `create`): queued work keeps the recorder alive.
class AudioRecorder final : public std::enable_shared_from_this<AudioRecorder> {
public:
    using SampleBufferCallback = std::function<void(const platform::SampleBufferRef&)>;
    using StartCompletion = std::function<void(bool started)>;
    using StopCompletion = std::function<void(std::optional<std::filesystem::path> url)>;
    using ReleaseCompletion = std::function<void()>;

    /// What the recorder works with; anything left empty is the real one.
    struct Dependencies {
        std::shared_ptr<platform::AudioCaptureSystem> captureSystem;
        platform::AudioFileServices* fileServices = nullptr;
        /// Times the take limit and the take's duration.
        platform::Scheduler* scheduler = nullptr;
        /// Where the limit timer is armed and fires (the main queue).
        platform::Executor* mainQueue = nullptr;
    };

    /// The take limit.
    static constexpr std::chrono::seconds maxRecordingDuration{180};
    /// Takes whose peak stays below this hold no speech.
    static constexpr float silenceThreshold = 0.005f;

    static std::shared_ptr<AudioRecorder> create();
    static std::shared_ptr<AudioRecorder> create(Dependencies dependencies);
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    /// Starts a take; the completion gets true once its capture runs, false
    /// when the start was refused (at once, on the caller's thread) or failed.
    void startRecording(StartCompletion completion);
    /// Stops the take; the completion gets the finished file, or none when
    /// there was no take (at once, on the caller's thread) or it left no usable
    /// file. The recorder is idle again when the completion runs.
    void stopRecording(StopCompletion completion);
    /// The completion runs once this recorder no longer holds the input: a
    /// running take or live capture is stopped, a stop in progress awaited.
    void releaseMicrophone(ReleaseCompletion completion);
    /// Hands every captured buffer to `callback` on `writerQueue`; refused
    /// (logged, the callback never called) unless the recorder is idle.
    void startLiveCapture(SampleBufferCallback callback);
    void stopLiveCapture();

    /// The largest absolute sample of a buffer held in one block, in any
    /// sample format the capture delivers, full scale being 1 (floats as they
    /// are, so above 1 is possible; see `platform::peakAmplitude`); 0 for one
    /// block per channel.
    static float peakAmplitude(const platform::SampleBuffer& buffer);

    /// A take's capture is running.
    bool isRecording() const { return isRecording_.load(); }
    /// The gate is not idle.
    bool isBusy() const;
    /// The name of the input of the last opened capture.
    std::string currentInputName() const;
    /// The peak level of the last take that left a file.
    float lastPeakLevel() const { return lastPeakLevel_.load(); }
    bool lastRecordingLikelySilent() const { return lastPeakLevel() < silenceThreshold; }

    /// Receives every buffer of a take (not of live capture) on `writerQueue`.
    void setProgressiveTap(SampleBufferCallback tap);

    /// From the next take on, each take also writes its upload copy, sped up
    /// `speed` times, while it records (`TakeSpeedUpCopy`, fed on
    /// `writerQueue`, encoded on a queue of its own), and offers it to
    /// `AudioSpeedProcessor` when the take leaves its file; nothing: no copy.
    /// The caller of `stopRecording` then claims the copy by speeding the
    /// file up, or discards it (`TakeSpeedUpCopy::discardOffered`). A take
    /// that leaves no file discards its copy, and so does a take ended by the
    /// limit, a release or a live stop, whose file nobody transcribes. Any
    /// thread.
    void setSpedUpCopySpeed(std::optional<float> speed);

    RecordingSessionGate gate() const;

private:
    using CallbackRef = std::shared_ptr<const SampleBufferCallback>;

    explicit AudioRecorder(Dependencies dependencies);

    // The steps that touch the device, the file and the gate; each says the
    // queue it runs on, and checks it.

    /// On `sessionQueue`: opens the default input into `captureSession_`.
    bool openSession();
    /// On `sessionQueue`: closes the capture, if any.
    void tearDownSession();
    /// On `sessionQueue`: starts delivering buffers to `captureOutput`.
    void startCapture();
    /// On `writerQueue`: the entry by which the capture delivers buffers.
    void captureOutput(const platform::SampleBufferRef& buffer);
    /// On `writerQueue`, behind the capture's last buffer: finishes the file.
    void finishWriter(StopCompletion completion);

    // Steps that belong to an operation above but run later, on other queues,
    // are overloads of it told apart by a tag: a log line is named after the
    // function it is written in, and these lines are that operation's.
    struct TakePreparation {};
    struct LimitTimer {};
    struct AcceptedStop {};
    struct WrittenFile {};
    /// On `recordingQueue`: removes expired takes and opens the take's file;
    /// false after `failStart`.
    bool startRecording(TakePreparation);
    /// Arms the take limit on the main queue (replacing an armed one).
    void startRecording(LimitTimer);
    /// The work of a stop already accepted (the gate is `stopping`), by a
    /// stop, the limit, a release or a live stop that found a take.
    void stopRecording(StopCompletion completion, AcceptedStop);
    /// On the writer's completion thread, once it has finished: checks the
    /// file and ends the stop.
    void finishWriter(StopCompletion completion, WrittenFile);
    // The end of a stop, once the writer is done with the take.
    void completeStop(std::optional<std::filesystem::path> url, StopCompletion completion);
    // After a failed preparation or a failed opening of the input, behind the
    // work that failed.
    void failStart();
    void markIdle();
    void resetRecordingState();

    void cancelLimitTimerOnMainQueue();
    CallbackRef load(const CallbackRef& slot) const;

    std::shared_ptr<platform::AudioCaptureSystem> captureSystem_;
    platform::AudioFileServices& files_;
    platform::Scheduler& scheduler_;
    platform::Executor& mainQueue_;

    // Capture, on sessionQueue.
    std::unique_ptr<platform::AudioCaptureSession> captureSession_;
    // The take's file: written on recordingQueue before the capture starts,
    // then used on writerQueue and by the writer's finish; the queue order
    // keeps these uses apart.
    std::unique_ptr<platform::AudioFileWriter> audioWriter_;
    bool hasWriterInput_ = false;
    bool isWriterReady_ = false;
    std::optional<std::filesystem::path> recordingURL_;
    float recordingPeak_ = 0;
    std::int64_t debugBufferCount_ = 0;
    std::int64_t bytesWritten_ = 0;
    // The take's sped-up copy, kept as the writer is.
    std::shared_ptr<TakeSpeedUpCopy> spedUpCopy_;
    // Set by the preparation, read by the stop's bookkeeping, cleared by a
    // failed start on another queue: the one field two queues may touch at once.
    mutable std::mutex startTimeLock_;
    std::optional<platform::Scheduler::TimePoint> recordingStartTime_;
    // Main queue only.
    std::optional<platform::Scheduler::Handle> recordingTimer_;

    // Read by the take preparation; 0 for no copy.
    std::atomic<float> spedUpCopySpeed_{0};
    // Read on writerQueue while other threads change them.
    std::atomic<bool> isRecording_{false};
    std::atomic<bool> isLiveCapturing_{false};
    mutable std::mutex callbackLock_;
    CallbackRef liveCaptureCallback_;
    CallbackRef progressiveTap_;

    mutable std::mutex nameLock_;
    std::string currentInputName_;
    std::atomic<float> lastPeakLevel_{0};

    // Guards the gate, every write of isRecording_ and the release waiters;
    // never held while calling out.
    mutable std::mutex stateLock_;
    RecordingSessionGate gate_;
    // Which start the gate accepted last: while it is `recording`, whether
    // live capture holds it (a live start that has not run yet included).
    bool liveCaptureHoldsGate_ = false;
    std::vector<ReleaseCompletion> releaseWaiters_;

    // Last, so that they stop before the state their work uses goes away.
    platform::DispatchQueue sessionQueue_{"SessionQueue"};
    platform::DispatchQueue writerQueue_{"WriterQueue"};
    platform::DispatchQueue recordingQueue_{"com.tollivar.Sayloom.recording"};
};

}  // namespace sayloom
