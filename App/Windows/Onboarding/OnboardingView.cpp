/*
 * Drives a five-step first-run wizard: a header, an optional banner, one scrollable page per step
 * and a footer with Back and a primary button. User actions end in setStep or a field change
 * followed by refresh, which redraws the widgets from the current step, the store and the setup
 * controller; stateChanged then tells listeners. Changes announced by the store or the controller
 * take a queued path to the same refresh. While the view is shown, a repeating timer rechecks
 * permissions on the permissions step. Work that leaves the main thread comes back through the
 * main queue and checks that the view still exists before touching it.
 */
#include "Windows/Onboarding/OnboardingView.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Base/DispatchQueue.hpp"
#include "Base/ElasticQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Desktop/DesktopSession.hpp"
#include "Desktop/PrivacyPaneOpener.hpp"
#include "Local/LocalSetupController.hpp"
#include "Localization/SLLocalization.hpp"
#include "Logging/Logger.hpp"
#include "Media/AudioCapture.hpp"
#include "Settings/LocalModelDownloadState.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "Windows/Onboarding/OnboardingViewPages.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/StudioMicMark.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Theme/ThemeStyle.hpp"

namespace sayloom {
namespace {

QString onboardingText(std::string_view key) { return QString::fromStdString(SLLocalization::text(key)); }

// Text keys for one step: the label shown in the header and the title of the footer's primary
// button.
struct OnboardingStepRow {
    OnboardingStep step;
    std::string_view labelKey;
    std::string_view primaryKey;
};

// Rows are found by position, so their order has to follow the numeric values of OnboardingStep. A
// step added or moved in the enum needs the same change here.
constexpr OnboardingStepRow onboardingStepRows[] = {
    {OnboardingStep::welcome, "onboarding.step.welcome", "onboarding.action.get_started"},
    {OnboardingStep::engine, "onboarding.step.engine", "common.continue"},
    {OnboardingStep::setup, "onboarding.step.setup", "common.continue"},
    {OnboardingStep::permissions, "onboarding.step.permissions", "common.continue"},
    {OnboardingStep::liveTest, "onboarding.step.live_test", "onboarding.action.start_dictating"},
};

// Indexes without a bounds check, so the step must be one of the five real values. Numbers from
// outside should pass through onboardingStepFromRawValue first.
const OnboardingStepRow& onboardingRowOf(OnboardingStep step) { return onboardingStepRows[static_cast<int>(step)]; }

// Asking the sound server may wait for its connect limit: never on the main
// thread, and never on the fixed pool. Never destroyed: a thread that
// outlives `main` may still send it work.
platform::ElasticQueue& permissionQueue() {
    static auto* queue = new platform::ElasticQueue("com.sayloom.onboarding.permissions");
    return *queue;
}

}  // namespace

// Accepts 0 to 4, one value per step. For example, 3 gives a step, while -1 and 5 give nullopt.
// The upper bound is written out, so it has to grow with the enum.
std::optional<OnboardingStep> onboardingStepFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 4) return std::nullopt;
    return static_cast<OnboardingStep>(rawValue);
}

// The list is built on the first call and shared afterwards, so callers may keep the reference.
const std::vector<OnboardingStep>& allOnboardingSteps() {
    static const std::vector<OnboardingStep> steps = {OnboardingStep::welcome, OnboardingStep::engine,
                                                      OnboardingStep::setup, OnboardingStep::permissions,
                                                      OnboardingStep::liveTest};
    return steps;
}

// Wires the view to the real system. The store and the controller are passed on as plain pointers,
// so both must outlive the view. The null scheduler is replaced by the system one in the
// constructor, and prepareDictation is left unset here, which is why stepShown tests it before
// calling.
OnboardingView::Dependencies OnboardingView::Dependencies::application(SettingsStore& store,
                                                                       LocalSetupController& localSetupController) {
    auto environment = AppEnvironment::current();
    // Copied because the lambdas below capture these values and run long after this function has
    // returned.
    const platform::EnvironmentMap variables = environment->environment();
    const std::string display = variables.contains("DISPLAY") ? variables.at("DISPLAY") : std::string();
    return {.store = &store,
            .localSetupController = &localSetupController,
            .isAccessibilityTrusted =
                [display] {
                    // An empty display name counts as not trusted without trying to open a
                    // session. Otherwise each call opens its own session, so the answer reflects
                    // the present state and not that of startup.
                    auto session = display.empty() ? nullptr : platform::DesktopSession::open(display);
                    return session && session->canSynthesizeKeystrokes();
                },
            .microphoneStatus = [] { return microphoneAuthorizationStatus(*platform::AudioCaptureSystem::shared()); },
            .requestMicrophoneAccess =
                [](std::function<void(bool)> completion) {
                    platform::AudioCaptureSystem::shared()->requestAccess(std::move(completion));
                },
            .openPrivacyPane =
                [variables](const std::string& anchor) {
                    Logger::log("Opening privacy settings: " + privacySettingsURL(anchor));
                    platform::PrivacyPaneOpener::open(anchor, variables);
                },
            .canRunLocalEngines = [] { return ProcessorCheck().isAppleSilicon(); },
            .home = environment->paths().home,
            .scheduler = nullptr};
}

// Builds all the widgets first, then subscribes to changes, then draws once. The order matters
// because refresh uses the labels, buttons, stack and banner without null checks. The store must
// not be null, while the controller may be.
OnboardingView::OnboardingView(Dependencies dependencies, std::function<void()> onComplete, QWidget* parent)
    : QWidget(parent),
      dependencies_(std::move(dependencies)),
      onComplete_(std::move(onComplete)),
      pages_(std::make_unique<OnboardingViewPagesParts>()) {
    if (!dependencies_.scheduler) dependencies_.scheduler = &platform::Scheduler::system();
    // Asked directly here, so the first draw already knows the answer. A missing callback counts
    // as not granted.
    accessibilityGranted_ = dependencies_.isAccessibilityTrusted && dependencies_.isAccessibilityTrusted();
    setObjectName("OnboardingView");
    setAttribute(Qt::WA_StyledBackground);
    // The window's size; on a screen too small for it the window gives less
    // height, which the step's own scroll area takes up.
    setFixedWidth(width);
    setMinimumHeight(height);
    setMaximumHeight(height);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildHeader(layout);
    buildBanner(layout);
    auto* top = new QFrame(this);
    top->setObjectName("OnboardingDivider");
    top->setFixedHeight(1);
    layout->addWidget(top);
    // Pages go in below in step order, because refresh and stepShown use the step's numeric value
    // as the page index.
    stack_ = new QStackedWidget(this);
    stack_->setObjectName("OnboardingContent");
    // A stacked layout gives each page the whole area whatever the margins:
    // each step sits in a holder that insets it by 28 on every side. The
    // holder scrolls on its own when the window is shorter than the step,
    // while the header and the footer stay in place.
    for (QWidget* step : {buildWelcome(), buildEngine(), buildSetup(), buildPermissions(), buildLiveTest()}) {
        auto* scroll = new QScrollArea(stack_);
        scroll->setObjectName("OnboardingStepScroll");
        scroll->setFrameShape(QFrame::NoFrame);
        // Lets the holder follow the viewport's width, so that with the horizontal bar off the
        // content is laid out to fit.
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The content's background shows through.
        scroll->viewport()->setAutoFillBackground(false);
        auto* holder = new QWidget;
        holder->setObjectName("OnboardingStepHolder");
        auto* inset = new QVBoxLayout(holder);
        inset->setContentsMargins(28, 28, 28, 28);
        // Clears the page's own margins so they don't add to the holder's 28. This needs every
        // build function to have installed a layout on the widget it returns.
        step->layout()->setContentsMargins(0, 0, 0, 0);
        inset->addWidget(step);
        scroll->setWidget(holder);
        // Has to come after setWidget, which turns background filling on for the widget it is
        // given.
        holder->setAutoFillBackground(false);
        stack_->addWidget(scroll);
    }
    // The stretch factor gives the pages all the height left over by the header, banner, dividers
    // and footer.
    layout->addWidget(stack_, 1);
    auto* bottom = new QFrame(this);
    bottom->setObjectName("OnboardingDivider");
    bottom->setFixedHeight(1);
    layout->addWidget(bottom);
    buildFooter(layout);

    // The observed objects announce a change before it is stored: redraw on
    // the main queue, once per burst.
    auto& store = *dependencies_.store;
    connections_.push_back(store.objectWillChange.connect([this] { scheduleRefresh(); }));
    // The controller is optional. Without one, Back is never blocked and the setup step depends on
    // the store's model state alone.
    if (dependencies_.localSetupController) {
        connections_.push_back(
            dependencies_.localSetupController->objectWillChange.connect([this] { scheduleRefresh(); }));
    }
    // The answer arrives later through the main queue, so the refresh below draws with the initial
    // status. setMicrophoneStatus redraws if the answer differs.
    refreshMicrophoneStatus();
    refresh();
    SLTheme::followAppearance(this, [this] { refreshStyle(); });
}

// Turns the flag off before anything is torn down, so blocks already queued on the main thread
// return without using the view, then cancels the two timers.
OnboardingView::~OnboardingView() {
    *alive_ = false;
    pollHandle_.cancel();
    focusHandle_.cancel();
}

void OnboardingView::buildHeader(QVBoxLayout* layout) {
    auto* header = new QWidget(this);
    header->setObjectName("OnboardingHeader");
    header->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(24, 16, 24, 16);
    row->setSpacing(8);
    row->addWidget(new StudioMicMark({.size = 18, .showPlate = false}, header));
    auto* name = new QLabel(QStringLiteral("Sayloom"), header);
    name->setObjectName("OnboardingAppName");
    name->setFont(themeFont(TextStyle::headline));
    row->addWidget(name);
    row->addStretch(1);
    // Left empty here, since refresh sets the text for the current step.
    stepLabel_ = new QLabel(header);
    stepLabel_->setObjectName("OnboardingStepLabel");
    stepLabel_->setFont(themeFont(TextStyle::caption));
    row->addWidget(stepLabel_);
    layout->addWidget(header);
}

// The banner starts hidden, and refresh shows it whenever the store holds a migration summary.
void OnboardingView::buildBanner(QVBoxLayout* layout) {
    banner_ = new QWidget(this);
    banner_->setObjectName("OnboardingMigrationBanner");
    banner_->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(banner_);
    row->setContentsMargins(24, 8, 24, 8);
    row->setSpacing(10);
    auto* mark = onboarding::makeStepSymbol("checkmark.circle.fill", SLTheme::signalReady(), 14, banner_);
    mark->setObjectName("OnboardingBannerMark");
    row->addWidget(mark);
    bannerText_ = new QLabel(banner_);
    bannerText_->setObjectName("OnboardingBannerText");
    bannerText_->setFont(withWeight(themeFont(TextStyle::caption), QFont::Medium));
    row->addWidget(bannerText_);
    row->addStretch(1);
    auto* skip = new QPushButton(onboardingText("onboarding.migration.skip_to_ready"), banner_);
    skip->setObjectName("OnboardingBannerSkipButton");
    connect(skip, &QPushButton::clicked, this, [this] {
        // The jump bypasses advance, so the stored engine choice is not written again. An empty
        // selection is filled from the store instead.
        if (!selectedEngine_) selectedEngine_ = dependencies_.store->engineChoice.get();
        setStep(Step::liveTest);
    });
    row->addWidget(skip);
    banner_->hide();
    layout->addWidget(banner_);
}

void OnboardingView::buildFooter(QVBoxLayout* layout) {
    auto* footer = new QWidget(this);
    footer->setObjectName("OnboardingFooter");
    footer->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(24, 16, 24, 16);
    back_ = new QPushButton(onboardingText("common.back"), footer);
    back_->setObjectName("OnboardingBackButton");
    connect(back_, &QPushButton::clicked, this, [this] { goBack(); });
    row->addWidget(back_);
    row->addStretch(1);
    primary_ = new QPushButton(footer);
    primary_->setObjectName("onboarding-primary-action");
    setProminent(primary_);
    // Checked again at the click, because the enabled state dates from the last refresh and a
    // store change may still be waiting for its queued redraw.
    connect(primary_, &QPushButton::clicked, this, [this] {
        if (canAdvance()) advance();
    });
    row->addWidget(primary_);
    layout->addWidget(footer);
}

std::string OnboardingView::stepLabel() const { return SLLocalization::text(onboardingRowOf(step_).labelKey); }

std::string OnboardingView::primaryActionTitle() const {
    return SLLocalization::text(onboardingRowOf(step_).primaryKey);
}

// Decides whether the primary button works. Only the engine and setup steps can hold the user
// back. Setup passes at once unless the choice is thisMac, which needs either the store's model
// state or the controller to be ready. For example, with thisMac, a store saying not installed and
// a controller in the ready state, the result is true; with no controller it would be false.
bool OnboardingView::canAdvance() const {
    switch (step_) {
        case Step::engine: return selectedEngine_.has_value();
        case Step::setup: {
            if (selectedEngine_ != EngineChoice::thisMac) return true;
            const auto& state = dependencies_.store->localModelState.get();
            if (std::holds_alternative<LocalModelDownloadState::Ready>(state.value)) return true;
            return dependencies_.localSetupController &&
                   dependencies_.localSetupController->state.get().kind() == LocalSetupController::State::Kind::ready;
        }
        default: return true;
    }
}

// Moves one step forward, or calls onComplete_ on the last step, where step_ stays as it is. It
// doesn't test canAdvance itself, so callers must do that first, as the primary button does.
void OnboardingView::advance() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    switch (step_) {
        case Step::welcome: setStep(Step::engine); break;
        case Step::engine:
            // Needed even though chooseEngine also writes the choice: the default that showEvent
            // preselects reaches the store only here, when the user accepts it without clicking.
            if (selectedEngine_) dependencies_.store->selectEngineChoice(*selectedEngine_);
            setStep(Step::setup);
            break;
        case Step::setup: setStep(Step::permissions); break;
        case Step::permissions: setStep(Step::liveTest); break;
        case Step::liveTest:
            if (onComplete_) onComplete_();
            break;
    }
}

// Steps back by subtracting one from the enum value, so the values must be consecutive. The path
// taken is not remembered: after the banner's jump from welcome to the live test, Back leads to
// permissions.
void OnboardingView::goBack() {
    if (step_ == Step::welcome || !isBackEnabled()) return;
    setStep(static_cast<Step>(static_cast<int>(step_) - 1));
}

// Going back is blocked while the setup controller is busy.
bool OnboardingView::isBackEnabled() const {
    return !(dependencies_.localSetupController && dependencies_.localSetupController->state.get().isBusy());
}

// Setting the current step again does nothing, so no signal is sent and the page does not scroll
// back to its top. stepShown runs before refresh because it may reset the model state that
// canAdvance reads while the button is redrawn.
void OnboardingView::setStep(Step step) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (step == step_) return;
    step_ = step;
    stepShown();
    refresh();
    Q_EMIT stateChanged();
}

// Runs on each change of step and again when the view is shown. Cancelling first stops a focus
// timer left from an earlier visit from firing on the new page.
void OnboardingView::stepShown() {
    focusHandle_.cancel();
    // Each step opens at its top, whatever was scrolled to when it was last shown.
    if (auto* scroll = qobject_cast<QScrollArea*>(stack_->widget(static_cast<int>(step_))))
        scroll->verticalScrollBar()->setValue(0);
    // An empty selection also differs from proCloud and so resets the state too. After the reset,
    // a thisMac user can continue only once the store or the controller reports ready.
    if (step_ == Step::setup && selectedEngine_ != EngineChoice::proCloud) {
        dependencies_.store->localModelState = LocalModelDownloadState::notInstalled();
    }
    // If the step is set while the view is hidden, nothing is scheduled now; showEvent calls this
    // method again when the view appears.
    if (step_ == Step::liveTest && isVisible()) {
        // The caret goes into the test field by itself, shortly after the
        // step appears, so the user can dictate without a click; dictation is
        // readied then, so that the hotkey's text always lands in the field
        // and never in the control that had the focus before it.
        QPointer<OnboardingView> view(this);
        focusHandle_ = dependencies_.scheduler->schedule(liveTestFocusDelay, platform::MainQueue::shared(), [view] {
            // The user may have left the step during the delay, and then neither the focus nor
            // dictation should be touched.
            if (!view || view->step_ != Step::liveTest) return;
            if (view->editor_) view->editor_->setFocus(Qt::OtherFocusReason);
            if (view->dependencies_.prepareDictation) view->dependencies_.prepareDictation();
        });
    }
}

// Stores the choice at once instead of waiting for Continue. The direct refresh updates the page
// and the primary button without waiting for the redraw queued by the store's announcement.
void OnboardingView::chooseEngine(EngineChoice choice) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    selectedEngine_ = choice;
    dependencies_.store->selectEngineChoice(choice);
    refresh();
    Q_EMIT stateChanged();
}

// Merges bursts: if three changes are announced before the queued block runs, the first queues it,
// the other two return early and one refresh draws the final values.
void OnboardingView::scheduleRefresh() {
    if (refreshQueued_) return;
    refreshQueued_ = true;
    std::weak_ptr<bool> alive = alive_;
    platform::MainQueue::shared().async([this, alive] {
        auto living = alive.lock();
        if (!living || !*living) return;
        // Cleared before refresh, so that a change announced during the redraw queues another one
        // instead of being lost.
        refreshQueued_ = false;
        refresh();
    });
}

// Redraws the shared parts and then just the current step's page; other pages catch up when their
// step is shown. It reads state and sends no signal, so it can be called repeatedly.
void OnboardingView::refresh() {
    const auto& summary = dependencies_.store->legacyMigrationSummary.get();
    banner_->setVisible(summary.has_value());
    if (summary) bannerText_->setText(QString::fromStdString(*summary));
    stepLabel_->setText(QString::fromStdString(stepLabel()));
    stack_->setCurrentIndex(static_cast<int>(step_));
    back_->setVisible(step_ != Step::welcome);
    back_->setEnabled(isBackEnabled());
    primary_->setText(QString::fromStdString(primaryActionTitle()));
    primary_->setEnabled(canAdvance());
    switch (step_) {
        case Step::engine: refreshEngine(); break;
        case Step::setup: refreshSetup(); break;
        case Step::permissions: refreshPermissions(); break;
        case Step::liveTest: refreshLiveTest(); break;
        case Step::welcome: break;
    }
    // Comes last, so styling is applied to the texts, visibility and enabled states set above.
    refreshStyle();
}

void OnboardingView::keyPressEvent(QKeyEvent* event) {
    // A plain window has no default button: Return reaches here only when
    // the focused control did not use it (the live test's editor does).
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        // Goes through click, so the keyboard takes the same route as the mouse, including the
        // canAdvance check. The event is accepted even when the button is disabled, which keeps
        // Return from travelling on to a parent widget.
        if (primary_->isEnabled()) primary_->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Brings the store up to date each time the view is shown by the program. Spontaneous events come
// from the window system, for example when a minimized window is restored, and must not reset the
// model state or the page.
void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    auto& store = *dependencies_.store;
    store.localModelState = LocalModelDownloadState::notInstalled();
    store.detectLocalCLI();
    store.refreshAudioInputs();
    store.syncLaunchAtLoginStatus();
    store.detectLegacyMigrationBannerIfNeeded();
    // Preselects an engine so that Continue works straight away, but keeps a choice made before
    // the view was hidden. The store is not told until advance leaves the engine step.
    if (!selectedEngine_) selectedEngine_ = EngineChoice::proCloud;
    // Guards against a second chain of timers running beside the first.
    if (!polling_) {
        polling_ = true;
        schedulePoll();
    }
    stepShown();
    refresh();
}

// Stops the polling and any pending focus change. Clearing the flag as well as cancelling covers a
// timer block that is already queued, since that block tests polling_ before it polls.
void OnboardingView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;
    polling_ = false;
    pollHandle_.cancel();
    focusHandle_.cancel();
}

// Arms a single shot. The repetition comes from poll, which calls this again at its end, so one
// poll finishes before the next interval starts.
void OnboardingView::schedulePoll() {
    QPointer<OnboardingView> view(this);
    pollHandle_ = dependencies_.scheduler->schedule(permissionPollInterval, platform::MainQueue::shared(), [view] {
        if (view && view->polling_) view->poll();
    });
}

void OnboardingView::poll() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The timer keeps running on every step, but the system is asked only while the answers are on
    // screen. This is how a permission granted outside the app shows up without a click.
    if (step_ == Step::permissions) {
        const bool trusted = dependencies_.isAccessibilityTrusted && dependencies_.isAccessibilityTrusted();
        if (trusted != accessibilityGranted_) {
            accessibilityGranted_ = trusted;
            refresh();
            Q_EMIT stateChanged();
        }
        refreshMicrophoneStatus();
    }
    // Rearmed whatever the step, so polling is already under way when the user reaches
    // permissions.
    schedulePoll();
}

// Asks on the permission queue and delivers the answer on the main queue. The callback is copied
// into the block so the worker thread never reads the view's fields; the guards are merely carried
// along and are tested back on the main thread.
void OnboardingView::refreshMicrophoneStatus() {
    if (!dependencies_.microphoneStatus) return;
    std::weak_ptr<bool> alive = alive_;
    QPointer<OnboardingView> view(this);
    permissionQueue().async([ask = dependencies_.microphoneStatus, alive, view] {
        const MicrophoneAuthorization status = ask();
        platform::MainQueue::shared().async([alive, view, status] {
            auto living = alive.lock();
            if (!living || !*living || !view) return;
            view->setMicrophoneStatus(status);
        });
    });
}

// Ignores an unchanged status, so repeated polls cause neither a redraw nor a signal.
void OnboardingView::setMicrophoneStatus(MicrophoneAuthorization status) {
    if (status == microphoneStatus_) return;
    microphoneStatus_ = status;
    refresh();
    Q_EMIT stateChanged();
}

std::string OnboardingView::microphoneActionTitle() const {
    switch (microphoneStatus_) {
        case MicrophoneAuthorization::notDetermined: return SLLocalization::text("onboarding.permissions.grant_access");
        case MicrophoneAuthorization::restricted:
        case MicrophoneAuthorization::denied:
            return SLLocalization::text("onboarding.permissions.microphone.open_privacy");
        case MicrophoneAuthorization::authorized: return SLLocalization::text("onboarding.permissions.granted");
    }
    // Reached only if the status holds a value outside the listed cases.
    return SLLocalization::text("onboarding.permissions.check_access");
}

// After a refusal or restriction, the privacy pane is opened instead of asking again. In the other
// states access is requested, and the answer may come on any thread, so it is passed to the main
// queue before the view is used.
void OnboardingView::requestMicrophone() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (microphoneStatus_ == MicrophoneAuthorization::denied ||
        microphoneStatus_ == MicrophoneAuthorization::restricted) {
        if (dependencies_.openPrivacyPane) dependencies_.openPrivacyPane("Privacy_Microphone");
        return;
    }
    if (!dependencies_.requestMicrophoneAccess) return;
    std::weak_ptr<bool> alive = alive_;
    QPointer<OnboardingView> view(this);
    dependencies_.requestMicrophoneAccess([alive, view](bool granted) {
        platform::MainQueue::shared().async([alive, view, granted] {
            auto living = alive.lock();
            if (!living || !*living || !view) return;
            // A refusal is recorded as denied, so the next press opens the privacy pane.
            view->setMicrophoneStatus(granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied);
        });
    });
}

// Rechecks first, so a user who has already granted access sees the page update and no pane opens.
// The pane is opened only when the fresh answer is still no.
void OnboardingView::requestAccessibility() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // X11 has no prompt: asking again is all there is.
    const bool trusted = dependencies_.isAccessibilityTrusted && dependencies_.isAccessibilityTrusted();
    if (trusted != accessibilityGranted_) {
        accessibilityGranted_ = trusted;
        refresh();
        Q_EMIT stateChanged();
    }
    if (!trusted && dependencies_.openPrivacyPane) dependencies_.openPrivacyPane("Privacy_Accessibility");
}

void OnboardingView::skipAccessibility() {
    // Set before the step changes, so the refresh inside setStep already sees it.
    skippedAccessibility_ = true;
    setStep(Step::liveTest);
}

std::string OnboardingView::liveTestText() const { return editor_->toPlainText().toStdString(); }

// Text made up only of whitespace does not count: a lone space or newline gives false, while " hi
// " gives true. The result does not hold back the primary button, since canAdvance is true on this
// step.
bool OnboardingView::liveTestSucceeded() const { return !editor_->toPlainText().trimmed().isEmpty(); }

}  // namespace sayloom
