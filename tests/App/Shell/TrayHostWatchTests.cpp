// The StatusNotifier watcher's name moves to another program while its owner
// is being asked whether a tray host is there (a panel replaced, or one that
// gives up its name on the way out). Qt's tray talks to whoever owns the name
// when the item is made, so only that program's answer may decide; a late
// answer of the former owner is not taken, and the question goes to the new
// one.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GatedStatusNotifierWatcher.hpp"
#include "PeerRequirement.hpp"
#include "PrivateSessionBus.hpp"
#include "Shell/TrayHostWatch.hpp"
#include "SilentBusPeer.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using Question = test::GatedStatusNotifierWatcher::Question;
using Host = TrayHostWatch::Host;

// Runs Qt's events until `predicate` holds; the bound is a safety net for a
// question that is never answered, not a measurement.
bool trayWatchPumpUntil(const std::function<bool()>& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

const char* hostName(std::optional<Host> host) {
    if (!host) return "no answer";
    switch (*host) {
        case Host::none: return "none";
        case Host::statusNotifier: return "StatusNotifier";
        case Host::xembed: return "X11 tray";
    }
    return "?";
}

// Each program of a row on its own connection to the test's bus, closed
// after the row.
class TrayWatchConnections {
public:
    TrayWatchConnections(QString address, std::string row) : address_(std::move(address)), row_(std::move(row)) {}
    ~TrayWatchConnections() {
        for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
    }
    TrayWatchConnections(const TrayWatchConnections&) = delete;
    TrayWatchConnections& operator=(const TrayWatchConnections&) = delete;

    QDBusConnection open(const char* role) {
        names_.push_back(QStringLiteral("tray-host-watch-") + QString::fromUtf8(role) + QLatin1Char('-') +
                         QString::fromStdString(row_));
        return QDBusConnection::connectToBus(address_, names_.back());
    }

private:
    QString address_;
    std::string row_;
    std::vector<QString> names_;
};

// The first watcher holds one of its answers; meanwhile its name is kept,
// given back or taken over, and whoever owns it then decides.
TEST(TrayHostWatchTest, OnlyTheWatcherThatOwnsTheNameWhenItAnswersDecides) {
    test::TempHome home;
    test::PrivateSessionBus bus(home.path());
    if (!bus.running()) SAYLOOM_PEER_MISSING() << bus.failure();
    const QString address = QString::fromStdString(bus.address());

    enum class Move { kept, released, replaced };
    enum class NextOwner { nobody, hung, withHost, withoutHost };
    struct OwnerRow {
        const char* name;
        Question held;
        Move move;
        NextOwner next;
        Host expected;
    };
    const std::vector<OwnerRow> rows = {
        // A late answer of the owner still counts.
        {"kept", Question::hostProperty, Move::kept, NextOwner::nobody, Host::statusNotifier},
        {"released to nobody", Question::hostProperty, Move::released, NextOwner::nobody, Host::none},
        // Ends as no host once the new owner let every try run out.
        {"released to a hung watcher", Question::hostProperty, Move::released, NextOwner::hung, Host::none},
        {"replaced by a watcher with a host", Question::hostProperty, Move::replaced, NextOwner::withHost,
         Host::statusNotifier},
        {"introspection replaced by a watcher without a host", Question::introspection, Move::replaced,
         NextOwner::withoutHost, Host::none},
    };
    for (size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        SCOPED_TRACE(row.name);
        TrayWatchConnections connections(address, std::to_string(index));
        test::GatedStatusNotifierWatcher former({.hostRegistered = true, .held = row.held});
        ASSERT_TRUE(former.serve(connections.open("former")));
        std::unique_ptr<test::GatedStatusNotifierWatcher> next;
        test::SilentBusPeer hung;

        std::optional<Host> host;
        auto watch = std::make_unique<TrayHostWatch>(connections.open("watch"));
        watch->askForHost([&](Host answered) { host = answered; });
        ASSERT_TRUE(trayWatchPumpUntil([&] { return former.heldCalls() > 0; }));

        if (row.move == Move::released) former.releaseName();
        switch (row.next) {
            case NextOwner::nobody: break;
            case NextOwner::hung:
                ASSERT_TRUE(hung.serve(connections.open("next"), QStringLiteral("org.kde.StatusNotifierWatcher")));
                break;
            case NextOwner::withHost:
            case NextOwner::withoutHost:
                next = std::make_unique<test::GatedStatusNotifierWatcher>(
                    test::GatedStatusNotifierWatcher::Options{.hostRegistered = row.next == NextOwner::withHost});
                ASSERT_TRUE(next->serve(connections.open("next"), {.replace = row.move == Move::replaced}));
                break;
        }
        former.answerHeld();

        ASSERT_TRUE(trayWatchPumpUntil([&] { return host.has_value(); }));
        EXPECT_STREQ(hostName(host), hostName(row.expected));
        // The question went to the new owner.
        if (next) EXPECT_GT(next->questionsAsked(), 0);
        if (row.next == NextOwner::hung) EXPECT_GT(hung.callsTaken(), 0);
        watch.reset();
    }
}

}  // namespace
}  // namespace sayloom
