/*
 * Drives the tracker that decides between cloud-only and dual transcription, feeding it scripted
 * winners and checking the mode, the slow mark and the log lines it leaves. A slow mark takes
 * effect only when the next outcome is recorded, and a run of cloud wins as long as the threshold
 * leads back to cloud-only. Both tests install a temporary home first, because the tracker's
 * messages are read back from the log in its support folder. The second test looks at the bounded
 * history instead of the switching.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/TranscriptionHealthTracker.hpp"

namespace sayloom {
namespace {

using TrackerMode = TranscriptionHealthTracker::Mode;
using TrackerWinner = TranscriptionHealthTracker::Winner;

// One step: optionally mark the cloud slow, then record a winner.
struct HealthTrackerStep {
    // False leaves the mark as it is rather than clearing it; clearing is the tracker's job.
    bool slowBefore;
    TrackerWinner winner;
};

// With a threshold of 3, a marked local win enters dual mode at streak 0, two cloud wins log 1/3
// and 2/3, and the third returns to cloud-only. The outcome that enters dual mode logs only the
// entry line, so its own streak first shows in the outcome after it.
TEST(HealthTracker, OutcomesSwitchTheModeOnlyAsTheMarkAndStreaksSay) {
    test::TempHome home;
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    AppEnvironment::install(home.environment({}));

    const auto C = TrackerWinner::cloud;
    const auto L = TrackerWinner::local;
    const struct {
        const char* name;
        int threshold;
        std::vector<HealthTrackerStep> steps;
        TrackerMode mode;
        std::vector<std::string> lines;  // the tracker's lines, in order
    } rows[] = {
        {"no mark stays cloud-only", 3, {{false, L}, {false, C}}, TrackerMode::cloudOnly, {}},
        {"the mark enters dual mode",
         3,
         {{true, C}},
         TrackerMode::dualMode,
         {"HealthTracker: cloud was slow — entering dual mode"}},
        {"three cloud wins return",
         3,
         {{true, L}, {false, C}, {false, C}, {false, C}},
         TrackerMode::cloudOnly,
         {"HealthTracker: cloud was slow — entering dual mode",
          "HealthTracker: staying in dual mode (cloud streak: 1/3)",
          "HealthTracker: staying in dual mode (cloud streak: 2/3)",
          "HealthTracker: cloud won 3x consecutively — returning to cloud-only"}},
        {"a local win breaks the streak",
         2,
         {{true, L}, {false, C}, {false, L}, {false, C}},
         TrackerMode::dualMode,
         {"HealthTracker: cloud was slow — entering dual mode",
          "HealthTracker: staying in dual mode (cloud streak: 1/2)",
          "HealthTracker: staying in dual mode (cloud streak: 0/2)",
          "HealthTracker: staying in dual mode (cloud streak: 1/2)"}},
        {"the entering outcome counts towards the streak",
         2,
         {{true, C}, {false, C}},
         TrackerMode::cloudOnly,
         {"HealthTracker: cloud was slow — entering dual mode",
          "HealthTracker: cloud won 2x consecutively — returning to cloud-only"}},
        {"the mark is ignored in dual mode",
         3,
         {{true, L}, {true, L}},
         TrackerMode::dualMode,
         {"HealthTracker: cloud was slow — entering dual mode",
          "HealthTracker: staying in dual mode (cloud streak: 0/3)"}},
    };
    for (const auto& row : rows) {
        // The rows share one home and so one growing log; remembering its length keeps earlier
        // rows' lines out of this row's comparison.
        const auto before = test::LogLines(home.path() / "support").lines().size();
        TranscriptionHealthTracker tracker;
        tracker.recoveryThreshold = row.threshold;
        for (const auto& step : row.steps) {
            if (step.slowBefore) tracker.lastCloudWasSlow = true;
            tracker.recordOutcome(step.winner, 1.0, 2.0);
            // Recording uses up the mark in either mode, even where it changes nothing because
            // dual mode is already on.
            EXPECT_FALSE(tracker.lastCloudWasSlow) << row.name;
        }
        EXPECT_EQ(tracker.mode, row.mode) << row.name;
        const auto all = test::LogLines(home.path() / "support").lines();
        std::vector<std::string> got;
        // Cutting each line at the tag drops whatever the logger puts before it, so only the
        // message text is compared.
        for (auto i = before; i < all.size(); ++i)
            if (all[i].find("HealthTracker: ") != std::string::npos)
                got.push_back(all[i].substr(all[i].find("HealthTracker: ")));
        EXPECT_EQ(got, row.lines) << row.name;
    }
}

TEST(HealthTracker, KeepsTheNewestTwentyOutcomesWithTheModeBeforeTheSwitch) {
    test::TempHome home;
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    AppEnvironment::install(home.environment({}));
    TranscriptionHealthTracker tracker;
    tracker.lastCloudWasSlow = true;
    // The loop index serves as the cloud latency and so identifies each outcome: of 0 to 24, the
    // oldest five go and 5 to 24 remain. Local wins keep the streak at zero, so dual mode lasts to
    // the end.
    for (int i = 0; i < 25; ++i) tracker.recordOutcome(TrackerWinner::local, i, 0.5);
    // Asserted rather than expected, since front() and back() below need a non-empty history.
    ASSERT_EQ(tracker.outcomes.size(), TranscriptionHealthTracker::maxHistory);
    EXPECT_EQ(tracker.outcomes.front().cloudLatency, 5.0);
    EXPECT_EQ(tracker.outcomes.back().cloudLatency, 24.0);
    EXPECT_EQ(tracker.outcomes.back().localLatency, 0.5);
    EXPECT_EQ(tracker.outcomes.back().mode, TrackerMode::dualMode);
}

}  // namespace
}  // namespace sayloom
