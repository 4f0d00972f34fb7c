#pragma once

#include <QPlainTextEdit>

#include <functional>
#include <string>

namespace sayloom {

/// A plain-text editor bound both ways to a text: what the user types is
/// written to the binding, and a new bound text replaces what is shown. A
/// bound text equal to what is shown changes nothing, so typing never resets
/// the caret or the selection; a replaced non-empty text scrolls to the end
/// (on the main queue). Rich text, smart quotes and spelling correction are
/// off; the system font at 16 points, inset by 10 points.
///
/// Main thread only; a QApplication must exist.
class BasicTextEditor : public QPlainTextEdit {
    Q_OBJECT

public:
    /// `write` receives the text after each edit by the user.
    explicit BasicTextEditor(std::function<void(const std::string&)> write, QWidget* parent = nullptr);

    /// The binding's update: shows `text` unless it is already shown.
    void updateText(const std::string& text);

private:
    std::function<void(const std::string&)> write_;
    bool updating_ = false;
};

}  // namespace sayloom
