// A process killed at any moment of its saves leaves a queue file that loads.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "JSON/JSONCoding.hpp"
#include "OfflineQueue/QueuedTranscription.hpp"
#include "OfflineQueueFixture.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OfflineQueueCrash, AProcessKilledWhileItEnqueuesAlwaysLeavesAWholeFile) {
    test::TempHome home;
    const fs::path folder = home.path() / "queue";
    const fs::path recording = home.path() / "recording.m4a";
    const fs::path marker = home.path() / "started";
    test::writeFile(recording, test::offlineQueueRecording(std::string(4096, 'a')));
    const platform::EnvironmentMap environment = {{"HOME", home.path().string()},
                                                  {"SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string()}};
    fs::create_directories(home.path() / "prefs");
    std::size_t loaded = 0;
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove(marker);
        auto peer = platform::ChildProcess::launch(
            {.program = OFFLINE_QUEUE_PEER,
             .arguments = {folder.string(), recording.string(), (home.path() / "prefs" / "domain.json").string(),
                           marker.string()},
             .environment = environment});
        // The limit is a safety net for a broken peer, not a measurement.
        for (int wait = 0; wait < 6000 && !fs::exists(marker) && !peer->exitStatus(); ++wait)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(fs::exists(marker)) << "the peer never enqueued";
        // Killed at a different point of its loop each run.
        std::this_thread::sleep_for(std::chrono::milliseconds(run % 7 * 3));
        peer->kill();
        peer->waitForExit();

        auto bytes = platform::readRegularFile(folder / "queue.json");
        ASSERT_TRUE(std::holds_alternative<std::string>(bytes));
        std::vector<QueuedTranscription> items;
        ASSERT_NO_THROW(items = decodeQueuedTranscriptions(std::get<std::string>(bytes)));
        EXPECT_FALSE(items.empty());
        loaded = items.size();
    }
    EXPECT_GT(loaded, 0u);
    // Every start loaded the file the run before left: none was set aside.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace sayloom
