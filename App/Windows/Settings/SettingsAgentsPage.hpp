#pragma once

#include <array>

#include "Settings/SettingsStore.hpp"
#include "Windows/Settings/SettingsConnections.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"

class QCheckBox;
class QPushButton;

namespace sayloom {

class SettingsView;

/// The AI agents page: the command-line tool and the skill document for the
/// coding assistants, the proposal policy, the terminal option and where the
/// dictionary file lives. Its state (the selected tools, the two statuses,
/// the copy confirmations) lives on the view; the page shows it and the
/// store, and marks a tool "installed" or "detected" from the disk each time
/// it draws. Main thread only.
class SettingsAgentsPage : public SettingsPage {
    Q_OBJECT

public:
    SettingsAgentsPage(SettingsView& view, QWidget* parent = nullptr);

    /// The tool row's install button (shown while the tool is not installed)
    /// and its installed mark.
    QPushButton* cliInstallButton() const { return cliInstall_; }
    QWidget* cliInstalledMark() const { return cliInstalledMark_; }
    QLabel* cliStatusLine() const { return cliLine_; }
    QLabel* cliActionStatus() const { return cliActionStatus_; }
    /// The toggle of `target` and its mark (empty text when neither).
    QCheckBox* harnessToggle(AgentHarnessTarget target) const;
    QLabel* harnessMark(AgentHarnessTarget target) const;
    QPushButton* installSkillsButton() const { return installSkills_; }
    QPushButton* copySkillButton() const { return copySkill_; }
    QLabel* skillActionStatus() const { return skillActionStatus_; }
    /// The policy choices in the order `ask`, `autoAddWithUndo`.
    MarkedChoiceButton* policyButton(AgentTrustPolicy policy) const;
    QCheckBox* secureInputToggle() const { return secureInput_; }
    QCheckBox* skipTerminalsToggle() const { return skipTerminals_; }
    ElidedLabel* dictionaryPathLabel() const { return dictionaryPath_; }
    QPushButton* revealButton() const { return reveal_; }
    QPushButton* copyPathButton() const { return copyPath_; }

    void refresh() override;

private:
    QWidget* buildToolCard();
    QWidget* buildPolicyCard();
    QWidget* buildSafetyCard();
    QWidget* buildDictionaryCard();
    void showCLI(bool installed, const std::string& path);

    SettingsView& view_;
    SettingsStore& store_;
    QLabel* cliTitle_ = nullptr;
    QLabel* cliLine_ = nullptr;
    QPushButton* cliInstall_ = nullptr;
    QWidget* cliInstalledMark_ = nullptr;
    QLabel* cliDot_ = nullptr;
    QLabel* cliInstalledText_ = nullptr;
    QLabel* cliActionStatus_ = nullptr;
    QWidget* divider_ = nullptr;
    QLabel* skillTitle_ = nullptr;
    std::array<QCheckBox*, 4> harnessToggles_{};
    std::array<QLabel*, 4> harnessPaths_{};
    std::array<QLabel*, 4> harnessMarks_{};
    QPushButton* installSkills_ = nullptr;
    QPushButton* copySkill_ = nullptr;
    QLabel* skillActionStatus_ = nullptr;
    std::array<MarkedChoiceButton*, 2> policies_{};
    QCheckBox* secureInput_ = nullptr;
    QLabel* lock_ = nullptr;
    QCheckBox* skipTerminals_ = nullptr;
    QLabel* terminalsNote_ = nullptr;
    ElidedLabel* dictionaryPath_ = nullptr;
    QPushButton* reveal_ = nullptr;
    QPushButton* copyPath_ = nullptr;
    SettingsConnections connections_;
};

}  // namespace sayloom
