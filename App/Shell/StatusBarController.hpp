#pragma once

#include <QColor>
#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Shell/TrayHostWatch.hpp"
#include "Transcription/StatusBadgeState.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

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
/// Without a tray the item cannot show: one WARN line, and everything else
/// (menu, windows, badge state) still works. The item shows as soon as a tray
/// comes (a panel that starts after the program at login); when none has
/// taken it `noTrayGrace` after the set-up, or a StatusNotifier watcher
/// refused it, `onNoTray` tells the delegate, which tells the user. Nothing a
/// panel does (hang, refuse) holds up the main thread: the tray is asked
/// without waiting. Main thread only.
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
        /// Where the wait for a tray is timed; the system's when unset.
        platform::Scheduler* scheduler = nullptr;
        /// Where a StatusNotifier watcher is looked for; the session bus when
        /// unset. Qt's item itself always goes to the session bus.
        std::optional<QDBusConnection> trayBus = std::nullopt;
    };

    /// The icon's side and the badge's side, in pixels.
    static constexpr int iconSize = 22;
    static constexpr int badgeSize = 8;
    /// How many recordings the re-transcription submenu lists.
    static constexpr std::size_t reprocessMenuLimit = 8;
    /// How long after the set-up a tray may still come before the user is
    /// told that there is none: a panel that starts at login a few seconds
    /// after the program.
    static constexpr std::chrono::seconds noTrayGrace{10};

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
    /// Called once, when no tray has taken the item `noTrayGrace` after the
    /// set-up, or when the watcher refuses it after that.
    std::function<void()> onNoTray;

    /// Assigns the state and redraws the badge, also when it does not change.
    void updateBadgeState(StatusBadgeState state);
    StatusBadgeState badgeState() const { return badgeState_; }
    /// Whether a tray has taken the item: one has answered since the set-up,
    /// and its StatusNotifier watcher did not refuse the item, nor was
    /// replaced by one that has not taken it yet.
    bool showsInTray() const { return trayIcon_ != nullptr && !refusedBy_ && !itemAwaitsWatcher_; }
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
    void askForTray();
    void showInTray(const char* host);
    void showToReplacingWatcher(TrayHostWatch::Host host);
    void trayRefusedItem(const std::string& error);
    void announceNoTray();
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
    TrayHostWatch* trayHosts_ = nullptr;
    // Whether a StatusNotifier host took the item (else an X11 tray did):
    // Qt's item keeps that protocol for good.
    bool statusNotifierItem_ = false;
    // A watcher took the name over from the one that holds the item, and
    // has not been shown it yet.
    bool itemAwaitsWatcher_ = false;
    platform::Scheduler::Handle noTrayTimer_;
    bool graceOver_ = false;
    bool noTrayLogged_ = false;
    bool noTrayAnnounced_ = false;
    // Why the StatusNotifier watcher refused the item, until a watcher starts again.
    std::optional<std::string> refusedBy_;
    QPointer<QWidget> historyWindow_;
    std::vector<platform::NotificationCenter::Observation> notificationObservers_;
};

}  // namespace sayloom
