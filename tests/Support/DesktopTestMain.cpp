#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

#include "Base/Log.hpp"
#include "Desktop/QtMainQueue.hpp"
#include "DesktopTestSession.hpp"

namespace sayloom::test {

namespace {
std::unique_ptr<XvfbDisplay> display;
std::string failure = "the display is not started while tests are listed";
}  // namespace

XvfbDisplay* desktopTestDisplay() { return display && display->running() ? display.get() : nullptr; }
std::string desktopTestFailure() { return display ? display->failure() : failure; }
void pumpQtEvents() { QApplication::processEvents(QEventLoop::AllEvents); }

}  // namespace sayloom::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    // Qt joins the display once, when the application object is made, so
    // the display comes first; without one Qt runs offscreen and every test
    // that needs X skips.
    using namespace sayloom::test;
    display = std::make_unique<XvfbDisplay>();
    if (display->running()) {
        ::setenv("DISPLAY", display->name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    int result = 0;
    {
        QApplication app(argc, argv);
        sayloom::platform::installQtMainQueue();
        result = RUN_ALL_TESTS();
    }
    display.reset();
    return result;
}
