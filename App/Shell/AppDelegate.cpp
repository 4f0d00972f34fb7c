/*
 * Starts the application, leads a new user through onboarding, and shuts the application down.
 * applicationDidFinishLaunching prepares error logging, notifications and the dictionary
 * integration, then goes on to setupComponents, either directly or once the onboarding window
 * reports completion. To quit, requestTermination asks applicationShouldTerminate, which stops the
 * services and agrees at once or answers later, when the microphones are released or a time limit
 * has passed. Callbacks that return to this object hold it weakly and do nothing once it is gone.
 */
#include "Shell/AppDelegate.hpp"

#include <QApplication>
#include <QWidget>

#include <execinfo.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "Audio/AudioRecorder.hpp"
#include "Audio/RecordingsStorageManager.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/SystemInformation.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/UserNotificationCenter.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "IPC/LocalIPCServer.hpp"
#include "Local/LocalSetupController.hpp"
#include "Local/SayloomSmokeRunner.hpp"
#include "Logging/Logger.hpp"
#include "OfflineQueue/OfflineTranscriptionQueue.hpp"
#include "Settings/SettingsConstants.hpp"
#include "Settings/SettingsStore.hpp"
#include "Shell/AgentNotificationHandler.hpp"
#include "Shell/AppDelegateHelpers.hpp"
#include "Shell/CommandLineToolInstaller.hpp"
#include "Shell/DictionaryIntegration.hpp"
#include "Shell/LiveDictationController.hpp"
#include "Shell/StatusBarController.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppEnvironment.hpp"
#include "Support/AppInformation.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"
#include "Windows/Onboarding/OnboardingWindow.hpp"

namespace sayloom {

namespace {

// Set to true when onboarding completes; a launch that finds it true goes straight to setting up
// the components.
constexpr const char* hasCompletedOnboardingKey = "hasCompletedOnboarding";

// Decided by the compiler's target, so it names the architecture of the build, which can differ
// from the machine's under emulation.
constexpr const char* builtArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "unknown";
#endif
}

// The symbols of the calling stack in a list's printed form:
// ["frame one", "frame two"].
std::string callStackSymbols() {
    // Holds the 64 innermost frames at most; a deeper stack loses its outermost callers.
    void* frames[64];
    const int count = backtrace(frames, 64);
    // backtrace_symbols returns one allocated block with both the pointers and the texts, so a
    // single free releases everything. It gives null on failure; the loop then does not run and
    // the result is "[]".
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    std::string text = "[";
    for (int index = 0; symbols && index < count; ++index) {
        if (index > 0) {
            text += ", ";
        }
        text += '"';
        text += symbols.get()[index];
        text += '"';
    }
    return text + "]";
}

// The handler in place before logUncaughtException was installed, kept so that it can still run
// after the logging.
std::terminate_handler previousTerminateHandler = nullptr;

// Rethrows the current exception inside a try block, the way to reach its text from a terminate
// handler. A std::runtime_error("disk full") logs "disk full"; a thrown int keeps the "unknown
// exception" text.
void logUncaughtException() {
    std::string description = "unknown exception";
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            description = error.what();
        } catch (...) {
        }
    } else {
        description = "terminate called without an active exception";
    }
    Logger::log("Uncaught exception: " + description);
    Logger::log("Call stack: " + callStackSymbols());
    // The process ends as it would have without this handler.
    if (previousTerminateHandler) {
        previousTerminateHandler();
    }
    // A terminate handler must not return, so this ends the process when there is no previous
    // handler or it comes back.
    std::abort();
}

}  // namespace

// Ownership by a shared pointer is what makes weak_from_this work. Inside the constructor it would
// still give an empty pointer, so callbacks that need this object are created later, from
// applicationDidFinishLaunching on.
std::shared_ptr<AppDelegate> AppDelegate::make(Options options) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(options)));
}

AppDelegate::AppDelegate(Options options)
    : options_(std::move(options)), settingsStore_(std::make_shared<SettingsStore>()) {
    // The offline queue sends with the key dictation has: the settings'.
    OfflineTranscriptionQueue::setDefaultGroqAPIKey([settings = std::weak_ptr(settingsStore_)] {
        // The store is held weakly, so the queue does not keep it alive; after it is gone the
        // queue gets no key from here.
        const auto store = settings.lock();
        return store ? store->storedSecret(KeychainAccount::groqAPIKey) : std::nullopt;
    });
}

// Deletes the windows in the body, while the members, among them the settings store that
// onboarding was given, still exist. A window that was never opened is a null pointer, for which
// delete does nothing.
AppDelegate::~AppDelegate() {
    delete onboardingWindow_.data();
    delete settingsWindow_.data();
    delete replacementsWindow_.data();
}

void AppDelegate::applicationDidFinishLaunching() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The smoke test takes the place of a normal launch, so it is looked for before any handler,
    // notification centre or window is set up.
    if (std::find(options_.arguments.begin(), options_.arguments.end(), "--smoke-test-local") !=
        options_.arguments.end()) {
        SayloomSmokeRunner::runAndExit(options_.arguments);
        return;
    }
    Logger::log("Application did finish launching");
    Logger::log("App version=" + AppInformation::shortVersion().value_or("unknown") +
                " build=" + AppInformation::build().value_or("unknown") +
                " macOS=" + platform::operatingSystemVersionText() + " architecture=" + builtArchitecture());
    Logger::log(std::string("autoInsert=") + (settingsStore_->autoInsert.get() ? "true" : "false"));
    // Installed ahead of the steps below, so an exception that escapes from one of them is logged
    // too.
    setupErrorHandling();
    AppDelegateHelpers::checkMicrophoneUsageDescription();
    if (AppInformation::bundleIdentifier()) {
        notificationCenter_ = platform::UserNotificationCenter::make();
        notificationCenter_->setResponseHandler(
            [weak = weak_from_this()](const platform::NotificationResponse& response) {
                if (auto self = weak.lock()) {
                    self->handleNotificationResponse(response.actionIdentifier, response.content.userInfo);
                }
            });
        AgentNotificationHandler::registerNotificationCategories(*notificationCenter_);
    }
    const auto& environment = *AppEnvironment::current();
    dictionaryIntegration_ = DictionaryIntegration::make({
        .settings = settingsStore_.get(),
        .dictionaryStore = DictionaryStore::shared(),
        .notificationCenter = &platform::NotificationCenter::defaultCenter(),
        .mainQueue = &platform::MainQueue::shared(),
        .reprocess =
            [weak = weak_from_this()](const std::filesystem::path& recording, EngineChoice engine) {
                if (auto self = weak.lock()) {
                    self->reprocess(recording, engine);
                }
            },
        .recordingsDirectory = AppDirectories::recordingsDirectory(),
        .homeDirectory = environment.paths().home,
        .toolPath = CommandLineToolInstaller::bundledToolPath().value_or(std::filesystem::path()),
    });
    // Both calls come before onboarding, so the dictionary integration is already in place while
    // the onboarding window is open.
    dictionaryIntegration_->setupDictionaryIntegration();
    dictionaryIntegration_->setupSettingsStoreIntegrations();
    showOnboardingIfNeeded();
}

void AppDelegate::setupErrorHandling() {
    // Saved only once. On a second call get_terminate would return logUncaughtException itself,
    // and saving that would make the handler call itself without end.
    if (!previousTerminateHandler) {
        previousTerminateHandler = std::get_terminate();
    }
    std::set_terminate(&logUncaughtException);
}

void AppDelegate::handleNotificationResponse(const std::string& actionIdentifier, const Json& userInfo) {
    AgentNotificationHandler::perform(actionIdentifier, AgentNotificationHandler::extractPayload(userInfo),
                                      settingsStore_.get(), *DictionaryStore::shared());
}

void AppDelegate::showOnboardingIfNeeded() {
    if (platform::UserDefaults::standard().boolValue(hasCompletedOnboardingKey)) {
        Logger::log("Onboarding already completed, setting up components");
        setupComponents();
        return;
    }
    Logger::log("Showing onboarding window");
    auto dependencies = OnboardingView::Dependencies::application(*settingsStore_, LocalSetupController::shared());
    // The live test says "press the hotkey and speak": from that step on the
    // hotkey dictates, as it will once onboarding is done.
    dependencies.prepareDictation = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->prepareDictation();
    };
    auto* window = new OnboardingWindow(std::move(dependencies));
    onboardingWindow_ = window;
    window->completionHandler = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        Logger::log("Onboarding completed");
        // Written before the components are set up, so if the process ends during that work, the
        // next launch does not repeat onboarding.
        platform::UserDefaults::standard().set(hasCompletedOnboardingKey, true);
        if (self->onboardingWindow_) {
            // The running handler is a member of this window, and deleting the window at once
            // would destroy the handler while it executes. deleteLater waits for the event loop.
            self->onboardingWindow_->deleteLater();
        }
        self->onboardingWindow_ = nullptr;
        self->setupComponents();
    };
    window->show();
    window->raise();
    window->activateWindow();
    activateApplication();
}

void AppDelegate::prepareDictation() {
    // Returns only when both parts exist; if one is absent, both set-up calls run. setupComponents
    // makes the same two calls after onboarding, so each must cope with having run before.
    if (multiHotkeyManager_ && transcriptionOrchestrator_) return;
    Logger::log("Preparing dictation for the live test");
    setupHotkey();
    setupTranscriptionOrchestrator();
}

void AppDelegate::setupComponents() {
    if (componentsSetUp_) {
        return;
    }
    // Set before the steps rather than after, so a call that arrives while they run returns
    // instead of starting them a second time.
    componentsSetUp_ = true;
    Logger::log("Setting up components");
    RecordingsStorageManager::applyRetentionPolicy();
    setupStatusBar();
    setupHotkey();
    announceDesktopLimits();
    setupTranscriptionOrchestrator();
    setupLocalIPCServer();
    presentRequiredLocalSetupIfNeeded();
}

// Returns terminateNow when there is no recorder to release, and `reply` is then not called.
// Otherwise it returns terminateLater, and `reply` is called later on the main queue, once at
// most.
AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate(std::function<void()> reply) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (localIPCServer_) {
        localIPCServer_->stop();
        localIPCServer_.reset();
    }
    DictionaryStore::shared()->stopWatching();
    dictionaryIntegration_.reset();
    std::vector<std::shared_ptr<AudioRecorder>> recorders;
    // The orchestrator gives up its recorder here, so a repeated call does not find it there and
    // release it twice.
    if (transcriptionOrchestrator_ && transcriptionOrchestrator_->audioRecorder) {
        recorders.push_back(std::move(transcriptionOrchestrator_->audioRecorder));
        transcriptionOrchestrator_->audioRecorder.reset();
    }
    if (liveDictation_) {
        if (auto live = liveDictation_->takeLiveAudioRecorder()) {
            recorders.push_back(std::move(live));
        }
    }
    if (recorders.empty()) {
        return TerminateReply::terminateNow;
    }
    // Shared by the release callbacks and the timer, and alive until the last of them lets go.
    // After the set-up below it is touched on the main queue only, so the counter and flag need no
    // lock.
    struct Waiting {
        bool answered = false;
        std::size_t remaining = 0;
        std::function<void()> reply;
        void answer() {
            if (answered) {
                return;
            }
            answered = true;
            reply();
        }
    };
    auto waiting = std::make_shared<Waiting>();
    // With two recorders the count goes 2, 1, 0, and the second release answers. The timer then
    // finds `answered` set and does nothing more.
    waiting->remaining = recorders.size();
    waiting->reply = std::move(reply);
    for (auto& recorder : recorders) {
        // The captured copy keeps the recorder alive for its callback, since the vector is gone
        // once this function returns.
        recorder->releaseMicrophone([waiting, recorder] {
            // Counting moves to the main queue, whichever thread the release is reported on.
            platform::MainQueue::shared().async([waiting] {
                if (--waiting->remaining == 0) {
                    waiting->answer();
                }
            });
        });
    }
    // Bounds the wait if a microphone is never reported as released. A release that comes after
    // this still counts down, but its answer has no effect.
    platform::MainQueue::shared().asyncAfter(options_.microphoneReleaseLimit, [waiting] {
        if (!waiting->answered) {
            Logger::log("Microphone release timed out; quitting anyway", Logger::Level::warn);
        }
        waiting->answer();
    });
    return TerminateReply::terminateLater;
}

void AppDelegate::requestTermination() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The flag is not cleared here, so further requests are ignored, also while the microphones
    // are still being released.
    if (terminationRequested_) {
        return;
    }
    terminationRequested_ = true;
    Logger::log("Quitting Sayloom");
    auto finish = [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            if (self->options_.exitEventLoop) {
                self->options_.exitEventLoop(0);
            }
        }
    };
    // `finish` is passed as a copy and serves both outcomes: called later as the reply, or
    // directly below when nothing has to be waited for.
    if (applicationShouldTerminate(finish) == TerminateReply::terminateNow) {
        finish();
    }
}

void AppDelegate::activateApplication() {
    for (auto* widget : QApplication::topLevelWidgets()) {
        // Qt lists hidden top-level widgets as well; they are left alone.
        if (widget->isVisible()) {
            widget->raise();
            widget->activateWindow();
        }
    }
}

}  // namespace sayloom
