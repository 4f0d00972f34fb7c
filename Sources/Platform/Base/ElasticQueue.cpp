/*
 * Runs tasks on detached threads that are started on demand and end after idling. The queue object
 * and its threads meet in one shared State: async pushes a task under the mutex and then wakes a
 * waiting thread or starts one, while work takes tasks from the front until it times out or the
 * queue stops. Each thread holds its own reference to the State, so tasks still queued at
 * destruction run after the queue object is gone. Delayed tasks wait in a timer queue, made at
 * first use, and come back through async.
 */
#include "Base/ElasticQueue.hpp"

#include <deque>
#include <exception>
#include <system_error>
#include <thread>

namespace sayloom::platform {

struct ElasticQueue::State {
    std::string label;
    std::size_t maxThreads;
    Duration idleTimeout;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    // Raised by async before the thread exists, so that senders racing each other cannot go past
    // maxThreads together.
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

namespace {

thread_local const ElasticQueue::State* currentState = nullptr;

void work(const std::shared_ptr<ElasticQueue::State>& state) {
    currentState = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
        // Stopping counts only once no task is left, which is how queued work outlives the queue.
        // The loop also absorbs spurious wakes, and a timeout that coincides with a new task takes
        // the task.
        while (state->tasks.empty()) {
            if (state->stopping) {
                --state->threads;
                return;
            }
            ++state->idle;
            auto status = state->wake.wait_for(lock, state->idleTimeout);
            --state->idle;
            if (status == std::cv_status::timeout && state->tasks.empty()) {
                --state->threads;
                return;
            }
        }
        Task task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // release captures outside the lock
        lock.lock();
    }
}

}  // namespace

ElasticQueue::ElasticQueue(std::string label, std::size_t maxThreads, Duration idleTimeout)
    : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
    state_->idleTimeout = idleTimeout;
}

ElasticQueue::~ElasticQueue() {
    {
        std::lock_guard lock(timerMutex_);
        timer_.reset();  // delayed tasks that are not due yet are dropped
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
}

void ElasticQueue::async(Task task) {
    bool spawn = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
        // More queued tasks than waiting threads: nobody would pick this one up soon.
        if (state_->tasks.size() > state_->idle && state_->threads < state_->maxThreads) {
            // The new task is already counted: with 2 idle threads, a second queued task gives 2 >
            // 2 and wakes one, a third gives 3 > 2 and starts a thread.
            ++state_->threads;
            spawn = true;
        }
    }
    if (!spawn) {
        state_->wake.notify_one();
        return;
    }
    try {
        std::thread([state = state_] { work(state); }).detach();
    } catch (const std::system_error&) {
        // The system refused a thread: leave the task to the threads there are, or
        // run it here when there are none, so that it is never stranded.
        Task stranded;
        {
            std::lock_guard lock(state_->mutex);
            --state_->threads;
            if (state_->threads == 0 && !state_->tasks.empty()) {
                stranded = std::move(state_->tasks.front());
                state_->tasks.pop_front();
            }
        }
        // Runs without the lock, as the task may itself send work to this queue.
        if (stranded) stranded();
        state_->wake.notify_one();
    }
}

void ElasticQueue::asyncAfter(Duration delay, Task task) {
    if (delay <= Duration::zero()) {
        async(std::move(task));
        return;
    }
    std::lock_guard lock(timerMutex_);
    if (!timer_) timer_ = std::make_unique<DispatchQueue>(state_->label + ".timer");
    timer_->asyncAfter(delay, [this, task = std::move(task)]() mutable { async(std::move(task)); });
}

bool ElasticQueue::isCurrent() const { return currentState == state_.get(); }

const std::string& ElasticQueue::label() const { return state_->label; }

std::size_t ElasticQueue::threadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

}  // namespace sayloom::platform
