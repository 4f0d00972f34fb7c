#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Base/DispatchQueue.hpp"

namespace sayloom::platform {

/// Time as components that wait see it. The real one follows the steady clock and
/// the queues; the manual one lets tests run 45-second limits and 30-minute
/// sweeps instantly.
class Scheduler {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    /// Cancels its task when `cancel()` is called; a handle that is let go does not.
    class Handle {
    public:
        Handle() = default;
        explicit Handle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
        void cancel() {
            if (cancelled_) *cancelled_ = true;
        }

    private:
        std::shared_ptr<std::atomic<bool>> cancelled_;
    };

    virtual ~Scheduler() = default;
    virtual TimePoint now() const = 0;
    /// Runs `task` on `executor` once `delay` has passed.
    virtual Handle schedule(Duration delay, Executor& executor, Task task) = 0;

    static Scheduler& system();
};

class SystemScheduler final : public Scheduler {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    Handle schedule(Duration delay, Executor& executor, Task task) override;
};

/// Time stands still until `advance` moves it; due tasks are then sent to their
/// executors in time order.
class ManualScheduler final : public Scheduler {
public:
    TimePoint now() const override;
    Handle schedule(Duration delay, Executor& executor, Task task) override;
    void advance(Duration by);
    std::size_t pendingCount() const;

private:
    struct Entry {
        TimePoint due;
        std::uint64_t sequence;
        Executor* executor;
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    mutable std::mutex mutex_;
    TimePoint now_{};
    std::uint64_t sequence_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace sayloom::platform
