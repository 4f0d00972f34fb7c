#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/Scheduler.hpp"
#include "Base/Signal.hpp"
#include "Diagnostics/DiagnosticsReporter.hpp"
#include "RawValueEnum.hpp"
#include "Settings/AgentHarnessTarget.hpp"
#include "Windows/Settings/SettingsConnections.hpp"
#include "Windows/Theme/SymbolIcons.hpp"

class QAbstractButton;
class QFileDialog;
class QIcon;
class QMessageBox;
class QScrollArea;
class QVBoxLayout;

namespace sayloom {

namespace platform {
class FileManager;
}
class LocalSetupController;
class SettingsStore;
class SettingsGeneralPage;

/// The pages of the settings window, in the order of the tab bar.
enum class SettingsTab { general, voiceAndModels, aiAgents, advanced };

template <>
struct RawValues<SettingsTab> {
    static constexpr std::array cases{std::pair{SettingsTab::general, std::string_view("general")},
                                      std::pair{SettingsTab::voiceAndModels, std::string_view("voiceAndModels")},
                                      std::pair{SettingsTab::aiAgents, std::string_view("aiAgents")},
                                      std::pair{SettingsTab::advanced, std::string_view("advanced")}};
};

/// The localised title of `tab`.
std::string settingsTabTitle(SettingsTab tab);
/// The symbol of `tab` ("slider.horizontal.3" …), which `symbolIcon` draws.
std::string_view settingsTabSymbol(SettingsTab tab);

/// The whole content of the settings window: a bar of four tab buttons over a
/// scrolling page of the selected tab, and the reset confirmation. It edits
/// the one settings store; it keeps only its own view state and never copies
/// a setting: controls show the store's value and write it only when the user
/// changes them.
///
/// Each time it is shown it runs, in order: reads accessibility trust, sets
/// the local model state to "not installed", looks for the command-line tool,
/// reads the microphones, syncs the login item, checks the migration banner
/// and preselects the coding assistants found in the home folder. While shown
/// it asks for accessibility trust every second (through the scheduler) and
/// stores the answer only when it changed.
///
/// Main thread only; a QApplication must exist.
class SettingsView : public QWidget {
    Q_OBJECT

public:
    struct Dependencies {
        /// Must outlive the view.
        SettingsStore* store = nullptr;
        /// Whether the process may synthesise input (on X11: the XTEST
        /// extension is on the display). Asked on the main thread.
        std::function<bool()> isAccessibilityTrusted;
        /// The home folder in which coding assistants are looked for.
        std::filesystem::path home;
        /// The poll's clock; the system one when not set. Tasks run on the
        /// main queue.
        platform::Scheduler* scheduler = nullptr;
        /// Reveals and opens files; the session's when not set.
        platform::FileManager* fileManager = nullptr;
        /// The observed local setup; the shared one when not set. Must
        /// outlive the view.
        LocalSetupController* localSetup = nullptr;
        /// What the diagnostics report reads.
        DiagnosticsSources diagnostics = {};

        /// The application's: the shared store is the caller's; trust from a
        /// desktop session on the run's display, home from the run's
        /// environment.
        static Dependencies application(SettingsStore& store);
    };

    static constexpr const char* tabBarName = "SettingsTabBar";
    static constexpr std::chrono::seconds accessibilityPollInterval{1};
    /// How long a copy button shows its confirmation.
    static constexpr std::chrono::seconds copiedConfirmation{2};

    explicit SettingsView(Dependencies dependencies, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsTab selectedTab() const { return selectedTab_; }
    void selectTab(SettingsTab tab);
    /// The tab bar's button of `tab`.
    QAbstractButton* tabButton(SettingsTab tab) const;
    /// The page on show.
    QWidget* currentPage() const;

    bool accessibilityGranted() const { return accessibilityGranted_; }
    void setAccessibilityGranted(bool granted);
    /// The pill button's action: asks again and stores the answer. X11 has no
    /// prompt and no settings pane for it: an untrusted answer is logged.
    void openAccessibilitySettings();

    const std::set<AgentHarnessTarget>& selectedHarnesses() const { return selectedHarnesses_; }
    /// The tool toggles' binding: adds or removes `target`.
    void setHarnessSelected(AgentHarnessTarget target, bool selected);

    // The AI agents page's state and actions. The state lives as long as the
    // view (pages are rebuilt at each tab switch); each change is announced
    // on `viewStateChanged`.
    const std::optional<std::string>& cliActionStatus() const { return cliActionStatus_; }
    const std::optional<std::string>& skillActionStatus() const { return skillActionStatus_; }
    bool copiedSkillMarkdown() const { return copiedSkillMarkdown_; }
    bool copiedDictionaryPath() const { return copiedDictionaryPath_; }
    /// Clears the status, then installs through the store; the outcome (the
    /// path, or the error's description) becomes the status later, always
    /// through the main queue, and only while the view lives.
    void installCLI();
    /// Clears the status, then installs the skill document for the selected
    /// tools; the status becomes the singular or plural count, or the error.
    void installSelectedSkills();
    /// Puts the skill document on the clipboard as its only text and shows
    /// the confirmation for `copiedConfirmation`; each copy schedules its own
    /// end, none is cancelled.
    void copySkillMarkdown();
    /// The same with the dictionary file's path.
    void copyDictionaryPath();
    /// "dictionary.json" in the configuration folder (made when missing).
    std::filesystem::path dictionaryPath() const;
    /// Shows the dictionary file selected in the file manager, or, when it
    /// does not exist, opens its folder; never creates the file.
    void revealDictionaryInFinder();

    // The Advanced page's state and actions.
    bool showAdvancedEngineFiles() const { return showAdvancedEngineFiles_; }
    void setShowAdvancedEngineFiles(bool expanded);
    const std::optional<std::string>& localEngineReloadStatus() const { return localEngineReloadStatus_; }
    /// The fallback picker's write: the local fallback flag first (on only
    /// for "Adaptive Dual Mode"), then the mode.
    void selectFallbackMode(const std::string& mode);
    /// Opens the window-modal folder chooser; a chosen folder becomes the
    /// recordings folder, a cancel changes nothing.
    void chooseRecordingsDirectory();
    /// The folder chooser while it is open.
    QFileDialog* recordingsDirectoryDialog() const;
    /// Sets the recordings folder to "Recordings" in the application-support
    /// folder, made when missing.
    void resetRecordingsDirectory();
    /// Makes the recordings folder (the default one when the setting is
    /// empty) and shows it in the file manager; a failure to make it is
    /// ignored.
    void openRecordingsFolder();
    /// Writes the built-in engine catalogue when there is none, then opens
    /// the catalogue file.
    void editEngineFiles();
    /// Makes the next engine lookup read the catalogue file again and says so.
    void reloadEngineCatalog();
    void openLogs();
    void checkForUpdates();
    void copyDiagnostics();
    /// Runs the modal export panel (and its error alert).
    void exportDiagnostics();

    /// Told after each change of the view's own state and of the observed
    /// local setup, on the main thread.
    platform::Signal<> viewStateChanged;

    /// Shows the window-modal reset confirmation; its destructive button
    /// resets every setting, Cancel changes nothing.
    void presentResetConfirmation();
    /// The confirmation while it is shown.
    QMessageBox* resetConfirmation() const;

    /// A titled card: the title in the headline font over `content`, on the
    /// raised surface with a hairline outline.
    static QWidget* sectionCard(const QString& title, QWidget* content);

    SettingsStore& store() const { return *dependencies_.store; }
    /// The home folder in which coding assistants are looked for.
    const std::filesystem::path& home() const { return dependencies_.home; }

    /// Draws the window in the appearance in effect again; the owner calls it
    /// when `AppearanceSource` reports a change.
    void refreshStyle() { applyStyle(); }

Q_SIGNALS:
    void accessibilityGrantedChanged(bool granted);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildTabBar(QVBoxLayout* layout);
    void showPage(SettingsTab tab);
    void applyStyle();
    void followSources();
    void announce();
    void preselectDetectedHarnesses();
    void confirmCopy(bool SettingsView::*flag);
    void schedulePoll();
    void poll();

    Dependencies dependencies_;
    SettingsTab selectedTab_ = SettingsTab::general;
    bool accessibilityGranted_ = false;
    std::set<AgentHarnessTarget> selectedHarnesses_;
    std::optional<std::string> cliActionStatus_;
    std::optional<std::string> skillActionStatus_;
    bool copiedSkillMarkdown_ = false;
    bool copiedDictionaryPath_ = false;
    bool showAdvancedEngineFiles_ = false;
    std::optional<std::string> localEngineReloadStatus_;
    QPointer<QFileDialog> recordingsDirectoryDialog_;
    SettingsConnections sourceConnections_;
    std::array<QAbstractButton*, 4> tabButtons_{};
    QWidget* tabBar_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QPointer<QWidget> page_;
    QPointer<QMessageBox> resetConfirmation_;
    platform::Scheduler::Handle pollHandle_;
    bool polling_ = false;
};

}  // namespace sayloom
