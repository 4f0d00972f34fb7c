#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "Settings/ShortcutFormatter.hpp"

class QKeyEvent;
class QLabel;
class QPushButton;

namespace sayloom {

/// Two-way binding to a stored hotkey string: `read` gives the hotkey that the
/// setting puts in effect, the one the hotkeys grab (which is not the stored
/// text where that falls back to the default), or nothing where the action
/// has no hotkey; `write` replaces the stored string (for the record hotkey:
/// assigns `SettingsStore::hotkey`, whose change handling runs inside the
/// call).
struct HotkeyBinding {
    std::function<std::optional<std::string>()> read;
    std::function<void(const std::string&)> write;
};

/// Lets the user set a hotkey by pressing it. At rest the button shows the
/// hotkey in effect in glyph form, or that there is none; a click starts
/// recording, where the next key press with Ctrl, Alt, Shift or Super becomes
/// the hotkey, Escape or a second click cancels, and a press that cannot be
/// used leaves a message under the button and recording goes on. The message
/// stays until a key is recorded or the next recording starts.
///
/// While recording, an application-wide event filter eats every key press and
/// its shortcut-override event, so neither the focused field nor any window
/// shortcut sees them. It is removed when recording stops, when the control is
/// hidden (its tab is left, its window closed) and when it is destroyed.
///
/// Refused: a press without a modifier, a key without a token, a key that no
/// token of the key table names by the hotkeys' own rule (the hotkey manager
/// would grab another key, or none: a Turkish "ı", the keypad, the ISO key
/// beside the left Shift; same message), and the ten system shortcuts (their
/// own message). Nothing but an accepted string is ever written to the
/// binding. Main thread only.
class ShortcutRecorderControl : public QWidget {
    Q_OBJECT

public:
    /// Object names of the parts, for tests and style sheets.
    static constexpr const char* buttonName = "ShortcutRecorderButton";
    static constexpr const char* messageName = "ShortcutRecorderMessage";

    explicit ShortcutRecorderControl(HotkeyBinding binding, QWidget* parent = nullptr);
    ~ShortcutRecorderControl() override;

    bool isRecording() const { return recording_; }
    const std::optional<std::string>& validationMessage() const { return validationMessage_; }
    /// Whether the application-wide key filter is installed.
    bool isMonitoring() const { return monitoring_; }
    QPushButton* button() const { return button_; }

    /// Shows the bound value again (the owner calls it when the value changed
    /// elsewhere) and the palette of the appearance in effect.
    void refresh();
    /// As `refresh`, showing `inEffect` as the hotkey (nothing: none): for
    /// an owner told of a value before it is stored.
    void refreshShowing(const std::optional<std::string>& inEffect);

    /// The key press as the formatter needs it. Under X11 the key table's
    /// entry is the one that the hotkeys find this keycode by in the layout
    /// in effect (`hotkeyKeyForKeycode`), so the hotkey recorded is grabbed
    /// on the key pressed; a key they find by no entry, a keypad key, and any
    /// key while the layout cannot be read have none. The characters are the
    /// layout's at shift level 0. An event without a keycode (synthesised,
    /// offscreen) is read from Qt's key. Caps Lock, Num Lock and the keypad
    /// flag are no modifiers.
    static ShortcutKeyEvent keyEventFrom(const QKeyEvent& event);

    void startRecording();
    void stopRecording();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void handleKeyPress(const QKeyEvent& event);
    void setMessage(std::optional<std::string> message);

    HotkeyBinding binding_;
    bool recording_ = false;
    bool monitoring_ = false;
    std::optional<std::string> validationMessage_;
    QPushButton* button_ = nullptr;
    QLabel* dot_ = nullptr;
    QLabel* primary_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* message_ = nullptr;
};

}  // namespace sayloom
