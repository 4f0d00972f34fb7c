#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/LoginItem.hpp"
#include "Local/LocalSetupController.hpp"
#include "MemorySecretStore.hpp"
#include "PrivateSettingsHome.hpp"
#include "Security/Keychain.hpp"
#include "Settings/LocalModelDownloadState.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Windows/Onboarding/OnboardingView.hpp"
#include "Windows/Onboarding/OnboardingWindow.hpp"
#include "Windows/Theme/SLTheme.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using Step = OnboardingStep;
using SetupState = LocalSetupController::State;

// A settings store over a private home, the local setup controller of this
// processor (no Apple silicon: its runs fail at once), and an onboarding
// window whose permissions, panes and clock the test holds.
class OnboardingFlowTest : public ::testing::Test, protected test::PrivateSettingsHome {
protected:
    void SetUp() override {
        enterPrivateHome();
        // The login item is kept in the private home's autostart folder, so the tests leave the
        // user's own session alone.
        loginItem_ = makeLoginItem(home_.path() / "autostart");
        controller_ = LocalSetupController::make({});
    }
    void TearDown() override {
        // Queued work may still refer to the window, so it runs while the window lives. The second
        // drain takes what destroying the window has queued. The store goes after the window,
        // which holds a bare pointer to it.
        platform::MainQueue::drain();
        window_.reset();
        platform::MainQueue::drain();
        store_.reset();
        AppEnvironment::install(nullptr);
    }

    SettingsStore& store() {
        // The store is made on first use and then kept, so several windows made in one test share
        // the same settings.
        if (!store_) {
            store_ = makeSettingsStore(loginItem_);
        }
        return *store_;
    }

    OnboardingWindow& makeWindow() {
        // The new window is built before the old one is destroyed, so both exist for a moment and
        // `window_` still names the old one during construction. The view gets bare pointers to
        // the store and the scheduler, and callbacks that capture the fixture, so the fixture must
        // outlive it.
        window_ = std::make_unique<OnboardingWindow>(OnboardingView::Dependencies{
            .store = &store(),
            .localSetupController = controller_.get(),
            .isAccessibilityTrusted = [this] { return trusted_; },
            .microphoneStatus = [this] { return microphone_.load(); },
            .requestMicrophoneAccess =
                [this](std::function<void(bool)> answer) {
                    // The answer is given within the call itself. Tests still have to wait, since
                    // the view takes it over later.
                    ++accessRequests_;
                    answer(grantOnRequest_);
                },
            .openPrivacyPane = [this](const std::string& anchor) { openedPanes_.push_back(anchor); },
            .canRunLocalEngines = [this] { return appleSilicon_; },
            .home = home_.path(),
            .scheduler = &scheduler_,
            .prepareDictation = [this] { preparedSteps_.push_back(window_->view().step()); },
        });
        window_->completionHandler = [this] {
            ++completions_;
            // The visibility is noted inside the handler, because afterwards a test could not tell
            // whether the window was hidden before the handler or after it.
            if (window_) windowVisibleAtCompletion_ = window_->isVisible();
        };
        return *window_;
    }

    OnboardingView& shownView() {
        // A window the test has already made is kept, so a test can set things up with
        // makeWindow() and then show that same window.
        if (!window_) makeWindow();
        window_->show();
        platform::MainQueue::drain();
        return window_->view();
    }

    void tick() {
        // Moves the clock by exactly one poll interval, so a running poll comes due, and then runs
        // what it has queued.
        scheduler_.advance(OnboardingView::permissionPollInterval);
        platform::MainQueue::drain();
    }

    // Drains until `done`, for answers that come from a background thread.
    void settle(const std::function<bool()>& done) { platform::MainQueue::runUntil(done, std::chrono::seconds(10)); }

    void pressReturn(QWidget* target) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        // The event is delivered before sendEvent returns. A key the target does not accept goes
        // on to its parents, which is how Return sent to a card can reach the view.
        QApplication::sendEvent(target, &press);
        platform::MainQueue::drain();
    }

    // Time stands still until a test advances it, so polls and focus delays come due at known
    // points.
    platform::ManualScheduler scheduler_;
    std::shared_ptr<platform::LoginItem> loginItem_;
    std::shared_ptr<LocalSetupController> controller_;
    std::unique_ptr<SettingsStore> store_;
    std::unique_ptr<OnboardingWindow> window_;
    bool trusted_ = false;
    bool appleSilicon_ = false;
    bool grantOnRequest_ = true;
    // Atomic because the view asks for the microphone's status on a background thread while the
    // test sets it.
    std::atomic<MicrophoneAuthorization> microphone_{MicrophoneAuthorization::notDetermined};
    int accessRequests_ = 0;
    // Records the anchors in the order they were asked for; no settings program is started.
    std::vector<std::string> openedPanes_;
    // Holds the step the view was on at each request to ready dictation, so both the number and
    // the moment of the requests can be checked.
    std::vector<OnboardingStep> preparedSteps_;
    int completions_ = 0;
    // Empty until the completion handler has run, which keeps "not run" apart from "run with the
    // window hidden".
    std::optional<bool> windowVisibleAtCompletion_;
};

std::string onboardingShownText(const QWidget* widget) {
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text().toStdString();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text().toStdString();
    // Widgets of other kinds give an empty text, which the key pattern cannot match.
    return {};
}

// Every text a widget tree shows that looks like a look-up key.
std::vector<std::string> onboardingBareKeys(const QWidget* root) {
    // The pattern wants lower-case parts joined by at least one dot. "setup.model_title" matches,
    // while "Welcome" and "Try It" do not.
    static const std::regex key(R"(^[a-z_0-9]+(\.[a-z_0-9]+)+$)");
    std::vector<std::string> found;
    auto check = [&](const QWidget* widget) {
        const std::string text = onboardingShownText(widget);
        if (std::regex_match(text, key)) found.push_back(text);
    };
    // findChildren returns descendants without the root, so the root is checked on its own. Hidden
    // descendants are included.
    check(root);
    for (const QWidget* child : root->findChildren<QWidget*>()) check(child);
    return found;
}

TEST_F(OnboardingFlowTest, TheStepsGoForwardAndBackWithTheirLabelsAndTitles) {
    // An empty `back` or `next` means that the button leaves the step as it is.
    struct FlowRow {
        Step step;
        const char* label;
        const char* primary;
        bool backShown;
        std::optional<Step> back;
        std::optional<Step> next;
    };
    const FlowRow rows[] = {
        {Step::welcome, "Welcome", "Get Started", false, std::nullopt, Step::engine},
        {Step::engine, "Engine", "Continue", true, Step::welcome, Step::setup},
        {Step::setup, "Setup", "Continue", true, Step::engine, Step::permissions},
        {Step::permissions, "Permissions", "Continue", true, Step::setup, Step::liveTest},
        {Step::liveTest, "Try It", "Start Dictating", true, Step::permissions, std::nullopt},
    };
    auto& view = shownView();
    EXPECT_EQ(view.step(), Step::welcome);
    EXPECT_EQ(window_->size(), QSize(660, 560));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(window_->minimumSize(), window_->maximumSize());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        view.setStep(row.step);
        EXPECT_EQ(view.findChild<QLabel*>("OnboardingStepLabel")->text().toStdString(), row.label);
        EXPECT_EQ(view.primaryButton()->text().toStdString(), row.primary);
        EXPECT_EQ(view.backButton()->isVisible(), row.backShown);
        view.primaryButton()->click();
        EXPECT_EQ(view.step(), row.next.value_or(row.step));
        // The primary button has just moved the view on, so the step is set again before Back is
        // tried from the same place.
        view.setStep(row.step);
        view.backButton()->click();
        EXPECT_EQ(view.step(), row.back.value_or(row.step));
    }
    // The last row has already pressed the finishing button, yet the count is still 0: the handler
    // waits for the main queue.
    EXPECT_EQ(completions_, 0);
    platform::MainQueue::drain();
    EXPECT_EQ(completions_, 1) << "the live test's primary button finishes";

    // The raw values run from 0 to 4. The numbers just outside, -1 and 5, give no step instead of
    // a wrong one.
    const std::pair<int, std::optional<Step>> raw[] = {
        {-1, std::nullopt}, {0, Step::welcome}, {2, Step::setup}, {4, Step::liveTest}, {5, std::nullopt}};
    for (const auto& [value, step] : raw) EXPECT_EQ(onboardingStepFromRawValue(value), step) << value;
    EXPECT_EQ(allOnboardingSteps().size(), 5u);
}

TEST_F(OnboardingFlowTest, CanAdvanceFollowsTheEngineAndTheLocalModel) {
    struct AdvanceRow {
        const char* name;
        Step step;
        std::optional<EngineChoice> engine;
        LocalModelDownloadState model;
        SetupState controller;
        bool expected;
    };
    const auto notInstalled = LocalModelDownloadState::notInstalled();
    // On the engine step a choice is enough. On the setup step the local engine also needs a
    // usable model, which either the store or the controller may report. Half a download, with
    // progress 0.5, does not count, and the other steps never hold the user back.
    const AdvanceRow rows[] = {
        {"engine, none chosen", Step::engine, std::nullopt, notInstalled, SetupState::idle(), false},
        {"engine, cloud", Step::engine, EngineChoice::proCloud, notInstalled, SetupState::idle(), true},
        {"engine, local", Step::engine, EngineChoice::thisMac, notInstalled, SetupState::idle(), true},
        {"setup, cloud", Step::setup, EngineChoice::proCloud, notInstalled, SetupState::idle(), true},
        {"setup, local, not installed", Step::setup, EngineChoice::thisMac, notInstalled, SetupState::idle(), false},
        {"setup, local, downloading", Step::setup, EngineChoice::thisMac,
         LocalModelDownloadState::downloading(0.5, "…"), SetupState::idle(), false},
        {"setup, local, failed", Step::setup, EngineChoice::thisMac, LocalModelDownloadState::failed("x"),
         SetupState::failed("x"), false},
        {"setup, local, model ready", Step::setup, EngineChoice::thisMac,
         LocalModelDownloadState::ready("Whisper", false), SetupState::idle(), true},
        {"setup, local, controller ready", Step::setup, EngineChoice::thisMac, notInstalled, SetupState::ready("ok"),
         true},
        {"welcome", Step::welcome, std::nullopt, notInstalled, SetupState::idle(), true},
        {"permissions", Step::permissions, std::nullopt, notInstalled, SetupState::idle(), true},
        {"live test", Step::liveTest, std::nullopt, notInstalled, SetupState::idle(), true},
    };
    // Makes the local engine selectable, so the rows differ by what they set and not by the
    // processor.
    appleSilicon_ = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh view each time: the engine once chosen cannot be unset.
        makeWindow();
        auto& view = window_->view();
        if (row.engine) view.chooseEngine(*row.engine);
        // The step comes first and the states after it, so the button has to follow a change that
        // happens while the page is already open.
        view.setStep(row.step);
        store().localModelState = row.model;
        controller_->state = row.controller;
        platform::MainQueue::drain();
        EXPECT_EQ(view.canAdvance(), row.expected);
        EXPECT_EQ(view.primaryButton()->isEnabled(), row.expected);
        // The controller belongs to the fixture and is shared by the rows, so a "ready" left
        // behind would let the next row advance. The store's state needs no reset, as each row
        // sets it.
        controller_->state = SetupState::idle();
    }
}

TEST_F(OnboardingFlowTest, BackIsDisabledWhileTheLocalSetupIsBusy) {
    // The states in which work is under way (checking, installing, verifying, testing) lock Back.
    // Those that wait for the user or have ended, failure and cancellation included, leave it
    // free.
    const std::pair<SetupState, bool> rows[] = {
        {SetupState::needsSetup("x"), true},
        {SetupState::installing({}), false},
        {SetupState::verifyingModel("x"), false},
        {SetupState::ready("x"), true},
        {SetupState::testing("x"), false},
        {SetupState::failed("x"), true},
        {SetupState::idle(), true},
        {SetupState::checking(), false},
        {SetupState::cancelled(), true},
    };
    auto& view = shownView();
    view.setStep(Step::permissions);
    for (const auto& [state, enabled] : rows) {
        controller_->state = state;
        platform::MainQueue::drain();
        EXPECT_EQ(view.backButton()->isEnabled(), enabled) << static_cast<int>(state.kind());
        // Clicking a disabled button does nothing, so the step tells whether Back was really
        // locked and not just drawn that way.
        view.backButton()->click();
        EXPECT_EQ(view.step(), enabled ? Step::setup : Step::permissions);
        view.setStep(Step::permissions);
    }
}

TEST_F(OnboardingFlowTest, TheHandlerRunsOnceAfterTheWindowClosed) {
    auto& view = shownView();
    view.setStep(Step::liveTest);
    view.primaryButton()->click();
    // The second click and the Return come before the queue is drained, when the handler has been
    // asked for but has not yet run. They must not ask for it again.
    view.primaryButton()->click();
    pressReturn(&view);
    EXPECT_TRUE(window_->didComplete());
    EXPECT_FALSE(window_->isVisible());
    platform::MainQueue::drain();
    EXPECT_EQ(completions_, 1);
    // The optional equals false only if the handler has run and found the window hidden, so this
    // also checks the order of the two.
    EXPECT_EQ(windowVisibleAtCompletion_, false);
    // The window lets go of its handler once it has been used, which also frees what the handler
    // captured.
    EXPECT_FALSE(window_->completionHandler);
    // Late calls on a completed window have no effect, whether they come through the view or go to
    // the window directly.
    view.advance();
    window_->complete();
    platform::MainQueue::drain();
    EXPECT_EQ(completions_, 1);

    // A handler that releases the window it came from.
    makeWindow();
    window_->completionHandler = [this] {
        ++completions_;
        // Destroying the window in its own handler works because the handler runs from the queue,
        // after the click that caused it has returned.
        window_.reset();
    };
    window_->show();
    window_->view().setStep(Step::liveTest);
    window_->view().primaryButton()->click();
    platform::MainQueue::drain();
    EXPECT_EQ(completions_, 2);
    EXPECT_EQ(window_, nullptr);
}

TEST_F(OnboardingFlowTest, ClosingBeforeTheEndIsRefusedWithAnExplanation) {
    auto& view = shownView();
    view.setStep(Step::engine);
    // close() returns false when the window refuses the request.
    EXPECT_FALSE(window_->close());
    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ(view.step(), Step::engine);
    QMessageBox* alert = window_->closeAlert();
    ASSERT_NE(alert, nullptr);
    // Window modal means that the alert blocks the onboarding window alone and not the rest of the
    // application.
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->text().toStdString(), "Setup is not finished yet");
    EXPECT_TRUE(onboardingBareKeys(alert).empty());
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().front()->text().toStdString(), "Continue Setup");
    EXPECT_FALSE(window_->close()) << "a second request while the sheet shows";
    alert->buttons().front()->click();
    // Lets Qt finish closing the alert before the window is looked at again; the setup must go on
    // as if the close had not been tried.
    QApplication::processEvents();
    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ(completions_, 0);

    view.setStep(Step::liveTest);
    view.primaryButton()->click();
    EXPECT_FALSE(window_->isVisible());
    EXPECT_TRUE(window_->close()) << "after completion nothing holds the window";
    platform::MainQueue::drain();
    EXPECT_EQ(completions_, 1);
}

TEST_F(OnboardingFlowTest, ReturnPressesThePrimaryButtonOnlyWhileEnabled) {
    appleSilicon_ = true;
    auto& view = shownView();
    pressReturn(&view);
    EXPECT_EQ(view.step(), Step::engine);
    view.chooseEngine(EngineChoice::thisMac);
    // The key goes to the card and not to the view, since after a click a card may hold the focus.
    // Return must still move the flow on and not be used up there.
    pressReturn(view.engineCard(EngineChoice::thisMac));
    EXPECT_EQ(view.step(), Step::setup);
    // An assertion, because with the button enabled the next key press would prove nothing.
    ASSERT_FALSE(view.primaryButton()->isEnabled());
    pressReturn(&view);
    EXPECT_EQ(view.step(), Step::setup);
    // Becoming ready enables the button once the queue has been drained, and the same key press
    // now works.
    store().localModelState = LocalModelDownloadState::ready("Whisper", true);
    platform::MainQueue::drain();
    pressReturn(&view);
    EXPECT_EQ(view.step(), Step::permissions);
    pressReturn(&view);
    EXPECT_EQ(view.step(), Step::liveTest);

    // In the test field Return is a line break, not completion.
    view.liveTestEditor()->setFocus();
    pressReturn(view.liveTestEditor());
    EXPECT_EQ(view.liveTestText(), "\n");
    EXPECT_FALSE(window_->didComplete());
    // The same key sent to the view completes the window, so the line break above was the editor's
    // doing.
    pressReturn(&view);
    EXPECT_TRUE(window_->didComplete());
}

TEST_F(OnboardingFlowTest, ThePollActsOnThePermissionsStepAndStopsWhenHidden) {
    auto& view = shownView();
    // Both permissions are already granted while the view is on the first step, so a poll that
    // acted there would show it.
    trusted_ = true;
    microphone_ = MicrophoneAuthorization::authorized;
    tick();
    EXPECT_FALSE(view.accessibilityGranted()) << "a tick off the permissions step does nothing";

    view.setStep(Step::permissions);
    tick();
    EXPECT_TRUE(view.accessibilityGranted());
    // The tick asks for the microphone on a background thread, so its answer needs a wait.
    // Accessibility has its answer when the tick is over.
    settle([&] { return view.microphoneStatus() == MicrophoneAuthorization::authorized; });
    EXPECT_EQ(view.microphoneStatus(), MicrophoneAuthorization::authorized);
    EXPECT_FALSE(view.findChild<QPushButton*>("OnboardingSkipAccessibilityLink")->isVisible());

    window_->hide();
    // The permission is withdrawn while the window is hidden. The view keeps its old answer
    // through two intervals, and a single tick after the window is shown again is enough to
    // correct it.
    trusted_ = false;
    tick();
    tick();
    EXPECT_TRUE(view.accessibilityGranted()) << "hidden, the poll stopped";
    window_->show();
    tick();
    EXPECT_FALSE(view.accessibilityGranted());
}

TEST_F(OnboardingFlowTest, OnThisProcessorTheLocalCardIsDimmedAndTheCloudChosen) {
    struct CardRow {
        bool appleSilicon;
        const char* localBadge;
        bool localEnabled;
        double localOpacity;
    };
    const CardRow rows[] = {{false, "Apple silicon only", false, 0.52}, {true, "Recommended", true, 1.0}};
    for (const auto& row : rows) {
        // Set before the window is made, so the view sees the right processor even for what it
        // reads while being built.
        appleSilicon_ = row.appleSilicon;
        makeWindow();
        auto& view = shownView();
        view.advance();
        ASSERT_EQ(view.step(), Step::engine);
        EXPECT_EQ(view.selectedEngine(), EngineChoice::proCloud);
        EXPECT_TRUE(view.primaryButton()->isEnabled());
        auto* local = view.engineCard(EngineChoice::thisMac);
        auto* cloud = view.engineCard(EngineChoice::proCloud);
        EXPECT_EQ(local->objectName().toStdString(), "onboarding-mode-thisMac");
        EXPECT_EQ(local->findChild<QLabel*>("OnboardingCardBadge")->text().toStdString(), row.localBadge);
        EXPECT_EQ(local->isEnabled(), row.localEnabled);
        // The dimming is an opacity effect on the whole card, so its value can be read without
        // comparing pixels.
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(local->graphicsEffect());
        ASSERT_NE(effect, nullptr);
        EXPECT_DOUBLE_EQ(effect->opacity(), row.localOpacity);
        EXPECT_TRUE(cloud->property("selected").toBool());
        EXPECT_TRUE(cloud->findChild<QLabel*>("OnboardingCardCheck")->isVisible());
        // The subtitle (callout) is smaller than the title (headline).
        EXPECT_LT(cloud->findChild<QLabel*>("OnboardingCardSubtitle")->font().pixelSize(),
                  cloud->findChild<QLabel*>("OnboardingCardTitle")->font().pixelSize());
        // The click tries what the flag promises: on the dimmed card it changes nothing and the
        // cloud stays chosen, on the enabled card the choice and the check mark move over.
        local->click();
        EXPECT_EQ(view.selectedEngine(), row.localEnabled ? EngineChoice::thisMac : EngineChoice::proCloud);
        EXPECT_EQ(local->findChild<QLabel*>("OnboardingCardCheck")->isVisible(), row.localEnabled);
    }
}

TEST_F(OnboardingFlowTest, TheLocalSetupFailsAtOnceHereWithTheInstallersText) {
    auto& view = shownView();
    bool cancelled = false;
    // The hook stands for whoever runs the download, so the flag shows that Cancel reached the
    // store as well as the controller.
    store().onCancelLocalModelDownload = [&] { cancelled = true; };
    view.chooseEngine(EngineChoice::thisMac);  // the store ignores it here; the view keeps it
    view.setStep(Step::setup);
    ASSERT_NE(view.modelCardButton("OnboardingDownloadButton"), nullptr);
    EXPECT_FALSE(view.primaryButton()->isEnabled());
    // The note says what is missing in the secondary colour, below a
    // headline's size; a failure says it in the warning colour.
    const auto* note = view.findChild<QLabel*>("OnboardingModelCardText");
    // Styles are applied late, normally when a widget is first shown. Polishing now makes sure
    // that the colour and font read below are the final ones.
    note->ensurePolished();
    EXPECT_EQ(note->palette().color(note->foregroundRole()).name().toStdString(),
              SLTheme::fgSecondary().current().name().toStdString());
    EXPECT_LT(note->font().pixelSize(), 13);
    view.modelCardButton("OnboardingDownloadButton")->click();
    // The card swaps its buttons with its state, so the appearance of Retry marks the failure.
    settle([&] { return view.modelCardButton("OnboardingRetryButton") != nullptr; });
    const std::string failure = "Local transcription requires an Apple Silicon Mac. Choose Cloud instead.";
    EXPECT_EQ(store().localModelState.get(), LocalModelDownloadState::failed(failure));
    // The label is looked up again and not reused, because the card's contents change with its
    // state.
    const auto* failedNote = view.findChild<QLabel*>("OnboardingModelCardText");
    failedNote->ensurePolished();
    EXPECT_EQ(failedNote->text().toStdString(), "The local setup failed: " + failure);
    EXPECT_EQ(failedNote->palette().color(failedNote->foregroundRole()).name().toStdString(),
              SLTheme::statusText(SLTheme::signalWarning().current()).current().name().toStdString());
    EXPECT_FALSE(view.primaryButton()->isEnabled());

    // A running download shows its bar; Cancel tells the store and the
    // controller and returns to the start.
    store().localModelState = LocalModelDownloadState::downloading(0.5, "Downloading…");
    platform::MainQueue::drain();
    ASSERT_NE(view.modelCardButton("OnboardingCancelDownloadButton"), nullptr);
    view.modelCardButton("OnboardingCancelDownloadButton")->click();
    platform::MainQueue::drain();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(controller_->state.get(), SetupState::cancelled());
    EXPECT_EQ(store().localModelState.get(), LocalModelDownloadState::notInstalled());
    ASSERT_NE(view.modelCardButton("OnboardingUseCloudButton"), nullptr);

    view.modelCardButton("OnboardingUseCloudButton")->click();
    // Switching to the cloud stays on the setup step but unlocks it, as the cloud needs no model.
    // The choice is written to the store too.
    EXPECT_EQ(view.step(), Step::setup);
    EXPECT_EQ(view.selectedEngine(), EngineChoice::proCloud);
    EXPECT_EQ(store().engineChoice.get(), EngineChoice::proCloud);
    EXPECT_TRUE(view.primaryButton()->isEnabled());
}

TEST_F(OnboardingFlowTest, TheMicrophoneRowFollowsItsStatus) {
    struct MicrophoneRow {
        MicrophoneAuthorization status;
        const char* title;
        const char* subtitle;
        bool enabled;
        std::optional<std::string> paneOpened;
        int requests;
    };
    // Restricted and denied lead to the sound settings, as asking again would not help there. The
    // others make a request, even the value 7, which matches no named status and gets the neutral
    // title "Check Access".
    const MicrophoneRow rows[] = {
        {MicrophoneAuthorization::notDetermined, "Grant Access", "Needed to hear what you dictate.", true, std::nullopt,
         1},
        {MicrophoneAuthorization::restricted, "Open Sound Settings", "Needed to hear what you dictate.", true,
         "Privacy_Microphone", 0},
        {MicrophoneAuthorization::denied, "Open Sound Settings",
         "Microphone access is off. Turn it on in the sound settings.", true, "Privacy_Microphone", 0},
        {MicrophoneAuthorization::authorized, "Granted", "Needed to hear what you dictate.", false, std::nullopt, 1},
        {static_cast<MicrophoneAuthorization>(7), "Check Access", "Needed to hear what you dictate.", true,
         std::nullopt, 1},
    };
    auto& view = shownView();
    view.setStep(Step::permissions);
    auto* row = view.findChild<QWidget*>("OnboardingMicrophoneRow");
    auto* button = row->findChild<QPushButton*>("OnboardingPermissionButton");
    // Refusals make the answer visible: a row that asks ends as denied, which differs from the
    // status it started with.
    grantOnRequest_ = false;
    for (const auto& expected : rows) {
        SCOPED_TRACE(expected.title);
        view.setMicrophoneStatus(expected.status);
        EXPECT_EQ(button->text().toStdString(), expected.title);
        EXPECT_EQ(row->findChild<QLabel*>("OnboardingPermissionSubtitle")->text().toStdString(), expected.subtitle);
        EXPECT_EQ(button->isEnabled(), expected.enabled);
        openedPanes_.clear();
        accessRequests_ = 0;
        // Called directly and not through the button, because the button is disabled in the
        // "Granted" row and a click would do nothing.
        view.requestMicrophone();
        // A row without a request has no answer to wait for, so its condition holds at once.
        settle([&] { return expected.requests == 0 || view.microphoneStatus() == MicrophoneAuthorization::denied; });
        EXPECT_EQ(accessRequests_, expected.requests);
        EXPECT_EQ(openedPanes_.empty() ? std::nullopt : std::optional(openedPanes_.front()), expected.paneOpened);
        if (expected.requests) {
            EXPECT_EQ(view.microphoneStatus(), MicrophoneAuthorization::denied);
        }
    }
    grantOnRequest_ = true;
    view.setMicrophoneStatus(MicrophoneAuthorization::notDetermined);
    // Here the real button is used, from a status in which it is enabled, to show that it is
    // connected to the request.
    button->click();
    settle([&] { return view.microphoneStatus() == MicrophoneAuthorization::authorized; });
    EXPECT_EQ(button->text().toStdString(), "Granted");
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(OnboardingFlowTest, AccessibilityAsksAgainAndTheSkipLinkLeadsOn) {
    auto& view = shownView();
    view.setStep(Step::permissions);
    auto* row = view.findChild<QWidget*>("OnboardingAccessibilityRow");
    auto* button = row->findChild<QPushButton*>("OnboardingPermissionButton");
    auto* skip = view.findChild<QPushButton*>("OnboardingSkipAccessibilityLink");
    EXPECT_EQ(button->text().toStdString(), "Check Again");
    button->click();
    // The permission is still refused, so checking again opens the settings pane.
    EXPECT_EQ(openedPanes_, std::vector<std::string>{"Privacy_Accessibility"});
    EXPECT_TRUE(skip->isVisible());
    EXPECT_EQ(skip->text().toStdString(), "Continue without typing");
    skip->click();
    EXPECT_EQ(view.step(), Step::liveTest);
    EXPECT_TRUE(view.skippedAccessibility());
    // Going back shows that the skip is remembered: the link stays but now says what skipping
    // means.
    view.backButton()->click();
    EXPECT_EQ(skip->text().toStdString(), "Typing skipped: the text is copied instead");

    trusted_ = true;
    button->click();
    // The count stays at 1: once the permission is there, the same button takes note of it without
    // opening the pane again.
    EXPECT_EQ(openedPanes_.size(), 1u);
    EXPECT_EQ(button->text().toStdString(), "Granted");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(skip->isVisible());
}

TEST_F(OnboardingFlowTest, TheLiveTestShowsTheHotkeyAndJudgesTheFieldsText) {
    struct LiveTestRow {
        const char* text;
        bool pill;
        bool placeholder;
    };
    // Two separate rules meet here. The hint goes as soon as the field holds a character, even a
    // space, while the pill needs something other than white space. Three spaces therefore show
    // neither of them.
    const LiveTestRow rows[] = {
        {"", false, true}, {"   ", false, false}, {"\n", false, false}, {"a", true, false}, {"  hello  ", true, false}};
    // Set before the step is opened, because the page reads the hotkey at that point.
    store().hotkey = "Ctrl+Shift+Space";
    auto& view = shownView();
    view.setStep(Step::liveTest);
    auto* page = view.findChild<QWidget*>("OnboardingStep_liveTest");
    const std::string subtitle = page->findChild<QLabel*>("OnboardingStepSubtitle")->text().toStdString();
    const std::string hint = page->findChild<QLabel*>("OnboardingLiveTestPlaceholder")->text().toStdString();
    EXPECT_NE(subtitle.find("Ctrl+Shift+Space"), std::string::npos) << subtitle;
    EXPECT_NE(hint.find("Ctrl+Shift+Space"), std::string::npos) << hint;
    // A percent sign left in the text would mean that a place for the hotkey in the translated
    // sentence was not filled.
    EXPECT_EQ(hint.find('%'), std::string::npos) << hint;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        view.liveTestEditor()->setPlainText(QString::fromUtf8(row.text));
        EXPECT_EQ(page->findChild<QWidget*>("OnboardingVerifiedPill")->isVisible(), row.pill);
        EXPECT_EQ(page->findChild<QLabel*>("OnboardingLiveTestPlaceholder")->isVisible(), row.placeholder);
        EXPECT_EQ(view.liveTestSucceeded(), row.pill);
        EXPECT_EQ(page->findChild<QWidget*>("OnboardingTestField")->property("verified").toBool(), row.pill);
    }
    view.liveTestEditor()->clear();
    view.primaryButton()->click();
    EXPECT_TRUE(window_->didComplete()) << "an empty field still finishes";
}

// A stored hotkey the hotkeys cannot take leaves the default in effect: the
// live test names the key that dictates, not the stored text; where that
// default is the live hotkey's, dictation has none, and no key is named.
TEST_F(OnboardingFlowTest, TheLiveTestNamesTheHotkeyInEffect) {
    struct Row {
        const char* hotkey;
        const char* liveHotkey;
        // Nothing: dictation has no hotkey.
        std::optional<std::string> shown;
    };
    // "F5", "q" and the malformed "V+Option+" cannot be used, so Alt+V takes their place. With
    // "Option+V" or "alt+v" as the live hotkey that default is already taken, because Option and
    // Alt are one key and case does not count.
    const Row rows[] = {{"F5", "Option+L", "Alt+V"},      {"V+Option+", "Option+L", "Alt+V"},
                        {"q", "Option+L", "Alt+V"},       {"Ctrl+Shift+K", "Option+L", "Ctrl+Shift+K"},
                        {"F5", "Option+V", std::nullopt}, {"q", "alt+v", std::nullopt}};
    auto& view = shownView();
    auto* page = view.findChild<QWidget*>("OnboardingStep_liveTest");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.hotkey) + " / " + row.liveHotkey);
        // Both hotkeys are set before the page is opened again, since the result depends on the
        // pair.
        store().hotkey = row.hotkey;
        store().liveHotkey = row.liveHotkey;
        // The page reads the hotkey as it is shown.
        view.setStep(Step::permissions);
        view.setStep(Step::liveTest);
        const std::string subtitle = page->findChild<QLabel*>("OnboardingStepSubtitle")->text().toStdString();
        const std::string hint = page->findChild<QLabel*>("OnboardingLiveTestPlaceholder")->text().toStdString();
        if (row.shown) {
            EXPECT_EQ(subtitle, "Press " + *row.shown + " and speak; your words appear in the field below.");
            EXPECT_EQ(hint, "Press " + *row.shown + ", say something, then press it again…");
        } else {
            EXPECT_EQ(subtitle,
                      "Dictation has no shortcut yet: its default is the live dictation shortcut. Choose one in the "
                      "settings.");
            EXPECT_EQ(hint, "Type something here…");
        }
    }
}

// The hint stands where the typed text will begin: its first letter at the
// caret of the empty field.
TEST_F(OnboardingFlowTest, TheLiveTestHintLinesUpWithTheCaret) {
    auto& view = shownView();
    view.setStep(Step::liveTest);
    // The layout has to be settled before positions are compared.
    QApplication::processEvents();
    auto* field = view.findChild<QWidget*>("OnboardingTestField");
    auto* hint = view.findChild<QLabel*>("OnboardingLiveTestPlaceholder");
    QPlainTextEdit* editor = view.liveTestEditor();
    ASSERT_TRUE(field && hint && hint->isVisible());
    // The caret's rectangle is relative to the editor's viewport and the hint's to the label, so
    // both are brought into the coordinates of the field around them.
    const QPoint caret = editor->viewport()->mapTo(field, editor->cursorRect().topLeft());
    const QPoint text = hint->mapTo(field, hint->contentsRect().topLeft());
    EXPECT_EQ(text.x(), caret.x());
    EXPECT_EQ(text.y(), caret.y());
}

TEST_F(OnboardingFlowTest, TheEditorTakesTheFocusShortlyAfterTheLiveTestOpens) {
    auto& view = shownView();
    view.setStep(Step::liveTest);
    EXPECT_NE(window_->focusWidget(), view.liveTestEditor());
    // Stopping one millisecond short shows that the focus waits for the full delay. The single
    // millisecond added below then completes it exactly.
    scheduler_.advance(OnboardingView::liveTestFocusDelay - std::chrono::milliseconds(1));
    platform::MainQueue::drain();
    EXPECT_NE(window_->focusWidget(), view.liveTestEditor());
    scheduler_.advance(std::chrono::milliseconds(1));
    platform::MainQueue::drain();
    EXPECT_EQ(window_->focusWidget(), view.liveTestEditor());
}

// The live test's hotkey must dictate: the application is asked to ready
// dictation when that step shows, and on no step before it.
TEST_F(OnboardingFlowTest, DictationIsReadiedWhenTheLiveTestFieldHasTheCaret) {
    auto& view = shownView();
    // Lets the focus delay pass, so that on each step the editor would have had its chance to take
    // the caret.
    const auto caretPlaced = [&] {
        scheduler_.advance(OnboardingView::liveTestFocusDelay);
        platform::MainQueue::drain();
    };
    for (auto step : {Step::engine, Step::setup, Step::permissions}) {
        view.setStep(step);
        caretPlaced();
    }
    // The same wait on the three earlier steps has asked for nothing, so the request belongs to
    // the live test alone.
    EXPECT_TRUE(preparedSteps_.empty());
    view.setStep(Step::liveTest);
    EXPECT_TRUE(preparedSteps_.empty()) << "a take now would paste into the control that had the focus";
    caretPlaced();
    EXPECT_EQ(window_->focusWidget(), view.liveTestEditor());
    EXPECT_EQ(preparedSteps_, std::vector<Step>{Step::liveTest});
    // Shown again after Back, or with the window shown again: asked again.
    view.goBack();
    // Goes from permissions forward to the live test again, which is a second showing. Hiding and
    // showing the window makes the third, hence three entries.
    view.advance();
    caretPlaced();
    window_->hide();
    window_->show();
    platform::MainQueue::drain();
    caretPlaced();
    EXPECT_EQ(preparedSteps_, (std::vector<Step>{Step::liveTest, Step::liveTest, Step::liveTest}));
}

TEST_F(OnboardingFlowTest, ThePopoverOffersTheToolsFoundAtHomeAndKeepsItsStatus) {
    struct PopoverRow {
        std::vector<const char*> folders;
        const char* button;
    };
    // The button names the tools whose folders exist in the home, with ".gemini" standing for
    // Antigravity. With none of the folders there it offers all four instead of an empty list.
    const PopoverRow rows[] = {
        {{".cursor"}, "Install for Cursor"},
        {{".claude", ".gemini"}, "Install for Claude Code, Antigravity"},
        {{}, "Install for Claude Code, Codex, Cursor, Antigravity"},
    };
    auto& view = shownView();
    view.setStep(Step::liveTest);
    for (const auto& row : rows) {
        // Folders from the row before are removed first, or the button would name their tools too.
        for (const char* name : {".claude", ".codex", ".cursor", ".gemini"}) fs::remove_all(home_.path() / name);
        for (const char* folder : row.folders) fs::create_directories(home_.path() / folder);
        view.toggleSkillPopover();
        ASSERT_NE(view.skillPopover(), nullptr);
        EXPECT_EQ(view.skillPopover()->findChild<QPushButton*>("OnboardingSkillInstallButton")->text().toStdString(),
                  row.button);
        EXPECT_TRUE(onboardingBareKeys(view.skillPopover()).empty());
        // The same call closes the popover, so the next row opens a new one that looks at the
        // folders again.
        view.toggleSkillPopover();
        EXPECT_EQ(view.skillPopover(), nullptr);
    }

    fs::create_directories(home_.path() / ".claude");
    fs::create_directories(home_.path() / ".codex");
    view.toggleSkillPopover();
    view.skillPopover()->findChild<QPushButton*>("OnboardingSkillInstallButton")->click();
    // No status has been set before this, so the first value to appear is the result of this
    // install.
    settle([&] { return view.skillInstallStatus().has_value(); });
    EXPECT_EQ(view.skillInstallStatus(), "Installed for 2 tools.");
    EXPECT_TRUE(fs::exists(home_.path() / ".claude/skills/sayloom/SKILL.md"));
    EXPECT_TRUE(fs::exists(home_.path() / ".codex/skills/sayloom/SKILL.md"));
    // Closes and reopens the popover. The status must come from the view, as the widgets that
    // first showed it are gone.
    view.toggleSkillPopover();
    view.toggleSkillPopover();
    EXPECT_EQ(view.skillPopover()->findChild<QLabel*>("OnboardingSkillStatus")->text().toStdString(),
              "Installed for 2 tools.");

    // One tool, then a failure: the error's own text.
    store().onInstallAgentSkills = [](std::vector<AgentHarnessTarget> targets,
                                      std::function<void(SettingsResult<int>)> done) {
        // With two targets the hook reports a single install, which checks the singular "1 tool".
        // Other numbers of targets fall through to the error.
        if (targets.size() == 2) return done(1);
        done(SettingsError{"Sayloom", 5, "The folder is read-only."});
    };
    view.installSkills();
    // The old status is still there, so waiting for just some value would end at once. The wait is
    // for the new text.
    settle([&] { return view.skillInstallStatus() == "Installed for 1 tool."; });
    EXPECT_EQ(view.skillInstallStatus(), "Installed for 1 tool.");
    // Leaves ".claude" as the one folder found, so the hook gets one target and takes its error
    // branch.
    fs::remove_all(home_.path() / ".codex");
    view.installSkills();
    settle([&] { return view.skillInstallStatus() == "The folder is read-only."; });
    EXPECT_EQ(view.skillPopover()->findChild<QLabel*>("OnboardingSkillStatus")->text().toStdString(),
              "The folder is read-only.");
}

TEST_F(OnboardingFlowTest, TheMigrationBannerJumpsToTheLiveTest) {
    Replacement rule;
    rule.match = "teh";
    rule.replacement = "the";
    // The rule is stored before the window is made, so the view finds something to report when it
    // opens.
    store().replacements = {rule};
    auto& view = shownView();
    auto* banner = view.findChild<QWidget*>("OnboardingMigrationBanner");
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->findChild<QLabel*>("OnboardingBannerText")->text().toStdString(),
              "Sayloom brought over 1 replacement rule from your earlier settings.");
    banner->findChild<QPushButton*>("OnboardingBannerSkipButton")->click();
    EXPECT_EQ(view.step(), Step::liveTest);
    // The banner belongs to no single step and stays after its own button has been used.
    EXPECT_TRUE(banner->isVisible());
}

TEST_F(OnboardingFlowTest, NoStepShowsABareKey) {
    auto& view = shownView();
    for (Step step : allOnboardingSteps()) {
        view.setStep(step);
        if (step == Step::setup) {
            // Each state gives the model card other texts and buttons, so one look at the setup
            // step would not see them all.
            for (auto state : {LocalModelDownloadState::notInstalled(), LocalModelDownloadState::ready("W", true),
                               LocalModelDownloadState::failed("x"), LocalModelDownloadState::downloading(0.1, "d")}) {
                view.chooseEngine(EngineChoice::thisMac);
                store().localModelState = state;
                platform::MainQueue::drain();
                // Comparing with an empty list, and not just asking whether it is empty, makes a
                // failure print the keys that were found.
                EXPECT_EQ(onboardingBareKeys(window_.get()), std::vector<std::string>{});
            }
            // Back to the cloud, so the check below also covers the setup page in the form it has
            // for that engine.
            view.chooseEngine(EngineChoice::proCloud);
        }
        EXPECT_EQ(onboardingBareKeys(window_.get()), std::vector<std::string>{}) << static_cast<int>(step);
    }
    EXPECT_EQ(window_->windowTitle().toStdString(), "Welcome to Sayloom");
}

TEST_F(OnboardingFlowTest, EveryStepIsDrawnInBothAppearances) {
    auto& view = shownView();
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        SLTheme::setAppearance(appearance);
        // Changing the appearance does not restyle widgets that already exist, so the view is told
        // to take up the new colours.
        view.refreshStyle();
        for (Step step : allOnboardingSteps()) {
            view.setStep(step);
            const QImage shot = window_->grab().toImage();
            ASSERT_EQ(shot.size(), QSize(660, 560));
            // The mask drops the alpha byte, so that just red, green and blue are compared.
            const auto rgb = [&](int x, int y) { return shot.pixel(x, y) & 0xFFFFFFu; };
            const auto expected = [](const ThemeColor& color) { return color.current().rgb() & 0xFFFFFFu; };
            // The samples lie 3 pixels from the left edge, clear of the contents. In a window 560
            // high, row 3 falls in the header, row 300 in the content and row 556 in the footer.
            EXPECT_EQ(rgb(3, 3), expected(SLTheme::bgStealth())) << "header, step " << static_cast<int>(step);
            EXPECT_EQ(rgb(3, 300), expected(SLTheme::bgVoid())) << "content, step " << static_cast<int>(step);
            EXPECT_EQ(rgb(3, 556), expected(SLTheme::bgStealth())) << "footer, step " << static_cast<int>(step);
        }
    }
    // The appearance is shared by the whole process, so it is put back for the tests that run
    // later.
    SLTheme::setAppearance(Appearance::light);
}

}  // namespace
}  // namespace sayloom
