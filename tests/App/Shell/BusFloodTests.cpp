// Floods from another client of the session bus: thousands of link calls to
// the application's object, and forged notification answers. Each is served
// without holding the main thread, and a genuine request behind the flood is
// still answered; the latency it met is printed as a figure, never asserted.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Desktop/UserNotificationCenter.hpp"
#include "PrivateSessionBus.hpp"
#include "RecordingNotificationServer.hpp"
#include "Shell/ApplicationBusService.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

constexpr int floodSize = 20000;

// Runs Qt's loop until `done`; the bound is a safety net, not a measurement.
bool floodPumpUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 120000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A round trip to the bus itself: it has routed every message the client
// sent before it answers.
void floodRoundTrip(QDBusConnection& client) {
    client.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "GetId"));
}

class BusFloodTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "AppIPCTests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override {
        platform::MainQueue::adoptCurrentThread();
        bus_ = std::make_unique<test::PrivateSessionBus>(home_.path());
        ASSERT_TRUE(bus_->running()) << bus_->failure();
        address_ = QString::fromStdString(bus_->address());
    }

    void TearDown() override {
        for (const char* name : {"flood-service", "flood-client", "flood-server"})
            QDBusConnection::disconnectFromBus(name);
        QDBusConnection::disconnectFromBus("sayloom-notifications-" + address_);
        bus_.reset();
    }

    QDBusConnection connect(const char* name) { return QDBusConnection::connectToBus(address_, name); }

    test::TempHome home_;
    std::unique_ptr<test::PrivateSessionBus> bus_;
    QString address_;
};

TEST_F(BusFloodTest, TwentyThousandOpenCallsOpenTheWindowOnceEachTurnAndActivateStillAnswers) {
    std::vector<std::vector<std::string>> batches;
    int activations = 0;
    auto service = std::make_unique<ApplicationBusService>(ApplicationBusService::Handlers{
        .open = [&](const std::vector<std::string>& uris) { batches.push_back(uris); },
        .activate = [&] { ++activations; },
    });
    ASSERT_EQ(service->registerOn(connect("flood-service")), ApplicationBusService::Registration::registered);

    auto client = connect("flood-client");
    ASSERT_TRUE(client.isConnected());
    const auto call = [](const char* method) {
        return QDBusMessage::createMethodCall(ApplicationBusService::serviceName, ApplicationBusService::objectPath,
                                              "org.freedesktop.Application", method);
    };
    for (int i = 0; i < floodSize; ++i) {
        auto open = call("Open");
        open << QStringList{QStringLiteral("sayloom://settings"),
                            i % 2 ? QStringLiteral("sayloom://replacements") : QStringLiteral("sayloom://settings")}
             << QVariantMap();
        client.send(open);
    }
    floodRoundTrip(client);

    // A request behind the flood: served once every Open before it was.
    auto activate = call("Activate");
    activate << QVariantMap();
    QElapsedTimer timer;
    timer.start();
    QDBusPendingCall pending = client.asyncCall(activate);
    ASSERT_TRUE(floodPumpUntil([&] { return activations == 1; }));
    const auto latency = timer.elapsed();
    // The links wait one more turn of the loop.
    ASSERT_TRUE(floodPumpUntil([&] { return !batches.empty(); }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::size_t links = 0;
    for (const auto& batch : batches) {
        EXPECT_EQ(std::set<std::string>(batch.begin(), batch.end()).size(), batch.size()) << "each link once";
        links += batch.size();
    }
    // Every call was answered at once and its links waited for the next turn:
    // many calls share one delivery.
    EXPECT_LT(links, static_cast<std::size_t>(floodSize) / 10);
    EXPECT_EQ(batches.front().front(), "sayloom://settings") << "the order of first arrival";
    std::printf("[ figures  ] %d Open calls: Activate answered after %lld ms; %zu deliveries, %zu links\n", floodSize,
                static_cast<long long>(latency), batches.size(), links);
}

TEST_F(BusFloodTest, TwentyThousandForgedAnswersChangeNothingAndTheServiceIsStillHeard) {
    auto serverConnection = connect("flood-server");
    test::RecordingNotificationServer server;
    ASSERT_TRUE(server.serve(serverConnection));
    auto center = platform::UserNotificationCenter::make(address_.toStdString());
    center->setNotificationCategories({{.identifier = "CATEGORY", .actions = {{"YES", "Yes"}}}});
    std::vector<std::string> answers;
    center->setResponseHandler(
        [&](const platform::NotificationResponse& response) { answers.push_back(response.actionIdentifier); });
    center->add("request", {.title = "Title", .body = "Body", .categoryIdentifier = "CATEGORY"});
    ASSERT_TRUE(floodPumpUntil([&] { return !server.notifications.empty(); }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);  // the centre learns the number
    const quint32 id = server.notifications.front().id;

    const auto answer = [id](QDBusConnection& from, const char* action) {
        auto signal = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                 "ActionInvoked");
        signal << id << QString(action);
        from.send(signal);
    };
    auto spoofer = connect("flood-client");
    for (int i = 0; i < floodSize; ++i) answer(spoofer, "FORGED");
    floodRoundTrip(spoofer);

    QElapsedTimer timer;
    timer.start();
    answer(serverConnection, "YES");
    ASSERT_TRUE(floodPumpUntil([&] { return !answers.empty(); }));
    const auto latency = timer.elapsed();
    EXPECT_EQ(answers, std::vector<std::string>{"YES"});
    std::printf("[ figures  ] %d forged ActionInvoked: the service's answer handled after %lld ms\n", floodSize,
                static_cast<long long>(latency));
    center.reset();
}

}  // namespace
}  // namespace sayloom
