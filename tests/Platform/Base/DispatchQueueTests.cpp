#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/ProgramLocation.hpp"
#include "Base/Scheduler.hpp"
#include "Base/Signal.hpp"
#include "ExitWhileAThreadWorks.hpp"
#include "TempHome.hpp"

using namespace sayloom::platform;
using namespace std::chrono_literals;

TEST(DispatchQueue, RunsTasksInOrderOnOneThread) {
    std::vector<int> order;
    std::thread::id worker;
    bool sameThread = true;
    {
        DispatchQueue q("test.order");
        for (int i = 0; i < 1000; ++i) {
            q.async([&, i] {
                if (i == 0) worker = std::this_thread::get_id();
                sameThread = sameThread && std::this_thread::get_id() == worker;
                order.push_back(i);
            });
        }
        q.sync([] {});
    }
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(sameThread);
}

TEST(DispatchQueue, SyncFromAnotherQueueWaitsAndPropagatesExceptions) {
    DispatchQueue a("test.a"), b("test.b");
    int value = 0;
    a.sync([&] {
        b.sync([&] {
            EXPECT_TRUE(b.isCurrent());
            EXPECT_FALSE(a.isCurrent());
            value = 42;
        });
    });
    EXPECT_EQ(value, 42);
    EXPECT_THROW(b.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // Sync onto the queue one is already on runs inline instead of deadlocking.
    b.sync([&] { b.sync([&] { value = 7; }); });
    EXPECT_EQ(value, 7);
}

TEST(DispatchQueue, AsyncAfterRunsInDueOrderNotSubmissionOrder) {
    DispatchQueue q("test.after");
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> done{0};
    q.asyncAfter(60ms, [&] {
        std::lock_guard l(m);
        order.push_back(3);
        ++done;
    });
    q.asyncAfter(20ms, [&] {
        std::lock_guard l(m);
        order.push_back(2);
        ++done;
    });
    q.async([&] {
        std::lock_guard l(m);
        order.push_back(1);
        ++done;
    });
    auto start = std::chrono::steady_clock::now();
    while (done < 3 && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
    std::lock_guard l(m);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ConcurrentQueue, RunsWorkInParallel) {
    ConcurrentQueue pool("test.pool", 4);
    std::atomic<int> inside{0}, peak{0}, finished{0};
    for (int i = 0; i < 4; ++i) {
        pool.async([&] {
            int now = ++inside;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            auto until = std::chrono::steady_clock::now() + 200ms;
            while (peak < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            --inside;
            ++finished;
        });
    }
    while (finished < 4) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(peak.load(), 4);
}

namespace {
constexpr const char* poolExitPeerVariable = "SAYLOOM_POOL_EXIT_PEER";
constexpr int queuedBehindTheBusyPool = 100;
}  // namespace

// A program whose shared pool is busy with a long task per thread and has
// more work waiting, ended by a real SIGTERM as a quitting program ends.
TEST(SharedPool, AProgramEndedBySIGTERMStopsItsLongTasksAndRunsNoneOfTheWorkStillQueued) {
    sayloom::test::TempHome home;
    const auto program = runningProgramPath();
    ASSERT_TRUE(program);
    const auto ready = home.path() / "ready", ran = home.path() / "ran", stopped = home.path() / "stopped";
    auto peer = ChildProcess::launch({.program = *program,
                                      .arguments = {"--gtest_filter=SharedPoolExitPeer.*"},
                                      .environment = home.environment({{poolExitPeerVariable, home.path().string()}})});
    // The limits are safety nets for a broken peer, not measurements.
    for (int wait = 0; wait < 6000 && !std::filesystem::exists(ready) && !peer->exitStatus(); ++wait)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(ready));
    peer->terminate();
    const auto exit = peer->waitForExit(60s);
    if (!exit) peer->kill();
    ASSERT_TRUE(exit) << "the end of the program waited for its long tasks";
    EXPECT_TRUE(exit->succeeded()) << exit->description();
    const auto lines = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    const auto queuedRuns = lines(ran);
    std::printf("queued tasks run after SIGTERM: %ld of %d\n", static_cast<long>(queuedRuns), queuedBehindTheBusyPool);
    EXPECT_EQ(queuedRuns, 0);
    EXPECT_EQ(lines(stopped), static_cast<long>(std::max(4u, std::thread::hardware_concurrency())))
        << "every long task was asked to stop";
}

// The peer of the test above; skipped in a normal run.
TEST(SharedPoolExitPeer, KeepsThePoolBusyUntilSIGTERMThenEnds) {
    const char* folder = std::getenv(poolExitPeerVariable);
    if (!folder) GTEST_SKIP() << "runs as another test's peer only";
    // Blocked before the pool starts a thread, so that every thread inherits it.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &terminate, nullptr), 0);
    auto& pool = DispatchQueue::global();
    const std::string stopped = std::string(folder) + "/stopped";
    const int longTasks = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
    // Counted by the tasks themselves: the pool starts its threads when it
    // likes, and a task still waiting at the end would be dropped, not stopped.
    auto started = std::make_shared<std::atomic<int>>(0);
    // Work without end of its own, as an export of a very long recording.
    for (int i = 0; i < longTasks; ++i)
        pool.async([stopped, started] {
            ++*started;
            started->notify_all();
            while (!ConcurrentQueue::currentTaskShouldStop()) std::this_thread::sleep_for(1ms);
            std::ofstream(stopped, std::ios::app) << "stopped\n";
        });
    const std::string ran = std::string(folder) + "/ran";
    for (int i = 0; i < queuedBehindTheBusyPool; ++i)
        pool.async([ran] { std::ofstream(ran, std::ios::app) << "ran\n"; });
    EXPECT_FALSE(ConcurrentQueue::currentTaskShouldStop()) << "not a task of a pool";
    // Ready only once every thread of the pool runs a long task, so that the
    // work queued behind them is still waiting when the signal comes.
    for (int now = started->load(); now < longTasks; now = started->load()) started->wait(now);
    std::ofstream(std::string(folder) + "/ready") << "ready\n";
    int signal = 0;
    ASSERT_EQ(sigwait(&terminate, &signal), 0);
    // Returning ends the program: the shared pool goes with its statics.
}

// A thread that outlives `main` may still send the shared pool work, after the
// end of the process has stopped it: the work waits unrun, at once or later,
// and the process ends as it would.
TEST(SharedPoolAtExitDeathTest, WorkSentWhileTheProcessEndsWaitsUnrun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sayloom::test::exitWhileAThreadWorks([] { DispatchQueue::global().async([] {}); },
                                                     [] {
                                                         auto& pool = DispatchQueue::global();
                                                         pool.async([] { writeAllBytes(2, "ran\n"); });
                                                         pool.asyncAfter(1ms, [] { writeAllBytes(2, "ran\n"); });
                                                         writeAllBytes(2, "sent\n");
                                                     }),
                ::testing::ExitedWithCode(0), "^sent\n$");
}

TEST(MainQueue, PumpedLoopRunsPostedWorkOnTheMainThread) {
    MainQueue::adoptCurrentThread();
    EXPECT_TRUE(isMainThread());
    DispatchQueue q("test.main");
    std::atomic<bool> ranOnMain{false};
    q.async([&] {
        EXPECT_FALSE(isMainThread());
        MainQueue::shared().async([&] { ranOnMain = isMainThread(); });
    });
    EXPECT_TRUE(MainQueue::runUntil([&] { return ranOnMain.load(); }, 5s));
}

TEST(ManualScheduler, RunsDueTasksOnlyWhenTimeIsAdvanced) {
    ManualScheduler clock;
    MainQueue::adoptCurrentThread();
    std::vector<int> fired;
    clock.schedule(45s, MainQueue::shared(), [&] { fired.push_back(45); });
    clock.schedule(10s, MainQueue::shared(), [&] { fired.push_back(10); });
    auto cancelled = clock.schedule(20s, MainQueue::shared(), [&] { fired.push_back(20); });
    cancelled.cancel();
    clock.advance(30s);
    MainQueue::drain();
    EXPECT_EQ(fired, std::vector<int>{10});
    clock.advance(15s);
    MainQueue::drain();
    EXPECT_EQ(fired, (std::vector<int>{10, 45}));
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(Signal, ObserversCanDisconnectWhileBeingCalled) {
    Signal<int> signal;
    std::vector<int> seen;
    Signal<int>::Connection second;
    auto first = signal.connect([&](int v) {
        seen.push_back(v);
        second.disconnect();
    });
    second = signal.connect([&](int v) { seen.push_back(-v); });
    signal.emit(1);  // both were connected when the emission began
    signal.emit(2);
    EXPECT_EQ(seen, (std::vector<int>{1, -1, 2}));
    {
        auto scoped = signal.connect([&](int) {});
        EXPECT_EQ(signal.size(), 2u);
    }
    EXPECT_EQ(signal.size(), 1u);
}
