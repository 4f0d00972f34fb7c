#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/ProgramLocation.hpp"
#include "Desktop/WindowColormap.hpp"
#include "DisplayPeer.hpp"
#include "PeerRequirement.hpp"
#include "PrivateSettingsHome.hpp"
#include "Shell/AppDelegateHelpers.hpp"
#include "TempHome.hpp"
#include "Windows/Dictionary/DictionaryView.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Widgets/WindowPlacement.hpp"
#include "XvfbDisplay.hpp"

// A dialog opened from a window, on a real X server, read back from the
// screen the way screenshot tools read it (`xwd -root`): window by window,
// through each window's colormap. The program runs again as the peer below
// on a private Xvfb with Qt's xcb platform.

namespace sayloom {
namespace {

constexpr const char* dialogScreenPeerVariable = "DIALOG_SCREEN_X11_PEER";

TEST(DialogScreenX11, WhatOpensOverTheSettingsWindowIsOnTheScreen) {
    test::TempHome home;
    test::XvfbDisplay display;
    if (!display.running()) SAYLOOM_PEER_MISSING() << display.failure();
    if (!platform::isExecutable("/usr/bin/xwd")) SAYLOOM_PEER_MISSING() << "xwd is not installed";
    const auto program = platform::runningProgramPath();
    ASSERT_TRUE(program);
    const auto run =
        test::runDisplayPeer(*program, home, display,
                             {.testFilter = "DialogScreenX11Peer.*", .environment = {{dialogScreenPeerVariable, "1"}}});
    EXPECT_TRUE(run.exit.succeeded()) << run.standardOutput << test::readFile(test::peerErrorsFile(home));
    EXPECT_NE(run.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run.standardOutput;
}

// The root window as `xwd -root` writes it: a big-endian header, the
// colormap, then the pixels (24 or 32 bits each, least significant byte
// first on this machine).
std::optional<QImage> imageFromXwd(const std::string& dump) {
    const auto word = [&](std::size_t index) -> std::uint32_t {
        const auto* bytes = reinterpret_cast<const unsigned char*>(dump.data()) + index * 4;
        return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
               bytes[3];
    };
    if (dump.size() < 100) return std::nullopt;
    const std::uint32_t headerSize = word(0), width = word(4), height = word(5), byteOrder = word(7);
    const std::uint32_t bitsPerPixel = word(11), bytesPerLine = word(12), colours = word(19);
    const std::size_t start = headerSize + std::size_t(colours) * 12;
    if (byteOrder != 0 || (bitsPerPixel != 24 && bitsPerPixel != 32) ||
        dump.size() < start + std::size_t(bytesPerLine) * height)
        return std::nullopt;
    QImage image(int(width), int(height), QImage::Format_RGB32);
    const std::size_t step = bitsPerPixel / 8;
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const unsigned char*>(dump.data()) + start + std::size_t(y) * bytesPerLine;
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned char* pixel = line + x * step;
            image.setPixel(int(x), int(y), qRgb(pixel[2], pixel[1], pixel[0]));
        }
    }
    return image;
}

bool dialogScreenWaitFor(const std::function<bool()>& condition) {
    // A bound only against a broken display.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class DialogScreenX11Peer : public ::testing::Test, protected test::PrivateSettingsHome {
protected:
    void SetUp() override {
        if (!std::getenv(dialogScreenPeerVariable)) GTEST_SKIP() << "runs as another test's peer only";
        enterPrivateHome();
    }
    void TearDown() override { AppEnvironment::install(nullptr); }

    // Waits until `window` is exposed and painted, reads the screen with
    // xwd, saves the window's part under `name` and checks it is drawn: more
    // than a few colours, and at its left edge what the window draws there.
    static void expectOnScreen(QWidget* window, const std::string& name) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(dialogScreenWaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
        for (int pass = 0; pass < 20; ++pass) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QApplication::sync();
        const char* displayName = std::getenv("DISPLAY");
        const auto dump =
            platform::ChildProcess::runToEnd({.program = "/usr/bin/xwd",
                                              .arguments = {"-root", "-silent"},
                                              .environment = {{"DISPLAY", displayName ? displayName : ""}}},
                                             {.timeLimit = std::chrono::seconds(30)});
        ASSERT_TRUE(dump.exit.succeeded());
        const auto screen = imageFromXwd(dump.standardOutput);
        ASSERT_TRUE(screen.has_value()) << dump.standardOutput.size() << " bytes";
        const QRect area(window->mapToGlobal(QPoint(0, 0)), window->size());
        ASSERT_TRUE(screen->rect().contains(area));
        const QImage shown = screen->copy(area);
        const auto folder = std::filesystem::path(SAYLOOM_TEST_OUTPUT_DIR) / "x11";
        std::filesystem::create_directories(folder);
        shown.save(QString::fromStdString((folder / (name + ".png")).string()));
        std::set<QRgb> colours;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) colours.insert(shown.pixel(x, y));
        }
        EXPECT_GT(colours.size(), 8u) << "shows as one colour: " << std::hex << *colours.begin();
        // The screen shows at its edge what the window draws there itself.
        const QImage drawn = window->grab().toImage();
        EXPECT_EQ(shown.pixel(1, shown.height() / 2), drawn.pixel(1, drawn.height() / 2));
    }
};

// What the user opens over the settings window: the reset confirmation, the
// recordings folder's chooser, the dictionary window, and the application-
// modal "No speech detected" alert, which has no parent.
TEST_F(DialogScreenX11Peer, WhatOpensOverTheSettingsIsDrawn) {
    // As the application starts.
    platform::useScreenColormapForWindows();
    auto store = makeSettingsStore(makeLoginItem(home_.path() / "autostart"));
    QWidget window(nullptr, Qt::Window);
    auto* view = new SettingsView(
        SettingsView::Dependencies{
            .store = store.get(), .isAccessibilityTrusted = [] { return true; }, .home = home_.path()},
        &window);
    WindowPlacement::hostFitting(window, view);
    window.resize(680, 540);
    window.move(100, 80);
    window.show();
    ASSERT_TRUE(dialogScreenWaitFor([&] { return window.windowHandle()->isExposed(); }));
    view->selectTab(SettingsTab::advanced);

    view->presentResetConfirmation();
    ASSERT_NE(view->resetConfirmation(), nullptr);
    expectOnScreen(view->resetConfirmation(), "reset-confirmation-over-settings");
    view->resetConfirmation()->close();

    view->chooseRecordingsDirectory();
    ASSERT_NE(view->recordingsDirectoryDialog(), nullptr);
    expectOnScreen(view->recordingsDirectoryDialog(), "recordings-folder-chooser-over-settings");
    view->recordingsDirectoryDialog()->close();

    QWidget dictionaryWindow(nullptr, Qt::Window);
    WindowPlacement::hostFitting(
        dictionaryWindow,
        new DictionaryView(DictionaryView::Dependencies{.settingsStore = store.get()}, &dictionaryWindow));
    dictionaryWindow.resize(620, 540);
    dictionaryWindow.move(160, 120);
    dictionaryWindow.show();
    expectOnScreen(&dictionaryWindow, "dictionary-over-settings");

    // The alert runs in its own loop: it is read there, then dismissed.
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!alert) {
            ASSERT_TRUE(dialogScreenWaitFor([&] { return QApplication::activeModalWidget() != nullptr; }));
            alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        }
        ASSERT_NE(alert, nullptr);
        seen = true;
        expectOnScreen(alert, "no-speech-alert-over-windows");
        alert->escapeButton()->click();
    });
    AppDelegateHelpers::showLowMicSignalAlert("USB Camera");
    EXPECT_TRUE(seen);
    dictionaryWindow.close();
    platform::MainQueue::drain();
}

}  // namespace
}  // namespace sayloom
