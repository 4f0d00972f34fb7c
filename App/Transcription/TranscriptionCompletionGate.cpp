/*
 * Races a transcription against a timer and delivers whichever result comes first. `make` arms a
 * timeout that calls the same `resolve` as the transcriber, so both paths meet at one flag guarded
 * by `lock_`. The winner takes the completion and the timeout handle out of the gate, cancels the
 * timeout and queues the completion; later callers only log.
 */
#include "Transcription/TranscriptionCompletionGate.hpp"

#include <cmath>
#include <utility>

#include "Logging/Logger.hpp"

namespace sayloom {

TranscriptionTimeoutError::TranscriptionTimeoutError(std::string service, double timeoutSeconds)
    : service_(std::move(service)), timeoutSeconds_(timeoutSeconds) {
    // std::llround sends a half away from zero: 44.5 reads as 45.
    description_ = service_ + " did not finish within " + std::to_string(std::llround(timeoutSeconds_)) + " seconds.";
}

std::string TranscriptionTimeoutError::recoverySuggestion() const {
    return "Check your internet connection and API settings, then reprocess the saved recording.";
}

TranscriptionCompletionGate::TranscriptionCompletionGate(platform::Executor& callbackQueue,
                                                         AudioTranscriptionAPI::Completion completion)
    : callbackQueue_(callbackQueue), completion_(std::move(completion)) {}

std::shared_ptr<TranscriptionCompletionGate> TranscriptionCompletionGate::make(Options options) {
    std::shared_ptr<TranscriptionCompletionGate> gate(
        new TranscriptionCompletionGate(options.callbackQueue, std::move(options.completion)));
    platform::Scheduler& scheduler = options.scheduler ? *options.scheduler : platform::Scheduler::system();
    platform::Executor& timeoutQueue = options.timeoutQueue ? *options.timeoutQueue : platform::DispatchQueue::global();
    const auto delay = std::chrono::duration_cast<platform::Duration>(options.timeout);
    // Held while arming, so that even a limit of zero finds the handle stored.
    std::lock_guard guard(gate->lock_);
    // The scheduler must not run the task inside `schedule`: `resolve` takes the lock held here,
    // and the thread would block on itself.
    gate->timeout_ = scheduler.schedule(
        delay, timeoutQueue,
        [gate, error = TranscriptionTimeoutError(std::move(options.service), options.timeout.count())] {
            gate->resolve(TranscriptionResult::failure(error));
        });
    return gate;
}

void TranscriptionCompletionGate::resolve(TranscriptionResult result) {
    bool first = false;
    std::optional<platform::Scheduler::Handle> timeout;
    AudioTranscriptionAPI::Completion completion;
    {
        std::lock_guard guard(lock_);
        if (!isResolved_) {
            first = true;
            isResolved_ = true;
            // `std::exchange` leaves both members empty, whereas a moved-from optional would still
            // hold a handle. Working on the locals allows cancelling and queueing without the
            // lock.
            timeout = std::exchange(timeout_, std::nullopt);
            completion = std::exchange(completion_, nullptr);
        }
    }
    if (!first) {
        Logger::log("Ignoring late transcription result after operation settled", Logger::Level::warn);
        return;
    }
    if (timeout) timeout->cancel();
    // The block holds the completion and the result, not the gate.
    callbackQueue_.async([completion = std::move(completion), result = std::move(result)] {
        if (completion) completion(result);
    });
}

bool TranscriptionCompletionGate::isResolved() const {
    std::lock_guard guard(lock_);
    return isResolved_;
}

// The gate exists before the work starts, so a `transcribe` that calls back before returning is
// handled like a late one: its result is still queued.
void CloudOnlyTranscriptionRunner::run(TranscriptionCompletionGate::Options options, const Transcribe& transcribe) {
    auto gate = TranscriptionCompletionGate::make(std::move(options));
    transcribe([gate](TranscriptionResult result) { gate->resolve(std::move(result)); });
}

}  // namespace sayloom
