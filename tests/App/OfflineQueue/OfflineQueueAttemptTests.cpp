// The probe and the attempts: when the queue counts as offline, which item an
// attempt takes, and what a success, a failure, a missing copy, a removal
// during an attempt and each kind of stored key leave behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Dictionary/DictionaryDocument.hpp"
#include "OfflineQueueFixture.hpp"
#include "SecretCanary.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = QueuedTranscription::QueueStatus;
using Server = test::LoopbackHttpServer;

// Adds a lookup by id to the shared fixture, so that a test can look at one item as the queue
// holds it, without reading the file.
class OfflineQueueAttemptTest : public test::OfflineQueueFixture {
protected:
    // Goes through the queue's items and gives back a copy of the first match, or nullopt when the
    // item has left the queue. A caller that dereferences the result at once relies on the item
    // still being there.
    std::optional<QueuedTranscription> attemptItem(const platform::Uuid& id) const {
        for (const auto& item : queue_->queuedItems())
            if (item.id == id) return item;
        return std::nullopt;
    }
};

// Each row gets a queue of its own, because creating one sends a probe and makeQueue returns only
// after the answer. The rows draw the line between a server that answered, even with 404, and one
// that reported a fault of its own or gave no answer.
TEST_F(OfflineQueueAttemptTest, AProbeCountsAsOfflineOnTransportFailuresAndServerFaults) {
    struct Row {
        std::string name;
        Server::Reply reply;
        // When true, the queue is pointed at a port without a listener, and the row's reply is
        // never used.
        bool refusedPort;
        bool offline;
    };
    const Row rows[] = {
        {"404 is an answer", {.status = 404}, false, false},
        {"200", {.status = 200, .body = "<html>"}, false, false},
        // The status is the answer: the body is never read, however long.
        {"200 with 100 KB", {.status = 200, .body = std::string(100 * 1024, 'x')}, false, false},
        {"200 whose body never ends", {.status = 200, .fault = Server::Fault::streamForever}, false, false},
        {"503 with 100 KB", {.status = 503, .body = std::string(100 * 1024, 'x')}, false, true},
        {"503 is a fault", {.status = 503}, false, true},
        {"500", {.status = 500}, false, true},
        {"nobody listens", {}, true, true},
        // Five seconds of silence end the probe.
        {"a stalled server", {.fault = Server::Fault::stall}, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Must come before makeQueue: the first probe goes out while the queue is being made and
        // would otherwise get the previous row's reply.
        setProbeReply(row.reply);
        OfflineTranscriptionQueue::Options options;
        // makeQueue puts the test server's address in only where the root still has its default
        // value, so this one stays.
        if (row.refusedPort) options.serviceRoot = "http://127.0.0.1:" + std::to_string(Server::unusedPort());
        makeQueue(std::move(options));
        EXPECT_EQ(queue_->offlineMode(), row.offline);
        // The log is not emptied between rows, so the zero covers every row up to this one, also a
        // row that is online after an offline one.
        EXPECT_EQ(logCount("Network connection restored"), 0u) << "the first probe restores nothing";
        queue_.reset();
    }
}

// A server that trickles its answer a byte a second never falls silent, so
// only the probe's own time limit ends it; until then no other probe starts.
TEST_F(OfflineQueueAttemptTest, AProbeEndsWithinItsTimeLimitAndNoOtherStartsMeanwhile) {
    // Returns with the first probe answered, so the counts below start from one request and one
    // answer.
    makeQueue();
    ASSERT_FALSE(queue_->offlineMode());
    const std::string slowHeader(200, 's');
    setProbeReply({.status = 200, .headers = {{"X-Slow", slowHeader}}, .headByteInterval = 1s});
    // The scheduler is moved directly here. The fixture's advance() would settle after each second
    // and so wait for the slow probe's answer, while this test has to act before that answer
    // comes.
    scheduler_.advance(OfflineTranscriptionQueue::networkCheckInterval);
    platform::MainQueue::drain();
    ASSERT_TRUE(server_->waitForRequests(2));

    // Two more firings while the probe trickles: neither sends a probe.
    for (int firing = 0; firing < 2; ++firing) {
        scheduler_.advance(OfflineTranscriptionQueue::networkCheckInterval);
        platform::MainQueue::runFor(200ms);
    }
    // One probe from the start and the one still trickling. The second check counts requests of
    // every method, so it also rules out an upload.
    EXPECT_EQ(probeRequests(), 2u);
    EXPECT_EQ(server_->requestCount(), 2u);

    // The limit is a safety net, far above the probe's own time limit; the
    // trickled head alone would take 200 seconds.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return probesAnswered_ >= 2; }, 60s));
    EXPECT_TRUE(queue_->offlineMode()) << "a probe that did not end in time found no service";
    EXPECT_TRUE(server_->waitForClosedConnections(2, 20s)) << "the slow probe's connection is closed";

    // The next firing probes again, and an answer brings the service back.
    setProbeReply({.status = 404});
    // Still not advance(): four intervals have passed by now, so settle() would expect 1 + 4 = 5
    // answers, while the two firings without a probe leave only 3. It would wait until its limit
    // and fail.
    scheduler_.advance(OfflineTranscriptionQueue::networkCheckInterval);
    platform::MainQueue::drain();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return probesAnswered_ >= 3; }, 60s));
    EXPECT_EQ(probeRequests(), 3u);
    EXPECT_FALSE(queue_->offlineMode());
}

// Takes one recording through the whole path: queued while offline, held back, sent once a probe
// is answered, corrected, then written to the history and handed to the pasteboard callback. The
// queue, its file and its audio folder must be empty afterwards.
TEST_F(OfflineQueueAttemptTest, ASuccessAfterTheNetworkReturnsLandsInTheHistoryAndOnThePasteboardOnly) {
    const std::string key = test::offlineQueueKey();
    storeKey(key);
    // Stored before the queue is made. The server's "hello wrold" has to come out as "hello world"
    // in both the history and the pasted text, which shows that replacements also apply to queued
    // items.
    defaults_->setData(
        OfflineTranscriptionQueue::replacementsKey,
        toJson(
            std::vector<Replacement>{
                {.id = platform::Uuid::random(), .match = "wrold", .replacement = "world", .provenance = std::nullopt}})
            .dump());
    setTranscriptionReply({.status = 200, .body = R"({"text":"hello wrold"})"});
    // A 503 to the first probe makes the queue start offline.
    setProbeReply({.status = 503});
    makeQueue();
    const fs::path recording = home_.path() / "recording.m4a";
    test::writeFile(recording, test::offlineQueueRecording("the recording's bytes"));
    ASSERT_TRUE(enqueueAndWait(recording, false));
    ASSERT_EQ(queue_->pendingCount(), 1u);
    // Queueing alone already adds a history entry. This copy is kept to show later that the
    // success adds a second entry and leaves the first as it was.
    const TranscriptionEntry queued = history_->entries().at(0);

    // Offline, neither the timer nor the new item started anything.
    advance(10s);
    EXPECT_TRUE(transcriptionRequests().empty());
    EXPECT_EQ(queue_->pendingCount(), 1u);

    // From here the next probe gets an answer, and that alone must start the upload: nothing is
    // enqueued again.
    setProbeReply({.status = 404});
    advance(10s);
    EXPECT_EQ(logCount("Network connection restored, processing offline queue", "INFO"), 1u);
    const auto requests = transcriptionRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/openai/v1/audio/transcriptions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + key);
    EXPECT_NE(requests[0].body.find("the recording's bytes"), std::string::npos);

    // The newest entry comes first: index 0 is the success and index 1 the entry made when the
    // item was queued.
    ASSERT_EQ(history_->entries().size(), 2u);
    const TranscriptionEntry& done = history_->entries()[0];
    EXPECT_EQ(done.text, "hello world");
    EXPECT_EQ(done.status, TranscriptionStatus::success);
    EXPECT_TRUE(done.queuedWhileOffline);
    EXPECT_EQ(done.service, "Groq");
    EXPECT_EQ(done.model, std::nullopt);
    EXPECT_EQ(done.apiKeyPrefix, std::nullopt);
    EXPECT_EQ(history_->entries()[1], queued);
    EXPECT_EQ(pasted_, std::vector<std::string>{"hello world"});
    EXPECT_TRUE(queue_->queuedItems().empty());
    EXPECT_TRUE(fileItems().empty());
    // The queue's own copy of the audio goes with the item, while the user's recording, checked
    // next, keeps its bytes.
    EXPECT_TRUE(fs::is_empty(audioFolder()));
    EXPECT_EQ(test::readFile(recording), test::offlineQueueRecording("the recording's bytes"));

    // Online again: no second restore.
    advance(10s);
    EXPECT_EQ(logCount("Network connection restored"), 1u);

    // The key went only into the request's header: nowhere in the home's
    // files (queue, preferences, history, log).
    const test::SecretCanary canary({key});
    const auto findings = canary.scanFolder(home_.path());
    EXPECT_TRUE(findings.empty()) << test::SecretCanary::describe(findings);
    // Looks at probes as well as uploads. Only the Authorization line is cut out, up to its line
    // end, so a key in the target, another header or the body would still be found. A request
    // without that header is scanned whole.
    for (const auto& request : server_->requests()) {
        std::string withoutAuthorization = request.raw();
        if (const auto at = withoutAuthorization.find("Authorization: "); at != std::string::npos)
            withoutAuthorization.erase(at, withoutAuthorization.find("\r\n", at) - at);
        const auto sent = canary.scanText(withoutAuthorization, request.requestLine());
        EXPECT_TRUE(sent.empty()) << test::SecretCanary::describe(sent);
    }
}

// The timer fires 10 seconds after the queue is made. A last attempt at second 1 is then 9 seconds
// old and has to wait, while one at second 0 is exactly 10 seconds old and is taken, so the limit
// itself counts as due.
TEST_F(OfflineQueueAttemptTest, AnItemIsDueTenSecondsAfterItsLastAttemptStarted) {
    struct Row {
        std::string name;
        // The stored failed item's last attempt, in seconds after the queue is made.
        double lastAttempt;
        bool pendingBehind;
        // The audio text expected in the upload; nullopt means that no upload may happen.
        std::optional<std::string> uploaded;
    };
    const Row rows[] = {
        {"9 seconds before the timer fires: not due", 1, false, std::nullopt},
        {"10 seconds: due", 0, false, "failed-one"},
        {"a pending item behind one not yet due goes first", 1, true, "pending-one"},
    };
    storeKey(test::offlineQueueKey());
    // The upload is refused, so the attempted item stays in the queue and adds no success to the
    // history.
    setTranscriptionReply({.status = 400});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the queue file and audio copies of the row before, so that only this row's items
        // load.
        fs::remove_all(folder());
        // The server keeps its requests across rows, so each row counts only what came after this
        // point.
        const std::size_t before = transcriptionRequests().size();
        QueuedTranscription failed = storedItem(Status::failed, 0, "failed-one");
        failed.retryCount = 1;
        // Measured from the test's clock, which the earlier rows have already moved on. The value
        // is therefore relative to this row's queue.
        failed.lastAttemptDate = now().adding(row.lastAttempt);
        std::vector<QueuedTranscription> items{failed};
        if (row.pendingBehind) items.push_back(storedItem(Status::pending, 0, "pending-one"));
        writeQueueFile(items);
        makeQueue();
        advance(10s);
        const auto requests = transcriptionRequests();
        ASSERT_EQ(requests.size() - before, row.uploaded ? 1u : 0u);
        if (row.uploaded) {
            EXPECT_NE(requests.back().body.find(*row.uploaded), std::string::npos);
        }
        if (row.pendingBehind) {
            // Still 1: the item that was not due was passed over, not attempted and failed again.
            EXPECT_EQ(attemptItem(failed.id)->retryCount, 1);
        }
        queue_.reset();
    }
}

// One item is refused until its attempts run out. The failures in between are only logged; the
// history hears of the item once, at the end.
TEST_F(OfflineQueueAttemptTest, FiveFailedAttemptsGiveOneFailedEntry) {
    storeKey(test::offlineQueueKey());
    setTranscriptionReply({.status = 400});
    const QueuedTranscription item = storedItem(Status::pending);
    writeQueueFile({item});
    makeQueue();
    // Long enough for one attempt too many: with ten seconds between attempts and the first at
    // second 10, a sixth would fall on second 60. Exactly five requests therefore show that the
    // queue has stopped.
    advance(60s);
    EXPECT_EQ(transcriptionRequests().size(), 5u);
    EXPECT_EQ(logCount("Failed to process queued transcription: ", "ERROR"), 5u);
    EXPECT_EQ(logCount("Max retries reached for queued item", "ERROR"), 1u);
    ASSERT_EQ(history_->entries().size(), 1u);
    EXPECT_EQ(history_->entries()[0].text, "[Transcription failed after 5 attempts]");
    EXPECT_EQ(history_->entries()[0].status, TranscriptionStatus::failed);
    EXPECT_TRUE(history_->entries()[0].queuedWhileOffline);
    EXPECT_EQ(history_->entries()[0].service, "Groq");
    EXPECT_EQ(queue_->failedCount(), 1u);
    // The item is not thrown away after its last attempt: the file keeps it as failed with its
    // full count.
    const auto stored = fileItems();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, Status::failed);
    EXPECT_EQ(stored[0].retryCount, 5);
    EXPECT_TRUE(pasted_.empty());
}

TEST_F(OfflineQueueAttemptTest, AMissingCopyFailsForGoodWithoutARequestAndTheNextGoesAtOnce) {
    storeKey(test::offlineQueueKey());
    // Passing nullopt writes no audio, so the item names a copy that does not exist.
    const QueuedTranscription lost = storedItem(Status::pending, 0, std::nullopt);
    const QueuedTranscription next = storedItem(Status::pending, 0, "next-audio");
    writeQueueFile({lost, next});
    makeQueue();
    // Time for a single firing of the timer. The next item's upload within it shows that the lost
    // one did not use up the turn.
    advance(10s);
    EXPECT_EQ(logCount("Audio file not found for queued item: " + lost.audioFilePath, "ERROR"), 1u);
    ASSERT_EQ(transcriptionRequests().size(), 1u);
    EXPECT_NE(transcriptionRequests()[0].body.find("next-audio"), std::string::npos);
    const auto stored = fileItems();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, lost.id);
    EXPECT_EQ(stored[0].status, Status::failed);
    // The count jumps straight to the limit instead of rising by one, so later firings do not pick
    // the item up again.
    EXPECT_EQ(stored[0].retryCount, OfflineTranscriptionQueue::maxRetries);
    ASSERT_EQ(history_->entries().size(), 1u) << "only the success of the next";
    EXPECT_EQ(pasted_.size(), 1u);
}

// Holds the first upload at the server, removes its item and only then lets the answer through.
// The late success must leave no trace, and the second item must still get its turn.
TEST_F(OfflineQueueAttemptTest, AnItemRemovedDuringItsAttemptDropsTheOutcomeAndTheNextStarts) {
    storeKey(test::offlineQueueKey());
    const QueuedTranscription first = storedItem(Status::pending, 0, "first-audio");
    const QueuedTranscription second = storedItem(Status::pending, 0, "second-audio");
    writeQueueFile({first, second});
    makeQueue();
    holdTranscriptions();
    // Not advance(), which waits until no attempt is running and could not return while the upload
    // is held.
    scheduler_.advance(10s);
    platform::MainQueue::drain();
    // The probes so far plus one: the extra request is the held upload, so the removal below
    // really falls within the attempt.
    ASSERT_TRUE(server_->waitForRequests(probeRequests() + 1));
    ASSERT_TRUE(queue_->isProcessing());
    queue_->removeItem(first.id);
    release();
    settle();
    // Both items were uploaded, yet the history and the pasteboard below each hold one result,
    // that of the second.
    ASSERT_EQ(transcriptionRequests().size(), 2u);
    EXPECT_NE(transcriptionRequests()[1].body.find("second-audio"), std::string::npos);
    EXPECT_EQ(history_->entries().size(), 1u) << "the removed item's outcome is dropped";
    EXPECT_EQ(pasted_.size(), 1u);
    EXPECT_TRUE(queue_->queuedItems().empty());
}

// A key in the environment counts only when the store holds an entry, even an empty one. Without
// an entry, or with one of the wrong form, nothing is sent.
TEST_F(OfflineQueueAttemptTest, OnlyAStoredKeyMakesAClient) {
    struct Row {
        std::string name;
        // The word "stored" is a marker that is replaced by a generated key below. Any other text,
        // the empty one included, is stored as it stands, and nullopt removes the entry.
        std::optional<std::string> stored;
        bool environmentKey;
        // Whose key the request carries: "stored", "environment", or none.
        std::optional<std::string> sent;
    };
    const Row rows[] = {
        {"no stored key, a key in the environment: no client", std::nullopt, true, std::nullopt},
        {"an empty stored key and a key in the environment", "", true, "environment"},
        {"a stored key", "stored", false, "stored"},
        {"a stored key of the wrong form", "not-a-key", false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder());
        // Removes the log too, so that the expected single error line is counted for this row
        // alone.
        fs::remove_all(appSupport());
        const std::string storedKey = test::offlineQueueKey(), environmentKey = test::offlineQueueKey();
        storeKey(row.stored == "stored" ? std::optional(storedKey) : row.stored);
        const std::size_t before = transcriptionRequests().size();
        const QueuedTranscription item = storedItem(Status::pending);
        writeQueueFile({item});
        OfflineTranscriptionQueue::Options options;
        // Without this, makeQueue sets an empty map, so a key in the environment of the test
        // program itself cannot change a row.
        if (row.environmentKey) options.environment = platform::EnvironmentMap{{"PARVOX_GROQ_API_KEY", environmentKey}};
        makeQueue(std::move(options));
        advance(10s);
        const auto requests = transcriptionRequests();
        if (!row.sent) {
            EXPECT_EQ(requests.size(), before);
            EXPECT_EQ(logCount("No valid API key for processing offline queue", "ERROR"), 1u);
            // The item was already marked as processing when the key turned out to be missing, and
            // the file keeps that mark although the queue is no longer at work.
            EXPECT_EQ(fileItems().at(0).status, Status::processing);
            EXPECT_FALSE(queue_->isProcessing());
        } else {
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(requests.back().header("Authorization"),
                      "Bearer " + (*row.sent == "stored" ? storedKey : environmentKey));
        }
        queue_.reset();
    }
}

}  // namespace
}  // namespace sayloom
