/*
 * Checks where windows open and whether they come back to the same place. Plain tests feed made-up
 * screens to the fitting arithmetic; the autosave fixture opens a real widget, restores its stored
 * frame, shows it, and compares its place and the stored JSON after moves, closes and restarts. A
 * scale of 2 and a window manager need their own environment from process start, so two launcher
 * tests run this same program again with a test filter and an environment variable. The peer
 * fixtures derive from the autosave fixture and skip unless that variable is set; the launchers
 * judge them by exit status and the printed count of passed tests.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/ProgramLocation.hpp"
#include "Base/UserDefaults.hpp"
#include "DisplayPeer.hpp"
#include "Local/LocalSetupController.hpp"
#include "PeerRequirement.hpp"
#include "PrivateSettingsHome.hpp"
#include "Settings/SettingsStore.hpp"
#include "TempHome.hpp"
#include "Windows/Onboarding/OnboardingWindow.hpp"
#include "Windows/Widgets/WindowFrameAutosave.hpp"
#include "Windows/Widgets/WindowPlacement.hpp"
#include "XvfbDisplay.hpp"

namespace sayloom {
namespace {

using Place = WindowPlacement::Place;

// A launcher sets one of these for the process it starts. The peers test for presence with getenv,
// so the value does not matter, and without the variable they skip.
constexpr const char* placementPeerVariable = "WINDOW_PLACEMENT_SCALE_PEER";
constexpr const char* framedPeerVariable = "WINDOW_PLACEMENT_FRAMED_PEER";

// A title bar of 24 and a border of 1, as a window manager draws them.
const QMargins placementDecoration(1, 24, 1, 1);

TEST(WindowPlacement, ASavedFrameLandsInsideTheScreensThereAreNow) {
    // A place pairs the outer corner, frame included, with the client size, frame excluded. With
    // the decoration above, a client of 680 × 540 covers 682 × 565 on the screen, and the expected
    // corners follow from that.
    struct PlacementRow {
        const char* name;
        Place saved;
        std::vector<QRect> areas;
        Place expected;
    };
    const QRect laptop(0, 0, 1600, 1000);
    // The same screen at scale 2, in device-independent pixels.
    const QRect laptopAtTwo(0, 0, 800, 500);
    const QRect withPanel(0, 28, 1600, 972);
    // Begins where the laptop screen ends, so a frame can straddle both. The one saved at x 1400
    // reaches 2082: 200 pixels on the laptop and 482 here, so it is expected on this screen, moved
    // to x 1600.
    const QRect rightMonitor(1600, 0, 1920, 1080);
    // A frame that overlaps a screen is moved just far enough to fit: x 700 on the 800 wide screen
    // becomes 800 − 682 = 118. One that touches no screen is centred: (1600 − 682) / 2 = 459 and
    // (1000 − 565) / 2 = 217, rounded down. A client that is too large is cut to the area less the
    // frame, 500 − 25 = 475, which leaves the top at 0.
    const PlacementRow rows[] = {
        {"inside: kept exactly", {{300, 200}, {680, 540}}, {laptop}, {{300, 200}, {680, 540}}},
        {"touching the corner: kept", {{918, 435}, {680, 540}}, {laptop}, {{918, 435}, {680, 540}}},
        {"saved at scale 1, opened at scale 2: shrunk and moved in",
         {{700, 400}, {680, 540}},
         {laptopAtTwo},
         {{118, 0}, {680, 475}}},
        {"from a larger screen, beyond this one: centred",
         {{2000, 1200}, {680, 540}},
         {laptop},
         {{459, 217}, {680, 540}}},
        {"screen gone on the left: centred", {{-1500, 100}, {680, 540}}, {laptop}, {{459, 217}, {680, 540}}},
        {"half below the bottom: lifted", {{100, 800}, {680, 540}}, {laptop}, {{100, 435}, {680, 540}}},
        {"title bar under the top panel: lowered", {{100, 0}, {680, 540}}, {withPanel}, {{100, 28}, {680, 540}}},
        {"on the second screen: kept", {{2000, 100}, {680, 540}}, {laptop, rightMonitor}, {{2000, 100}, {680, 540}}},
        {"mostly on the second screen: kept on it",
         {{1400, 100}, {680, 540}},
         {laptop, rightMonitor},
         {{1600, 100}, {680, 540}}},
        {"larger than every screen: shrunk to the one it is on",
         {{0, 0}, {2000, 1200}},
         {laptop},
         {{0, 0}, {1598, 975}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The first area doubles as the primary screen, on which the rows expect a frame from a
        // vanished screen to be centred.
        const WindowPlacement::Screens screens{row.areas, row.areas.front()};
        const Place placed = WindowPlacement::fitted(row.saved, placementDecoration, screens);
        EXPECT_EQ(placed.outerTopLeft, row.expected.outerTopLeft);
        EXPECT_EQ(placed.clientSize, row.expected.clientSize);
        // Fitting what was fitted changes nothing: the place is stable.
        EXPECT_EQ(WindowPlacement::fitted(placed, placementDecoration, screens), placed);
    }
}

TEST(WindowPlacement, AWindowLargerThanThePrimaryScreenIsCentredAndShrunk) {
    // The outer size is 662 × 585. On 800 × 500 that gives x = (800 − 662) / 2 = 69, while the
    // height is cut to 475 and the top is 0. On 1600 × 1000 nothing is cut: x = 469 and y = 415 /
    // 2 = 207.
    const WindowPlacement::Screens atTwo{{QRect(0, 0, 800, 500)}, QRect(0, 0, 800, 500)};
    EXPECT_EQ(WindowPlacement::centred({660, 560}, placementDecoration, atTwo), (Place{{69, 0}, {660, 475}}));
    const WindowPlacement::Screens atOne{{QRect(0, 0, 1600, 1000)}, QRect(0, 0, 1600, 1000)};
    EXPECT_EQ(WindowPlacement::centred({660, 560}, placementDecoration, atOne), (Place{{469, 207}, {660, 560}}));
}

// A window with an autosaved place over a private preferences file, built
// as the application builds its settings window; under Qt's offscreen
// platform windows get a small frame, so a place saved with one half of the
// frame and restored with the other would creep.
class WindowFrameAutosaveTest : public ::testing::Test, protected test::PrivateSettingsHome {
protected:
    void SetUp() override { enterPrivateHome(); }
    // The window goes first, while the environment is still installed, because the frame of a
    // window that is still open has to be stored by the time it is destroyed. After a skipped
    // set-up window_ is null and the reset does nothing.
    void TearDown() override {
        window_.reset();
        AppEnvironment::install(nullptr);
    }

    // Plays one application start. The restore comes before the show, so that the window first
    // appears in its stored place. Assigning window_ destroys a window left from an earlier start
    // before the new autosave restores anything. The size is also the minimum, so a test that
    // resizes afterwards has to go upwards, as from 400 × 300 to 420 × 310.
    QWidget& start(QSize size = {400, 300}) {
        window_ = std::make_unique<QWidget>(nullptr, Qt::Window);
        window_->resize(size);
        window_->setMinimumSize(size);
        autosave_ =
            new WindowFrameAutosave(*window_, "Settings", {.userDefaults = defaults_.get(), .scheduler = scheduler_});
        autosave_->restore();
        window_->show();
        settle();
        return *window_;
    }
    // Ends a run without calling close(). The events of the last move and resize are delivered
    // first, then the window is destroyed while shown, so its place must have reached the defaults
    // by the end of the destructor.
    void quitWithWindowOpen() {
        settle();
        window_.reset();
    }
    // Handling an event can post further ones, so a single pass may leave some behind; three
    // passes let a short chain run out without waiting on a clock.
    static void settle() {
        for (int pass = 0; pass < 3; ++pass) QCoreApplication::processEvents();
    }
    // For a top-level widget pos() includes the frame and size() leaves it out, the same pairing
    // as in Place. Taking the corner from geometry() would shift it by the frame's left and top
    // edges.
    Place shownPlace() const { return {window_->pos(), window_->size()}; }

    std::unique_ptr<QWidget> window_;
    // Belongs to the window of the latest start(); once window_ is reset it must not be used until
    // the next start().
    WindowFrameAutosave* autosave_ = nullptr;
    // Has to be set before start(), which hands it to the autosave. A ManualScheduler here lets a
    // test move time by hand.
    platform::Scheduler* scheduler_ = nullptr;
};

TEST_F(WindowFrameAutosaveTest, ADragIsWrittenOnceTheWindowRestsAndAtOnceWhenItCloses) {
    platform::ManualScheduler scheduler;
    scheduler_ = &scheduler;
    const auto key = WindowFrameAutosave::defaultsKey("Settings");
    // The stored form is x, y, width, height. Beginning with a known frame makes an early write
    // during the drag show up as a different array.
    defaults_->set(key, Json::array({40, 50, 400, 300}));
    auto& window = start();
    // The order matters: advancing the clock fires what is due, draining runs what that put on the
    // main queue, and settling handles the Qt events that follow.
    const auto rest = [&](std::chrono::milliseconds time) {
        scheduler.advance(time);
        platform::MainQueue::drain();
        settle();
    };
    // Sixty moves 0.1 s apart: nothing is written while the window moves.
    for (int step = 0; step < 60; ++step) {
        window.move(60 + step, 70 + step);
        // The move event has to arrive before the clock advances, so that the rest delay counts
        // from this move.
        settle();
        rest(std::chrono::milliseconds(100));
        ASSERT_EQ(defaults_->object(key), Json::array({40, 50, 400, 300})) << "written during the drag, step " << step;
    }
    // The loop already let 100 ms pass after the last move, so this stops 1 ms short of the rest
    // delay, and the next millisecond completes it. The last step, 59, left the window at 60 + 59
    // = 119 and 70 + 59 = 129.
    rest(WindowFrameAutosave::restDelay - std::chrono::milliseconds(101));
    EXPECT_EQ(defaults_->object(key), Json::array({40, 50, 400, 300}));
    rest(std::chrono::milliseconds(1));
    EXPECT_EQ(defaults_->object(key), Json::array({119, 129, 400, 300}));

    // Closed before it rests: written at the close, and not again after.
    window.move(200, 210);
    settle();
    window.close();
    EXPECT_EQ(defaults_->object(key), Json::array({200, 210, 400, 300}));
    // A marker value: if the timer started by the move were still pending after the close, it
    // would overwrite this with 200, 210.
    defaults_->set(key, Json::array({1, 2, 400, 300}));
    rest(WindowFrameAutosave::restDelay);
    EXPECT_EQ(defaults_->object(key), Json::array({1, 2, 400, 300}));
}

TEST_F(WindowFrameAutosaveTest, TenStartsInARowKeepTheSameFrame) {
    defaults_->set(WindowFrameAutosave::defaultsKey("Settings"), Json::array({40, 50, 400, 300}));
    std::vector<Place> seen;
    // The key is set once, before the first run, so later runs open from what the previous close
    // left there. An error of one frame edge per restart would have added up nine times by the
    // last run.
    for (int run = 0; run < 10; ++run) {
        start();
        seen.push_back(shownPlace());
        window_->close();
        window_.reset();
    }
    for (const auto& place : seen) {
        EXPECT_EQ(place.outerTopLeft, QPoint(40, 50));
        EXPECT_EQ(place.clientSize, QSize(400, 300));
    }
}

TEST_F(WindowFrameAutosaveTest, QuittingWithTheWindowOpenAndMovedBringsItBackThere) {
    auto& window = start();
    window.move(123, 77);
    window.resize(420, 310);
    quitWithWindowOpen();

    auto& again = start();
    EXPECT_EQ(again.pos(), QPoint(123, 77));
    EXPECT_EQ(again.size(), QSize(420, 310));
    // The stored numbers are checked as well, since opposite errors in saving and restoring would
    // cancel out in the window's position.
    const auto stored = defaults_->object(WindowFrameAutosave::defaultsKey("Settings"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, Json::array({123, 77, 420, 310}));
}

TEST_F(WindowFrameAutosaveTest, AnUnreadableOrOffScreenFrameOpensCentredOnTheScreen) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Four unusable values: a place off the screen, too few numbers, a width of zero, and
    // something that is no array.
    const std::vector<Json> stored = {Json::array({5000, 5000, 400, 300}), Json::array({1, 2}),
                                      Json::array({1, 2, 0, 300}), Json("x")};
    for (const auto& value : stored) {
        SCOPED_TRACE(value.dump());
        defaults_->set(WindowFrameAutosave::defaultsKey("Settings"), value);
        auto& window = start();
        EXPECT_TRUE(area.contains(window.frameGeometry())) << window.frameGeometry().x();
        // Centred before the frame was known: off by the frame's width at most.
        EXPECT_LE(std::abs(window.frameGeometry().center().x() - area.center().x()), 3);
        window_.reset();
    }
}

// At scale 2 on a 1600 × 1000 screen the application sees 800 × 500: the
// same program runs again so, under the offscreen platform with that screen.
TEST(WindowPlacementScale, WindowsFitAScreenThatAScaleOfTwoMakesSmall) {
    test::TempHome home;
    const auto configuration = home.path() / "offscreen.json";
    // A dpr of 1 and equal DPI values leave the scaling to QT_SCALE_FACTOR, which halves 1600 ×
    // 1000 to 800 × 500. The frame margins are on so that fitting has a frame to allow for.
    std::ofstream(configuration) << R"({"windowFrameMargins": true, "screens": [{"name": "laptop", "x": 0, "y": 0,)"
                                 << R"( "width": 1600, "height": 1000, "logicalDpi": 96, "logicalBaseDpi": 96,)"
                                 << R"( "dpr": 1}]})";
    const auto program = platform::runningProgramPath();
    ASSERT_TRUE(program);
    const auto run = platform::ChildProcess::runToEnd(
        {.program = *program,
         .arguments = {"--gtest_filter=WindowPlacementScalePeer.*"},
         .environment = test::withoutTheDesktop(home.environment(),
                                                {{"QT_QPA_PLATFORM", "offscreen:configfile=" + configuration.string()},
                                                 {"QT_SCALE_FACTOR", "2"},
                                                 {placementPeerVariable, "1"}}),
         .standardError = platform::ChildStream::toFile(test::peerErrorsFile(home))},
        {.timeLimit = std::chrono::seconds(120)});
    EXPECT_TRUE(run.exit.succeeded()) << run.standardOutput << test::readFile(test::peerErrorsFile(home));
    // Skipped tests also end in a successful exit, so the count is what proves that the peers ran.
    // It has to change with the number of tests in WindowPlacementScalePeer.
    EXPECT_NE(run.standardOutput.find("[  PASSED  ] 2 tests"), std::string::npos) << run.standardOutput;
}

class WindowPlacementScalePeer : public WindowFrameAutosaveTest {
protected:
    // The skip returns before the base set-up, so no private home is entered in an ordinary run.
    // The area is asserted here because the tests below rely on 800 × 500; a mismatch keeps their
    // bodies from running.
    void SetUp() override {
        if (!std::getenv(placementPeerVariable)) GTEST_SKIP() << "runs as another test's peer only";
        WindowFrameAutosaveTest::SetUp();
        area_ = QGuiApplication::primaryScreen()->availableGeometry();
        ASSERT_EQ(area_, QRect(0, 0, 800, 500));
    }
    QRect area_;
};

TEST_F(WindowPlacementScalePeer, AFrameSavedAtScaleOneReopensInsideTheScreen) {
    // This frame ends at 1380 × 940 without its decoration: inside 1600 × 1000, but beyond 800 ×
    // 500 in both directions.
    defaults_->set(WindowFrameAutosave::defaultsKey("Settings"), Json::array({700, 400, 680, 540}));
    auto* content = new QWidget;
    content->setMinimumSize(680, 540);
    auto& window = start({680, 540});
    WindowPlacement::hostFitting(window, content);
    // start() restored once already, but before the content was in the window. Restoring again
    // places the window with its content hosted.
    autosave_->restore();
    settle();
    EXPECT_TRUE(area_.contains(window.frameGeometry())) << window.frameGeometry().y();
    // The content shrinks with the window rather than scrolling in it.
    EXPECT_EQ(content->geometry(), window.rect());
    EXPECT_LT(content->height(), 540);
    const Place first = shownPlace();
    // These starts ask for 680 × 540 again and host no content, yet they must land on the fitted
    // place and not drift from it.
    for (int run = 0; run < 3; ++run) {
        window_->close();
        start({680, 540});
        EXPECT_EQ(shownPlace(), first);
    }
}

TEST_F(WindowPlacementScalePeer, TheOnboardingFooterStaysWithinReach) {
    auto controller = LocalSetupController::make({});
    auto store = makeSettingsStore(makeLoginItem(home_.path() / "autostart"));
    // The window receives plain pointers to the store and the controller, so both are declared
    // before it and outlive it. The callbacks answer at once with fixed values, which keeps the
    // machine's real permissions out of the result.
    auto window = std::make_unique<OnboardingWindow>(OnboardingView::Dependencies{
        .store = store.get(),
        .localSetupController = controller.get(),
        .isAccessibilityTrusted = [] { return true; },
        .microphoneStatus = [] { return MicrophoneAuthorization::authorized; },
        .requestMicrophoneAccess = [](std::function<void(bool)> answer) { answer(true); },
        .openPrivacyPane = [](const std::string&) {},
        .canRunLocalEngines = [] { return false; },
        .home = home_.path(),
    });
    window->show();
    platform::MainQueue::drain();
    settle();
    EXPECT_TRUE(area_.contains(window->frameGeometry())) << window->frameGeometry().height();
    auto* primary = window->findChild<QAbstractButton*>("onboarding-primary-action");
    ASSERT_NE(primary, nullptr);
    // In view without scrolling: only the step between header and footer scrolls.
    EXPECT_EQ(window->findChild<QScrollArea*>("WindowScrollArea"), nullptr);
    // A child's own position is relative to its parent, so the corner is mapped to global
    // coordinates before it is compared with the screen area.
    const QRect button(primary->mapToGlobal(QPoint(0, 0)), primary->size());
    EXPECT_TRUE(area_.contains(button)) << button.y() << " of " << area_.height();
    const auto folder = std::filesystem::path(SAYLOOM_TEST_OUTPUT_DIR) / "window-placement";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(window->grab().save(QString::fromStdString((folder / "onboarding-at-scale-2.png").string())));
    // Destroyed before the drain, so that anything its destruction queues runs while the store and
    // the controller still exist.
    window.reset();
    platform::MainQueue::drain();
}

// Under openbox, which frames windows with a title bar, as most desktops
// do: the same program runs again on that display as the peer below.
TEST(WindowPlacementFramed, UnderAWindowManagerAWindowComesBackWhereItWas) {
    test::TempHome home;
    test::XvfbDisplay display;
    if (!display.running()) SAYLOOM_PEER_MISSING() << display.failure();
    if (!platform::isExecutable("/usr/bin/openbox")) SAYLOOM_PEER_MISSING() << "openbox is not installed";
    auto windowManager =
        platform::ChildProcess::launch({.program = "/usr/bin/openbox",
                                        .arguments = {"--sm-disable"},
                                        .environment = display.clientEnvironment(),
                                        .standardError = platform::ChildStream::toFile(home.path() / "openbox.txt")});
    // openbox names itself on the root window once it manages the display.
    bool managing = false;
    // Up to 200 tries with 100 ms between them allow about 20 s, plus the time xprop takes. A peer
    // started too early could show its window before anything is there to frame it.
    for (int attempt = 0; attempt < 200 && !managing; ++attempt) {
        const auto answer = display.runTool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
        managing = answer && answer->find("window id") != std::string::npos;
        if (!managing) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!managing)
        SAYLOOM_PEER_MISSING() << "openbox did not take the display: " << test::readFile(home.path() / "openbox.txt");
    const auto program = platform::runningProgramPath();
    ASSERT_TRUE(program);
    const auto run =
        test::runDisplayPeer(*program, home, display,
                             {.testFilter = "WindowPlacementFramedPeer.*", .environment = {{framedPeerVariable, "1"}}});
    EXPECT_TRUE(run.exit.succeeded()) << run.standardOutput << test::readFile(test::peerErrorsFile(home));
    // Guards against a peer that merely skipped, so the number must match the tests in
    // WindowPlacementFramedPeer.
    EXPECT_NE(run.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run.standardOutput;
}

class WindowPlacementFramedPeer : public WindowFrameAutosaveTest {
protected:
    void SetUp() override {
        if (!std::getenv(framedPeerVariable)) GTEST_SKIP() << "runs as another test's peer only";
        WindowFrameAutosaveTest::SetUp();
    }
    // Waits until `done`, pumping events; a bound only against a broken display.
    static bool waitFor(const std::function<bool()>& done) {
        // The condition is tried before the clock is read, and running out of time returns false
        // instead of failing the test, so callers have to assert on the result.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    // A start that ends once the window manager has framed the window and
    // the queued checks after the show have run.
    bool startFramed() {
        start();
        // The frame arrives some time after the show. Until then both rectangles have the same
        // top; a title bar puts the outer top above the client's, which is the sign waited for.
        if (!waitFor([&] { return window_->frameGeometry().top() < window_->geometry().top(); })) return false;
        for (int pass = 0; pass < 20; ++pass) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return true;
    }
};

TEST_F(WindowPlacementFramedPeer, TenStartsKeepTheFrameAndAQuitWhileMovedComesBackThere) {
    ASSERT_TRUE(startFramed());
    // No frame was stored before this start, so this is the default place. The nine starts that
    // follow must reproduce it.
    const Place first = shownPlace();
    // Without a title bar, a mix-up of the outer and the client corner could go unnoticed in the
    // comparisons below.
    EXPECT_GT(WindowPlacement::decorationOf(*window_).top(), 0) << "the title bar";
    window_->close();
    for (int run = 1; run < 10; ++run) {
        ASSERT_TRUE(startFramed()) << run;
        EXPECT_EQ(shownPlace().outerTopLeft, first.outerTopLeft) << "start " << run;
        EXPECT_EQ(shownPlace().clientSize, first.clientSize) << "start " << run;
        window_->close();
    }

    ASSERT_TRUE(startFramed());
    window_->move(150, 120);
    // Under X11 the window manager handles a move asynchronously, so the test waits for the new
    // position before it quits; otherwise the old place could be the one stored.
    ASSERT_TRUE(waitFor([&] { return window_->pos() == QPoint(150, 120); })) << window_->pos().y();
    quitWithWindowOpen();
    ASSERT_TRUE(startFramed());
    EXPECT_EQ(window_->pos(), QPoint(150, 120)) << window_->pos().x() << "," << window_->pos().y();
}

}  // namespace
}  // namespace sayloom
