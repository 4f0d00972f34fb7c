#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/ProgramLocation.hpp"
#include "Base/UserDefaults.hpp"
#include "DisplayPeer.hpp"
#include "MemorySecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Windows/Settings/SettingsGeneralPage.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Widgets/ShortcutRecorderControl.hpp"
#include "XvfbDisplay.hpp"

// Key positions and level-0 characters exist only on a real display: the
// recorder is driven by xdotool's presses in a second run of this program
// with the xcb platform on a private Xvfb (the peer below).

namespace sayloom {
namespace {

namespace fs = std::filesystem;

constexpr const char* recorderPeerVariable = "SHORTCUT_RECORDER_X11_PEER";

TEST(ShortcutRecorderX11Test, RealKeyPressesOnAnXServer) {
    test::TempHome home;
    test::XvfbDisplay display;
    ASSERT_TRUE(display.running()) << display.failure();
    const auto program = platform::runningProgramPath();
    ASSERT_TRUE(program);
    const auto run =
        test::runDisplayPeer(*program, home, display,
                             {.testFilter = "ShortcutRecorderX11Peer.*", .environment = {{recorderPeerVariable, "1"}}});
    EXPECT_TRUE(run.exit.succeeded()) << run.standardOutput << test::readFile(test::peerErrorsFile(home));
    EXPECT_NE(run.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run.standardOutput;
}

bool recorderPeerWaitFor(const std::function<bool()>& condition) {
    // A bound only against a broken display; the conditions are met as soon
    // as the server has delivered the press.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets the events of the last press arrive and be handled.
void recorderPeerSettle() {
    bool marker = false;
    QMetaObject::invokeMethod(
        qApp, [&marker] { marker = true; }, Qt::QueuedConnection);
    recorderPeerWaitFor([&] { return marker; });
    QApplication::sync();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
}

bool recorderPeerRun(const std::string& tool, const std::vector<std::string>& arguments) {
    const char* display = std::getenv("DISPLAY");
    const auto run = platform::ChildProcess::runToEnd(
        {.program = "/usr/bin/" + tool, .arguments = arguments, .environment = {{"DISPLAY", display ? display : ""}}},
        {.timeLimit = std::chrono::seconds(20)});
    return run.exit.succeeded();
}

TEST(ShortcutRecorderX11Peer, RecordsWhatTheKeyboardPresses) {
    if (!std::getenv(recorderPeerVariable)) GTEST_SKIP() << "runs as another test's peer only";
    platform::MainQueue::adoptCurrentThread();
    test::TempHome home;
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    AppEnvironment::install(home.environment());
    const auto paths = platform::Paths::from(home.environment());
    platform::UserDefaults defaults(platform::UserDefaults::applicationDomain, paths);
    Keychain keychain(std::make_shared<test::MemorySecretStore>());
    platform::NotificationCenter center;
    SettingsStore store({.userDefaults = &defaults,
                         .keychain = &keychain,
                         .environment = std::make_shared<const AppEnvironment>(home.environment()),
                         .loginItem = nullptr,
                         .availableInputDevices = [] { return AudioInputDevice::devicesFrom({}); },
                         .canRunLocalEngines = [] { return false; },
                         .notificationCenter = &center});
    platform::ManualScheduler scheduler;
    SettingsView view(
        {.store = &store, .isAccessibilityTrusted = [] { return true; }, .home = home.path(), .scheduler = &scheduler});
    // The window's own Super+Q, which must not fire while recording.
    int quits = 0;
    auto* quit = new QAction(&view);
    quit->setShortcut(QKeySequence(Qt::META | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(quit, &QAction::triggered, [&quits] { ++quits; });
    view.addAction(quit);
    view.show();
    view.activateWindow();
    ASSERT_TRUE(recorderPeerWaitFor([&] { return QApplication::activeWindow() == &view; }));

    auto* page = qobject_cast<SettingsGeneralPage*>(view.currentPage());
    ASSERT_NE(page, nullptr);
    auto* recorder = page->recorder();
    auto* shown = recorder->findChild<QLabel*>("ShortcutRecorderText");
    const auto press = [&](const std::string& keys) {
        ASSERT_TRUE(recorderPeerRun("xdotool", {"key", "--clearmodifiers", keys}));
        recorderPeerSettle();
    };
    const std::string missing = "Hold Ctrl, Alt, Shift or Super and press a letter, digit, punctuation key or Space.";

    recorder->button()->click();
    press("alt+k");
    EXPECT_EQ(store.hotkey.get(), "Option+K");
    EXPECT_EQ(shown->text().toStdString(), "Alt+K");
    platform::UserDefaults reader(platform::UserDefaults::applicationDomain, defaults.filePath());
    EXPECT_EQ(reader.dictionary().value("hotkey", ""), "Option+K");

    recorder->button()->click();
    press("k");
    EXPECT_EQ(recorder->validationMessage(), missing);
    EXPECT_TRUE(recorder->isRecording());
    press("alt+F5");
    EXPECT_TRUE(recorder->isRecording());
    press("super+q");
    EXPECT_EQ(recorder->validationMessage(), "This shortcut quits applications. Choose another one.");
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(store.hotkey.get(), "Option+K");
    press("Escape");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(store.hotkey.get(), "Option+K");
    // Not recording, the window's shortcut works again.
    press("super+q");
    EXPECT_EQ(quits, 1);

    // A letter is stored as the layout types it, where the hotkeys look for
    // it: on a German layout the key that types "y", where US keyboards have
    // Z, is stored as Y.
    ASSERT_TRUE(recorderPeerRun("setxkbmap", {"de"}));
    recorderPeerSettle();
    recorder->button()->click();
    press("ctrl+y");
    EXPECT_EQ(store.hotkey.get(), "Ctrl+Y");
    ASSERT_TRUE(recorderPeerRun("setxkbmap", {"us"}));

    // Leaving the tab while recording gives the keyboard back to fields.
    recorder->button()->click();
    view.selectTab(SettingsTab::advanced);
    auto* field = new QLineEdit(view.currentPage());
    field->show();
    field->setFocus();
    ASSERT_TRUE(recorderPeerWaitFor([&] { return field->hasFocus(); }));
    press("a");
    press("b");
    EXPECT_EQ(field->text().toStdString(), "ab");
    EXPECT_EQ(store.hotkey.get(), "Ctrl+Y");
    AppEnvironment::install(nullptr);
}

}  // namespace
}  // namespace sayloom
