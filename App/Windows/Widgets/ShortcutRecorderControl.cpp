#include "Windows/Widgets/ShortcutRecorderControl.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cctype>

#include "Desktop/KeyboardLayout.hpp"
#include "Localization/SLLocalization.hpp"
#include "Settings/HotkeyKeyTable.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Widgets/WidgetText.hpp"

namespace sayloom {
namespace {

bool isModifierKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock: return true;
        default: return false;
    }
}

// An event without a keycode (synthesised, or on the offscreen platform):
// the position and level-0 characters are read from Qt's key, which names
// the character and not the position, so layouts other than US differ.
void fillFromQtKey(const QKeyEvent& event, ShortcutKeyEvent& out) {
    const int key = event.key();
    const bool keypad = event.modifiers().testFlag(Qt::KeypadModifier);
    if (key == Qt::Key_Escape) {
        out.positionCode = escapePositionCode;
    } else if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        // Made, not assigned from a literal: g++ 12 warns (-Wrestrict, its
        // bug 105329) on a string assigned a one-character literal.
        out.positionCode = tabPositionCode;
        out.characters = std::string(1, '\t');
    } else if (key == Qt::Key_Return) {
        out.positionCode = returnPositionCode;
        out.characters = std::string(1, '\r');
    } else if (key >= 0x20 && key < 0x7F) {
        const char character = static_cast<char>(key);
        out.characters = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(character))));
        if (!keypad) {
            const std::string token = character == ' ' ? std::string("Space") : std::string(1, character);
            if (auto entry = hotkeyKeyForToken(token)) out.positionCode = entry->positionCode;
        }
    } else if (!event.text().isEmpty() && !event.text().at(0).isSpace() && event.text().at(0).isPrint()) {
        out.characters = event.text().toLower().toStdString();
    }
}

}  // namespace

ShortcutKeyEvent ShortcutRecorderControl::keyEventFrom(const QKeyEvent& event) {
    ShortcutKeyEvent out;
    const auto modifiers = event.modifiers();
    out.modifiers = {.control = modifiers.testFlag(Qt::ControlModifier),
                     .option = modifiers.testFlag(Qt::AltModifier),
                     .shift = modifiers.testFlag(Qt::ShiftModifier),
                     .command = modifiers.testFlag(Qt::MetaModifier)};
    const quint32 keycode = event.nativeScanCode();
    if (keycode >= 8) {
        out.characters = platform::levelZeroCharacters(keycode, event.nativeModifiers());
        // The keypad's keys have positions of their own, outside the table.
        if (event.modifiers().testFlag(Qt::KeypadModifier)) return out;
        const auto position = positionCodeForEvdevCode(keycode - 8);
        // The entry that the hotkeys will find this very key by in the
        // layout in effect: the letter it types there where they look for
        // it, else its US position. Without the layout (off X11, or a server
        // that cannot be asked, logged) no entry can be checked against the
        // key they would take, and the key gets none.
        const auto keymap = platform::currentLevelZeroKeymap(event.nativeModifiers());
        if (const auto key = keymap ? hotkeyKeyForKeycode(*keymap, keycode) : std::nullopt) {
            out.positionCode = key->positionCode;
        } else if (position && !hotkeyKeyForPosition(*position)) {
            // Escape, Tab and Return, which have no entry.
            out.positionCode = position;
        }
        return out;
    }
    fillFromQtKey(event, out);
    return out;
}

ShortcutRecorderControl::ShortcutRecorderControl(HotkeyBinding binding, QWidget* parent)
    : QWidget(parent), binding_(std::move(binding)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    button_ = new QPushButton(this);
    button_->setObjectName(buttonName);
    button_->setFlat(true);
    button_->setCursor(Qt::PointingHandCursor);
    button_->setAccessibleName(qText("settings.main.shortcut.a11y_label"));
    auto* row = new QHBoxLayout(button_);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(8);
    dot_ = new QLabel(button_);
    dot_->setFixedSize(7, 7);
    primary_ = new QLabel(button_);
    primary_->setObjectName("ShortcutRecorderText");
    hint_ = new QLabel(button_);
    hint_->setObjectName("ShortcutRecorderHint");
    for (QLabel* label : {dot_, primary_, hint_}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(label, 0, Qt::AlignVCenter);
    }
    column->addWidget(button_, 0, Qt::AlignRight);

    message_ = new QLabel(this);
    message_->setObjectName(messageName);
    message_->setFont(themeFont(TextStyle::caption2));
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignRight);
    message_->hide();
    column->addWidget(message_, 0, Qt::AlignRight);

    connect(button_, &QPushButton::clicked, this, [this] { recording_ ? stopRecording() : startRecording(); });
    refresh();
}

ShortcutRecorderControl::~ShortcutRecorderControl() { stopRecording(); }

void ShortcutRecorderControl::refresh() { refreshShowing(binding_.read()); }

void ShortcutRecorderControl::refreshShowing(const std::optional<std::string>& inEffect) {
    dot_->setVisible(recording_);
    hint_->setVisible(!recording_);
    dot_->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 3px;").arg(css(SLTheme::signalLive().current())));
    const QString primaryColour = css(SLTheme::fgPrimary().current());
    if (recording_) {
        primary_->setText(qText("settings.main.shortcut.recording"));
        primary_->setFont(themeFont(12, QFont::Medium));
    } else {
        // No hotkey must not read as the default, which is what the
        // formatter shows for an empty string.
        primary_->setText(inEffect ? QString::fromStdString(ShortcutFormatter::displayString(*inEffect))
                                   : qText("settings.main.shortcut.none"));
        primary_->setFont(themeFont(13, QFont::DemiBold, true));
    }
    primary_->setStyleSheet(QStringLiteral("color: %1;").arg(primaryColour));
    hint_->setText(qText("settings.main.shortcut.record"));
    hint_->setFont(themeFont(TextStyle::caption));
    hint_->setStyleSheet(QStringLiteral("color: %1;").arg(css(SLTheme::fgSecondary().current())));
    const QColor outline = recording_ ? SLTheme::borderHorizon().current() : SLTheme::borderHairline().current();
    button_->setStyleSheet(
        QStringLiteral("QPushButton#%1 { background: %2; border: 1px solid %3; border-radius: 8px; }")
            .arg(buttonName, css(SLTheme::bgMetal().current()), css(outline)));
    // A push button sizes itself from its own text, which it has none of:
    // the row of labels inside decides, or the shortcut is cut to nothing.
    button_->setMinimumSize(button_->layout()->sizeHint());
    message_->setStyleSheet(
        QStringLiteral("color: %1;").arg(css(SLTheme::statusText(SLTheme::signalWarning().current()).current())));
    if (validationMessage_) message_->setText(QString::fromStdString(*validationMessage_));
    message_->setVisible(validationMessage_.has_value());
}

void ShortcutRecorderControl::setMessage(std::optional<std::string> message) {
    validationMessage_ = std::move(message);
    refresh();
}

void ShortcutRecorderControl::startRecording() {
    validationMessage_.reset();
    recording_ = true;
    if (!monitoring_) {
        qApp->installEventFilter(this);
        monitoring_ = true;
    }
    refresh();
}

void ShortcutRecorderControl::stopRecording() {
    recording_ = false;
    if (monitoring_) {
        qApp->removeEventFilter(this);
        monitoring_ = false;
    }
    if (button_) refresh();
}

void ShortcutRecorderControl::hideEvent(QHideEvent* event) {
    stopRecording();
    QWidget::hideEvent(event);
}

bool ShortcutRecorderControl::eventFilter(QObject* watched, QEvent* event) {
    if (!monitoring_) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override tells Qt a widget wants the key, so no
        // window shortcut fires; eating it keeps it from that widget too.
        event->accept();
        return true;
    }
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    // The press is seen first on its window; eating it there keeps it from
    // the focused widget, so it is handled exactly once.
    handleKeyPress(*static_cast<QKeyEvent*>(event));
    return true;
}

void ShortcutRecorderControl::handleKeyPress(const QKeyEvent& event) {
    if (isModifierKey(event.key())) return;
    const ShortcutKeyEvent key = keyEventFrom(event);
    if (key.positionCode == escapePositionCode || event.key() == Qt::Key_Escape) {
        stopRecording();
        return;
    }
    // Only a token that the hotkeys map back to this key: any other would
    // take another key, or none.
    const auto stored = ShortcutFormatter::grabbableString(key);
    if (!stored) {
        setMessage(SLLocalization::text("errors.shortcut_missing_modifier"));
        return;
    }
    if (auto conflict = ShortcutFormatter::systemConflictReason(*stored)) {
        setMessage(std::move(*conflict));
        return;
    }
    // The refusal was about an earlier press; left under the new hotkey it
    // would read as a refusal of it.
    validationMessage_.reset();
    binding_.write(*stored);
    stopRecording();
}

}  // namespace sayloom
