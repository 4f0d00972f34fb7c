#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QString>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Base/ChildProcess.hpp"
#include "Base/UnixSocket.hpp"
#include "DesktopSession.hpp"
#include "PeerRequirement.hpp"
#include "SessionTest.hpp"
#include "SilentBusPeer.hpp"

// The real Sayloom program beside desktop services that hang or refuse: a
// panel whose StatusNotifier watcher never answers, a Secret Service that
// never answers (a keyring waiting behind its password prompt), a watcher
// that refuses the item. The program comes up all the same: hotkeys, socket,
// hand-over of a second start; and a tray that takes no item counts as none.

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HungPeersTest : public test::SessionTest {
protected:
    void TearDown() override { stopDesktop(); }

    // The peers go before their bus.
    void stopDesktop() {
        silentPeers_.clear();
        for (const auto& name : connectionNames_) QDBusConnection::disconnectFromBus(name);
        connectionNames_.clear();
        session_.reset();
    }

    // A peer that owns `name` on the desktop's bus and answers nothing, on a
    // connection of its own (it takes every object path there).
    test::SilentBusPeer& silentPeer(const QString& name) {
        const QString connectionName = QStringLiteral("silent-") + name;
        connectionNames_.push_back(connectionName);
        auto connection =
            QDBusConnection::connectToBus(QString::fromStdString(session().bus().address()), connectionName);
        auto& peer = *silentPeers_.emplace_back(std::make_unique<test::SilentBusPeer>());
        EXPECT_TRUE(peer.serve(connection, name)) << name.toStdString();
        return peer;
    }

    // `sl status` reached the running program through its socket.
    bool statusAnswers() {
        const auto status =
            sessionRun(session(), test::DesktopSession::builtProgram("sayloom-cli").string(), {"status", "--json"});
        if (!status) return false;
        const auto json = nlohmann::json::parse(*status, nullptr, false);
        return json.is_object() && json.value("appRunning", false);
    }

    std::vector<std::unique_ptr<test::SilentBusPeer>> silentPeers_;
    std::vector<QString> connectionNames_;
};

// A panel that hangs, a keyring that hangs, each alone: the socket comes up
// (the tool finds the program running), the hotkey dictates, a second start
// hands over and a quit ends the program, all well before the 25 s after
// which a call to the peer gives up.
TEST_F(HungPeersTest, AHungPanelOrKeyringLeavesTheHotkeysTheSocketAndTheHandOverUp) {
    struct Row {
        const char* name;
        const char* service;
        // What the program says of the peer; nothing: it says nothing while
        // it waits.
        const char* logLine;
    };
    const std::vector<Row> rows = {
        {"a hung panel", "org.kde.StatusNotifierWatcher", "No system tray is available"},
        {"a hung keyring", "org.freedesktop.secrets", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start({.trayHost = false});
        if (!session().running()) return;
        auto& peer = silentPeer(QString::fromUtf8(row.service));
        auto app = session().launch("Sayloom");
        ASSERT_TRUE(session().waitFor([&] { return statusAnswers(); }, 20s)) << log();
        // The peer takes its calls while this test's events run.
        EXPECT_TRUE(session().waitFor([&] { return peer.callsTaken() > 0; }, 60s)) << "the peer was asked";
        if (row.logLine) EXPECT_TRUE(session().waitFor([&] { return logHas(row.logLine); }, 60s)) << log();

        // The record hotkey, by its key position (V).
        ASSERT_TRUE(session().waitFor([&] { return logHas("Microphone access granted"); }, 20s)) << log();
        ASSERT_TRUE(sessionRun(session(), "/usr/bin/xdotool", {"key", "--clearmodifiers", "alt+55"}));
        EXPECT_TRUE(session().waitFor([&] { return logHas("Recording started successfully"); }, 20s)) << log();

        auto second = session().launch("Sayloom");
        std::optional<platform::ChildExit> handedOver;
        ASSERT_TRUE(session().waitFor([&] { return (handedOver = second->exitStatus()).has_value(); }, 20s)) << log();
        EXPECT_EQ(handedOver->code, 0) << handedOver->description();
        EXPECT_EQ(app->exitStatus(), std::nullopt);

        // The quit does not wait for the peer either.
        app->terminate();
        std::optional<platform::ChildExit> quit;
        ASSERT_TRUE(session().waitFor([&] { return (quit = app->exitStatus()).has_value(); }, 20s)) << log();
        EXPECT_TRUE(quit->succeeded()) << quit->description();
        stopDesktop();
    }
}

// A panel that starts after the program and hangs: the running program asks
// it without waiting, so it still answers a second start's hand-over, which
// its main thread serves.
TEST_F(HungPeersTest, APanelThatHangsAfterTheStartDoesNotFreezeTheRunningProgram) {
    start({.trayHost = false});
    if (!session().running()) return;
    auto app = session().launch("Sayloom");
    ASSERT_TRUE(session().waitFor([&] { return statusAnswers(); }, 60s)) << log();
    ASSERT_TRUE(logHas("No system tray is available")) << log();
    auto& panel = silentPeer(QStringLiteral("org.kde.StatusNotifierWatcher"));
    ASSERT_TRUE(session().waitFor([&] { return panel.callsTaken() > 0; }, 60s)) << log();

    auto second = session().launch("Sayloom");
    std::optional<platform::ChildExit> handedOver;
    ASSERT_TRUE(session().waitFor([&] { return (handedOver = second->exitStatus()).has_value(); }, 20s)) << log();
    EXPECT_EQ(handedOver->code, 0) << handedOver->description();
    EXPECT_EQ(app->exitStatus(), std::nullopt);
}

// The watcher has a host but answers the item's registration with an error:
// the item shows nowhere, so the user is told, once, as with no tray at all.
TEST_F(HungPeersTest, AWatcherThatRefusesTheItemCountsAsNoTray) {
    start();
    if (!session().running()) return;
    session().watcher().setRefusesItems(true);
    auto app = session().launch("Sayloom");
    ASSERT_TRUE(session().waitFor([&] { return session().watcher().refusedItems() > 0; }, 60s)) << log();
    const auto notices = [&] {
        int count = 0;
        for (const auto& shown : session().notifications().notifications)
            if (shown.summary == QStringLiteral("Sayloom is running without a tray icon")) ++count;
        return count;
    };
    // Told once the tray has had its time to take the item after the start.
    ASSERT_TRUE(session().waitFor([&] { return notices() > 0; }, 90s)) << log();
    session().waitFor([] { return false; }, 1s);
    EXPECT_EQ(notices(), 1);
    EXPECT_TRUE(logHas("The tray refused the status item (QDBusError(\"org.kde.StatusNotifierWatcher.Error.Refused\""))
        << log();
    EXPECT_FALSE(session().trayItem().has_value());
    EXPECT_EQ(app->exitStatus(), std::nullopt);
}

// A keyring that answers while the program quits (its unlock prompt went away
// just then): the keychain's answers arrive, quit after quit a little later,
// as the program tears down its main queue, its log and its settings, which
// they must not touch. Every quit ends, with status 0. Touched, the quit
// crashed or hung in a few of these quits.
TEST_F(HungPeersTest, AKeyringThatAnswersWhileTheProgramQuitsLeavesTheQuitClean) {
    start({.trayHost = false});
    if (!session().running()) return;
    auto& keyring = silentPeer(QStringLiteral("org.freedesktop.secrets"));
    for (int quit = 0; quit < 8; ++quit) {
        SCOPED_TRACE(quit);
        keyring.holdCalls();
        const auto before = log().size();
        const auto callsBefore = keyring.callsTaken();
        auto app = session().launch("Sayloom");
        // The start's read waits in the keyring.
        ASSERT_TRUE(session().waitFor([&] { return keyring.callsTaken() > callsBefore; }, 60s)) << log();
        // Up, with its quit path in place.
        ASSERT_TRUE(session().waitFor([&] { return statusAnswers(); }, 20s)) << log();
        app->terminate();
        QTimer::singleShot(std::chrono::milliseconds(5 * quit), &keyring,
                           [&] { keyring.answerWithError(QStringLiteral("org.freedesktop.Secret.Error.IsLocked")); });
        std::optional<platform::ChildExit> ended;
        ASSERT_TRUE(session().waitFor([&] { return (ended = app->exitStatus()).has_value(); }, 30s))
            << "the quit hung\n"
            << log().substr(before);
        EXPECT_TRUE(ended->succeeded()) << ended->description() << "\n" << log().substr(before);
    }
}

// SIGTERM or SIGINT early in the start ends it as a quit does, with status 0
// and the quit's line, not by the signal's default action. The start is held
// twice over: by the keyring, which has the start's read once the event loop
// runs; and before the loop runs, by a session bus that takes the connection
// and never answers, where no event is handled until the bus call gives up
// (a dbus-daemon stopped by SIGSTOP does the same). There the start must go no
// further: the signal ends it where it waits, and says so on standard error
// too.
TEST_F(HungPeersTest, ASignalEarlyInTheStartEndsItAsAQuit) {
    start({.trayHost = false});
    if (!session().running()) return;
    auto& keyring = silentPeer(QStringLiteral("org.freedesktop.secrets"));
    enum class Hold { keyring, sessionBus };
    struct Row {
        Hold hold;
        int signal;
    };
    const std::vector<Row> rows = {
        {Hold::keyring, SIGTERM},
        {Hold::keyring, SIGINT},
        {Hold::sessionBus, SIGTERM},
        {Hold::sessionBus, SIGINT},
    };
    int heldBuses = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.hold == Hold::keyring ? "keyring " : "session bus ") + ::sigabbrev_np(row.signal));
        const auto before = log().size();
        std::shared_ptr<platform::ChildProcess> app;
        platform::UnixSocket bus;
        if (row.hold == Hold::keyring) {
            const int callsBefore = keyring.callsTaken();
            app = session().launch("Sayloom");
            ASSERT_TRUE(session().waitFor([&] { return keyring.callsTaken() > callsBefore; }, 60s)) << log();
        } else {
            // Listens and never accepts: the connection waits in its backlog.
            const auto path = session().home().path() / ("held-bus-" + std::to_string(++heldBuses));
            auto created = platform::UnixSocket::create();
            ASSERT_TRUE(created) << created.error().description();
            bus = std::move(*created);
            ASSERT_FALSE(bus.bind(path));
            ASSERT_FALSE(bus.listen(8));
            app = session().launch(
                "Sayloom", {.environmentOverrides = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path.string()}},
                            .pipeOutput = true});
            ASSERT_TRUE(session().waitFor(
                [&] {
                    pollfd waiting{.fd = bus.nativeHandle(), .events = POLLIN, .revents = 0};
                    return ::poll(&waiting, 1, 0) == 1;
                },
                60s))
                << log().substr(before);
        }
        app->signalGroup(row.signal);
        std::optional<platform::ChildExit> ended;
        ASSERT_TRUE(session().waitFor([&] { return (ended = app->exitStatus()).has_value(); }, 60s))
            << log().substr(before);
        EXPECT_TRUE(ended->succeeded()) << ended->description() << "\n" << log().substr(before);
        EXPECT_NE(log().find("Quitting Sayloom", before), std::string::npos) << log().substr(before);
        // The rows before made the log file, which the handler only appends to.
        if (row.hold == Hold::sessionBus) {
            EXPECT_EQ(log().find("No session bus", before), std::string::npos)
                << "the start went on past the held bus\n"
                << log().substr(before);
            // Everything it wrote is in the pipe: the program has ended.
            const auto errors = app->takeStandardError();
            ASSERT_EQ(::fcntl(errors.get(), F_SETFL, O_NONBLOCK), 0);
            std::string standardError;
            char buffer[4096];
            for (ssize_t count; (count = ::read(errors.get(), buffer, sizeof buffer)) > 0;)
                standardError.append(buffer, static_cast<std::size_t>(count));
            // The log's form; the very line is in the log too.
            const std::regex quitLine(std::string(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] )") +
                                      R"(\[TerminationSignals\.cpp:\d+\] quitDuringTheStart: Quitting Sayloom \(SIG)" +
                                      ::sigabbrev_np(row.signal) + R"( during the start\)\n)");
            std::smatch line;
            const bool said = std::regex_search(standardError, line, quitLine);
            EXPECT_TRUE(said) << standardError;
            if (said) EXPECT_NE(log().find(line.str(), before), std::string::npos) << log().substr(before);
        }
    }
}

// Qt without its GLib event loop (QT_NO_GLIB=1) would never carry the
// keyring's answers: the keyring counts as missing, is not asked at all, and
// the log says why; the program comes up all the same.
TEST_F(HungPeersTest, WithoutQtsGLibLoopTheKeyringIsNotAskedAndTheLogSaysWhy) {
    start({.trayHost = false});
    if (!session().running()) return;
    auto& keyring = silentPeer(QStringLiteral("org.freedesktop.secrets"));
    auto app = session().launch("Sayloom", {.environmentOverrides = {{"QT_NO_GLIB", "1"}}});
    ASSERT_TRUE(session().waitFor([&] { return statusAnswers(); }, 20s)) << log();
    EXPECT_TRUE(session().waitFor(
        [&] { return logHas("Qt's event loop does not run GLib's main context here (QT_NO_GLIB is set?)"); }, 20s))
        << log();
    EXPECT_EQ(keyring.callsTaken(), 0);
    app->terminate();
    std::optional<platform::ChildExit> quit;
    ASSERT_TRUE(session().waitFor([&] { return (quit = app->exitStatus()).has_value(); }, 20s)) << log();
    EXPECT_TRUE(quit->succeeded()) << quit->description();
}

}  // namespace
}  // namespace sayloom
