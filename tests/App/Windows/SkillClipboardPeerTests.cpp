/*
 * Proves that text copied in one process can be pasted by another over a real X server. The first
 * test starts this program again as a child that is filtered to the second test, then compares the
 * file the child leaves behind with the canonical skill text. One environment variable links the
 * two: its value tells the child where to write, and its presence lets the second test run at all.
 * In the child, xclip writes that file itself, so the pasted bytes do not pass through this
 * program's own clipboard code.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/ProgramLocation.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "DisplayPeer.hpp"
#include "Local/LocalSetupController.hpp"
#include "MemorySecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Skill/SkillTemplate.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Windows/Settings/SettingsAgentsPage.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "XvfbDisplay.hpp"

// The settings window's skill copy, read back by another X client: a second
// run of this program (the peer below) shows the window on a private Xvfb
// with the xcb platform, clicks the copy button and lets `xclip` read.

namespace sayloom {
namespace {

namespace fs = std::filesystem;

constexpr const char* skillClipboardPeerVariable = "SKILL_CLIPBOARD_PEER_OUTPUT";

TEST(SkillClipboardTest, AnotherXClientPastesExactlyTheSkill) {
    test::TempHome home;
    test::XvfbDisplay display;
    ASSERT_TRUE(display.running()) << display.failure();
    const fs::path output = home.path() / "pasted";
    const auto program = platform::runningProgramPath();
    ASSERT_TRUE(program);
    // The peer may wait 60 seconds for xclip, so this limit of 120 lets it report that failure
    // itself before the whole run is given up.
    const auto run = test::runDisplayPeer(*program, home, display,
                                          {.testFilter = "SkillClipboardPeer.*",
                                           .environment = {{skillClipboardPeerVariable, output.string()}},
                                           .timeLimit = std::chrono::seconds(120)});
    ASSERT_TRUE(run.exit.succeeded()) << run.standardOutput << test::readFile(test::peerErrorsFile(home));
    // Exit success is not enough: GoogleTest also exits with success when the peer skips itself or
    // the filter matches nothing. The count of one passed test rules out both.
    ASSERT_NE(run.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run.standardOutput;
    EXPECT_EQ(test::readFile(output), std::string(SkillTemplate::canonicalMarkdown()));
}

// Runs only as the peer of the test above.
TEST(SkillClipboardPeer, CopiesFromTheWindowAndLetsXclipRead) {
    const char* output = std::getenv(skillClipboardPeerVariable);
    if (output == nullptr) GTEST_SKIP() << "runs as another test's peer only";
    // A std::string must not be built from a null pointer, so an unset variable becomes an empty
    // string.
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    platform::MainQueue::adoptCurrentThread();
    test::TempHome home;
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    AppEnvironment::install(home.environment());
    const auto paths = platform::Paths::from(home.environment());
    platform::UserDefaults defaults(platform::UserDefaults::applicationDomain, paths);
    Keychain keychain(std::make_shared<test::MemorySecretStore>());
    platform::NotificationCenter center;
    platform::ManualScheduler scheduler;
    auto localSetup = LocalSetupController::make({});
    {
        // The store and the view hold plain pointers to the objects declared above, so those must
        // outlive this block. Inside it the view is declared after the store and is therefore
        // destroyed first.
        SettingsStore store({.userDefaults = &defaults,
                             .keychain = &keychain,
                             .environment = std::make_shared<const AppEnvironment>(home.environment()),
                             .loginItem = nullptr,
                             .availableInputDevices = [] { return AudioInputDevice::devicesFrom({}); },
                             .canRunLocalEngines = [] { return false; },
                             .notificationCenter = &center});
        SettingsView view({.store = &store,
                           .isAccessibilityTrusted = [] { return true; },
                           .home = home.path(),
                           .scheduler = &scheduler,
                           .fileManager = nullptr,
                           .localSetup = localSetup.get(),
                           .diagnostics = {}});
        view.show();
        view.selectTab(SettingsTab::aiAgents);
        auto* page = qobject_cast<SettingsAgentsPage*>(view.currentPage());
        ASSERT_NE(page, nullptr);
        page->copySkillButton()->click();

        std::atomic<bool> done = false;
        // Launched without waiting, because xclip finishes only after this process has answered
        // its request for the clipboard. A blocking wait here would leave both processes waiting
        // for each other.
        auto xclip = platform::ChildProcess::launch({.program = "/usr/bin/xclip",
                                                     .arguments = {"-o", "-selection", "clipboard"},
                                                     .environment = {{"DISPLAY", display}},
                                                     .standardOutput = platform::ChildStream::toFile(output)},
                                                    [&done](const platform::ChildExit&) { done = true; });
        // The clipboard answers xclip from this loop; the bound only keeps a
        // broken display from hanging the run.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < giveUp)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The exit status below is dereferenced without a check, so the test must stop here if
        // xclip has not ended.
        ASSERT_TRUE(done);
        EXPECT_TRUE(xclip->exitStatus()->succeeded());
    }
    // Work that the store and the view left queued runs now, while the environment is still
    // installed.
    platform::MainQueue::drain();
    AppEnvironment::install(nullptr);
}

}  // namespace
}  // namespace sayloom
