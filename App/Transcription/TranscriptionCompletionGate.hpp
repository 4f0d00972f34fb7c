#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Base/DispatchQueue.hpp"
#include "Base/Scheduler.hpp"
#include "TranscriptionAPI/AudioTranscriptionAPI.hpp"

namespace sayloom {

/// A transcription that did not finish within its limit. The alert shows its
/// description ("Groq did not finish within 45 seconds.": the limit rounded
/// to whole seconds, a half away from zero) and its recovery suggestion.
class TranscriptionTimeoutError : public std::exception {
public:
    TranscriptionTimeoutError(std::string service, double timeoutSeconds);

    const std::string& service() const { return service_; }
    double timeoutSeconds() const { return timeoutSeconds_; }

    const char* what() const noexcept override { return description_.c_str(); }
    /// The same text for every service.
    std::string recoverySuggestion() const;

private:
    std::string service_;
    double timeoutSeconds_;
    std::string description_;
};

/// A latch that lets one transcription settle exactly once: with the first
/// result handed to `resolve`, or with `TranscriptionTimeoutError` once the
/// limit has passed. The countdown starts inside `make`, before the caller
/// starts any work.
///
/// `completion` runs exactly once, always on `callbackQueue` and always
/// later, never inside `resolve` (also when `resolve` is called on that very
/// queue). Every result after the first is dropped with the WARN line
/// "Ignoring late transcription result after operation settled". The
/// transcription itself is never cancelled. `resolve` may be called from any
/// thread any number of times; the lock is held only to decide, so no foreign
/// code runs under it.
///
/// The pending timeout holds the gate, so a gate whose transcriber drops its
/// callback still settles; resolving cancels the timeout and lets go of the
/// completion at once, while the gate itself is freed when the cancelled
/// timeout falls due (with the system scheduler).
class TranscriptionCompletionGate : public std::enable_shared_from_this<TranscriptionCompletionGate> {
public:
    struct Options {
        /// Names the service in the timeout error.
        std::string service;
        std::chrono::duration<double> timeout;
        /// Where `completion` runs.
        platform::Executor& callbackQueue;
        AudioTranscriptionAPI::Completion completion;
        /// The clock of the timeout; nothing: the system's.
        platform::Scheduler* scheduler = nullptr;
        /// Where the timeout resolves the gate; nothing: the shared pool.
        platform::Executor* timeoutQueue = nullptr;
    };

    /// Builds the gate and arms its timeout.
    static std::shared_ptr<TranscriptionCompletionGate> make(Options options);

    TranscriptionCompletionGate(const TranscriptionCompletionGate&) = delete;
    TranscriptionCompletionGate& operator=(const TranscriptionCompletionGate&) = delete;

    void resolve(TranscriptionResult result);
    /// Whether a result or the timeout has settled the gate (never undone).
    bool isResolved() const;

private:
    TranscriptionCompletionGate(platform::Executor& callbackQueue, AudioTranscriptionAPI::Completion completion);

    mutable std::mutex lock_;
    platform::Executor& callbackQueue_;
    AudioTranscriptionAPI::Completion completion_;
    bool isResolved_ = false;
    // Empty once the gate is resolved.
    std::optional<platform::Scheduler::Handle> timeout_;
};

/// Runs one transcription through a gate: makes the gate from the options,
/// then calls `transcribe` at once (on the caller's thread) with a callback
/// that hands every result it receives to the gate. The gate's completion is
/// the options' completion, with the promises of the gate.
class CloudOnlyTranscriptionRunner {
public:
    CloudOnlyTranscriptionRunner() = delete;

    using Transcribe = std::function<void(AudioTranscriptionAPI::Completion callback)>;

    static void run(TranscriptionCompletionGate::Options options, const Transcribe& transcribe);
};

}  // namespace sayloom
