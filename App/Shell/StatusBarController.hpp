#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Transcription/StatusBadgeState.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace sayloom {

class TranscriptionHistoryStore;
namespace platform {
class UserDefaults;
}

/// The colour of each badge state (none is transparent).
QColor statusBadgeColor(StatusBadgeState state);

/// The application's tray item: its icon with the badge dot, its menu, the
/// count of pending rule suggestions in the menu, the latest recordings for
/// re-transcription and the history window. It decides nothing: every command
/// that needs the rest of the application goes to a callback the delegate sets
/// once after construction.
///
/// The icon is the microphone mark, light inside a dark outline, so that it
/// reads on dark and light panels alike. The badge takes the 8 × 8 square in
/// the icon's lower right corner: a dot in the state's colour, except while
/// recording, when it is a ring around a small dot whose ring pulses its
/// opacity between 1.0 and 0.4 over 0.8 s, redrawn a few times a second only
/// (every frame is a message to the tray host). Recording and error share
/// their red, so the ring tells them apart in any single frame.
///
/// Without a tray host the item cannot show: one WARN line, and everything
/// else (menu, windows, badge state) still works; `showsInTray` tells the
/// delegate, which tells the user. Main thread only.
class StatusBarController : public QObject {
    Q_OBJECT

public:
    struct Options {
        /// Where the stored suggestions are read; the standard domain when unset.
        platform::UserDefaults* userDefaults = nullptr;
        /// Where `SayloomPendingSuggestionsChanged` is observed; the default
        /// centre when unset.
        platform::NotificationCenter* notificationCenter = nullptr;
        /// The recordings folder; `AppDirectories::recordingsDirectory()` when empty.
        std::filesystem::path recordingsDirectory = {};
        /// The history window's store; the shared one when unset.
        TranscriptionHistoryStore* historyStore = nullptr;
        /// The pulse's redraw interval.
        std::chrono::milliseconds pulseFrameInterval{200};
    };

    /// The icon's side and the badge's side, in pixels.
    static constexpr int iconSize = 22;
    static constexpr int badgeSize = 8;
    /// How many recordings the re-transcription submenu lists.
    static constexpr std::size_t reprocessMenuLimit = 8;

    StatusBarController();
    explicit StatusBarController(Options options);
    ~StatusBarController() override;

    std::function<void()> onPreferencesClicked;
    std::function<void()> onReplacementsClicked;
    std::function<void()> onReprocessRecording;
    std::function<void(const std::filesystem::path&)> onReprocessURL;
    /// Set by the delegate; no menu entry calls it.
    std::function<void()> showLogWindow;
    /// The menu's Quit; the delegate runs the quit sequence.
    std::function<void()> onQuitClicked;

    /// Assigns the state and redraws the badge, also when it does not change.
    void updateBadgeState(StatusBadgeState state);
    StatusBadgeState badgeState() const { return badgeState_; }
    /// Whether a tray host was there to show the item when it was set up.
    bool showsInTray() const { return showsInTray_; }
    int pendingProposalCount() const { return pendingProposalCount_; }

    /// The icon as the tray shows it now (the badge drawn in, at the pulse's
    /// current opacity).
    QImage currentIconImage() const;
    /// The item's menu and its re-transcription submenu.
    QMenu* menu() const { return menu_.get(); }
    QMenu* reprocessMenu() const { return reprocessMenu_; }
    /// The open history window, if any.
    QWidget* historyWindow() const { return historyWindow_; }

    /// "Sayloom <version>" or the same with the unknown-version text.
    static std::string versionTitle(const std::optional<std::string>& shortVersion);
    /// A recording's time as the submenu shows it: short date (today and
    /// yesterday named, capitalised as the item's first word), medium time,
    /// in the current locale.
    static std::string takeDateText(std::chrono::system_clock::time_point time);

    // The menu's commands.
    void openPreferences();
    void openReplacements();
    void reprocessRecording();
    void reprocessListedRecording(const std::filesystem::path& recording);
    void showRecordingsInFinder();
    void showTranscriptionHistory();
    /// Rebuilds the submenu from the recordings folder (run before it opens).
    void populateReprocessMenu();

private:
    void loadInitialMenuState();
    void observeMenuStateNotifications();
    void setupStatusBarIcon();
    void setupMenuItems();
    void updateReplacementsMenuTitle();
    void updateBadge();
    void redrawIcon();
    std::filesystem::path recordingsDirectory() const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    Options options_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* reprocessMenu_ = nullptr;
    QAction* replacementsMenuItem_ = nullptr;
    QTimer* pulseTimer_ = nullptr;
    std::chrono::steady_clock::time_point pulseStart_{};
    QImage baseIcon_;
    QImage currentIcon_;
    StatusBadgeState badgeState_ = StatusBadgeState::none;
    int pendingProposalCount_ = 0;
    bool showsInTray_ = false;
    QPointer<QWidget> historyWindow_;
    std::vector<platform::NotificationCenter::Observation> notificationObservers_;
};

}  // namespace sayloom
