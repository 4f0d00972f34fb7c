/*
 * Decides which of two competing results ends a run. Both sides hand their results to `offer`,
 * which reads and updates the flags under one lock, settles at most once, then logs and returns
 * the outcome with the lock released. The flag set by `markLocalStarted` changes what a cloud
 * failure means, so it must be set before any cloud failure that should wait for the local side.
 */
#include "Transcription/RescueSettlement.hpp"

#include <utility>

#include "Logging/Logger.hpp"

namespace sayloom {

void RescueSettlement::markLocalStarted() {
    std::lock_guard guard(settleLock_);
    localStarted_ = true;
}

bool RescueSettlement::isSettled() const {
    std::lock_guard guard(settleLock_);
    return settled_;
}

std::optional<RescueSettlement::Outcome> RescueSettlement::offer(TranscriptionResult result, Side side,
                                                                 const std::string& sourceName) {
    enum class Decision { drop, succeed, bothFailed, cloudFailedAlone, wait };
    Decision decision = Decision::drop;
    std::optional<Outcome> outcome;
    {
        std::lock_guard guard(settleLock_);
        if (settled_) return std::nullopt;
        if (result.succeeded()) {
            settled_ = true;
            decision = Decision::succeed;
            outcome = Outcome{std::move(result), sourceName};
        } else {
            (side == Side::cloud ? cloudFailed_ : localFailed_) = true;
            // Copied, not moved, because the lone cloud failure below still moves `result` into
            // its outcome. If local fails first and cloud second, the run ends with local's error.
            if (!firstError_) firstError_ = result;
            if (cloudFailed_ && localFailed_) {
                settled_ = true;
                decision = Decision::bothFailed;
                outcome = Outcome{*firstError_, std::nullopt};
            } else if (side == Side::cloud && !localStarted_) {
                // Without a started local side, waiting here could leave the run unsettled.
                settled_ = true;
                decision = Decision::cloudFailedAlone;
                outcome = Outcome{std::move(result), std::nullopt};
            } else {
                decision = Decision::wait;
            }
        }
    }
    // Logged with the lock released: the sink is foreign code.
    switch (decision) {
        case Decision::drop: break;
        case Decision::succeed: Logger::log("Cloud-only: " + sourceName + " succeeded, settling"); break;
        case Decision::bothFailed:
            Logger::log("Cloud-only: both cloud and local failed, settling with error", Logger::Level::error);
            break;
        case Decision::cloudFailedAlone:
            Logger::log("Cloud-only: cloud failed before local started, settling with error", Logger::Level::error);
            break;
        case Decision::wait: Logger::log("Cloud-only: " + sourceName + " failed, waiting for other path..."); break;
    }
    return outcome;
}

}  // namespace sayloom
