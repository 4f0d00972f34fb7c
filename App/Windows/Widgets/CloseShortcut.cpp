/*
 * Binds Ctrl+W to closing a view's window; the window is looked up at each key press, so
 * reparenting the view is fine.
 */
#include "Windows/Widgets/CloseShortcut.hpp"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace sayloom {

void closeWindowOnCtrlW(QWidget& view) {
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), &view);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, &view, [&view] { view.window()->close(); });
}

}  // namespace sayloom
