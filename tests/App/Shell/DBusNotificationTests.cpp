// The notification centre against our own recording notification server on a
// private D-Bus session bus: what it sends, and which answers it believes.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>

#include "Base/DispatchQueue.hpp"
#include "PrivateSessionBus.hpp"
#include "RecordingNotificationServer.hpp"
#include "Shell/AgentNotificationHandler.hpp"
#include "Support/AppInformation.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

/// Runs Qt's loop until `done`, for at most a generous bound (a stalled bus
/// fails the test instead of hanging it).
bool notificationPumpUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 20000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class DBusNotificationTest : public ::testing::Test {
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
        AppInformation::install(AppInformation::compiledValues());
        bus = std::make_unique<test::PrivateSessionBus>(home.path());
        ASSERT_TRUE(bus->running()) << bus->failure();
        address = bus->address();

        serverConnection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(address), "recording-server"));
        ASSERT_TRUE(serverConnection->isConnected());
        ASSERT_TRUE(server.serve(*serverConnection));

        store = DictionaryStore::create({.directory = home.path() / "config"});
        center = platform::UserNotificationCenter::make(address);
        AgentNotificationHandler::registerNotificationCategories(*center);
        center->setResponseHandler([this](const platform::NotificationResponse& response) {
            AgentNotificationHandler::perform(response.actionIdentifier,
                                              AgentNotificationHandler::extractPayload(response.content.userInfo),
                                              nullptr, *store);
            ++responses;
        });
    }

    void TearDown() override {
        center.reset();
        QDBusConnection::disconnectFromBus("recording-server");
        QDBusConnection::disconnectFromBus("spoofer");
        QDBusConnection::disconnectFromBus(QString::fromStdString("sayloom-notifications-" + address));
        serverConnection.reset();
        bus.reset();
        AppInformation::install(std::nullopt);
    }

    /// Emits ActionInvoked on `connection` as the service would.
    static void invoke(QDBusConnection& connection, quint32 id, const char* action) {
        auto signal = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                 "ActionInvoked");
        signal << id << QString(action);
        connection.send(signal);
    }

    /// Posts and waits until the server has recorded it.
    test::RecordedNotification post(const ProposalOutcome& outcome) {
        const auto before = server.notifications.size();
        AgentNotificationHandler::post(*center, outcome);
        EXPECT_TRUE(notificationPumpUntil([&] { return server.notifications.size() > before; }));
        // The centre learns the number from the reply; one more turn of the loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return server.notifications.back();
    }

    test::TempHome home;
    std::string address;
    std::unique_ptr<test::PrivateSessionBus> bus;
    test::RecordingNotificationServer server;
    std::unique_ptr<QDBusConnection> serverConnection;
    std::shared_ptr<DictionaryStore> store;
    std::shared_ptr<platform::UserNotificationCenter> center;
    int responses = 0;
};

TEST_F(DBusNotificationTest, ApproveFromTheServerButNotFromAnotherClient) {
    auto outcome = store->proposeReplacement("clod code", "Claude Code", {.source = "agent:claude-code"});
    auto shown = post(outcome);
    EXPECT_EQ(shown.summary.toStdString(), "Sayloom · Claude Code suggested a fix");
    EXPECT_EQ(shown.body.toStdString(), "\"clod code\" \u2192 \"Claude Code\"");
    ASSERT_EQ(shown.actions.size(), 4);
    EXPECT_EQ(shown.actions[0], "APPROVE_RULE");
    EXPECT_EQ(shown.actions[2], "DISMISS_RULE");

    // Another client of the bus sends the very same signal: nothing happens.
    auto spoofer = QDBusConnection::connectToBus(QString::fromStdString(address), "spoofer");
    invoke(spoofer, shown.id, "APPROVE_RULE");
    // A round trip on the same connection: the bus has passed the signal on
    // before it answers, so it reaches the centre before the server's below.
    spoofer.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "GetId"));
    // A click on the notification itself, and an id this process never posted.
    invoke(*serverConnection, shown.id, "default");
    invoke(*serverConnection, shown.id + 100, "APPROVE_RULE");
    ASSERT_TRUE(notificationPumpUntil([&] { return responses == 1; }));  // only the click reached the handler
    EXPECT_EQ(store->pendingSuggestions().size(), 1u);

    invoke(*serverConnection, shown.id, "APPROVE_RULE");
    ASSERT_TRUE(notificationPumpUntil([&] { return responses == 2; }));
    EXPECT_TRUE(store->pendingSuggestions().empty());
    ASSERT_EQ(store->replacements().size(), 1u);
    EXPECT_EQ(store->replacements()[0].provenance->approvedBy, "user");
}

TEST_F(DBusNotificationTest, UndoRemovesExactlyThatRule) {
    auto kept = store->addManualReplacement("jason", "JSON");
    auto outcome = store->proposeReplacement("jayson", "JSON", {.policy = AgentProposalPolicy::autoApply});
    auto shown = post(outcome);
    EXPECT_EQ(shown.actions, (QStringList{"UNDO_RULE", shown.actions.value(1)}));
    invoke(*serverConnection, shown.id, "UNDO_RULE");
    ASSERT_TRUE(notificationPumpUntil([&] { return responses == 1; }));
    ASSERT_EQ(store->replacements().size(), 1u);
    EXPECT_EQ(store->replacements()[0].id, kept.id);
}

}  // namespace
}  // namespace sayloom
