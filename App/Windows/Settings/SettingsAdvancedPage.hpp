#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Settings/SettingsStore.hpp"
#include "Windows/Settings/SettingsConnections.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSlider;
class QToolButton;

namespace sayloom {

class SettingsView;

/// The Advanced page: the fallback between cloud and local engines, the
/// local runtime, the correction switches, the recordings' folder and
/// retention, the engine catalogue file, the diagnostics and the reset of all
/// settings. Every control shows the store's value, follows its changes and
/// writes only on the user's action; the folder field and the days field
/// take their text over only when committed (Return or focus leaving), so a
/// half-typed folder is never created or swept. Main thread only.
class SettingsAdvancedPage : public SettingsPage {
    Q_OBJECT

public:
    SettingsAdvancedPage(SettingsView& view, QWidget* parent = nullptr);

    QComboBox* fallbackPicker() const { return fallback_; }
    QSlider* timeoutSlider() const { return timeout_; }
    QLabel* timeoutText() const { return timeoutText_; }
    QComboBox* localEnginePicker() const { return engine_; }
    QCheckBox* spellingToggle() const { return spelling_; }
    QCheckBox* grammarToggle() const { return grammar_; }
    QCheckBox* contextToggle() const { return context_; }
    QLineEdit* folderField() const { return folder_; }
    QPushButton* chooseFolderButton() const { return choose_; }
    QPushButton* resetFolderButton() const { return resetFolder_; }
    QCheckBox* retentionToggle() const { return retention_; }
    /// The row of the days field and the apply button, shown while retention
    /// is on.
    QWidget* retentionRow() const { return retentionRow_; }
    QLineEdit* daysField() const { return days_; }
    QPushButton* applyNowButton() const { return applyNow_; }
    QPushButton* openFolderButton() const { return openFolder_; }
    QToolButton* engineFilesDisclosure() const { return disclosure_; }
    QWidget* engineFilesContent() const { return engineFiles_; }
    QPushButton* editEngineFilesButton() const { return editEngines_; }
    QPushButton* reloadButton() const { return reload_; }
    QLabel* reloadStatus() const { return reloadStatus_; }
    /// check updates, open logs, copy, export, in this order.
    std::vector<QPushButton*> diagnosticsButtons() const { return diagnostics_; }
    QPushButton* resetAllButton() const { return resetAll_; }

    void refresh() override;

    /// The days field's rule: a whole number of at least 1, else nothing.
    static std::optional<std::int64_t> retentionDaysFrom(const QString& text);

private:
    QWidget* buildFallbackCard();
    QWidget* buildPostProcessingCard();
    QWidget* buildStorageCard();
    QWidget* buildEngineFilesCard();
    QWidget* buildDiagnosticsCard();
    void showFallbackMode(const std::string& mode);
    void showTimeout(double seconds);
    void showEngine(LocalEngineAdapter adapter);
    void showRetention(bool enabled);
    void commitFolder();
    void commitDays();

    SettingsView& view_;
    SettingsStore& store_;
    QComboBox* fallback_ = nullptr;
    QSlider* timeout_ = nullptr;
    QLabel* timeoutText_ = nullptr;
    QComboBox* engine_ = nullptr;
    QCheckBox* spelling_ = nullptr;
    QCheckBox* grammar_ = nullptr;
    QCheckBox* context_ = nullptr;
    QLabel* postProcessingNote_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QPushButton* choose_ = nullptr;
    QPushButton* resetFolder_ = nullptr;
    QCheckBox* retention_ = nullptr;
    QWidget* retentionRow_ = nullptr;
    QLineEdit* days_ = nullptr;
    QPushButton* applyNow_ = nullptr;
    QPushButton* openFolder_ = nullptr;
    QToolButton* disclosure_ = nullptr;
    QWidget* engineFiles_ = nullptr;
    QPushButton* editEngines_ = nullptr;
    QPushButton* reload_ = nullptr;
    QLabel* reloadStatus_ = nullptr;
    std::vector<QPushButton*> diagnostics_;
    QLabel* redactedNote_ = nullptr;
    QPushButton* resetAll_ = nullptr;
    std::vector<QLabel*> rowLabels_;
    SettingsConnections connections_;
};

}  // namespace sayloom
