/*
 * The first test checks the typing permission in this process, once per kind of display. The
 * second starts this executable again as a child on a private Xvfb display and judges it by exit
 * status and printed result. In that child the last test opens the window, waits for focus, lets
 * xdotool type and checks what the view shows. Tests that build settings install an AppEnvironment
 * first and clear it when they finish.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/ProgramLocation.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/QtMainQueue.hpp"
#include "DisplayPeer.hpp"
#include "Local/LocalSetupController.hpp"
#include "MemorySecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Windows/Onboarding/OnboardingWindow.hpp"
#include "XvfbDisplay.hpp"

// The onboarding on a real X server: its typing permission with and without
// the XTEST extension, and the live test's field, which a second run of this
// program (the peer below, on the xcb platform) fills with xdotool's keys.

namespace sayloom {
namespace {

// Only its presence is checked, not its value. It keeps an ordinary run of the whole program from
// executing the peer test.
constexpr const char* onboardingPeerVariable = "ONBOARDING_X11_PEER";

// The settings store of a private home, as the application makes it.
struct OnboardingX11Store {
    // Secrets stay in memory, and the device and engine answers are fixed, so results don't depend
    // on the machine.
    explicit OnboardingX11Store(const test::TempHome& home)
        : paths(platform::Paths::from(home.environment())),
          defaults(platform::UserDefaults::applicationDomain, paths),
          keychain(std::make_shared<test::MemorySecretStore>()),
          store({.userDefaults = &defaults,
                 .keychain = &keychain,
                 .environment = std::make_shared<const AppEnvironment>(home.environment()),
                 .loginItem = nullptr,
                 .availableInputDevices = [] { return AudioInputDevice::devicesFrom({}); },
                 .canRunLocalEngines = [] { return false; },
                 .notificationCenter = &center}) {}

    // Declaration order matters: defaults is built from paths, and store receives the addresses of
    // the members above it. Being last, store is also destroyed first, while those members still
    // exist.
    platform::Paths paths;
    platform::UserDefaults defaults;
    Keychain keychain;
    platform::NotificationCenter center;
    SettingsStore store;
};

TEST(OnboardingX11Test, TypingIsGrantedExactlyWhenTheDisplayOffersXTest) {
    for (bool withXTest : {true, false}) {
        test::TempHome home;
        test::XvfbDisplay display({.withXTest = withXTest});
        ASSERT_TRUE(display.running()) << display.failure();
        // The display has to be running before this, because its name goes into the environment.
        AppEnvironment::install(home.environment({{"DISPLAY", display.name()}}));
        OnboardingX11Store settings(home);
        auto controller = LocalSetupController::make({});
        auto dependencies = OnboardingView::Dependencies::application(settings.store, *controller);
        EXPECT_EQ(dependencies.isAccessibilityTrusted(), withXTest);
        // Clears the environment before this pass's home and display are destroyed and the next
        // pass makes new ones.
        AppEnvironment::install(nullptr);
    }
}

TEST(OnboardingX11Test, TheLiveTestFieldTakesTypingWithoutAClick) {
    test::TempHome home;
    test::XvfbDisplay display;
    ASSERT_TRUE(display.running()) << display.failure();
    const auto program = platform::runningProgramPath();
    ASSERT_TRUE(program);
    const auto run = test::runDisplayPeer(
        *program, home, display, {.testFilter = "OnboardingX11Peer.*", .environment = {{onboardingPeerVariable, "1"}}});
    // The exit status alone is not enough: a skipped test, or a filter that matches nothing, also
    // exits with success. The line counting one passed test shows that the peer really ran.
    EXPECT_TRUE(run.exit.succeeded()) << run.standardOutput << test::readFile(test::peerErrorsFile(home));
    EXPECT_NE(run.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run.standardOutput;
}

// Runs Qt events between checks, since focus changes and key presses arrive through the event
// loop. The condition is tested before the clock, so one that becomes true in the last round still
// counts.
bool onboardingPeerWaitFor(const std::function<bool()>& condition) {
    // A bound only against a broken display.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

TEST(OnboardingX11Peer, TypesIntoTheLiveTest) {
    if (!std::getenv(onboardingPeerVariable)) GTEST_SKIP() << "runs as another test's peer only";
    platform::installQtMainQueue();
    test::TempHome home;
    // Has to precede the calls to environment() below, which would otherwise miss this directory.
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    AppEnvironment::install(home.environment());
    OnboardingX11Store settings(home);
    auto controller = LocalSetupController::make({});
    // The store and controller are lent as raw pointers, so both are declared before the window
    // and outlive it.
    OnboardingWindow window({.store = &settings.store,
                             .localSetupController = controller.get(),
                             .isAccessibilityTrusted = [] { return true; },
                             .canRunLocalEngines = [] { return false; },
                             .home = home.path()});
    window.show();
    window.activateWindow();
    // xdotool is given no window, so its keys go to whichever one has the input focus.
    ASSERT_TRUE(onboardingPeerWaitFor([&] { return QApplication::activeWindow() == &window; }));
    auto& view = window.view();
    view.setStep(OnboardingStep::liveTest);
    auto* editor = view.liveTestEditor();
    // The system clock: the field asks for the focus itself, shortly after.
    ASSERT_TRUE(onboardingPeerWaitFor([&] { return editor->hasFocus(); }));
    auto* pill = view.findChild<QWidget*>("OnboardingVerifiedPill");
    EXPECT_FALSE(pill->isVisible());
    const char* displayName = std::getenv("DISPLAY");
    const auto typed = platform::ChildProcess::runToEnd({.program = "/usr/bin/xdotool",
                                                         .arguments = {"type", "--delay", "20", "hello"},
                                                         .environment = {{"DISPLAY", displayName ? displayName : ""}}},
                                                        {.timeLimit = std::chrono::seconds(20)});
    ASSERT_TRUE(typed.exit.succeeded());
    // xdotool can exit before Qt has read the keys, so the text is awaited. The match is exact: a
    // lost or doubled letter runs into the time limit.
    ASSERT_TRUE(onboardingPeerWaitFor([&] { return editor->toPlainText() == QStringLiteral("hello"); }))
        << editor->toPlainText().toStdString();
    // Checked without another wait, so the pill and placeholder must already be updated once the
    // text is complete.
    EXPECT_TRUE(pill->isVisible());
    EXPECT_FALSE(view.findChild<QLabel*>("OnboardingLiveTestPlaceholder")->isVisible());
    EXPECT_FALSE(window.didComplete()) << "typing alone does not finish";
    AppEnvironment::install(nullptr);
}

}  // namespace
}  // namespace sayloom
