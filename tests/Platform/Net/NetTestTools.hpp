#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Net/HttpSession.hpp"

namespace sayloom::test {

/// Collects the completions of requests on one session: what each received,
/// how often, and whether it ran on the session's callback queue.
class Completions {
public:
    explicit Completions(platform::HttpSession& session) : queue_(&session.callbackQueue()) {}

    /// The completion for request number `index`.
    platform::HttpCompletion slot(std::size_t index);
    /// Waits until `count` completions have run (a safety net, not a measurement).
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60));

    struct Entry {
        std::size_t index;
        platform::HttpResult result;
        bool onCallbackQueue;
        bool onMainThread;
    };
    std::vector<Entry> entries() const;
    /// The one result of request `index` (fails the test unless there is exactly one).
    platform::HttpResult only(std::size_t index) const;

private:
    platform::Executor* queue_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

}  // namespace sayloom::test
