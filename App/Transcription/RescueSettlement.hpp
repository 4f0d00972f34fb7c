#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "TranscriptionAPI/AudioTranscriptionAPI.hpp"

namespace sayloom {

/// The settlement of one cloud run with a timed local rescue: the cloud is
/// asked first, the local engine joins when the rescue timer fires, and the
/// first success wins. One instance per run, shared by the timer and the two
/// completions and seen by nothing else.
///
/// `offer` only decides; the caller finalizes what it returns after the call,
/// with no lock held. Finalizing may show a modal alert whose nested event
/// loop delivers the other side's result, which then reaches `offer` on the
/// same thread: it must find the run settled and the lock free.
///
/// Outcomes: a success settles under its source's name; a cloud failure
/// before the rescue started settles with that error; a failure while the
/// other side still runs waits; two failures settle with the first error and
/// no service. Results after settlement are dropped without a log line. Safe
/// on any thread, though the orchestrator uses it on the main queue only.
class RescueSettlement {
public:
    enum class Side { cloud, local };

    /// What the run settles with: the result, and the service that made it
    /// (nothing for a failure).
    struct Outcome {
        TranscriptionResult result;
        std::optional<std::string> service;
    };

    /// The rescue timer fired and the local engine is being started.
    void markLocalStarted();

    /// Takes one side's result, named `sourceName` in the log lines. Returns
    /// the outcome to finalize when this result settles the run, else nothing
    /// (the run waits for the other side, or had settled already).
    std::optional<Outcome> offer(TranscriptionResult result, Side side, const std::string& sourceName);

    bool isSettled() const;

private:
    mutable std::mutex settleLock_;
    bool settled_ = false;
    bool cloudFailed_ = false;
    bool localFailed_ = false;
    bool localStarted_ = false;
    std::optional<TranscriptionResult> firstError_;
};

}  // namespace sayloom
