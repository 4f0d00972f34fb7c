/*
 * Switches between cloud-only and dual mode from the outcomes reported to it. An outcome that
 * follows a slow cloud moves cloud-only to dual mode; enough cloud wins in a row move it back.
 * Each entry stores the mode in force before any switch.
 */
#include "Transcription/TranscriptionHealthTracker.hpp"

#include <algorithm>
#include <string>

#include "Logging/Logger.hpp"

namespace sayloom {

void TranscriptionHealthTracker::recordOutcome(Winner winner, double cloudLatency, double localLatency) {
    outcomes.push_back({.mode = mode,
                        .winner = winner,
                        .cloudLatency = cloudLatency,
                        .localLatency = localLatency,
                        .timestamp = std::chrono::system_clock::now()});
    if (outcomes.size() > maxHistory)
        outcomes.erase(outcomes.begin(), outcomes.end() - static_cast<std::ptrdiff_t>(maxHistory));

    if (mode == Mode::dualMode) {
        // The streak counts from the newest entry back and ignores the mode stored in each. With a
        // threshold of 3, cloud, local, cloud, cloud gives 2, so dual mode stays.
        const std::size_t window = std::min(outcomes.size(), static_cast<std::size_t>(std::max(recoveryThreshold, 0)));
        int streak = 0;
        for (auto it = outcomes.rbegin(); it != outcomes.rbegin() + static_cast<std::ptrdiff_t>(window); ++it) {
            if (it->winner != Winner::cloud) break;
            ++streak;
        }
        if (streak >= recoveryThreshold) {
            Logger::log("HealthTracker: cloud won " + std::to_string(recoveryThreshold) +
                        "x consecutively — returning to cloud-only");
            mode = Mode::cloudOnly;
        } else {
            Logger::log("HealthTracker: staying in dual mode (cloud streak: " + std::to_string(streak) + "/" +
                        std::to_string(recoveryThreshold) + ")");
        }
    } else if (lastCloudWasSlow) {
        Logger::log("HealthTracker: cloud was slow — entering dual mode");
        mode = Mode::dualMode;
    }
    // The flag applies to one outcome only, and is cleared in dual mode too.
    lastCloudWasSlow = false;
}

}  // namespace sayloom
