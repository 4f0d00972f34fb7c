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

#include "Base/Environment.hpp"
#include "Base/Scheduler.hpp"
#include "Base/Signal.hpp"
#include "Settings/AgentHarnessTarget.hpp"
#include "Settings/EngineChoice.hpp"
#include "Windows/Onboarding/OnboardingPermissions.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace sayloom {

class LocalSetupController;
class SettingsStore;
struct OnboardingViewPagesParts;

/// The five steps of first-run onboarding, in order; the raw value is the
/// position.
enum class OnboardingStep : int { welcome = 0, engine = 1, setup = 2, permissions = 3, liveTest = 4 };

/// The step at `rawValue`; nothing outside 0 to 4.
std::optional<OnboardingStep> onboardingStepFromRawValue(int rawValue);
/// Every step, in order.
const std::vector<OnboardingStep>& allOnboardingSteps();

/// The content of the onboarding window: a header with the step's label, the
/// migration banner while the settings hold one, the current step, and a
/// footer with Back and the primary button. It owns the flow's state
/// (step, chosen engine, permissions, live test), none of which is stored;
/// the steps hand what they decide to the settings store.
///
/// Each time it is shown it sets the local model state to "not installed",
/// looks for the command-line tool, reads the microphones, syncs the login
/// item, checks for the migration banner and, when no engine is chosen yet,
/// takes the cloud. While shown it polls the two permissions every second on
/// the scheduler, acting only on the permissions step; hiding it stops the
/// poll. Return presses the primary button only while that is enabled (the
/// live test's editor keeps Return for line breaks).
///
/// Main thread only; a QApplication must exist. Observed stores and the
/// controller must outlive the view.
class OnboardingView : public QWidget {
    Q_OBJECT

public:
    using Step = OnboardingStep;

    struct Dependencies {
        /// The application's settings store.
        SettingsStore* store = nullptr;
        /// The local engine's setup controller (the shared one in the
        /// application).
        LocalSetupController* localSetupController = nullptr;
        /// Whether the process may synthesise input (on X11: the display
        /// offers XTEST). Asked on the main thread; there is no prompt.
        std::function<bool()> isAccessibilityTrusted = {};
        /// The microphone's status; may block, so it is asked on a
        /// background thread and its answer applied on the main queue.
        std::function<MicrophoneAuthorization()> microphoneStatus = {};
        /// Asks for capture access; the completion may run on any thread.
        std::function<void(std::function<void(bool granted)>)> requestMicrophoneAccess = {};
        /// Opens the settings pane of a privacy anchor ("Privacy_Microphone",
        /// "Privacy_Accessibility").
        std::function<void(const std::string& anchor)> openPrivacyPane = {};
        /// Whether the local engines can run here (Apple silicon); false on
        /// Linux.
        std::function<bool()> canRunLocalEngines = {};
        /// The home folder in which coding assistants are looked for.
        std::filesystem::path home = {};
        /// The poll's and the focus request's clock; the system one when not
        /// set. Tasks run on the main queue.
        platform::Scheduler* scheduler = nullptr;
        /// Readies dictation for the live test (the application registers its
        /// hotkeys and starts what a take needs), so that the step's hotkey
        /// dictates into its field. Called on the main thread each time the
        /// live test step is shown, once its field has the caret; doing it
        /// once is the callee's business.
        std::function<void()> prepareDictation = {};

        /// The application's: trust from a desktop session on the run's
        /// display, the microphone from the sound server, panes through the
        /// desktop's settings programs, home from the run's environment.
        static Dependencies application(SettingsStore& store, LocalSetupController& localSetupController);
    };

    static constexpr std::chrono::seconds permissionPollInterval{1};
    /// How long after the live test shows its editor takes the focus.
    static constexpr std::chrono::milliseconds liveTestFocusDelay{150};
    static constexpr int width = 660;
    static constexpr int height = 560;

    /// `onComplete` runs when the live test's primary button is pressed (each
    /// press; the window makes it count once).
    OnboardingView(Dependencies dependencies, std::function<void()> onComplete, QWidget* parent = nullptr);
    ~OnboardingView() override;

    Step step() const { return step_; }
    /// Moves to `step` (Back, the banner and the skip link do this).
    void setStep(Step step);
    std::optional<EngineChoice> selectedEngine() const { return selectedEngine_; }
    /// Chooses an engine card: the view's choice, then the settings store's.
    void chooseEngine(EngineChoice choice);

    /// The label of the header for the current step.
    std::string stepLabel() const;
    std::string primaryActionTitle() const;
    bool canAdvance() const;
    /// The primary button's action: the next step, or completion on the last.
    void advance();
    /// Back's action: one step back (nothing on the first step).
    void goBack();
    bool isBackEnabled() const;

    QPushButton* primaryButton() const { return primary_; }
    QPushButton* backButton() const { return back_; }

    // Engine and local setup.
    /// The card of `choice` on the engine step.
    QPushButton* engineCard(EngineChoice choice) const;
    /// The model card's buttons, by object name ("OnboardingDownloadButton",
    /// "OnboardingRetryButton", "OnboardingUseCloudButton",
    /// "OnboardingCancelDownloadButton"); null when not shown.
    QPushButton* modelCardButton(const char* objectName) const;
    /// Download and retry: prepares and tests the local engine through the
    /// controller and shows its outcome in the settings' model state.
    void startLocalSetup();

    // Permissions.
    MicrophoneAuthorization microphoneStatus() const { return microphoneStatus_; }
    void setMicrophoneStatus(MicrophoneAuthorization status);
    bool accessibilityGranted() const { return accessibilityGranted_; }
    bool skippedAccessibility() const { return skippedAccessibility_; }
    /// The microphone row's button title.
    std::string microphoneActionTitle() const;
    void requestMicrophone();
    void requestAccessibility();
    /// The skip link's action.
    void skipAccessibility();
    /// Asks for the microphone's status again (off the main thread); the
    /// answer arrives on the main queue.
    void refreshMicrophoneStatus();

    // Live test.
    std::string liveTestText() const;
    QPlainTextEdit* liveTestEditor() const { return editor_; }
    bool liveTestSucceeded() const;
    /// The tools the skill popover installs for: those whose folder exists in
    /// the home folder, else all four.
    std::vector<AgentHarnessTarget> popoverTargets() const;
    /// Opens or closes the skill popover (the link's action).
    void toggleSkillPopover();
    /// The popover while it is open.
    QWidget* skillPopover() const;
    std::optional<std::string> skillInstallStatus() const { return skillInstallStatus_; }
    /// The popover's install button's action.
    void installSkills();

    /// Draws the view in the appearance in effect again.
    void refreshStyle();

Q_SIGNALS:
    /// The view state changed (step, engine, permissions, status texts).
    void stateChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildHeader(QVBoxLayout* layout);
    void buildBanner(QVBoxLayout* layout);
    void buildFooter(QVBoxLayout* layout);
    QWidget* buildWelcome();
    QWidget* buildEngine();
    QWidget* buildSetup();
    QWidget* buildPermissions();
    QWidget* buildLiveTest();
    void refresh();
    void refreshEngine();
    void refreshSetup();
    void refreshPermissions();
    void refreshLiveTest();
    void rebuildModelCard();
    void scheduleRefresh();
    void schedulePoll();
    void poll();
    void stepShown();

    Dependencies dependencies_;
    std::function<void()> onComplete_;
    Step step_ = Step::welcome;
    std::optional<EngineChoice> selectedEngine_;
    MicrophoneAuthorization microphoneStatus_ = MicrophoneAuthorization::notDetermined;
    bool accessibilityGranted_ = false;
    bool skippedAccessibility_ = false;
    std::optional<std::string> skillInstallStatus_;

    std::unique_ptr<OnboardingViewPagesParts> pages_;
    QLabel* stepLabel_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* primary_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    QPointer<QWidget> popover_;

    platform::Scheduler::Handle pollHandle_;
    platform::Scheduler::Handle focusHandle_;
    bool polling_ = false;
    bool refreshQueued_ = false;
    std::vector<platform::Signal<>::Connection> connections_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sayloom
