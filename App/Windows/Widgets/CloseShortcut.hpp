#pragma once

class QWidget;

namespace sayloom {

/// Ctrl+W, the desktop's close-window key, closes the window `view` lies in
/// while that window is active, as its title bar's close button does (the
/// window's own close handling runs). The shortcut lives as long as `view`.
void closeWindowOnCtrlW(QWidget& view);

}  // namespace sayloom
