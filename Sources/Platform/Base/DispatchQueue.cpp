#include "Base/DispatchQueue.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>

namespace sayloom::platform {

namespace {

thread_local const Executor* currentExecutor = nullptr;

}  // namespace

void Executor::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    async([&] {
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
}

// Named rather than file-local: a member of a class below has one of these
// types, which g++ objects to when files are compiled together.
namespace dispatch_queue_detail {

struct TimedItem {
    std::chrono::steady_clock::time_point due;
    std::uint64_t sequence;
    Task task;
};

bool laterFirst(const TimedItem& a, const TimedItem& b) {
    return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
}

}  // namespace dispatch_queue_detail

using namespace dispatch_queue_detail;

// ---- DispatchQueue ------------------------------------------------------

struct DispatchQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<TimedItem> items;  // a heap ordered by (due, sequence)
    std::uint64_t nextSequence = 0;
    bool stopping = false;
    const DispatchQueue* owner = nullptr;
};

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->owner = this;
    std::thread thread([state = state_] { run(state); });
    threadId_ = thread.get_id();
    thread.detach();  // joined through `stopped` below, or left to finish on its own
}

DispatchQueue::~DispatchQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (std::this_thread::get_id() == threadId_) return;  // the last owner let go from inside a task
    // Wait until the thread has run what is due and left.
    std::unique_lock lock(state_->mutex);
    state_->wake.wait(lock, [&] { return state_->owner == nullptr; });
}

void DispatchQueue::async(Task task) { asyncAfter(Duration::zero(), std::move(task)); }

void DispatchQueue::asyncAfter(Duration delay, Task task) {
    auto due = std::chrono::steady_clock::now() + std::max(delay, Duration::zero());
    {
        std::lock_guard lock(state_->mutex);
        state_->items.push_back(TimedItem{due, state_->nextSequence++, std::move(task)});
        std::push_heap(state_->items.begin(), state_->items.end(), laterFirst);
    }
    state_->wake.notify_all();
}

bool DispatchQueue::isCurrent() const { return currentExecutor == this; }

void DispatchQueue::run(std::shared_ptr<State> state) {
    currentExecutor = state->owner;
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->items.empty() || (state->stopping && state->items.front().due > std::chrono::steady_clock::now())) {
            if (state->stopping) break;  // delayed work that is not due is dropped at teardown
            state->wake.wait(lock);
            continue;
        }
        auto due = state->items.front().due;  // a copy: the heap may grow while we wait
        if (due > std::chrono::steady_clock::now()) {
            state->wake.wait_until(lock, due);
            continue;
        }
        std::pop_heap(state->items.begin(), state->items.end(), laterFirst);
        Task task = std::move(state->items.back().task);
        state->items.pop_back();
        lock.unlock();
        task();
        task = nullptr;  // release captures outside the lock
        lock.lock();
    }
    auto dropped = std::move(state->items);
    state->items.clear();
    state->owner = nullptr;
    currentExecutor = nullptr;
    state->wake.notify_all();
    lock.unlock();
    dropped.clear();  // their captures may call back into other queues
}

Executor& DispatchQueue::global() {
    // Never destroyed: a thread that outlives `main` may still send it work,
    // which then waits unrun. The end of the process stops it where its
    // destructor would have run.
    static auto* pool = [] {
        auto* made = new ConcurrentQueue("global");
        std::atexit([] { static_cast<ConcurrentQueue&>(global()).stop(); });
        return made;
    }();
    return *pool;
}

// ---- ConcurrentQueue ----------------------------------------------------

ConcurrentQueue::ConcurrentQueue(std::string label, unsigned threads)
    : label_(std::move(label)),
      maximumThreads_(threads != 0 ? threads : std::max(4u, std::thread::hardware_concurrency())) {}

ConcurrentQueue::~ConcurrentQueue() { stop(); }

void ConcurrentQueue::stop() {
    std::unique_ptr<DispatchQueue> timer;
    {
        std::lock_guard lock(mutex_);
        timer = std::move(timer_);
    }
    // Outside the lock: a delayed task that falls due meanwhile is sent here.
    timer.reset();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stopRequested_ = true;
    }
    wake_.notify_all();
    // No thread starts once stopping_ is set, so the list is final here.
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

void ConcurrentQueue::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // A woken thread counts as idle until it takes its task: a thread
        // starts only when more tasks wait than idle threads can take.
        if (!stopping_ && tasks_.size() - head_ > idleThreads_ && threads_.size() < maximumThreads_) {
            threads_.emplace_back([this] { run(); });
            return;
        }
    }
    wake_.notify_one();
}

void ConcurrentQueue::asyncAfter(Duration delay, Task task) {
    std::lock_guard lock(mutex_);
    // A stopped pool runs nothing more: the task waits with those it dropped.
    if (stopping_) {
        tasks_.push_back(std::move(task));
        return;
    }
    if (!timer_) timer_ = std::make_unique<DispatchQueue>(label_ + ".timer");
    timer_->asyncAfter(delay, [this, task = std::move(task)]() mutable { async(std::move(task)); });
}

bool ConcurrentQueue::isCurrent() const { return currentExecutor == this; }

bool ConcurrentQueue::currentTaskShouldStop() {
    const auto* pool = dynamic_cast<const ConcurrentQueue*>(currentExecutor);
    return pool && pool->stopRequested_.load();
}

void ConcurrentQueue::run() {
    currentExecutor = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        // A stopping pool starts nothing more: what waits is dropped with it.
        if (stopping_) return;
        if (head_ == tasks_.size()) {
            ++idleThreads_;
            wake_.wait(lock);
            --idleThreads_;
            continue;
        }
        Task task = std::move(tasks_[head_++]);
        if (head_ == tasks_.size()) {
            tasks_.clear();
            head_ = 0;
        } else if (head_ > 1024 && head_ * 2 > tasks_.size()) {
            tasks_.erase(tasks_.begin(), tasks_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

// ---- MainQueue ----------------------------------------------------------

namespace {

const std::thread::id startupThread = std::this_thread::get_id();

class PumpedMainQueue final : public Executor {
public:
    void async(Task task) override { asyncAfter(Duration::zero(), std::move(task)); }

    void asyncAfter(Duration delay, Task task) override {
        std::shared_ptr<MainQueue::Backend> backend;
        {
            std::lock_guard lock(mutex);
            backend = this->backend;
            if (!backend) {
                auto due = std::chrono::steady_clock::now() + std::max(delay, Duration::zero());
                items.push_back(TimedItem{due, sequence++, std::move(task)});
                std::push_heap(items.begin(), items.end(), laterFirst);
            }
        }
        if (backend) {
            if (delay <= Duration::zero())
                backend->post(std::move(task));
            else
                backend->postAfter(delay, std::move(task));
        }
        wake.notify_all();
    }

    bool isCurrent() const override {
        std::lock_guard lock(mutex);
        return std::this_thread::get_id() == mainThread;
    }

    // Runs one due task; false when none is due.
    bool runOne() {
        std::unique_lock lock(mutex);
        if (items.empty() || items.front().due > std::chrono::steady_clock::now()) return false;
        std::pop_heap(items.begin(), items.end(), laterFirst);
        Task task = std::move(items.back().task);
        items.pop_back();
        lock.unlock();
        task();
        return true;
    }

    void waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        auto until = deadline;
        if (!items.empty()) {
            if (items.front().due <= std::chrono::steady_clock::now()) return;
            until = std::min(until, items.front().due);
        }
        wake.wait_until(lock, until);
    }

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::vector<TimedItem> items;
    std::uint64_t sequence = 0;
    std::thread::id mainThread = startupThread;
    std::shared_ptr<MainQueue::Backend> backend;
    std::vector<std::function<void()>> turns;
};

PumpedMainQueue& mainQueue() {
    // Never destroyed: a thread that outlives `main` (one still inside a call
    // to another program) may post to it while the program's statics go.
    static auto* queue = new PumpedMainQueue;
    return *queue;
}

}  // namespace

Executor& MainQueue::shared() { return mainQueue(); }

void MainQueue::adoptCurrentThread() {
    std::lock_guard lock(mainQueue().mutex);
    mainQueue().mainThread = std::this_thread::get_id();
}

void MainQueue::setBackend(std::shared_ptr<Backend> backend) {
    auto& q = mainQueue();
    std::vector<TimedItem> pending;
    {
        std::lock_guard lock(q.mutex);
        q.backend = backend;
        if (backend) pending.swap(q.items);
    }
    std::sort(pending.begin(), pending.end(), [](const TimedItem& a, const TimedItem& b) { return laterFirst(b, a); });
    auto now = std::chrono::steady_clock::now();
    for (auto& item : pending) {
        if (item.due <= now)
            backend->post(std::move(item.task));
        else
            backend->postAfter(item.due - now, std::move(item.task));
    }
}

void MainQueue::alsoPump(std::function<void()> turn) {
    std::lock_guard lock(mainQueue().mutex);
    mainQueue().turns.push_back(std::move(turn));
}

std::size_t MainQueue::drain() {
    std::vector<std::function<void()>> turns;
    {
        std::lock_guard lock(mainQueue().mutex);
        if (!mainQueue().backend) turns = mainQueue().turns;
    }
    for (const auto& turn : turns) turn();
    std::size_t count = 0;
    while (mainQueue().runOne()) ++count;
    return count;
}

bool MainQueue::runUntil(const std::function<bool()>& done, Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        mainQueue().waitUntil(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
    }
}

void MainQueue::runFor(Duration duration) {
    runUntil([] { return false; }, duration);
}

bool isMainThread() { return mainQueue().isCurrent(); }

}  // namespace sayloom::platform
