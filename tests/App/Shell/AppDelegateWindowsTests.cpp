#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <memory>
#include <thread>

#include "Base/DispatchQueue.hpp"
#include "DesktopTestSession.hpp"
#include "PeerRequirement.hpp"
#include "Shell/AppDelegate.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

// The settings and dictionary windows as the tray opens them, on the
// program's private X display.
class AppDelegateWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::desktopTestDisplay()) SAYLOOM_PEER_MISSING() << test::desktopTestFailure();
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        AppEnvironment::install(home_.environment({{"DISPLAY", test::desktopTestDisplay()->name()}}));
        delegate_ = AppDelegate::make({});
    }
    void TearDown() override {
        delegate_.reset();
        platform::MainQueue::drain();
        AppEnvironment::install(nullptr);
    }

    // Waits until `window` holds the keyboard focus, as the display reports it.
    static bool becomesActive(QWidget* window) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (QApplication::activeWindow() != window) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            platform::MainQueue::drain();
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A later activation of another window would take it back.
        for (int pass = 0; pass < 20; ++pass) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return QApplication::activeWindow() == window;
    }

    test::TempHome home_;
    std::shared_ptr<AppDelegate> delegate_;
};

// A window opened from the tray comes to the front and takes the focus,
// whichever other window of the application is open, each time it is asked
// for.
TEST_F(AppDelegateWindowsTest, TheWindowAskedForComesToTheFront) {
    delegate_->showSettings();
    ASSERT_TRUE(becomesActive(delegate_->settingsWindow()));
    delegate_->showReplacements();
    EXPECT_TRUE(becomesActive(delegate_->replacementsWindow()));
    delegate_->showSettings();
    EXPECT_TRUE(becomesActive(delegate_->settingsWindow()));
    delegate_->showReplacements();
    EXPECT_TRUE(becomesActive(delegate_->replacementsWindow()));
}

}  // namespace
}  // namespace sayloom
