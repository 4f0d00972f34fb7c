#pragma once

// What reached a live transcriber's delegate, for the tests of live dictation.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Cloud/GroqLiveTranscriber.hpp"

namespace sayloom::test {

/// What reached the delegate, in order.
class LiveRecordingDelegate : public GroqLiveTranscriberDelegate {
public:
    struct Event {
        std::string text{};   // of a transcript
        std::string error{};  // of a failure
        bool onMainThread = false;
        friend bool operator==(const Event& a, const Event& b) { return a.text == b.text && a.error == b.error; }
    };

    void groqLiveTranscriber(GroqLiveTranscriber&, const std::string& didReceiveTranscript) override {
        add({.text = didReceiveTranscript, .onMainThread = platform::isMainThread()});
    }
    void groqLiveTranscriber(GroqLiveTranscriber&, const std::exception& didFailWithError) override {
        add({.error = didFailWithError.what(), .onMainThread = platform::isMainThread()});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    /// Waits for `count` events; the limit is a safety net, not a measurement.
    bool waitFor(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return events_.size() >= count; });
    }

private:
    void add(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

inline std::ostream& operator<<(std::ostream& out, const LiveRecordingDelegate::Event& event) {
    return out << (event.error.empty() ? "text: " + event.text : "error: " + event.error);
}

}  // namespace sayloom::test
