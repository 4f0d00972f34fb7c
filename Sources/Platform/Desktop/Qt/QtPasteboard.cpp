/*
 * Carries text between the program's UTF-8 strings and Qt's clipboard; each operation asserts the
 * main thread, then goes through `systemClipboard()` and gives up when that answers null.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QString>

#include "Base/Log.hpp"
#include "Base/ThreadChecks.hpp"
#include "Desktop/Pasteboard.hpp"

namespace sayloom::platform {

namespace {

// The CLIPBOARD selection through QClipboard: Qt serves other programs' reads
// from its event loop.
class QtPasteboard final : public Pasteboard {
public:
    void clearContents() override {
        SAYLOOM_ASSERT_MAIN_THREAD();
        if (auto* clipboard = systemClipboard()) clipboard->clear(QClipboard::Clipboard);
    }

    void setString(const std::string& text) override {
        SAYLOOM_ASSERT_MAIN_THREAD();
        // The length is passed along, so a NUL byte inside the text does not cut it short.
        if (auto* clipboard = systemClipboard())
            clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                               QClipboard::Clipboard);
    }

    std::optional<std::string> string() override {
        SAYLOOM_ASSERT_MAIN_THREAD();
        auto* clipboard = systemClipboard();
        if (!clipboard) return std::nullopt;
        const QString text = clipboard->text(QClipboard::Clipboard);
        // Null, not empty, is the test: an empty text that is not null comes back as "".
        if (text.isNull()) return std::nullopt;
        return text.toUtf8().toStdString();
    }

private:
    static QClipboard* systemClipboard() {
        // The cast gives null both without an application object and with a plain
        // QCoreApplication, which has no clipboard.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            log(LogLevel::warning, "No GUI application object: the clipboard is out of reach");
            return nullptr;
        }
        return QGuiApplication::clipboard();
    }
};

}  // namespace

Pasteboard& Pasteboard::general() {
    static QtPasteboard pasteboard;
    return pasteboard;
}

}  // namespace sayloom::platform
