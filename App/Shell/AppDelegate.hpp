#pragma once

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
#include "IPC/LocalIPCWiring.hpp"
#include "Settings/EngineChoice.hpp"
#include "Shell/MultiHotkeyManager.hpp"
#include "Transcription/StatusBadgeState.hpp"
#include "Windows/Onboarding/OnboardingWindow.hpp"

namespace sayloom {

class DictionaryIntegration;
class LiveDictationController;
class LocalIPCServer;
class SettingsStore;
class StatusBarController;
class TranscriptionOrchestrator;
namespace platform {
class UserDefaults;
class UserNotificationCenter;
}  // namespace platform

/// The application: it owns every long-lived component and window, starts
/// them in a fixed order once onboarding is done, routes hotkeys, menu
/// commands, `sayloom://` links and IPC follow-ups to them, and quits without
/// leaving a microphone held.
///
/// Launch: `applicationDidFinishLaunching` once the event loop runs. Until
/// onboarding completes there is no tray item and no IPC server; the hotkeys
/// and the orchestrator start when its live test step shows, so that the
/// step dictates; the windows are served all the same.
///
/// Threads: a main-thread object, always owned by a `std::shared_ptr`
/// (`make`); every callback it installs holds it weakly and does nothing once
/// it is gone.
class AppDelegate : public std::enable_shared_from_this<AppDelegate>,
                    public MultiHotkeyManagerDelegate,
                    public LocalIPCApplication {
public:
    struct Options {
        /// The process's launch arguments, the program's path first.
        std::vector<std::string> arguments = {};
        /// Ends the event loop with the exit code once quitting may go on.
        std::function<void(int exitCode)> exitEventLoop = {};
        /// How long the quit waits for the microphones to be released.
        std::chrono::milliseconds microphoneReleaseLimit{3000};
    };

    /// What `applicationShouldTerminate` answers.
    enum class TerminateReply { terminateNow, terminateLater };

    /// Creates the settings store (reading and converting the stored settings)
    /// and nothing else. Main thread.
    static std::shared_ptr<AppDelegate> make(Options options);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    /// The launch sequence: the self-test when asked for, else the log lines,
    /// the exception handler, the notification categories, the dictionary
    /// integration and the onboarding gate. Main thread, once.
    void applicationDidFinishLaunching();

    /// The quit sequence: stops the IPC server, the dictionary watcher and the
    /// observers, then releases the microphones. Answers now when no recorder
    /// exists; otherwise `reply` is called once on the main queue, when every
    /// recorder reported its release or after `microphoneReleaseLimit`,
    /// whichever comes first. Main thread.
    TerminateReply applicationShouldTerminate(std::function<void()> reply);
    /// Every way to quit (the menu, SIGTERM, SIGINT) comes here: the quit
    /// sequence, then the event loop ends with code 0. A second request while
    /// one waits is ignored. Main thread.
    void requestTermination();

    /// The `sayloom://` links opened with the application, routed in order;
    /// links of other schemes are dropped, and of several links that open
    /// the same window only the first is routed. Main thread.
    void openURLs(const std::vector<std::string>& urls);
    /// Brings the open windows to the front, as a second start of the
    /// program or the desktop's activation asks. Main thread.
    void activateApplication();

    // Windows. Main thread.
    void showSettings();
    void showReplacements();
    void showReprocessPicker();
    /// The open windows, for their owners' callers and tests.
    QWidget* settingsWindow() const { return settingsWindow_; }
    QWidget* replacementsWindow() const { return replacementsWindow_; }

    // MultiHotkeyManagerDelegate, on the main queue.
    void hotkeyTriggered(HotkeyAction action) override;

    // LocalIPCApplication, each on the main queue.
    void syncSettingsStore(const DictionaryDocument& document) override;
    void postAgentProposalNotification(const ProposalOutcome& outcome) override;
    void setUpLocalEngine(const std::optional<std::string>& model) override;
    void reprocess(const std::filesystem::path& recording, EngineChoice engine) override;

    SettingsStore& settingsStore() const { return *settingsStore_; }
    StatusBarController* statusBarController() const { return statusBarController_.get(); }
    TranscriptionOrchestrator* transcriptionOrchestrator() const { return transcriptionOrchestrator_.get(); }
    bool componentsAreSetUp() const { return componentsSetUp_; }
    LiveDictationController* liveDictation() const { return liveDictation_.get(); }

private:
    explicit AppDelegate(Options options);

    // Launch and quit.
    void setupErrorHandling();
    void showOnboardingIfNeeded();
    void setupComponents();
    /// The hotkeys and the orchestrator, once: for the onboarding's live test,
    /// before the other components.
    void prepareDictation();

    // Wiring.
    void setupTranscriptionOrchestrator();
    void setupStatusBar();
    void setupHotkey();
    void setupLiveDictation();
    void setupLocalIPCServer();
    void presentRequiredLocalSetupIfNeeded();
    void promptForAccessibilityPermissions();
    void postQuietNotice(const std::string& title, const std::string& body);
    /// Tells the user, once per start, what this desktop cannot give: a
    /// Wayland session at once, no tray once none has come in time to show
    /// the item.
    void announceDesktopLimits();
    void handleNotificationResponse(const std::string& actionIdentifier, const Json& userInfo);

    // Links.
    void handleDeepLink(const std::string& url);

    Options options_;
    std::unique_ptr<StatusBarController> statusBarController_;
    std::shared_ptr<MultiHotkeyManager> multiHotkeyManager_;
    std::shared_ptr<TranscriptionOrchestrator> transcriptionOrchestrator_;
    QPointer<QWidget> settingsWindow_;
    QPointer<QWidget> replacementsWindow_;
    std::shared_ptr<SettingsStore> settingsStore_;
    QPointer<OnboardingWindow> onboardingWindow_;
    std::shared_ptr<LocalIPCServer> localIPCServer_;
    std::shared_ptr<IPCSettingsMirror> ipcSettingsMirror_;
    std::shared_ptr<DictionaryIntegration> dictionaryIntegration_;
    std::shared_ptr<platform::UserNotificationCenter> notificationCenter_;
    std::shared_ptr<LiveDictationController> liveDictation_;
    bool componentsSetUp_ = false;
    bool terminationRequested_ = false;
};

}  // namespace sayloom
