// The hosted client's hand-off of a recording whose every attempt lost its
// connection: queued only in admin mode with the offline-queue flag and while
// the queue's probe finds no network, after the failure record and before the
// caller's own reaction on the main queue.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Cloud/GroqError.hpp"
#include "OfflineQueueFixture.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Server = test::LoopbackHttpServer;

// What the caller saw when its own main-queue reaction ran.
struct HandOffSight {
    std::vector<std::string> history;  // newest first
    std::size_t queued = 0;
    // True when the client's error is a `GroqError` whose code is `networkError`; a success or an
    // error of another kind leaves it false.
    bool networkError = false;
};

class OfflineQueueHandOffTest : public test::OfflineQueueFixture {
protected:
    // Sends `recording` through a client that shares the fixture's queue, history, flags and clock
    // and talks to the loopback server, then blocks until the caller's reaction has run on the
    // main queue. If that takes more than 60 seconds the test gets a failure and an empty sight,
    // so the caller's own checks still run.
    HandOffSight transcribeAndWatch(const fs::path& recording, bool improveGrammar) {
        auto client = GroqAPI::make({.apiKey = test::offlineQueueKey(),
                                     .serviceRoot = server_->url(""),
                                     .keywords = std::vector<std::string>{},
                                     .environment = platform::EnvironmentMap{},
                                     .scheduler = &scheduler_,
                                     .featureFlags = flags_.get(),
                                     .userDefaults = defaults_.get(),
                                     .historyStore = history_.get(),
                                     .offlineQueue = queue_});
        std::optional<HandOffSight> sight;
        client->transcribe(recording, {.improveGrammar = improveGrammar, .speedUp = false, .maxRetries = 1},
                           [&](TranscriptionResult result) {
                               // The snapshot is taken in a block posted to the main queue, so it
                               // sees what earlier blocks there have done to the history and the
                               // queue. `result` is copied because the callback's parameter is
                               // gone when the block runs.
                               platform::MainQueue::shared().async([&, result] {
                                   HandOffSight seen;
                                   for (const auto& entry : history_->entries()) seen.history.push_back(entry.text);
                                   seen.queued = queue_->queuedItems().size();
                                   const auto* error = result.errorAs<GroqError>();
                                   seen.networkError = error && error->code() == GroqError::Code::networkError;
                                   sight = seen;
                               });
                           });
        // The test lets go of its client before it waits, so the hand-off has to work without the
        // caller keeping the client alive.
        client.reset();
        EXPECT_TRUE(platform::MainQueue::runUntil([&] { return sight.has_value(); }, 60s));
        return sight.value_or(HandOffSight{});
    }
};

TEST_F(OfflineQueueHandOffTest, ARecordingIsQueuedOnlyInAdminModeWithTheFlagWhileOffline) {
    struct Row {
        std::string name;
        bool admin;
        std::vector<std::string> flags;
        // A probe answered with 404 counts as online and one with 503 as offline.
        int probeStatus;
        // Beginnings of the expected entries: with both flags the queued entry stands before the
        // failure, as it was added after it.
        std::vector<std::string> history;
        bool queued;
    };
    // Just the fixed start of the failure text; `starts_with` leaves open the reason that follows
    // it.
    const std::string failure = "[Transcription failed: ";
    const std::string queuedText = OfflineTranscriptionQueue::queuedEntryText;
    const Row rows[] = {
        {"both flags, offline", true, {"transcriptionHistory", "offlineQueue"}, 503, {queuedText, failure}, true},
        {"both flags, online", true, {"transcriptionHistory", "offlineQueue"}, 404, {failure}, false},
        {"no offline-queue flag", true, {"transcriptionHistory"}, 503, {failure}, false},
        {"the queue's flag alone", true, {"offlineQueue"}, 503, {queuedText}, true},
        {"not in admin mode", false, {"transcriptionHistory", "offlineQueue"}, 503, {}, false},
    };
    setTranscriptionReply({.fault = Server::Fault::closeWithoutReply});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture, so the folder, the history and the flags are set again
        // before a new queue reads them.
        fs::remove_all(folder());
        history_->clearHistory();
        enableFlags(row.flags);
        defaults_->set(FeatureFlags::adminModeKey, row.admin);
        setProbeReply({.status = row.probeStatus});
        makeQueue();
        const fs::path recording = home_.path() / "recording.m4a";
        test::writeFile(recording, test::offlineQueueRecording("spoken words"));

        const HandOffSight seen = transcribeAndWatch(recording, true);
        EXPECT_TRUE(seen.networkError);
        ASSERT_EQ(seen.history.size(), row.history.size());
        for (std::size_t i = 0; i < row.history.size(); ++i)
            EXPECT_TRUE(seen.history[i].starts_with(row.history[i])) << seen.history[i];
        EXPECT_EQ(seen.queued, row.queued ? 1u : 0u);
        if (row.queued) {
            const auto& item = queue_->queuedItems().at(0);
            EXPECT_TRUE(item.improveGrammar);
            EXPECT_EQ(test::readFile(audioFolder() / item.audioFilePath), test::offlineQueueRecording("spoken words"));
            EXPECT_TRUE(transcriptionRequests().size() >= 1);
        }
        EXPECT_EQ(test::readFile(recording), test::offlineQueueRecording("spoken words"))
            << "the caller's recording stays";
        queue_.reset();
    }
}

TEST_F(OfflineQueueHandOffTest, AQueuedAttemptThatLosesTheNetworkQueuesItsRecordingAgain) {
    enableFlags({"offlineQueue"});
    storeKey(test::offlineQueueKey());
    const QueuedTranscription item =
        storedItem(QueuedTranscription::QueueStatus::pending, 0, test::offlineQueueRecording("spoken words"));
    // The file has to be there before `makeQueue()`, which reads it; the default 404 probe reply
    // then makes the queue start online.
    writeQueueFile({item});
    makeQueue();
    ASSERT_FALSE(queue_->offlineMode());

    // The attempt starts while the service answers; the network is gone
    // before its connection is lost.
    holdTranscriptions();
    setTranscriptionReply({.fault = Server::Fault::closeWithoutReply});
    scheduler_.advance(10s);
    platform::MainQueue::drain();
    // One request more than the probes so far means the attempt has reached the server. The probe
    // reply turns to 503 after that, or the queue could go offline before it starts the attempt.
    ASSERT_TRUE(server_->waitForRequests(probeRequests() + 1));
    setProbeReply({.status = 503});
    scheduler_.advance(10s);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return queue_->offlineMode(); }, 60s));
    release();
    // The client's own back-off runs on the manual clock; the limit is a
    // safety net, not a measurement.
    for (int step = 0; step < 3000 && queue_->isProcessing(); ++step) {
        // Up to 3000 steps of 100 ms give the back-off 300 seconds of manual time; the short
        // main-queue run after each lets the work that became due go on.
        scheduler_.advance(100ms);
        platform::MainQueue::runFor(5ms);
    }
    ASSERT_FALSE(queue_->isProcessing());
    // The client connected three times within what the queue counts as one attempt, hence
    // `retryCount` 1 below.
    EXPECT_EQ(transcriptionRequests().size(), 3u);

    const auto& items = queue_->queuedItems();
    ASSERT_EQ(items.size(), 2u);
    // The original keeps its place as failed, and the recording handed over again follows it as a
    // new pending item.
    EXPECT_EQ(items[0].id, item.id);
    EXPECT_EQ(items[0].status, QueuedTranscription::QueueStatus::failed);
    EXPECT_EQ(items[0].retryCount, 1);
    EXPECT_EQ(items[1].status, QueuedTranscription::QueueStatus::pending);
    EXPECT_NE(items[1].audioFilePath, item.audioFilePath) << "a copy of its own";
    EXPECT_EQ(test::readFile(audioFolder() / items[1].audioFilePath), test::offlineQueueRecording("spoken words"));
    // The failed item still has its copy, so neither item depends on the other's file.
    EXPECT_EQ(test::readFile(audioFolder() / item.audioFilePath), test::offlineQueueRecording("spoken words"));
}

}  // namespace
}  // namespace sayloom
