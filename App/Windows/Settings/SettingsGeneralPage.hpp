#pragma once

#include <QWidget>

#include <vector>

#include "Settings/SettingsStore.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;

namespace sayloom {

class SettingsView;
class ShortcutRecorderControl;

/// The General page of the settings window: the record hotkey (recorder), the
/// trigger mode, and the output toggles (automatic paste with the
/// accessibility pill, filler-word cleanup, overlay, launch at login). Each
/// control shows the store's value (the recorder the record hotkey in effect,
/// as the hotkeys decide it from both hotkey settings), follows the store's
/// changes, and writes the store only when the user changes it. No control is ever disabled; only
/// the pill changes its form. Main thread only.
class SettingsGeneralPage : public SettingsPage {
    Q_OBJECT

public:
    SettingsGeneralPage(SettingsView& view, QWidget* parent = nullptr);
    ~SettingsGeneralPage() override;

    ShortcutRecorderControl* recorder() const { return recorder_; }
    /// The trigger mode's segments, `toggle` first.
    std::vector<QAbstractButton*> triggerModeSegments() const;
    QCheckBox* autoInsertToggle() const { return autoInsert_; }
    QCheckBox* disfluencyToggle() const { return disfluencies_; }
    QCheckBox* overlayToggle() const { return overlay_; }
    QCheckBox* launchAtLoginToggle() const { return launchAtLogin_; }
    /// The pill's two forms: the "enabled" capsule and the button.
    QWidget* accessibilityEnabledPill() const { return pillGranted_; }
    QPushButton* accessibilityButton() const { return pillButton_; }

    /// Shows the store's values and the palette in effect again.
    void refresh() override;

private:
    QWidget* buildShortcutCard();
    QWidget* buildOutputCard();
    void showValues();

    SettingsView& view_;
    SettingsStore& store_;
    ShortcutRecorderControl* recorder_ = nullptr;
    QButtonGroup* triggerMode_ = nullptr;
    QCheckBox* autoInsert_ = nullptr;
    QCheckBox* disfluencies_ = nullptr;
    QCheckBox* overlay_ = nullptr;
    QCheckBox* launchAtLogin_ = nullptr;
    QWidget* pillGranted_ = nullptr;
    QLabel* pillDot_ = nullptr;
    QLabel* pillText_ = nullptr;
    QPushButton* pillButton_ = nullptr;
    std::vector<QLabel*> primaryLabels_;
    QLabel* subtitle_ = nullptr;
    std::vector<QWidget*> dividers_;
    SettingsStore::Published<std::string>::Publisher::Connection hotkeyConnection_;
    SettingsStore::Published<std::string>::Publisher::Connection liveHotkeyConnection_;
    SettingsStore::Published<TriggerMode>::Publisher::Connection triggerModeConnection_;
    std::vector<SettingsStore::Published<bool>::Publisher::Connection> toggleConnections_;
};

}  // namespace sayloom
