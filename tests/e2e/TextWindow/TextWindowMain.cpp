// A text window for desktop tests. It shows one text field, takes the
// keyboard focus and writes one line per event to standard output:
//
//   ready <window id>     the field has the focus (and the grab, if asked)
//   text <hex bytes>      the field's whole text after every change, UTF-8 in hex
//
// Options: --class NAME sets the class field of WM_CLASS; --grab-keyboard
// also holds an active keyboard grab, as a password prompt does; --terminal
// pastes as a terminal does: Control+Shift+V pastes the clipboard and
// Control+V inserts nothing.
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void report(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string hexText(const QString& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text.toUtf8().toStdString()) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Pastes on Control+Shift+V only, as terminals do.
class TerminalPaste : public QObject {
public:
    explicit TerminalPaste(QLineEdit* field) : QObject(field), field_(field) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
            return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        const auto modifiers = key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
        if (key->key() != Qt::Key_V || !(modifiers & Qt::ControlModifier)) return QObject::eventFilter(watched, event);
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        if (modifiers == (Qt::ControlModifier | Qt::ShiftModifier))
            field_->insert(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
        return true;
    }

private:
    QLineEdit* field_;
};

}  // namespace

int main(int argc, char** argv) {
    QString windowClass = "SayloomTextWindow";
    bool grabKeyboard = false;
    bool terminal = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--class") == 0 && i + 1 < argc)
            windowClass = QString::fromUtf8(argv[++i]);
        else if (std::strcmp(argv[i], "--grab-keyboard") == 0)
            grabKeyboard = true;
        else if (std::strcmp(argv[i], "--terminal") == 0)
            terminal = true;
    }
    // Qt's X11 layer names the window's WM_CLASS class after the
    // application's name, read when the first window is made.
    QApplication::setApplicationName(windowClass);
    QApplication app(argc, argv);

    QWidget window;
    window.setWindowTitle("Sayloom test text window");
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    layout->addWidget(field);
    if (terminal) field->installEventFilter(new TerminalPaste(field));
    window.resize(400, 80);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) { report("text " + hexText(text)); });
    window.show();

    // Without a window manager nobody hands out the focus: ask for it until
    // the field has it, then say so once.
    QTimer focusTimer;
    QObject::connect(&focusTimer, &QTimer::timeout, [&] {
        if (!window.isActiveWindow()) {
            window.raise();
            window.activateWindow();
        }
        field->setFocus();
        if (!window.isActiveWindow() || QApplication::focusWidget() != field) return;
        if (grabKeyboard) field->grabKeyboard();  // keys then go to the field itself
        // Once announced the window leaves the focus alone, so two windows of
        // one test never take it from each other.
        focusTimer.stop();
        report("ready " + std::to_string(window.winId()));
    });
    focusTimer.start(20);
    return app.exec();
}
