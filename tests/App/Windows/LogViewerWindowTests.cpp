/*
 * Drives a real LogViewerWindow against a log file in a private home. Logger writes the lines,
 * updateLogContent copies the file into the text view, and the tests compare the view with the
 * file's own bytes. Nothing but that call or the clear action changes what the view shows, while
 * the scroll to the end is queued and needs a turn of the event loop. The last tests cover the
 * window's fixed looks, its deletion with a scroll still queued, and a picture saved for a person
 * to look at.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Windows/LogViewer/LogViewerWindow.hpp"
#include "Windows/Widgets/WindowPlacement.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// Each test gets its own home, so the lines it counts or compares are not mixed with those of
// another test.
class LogViewerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is set before the environment is installed, so the logger's file lands
        // where logFile() looks for it.
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        AppEnvironment::install(home_.environment());
    }
    void TearDown() override { AppEnvironment::install(nullptr); }

    fs::path logFile() const { return home_.path() / "support" / "Logs" / "app.log"; }
    std::string shown(const LogViewerWindow& window) const { return window.textView()->toPlainText().toStdString(); }

    test::TempHome home_;
};

TEST_F(LogViewerWindowTest, ShowsTheWholeFileAndEndsScrolledToItsLastLine) {
    // Enough lines to overflow the view. With no overflow the bar's maximum would be 0, and the
    // checks before and after the scroll could not be told apart.
    for (int i = 0; i < 300; ++i) Logger::log("Line number " + std::to_string(i));
    LogViewerWindow window;
    window.show();
    window.updateLogContent();

    EXPECT_EQ(shown(window), test::readFile(logFile()));
    QScrollBar* bar = window.textView()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // The scroll waits for the main loop.
    EXPECT_EQ(bar->value(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(LogViewerWindowTest, ShowsWhatTheFileHoldsOrSaysItCannot) {
    const std::string unavailable = LogViewerWindow::unavailableText;
    const struct {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string expected;
    } rows[] = {
        {"empty file", [](const fs::path& file) { test::writeFile(file, ""); }, ""},
        {"missing file", [](const fs::path& file) { fs::remove(file); }, unavailable},
        {"a folder in its place",
         [](const fs::path& file) {
             // The file has to go first, because a directory cannot be created below a regular
             // file of the same name.
             fs::remove(file);
             fs::create_directories(file / "inside");
         },
         unavailable},
        // The log reads a line cut inside a character as U+FFFD rather than
        // hiding everything else.
        {"bytes that are not UTF-8", [](const fs::path& file) { test::writeFile(file, "first\nbad \xC3\nlast\n"); },
         "first\nbad \xEF\xBF\xBD\nlast\n"},
    };
    // The undecodable row holds the byte C3, which opens a two-byte character, followed by a line
    // break. That one byte turns into EF BF BD, the UTF-8 form of U+FFFD, and the line break and
    // the last line survive.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogViewerWindow window;  // logs a line, so the file exists now
        row.prepare(logFile());
        window.updateLogContent();
        EXPECT_EQ(shown(window), row.expected);
        // One row leaves a folder with something in it, which a plain remove would refuse. The
        // path must be free again so that the next window can log to it.
        fs::remove_all(logFile());
    }
}

// After the clear the file holds two "Log cleared" lines but the view shows just the first, so the
// second was written after the view had been refreshed.
TEST_F(LogViewerWindowTest, ClearLogEmptiesTheFileAndShowsOneClearedLine) {
    for (int i = 0; i < 20; ++i) Logger::log("Before clearing " + std::to_string(i));
    LogViewerWindow window;
    window.updateLogContent();
    window.clearLogAction()->trigger();

    const std::string file = test::readFile(logFile());
    const auto firstEnd = file.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    // The substring keeps its line break, since the view's text is compared with the complete
    // first line.
    const std::string firstLine = file.substr(0, firstEnd + 1);
    EXPECT_EQ(shown(window), firstLine);
    EXPECT_NE(firstLine.find("] clearLog: Log cleared\n"), std::string::npos) << firstLine;
    EXPECT_EQ(file.find("Before clearing"), std::string::npos);
    const std::string secondLine = file.substr(firstEnd + 1);
    EXPECT_NE(secondLine.find("] clearLog: Log cleared\n"), std::string::npos) << file;
    // The first line break being the last character shows that nothing follows the second line.
    EXPECT_EQ(secondLine.find('\n'), secondLine.size() - 1) << file;
}

TEST_F(LogViewerWindowTest, LinesLoggedWhileOpenWaitForTheNextRefresh) {
    LogViewerWindow window;
    window.updateLogContent();
    const std::string before = shown(window);
    Logger::log("Arrived while the window was open");
    // Running the event loop gives a queued or automatic refresh the chance to happen, so the
    // unchanged text afterwards means there is none.
    QCoreApplication::processEvents();
    EXPECT_EQ(shown(window), before);
    window.updateLogContent();
    EXPECT_NE(shown(window).find("Arrived while the window was open"), std::string::npos);
    EXPECT_EQ(shown(window), test::readFile(logFile()));
}

TEST_F(LogViewerWindowTest, ToolbarHoldsTheSpacerAndTheClearActionAndCannotBeChanged) {
    LogViewerWindow window;
    QToolBar* toolbar = window.toolbar();
    EXPECT_EQ(toolbar->objectName(), "LogViewerToolbar");
    EXPECT_EQ(window.findChildren<QToolBar*>().size(), 1);
    EXPECT_FALSE(toolbar->isMovable());
    EXPECT_FALSE(toolbar->isFloatable());
    EXPECT_EQ(toolbar->contextMenuPolicy(), Qt::PreventContextMenu);
    // A main window normally offers a menu for hiding its toolbars. With no menu the clear button
    // cannot be hidden that way.
    EXPECT_EQ(window.createPopupMenu(), nullptr);
    EXPECT_EQ(toolbar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);

    const auto actions = toolbar->actions();
    ASSERT_EQ(actions.size(), 2);
    // A plain widget added to a toolbar is wrapped in a QWidgetAction, so the cast tells the
    // spacer from an ordinary action. Its expanding width pushes the clear button to the right
    // end.
    auto* spacer = qobject_cast<QWidgetAction*>(actions[0]);
    ASSERT_NE(spacer, nullptr);
    EXPECT_EQ(toolbar->widgetForAction(spacer)->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

    QAction* clear = actions[1];
    EXPECT_EQ(clear, window.clearLogAction());
    EXPECT_EQ(clear->objectName(), "ClearLog");
    EXPECT_EQ(clear->text(), "Clear Log");
    EXPECT_EQ(clear->toolTip(), "Clear the log content");
    EXPECT_FALSE(clear->icon().isNull());
    EXPECT_EQ(toolbar->widgetForAction(clear)->accessibleDescription(), "Clear");

    EXPECT_EQ(window.windowTitle(), "Application Log");
    // 800 × 600 at 100, 100 as far as the screen allows (this one may be smaller).
    const auto screens = WindowPlacement::currentScreens();
    const auto place = WindowPlacement::fitted({QPoint(100, 100), QSize(800, 600)}, QMargins(), screens);
    EXPECT_EQ(window.geometry(), QRect(place.outerTopLeft, place.clientSize));
    // The minimum is cut down in each direction to what the screen leaves: with a client size of
    // 800 by 280 it would be 400 by 280.
    EXPECT_EQ(window.minimumSize(), QSize(400, 300).boundedTo(place.clientSize));

    QPlainTextEdit* text = window.textView();
    EXPECT_EQ(window.centralWidget(), text);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(text->frameShape(), QFrame::NoFrame);
    EXPECT_TRUE(QFontInfo(text->font()).fixedPitch());
    EXPECT_EQ(text->font().pixelSize(), 12);
}

TEST_F(LogViewerWindowTest, AWindowDeletedBeforeItsQueuedScrollIsLeftAlone) {
    for (int i = 0; i < 100; ++i) Logger::log("Line " + std::to_string(i));
    auto window = std::make_unique<LogViewerWindow>();
    window->show();
    window->updateLogContent();
    // The QPointer turns null when the window is destroyed, which proves that the window is gone
    // before the event loop runs its queued step.
    QPointer<LogViewerWindow> watched(window.get());
    window.reset();
    ASSERT_TRUE(watched.isNull());
    // The queued step runs here and must find nothing to scroll.
    QCoreApplication::processEvents();
}

TEST_F(LogViewerWindowTest, ScreenshotShowsTheLogAndTheClearButton) {
    for (int i = 0; i < 60; ++i) Logger::log("Dictation step " + std::to_string(i) + " finished");
    LogViewerWindow window;
    window.show();
    window.updateLogContent();
    QCoreApplication::processEvents();

    const QImage image = window.grab().toImage();
    const fs::path folder = fs::current_path() / "screenshots";
    fs::create_directories(folder);
    const fs::path file = folder / "LogViewerWindow.png";
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
    ASSERT_TRUE(fs::file_size(file) > 0);

    // Every third pixel in both directions is enough to tell a drawn window from a blank one. A
    // set keeps each colour once, and more than two means that text or controls were painted over
    // the backgrounds.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 2u);

    auto* button = qobject_cast<QToolButton*>(window.toolbar()->widgetForAction(window.clearLogAction()));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), "Clear Log");
    // The button sits inside the picture, at the toolbar's right end, and
    // something is drawn there (its icon and label).
    const QRect area(button->mapTo(&window, QPoint(0, 0)), button->size());
    ASSERT_TRUE(image.rect().contains(area));
    EXPECT_GT(area.left(), window.width() / 2);
    std::set<QRgb> buttonColours;
    // QRect's bottom and right are the last row and column inside the rectangle, hence the
    // inclusive bounds.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) buttonColours.insert(image.pixel(x, y));
    EXPECT_GT(buttonColours.size(), 2u);
}

}  // namespace
}  // namespace sayloom
