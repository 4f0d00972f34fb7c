/*
 * Records what observers receive in a `seen` list and compares it with the exact order expected. A
 * post from the thread that observes runs the handlers before it returns, so the list can be
 * checked at once. An observer bound to the main queue gets posts of other threads only when that
 * queue is drained. Each observation is held in a variable, and `remove` on it ends the
 * deliveries.
 */
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"

using namespace sayloom::platform;
using namespace std::chrono_literals;

namespace {

TEST(NotificationCenter, APostReachesTheObserversOfItsNameWithObjectAndUserInfoBeforeItReturns) {
    NotificationCenter center;
    std::vector<std::string> seen;
    auto count = center.addObserver("Count", nullptr, [&](const Notification& n) {
        seen.push_back("count " + std::to_string(std::any_cast<int>(n.object)));
    });
    // Added between the other two, which fixes its place in the order: after `count` for a "Count"
    // post, before `pair` for a "Pair" post.
    auto everything = center.addObserver("", nullptr, [&](const Notification& n) { seen.push_back("all " + n.name); });
    auto pair = center.addObserver("Pair", nullptr, [&](const Notification& n) {
        seen.push_back("pair " + std::any_cast<std::string>(n.userInfo.at("match")) + "=" +
                       std::any_cast<std::string>(n.userInfo.at("replacement")));
        EXPECT_FALSE(n.object.has_value());
    });

    center.post("Count", 3);
    center.post("Pair", {}, {{"match", std::string("teh")}, {"replacement", std::string("the")}});
    center.post("Other");
    EXPECT_EQ(seen, (std::vector<std::string>{"count 3", "all Count", "all Pair", "pair teh=the", "all Other"}));

    seen.clear();
    count.remove();
    center.post("Count", 4);
    EXPECT_EQ(seen, (std::vector<std::string>{"all Count"}));
}

TEST(NotificationCenter, ObserversMayStopObservingAndPostWhileTheyAreCalled) {
    NotificationCenter center;
    std::vector<std::string> seen;
    // Declared ahead of `first` so that its handler can capture it by reference; it is assigned
    // before the post that runs that handler.
    NotificationCenter::Observation second;
    auto first = center.addObserver("A", nullptr, [&](const Notification&) {
        seen.push_back("first");
        second.remove();
        center.post("B");
    });
    second = center.addObserver("A", nullptr, [&](const Notification&) { seen.push_back("second"); });
    auto b = center.addObserver("B", nullptr, [&](const Notification&) { seen.push_back("b"); });
    center.post("A");
    // "second" is missing although the post of "A" was already under way when it was removed, and
    // "b" is there because the nested post completes inside the first handler.
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "b"}));
}

TEST(NotificationCenter, MainQueueObserversGetOtherThreadsPostsThroughTheMainLoop) {
    // Makes the test's thread the main one, which `isMainThread` and the direct delivery below
    // depend on.
    MainQueue::adoptCurrentThread();
    NotificationCenter center;
    std::vector<std::string> seen;
    bool onMain = true;
    auto observation = center.addObserver("N", &MainQueue::shared(), [&](const Notification& n) {
        onMain = onMain && isMainThread();
        seen.push_back(std::any_cast<std::string>(n.object));
    });

    center.post("N", std::string("from main"));
    EXPECT_EQ(seen, (std::vector<std::string>{"from main"}));

    std::thread([&] { center.post("N", std::string("from a worker")); }).join();
    // The worker has been joined, so its post has returned, yet the handler has not run: the
    // delivery waits in the main queue until `drain`.
    EXPECT_EQ(seen.size(), 1u);
    MainQueue::drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"from main", "from a worker"}));
    EXPECT_TRUE(onMain);

    // A delivery already on its way is dropped once the observation has ended.
    std::thread([&] { center.post("N", std::string("late")); }).join();
    observation.remove();
    MainQueue::drain();
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
