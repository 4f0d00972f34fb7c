// What the queue does while its folders change under it: a link swapped in for
// the queue's folder or for "Audio" after the start, and copies made off the
// main thread that a sweep finds before they are listed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OfflineQueueFixture.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = QueuedTranscription::QueueStatus;

// Every entry in `folder` with the bytes of each regular file.
std::map<std::string, std::string> swapFolderTree(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::directory_iterator(folder))
        tree[entry.path().filename().string()] =
            entry.is_regular_file() && !entry.is_symlink() ? test::readFile(entry.path()) : "";
    return tree;
}

using OfflineQueueSwapTest = test::OfflineQueueFixture;

TEST_F(OfflineQueueSwapTest, TheListIsNeverWrittenThroughALinkSwappedInForTheQueuesFolder) {
    // The user's folder that a link in the queue folder's place leads to.
    const fs::path user = home_.path() / "Documents";
    test::writeFile(user / "queue.json", "canary");
    test::writeFile(user / "notes.txt", "mine");
    const auto before = swapFolderTree(user);

    std::vector<QueuedTranscription> items;
    for (std::size_t i = 0; i < OfflineTranscriptionQueue::maxQueueSize; ++i)
        items.push_back(storedItem(Status::pending, 0, std::nullopt));
    writeQueueFile(items);
    setProbeReply({.status = 503});
    makeQueue();
    ASSERT_EQ(queue_->queuedItems().size(), items.size());

    // Another program keeps swapping the folder for a link and back while
    // every removal saves the list.
    std::atomic<bool> stop{false};
    const fs::path aside = folder().parent_path() / "aside";
    std::thread swapper([&] {
        std::error_code error;
        while (!stop) {
            fs::rename(folder(), aside, error);
            if (error) continue;
            fs::create_symlink(user, folder(), error);
            fs::remove(folder(), error);
            fs::rename(aside, folder(), error);
        }
    });
    for (const auto& item : items) queue_->removeItem(item.id);
    stop = true;
    swapper.join();

    EXPECT_EQ(swapFolderTree(user), before);
    EXPECT_TRUE(queue_->queuedItems().empty());
}

TEST_F(OfflineQueueSwapTest, EveryAttemptSendsTheCopyOpenedOnceWhateverTakesAudiosPlace) {
    storeKey(test::offlineQueueKey());
    setTranscriptionReply({.status = 500});
    const QueuedTranscription item = storedItem(Status::pending, 0, test::offlineQueueRecording("the queued words"));
    writeQueueFile({item});
    // A file of the user's under the copy's name, where a link leads.
    const fs::path user = home_.path() / "Documents";
    test::writeFile(user / item.audioFilePath, test::offlineQueueRecording("a foreign file"));
    makeQueue();

    scheduler_.advance(OfflineTranscriptionQueue::processingInterval);
    // The limit is a safety net for a broken test, not a measurement.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !transcriptionRequests().empty(); }, 30s));
    // Between the attempts, "Audio" is moved aside and a link takes its place.
    fs::rename(audioFolder(), folder() / "moved");
    fs::create_symlink(user, audioFolder());
    // The client's retries wait on the manual clock; the limit is a safety
    // net for a broken test, not a measurement.
    for (int step = 0; step < 600 && (transcriptionRequests().size() < 3 || queue_->isProcessing()); ++step) {
        scheduler_.advance(1s);
        platform::MainQueue::runFor(10ms);
    }

    const auto requests = transcriptionRequests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_NE(request.body.find("the queued words"), std::string::npos);
        EXPECT_EQ(request.body.find("a foreign file"), std::string::npos);
    }
    EXPECT_EQ(test::readFile(user / item.audioFilePath), test::offlineQueueRecording("a foreign file"));
}

TEST_F(OfflineQueueSwapTest, NoSweepRemovesACopyMadeOffTheMainThreadBeforeItIsListed) {
    struct Row {
        std::string name;
        // Made before the queue, whose start-up sweep then runs; else the
        // queue's half-hourly sweep runs between the copy and its listing.
        bool copiedBeforeTheQueue;
    };
    const std::vector<Row> rows = {
        {"the start-up sweep of a queue the hand-off makes", true},
        {"the half-hourly sweep", false},
    };
    setProbeReply({.status = 503});
    const fs::path recording = home_.path() / "recording.m4a";
    test::writeFile(recording, test::offlineQueueRecording("the recording"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path queueFolder = home_.path() / row.name / "OfflineQueue";
        OfflineTranscriptionQueue::QueueCopy copy;
        auto copyIn = [&] {
            std::thread([&] {
                copy = OfflineTranscriptionQueue::copyIntoQueue(recording, queueFolder / "Audio");
            }).join();
            ASSERT_TRUE(copy.made()) << copy.failure;
        };
        if (row.copiedBeforeTheQueue) copyIn();
        makeQueue({.folder = queueFolder});
        if (!row.copiedBeforeTheQueue) {
            copyIn();
            advance(OfflineTranscriptionQueue::cleanupInterval);
        }
        ASSERT_TRUE(queue_->offlineMode());
        queue_->enqueueCopy(copy, false);

        ASSERT_EQ(queue_->queuedItems().size(), 1u);
        EXPECT_EQ(queue_->queuedItems()[0].audioFilePath, copy.name);
        EXPECT_TRUE(fs::is_regular_file(queueFolder / "Audio" / copy.name));
        EXPECT_EQ(logCount("Removed orphaned audio file: " + copy.name), 0u);
        EXPECT_EQ(logCount("Audio file queued successfully: " + copy.name, "INFO"), 1u);

        // Listed, it is the queue's like any other: gone with its item.
        queue_->removeItem(queue_->queuedItems()[0].id);
        EXPECT_FALSE(fs::exists(queueFolder / "Audio" / copy.name));
    }
}

}  // namespace
}  // namespace sayloom
