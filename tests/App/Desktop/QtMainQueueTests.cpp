/*
 * Checks that work sent to the main queue runs on the thread of Qt's event loop, in the order
 * sent, and that delayed work does not hold up later work. Both tests queue blocks that append to
 * a vector, then pump events until the vector is full or a round limit is reached.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "DesktopTestSession.hpp"

namespace sayloom {
namespace {

// The main queue runs on Qt's loop here (installed by the program's main).
TEST(QtMainQueueTest, WorkFromOtherThreadsRunsOnTheLoopsThreadInOrder) {
    constexpr int count = 200;
    std::vector<int> ran;
    // Atomic because it would be raised on another thread in the very case it is there to detect.
    std::atomic<int> offMainThread{0};
    {
        platform::DispatchQueue sender("qt-main-queue-sender");
        sender.async([&] {
            for (int i = 0; i < count; ++i)
                platform::MainQueue::shared().async([&, i] {
                    if (!platform::isMainThread()) ++offMainThread;
                    ran.push_back(i);
                });
        });
    }
    for (int i = 0; i < 100000 && ran.size() < count; ++i) test::pumpQtEvents();
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(offMainThread, 0);
}

TEST(QtMainQueueTest, DelayedWorkRunsAfterWorkSentLaterWithoutDelay) {
    std::vector<std::string> ran;
    // Sent first on purpose: a queue that ignored the delay would run it first.
    platform::MainQueue::shared().asyncAfter(std::chrono::milliseconds(30), [&] { ran.push_back("delayed"); });
    platform::MainQueue::shared().async([&] { ran.push_back("at once"); });
    // Each round waits for the loop's next event (the timer's, at the latest).
    for (int i = 0; i < 1000 && ran.size() < 2; ++i)
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(ran, (std::vector<std::string>{"at once", "delayed"}));
}

}  // namespace
}  // namespace sayloom
