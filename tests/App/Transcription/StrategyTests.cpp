// Which strategy a take runs (route against fallback mode, and a chosen
// route), how the cloud with a timed local rescue settles each ordering of
// results, that a result arriving inside a modal loop of the settlement is
// dropped without a hang, and what admin mode queues.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "PipelineHarness.hpp"
#include "Settings/SettingsConstants.hpp"
#include "Transcription/TranscriptionRoute.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::PipelineCloud;
using test::PipelineHarness;
using test::PipelineLocalEngine;

/// The audio file a multipart upload carries.
std::string strategyUploadedFile(const test::LoopbackHttpServer::Request& request) {
    // Finds the part by its field name, then the blank line that ends the part's headers, then the
    // delimiter that follows the content. A body without a "file" part gives an empty string.
    const std::string& body = request.body;
    const auto named = body.find("name=\"file\"");
    if (named == std::string::npos) return {};
    // Searched from the field name on, so that the blank lines of earlier parts are passed over.
    const auto start = body.find("\r\n\r\n", named);
    const std::string type = request.header("Content-Type").value_or("");
    // The 9 skips the length of "boundary=". The line break in front of the dashes belongs to the
    // delimiter; leaving it out of the search would add two bytes to the file.
    const std::string delimiter = "\r\n--" + type.substr(type.find("boundary=") + 9);
    const auto end = body.find(delimiter, start);
    // The 4 is the length of the blank-line sequence. With start at 100 and end at 500 the file is
    // the 396 bytes from 104 to 499.
    return body.substr(start + 4, end - start - 4);
}

/// The sped-up copies still in the private temporary folder.
std::size_t strategySpedUpCopies(const fs::path& home) {
    // Looks through subfolders too. The iterator throws when the folder is missing, so a wrong
    // path cannot pass for a count of zero.
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home / "tmp"))
        if (entry.path().filename().string().starts_with("speeded_")) ++count;
    return count;
}

// Which of the two cloud services a request went to. The test tells them apart by the request
// path: "/openai/" at its start means groq.
enum class StrategyRequest { groq, makersCloud };

// Rows are written by position, so the two optional members in the middle must be spelled out as
// std::nullopt even where they are not used, or the later values would shift.
struct StrategyRow {
    std::string name;
    std::string method;
    std::string mode;
    /// A re-transcription with this route instead of a new take.
    std::optional<TranscriptionRoute> chosenRoute = std::nullopt;
    /// Set while the speed-up runs.
    std::optional<std::string> modeDuringSpeedUp = std::nullopt;
    // What should follow.
    std::vector<StrategyRequest> requests;
    // Whether the local engine was handed the take. It is compared with the exact path, so a run
    // on a sped-up copy would fail.
    bool localRan;
    std::string pasted;
    // Tells the strategies apart: a strict cloud run and a timed rescue that the cloud wins both
    // paste "cloud words", and just this line differs.
    std::string settlementLine;
    /// A re-transcription with the current settings instead of a new take.
    bool reprocessed = false;
};

TEST(StrategyTest, TheRouteAndTheFallbackModeChooseTheStrategyTheSpeedUpAndTheEngine) {
    const std::string groq = "Groq", relvane(TranscriptionMethod::relvane), mlx(TranscriptionMethod::mlxWhisper);
    const std::string cloudOnly(FallbackMode::cloudOnly), localOnly(FallbackMode::localOnly),
        adaptive(FallbackMode::adaptiveDualMode);
    const std::string strictGroq = "Cloud Only Groq operation settled; finalizing result";
    const std::string rescueGroq = "Cloud-only: Groq succeeded, settling";
    const std::string localLine = "Local route active \u2014 using Local MLX";
    // An empty mode and "local only" in lower case both end in the timed rescue: a mode that is
    // not one of the exact constants behaves like the adaptive one. A chosen route overrides the
    // mode in both directions: the hosted cloud runs strictly under Local Only, and the local
    // engine runs under Cloud Only.
    const std::vector<StrategyRow> rows = {
        {"hosted cloud, Cloud Only",
         groq,
         cloudOnly,
         std::nullopt,
         std::nullopt,
         {StrategyRequest::groq},
         false,
         "cloud words",
         strictGroq},
        {"hosted cloud, Local Only", groq, localOnly, std::nullopt, std::nullopt, {}, true, "local words", localLine},
        {"hosted cloud, adaptive",
         groq,
         adaptive,
         std::nullopt,
         std::nullopt,
         {StrategyRequest::groq},
         false,
         "cloud words",
         rescueGroq},
        {"hosted cloud, no mode",
         groq,
         "",
         std::nullopt,
         std::nullopt,
         {StrategyRequest::groq},
         false,
         "cloud words",
         rescueGroq},
        {"hosted cloud, local only in lower case",
         groq,
         "local only",
         std::nullopt,
         std::nullopt,
         {StrategyRequest::groq},
         false,
         "cloud words",
         rescueGroq},
        {"makers' cloud, Cloud Only",
         relvane,
         cloudOnly,
         std::nullopt,
         std::nullopt,
         {StrategyRequest::makersCloud},
         false,
         "cloud words",
         "Cloud Only Relvane operation settled; finalizing result"},
        {"local route, Cloud Only", mlx, cloudOnly, std::nullopt, std::nullopt, {}, true, "local words", localLine},
        {"adaptive changed to Cloud Only during the speed-up",
         groq,
         adaptive,
         std::nullopt,
         cloudOnly,
         {StrategyRequest::groq},
         false,
         "cloud words",
         strictGroq},
        {"chosen hosted cloud under Local Only",
         mlx,
         localOnly,
         TranscriptionRoute::groq(),
         std::nullopt,
         {StrategyRequest::groq},
         false,
         "cloud words",
         strictGroq},
        {"chosen local engine under Cloud Only",
         groq,
         cloudOnly,
         TranscriptionRoute::mlxWhisper(),
         std::nullopt,
         {},
         true,
         "local words",
         localLine},
    };
    // Measured on the first row's take and reused for the others, which saves a measurement per
    // row.
    std::optional<double> takeSeconds;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new harness for each row, so that pastes, errors, requests and log lines start from
        // nothing and can be compared as totals.
        PipelineHarness h;
        const fs::path take = h.spokenTake();
        if (!takeSeconds) takeSeconds = test::dispatchDuration(take, h.environment());
        h.settings().transcriptionMethod = row.method;
        h.settings().fallbackMode = row.mode;
        // Set up before the run starts, so a request finds its answer waiting and the rescue timer
        // has no part in these rows.
        h.cloud.answerAll(PipelineCloud::text("cloud words"));

        if (row.chosenRoute)
            h.orchestrator->reprocess(take, *row.chosenRoute);
        else if (row.reprocessed)
            h.orchestrator->reprocess(take);
        else
            h.orchestrator->processAudio(take);
        // Changed after the call has returned but before the queue is pumped, so the run is still
        // waiting for its speed-up. The row expects the strict line, which means the mode has to
        // be read after the speed-up and not when the take comes in.
        if (row.modeDuringSpeedUp) h.settings().fallbackMode = *row.modeDuringSpeedUp;
        ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return h.settled(); }));
        platform::MainQueue::drain();

        // Compares the whole list, so a second paste of the same words would fail as well.
        EXPECT_EQ(h.pasted, std::vector<std::string>{row.pasted});
        EXPECT_TRUE(h.errors.empty());
        const auto requests = h.cloud.server().requests();
        // Stops on a mismatch, because the loop uses the index of a received request to read the
        // expected ones.
        ASSERT_EQ(requests.size(), row.requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const bool hosted = requests[i].target.starts_with("/openai/");
            EXPECT_EQ(hosted, row.requests[i] == StrategyRequest::groq) << requests[i].target;
            // Every cloud upload is the copy sped up 1.5 times.
            const fs::path upload = h.home() / "upload.m4a";
            test::writeFile(upload, strategyUploadedFile(requests[i]));
            // A take of 3 s should arrive as 2 s, so its upload would have to measure between 1.85
            // s and 2.15 s; the untouched recording would be far outside.
            EXPECT_NEAR(test::dispatchDuration(upload, h.environment()), *takeSeconds / 1.5, 0.15);
            fs::remove(upload);
        }
        EXPECT_EQ(h.local.files, row.localRan ? std::vector<fs::path>{take} : std::vector<fs::path>{});
        // The copy is gone once the run settled; the recording stays.
        EXPECT_EQ(strategySpedUpCopies(h.home()), 0u);
        EXPECT_TRUE(fs::exists(take));
        const auto log = h.log();
        EXPECT_EQ(log.count(row.settlementLine, "INFO"), 1u);
        // The cloud answers without the clock being moved, so a timeout line here would mean that
        // the timer ran when it should not.
        EXPECT_EQ(log.count("Cloud-only timeout"), 0u);
        EXPECT_EQ(log.count("Reprocessing recording: recording_1.m4a", "INFO"), row.reprocessed ? 1u : 0u);
        // A re-transcription shows it is working before anything else.
        if (row.chosenRoute || row.reprocessed) {
            EXPECT_EQ(h.badges.front(), StatusBadgeState::processing);
        }
        if (row.chosenRoute) {
            EXPECT_EQ(log.count("Reprocessing recording recording_1.m4a via " + routeServiceName(*row.chosenRoute)),
                      1u);
        }
    }
}

// --- the timed rescue ---------------------------------------------------------------

enum class RescueEvent { cloudAnswers, cloudFails, timerFires, localSucceeds, localFails };

struct RescueStep {
    RescueEvent event;
    /// The log line this step must have brought; empty: the step's result is
    /// dropped without a line.
    std::string until = {};
};

// Rows name their members, and designated initializers must follow the order of declaration; a new
// member has to be placed with that in mind. Members that are left out keep their defaults, so a
// row that says nothing expects the local engine to have started and no error.
struct RescueRow {
    std::string name;
    std::vector<RescueStep> steps;
    bool realLocalEngine = false;
    // What should follow.
    std::optional<std::string> pasted;
    std::optional<std::string> error = std::nullopt;  // "cloud" or the local engine's text
    // The winning service, or "unknown service" when the run settled with an error and neither
    // side won.
    std::string finalizedFrom = {};
    bool localStarted = true;
};

TEST(RescueTest, EachOrderingOfResultsSettlesTheRunOnce) {
    const std::string timeoutLine = "Cloud-only timeout (15.0s) \u2014 starting Local MLX fallback";
    const std::string cloudWins = "Cloud-only: Groq succeeded, settling";
    const std::string localWins = "Cloud-only: Local MLX succeeded, settling";
    const std::string cloudWaits = "Cloud-only: Groq failed, waiting for other path...";
    const std::string localWaits = "Cloud-only: Local MLX failed, waiting for other path...";
    const std::string bothFailed = "Cloud-only: both cloud and local failed, settling with error";
    const std::string cloudFirst = "Cloud-only: cloud failed before local started, settling with error";
    const std::string noLocalEngine =
        "Cloud-only timeout (15.0s) \u2014 no local engine runs on this processor; waiting for the cloud";
    using E = RescueEvent;
    // The rows show which error is kept. When local fails first, its failure leaves a waiting line
    // and the cloud's failure then settles the run with the local text; with the order swapped,
    // the cloud's error is the one shown. A cloud failure before local has started settles at
    // once, as there is no other path to wait for, and the late cloud failure with no local engine
    // ends in the same way.
    const std::vector<RescueRow> rows = {
        {.name = "cloud answers before the timeout",
         .steps = {{E::cloudAnswers, cloudWins}, {E::timerFires}},
         .pasted = "cloud words",
         .finalizedFrom = "Groq",
         .localStarted = false},
        {.name = "cloud fails before the timeout",
         .steps = {{E::cloudFails, cloudFirst}, {E::timerFires}},
         .pasted = std::nullopt,
         .error = "cloud",
         .finalizedFrom = "unknown service",
         .localStarted = false},
        {.name = "cloud answers after the timeout, local later",
         .steps = {{E::timerFires, timeoutLine}, {E::cloudAnswers, cloudWins}, {E::localSucceeds}},
         .pasted = "cloud words",
         .finalizedFrom = "Groq"},
        {.name = "cloud fails after the timeout, local succeeds later",
         .steps = {{E::timerFires, timeoutLine}, {E::cloudFails, cloudWaits}, {E::localSucceeds, localWins}},
         .pasted = "local words",
         .finalizedFrom = "Local MLX"},
        {.name = "local fails, then the cloud fails",
         .steps = {{E::timerFires, timeoutLine}, {E::localFails, localWaits}, {E::cloudFails, bothFailed}},
         .pasted = std::nullopt,
         .error = "local engine failed",
         .finalizedFrom = "unknown service"},
        {.name = "cloud fails, then local fails",
         .steps = {{E::timerFires, timeoutLine}, {E::cloudFails, cloudWaits}, {E::localFails, bothFailed}},
         .pasted = std::nullopt,
         .error = "cloud",
         .finalizedFrom = "unknown service"},
        {.name = "local succeeds while the cloud is pending",
         .steps = {{E::timerFires, timeoutLine}, {E::localSucceeds, localWins}, {E::cloudAnswers}},
         .pasted = "local words",
         .finalizedFrom = "Local MLX"},
        {.name = "local fails while the cloud is pending, then the cloud answers",
         .steps = {{E::timerFires, timeoutLine}, {E::localFails, localWaits}, {E::cloudAnswers, cloudWins}},
         .pasted = "cloud words",
         .finalizedFrom = "Groq"},
        // No local engine runs on this processor: the rescue is not started,
        // so its refusal can never stand in for the cloud's outcome.
        {.name = "no local engine here, the cloud answers late",
         .steps = {{E::timerFires, noLocalEngine}, {E::cloudAnswers, cloudWins}},
         .realLocalEngine = true,
         .pasted = "cloud words",
         .finalizedFrom = "Groq",
         .localStarted = false},
        {.name = "no local engine here, the cloud fails late",
         .steps = {{E::timerFires, noLocalEngine}, {E::cloudFails, cloudFirst}},
         .realLocalEngine = true,
         .pasted = std::nullopt,
         .error = "cloud",
         .finalizedFrom = "unknown service",
         .localStarted = false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PipelineHarness h({.standInLocalEngine = !row.realLocalEngine});
        h.local.mode = PipelineLocalEngine::Mode::hold;
        const fs::path take = h.spokenTake();
        h.settings().transcriptionMethod = std::string("Groq");
        h.settings().fallbackMode = std::string(FallbackMode::adaptiveDualMode);
        // The same 15 s appears in the expected timeout lines and in the step that moves the
        // clock; change all three together.
        h.settings().fallbackTimeoutSeconds = 15;
        // The rescue starts whatever this switch says.
        h.settings().enableLocalFallback = false;
        h.orchestrator->processAudio(take);
        // The steps start once the request has reached the server, so the cloud is truly pending
        // when the timer or the local engine comes first.
        ASSERT_TRUE(h.cloud.awaitRequests(1));

        // The number of cloud answers given so far; the wait for a dropped result compares the
        // client's closing lines with it.
        std::size_t cloudAnswers = 0;
        for (const auto& step : row.steps) {
            switch (step.event) {
                case E::cloudAnswers:
                case E::cloudFails:
                    h.cloud.answer(step.event == E::cloudAnswers ? PipelineCloud::text("cloud words")
                                                                 : PipelineCloud::refusal());
                    ++cloudAnswers;
                    break;
                // Moves the harness's clock by the full timeout instead of waiting for it. In the
                // first two rows this happens after the run has settled, and the timer must then
                // have no effect.
                case E::timerFires: h.advance(std::chrono::seconds(15)); break;
                case E::localSucceeds: h.local.release(true); break;
                case E::localFails: h.local.release(false); break;
            }
            if (!step.until.empty()) {
                // Holds the next step back until this one has been dealt with; otherwise two
                // results could overtake each other and the row would test a different order. The
                // line must stand in the log exactly once.
                ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return h.log().count(step.until) == 1; }))
                    << "no line " << step.until;
            } else if (step.event == E::cloudAnswers || step.event == E::cloudFails) {
                // A dropped cloud result leaves only the client's own line; a
                // cloud given up on has had its request cancelled.
                ASSERT_TRUE(PipelineHarness::pumpUntil([&] {
                    // One answer ends in one of these three lines, depending on whether it was a
                    // success, a refusal or a cancelled request, so their sum is compared. In the
                    // row where local wins first, one cloud answer is given and the sum must reach
                    // 1.
                    const auto log = h.log();
                    return log.count("Transcription successful. Received") + log.count("HTTP error: 400") +
                               log.count("Transcription abandoned: its caller stopped waiting") ==
                           cloudAnswers;
                }));
                // The client's line can come before its result reaches the main queue. The extra
                // time lets the result arrive, so that a second settlement would be noticed.
                platform::MainQueue::runFor(std::chrono::milliseconds(200));
            }
            // A late local result or a late timer leaves no line to wait for, so the queue is
            // emptied before the next step or the checks.
            platform::MainQueue::drain();
        }

        if (row.pasted)
            EXPECT_EQ(h.pasted, std::vector<std::string>{*row.pasted});
        else
            EXPECT_TRUE(h.pasted.empty());
        // The cloud's error text is not pinned down; it is enough that there is one error and that
        // it is not the local engine's.
        if (row.error == "cloud") {
            ASSERT_EQ(h.errors.size(), 1u);
            EXPECT_NE(h.errors[0], "local engine failed");
        } else if (row.error) {
            EXPECT_EQ(h.errors, std::vector<std::string>{*row.error});
        } else {
            EXPECT_TRUE(h.errors.empty());
        }
        const auto log = h.log();
        // Counted first without a service name, so that a second settlement by the other side
        // would be caught too; the next line then checks who won.
        EXPECT_EQ(log.count("Finalizing transcription result from "), 1u);
        EXPECT_EQ(log.count("Finalizing transcription result from " + row.finalizedFrom, "INFO"), 1u);
        EXPECT_EQ(log.count(timeoutLine, "WARN"), row.localStarted ? 1u : 0u);
        // The timer fired in every row that started the rescue or had none to start.
        EXPECT_EQ(h.orchestrator->healthTracker.lastCloudWasSlow, row.localStarted || row.realLocalEngine);
        if (!row.realLocalEngine) {
            EXPECT_EQ(h.local.files, row.localStarted ? std::vector<fs::path>{take} : std::vector<fs::path>{});
        }
        // The rescue hears the recording, never the sped-up copy, and every
        // copy is gone once the run settled.
        EXPECT_EQ(strategySpedUpCopies(h.home()), 0u);
        EXPECT_TRUE(fs::exists(take));
        EXPECT_EQ(log.count("LocalMLXTranscriber: starting rescueAfterTimeout transcription"),
                  row.localStarted ? 1u : 0u);
    }
}

TEST(RescueTest, AResultArrivingInsideTheSettlementsModalLoopIsDroppedWithoutAHang) {
    PipelineHarness h;
    // Held so that the rescue can be released once the cloud is known to be pending.
    h.local.mode = PipelineLocalEngine::Mode::hold;
    const fs::path take = h.spokenTake();
    h.settings().transcriptionMethod = std::string("Groq");
    h.settings().fallbackMode = std::string(FallbackMode::adaptiveDualMode);
    h.settings().fallbackTimeoutSeconds = 15;
    // The accessibility prompt is modal: its loop keeps running the main
    // queue, where the cloud's late answer now arrives: the error of its
    // request, cancelled once the rescue won.
    bool cloudArrived = false;
    int prompts = 0;
    // Runs inside the settlement and starts a nested loop on the main queue. The result of the
    // wait is stored and checked after the run, and the wait is limited to 60 s so that a missing
    // line fails the test and does not block it.
    h.orchestrator->onAccessibilityPermissionMissing = [&] {
        ++prompts;
        cloudArrived = platform::MainQueue::runUntil(
            [&] { return h.log().count("Transcription abandoned: its caller stopped waiting") == 1; },
            std::chrono::seconds(60));
        // Gives the cancelled request's error time to get from the client to the run while the
        // settlement is still on the stack.
        platform::MainQueue::runFor(std::chrono::milliseconds(200));
    };
    h.orchestrator->processAudio(take);
    ASSERT_TRUE(h.cloud.awaitRequests(1));
    h.advance(std::chrono::seconds(15));
    // The rescue has to be waiting in the engine before it is released; otherwise there would be
    // nothing to let go.
    ASSERT_EQ(h.local.held.size(), 1u);
    h.local.release(true);
    // By the time this returns, the settlement has run, and with it the prompt and its inner loop,
    // so the checks below see the finished state.
    platform::MainQueue::drain();

    EXPECT_TRUE(cloudArrived);
    // A late result that settled the run a second time from inside the loop would be likely to
    // show here as a second prompt.
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(h.pasted, std::vector<std::string>{"local words"});
    const auto log = h.log();
    EXPECT_EQ(log.count("Finalizing transcription result from "), 1u);
    // The shortened text matches both the "succeeded" and the "failed, waiting" line, so it shows
    // that the late cloud result was not taken up in either form.
    EXPECT_EQ(log.count("Cloud-only: Groq"), 0u);
}

TEST(RescueTest, AStrictCloudRunThatNeverHearsBackFailsAfterFortyFiveSeconds) {
    PipelineHarness h;
    const fs::path take = h.spokenTake();
    h.settings().fallbackMode = std::string(FallbackMode::cloudOnly);
    h.orchestrator->reprocess(take, TranscriptionRoute::groq());
    ASSERT_TRUE(h.cloud.awaitRequests(1));
    // Stops 100 ms short of the limit and then covers the rest: no error at 44.9 s and one at 45.0
    // s. This pins the limit from both sides, where a single step of 45 s would also pass with a
    // shorter one.
    h.advance(std::chrono::milliseconds(44'900));
    EXPECT_TRUE(h.errors.empty());
    h.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return !h.errors.empty(); }));
    EXPECT_EQ(h.errors, std::vector<std::string>{"Groq did not finish within 45 seconds."});
    EXPECT_EQ(strategySpedUpCopies(h.home()), 0u);
    // The late answer is dropped by the gate.
    h.cloud.answer(PipelineCloud::text("cloud words"));
    // The answer reaches the run after it has failed. Waiting for the warning makes sure it has
    // really arrived before the empty paste list is checked.
    ASSERT_TRUE(PipelineHarness::pumpUntil(
        [&] { return h.log().count("Ignoring late transcription result after operation settled", "WARN") == 1; }));
    EXPECT_TRUE(h.pasted.empty());
}

TEST(RescueTest, AStrictCloudRunGivenUpOnCancelsItsRequestAtOnce) {
    PipelineHarness h;
    const fs::path take = h.spokenTake();
    // No fallback mode is set here: choosing a cloud route is enough to make the run strict.
    h.orchestrator->reprocess(take, TranscriptionRoute::relvane());
    ASSERT_TRUE(h.cloud.awaitRequests(1));
    h.advance(std::chrono::seconds(45));
    ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return !h.errors.empty(); }));
    EXPECT_EQ(h.errors, std::vector<std::string>{"Relvane did not finish within 45 seconds."});
    // The request is cancelled, not left waiting for the server: the client
    // ends without an answer and sends nothing more.
    ASSERT_TRUE(PipelineHarness::pumpUntil(
        [&] { return h.log().count("Ignoring late transcription result after operation settled", "WARN") == 1; }));
    EXPECT_EQ(h.log().count("Cancelling the Relvane request given up on", "WARN"), 1u);
    // The first request is still the sole one, so giving up did not lead to another attempt.
    EXPECT_EQ(h.cloud.server().requestCount(), 1u);
    EXPECT_TRUE(h.pasted.empty());
}

// The cloud never answers; the strict limit gives up on it, or the local
// rescue answers first. Either way its request must be gone from the
// server's side at once: neither client's own time-out (30 s of silence at
// the least) may be what ends it.
TEST(RescueTest, ACloudRequestGivenUpOnIsGoneFromTheServerAtOnce) {
    // The route is used by the strict rows, which re-transcribe, and the method by the rescue
    // rows, which take the usual path; `strict` picks between them. The service is the name
    // expected in the messages.
    struct Row {
        std::string name;
        TranscriptionRoute route;
        std::string method;
        bool strict;
        std::string service;
    };
    const std::vector<Row> rows = {
        {"hosted, strict limit", TranscriptionRoute::groq(), "Groq", true, "Groq"},
        {"makers' cloud, strict limit", TranscriptionRoute::relvane(), "Relvane", true, "Relvane"},
        {"hosted, rescue wins", TranscriptionRoute::groq(), "Groq", false, "Groq"},
        {"makers' cloud, rescue wins", TranscriptionRoute::relvane(), "Relvane", false, "Relvane"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PipelineHarness h;
        const fs::path take = h.spokenTake();
        h.settings().transcriptionMethod = row.method;
        h.settings().fallbackMode = std::string(FallbackMode::adaptiveDualMode);
        h.settings().fallbackTimeoutSeconds = 15;
        if (row.strict)
            h.orchestrator->reprocess(take, row.route);
        else
            h.orchestrator->processAudio(take);
        ASSERT_TRUE(h.cloud.awaitRequests(1));
        // Given once the request is in, so the server holds a live connection that gets no answer
        // and can end just from the client's side.
        h.cloud.answer({.fault = test::LoopbackHttpServer::Fault::stall});
        // Moves exactly to the limit that applies: 45 s for the strict run, or the 15 s set above
        // for the rescue.
        h.advance(std::chrono::seconds(row.strict ? 45 : 15));
        // The local engine is not held in this test, so in the rescue rows it answers as soon as
        // it is started and the run settles without the cloud.
        ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return h.settled(); }));
        if (row.strict)
            EXPECT_EQ(h.errors, std::vector<std::string>{row.service + " did not finish within 45 seconds."});
        else
            EXPECT_EQ(h.pasted, std::vector<std::string>{"local words"});
        // A safety net far below the clients' own limits, not a measurement.
        EXPECT_TRUE(h.cloud.server().waitForClosedConnections(1, std::chrono::seconds(20))) << "the request still runs";
        // The cancelled cloud ends quietly: its late error changes nothing,
        // and no local engine starts for it.
        ASSERT_TRUE(PipelineHarness::pumpUntil([&] {
            // The two cloud clients word their cancellation differently, so either line will do;
            // what matters is that the client has finished before the totals are checked.
            return h.log().count("abandoned: its caller stopped waiting") +
                       h.log().count("(offline=false): cancelled") >
                   0;
        }));
        platform::MainQueue::drain();
        EXPECT_EQ(h.log().count("Cancelling the " + row.service + " request given up on", "WARN"), 1u);
        // A strict run that gives up must not turn to the local engine; in the rescue rows it was
        // used once.
        EXPECT_EQ(h.local.files.size(), row.strict ? 0u : 1u);
        EXPECT_EQ(h.cloud.server().requestCount(), 1u);
        // The run has one visible end, an error or a paste. The cancelled request's own error
        // would raise the sum to 2 if it were shown.
        EXPECT_EQ(h.errors.size() + h.pasted.size(), 1u);
    }
}

// --- the error report and the offline queue -----------------------------------------

struct QueueRow {
    std::string name;
    bool admin;
    std::vector<std::string> flags;
    bool localOnly;
    bool queued;
};

TEST(FailedRunTest, OnlyACloudFailureInAdminModeWithTheQueueFlagIsQueuedAndEveryFailureIsShown) {
    // Each row after the first changes one thing: the failure is local, the flag is another one,
    // or admin mode is off. Each of them alone is enough to keep the recording out of the queue,
    // so all three conditions are needed together.
    const std::vector<QueueRow> rows = {
        {"admin with the flag, strict cloud", true, {"offlineQueue"}, false, true},
        {"admin with the flag, local only", true, {"offlineQueue"}, true, false},
        {"admin without the flag", true, {"transcriptionHistory"}, false, false},
        {"not admin, with the flag", false, {"offlineQueue"}, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PipelineHarness h({.admin = row.admin, .flags = row.flags});
        // The local engine and the cloud both fail, so whichever route a row takes, it ends in an
        // error.
        h.local.mode = PipelineLocalEngine::Mode::fail;
        const fs::path take = h.spokenTake();
        h.cloud.answerAll(PipelineCloud::refusal());
        if (row.localOnly)
            h.orchestrator->reprocess(take, TranscriptionRoute::mlxWhisper());
        else
            h.orchestrator->reprocess(take, TranscriptionRoute::groq());
        ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return h.settled(); }));
        platform::MainQueue::drain();
        // The queue copies the recording off the main thread, then lists it.
        if (row.queued) {
            // Awaited separately because the run counts as settled before the copy has been made
            // and listed.
            ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return !h.offlineQueue().queuedItems().empty(); }));
        }

        // One error in every row: queueing a recording does not replace telling the user.
        EXPECT_EQ(h.errors.size(), 1u);
        const auto& items = h.offlineQueue().queuedItems();
        // Stops on a wrong count, since items[0] is read below for the queued row.
        ASSERT_EQ(items.size(), row.queued ? 1u : 0u);
        const auto log = h.log();
        EXPECT_EQ(log.count("Enqueuing failed recording for retry: recording_1.m4a", "WARN"), row.queued ? 1u : 0u);
        EXPECT_EQ(log.count("Handling transcription error: ", "ERROR"), 1u);
        if (row.queued) {
            // A copy in the queue's folder, the recording left in place.
            EXPECT_TRUE(fs::exists(h.offlineQueue().audioStorageURL() / items[0].audioFilePath));
            EXPECT_TRUE(fs::exists(take));
            const auto entries = h.history().entries();
            // The history must show the recording once as queued; a second entry with that status
            // would mean that it was entered twice.
            EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                    [](const auto& entry) { return entry.status == TranscriptionStatus::queued; }),
                      1);
        }

        // The error badge stays while the alert is open and 5 s after it.
        EXPECT_EQ(h.badges.back(), StatusBadgeState::error);
        // Checked on both sides of the limit: the badge is still there at 4.9 s and gone at 5.0 s.
        // The last badge in the list is the one now shown.
        h.advance(std::chrono::milliseconds(4'900));
        EXPECT_EQ(h.badges.back(), StatusBadgeState::error);
        h.advance(std::chrono::milliseconds(100));
        EXPECT_EQ(h.badges.back(), StatusBadgeState::none);
    }
}

}  // namespace
}  // namespace sayloom
