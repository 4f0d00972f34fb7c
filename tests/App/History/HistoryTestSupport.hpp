/*
 * Gives history tests a fixture in which storage, time and the main queue are under the test's
 * control. SetUp installs a private environment and opens the preferences on it; stores made by
 * the fixture share those preferences, the manual scheduler and the settable clock.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Base/DispatchQueue.hpp"
#include "Base/Paths.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom::test {

/// A private home with the application's preferences domain in it, a manual
/// scheduler for the hourly cleanup and a wall clock the test sets.
class HistoryTest : public ::testing::Test {
protected:
    static constexpr double day = 86400;

    void SetUp() override {
        // Makes the test's thread the main one, so that drain() can run queued work right here.
        platform::MainQueue::adoptCurrentThread();
        AppEnvironment::install(home.environment());
        paths = platform::Paths::from(home.environment());
        defaults.emplace(platform::UserDefaults::applicationDomain, paths);
    }
    void TearDown() override {
        // Runs leftover work while the private environment is still installed.
        platform::MainQueue::drain();
        AppEnvironment::install(nullptr);
    }

    // The clock reads `now` at each call, so changing it also affects existing stores. A store
    // must not use its clock after the fixture is gone.
    std::shared_ptr<TranscriptionHistoryStore> makeStore() {
        return TranscriptionHistoryStore::create({
            .userDefaults = *defaults,
            .appSupportDirectory = appSupport(),
            .scheduler = scheduler,
            .clock = [this] { return now; },
        });
    }

    std::filesystem::path appSupport() const { return paths.defaultAppSupportDirectory; }

    // Bypasses the store, so a test can plant any content, malformed bytes included.
    void storeBytes(const std::string& bytes) { defaults->setData(TranscriptionHistoryStore::storageKey, bytes); }
    std::optional<std::string> storedBytes() const { return defaults->data(TranscriptionHistoryStore::storageKey); }

    /// One hour of the manual scheduler, and the main-queue work it released.
    void passOneHour() {
        scheduler.advance(std::chrono::hours(1));
        platform::MainQueue::drain();
    }

    /// The application's log so far.
    std::string log() const {
        auto file = appSupport() / "Logs" / "app.log";
        return std::filesystem::exists(file) ? readFile(file) : "";
    }

    TempHome home;
    platform::Paths paths;
    // Empty until SetUp has worked out the paths it needs.
    std::optional<platform::UserDefaults> defaults;
    platform::ManualScheduler scheduler;
    platform::Date now{787'654'321.5};
};

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// or the search would never move forward.
inline std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

}  // namespace sayloom::test
