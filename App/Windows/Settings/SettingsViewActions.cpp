// The actions of the AI agents and Advanced pages: they live on the view,
// whose state outlasts the pages rebuilt at each tab switch.
#include <QFileDialog>

#include "Audio/RecordingsStorageManager.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "CoreDirectories.hpp"
#include "Desktop/FileManager.hpp"
#include "Desktop/Pasteboard.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Localization/SLLocalization.hpp"
#include "Settings/SettingsStore.hpp"
#include "Skill/SkillTemplate.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppEnvironment.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// selectFallbackMode compares the incoming mode with this text character by character. A caller
// that spells the mode differently gets local fallback switched off without any error.
constexpr const char* adaptiveDualMode = "Adaptive Dual Mode";

// Hands `work` to the main queue, also from the main thread, so that a
// completion never changes the view inside the call that started it.
void onMainQueueLater(std::function<void()> work) { platform::MainQueue::shared().async(std::move(work)); }

}  // namespace

// Plain members such as selectedHarnesses_ and the status texts send no signal of their own. A
// method that changes one has to call this afterwards, or listeners go on showing the old value.
void SettingsView::announce() { viewStateChanged.emit(); }

void SettingsView::setHarnessSelected(AgentHarnessTarget target, bool selected) {
    if (selected) {
        selectedHarnesses_.insert(target);
    } else {
        selectedHarnesses_.erase(target);
    }
    announce();
}

// The old status is cleared and announced first, so the previous outcome is not on show while a
// new install runs. The completion then stores either the installed path or the error's
// description, and announces again.
void SettingsView::installCLI() {
    cliActionStatus_.reset();
    announce();
    // The view may be destroyed before the install ends. The QPointer then turns null, and the
    // queued job drops the result instead of writing to a dead object. The test sits inside the
    // job because the view can also vanish while the job waits in the queue.
    QPointer<SettingsView> view(this);
    dependencies_.store->installCLI([view](SettingsResult<std::string> result) {
        onMainQueueLater([view, result = std::move(result)] {
            if (!view) return;
            if (const auto* path = std::get_if<std::string>(&result)) {
                view->cliActionStatus_ = SLLocalization::text("settings.account.cli.status_installed", *path);
            } else {
                view->cliActionStatus_ = std::get<SettingsError>(result).description;
            }
            view->announce();
        });
    });
}

void SettingsView::installSelectedSkills() {
    skillActionStatus_.reset();
    announce();
    // The selection is copied here, so boxes ticked or cleared during the install do not change
    // what is being installed. An empty selection is passed on as an empty list.
    std::vector<AgentHarnessTarget> targets(selectedHarnesses_.begin(), selectedHarnesses_.end());
    QPointer<SettingsView> view(this);
    dependencies_.store->installAgentSkills(std::move(targets), [view](SettingsResult<int> result) {
        onMainQueueLater([view, result = std::move(result)] {
            if (!view) return;
            if (const int* count = std::get_if<int>(&result)) {
                // Only a count of exactly 1 takes the singular text: 0 and 3 both use the other
                // form, with the number filled in.
                view->skillActionStatus_ = *count == 1
                                               ? SLLocalization::text("settings.account.skill.updated_one", 1)
                                               : SLLocalization::text("settings.account.skill.updated_other", *count);
            } else {
                view->skillActionStatus_ = std::get<SettingsError>(result).description;
            }
            view->announce();
        });
    });
}

// Taking a pointer to the member lets one method serve both copy buttons while their flags stay
// independent: copying the dictionary path does not end the confirmation for the skill text.
void SettingsView::confirmCopy(bool SettingsView::*flag) {
    this->*flag = true;
    announce();
    // Each copy ends its own confirmation; a later copy does not move an
    // earlier end.
    QPointer<SettingsView> view(this);
    // A second copy made halfway through the delay therefore shows its confirmation for only half
    // the time: the first timer clears the flag, and the second finds it already false.
    dependencies_.scheduler->schedule(copiedConfirmation, platform::MainQueue::shared(), [view, flag] {
        if (!view) return;
        view->*flag = false;
        view->announce();
    });
}

void SettingsView::copySkillMarkdown() {
    auto& pasteboard = platform::Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.setString(std::string(SkillTemplate::canonicalMarkdown()));
    confirmCopy(&SettingsView::copiedSkillMarkdown_);
}

// Worked out afresh at each call and used by both the copy and the reveal action, so the path on
// the pasteboard is the one the file manager shows.
fs::path SettingsView::dictionaryPath() const {
    return CoreDirectories::configDirectory(AppEnvironment::current()->paths()) / "dictionary.json";
}

void SettingsView::copyDictionaryPath() {
    auto& pasteboard = platform::Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.setString(dictionaryPath().string());
    confirmCopy(&SettingsView::copiedDictionaryPath_);
}

void SettingsView::revealDictionaryInFinder() {
    const fs::path file = dictionaryPath();
    platform::createPrivateDirectories(file.parent_path());  // as the dictionary store makes it
    // With an error code, exists reports a failed lookup as false instead of throwing. Such a
    // failure takes the same branch as a missing file and opens the folder.
    std::error_code error;
    if (fs::exists(file, error)) {
        dependencies_.fileManager->reveal(file);
    } else {
        dependencies_.fileManager->open(file.parent_path());
    }
}

void SettingsView::setShowAdvancedEngineFiles(bool expanded) {
    // Setting the value already held announces nothing, so a control that reports back the state
    // it was just given cannot set off a round of updates.
    if (expanded == showAdvancedEngineFiles_) return;
    showAdvancedEngineFiles_ = expanded;
    announce();
}

// Keeps two settings in step: the flag is true for the adaptive mode and false for every other
// string. It is written first, so code that reacts to the new mode already finds the matching
// flag. No announcement is made, since only the store changes.
void SettingsView::selectFallbackMode(const std::string& mode) {
    auto& store = *dependencies_.store;
    store.enableLocalFallback = mode == adaptiveDualMode;
    store.fallbackMode = mode;
}

// Null unless a dialog made by chooseRecordingsDirectory still exists.
QFileDialog* SettingsView::recordingsDirectoryDialog() const { return recordingsDirectoryDialog_.data(); }

void SettingsView::chooseRecordingsDirectory() {
    // One dialog at a time: a further call does nothing until the open one is gone. This relies on
    // WA_DeleteOnClose below, since a dialog that was merely hidden would block later calls.
    if (recordingsDirectoryDialog_) return;
    auto* dialog = new QFileDialog(this);
    dialog->setObjectName("RecordingsDirectoryDialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // Qt's own dialog: the same on every desktop, and one a test can drive.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setLabelText(QFileDialog::Accept, settingsText("settings.behavior.storage.panel_prompt"));
    dialog->setWindowTitle(settingsText("settings.behavior.storage.panel_message"));
    QPointer<SettingsView> view(this);
    connect(dialog, &QFileDialog::fileSelected, this, [view](const QString& folder) {
        // An empty path must not reach the store, where openRecordingsFolder would read it as the
        // default folder. Cancelling emits no fileSelected, so the setting then stays as it was.
        if (!view || folder.isEmpty()) return;
        view->dependencies_.store->recordingsDirectoryPath = folder.toStdString();
    });
    recordingsDirectoryDialog_ = dialog;
    // Unlike exec, open returns at once, and the choice arrives later through fileSelected.
    dialog->open();
}

// Stores the default folder's full path, not an empty setting, although openRecordingsFolder
// treats both alike.
void SettingsView::resetRecordingsDirectory() {
    const fs::path folder = AppDirectories::appSupportDirectory() / "Recordings";
    AppDirectories::ensureDirectoryExists(folder);
    dependencies_.store->recordingsDirectoryPath = folder.string();
}

void SettingsView::openRecordingsFolder() {
    const std::string& setting = dependencies_.store->recordingsDirectoryPath.get();
    // An empty setting stands for the default folder everywhere else too.
    const fs::path folder = setting.empty() ? AppDirectories::appSupportDirectory() / "Recordings" : fs::path(setting);
    AppDirectories::ensureDirectoryExists(folder);
    dependencies_.fileManager->reveal(folder);
}

void SettingsView::editEngineFiles() {
    // The seed comes before the open because on first use there may be no file to edit yet.
    LocalEngineCatalog::installSeedIfMissing();
    dependencies_.fileManager->open(AppDirectories::appSupportDirectory() / "local-engines.json");
}

void SettingsView::reloadEngineCatalog() {
    LocalEngineCatalog::reload();
    localEngineReloadStatus_ = SLLocalization::text("settings.behavior.engine_files.reloaded");
    announce();
}

void SettingsView::openLogs() {
    const fs::path logs = AppDirectories::appSupportDirectory() / "Logs";
    AppDirectories::ensureDirectoryExists(logs);
    dependencies_.fileManager->reveal(logs);
}

void SettingsView::checkForUpdates() {
    // The callback is optional. The test keeps an empty one from being called, and the action then
    // does nothing.
    if (dependencies_.store->onCheckForUpdates) dependencies_.store->onCheckForUpdates();
}

void SettingsView::copyDiagnostics() { DiagnosticsReporter::copyToPasteboard(dependencies_.diagnostics); }

void SettingsView::exportDiagnostics() { DiagnosticsReporter::saveInteractively(this, dependencies_.diagnostics); }

}  // namespace sayloom
