#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Settings/FeatureFlags.hpp"
#include "TempHome.hpp"
#include "TranscriptionAPI/AudioTranscriptionAPI.hpp"

namespace sayloom::test {

/// A key of the provider's form: "gsk_" and `length` characters in all, the
/// rest made from `seed` so that keys differ.
std::string groqKey(char seed, std::size_t length = 40);

/// One line of app.log: its level tag and its message.
struct LogLine {
    std::string level;
    std::string message;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};
std::ostream& operator<<(std::ostream& out, const LogLine& line);

/// Collects the one outcome of a call and where it arrived.
class Outcome {
public:
    AudioTranscriptionAPI::Completion completion() {
        return [this](TranscriptionResult result) {
            std::lock_guard lock(mutex_);
            ++calls_;
            thread_ = std::this_thread::get_id();
            onMainThread_ = onMainThread_ || platform::isMainThread();
            result_.emplace(std::move(result));
            arrived_.notify_all();
        };
    }
    bool arrived() const {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }
    /// The outcome; the limit is a safety net for a broken test, not a measurement.
    TranscriptionResult wait() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return result_.has_value(); })) {
            ADD_FAILURE() << "no completion";
            return TranscriptionResult::success("<none>");
        }
        return *result_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::thread::id thread() const {
        std::lock_guard lock(mutex_);
        return thread_;
    }
    /// Whether any completion ran on the main thread.
    bool onMainThread() const {
        std::lock_guard lock(mutex_);
        return onMainThread_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<TranscriptionResult> result_;
    int calls_ = 0;
    std::thread::id thread_;
    bool onMainThread_ = false;
};

/// A private home with the application's folders, its own preferences, flags,
/// keychain and a manual clock, from which clients are made.
class GroqClientTest : public ::testing::Test {
protected:
    GroqClientTest();

    /// A client over this fixture's parts; what `options` sets wins. The
    /// environment is empty unless `options` gives one, so the test run's own
    /// variables never reach the pool.
    std::shared_ptr<GroqAPI> makeClient(GroqAPI::Options options);

    /// The lines app.log gained since `logMark()` was taken.
    std::size_t logMark() const;
    std::vector<LogLine> logSince(std::size_t mark) const;
    std::filesystem::path logFile() const;

    void enableHistory();

    TempHome home_;
    platform::ManualScheduler scheduler_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::unique_ptr<FeatureFlags> flags_;
};

}  // namespace sayloom::test
