/*
 * Shows a bound text in a plain-text editor and reports edits back through a callback. Text coming
 * in through updateText raises a flag while it is set, so the change signal does not send it back
 * to the binding as an edit.
 */
#include "Windows/Widgets/BasicTextEditor.hpp"

#include <QPointer>
#include <QScrollBar>

#include "Base/DispatchQueue.hpp"
#include "Base/Unicode.hpp"
#include "Logging/Logger.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/ThemeFonts.hpp"

namespace sayloom {

BasicTextEditor::BasicTextEditor(std::function<void(const std::string&)> write, QWidget* parent)
    : QPlainTextEdit(parent), write_(std::move(write)) {
    setObjectName("BasicTextEditor");
    // 16 points are 21 pixels at Qt's 96 logical dpi.
    setFont(themeFont(21, QFont::Normal));
    document()->setDocumentMargin(10);
    // Run once now and again on each appearance switch, since a style sheet holds fixed colour
    // values. The names include alpha, so a translucent theme colour keeps its transparency.
    const auto restyle = [this] {
        setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; }")
                          .arg(SLTheme::bgVoid().current().name(QColor::HexArgb),
                               SLTheme::fgPrimary().current().name(QColor::HexArgb)));
    };
    restyle();
    SLTheme::followAppearance(this, restyle);
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (!updating_ && write_) write_(toPlainText().toStdString());
    });
}

void BasicTextEditor::updateText(const std::string& text) {
    const QString bound = QString::fromStdString(text);
    if (toPlainText() == bound) return;
    const auto graphemes = platform::unicode::graphemes(text);
    std::string head;
    for (std::size_t i = 0; i < graphemes.size() && i < 50; ++i) head += graphemes[i];
    Logger::log("BasicTextEditor: Updating text to '" + head + "...' (length: " + std::to_string(graphemes.size()) +
                ")");
    // setPlainText emits textChanged before it returns, so the flag has to be up around exactly
    // this call.
    updating_ = true;
    setPlainText(bound);
    updating_ = false;
    if (text.empty()) return;
    // The scroll runs later on the main queue, when the editor may already be destroyed; the
    // guarded pointer turns that case into a no-op.
    QPointer<BasicTextEditor> editor(this);
    platform::MainQueue::shared().async([editor] {
        if (!editor) return;
        editor->moveCursor(QTextCursor::End);
        editor->ensureCursorVisible();
        editor->verticalScrollBar()->setValue(editor->verticalScrollBar()->maximum());
    });
}

}  // namespace sayloom
