#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sayloom::platform {

using Task = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

/// Where work can be sent. Serial queues, the shared pool and the main queue all
/// take work this way, so a component can be handed any of them.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void async(Task task) = 0;
    virtual void asyncAfter(Duration delay, Task task) = 0;
    /// Runs the task and waits for it, passing on what it throws. Calling it from
    /// the executor's own thread runs the task at once instead of deadlocking.
    void sync(const Task& task);
    virtual bool isCurrent() const = 0;
};

/// A serial queue on its own thread: tasks run one at a time, in the order they
/// were sent (delayed ones when their time has come).
class DispatchQueue : public Executor {
public:
    explicit DispatchQueue(std::string label);
    ~DispatchQueue() override;  // runs what is already due, then joins
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    void async(Task task) override;
    void asyncAfter(Duration delay, Task task) override;
    bool isCurrent() const override;
    const std::string& label() const { return label_; }

    /// The shared pool for short concurrent work. What it still holds when the
    /// program ends is dropped: work whose result must not be lost then (the
    /// finish of a file somebody keeps) goes on a queue of its own.
    static Executor& global();

private:
    struct State;
    static void run(std::shared_ptr<State> state);

    std::string label_;
    // Shared with the queue's thread, so that a queue released by one of its own
    // tasks can let its thread finish safely.
    std::shared_ptr<State> state_;
    std::thread::id threadId_;
};

/// A pool of threads that run tasks concurrently. It holds at most `threads`
/// of them (0: max(4, cores)), each started when a task finds no idle one, so
/// a pool the program makes early but seldom uses costs its start no threads.
class ConcurrentQueue : public Executor {
public:
    explicit ConcurrentQueue(std::string label, unsigned threads = 0);
    /// Stops the pool (`stop`).
    ~ConcurrentQueue() override;
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    void async(Task task) override;
    void asyncAfter(Duration delay, Task task) override;
    bool isCurrent() const override;

    /// Asks the running tasks to end early (`currentTaskShouldStop`), waits for
    /// them, and drops those still waiting unrun, so that the end of the
    /// process (the shared pool stops then) waits for no queued work. Work sent
    /// afterwards is kept and never run. Not from one of the pool's own tasks,
    /// unless that task is the last to use the pool.
    void stop();

    /// True in a task of a pool that is going away: work that takes long (an
    /// export of a long recording) asks between its steps and gives up, as
    /// nobody will take its result. False on any other thread.
    static bool currentTaskShouldStop();

private:
    void run();

    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Task> tasks_;  // FIFO: taken from the front
    std::size_t head_ = 0;
    bool stopping_ = false;
    std::atomic<bool> stopRequested_ = false;  // stopping_, readable by the running tasks
    unsigned maximumThreads_;
    unsigned idleThreads_ = 0;              // guarded by mutex_: waiting for a task
    std::vector<std::thread> threads_;      // guarded by mutex_ while it grows
    std::unique_ptr<DispatchQueue> timer_;  // holds delayed tasks until they are due
};

/// The process's main loop. In the tool and in tests it is a run loop that the
/// owner pumps on the thread that called `MainQueue::adoptCurrentThread()` (the
/// first thread to touch it otherwise). The application installs its own event
/// loop through `setBackend`.
class MainQueue {
public:
    class Backend {
    public:
        virtual ~Backend() = default;
        virtual void post(Task task) = 0;
        virtual void postAfter(Duration delay, Task task) = 0;
    };

    static Executor& shared();
    /// Makes the calling thread the main thread.
    static void adoptCurrentThread();
    /// Hands the queue to another loop (for example Qt's); pending work moves there.
    static void setBackend(std::shared_ptr<Backend> backend);

    /// Work the pumped loop does at each turn besides its tasks: another
    /// loop's sources that answer on the main thread (GLib's). Not run once
    /// a backend has the queue, whose loop turns what it must itself.
    static void alsoPump(std::function<void()> turn);
    /// Runs every task that is due now; returns how many ran.
    static std::size_t drain();
    /// Runs tasks until `done` answers true or the timeout passes; returns `done()`.
    static bool runUntil(const std::function<bool()>& done, Duration timeout);
    /// Runs tasks for the given time.
    static void runFor(Duration duration);
};

bool isMainThread();

}  // namespace sayloom::platform
