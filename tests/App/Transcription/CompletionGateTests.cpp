/*
 * Exercises the rule that one transcription yields one completion, however results and the timeout
 * compete. Each gate test builds a harness, makes a gate from its options or lets the cloud runner
 * do so, then moves a manual clock and drains the main queue by hand. Nothing reaches `results`
 * until a drain, so the checks between drains observe the intermediate states. Losing results are
 * counted through the warnings written to the log in the harness's private home.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Scheduler.hpp"
#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/TranscriptionCompletionGate.hpp"

namespace sayloom {
namespace {

constexpr const char* gateLateLine = "Ignoring late transcription result after operation settled";

// A gate on the main queue with time that moves only when told; the timeout
// is handed to the main queue too, so draining it runs both.
class CompletionGateHarness {
public:
    // The test thread becomes the main queue's thread, which lets the test drain it and makes the
    // `isMainThread` check in the completion hold. The support folder has to be set before the
    // environment is installed, since `lateLines` reads the log from there.
    CompletionGateHarness() {
        platform::MainQueue::adoptCurrentThread();
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        AppEnvironment::install(home_.environment({}));
    }

    // The completion captures `this` and the scheduler is passed by address, so the harness must
    // outlive every gate made from these options.
    TranscriptionCompletionGate::Options options(std::string service = "Groq") {
        return {.service = std::move(service),
                .timeout = std::chrono::duration<double>(45.0),
                .callbackQueue = platform::MainQueue::shared(),
                .completion =
                    [this](TranscriptionResult result) {
                        EXPECT_TRUE(platform::isMainThread());
                        results.push_back(std::move(result));
                    },
                .scheduler = &scheduler,
                .timeoutQueue = &platform::MainQueue::shared()};
    }

    std::filesystem::path support() const { return home_.path() / "support"; }
    std::size_t lateLines() const { return test::LogLines(support()).count(gateLateLine, "WARN"); }

    platform::ManualScheduler scheduler;
    std::vector<TranscriptionResult> results;

private:
    test::TempHome home_;
};

TEST(CompletionGate, AResultBeforeTheLimitCompletesOnceAndCancelsTheTimeout) {
    CompletionGateHarness harness;
    auto gate = TranscriptionCompletionGate::make(harness.options());
    EXPECT_EQ(harness.scheduler.pendingCount(), 1u) << "the countdown starts when the gate is made";

    platform::DispatchQueue transcriber("gate-transcriber");
    // `sync` returns only once the block has run on the other queue, so the result is already
    // submitted when the main queue is drained.
    transcriber.sync([&] { gate->resolve(TranscriptionResult::success("hello")); });
    platform::MainQueue::drain();
    // 60 seconds is past the 45 second limit: a timeout still armed would show up as a second
    // result or a late line.
    harness.scheduler.advance(std::chrono::seconds(60));
    platform::MainQueue::drain();

    ASSERT_EQ(harness.results.size(), 1u);
    EXPECT_EQ(harness.results[0].text(), "hello");
    EXPECT_EQ(harness.lateLines(), 0u);
}

TEST(CompletionGate, WithNoAnswerTheTimeoutSettlesAndALateResultOnlyWarns) {
    CompletionGateHarness harness;
    std::optional<AudioTranscriptionAPI::Completion> callback;
    CloudOnlyTranscriptionRunner::run(harness.options("Relvane"), [&](AudioTranscriptionAPI::Completion c) {
        EXPECT_EQ(harness.scheduler.pendingCount(), 1u) << "armed before the transcription starts";
        callback = std::move(c);
    });
    ASSERT_TRUE(callback.has_value()) << "the runner starts the transcription at once";

    // 44,999 ms plus the 1 ms below is exactly 45 seconds, so the two steps pin the limit to the
    // millisecond.
    harness.scheduler.advance(std::chrono::milliseconds(44'999));
    platform::MainQueue::drain();
    EXPECT_TRUE(harness.results.empty());
    harness.scheduler.advance(std::chrono::milliseconds(1));
    platform::MainQueue::drain();  // the timeout
    platform::MainQueue::drain();  // its completion
    ASSERT_EQ(harness.results.size(), 1u);
    const auto* timeout = harness.results[0].errorAs<TranscriptionTimeoutError>();
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(harness.results[0].errorDescription(), "Relvane did not finish within 45 seconds.");

    (*callback)(TranscriptionResult::success("too late"));
    platform::MainQueue::drain();
    EXPECT_EQ(harness.results.size(), 1u);
    EXPECT_EQ(harness.lateLines(), 1u);
}

TEST(CompletionGate, TwoResultsFromTwoThreadsCompleteExactlyOnce) {
    CompletionGateHarness harness;
    for (int round = 0; round < 20; ++round) {
        // Only the results are reset here. Log lines accumulate over the rounds, one loser in
        // each, which gives the 20 expected after the loop.
        harness.results.clear();
        auto gate = TranscriptionCompletionGate::make(harness.options());
        // Both threads wait until the second one arrives, so the two `resolve` calls start as
        // close together as possible.
        std::latch start(2);
        auto send = [&](std::string text) {
            start.arrive_and_wait();
            gate->resolve(TranscriptionResult::success(std::move(text)));
        };
        std::thread first(send, "first");
        std::thread second(send, "second");
        first.join();
        second.join();
        platform::MainQueue::drain();
        ASSERT_EQ(harness.results.size(), 1u);
        EXPECT_TRUE(harness.results[0].text() == "first" || harness.results[0].text() == "second");
    }
    EXPECT_EQ(harness.lateLines(), 20u);
    harness.scheduler.advance(std::chrono::seconds(45));
    platform::MainQueue::drain();
    EXPECT_EQ(harness.lateLines(), 20u) << "every timeout was cancelled";
}

TEST(CompletionGate, AResolveOnTheCallbackQueueCompletesOnlyAfterItReturns) {
    CompletionGateHarness harness;
    auto gate = TranscriptionCompletionGate::make(harness.options());
    gate->resolve(TranscriptionResult::success("now"));
    // Still empty although `resolve` ran on the callback queue's own thread: the completion is
    // queued rather than called inline, while `isResolved` is true at once.
    EXPECT_TRUE(harness.results.empty());
    EXPECT_TRUE(gate->isResolved());
    platform::MainQueue::drain();
    ASSERT_EQ(harness.results.size(), 1u);
}

TEST(CompletionGate, TheTimeoutDescriptionRoundsAHalfAwayFromZero) {
    // The halves decide the rounding rule: 44.5 gives 45 and 0.5 gives 1, where rounding half to
    // even would give 44 and 0.
    const struct {
        double seconds;
        const char* description;
    } rows[] = {
        {44.5, "Groq did not finish within 45 seconds."},
        {45.0, "Groq did not finish within 45 seconds."},
        {44.4, "Groq did not finish within 44 seconds."},
        {0.5, "Groq did not finish within 1 seconds."},
    };
    for (const auto& row : rows) {
        EXPECT_STREQ(TranscriptionTimeoutError("Groq", row.seconds).what(), row.description) << row.seconds;
    }
    const std::string suggestion =
        "Check your internet connection and API settings, then reprocess the saved recording.";
    // The two calls differ in both service and limit, showing that the suggestion depends on
    // neither.
    EXPECT_EQ(TranscriptionTimeoutError("Groq", 45).recoverySuggestion(), suggestion);
    EXPECT_EQ(TranscriptionTimeoutError("Local MLX", 3).recoverySuggestion(), suggestion);
}

}  // namespace
}  // namespace sayloom
