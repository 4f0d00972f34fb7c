/*
 * Feeds a rescue run eight different orders of events and checks that it settles once, at the
 * expected event, with the expected text, error, service and log lines. A table row lists its
 * events; a helper turns each one into a call on the run and hands back the outcome, if there is
 * one, and the loop notes the index at which it came. The fixture puts the log in a temporary
 * home. All rows write to that one log, so a row takes the line count before it starts and
 * compares just the lines added after it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/RescueSettlement.hpp"

namespace sayloom {
namespace {

using RescueSide = RescueSettlement::Side;

// One event of a run: the rescue timer firing, or one side's result.
enum class RescueEventKind { localStarts, cloudSucceeds, cloudFails, localSucceeds, localFails };

// Marking the local side as started yields no outcome, so a localStarts event can never be a row's
// settling event; the four result events pass on whatever offer() returns, which is empty while
// the run still waits.
std::optional<RescueSettlement::Outcome> rescueApply(RescueSettlement& run, RescueEventKind kind) {
    using K = RescueEventKind;
    switch (kind) {
        case K::localStarts: run.markLocalStarted(); return std::nullopt;
        case K::cloudSucceeds: return run.offer(TranscriptionResult::success("cloud text"), RescueSide::cloud, "Groq");
        case K::cloudFails:
            return run.offer(TranscriptionResult::failure(std::runtime_error("cloud error")), RescueSide::cloud,
                             "Groq");
        case K::localSucceeds:
            return run.offer(TranscriptionResult::success("local text"), RescueSide::local, "Local MLX");
        case K::localFails:
            return run.offer(TranscriptionResult::failure(std::runtime_error("local error")), RescueSide::local,
                             "Local MLX");
    }
    // Every enumerator returns inside the switch; this covers a value outside the enumeration,
    // which the language lets an enum class hold.
    return std::nullopt;
}

class RescueSettlementTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder override is set before the environment is built and installed, so the log
        // lands under support(), where the helpers below read it.
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        AppEnvironment::install(home_.environment({}));
    }
    std::filesystem::path support() const { return home_.path() / "support"; }
    // Reads the log again on each call, skips the first `from` lines and cuts whatever stands in
    // front of the prefix, so rows can compare whole messages. A log with no new lines gives an
    // empty vector.
    std::vector<std::string> settlementLines(std::size_t from) const {
        const auto all = test::LogLines(support()).lines();
        std::vector<std::string> got;
        for (auto i = from; i < all.size(); ++i)
            if (auto at = all[i].find("Cloud-only: "); at != std::string::npos) got.push_back(all[i].substr(at));
        return got;
    }
    std::size_t lineCount() const { return test::LogLines(support()).lines().size(); }

private:
    test::TempHome home_;
};

TEST_F(RescueSettlementTest, EveryOrderOfEventsSettlesOnceAsTheOutcomeTableSays) {
    using K = RescueEventKind;
    // Events placed after settlingEvent are there to be ignored. In the row where local had
    // failed, event 0 starts local, event 1 fails and leaves a waiting line, event 2 settles with
    // "local error" because that failure came first, and the cloud success at event 3 must change
    // nothing. With the two failures swapped, the error is "cloud error".
    const struct {
        const char* name;
        std::vector<K> events;
        std::size_t settlingEvent;  // the index of the event that settles
        std::string text;           // "" for a failure
        std::string error;
        std::optional<std::string> service;
        std::vector<std::string> lines;
    } rows[] = {
        {"cloud succeeds before the timeout",
         {K::cloudSucceeds},
         0,
         "cloud text",
         "",
         "Groq",
         {"Cloud-only: Groq succeeded, settling"}},
        {"cloud fails before the timeout",
         {K::cloudFails, K::localStarts, K::localSucceeds},
         0,
         "",
         "cloud error",
         std::nullopt,
         {"Cloud-only: cloud failed before local started, settling with error"}},
        {"cloud succeeds after the timeout",
         {K::localStarts, K::cloudSucceeds, K::localSucceeds},
         1,
         "cloud text",
         "",
         "Groq",
         {"Cloud-only: Groq succeeded, settling"}},
        {"cloud fails after the timeout, local succeeds",
         {K::localStarts, K::cloudFails, K::localSucceeds},
         2,
         "local text",
         "",
         "Local MLX",
         {"Cloud-only: Groq failed, waiting for other path...", "Cloud-only: Local MLX succeeded, settling"}},
        {"cloud fails after the timeout, local had failed",
         {K::localStarts, K::localFails, K::cloudFails, K::cloudSucceeds},
         2,
         "",
         "local error",
         std::nullopt,
         {"Cloud-only: Local MLX failed, waiting for other path...",
          "Cloud-only: both cloud and local failed, settling with error"}},
        {"cloud fails after the timeout, local fails later",
         {K::localStarts, K::cloudFails, K::localFails},
         2,
         "",
         "cloud error",
         std::nullopt,
         {"Cloud-only: Groq failed, waiting for other path...",
          "Cloud-only: both cloud and local failed, settling with error"}},
        {"cloud pending, local succeeds",
         {K::localStarts, K::localSucceeds, K::cloudSucceeds},
         1,
         "local text",
         "",
         "Local MLX",
         {"Cloud-only: Local MLX succeeded, settling"}},
        {"cloud pending, local fails, cloud decides",
         {K::localStarts, K::localFails, K::cloudSucceeds},
         2,
         "cloud text",
         "",
         "Groq",
         {"Cloud-only: Local MLX failed, waiting for other path...", "Cloud-only: Groq succeeded, settling"}},
    };
    for (const auto& row : rows) {
        // Taken before the run exists, so the lines of earlier rows are not counted as this one's.
        const auto before = lineCount();
        RescueSettlement run;
        std::vector<RescueSettlement::Outcome> outcomes;
        for (std::size_t i = 0; i < row.events.size(); ++i) {
            auto outcome = rescueApply(run, row.events[i]);
            if (outcome) {
                // Checked inside the loop: a run that settled one event too early would still end
                // with one outcome and could pass the checks below.
                EXPECT_EQ(i, row.settlingEvent) << row.name;
                outcomes.push_back(std::move(*outcome));
            }
        }
        // Stops the test here on a wrong count, since outcomes[0] is read next.
        ASSERT_EQ(outcomes.size(), 1u) << row.name;
        EXPECT_TRUE(run.isSettled());
        EXPECT_EQ(outcomes[0].result.text(), row.text) << row.name;
        EXPECT_EQ(outcomes[0].result.errorDescription(), row.error) << row.name;
        EXPECT_EQ(outcomes[0].service, row.service) << row.name;
        EXPECT_EQ(settlementLines(before), row.lines) << row.name << ": later results leave no line";
    }
}

}  // namespace
}  // namespace sayloom
