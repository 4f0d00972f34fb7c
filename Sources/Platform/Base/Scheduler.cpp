/*
 * Runs tasks on executors after a delay, either in real time or on a clock moved by hand. Both
 * schedulers share an atomic flag between the task and its Handle, so cancelling removes nothing:
 * the task is skipped when its turn comes. The manual one keeps its entries under a mutex, and
 * advance hands them out.
 */
#include "Base/Scheduler.hpp"

#include <algorithm>
#include <atomic>

namespace sayloom::platform {

Scheduler& Scheduler::system() {
    // Never destroyed: a thread that outlives `main` may still schedule work.
    static auto* scheduler = new SystemScheduler;
    return *scheduler;
}

Scheduler::Handle SystemScheduler::schedule(Duration delay, Executor& executor, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    executor.asyncAfter(delay, [cancelled, task = std::move(task)] {
        if (!*cancelled) task();
    });
    return Handle(cancelled);
}

Scheduler::TimePoint ManualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Scheduler::Handle ManualScheduler::schedule(Duration delay, Executor& executor, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero, and the sequence number keeps tasks due at the same time in
    // scheduling order. The executor is held by pointer, so it must live until its entry is handed
    // over.
    entries_.push_back(
        Entry{now_ + std::max(delay, Duration::zero()), sequence_++, &executor, std::move(task), cancelled});
    return Handle(cancelled);
}

void ManualScheduler::advance(Duration by) {
    TimePoint target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + by;
    }
    for (;;) {
        Entry next;
        {
            // The earliest entry is sought afresh each round, and the lock is dropped before the
            // hand-over, so a task run inline may schedule more. When advancing 10 s, a task at 3
            // s that adds one 4 s later gets it run at 7 s, in the same call.
            std::lock_guard lock(mutex_);
            auto it = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
            });
            if (it == entries_.end() || it->due > target) {
                now_ = target;
                return;
            }
            next = std::move(*it);
            entries_.erase(it);
            now_ = std::max(now_, next.due);
        }
        if (!*next.cancelled) {
            auto cancelled = next.cancelled;
            next.executor->async([cancelled, task = std::move(next.task)] {
                // Checked again, as the task may be cancelled while it waits in the executor.
                if (!*cancelled) task();
            });
        }
    }
}

std::size_t ManualScheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace sayloom::platform
