#pragma once

#include <QMainWindow>

class QAction;
class QMenu;
class QPlainTextEdit;
class QToolBar;

namespace sayloom {

/// A plain window that shows the whole log file (`Logger::viewLogFile`) as
/// read-only text, with one toolbar button that empties the log. The window
/// does not follow the log by itself: its text changes only when it is
/// refreshed (`updateLogContent`) or cleared (`clearLog`).
///
/// Created and used on the main thread only; a `QApplication` must exist.
class LogViewerWindow : public QMainWindow {
    Q_OBJECT

public:
    /// The toolbar's object name, and the clear action's.
    static constexpr const char* toolbarIdentifier = "LogViewerToolbar";
    static constexpr const char* clearLogIdentifier = "ClearLog";
    /// Shown in place of the log when it cannot be read.
    static constexpr const char* unavailableText = "Unable to load log content.";

    /// Builds the window (titled "Application Log", 800 × 600 at 100, 100, at
    /// least 400 × 300, each cut to a screen too small for them) with its
    /// text view and toolbar, and logs "Log viewer window initialized". It
    /// does not load the log.
    explicit LogViewerWindow(QWidget* parent = nullptr);

    /// The view that shows the log.
    QPlainTextEdit* textView() const { return textView_; }
    QToolBar* toolbar() const { return toolbar_; }
    QAction* clearLogAction() const { return clearLogAction_; }

    /// Replaces the shown text with the current log and queues, on the main
    /// loop, a scroll to its end; that step does nothing when the window is
    /// gone by then. A log that cannot be read shows `unavailableText` and
    /// queues nothing.
    void updateLogContent();

    /// The toolbar's action, without confirmation: empties the log, refreshes,
    /// then logs "Log cleared" (so the window shows the one line the emptying
    /// wrote while the file holds two).
    void clearLog();

    /// Nothing: the toolbar cannot be hidden from a context menu.
    QMenu* createPopupMenu() override;

private:
    void setupTextView();
    void setupToolbar();
    void scrollToEnd();

    QPlainTextEdit* textView_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QAction* clearLogAction_ = nullptr;
};

}  // namespace sayloom
