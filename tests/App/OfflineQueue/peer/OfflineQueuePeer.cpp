// Enqueues one recording again and again into a queue folder until it is
// killed, so that a test can end it at any moment of a save.
//
// offline-queue-peer <queue folder> <recording> <preferences file> <started marker>
// The run's environment names the application-support folder (for the log).

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Base/DispatchQueue.hpp"
#include "Base/Environment.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Net/HttpSession.hpp"
#include "OfflineQueue/OfflineTranscriptionQueue.hpp"
#include "Support/AppEnvironment.hpp"

namespace {}  // namespace

int main(int argc, char** argv) {
    using namespace sayloom;
    if (argc != 5) return 2;
    const std::filesystem::path folder = argv[1], recording = argv[2], preferences = argv[3], marker = argv[4];
    platform::MainQueue::adoptCurrentThread();
    AppEnvironment::install(platform::processEnvironment());

    platform::UserDefaults defaults(platform::UserDefaults::applicationDomain, preferences);
    platform::ManualScheduler scheduler;  // no timer ever fires
    auto history = TranscriptionHistoryStore::create(
        {.userDefaults = defaults, .appSupportDirectory = preferences.parent_path(), .scheduler = scheduler});
    // Nobody listens on port 1: the first probe finds the network gone, so
    // the items stay pending.
    auto queue = OfflineTranscriptionQueue::create({.folder = folder,
                                                    .scheduler = &scheduler,
                                                    .session = platform::HttpSession::make({}),
                                                    .serviceRoot = "http://127.0.0.1:1",
                                                    .historyStore = history.get(),
                                                    .groqAPIKey = [] { return std::optional<std::string>(); },
                                                    .userDefaults = &defaults});
    if (!platform::MainQueue::runUntil([&] { return queue->offlineMode(); }, std::chrono::seconds(30))) return 3;
    bool announced = false;
    for (;;) {
        // The copy is made off the main thread; the next waits for this one.
        bool done = false;
        queue->enqueue(recording, false, [&](bool) { done = true; });
        if (!platform::MainQueue::runUntil([&] { return done; }, std::chrono::seconds(30))) return 4;
        if (!announced) std::ofstream(marker) << "started\n";
        announced = true;
    }
}
