#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QString>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "DesktopSession.hpp"
#include "PeerRequirement.hpp"
#include "SessionTest.hpp"
#include "XEmbedTray.hpp"

// The real Sayloom program and a tray that is not there when it starts: a
// panel that comes up after it at login, or one that restarts. The item shows
// in the tray that comes, once, with a menu that works.

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopSession;

class TrayArrivalTest : public test::SessionTest {
protected:
    // Started with every component set up: the IPC socket comes after the
    // status item.
    std::shared_ptr<platform::ChildProcess> launch() {
        auto app = session_->launch("Sayloom");
        EXPECT_TRUE(session_->waitFor([&] { return fs::exists(session_->appSupportFolder() / "ipc.sock"); }, 60s))
            << log();
        return app;
    }

    bool windowShown(const std::string& title) {
        const auto found =
            session_->display().runTool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
        return found && !found->empty();
    }

    // The item's menu as the tray reads it; a test failure when it cannot.
    std::vector<test::TrayMenuEntry> trayMenu() {
        const auto item = session_->trayItem();
        if (!item) {
            ADD_FAILURE() << "no item";
            return {};
        }
        auto menu = session_->trayClient(*item).menu();
        if (!menu) {
            ADD_FAILURE() << "the item's menu cannot be read";
            return {};
        }
        return *menu;
    }
};

// The watcher comes with its host, or (as some panels start) the host
// registers with a watcher that is already there, after the program found
// the watcher without one.
TEST_F(TrayArrivalTest, AStatusNotifierTrayThatStartsAfterSayloomShowsTheItemWithAWorkingMenu) {
    for (const bool hostWithWatcher : {true, false}) {
        SCOPED_TRACE(hostWithWatcher ? "the host comes with the watcher" : "the host registers later");
        start({.trayHost = false});
        if (!session().running()) return;
        auto app = launch();
        ASSERT_TRUE(logHas("No system tray is available")) << log();
        auto& watcher = session().watcher();
        watcher.setHostRegistered(hostWithWatcher);
        ASSERT_TRUE(watcher.serve(session().connection()));
        if (!hostWithWatcher) {
            // The program asks the watcher for a host once it sees it.
            ASSERT_TRUE(session().waitFor([&] { return watcher.hostQueries() > 0; }, 60s)) << log();
            EXPECT_FALSE(session().trayItem().has_value());
            watcher.RegisterStatusNotifierHost(QStringLiteral("org.kde.StatusNotifierHost-test"));
        }
        ASSERT_TRUE(session().waitFor([&] { return session().trayItem().has_value(); }, 60s)) << log();
        EXPECT_TRUE(logHas("Showing the status item in the tray (StatusNotifier)")) << log();

        const auto menu = trayMenu();
        for (const char* label : {"History…", "Settings…", "Quit Sayloom"}) {
            const auto* entry = test::findMenuEntry(menu, QString::fromUtf8(label));
            ASSERT_NE(entry, nullptr) << label;
            EXPECT_TRUE(entry->enabled) << label;
        }
        const auto* settings = test::findMenuEntry(menu, QStringLiteral("Settings…"));
        ASSERT_TRUE(session().trayClient(*session().trayItem()).click(settings->id));
        EXPECT_TRUE(session().waitFor([&] { return windowShown("Settings"); }, 60s)) << log();
        EXPECT_EQ(watcher.items().size(), 1u);
        EXPECT_EQ(app->exitStatus(), std::nullopt);
        session_.reset();
    }
}

// A panel that restarts is a new watcher that knows no item: the item
// registers with it again, as one item, each time.
TEST_F(TrayArrivalTest, APanelThatRestartsGetsTheItemAgainAsOneItem) {
    start();
    if (!session().running()) return;
    auto app = launch();
    ASSERT_TRUE(session().waitFor([&] { return session().trayItem().has_value(); }, 60s)) << log();
    auto& watcher = session().watcher();
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        watcher.stop();
        ASSERT_TRUE(watcher.serve(session().connection()));
        ASSERT_TRUE(session().waitFor([&] { return session().trayItem().has_value(); }, 60s)) << log();
        // The menu answers from the registered item.
        EXPECT_NE(test::findMenuEntry(trayMenu(), QStringLiteral("Quit Sayloom")), nullptr);
        EXPECT_EQ(watcher.items().size(), 1u);
    }
    EXPECT_FALSE(logHas("No system tray is available")) << log();
}

// A panel started to replace the running one (`--replace`) takes the
// watcher's name without its ever being free: the item registers with the
// new watcher all the same, and one that refuses it counts as no tray.
TEST_F(TrayArrivalTest, APanelThatReplacesTheRunningOneGetsTheItemOrCountsAsNoTray) {
    struct ReplacementRow {
        const char* name;
        bool refuses;
    };
    const std::vector<ReplacementRow> rows = {
        {"a panel that takes the item", false},
        {"a panel that refuses the item", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start();
        if (!session().running()) return;
        auto app = launch();
        ASSERT_TRUE(session().waitFor([&] { return session().trayItem().has_value(); }, 60s)) << log();

        const QString connectionName = QStringLiteral("replacing-panel");
        test::StatusNotifierWatcher replacement;
        replacement.setRefusesItems(row.refuses);
        ASSERT_TRUE(replacement.serve(
            QDBusConnection::connectToBus(QString::fromStdString(session().bus().address()), connectionName),
            {.replace = true}));
        if (row.refuses) {
            EXPECT_TRUE(session().waitFor([&] { return replacement.refusedItems() > 0; }, 60s)) << log();
            EXPECT_TRUE(session().waitFor(
                [&] {
                    return logHas(
                        "The tray refused the status item (QDBusError(\"org.kde.StatusNotifierWatcher.Error.Refused\"");
                },
                20s))
                << log();
            EXPECT_TRUE(session().waitFor([&] { return !session().notifications().notifications.empty(); }, 90s))
                << log();
        } else {
            ASSERT_TRUE(session().waitFor([&] { return !replacement.items().empty(); }, 60s)) << log();
            // The item the new watcher holds answers with its menu.
            const auto menu = session().trayClient(replacement.items().front()).menu();
            ASSERT_TRUE(menu.has_value());
            EXPECT_NE(test::findMenuEntry(*menu, QStringLiteral("Quit Sayloom")), nullptr);
            EXPECT_EQ(replacement.items().size(), 1u);
        }
        EXPECT_EQ(app->exitStatus(), std::nullopt);
        replacement.stop();
        QDBusConnection::disconnectFromBus(connectionName);
        session_.reset();
    }
}

// An X11 system tray (XEmbed), there at the start or started later, gets the
// item's dock request.
TEST_F(TrayArrivalTest, AnX11TrayBeforeOrAfterTheStartDocksTheItem) {
    for (const bool trayFirst : {true, false}) {
        SCOPED_TRACE(trayFirst ? "the tray runs first" : "the tray starts later");
        start({.trayHost = false});
        if (!session().running()) return;
        std::unique_ptr<test::XEmbedTray> tray;
        const auto startTray = [&] {
            tray = std::make_unique<test::XEmbedTray>(session().display().name());
            return tray->running();
        };
        if (trayFirst) ASSERT_TRUE(startTray()) << tray->failure();
        auto app = launch();
        if (!trayFirst) {
            ASSERT_TRUE(logHas("No system tray is available")) << log();
            ASSERT_TRUE(startTray()) << tray->failure();
        }
        EXPECT_TRUE(session().waitFor([&] { return !tray->dockRequests().empty(); }, 60s)) << log();
        EXPECT_TRUE(logHas("Showing the status item in the tray (X11 system tray)")) << log();
        tray.reset();
        session_.reset();
    }
}

}  // namespace
}  // namespace sayloom
