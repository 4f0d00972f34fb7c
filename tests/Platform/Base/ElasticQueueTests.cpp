/*
 * Tests a task queue from outside, through counters that its tasks share with the test: growth
 * while tasks block, a cap on threads, tasks still pending at destruction, and synchronous calls.
 * The asynchronous tasks capture the test's locals by reference, so each test waits for the full
 * count before it returns. Those waits have a time limit, so a lost task shows as a failed check.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "Base/ElasticQueue.hpp"

namespace sayloom::platform {
namespace {

TEST(ElasticQueueTest, GrowsSoThatBlockedTasksNeverHoldBackOthers) {
    // Every task waits until all of them have started: only a queue that gives
    // each its own thread gets them all through.
    constexpr int tasks = 150;
    ElasticQueue queue("test.elastic");
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    int finished = 0;
    for (int i = 0; i < tasks; ++i) {
        queue.async([&] {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            // Waiting gives up the mutex, which lets the next task raise the count. The last task
            // finds 150 already reached and does not sleep.
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == tasks; });
            ++finished;
            cv.notify_all();
        });
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == tasks; }));
    EXPECT_EQ(started, tasks);
}

TEST(ElasticQueueTest, CapsItsThreadsAndStillRunsEverything) {
    ElasticQueue queue("test.capped", 3);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
        queue.async([&] {
            int now = ++running;
            int seen = most.load();
            // A failed exchange reloads `seen`: with `now` 2 and `most` raised to 3 meanwhile, the
            // loop stops and keeps the 3.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            --running;
            ++done;
        });
    }
    for (int i = 0; i < 1000 && done.load() < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), 200);
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(queue.threadCount(), 3u);
}

TEST(ElasticQueueTest, TasksSentBeforeDestructionStillRun) {
    // Declared outside the block so that the counter outlives the queue, whose tasks may still be
    // running then.
    std::atomic<int> done{0};
    {
        ElasticQueue queue("test.teardown", 2);
        for (int i = 0; i < 50; ++i)
            queue.async([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++done;
            });
    }
    for (int i = 0; i < 2000 && done.load() < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), 50);
}

TEST(ElasticQueueTest, SyncRunsOnTheQueueAndCarriesExceptions) {
    ElasticQueue queue("test.sync");
    bool onQueue = false;
    queue.sync([&] { onQueue = queue.isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("x"); }), std::runtime_error);
}

}  // namespace
}  // namespace sayloom::platform
