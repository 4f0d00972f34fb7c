/*
 * Checks the tray controller from outside, reading back its icon pixels, menu actions, history
 * window and state on a D-Bus panel, and tests the recording date text and the deep-link parser
 * without a fixture. The fixture hands the controller preferences, a notification centre, a
 * recordings folder and a history store of its own, and each call to `makeController` replaces the
 * controller of the call before. A test acts by setting a badge state, posting a notification,
 * triggering an action or advancing a manual clock, then looks at the result. Where an effect
 * travels through the main queue or Qt's events, those must run before the check.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Localization/SLLocalization.hpp"
#include "PeerRequirement.hpp"
#include "PrivateSessionBus.hpp"
#include "PrivateSettingsHome.hpp"
#include "Settings/SettingsStore.hpp"
#include "Shell/DeepLink.hpp"
#include "Shell/StatusBarController.hpp"
#include "StatusNotifierWatcher.hpp"
#include "Support/AppEnvironment.hpp"
#include "Support/AppInformation.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// A tray controller over a private home: its own preferences, notification
// centre, recordings folder and history store.
class StatusBarControllerTest : public ::testing::Test, protected test::PrivateSettingsHome {
protected:
    // The private home is entered first, because the recordings folder, the store's support
    // directory and its preferences are all taken from it. The store exists before any controller,
    // which is given a bare pointer to it.
    void SetUp() override {
        enterPrivateHome();
        recordings_ = home_.path() / "recordings";
        fs::create_directories(recordings_);
        history_ = TranscriptionHistoryStore::create(
            {.userDefaults = *defaults_, .appSupportDirectory = home_.path() / "support", .scheduler = scheduler_});
    }
    // The controller goes before the history store it points to. The two `install` calls then
    // clear process-wide values, so a version installed by one test does not show up in the menu
    // title of the next.
    void TearDown() override {
        controller_.reset();
        history_.reset();
        AppInformation::install(std::nullopt);
        AppEnvironment::install(nullptr);
    }

    // The new controller is constructed before the assignment destroys the old one, so two exist
    // for a moment, and a reference returned by an earlier call dangles afterwards. By default the
    // controller gets neither a scheduler nor a tray bus; a caller that passes a scheduler must
    // keep it alive until the controller is reset or replaced.
    StatusBarController& makeController(platform::Scheduler* scheduler = nullptr,
                                        std::optional<QDBusConnection> trayBus = std::nullopt) {
        controller_ = std::make_unique<StatusBarController>(StatusBarController::Options{
            .userDefaults = defaults_.get(),
            .notificationCenter = &center_,
            .recordingsDirectory = recordings_,
            .historyStore = history_.get(),
            .scheduler = scheduler,
            .trayBus = std::move(trayBus),
        });
        return *controller_;
    }

    // The number in the name is the time of the recording in seconds since the epoch: 1700000009
    // gives `recording_1700000009.m4a`, listed under the date text of that moment. The temporary
    // stream closes at the end of the statement, so the file is complete on return.
    void writeRecording(long seconds) {
        std::ofstream(recordings_ / ("recording_" + std::to_string(seconds) + ".m4a")) << "audio";
    }

    // Flattens a menu into title and enabled pairs that can be compared in one go. Qt reads a
    // single "&" in a menu text as a shortcut mark and shows "&&" as a plain one, so the doubling
    // is undone here; `text()` returns a copy, and the menu itself stays as it is.
    static std::vector<std::pair<std::string, bool>> items(const QMenu& menu) {
        std::vector<std::pair<std::string, bool>> out;
        for (auto* action : menu.actions()) {
            const auto shown = action->text().replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString();
            out.emplace_back(action->isSeparator() ? "---" : shown, action->isEnabled());
        }
        return out;
    }

    // Serves the history store; the controller gets a scheduler only through `makeController`.
    // Declared ahead of the store and the controller, so it is destroyed after both.
    platform::ManualScheduler scheduler_;
    fs::path recordings_;
    std::shared_ptr<TranscriptionHistoryStore> history_;
    std::unique_ptr<StatusBarController> controller_;
};

// The badge's pixel at the dot's centre and one in the opposite corner.
QColor statusBadgeCentre(const QImage& image) {
    // The dot sits in the bottom right corner, half a badge in from both edges, so one number
    // serves as x and y.
    const int centre = StatusBarController::iconSize - StatusBarController::badgeSize / 2;
    return image.pixelColor(centre, centre);
}

TEST_F(StatusBarControllerTest, TheBadgeDotTakesEachStateColourAndGoesAwayOnNone) {
    auto& controller = makeController();
    // Kept to the end of the test, where the state `none` must bring back exactly this image, with
    // no trace of a ring or dot.
    const QImage plain = controller.currentIconImage();
    ASSERT_EQ(plain.width(), StatusBarController::iconSize);
    EXPECT_EQ(statusBadgeCentre(plain).alpha(), 0) << "no dot before any state";

    struct BadgeStep {
        StatusBadgeState state;
        QColor expected;
    };
    // `live` comes twice, so that setting the state already shown is covered too: the dot must
    // stay. Recording and error have the same colour, so this table cannot tell them apart; the
    // still image test below does that.
    const std::vector<BadgeStep> steps = {
        {StatusBadgeState::recording, QColor(255, 59, 48)}, {StatusBadgeState::processing, QColor(255, 149, 0)},
        {StatusBadgeState::success, QColor(52, 199, 89)},   {StatusBadgeState::error, QColor(255, 59, 48)},
        {StatusBadgeState::live, QColor(175, 82, 222)},     {StatusBadgeState::live, QColor(175, 82, 222)},
    };
    for (const auto& step : steps) {
        controller.updateBadgeState(step.state);
        const QColor seen = statusBadgeCentre(controller.currentIconImage());
        // Asserted before the hue, which says nothing about a fully transparent pixel.
        ASSERT_GT(seen.alpha(), 0) << static_cast<int>(step.state);
        // A pulsing dot is drawn with less opacity; its hue stays.
        EXPECT_EQ(seen.hue(), step.expected.hue()) << static_cast<int>(step.state);
        EXPECT_EQ(controller.badgeState(), step.state);
    }
    controller.updateBadgeState(StatusBadgeState::none);
    EXPECT_EQ(controller.currentIconImage(), plain);
}

// The contrast ratio of two opaque colours, from their relative luminance.
double trayContrast(const QColor& one, const QColor& other) {
    // Undoes the gamma of each channel, with a straight line for very dark values and a power
    // curve above, then weighs the three by how bright the eye finds them. Green counts most.
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double channel) {
            return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
    };
    // The 0.05 keeps the divisor above zero for black. Black against white gives 1.05 / 0.05 = 21,
    // the highest ratio, and equal luminances give 1. Dividing the larger by the smaller makes the
    // order of the arguments irrelevant.
    const double a = luminance(one) + 0.05;
    const double b = luminance(other) + 0.05;
    return std::max(a, b) / std::min(a, b);
}

TEST_F(StatusBarControllerTest, TheIconReadsOnDarkAndLightPanels) {
    auto& controller = makeController();
    const QImage icon = controller.currentIconImage();
    // Panels of common desktops, dark and light, and a coloured one.
    const QColor panels[] = {QColor(0x00, 0x00, 0x00), QColor(0x1E, 0x1E, 0x1E), QColor(0x30, 0x30, 0x30),
                             QColor(0xF6, 0xF5, 0xF4), QColor(0xFF, 0xFF, 0xFF), QColor(0x35, 0x84, 0xE4)};
    std::vector<QImage> shots;
    for (const QColor& panel : panels) {
        QImage shown(icon.size(), QImage::Format_ARGB32);
        shown.fill(panel);
        // The icon is blended onto the opaque panel, so its transparent parts take the panel's
        // colour, reach a contrast of 1 and are not counted. The temporary painter ends with the
        // statement, before the pixels are read.
        QPainter(&shown).drawImage(0, 0, icon);
        int legible = 0;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                // What passes depends on the panel: on black a pixel needs a luminance of at least
                // 0.175, as 0.225 / 0.05 = 4.5, while on white it may have at most about 0.183, as
                // 1.05 / 4.5 - 0.05.
                if (trayContrast(shown.pixelColor(x, y), panel) >= 4.5) ++legible;
            }
        }
        // The microphone covers about a fifth of the icon.
        EXPECT_GE(legible, 60) << panel.name().toStdString();
        shots.push_back(shown);
    }
    // The icon on each panel, recording and error badges below, eight times
    // enlarged, for people to look at.
    for (auto state : {StatusBadgeState::recording, StatusBadgeState::error}) {
        controller.updateBadgeState(state);
        // One dark and one white panel, picked by index from the list above; reordering that list
        // changes what the sheet shows.
        for (const QColor& panel : {panels[1], panels[4]}) {
            QImage shown(icon.size(), QImage::Format_ARGB32);
            shown.fill(panel);
            QPainter(&shown).drawImage(0, 0, controller.currentIconImage());
            shots.push_back(shown);
        }
    }
    // Six plain shots fill the upper row. Two states on two panels add four more below, so index 6
    // lands in column 0 of row 1 and the last two of the twelve cells stay grey. Another panel or
    // state has to fit this grid, or its shot falls outside the sheet.
    const int side = StatusBarController::iconSize * 8;
    QImage sheet(side * 6, side * 2, QImage::Format_ARGB32);
    sheet.fill(Qt::gray);
    QPainter painter(&sheet);
    for (std::size_t index = 0; index < shots.size(); ++index) {
        painter.drawImage(QRect(side * static_cast<int>(index % 6), side * static_cast<int>(index / 6), side, side),
                          shots[index]);
    }
    // The painter is a named object that lives to the end of the test, so it is ended by hand to
    // finish with the sheet before it is saved.
    painter.end();
    const fs::path folder = fs::path(SAYLOOM_TEST_OUTPUT_DIR) / "tray-icon";
    fs::create_directories(folder);
    EXPECT_TRUE(sheet.save(QString::fromStdString((folder / "panels.png").string())));
}

TEST_F(StatusBarControllerTest, RecordingAndErrorBadgesDifferInAStillImage) {
    auto& controller = makeController();
    controller.updateBadgeState(StatusBadgeState::recording);
    const QImage recording = controller.currentIconImage();
    controller.updateBadgeState(StatusBadgeState::error);
    const QImage error = controller.currentIconImage();
    // Divided by 2.0, not 2, so an odd badge size keeps its half pixel: distances below are
    // measured from pixel centres, at x + 0.5 and y + 0.5.
    const double centre = StatusBarController::iconSize - StatusBarController::badgeSize / 2.0;
    // Accepts the nearly opaque badge red (255, 59, 48) and turns down the processing orange (255,
    // 149, 0), whose green is too high.
    const auto red = [](const QColor& colour) {
        return colour.alpha() > 200 && colour.red() > 200 && colour.green() < 120 && colour.blue() < 120;
    };
    // Between the recording ring and its dot lies a gap, whatever the phase
    // of the pulse; the error dot is red all over.
    int differing = 0;
    for (int y = 0; y < recording.height(); ++y) {
        for (int x = 0; x < recording.width(); ++x) {
            const double distance = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
            // Looks only at a small disc round the badge's centre, about 21 pixels in area (pi
            // times 2.6 squared). At least 8 of them must be red in the error image and mostly
            // transparent in the recording image.
            if (distance > 2.6) continue;
            if (red(error.pixelColor(x, y)) && recording.pixelColor(x, y).alpha() < 100) ++differing;
        }
    }
    EXPECT_GE(differing, 8);
    EXPECT_NE(recording, error);
}

TEST_F(StatusBarControllerTest, TheMenuListsItsItemsInOrderWithTheVersion) {
    // Of these values only the short version reaches the menu: the title reads "Sayloom 2.3.4" and
    // leaves out the build 7.
    AppInformation::install(AppInformationValues{.bundleIdentifier = "com.tollivar.Sayloom",
                                                 .shortVersion = "2.3.4",
                                                 .build = "7",
                                                 .microphoneUsageDescription = "x"});
    auto& controller = makeController();
    // The positions matter beyond this test: others reach the dictionary, settings and quit items
    // as actions 2, 3 and 7, so an item added or moved here means changing those indexes too. The
    // title is disabled because it is a label, not a command.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"Sayloom 2.3.4", false},
        {"---", true},
        {"Dictionary & Replacements…", true},
        {"Settings…", true},
        {"Re-transcribe Recording", true},
        {"History…", true},
        {"---", true},
        {"Quit Sayloom", true},
    };
    EXPECT_EQ(items(*controller.menu()), expected);
    EXPECT_EQ(StatusBarController::versionTitle(std::nullopt), "Sayloom (unknown version)");
}

TEST_F(StatusBarControllerTest, TheDictionaryTitleFollowsThePendingSuggestionCount) {
    struct CountRow {
        std::string stored;
        int expected;
    };
    // One well-formed suggestion; the two raw strings join into a single JSON object.
    const std::string one =
        R"({"id":"6F1D2C3B-0000-4000-8000-000000000001","match":"a","replacement":"b","preserveCase":false,)"
        R"("reason":"","source":"claude","proposedAt":1.5})";
    // The same suggestion twice counts as 2, so entries are not merged by id. An object in place
    // of the list, an entry without the needed fields and text that is no JSON each give 0 instead
    // of a failure.
    const std::vector<CountRow> rows = {
        {"[" + one + "," + one + "]", 2},
        {"{\"not\":\"a list\"}", 0},
        {"[{\"id\":1}]", 0},
        {"not json", 0},
    };
    for (const auto& row : rows) {
        // Stored before the controller is made: the count is read straight after construction,
        // with no notification posted, so it must come from the preferences.
        defaults_->setData("pendingRuleSuggestions", row.stored);
        auto& controller = makeController();
        EXPECT_EQ(controller.pendingProposalCount(), row.expected) << row.stored;
    }

    // Clears the last row's data, so the controller below starts with nothing pending and a title
    // without a count.
    defaults_->remove("pendingRuleSuggestions");
    auto& controller = makeController();
    const auto title = [&] {
        return controller.menu()
            ->actions()
            .at(2)
            ->text()
            .replace(QStringLiteral("&&"), QStringLiteral("&"))
            .toStdString();
    };
    EXPECT_EQ(title(), "Dictionary & Replacements…");
    // From here the number comes from the notification's object, as the preferences stay empty.
    // The queue is drained after each post, so that work the notice puts there is done before the
    // title is read.
    center_.post(SettingsStore::pendingSuggestionsChanged, 3);
    platform::MainQueue::drain();
    EXPECT_EQ(title(), "Dictionary & Replacements (3 new)…");
    center_.post(SettingsStore::pendingSuggestionsChanged, std::string("7"));
    platform::MainQueue::drain();
    EXPECT_EQ(title(), "Dictionary & Replacements (3 new)…") << "an object that is no integer is ignored";
    // Zero drops the bracketed part altogether; there is no "(0 new)".
    center_.post(SettingsStore::pendingSuggestionsChanged, 0);
    platform::MainQueue::drain();
    EXPECT_EQ(title(), "Dictionary & Replacements…");
}

TEST_F(StatusBarControllerTest, TheReprocessSubmenuListsTheNewestEightAndHandsOneOn) {
    auto& controller = makeController();
    std::vector<fs::path> handed;
    controller.onReprocessURL = [&](const fs::path& recording) { handed.push_back(recording); };

    // The folder is still empty, so a disabled placeholder takes the place of the recordings,
    // while the two commands below the separator stay usable.
    controller.populateReprocessMenu();
    const std::vector<std::pair<std::string, bool>> empty = {
        {"No Recordings Yet", false}, {"---", true}, {"Choose File…", true}, {"Show Recordings Folder", true}};
    EXPECT_EQ(items(*controller.reprocessMenu()), empty);

    // Ten recordings, one second apart, for a list that holds eight: 1700000009 down to 1700000002
    // are shown, and the two oldest drop out.
    for (long seconds = 1700000000; seconds < 1700000010; ++seconds) {
        writeRecording(seconds);
    }
    controller.populateReprocessMenu();
    const auto listed = controller.reprocessMenu()->actions();
    // Eight recordings, the separator and two commands. The exact size also shows that populating
    // again replaces the earlier content, placeholder included, and does not append to it.
    ASSERT_EQ(listed.size(), 8 + 3);
    EXPECT_TRUE(listed.at(8)->isSeparator());
    // The expected text comes from the controller's own formatter, so the check holds in any time
    // zone and locale. It proves the order of the list, not the wording.
    EXPECT_EQ(listed.at(0)->text().toStdString(),
              StatusBarController::takeDateText(std::chrono::system_clock::from_time_t(1700000009)));
    listed.at(0)->trigger();
    listed.at(7)->trigger();
    EXPECT_EQ(handed, (std::vector<fs::path>{recordings_ / "recording_1700000009.m4a",
                                             recordings_ / "recording_1700000002.m4a"}));

    // With no callback set, choosing an item must neither fail nor hand anything on, so the count
    // stays at two.
    controller.onReprocessURL = nullptr;
    listed.at(1)->trigger();  // only logs
    EXPECT_EQ(handed.size(), 2u);
}

// Each item of the submenu begins with the date: a relative day is
// capitalised ("Today", "Yesterday"), a dated day stays as the locale writes it.
TEST(StatusBarControllerDates, ARelativeDayBeginsTheItemWithACapital) {
    const auto now = std::chrono::system_clock::now();
    for (const auto& [name, time] : {std::pair{"today", now}, std::pair{"yesterday", now - std::chrono::hours(24)}}) {
        const QString text = QString::fromStdString(StatusBarController::takeDateText(time));
        ASSERT_FALSE(text.isEmpty()) << name;
        // A digit is not lower case either, so this check alone would also pass for a dated text.
        // The letter check after it proves that the day is named.
        EXPECT_FALSE(text.front().isLower()) << name << ": " << text.toStdString();
        EXPECT_TRUE(text.front().isLetter()) << name << " is not named: " << text.toStdString();
    }
    // This time lies far enough back to be neither today nor yesterday, so the text takes its
    // dated form and starts with a digit.
    const QString dated =
        QString::fromStdString(StatusBarController::takeDateText(std::chrono::system_clock::from_time_t(1700000009)));
    EXPECT_TRUE(dated.front().isDigit()) << dated.toStdString();
}

TEST_F(StatusBarControllerTest, TheHistoryWindowIsBuiltOnceAndAgainAfterItCloses) {
    auto& controller = makeController();
    controller.showTranscriptionHistory();
    QApplication::processEvents();
    QWidget* first = controller.historyWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle().toStdString(), "Transcription History");
    EXPECT_EQ(first->minimumSize(), QSize(350, 400));
    // 660 high does not fit this 600-pixel screen: the window shrinks to it.
    QApplication::processEvents();
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(area.contains(first->frameGeometry())) << first->frameGeometry().y() << " in " << area.height();

    controller.showTranscriptionHistory();
    QApplication::processEvents();
    // A second request while the window is open must reuse it, so the pointer is the same.
    EXPECT_EQ(controller.historyWindow(), first);

    first->close();
    // The controller must forget the window during the close itself, before any events run.
    // `first` is not used from here on.
    EXPECT_EQ(controller.historyWindow(), nullptr);
    QApplication::processEvents();
    controller.showTranscriptionHistory();
    QApplication::processEvents();
    // Checks only that a window exists: the new one may be given the address of the old, so
    // comparing it with `first` would prove nothing.
    EXPECT_NE(controller.historyWindow(), nullptr);
}

TEST_F(StatusBarControllerTest, MenuCommandsReachTheirCallbacksAndQuitToo) {
    auto& controller = makeController();
    std::vector<std::string> calls;
    controller.onReplacementsClicked = [&] { calls.push_back("replacements"); };
    controller.onPreferencesClicked = [&] { calls.push_back("settings"); };
    // Quit goes through a callback like the others, so triggering it here records a word and the
    // test runs on.
    controller.onQuitClicked = [&] { calls.push_back("quit"); };
    const auto actions = controller.menu()->actions();
    actions.at(2)->trigger();
    actions.at(3)->trigger();
    actions.at(7)->trigger();
    EXPECT_EQ(calls, (std::vector<std::string>{"replacements", "settings", "quit"}));
}

// A StatusNotifier watcher (a panel) on a thread of its own, as in its own
// process: the controller asks it with blocking calls from the main thread.
class PanelThread {
public:
    // The thread's event loop must run for the blocking calls below to be answered. The watcher is
    // created without a parent, since Qt refuses to move an object that has one to another thread.
    PanelThread(QString address, QString name) : address_(std::move(address)), name_(std::move(name)) {
        thread_.start();
        watcher_ = new test::StatusNotifierWatcher;
        watcher_->moveToThread(&thread_);
    }
    // The watcher is stopped and deleted on the thread it belongs to, while that thread still
    // handles events; only then does the thread quit. The connection is dropped last, when nothing
    // uses it any more. This also runs for a panel that never served. It must not run on the
    // panel's own thread, where a blocking call to itself would deadlock.
    ~PanelThread() {
        QMetaObject::invokeMethod(
            watcher_,
            [this] {
                watcher_->stop();
                delete watcher_;
            },
            Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
        QDBusConnection::disconnectFromBus(name_);
    }
    PanelThread(const PanelThread&) = delete;
    PanelThread& operator=(const PanelThread&) = delete;

    // Puts the panel on the bus; until then it exists but nobody can see it. The connection is
    // opened on the watcher's thread, and the caller waits, which keeps the captured local
    // `served` valid.
    bool serve() {
        bool served = false;
        QMetaObject::invokeMethod(
            watcher_, [&] { served = watcher_->serve(QDBusConnection::connectToBus(address_, name_)); },
            Qt::BlockingQueuedConnection);
        return served;
    }

private:
    QString address_;
    QString name_;
    QThread thread_;
    // Owned here, but deleted by hand in the destructor, because that has to happen on `thread_`.
    test::StatusNotifierWatcher* watcher_ = nullptr;
};

// Runs Qt's events until `predicate` holds; false when a generous limit
// passed first.
bool pumpUntil(const std::function<bool()>& predicate) {
    // A steady clock, so a change of the system time neither shortens nor stretches the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The 50 ms bound one round of events, so the condition and the limit are looked at again
        // even when events keep coming. A condition that already holds returns without running
        // any.
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// A panel there at the set-up, coming after it, or never: the item shows as
// soon as one is there, and only a desktop where none came within the grace
// is told that there is no tray, once.
TEST_F(StatusBarControllerTest, TheItemWaitsForATrayAndOnlyATrayThatNeverCameIsAnnounced) {
    // Panel and controller both connect to this bus by its address, so a panel on the desktop's
    // own session bus plays no part.
    test::PrivateSessionBus bus(home_.path());
    if (!bus.running()) SAYLOOM_PEER_MISSING() << bus.failure();
    struct TrayRow {
        const char* name;
        bool panelAtStart;
        bool panelLater;
        int notices;
    };
    const std::vector<TrayRow> rows = {
        {"a panel before", true, false, 0},
        {"a panel after", false, true, 0},
        {"no panel", false, false, 1},
    };
    const QString address = QString::fromStdString(bus.address());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Qt keeps D-Bus connections by name for the whole process, so each row takes names of its
        // own and gives them up at its end.
        const QString controllerName = QStringLiteral("tray-test-controller-") + QString::fromUtf8(row.name);
        {
            PanelThread panel(address, QStringLiteral("tray-test-panel-") + QString::fromUtf8(row.name));
            if (row.panelAtStart) ASSERT_TRUE(panel.serve());
            // Stands still unless advanced, so the grace cannot run out while the test waits for
            // real D-Bus traffic.
            platform::ManualScheduler clock;
            auto& controller = makeController(&clock, QDBusConnection::connectToBus(address, controllerName));
            int notices = 0;
            controller.onNoTray = [&] { ++notices; };
            // A panel there is asked without waiting: its answer comes in
            // Qt's events.
            if (row.panelAtStart) EXPECT_TRUE(pumpUntil([&] { return controller.showsInTray(); }));
            // Without a panel at the start, nothing may be shown yet.
            EXPECT_EQ(controller.showsInTray(), row.panelAtStart);
            if (row.panelLater) {
                ASSERT_TRUE(panel.serve());
                EXPECT_TRUE(pumpUntil([&] { return controller.showsInTray(); }));
            }
            // Past the grace, twice; whatever the clock sent to the main
            // queue has run once a task queued after it has.
            for (int pass = 0; pass < 2; ++pass) {
                // The first pass goes beyond the grace, where a missing tray is announced; the
                // second shows that the notice is not repeated. In the row with a late panel, the
                // panel came before the clock moved, so the count stays 0.
                clock.advance(StatusBarController::noTrayGrace + std::chrono::seconds(1));
                bool drained = false;
                platform::MainQueue::shared().async([&] { drained = true; });
                ASSERT_TRUE(pumpUntil([&] { return drained; }));
            }
            EXPECT_EQ(notices, row.notices);
            EXPECT_EQ(controller.showsInTray(), row.panelAtStart || row.panelLater);
            // The controller points to this row's clock and its callback refers to `notices`, so
            // it must be gone before the block ends and before its connection is dropped below.
            controller_.reset();
        }
        QDBusConnection::disconnectFromBus(controllerName);
    }
}

TEST(DeepLinkTest, LinksAreRoutedByHostAndPathInAnyCase) {
    struct LinkRow {
        std::string url;
        std::optional<DeepLink> expected;
    };
    using enum DeepLinkAction;
    // The host decides first: `settings` opens the settings whatever path follows, and under
    // `open` the path picks the target. An unknown path or none only activates the app. The host
    // comes back in lower case, and the query and fragment are cut off. Without the slashes,
    // `sayloom:settings` has no host and "settings" as its path, so it merely activates. Another
    // scheme, or none, gives no link at all.
    const std::vector<LinkRow> rows = {
        {"sayloom://open/settings", DeepLink{"open", "/settings", openSettings}},
        {"sayloom://settings", DeepLink{"settings", "", openSettings}},
        {"SAYLOOM://Settings/x", DeepLink{"settings", "/x", openSettings}},
        {"sayloom://open/replacements", DeepLink{"open", "/replacements", openReplacements}},
        {"sayloom://replacements?x=1#y", DeepLink{"replacements", "", openReplacements}},
        {"sayloom://open/history", DeepLink{"open", "/history", activate}},
        {"sayloom://open", DeepLink{"open", "", activate}},
        {"sayloom:settings", DeepLink{"", "settings", activate}},
        {"https://settings", std::nullopt},
        {"settings", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parseDeepLink(row.url), row.expected) << row.url;
    }
}

}  // namespace
}  // namespace sayloom
