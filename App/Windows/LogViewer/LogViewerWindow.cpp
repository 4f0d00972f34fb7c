#include "Windows/LogViewer/LogViewerWindow.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QSizePolicy>
#include <QToolBar>
#include <QToolButton>

#include "Logging/Logger.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/SymbolIcons.hpp"
#include "Windows/Widgets/WindowPlacement.hpp"

namespace sayloom {

LogViewerWindow::LogViewerWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Application Log"));
    setMinimumSize(400, 300);
    // 800 × 600 at 100, 100 where the screen has room; moved in and shrunk
    // on a smaller one (a high scale factor), and again once the window
    // manager's frame is known.
    const auto screens = WindowPlacement::currentScreens();
    WindowPlacement::apply(
        *this,
        WindowPlacement::fitted({QPoint(100, 100), QSize(800, 600)}, WindowPlacement::decorationOf(*this), screens),
        screens);
    WindowPlacement::keepOnScreenWhenShown(*this);
    setupTextView();
    setupToolbar();
    Logger::log("Log viewer window initialized");
}

void LogViewerWindow::setupTextView() {
    textView_ = new QPlainTextEdit(this);
    textView_->setReadOnly(true);
    textView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    textView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    textView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    textView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textView_->setFrameShape(QFrame::NoFrame);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A point of the window's layout is one device-independent pixel: set as
    // points, 12 would grow to 16 pixels at Qt's 96 logical dots per inch.
    font.setPixelSize(12);
    font.setWeight(QFont::Normal);
    textView_->setFont(font);
    setCentralWidget(textView_);
}

void LogViewerWindow::setupToolbar() {
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QString::fromLatin1(toolbarIdentifier));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    addToolBar(Qt::TopToolBarArea, toolbar_);

    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);

    // The shipped symbol: a theme lookup falls back to the style's stock
    // picture on a desktop whose icon theme lacks it.
    const QIcon trash = symbolIcon("trash", SLTheme::fgPrimary());
    clearLogAction_ = new QAction(trash, QStringLiteral("Clear Log"), this);
    clearLogAction_->setObjectName(QString::fromLatin1(clearLogIdentifier));
    clearLogAction_->setToolTip(QStringLiteral("Clear the log content"));
    connect(clearLogAction_, &QAction::triggered, this, &LogViewerWindow::clearLog);
    toolbar_->addAction(clearLogAction_);
    if (QWidget* button = toolbar_->widgetForAction(clearLogAction_))
        button->setAccessibleDescription(QStringLiteral("Clear"));
}

QMenu* LogViewerWindow::createPopupMenu() { return nullptr; }

void LogViewerWindow::updateLogContent() {
    auto text = Logger::viewLogFile();
    if (!text) {
        textView_->setPlainText(QString::fromLatin1(unavailableText));
        return;
    }
    textView_->setPlainText(QString::fromStdString(*text));
    // Queued so that it runs after the new text has been laid out; the window
    // may be closed and deleted before then.
    QPointer<LogViewerWindow> window(this);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [window] {
            if (window) window->scrollToEnd();
        },
        Qt::QueuedConnection);
}

void LogViewerWindow::scrollToEnd() {
    QScrollBar* bar = textView_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LogViewerWindow::clearLog() {
    Logger::clearLog();
    updateLogContent();
    Logger::log("Log cleared");
}

}  // namespace sayloom
