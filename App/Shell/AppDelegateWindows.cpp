#include <QCloseEvent>
#include <QFileDialog>
#include <QPointer>
#include <QWidget>

#include <set>

#include "Logging/Logger.hpp"
#include "Settings/SettingsStore.hpp"
#include "Shell/AppDelegate.hpp"
#include "Shell/DeepLink.hpp"
#include "Support/AppDirectories.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"
#include "Windows/Dictionary/DictionaryView.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Widgets/WindowFrameAutosave.hpp"
#include "Windows/Widgets/WindowPlacement.hpp"

namespace sayloom {

namespace {

// A top-level window around one view, which shrinks to a screen smaller
// than the view (the view's own page or list then scrolls). Its place is kept under its autosave name while it
// is shown and restored when it is built again. On closing it tells its
// owner, which drops it so that the next request builds a fresh window and
// view.
class AutosavedWindow : public QWidget {
public:
    AutosavedWindow(std::string autosaveName, std::function<void()> onClose)
        : QWidget(nullptr, Qt::Window),
          autosave_(new WindowFrameAutosave(*this, std::move(autosaveName))),
          onClose_(std::move(onClose)) {}

    void host(QWidget* view) {
        view_ = view;
        WindowPlacement::hostFitting(*this, view);
    }
    /// Where the screen has room, the window is never smaller than its view;
    /// the restore shrinks both to a smaller screen.
    void restoreFrame() {
        if (view_) setMinimumSize(minimumSize().expandedTo(view_->minimumSize()));
        autosave_->restore();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        autosave_->save();
        QWidget::closeEvent(event);
        if (auto onClose = std::move(onClose_)) {
            onClose();
        }
        deleteLater();
    }

private:
    WindowFrameAutosave* autosave_;
    QPointer<QWidget> view_;
    std::function<void()> onClose_;
};

void bringForward(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace

void AppDelegate::showSettings() {
    // The window shows the keys: the keychain's answer fills them in when it comes.
    settingsStore_->readUnreadSecrets(Keychain::Prompt::allowed);
    if (!settingsWindow_) {
        auto* window = new AutosavedWindow("Settings", [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->settingsWindow_ = nullptr;
            }
        });
        auto* view = new SettingsView(SettingsView::Dependencies::application(*settingsStore_), window);
        window->host(view);
        window->setWindowTitle(QStringLiteral("Settings"));
        window->resize(680, 540);
        window->setMinimumSize(680, 540);
        window->restoreFrame();
        settingsWindow_ = window;
    }
    // The application's other windows come forward first, this one last:
    // it ends on top of them with the focus.
    activateApplication();
    bringForward(*settingsWindow_);
}

void AppDelegate::showReplacements() {
    if (!replacementsWindow_) {
        auto* window = new AutosavedWindow("Replacements", [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->replacementsWindow_ = nullptr;
            }
        });
        window->host(new DictionaryView(*settingsStore_, window));
        window->setWindowTitle(QStringLiteral("Dictionary & Replacements"));
        window->resize(620, 540);
        window->setMinimumSize(580, 420);
        window->restoreFrame();
        replacementsWindow_ = window;
    }
    // The application's other windows come forward first, this one last:
    // it ends on top of them with the focus.
    activateApplication();
    bringForward(*replacementsWindow_);
}

void AppDelegate::showReprocessPicker() {
    const auto folder = AppDirectories::recordingsDirectory();
    AppDirectories::ensureDirectoryExists(folder);
    QFileDialog dialog(nullptr, QStringLiteral("Select a recording to reprocess"),
                       QString::fromStdString(folder.string()),
                       QStringLiteral("Audio (*.m4a *.mp4 *.aac *.wav *.mp3 "
                                      "*.flac *.ogg *.opus *.caf *.aiff)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Reprocess"));
    activateApplication();
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    if (transcriptionOrchestrator_) {
        transcriptionOrchestrator_->reprocess(std::filesystem::path(dialog.selectedFiles().front().toStdString()));
    }
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
    // Each window is brought forward once per batch, by the first link that
    // asks for it: a burst of links costs one opening, not one per link.
    std::set<DeepLinkAction> handled;
    for (const auto& url : urls) {
        const auto link = parseDeepLink(url);
        if (link && handled.insert(link->action).second) {
            handleDeepLink(url);
        }
    }
}

void AppDelegate::handleDeepLink(const std::string& url) {
    const auto link = parseDeepLink(url);
    if (!link) {
        return;
    }
    Logger::log("Handling deep link: sayloom://" + link->host + link->path);
    switch (link->action) {
        case DeepLinkAction::openReplacements: showReplacements(); return;
        case DeepLinkAction::openSettings: showSettings(); return;
        case DeepLinkAction::activate: activateApplication(); return;
    }
}

}  // namespace sayloom
