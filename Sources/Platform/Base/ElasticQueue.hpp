#pragma once

#include <memory>
#include <string>

#include "Base/DispatchQueue.hpp"

namespace sayloom::platform {

/// A concurrent queue whose threads grow with the work: a task that finds every
/// thread busy gets a new thread (up to `maxThreads`), and threads that stay idle
/// for `idleTimeout` end. Meant for work that blocks for long stretches (a
/// connection waiting on a silent peer), where a fixed pool would let a few
/// blocked tasks hold back all the others.
///
/// Destroying the queue does not wait: the tasks already sent still run to their
/// end on their threads, which then finish on their own.
class ElasticQueue : public Executor {
public:
    explicit ElasticQueue(std::string label, std::size_t maxThreads = 512,
                          Duration idleTimeout = std::chrono::seconds(5));
    ~ElasticQueue() override;
    ElasticQueue(const ElasticQueue&) = delete;
    ElasticQueue& operator=(const ElasticQueue&) = delete;

    void async(Task task) override;
    void asyncAfter(Duration delay, Task task) override;
    bool isCurrent() const override;

    const std::string& label() const;
    /// Threads alive at the moment (busy or idle).
    std::size_t threadCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<DispatchQueue> timer_;  // holds delayed tasks until they are due
    std::mutex timerMutex_;
};

}  // namespace sayloom::platform
