#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Scheduler.hpp"
#include "Local/LocalEngine.hpp"
#include "Local/MLXWorkerProcess.hpp"
#include "Media/AudioConverter.hpp"
#include "Media/SampleBuffer.hpp"

namespace sayloom {

/// How a progressive transcriber keeps time and runs its worker.
struct ProgressiveLocalTranscriberOptions {
    /// The clock of a worker's uptime and the timer of its restart.
    platform::Scheduler* scheduler = &platform::Scheduler::system();
    /// Limits of the resident worker.
    MLXWorkerOptions worker = {};
};

/// Transcribes a take on the local MLX engine while the user is still
/// speaking. Captured audio is converted to 16 kHz mono; whenever more than 26
/// seconds are buffered, the audio before the quietest 20 ms between 14 and 26
/// seconds is cut off as a chunk, and each chunk that holds speech goes, as a
/// 16-bit WAV file ("sl_chunk_" + a UUID, in the private temporary folder), to
/// a resident worker (`MLXWorkerProcess`). When the take stops, the tail
/// follows, and the chunk texts are joined into the take's transcript. Any
/// failure yields no text, and the caller transcribes the recording another
/// way.
///
/// Two serial queues do the work: "com.sayloom.mlxWorker" (the worker: start,
/// every chunk, exit handling) and "com.sayloom.progressiveChunker" (the
/// take's audio and results). A worker that exits on its own is started again
/// after 2.0 seconds, unless it was the third exit in a row that came less
/// than 60 seconds after its start. Queued work holds the transcriber weakly.
/// Make it with `make`.
class ProgressiveLocalTranscriber : public std::enable_shared_from_this<ProgressiveLocalTranscriber> {
public:
    using Options = ProgressiveLocalTranscriberOptions;
    using Completion = std::function<void(std::optional<std::string>)>;

    enum class WorkerState { stopped, starting, ready };

    static constexpr int sampleRate = 16000;
    /// More than this many samples buffered (26 s) make a cut.
    static constexpr std::size_t cutTrigger = 416000;
    static constexpr std::size_t searchWindow = 320;
    static constexpr std::size_t searchStart = 224000;
    static constexpr std::size_t searchLast = 415680;
    static constexpr float speechThreshold = 0.006f;
    static constexpr const char* whisperPrompt =
        "Here is a clear, well-punctuated sentence. It uses proper capitalization, commas, and full stops.";

    static std::shared_ptr<ProgressiveLocalTranscriber> make(LocalEngine engine, Options options = {});
    ~ProgressiveLocalTranscriber();

    /// Starts the resident worker on the worker queue unless one is starting
    /// or ready. Returns at once; safe on any thread.
    void warmup();
    /// Arms a take: counters, results and flags start afresh. Waits for the
    /// chunk queue.
    void beginRecording();
    /// Adds a captured buffer's audio to the armed take. Converts on the
    /// calling thread (the recorder's one writing queue: the converter is
    /// kept from buffer to buffer), then queues the samples; a buffer that
    /// cannot be converted is left out. Audio while no take is armed is
    /// dropped.
    void append(const platform::SampleBuffer& sampleBuffer);
    /// Ends the take: sends the tail, waits (without blocking the caller) for
    /// every chunk and calls `completion` once, on the chunk queue, with the
    /// transcript, or nothing when any chunk failed, none was sent or the text
    /// is empty.
    void finishRecording(Completion completion);
    /// Drops the take. Waits for the chunk queue; chunks already sent still
    /// run.
    void cancel();
    /// Ends the worker without a restart and without an exit line. Waits for
    /// the worker queue, and so for a chunk being transcribed.
    void shutdown();

    /// The finished take dispatched nothing and skipped at least one silent
    /// chunk. Read after the completion.
    bool didSkipAllAsSilence() const { return didSkipAllAsSilence_.load(); }
    WorkerState workerState() const;

    /// Where a buffer of more than `cutTrigger` samples is cut: the middle of
    /// its quietest 320-sample window starting from 224000 to 415680 (the
    /// earliest of equals).
    static std::size_t cutPoint(std::span<const float> buffer);
    /// Whether any whole 20 ms window (without overlap) has a root mean square
    /// level of at least `threshold`.
    static bool containsSpeech(std::span<const float> samples, double sampleRate, float threshold);
    /// A 16-bit mono PCM WAV file of the samples (clipped to ±32767) in the
    /// private temporary folder. Throws `std::filesystem::filesystem_error`.
    static std::filesystem::path writeWAV(std::span<const float> samples, int sampleRate);
    /// Trimmed texts, empty ones dropped, joined by blanks, repetitions at
    /// the end removed.
    static std::string stitch(const std::vector<std::string>& texts);

private:
    ProgressiveLocalTranscriber(LocalEngine engine, Options options);

    void workerDidExit(const std::shared_ptr<MLXWorkerProcess>& exited);
    std::optional<std::vector<float>> convertToMono16k(const platform::SampleBuffer& sampleBuffer);
    void drainCompleteChunks();
    void dispatchIfSpeech(std::vector<float> samples);
    void dispatch(std::vector<float> samples);
    void awaitCompletion(Completion completion);
    void markFailed(const std::string& reason);

    const LocalEngine engine_;
    const Options options_;
    platform::DispatchQueue workerQueue_{"com.sayloom.mlxWorker"};
    platform::DispatchQueue chunkQueue_{"com.sayloom.progressiveChunker"};

    // Worker queue.
    std::shared_ptr<MLXWorkerProcess> worker_;
    platform::Scheduler::TimePoint workerStartedAt_{};

    // Chunk queue.
    std::map<std::size_t, std::string> pending_;
    std::size_t nextChunkIndex_ = 0;
    std::size_t dispatched_ = 0;
    std::vector<float> buffer_;
    bool isActive_ = false;
    bool failed_ = false;
    std::size_t skippedSilentChunks_ = 0;
    std::atomic<bool> didSkipAllAsSilence_{false};

    // The caller of `append`.
    std::unique_ptr<platform::AudioConverter> converter_;

    mutable std::mutex stateLock_;
    WorkerState workerState_ = WorkerState::stopped;  // guarded by stateLock_
    int rapidExits_ = 0;                              // guarded by stateLock_
};

}  // namespace sayloom
