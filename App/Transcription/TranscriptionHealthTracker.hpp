#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace sayloom {

/// The adaptive fallback mode's view of cloud health: a mode, the last race
/// outcomes and a mark that the cloud was slow. Kept in memory only, by the
/// orchestrator, on the main queue (not thread-safe).
///
/// The mode changes only when an outcome is recorded: in cloud-only mode with
/// the slow mark set it enters dual mode; in dual mode a streak of
/// `recoveryThreshold` cloud wins (counted back from the newest outcome)
/// returns it to cloud-only. The mark alone switches nothing.
class TranscriptionHealthTracker {
public:
    enum class Mode { cloudOnly, dualMode };
    enum class Winner { cloud, local };

    struct Outcome {
        /// The mode when the outcome was recorded, before any switch.
        Mode mode;
        Winner winner;
        double cloudLatency;  // seconds
        double localLatency;  // seconds
        std::chrono::system_clock::time_point timestamp;
    };

    static constexpr std::size_t maxHistory = 20;

    /// Records one outcome (the newest `maxHistory` are kept), may switch the
    /// mode with an INFO line, and clears `lastCloudWasSlow`.
    void recordOutcome(Winner winner, double cloudLatency, double localLatency);

    Mode mode = Mode::cloudOnly;
    /// Oldest first.
    std::vector<Outcome> outcomes;
    /// Consecutive cloud wins that end dual mode; the orchestrator copies it
    /// from the settings (at least 1).
    int recoveryThreshold = 3;
    /// Set when the cloud missed the fallback timeout.
    bool lastCloudWasSlow = false;
};

}  // namespace sayloom
