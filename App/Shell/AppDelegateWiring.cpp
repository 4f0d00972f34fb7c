/*
 * Connects the application object to its components: each setup method builds one, and the
 * callbacks and overrides pass events on to the others. A hotkey press, a menu choice or an IPC
 * request enters through the delegate, which calls the orchestrator or live dictation or opens a
 * window; badge states travel back to the tray item. The pieces share the settings store and the
 * delegate's own pointers, which may still be null, since the hotkeys and the orchestrator can
 * start before the tray item and the IPC server. The handlers therefore test the pointers at the
 * time of each event.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantMap>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/UserNotificationCenter.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "IPC/IPCProtocol.hpp"
#include "IPC/LocalIPCServer.hpp"
#include "Local/LocalSetupController.hpp"
#include "Local/OnDeviceWhisperModelVariant.hpp"
#include "Logging/Logger.hpp"
#include "Settings/SettingsStore.hpp"
#include "Shell/AgentNotificationHandler.hpp"
#include "Shell/AppDelegate.hpp"
#include "Shell/AppDelegateHelpers.hpp"
#include "Shell/DictionaryIntegration.hpp"
#include "Shell/LiveDictationController.hpp"
#include "Shell/StatusBarController.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppEnvironment.hpp"
#include "Support/AppInformation.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"

namespace sayloom {

// The delegate owns the orchestrator and the orchestrator stores these callbacks, so they hold the
// delegate weakly; a strong capture would form a cycle that keeps both alive.
void AppDelegate::setupTranscriptionOrchestrator() {
    if (transcriptionOrchestrator_) return;  // started for the onboarding's live test
    auto orchestrator = TranscriptionOrchestrator::make(settingsStore_);
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    orchestrator->onBadgeStateChanged = [weak](StatusBadgeState state) {
        auto self = weak.lock();
        // During the onboarding's live test there is no tray item yet, so a badge state that
        // arrives then is dropped.
        if (self && self->statusBarController_) {
            self->statusBarController_->updateBadgeState(state);
        }
    };
    orchestrator->onMicrophoneAccessDenied = [] { AppDelegateHelpers::showMicrophoneAccessDeniedAlert(); };
    orchestrator->onLowMicSignal = [](const std::string& deviceName) {
        AppDelegateHelpers::showLowMicSignalAlert(deviceName);
    };
    orchestrator->onAccessibilityPermissionMissing = [weak] {
        if (auto self = weak.lock()) {
            self->promptForAccessibilityPermissions();
        }
    };
    orchestrator->onSecureInputBlockedPaste = [weak] {
        if (auto self = weak.lock()) {
            self->postQuietNotice("Auto-paste paused in password field",
                                  "Copied raw transcript to clipboard without applying replacements.");
        }
    };
    orchestrator->onMediaLibrariesMissing = [](const platform::MediaLibrariesFailure& failure) {
        AppDelegateHelpers::showMediaLibrariesMissingAlert(failure);
    };
    orchestrator->onTranscriptionError = [weak](const std::exception& error) {
        // The alert shows even once the application is going away.
        const bool openSettings = AppDelegateHelpers::showTranscriptionErrorAlert(error);
        // The alert runs a nested event loop and the delegate may go away while it is open, so the
        // pointer is locked only after the user has answered.
        if (auto self = weak.lock(); self && openSettings) {
            self->showSettings();
        }
    };
    // Started only once every callback is in place, so that an event raised early finds its
    // handler. The member is set after that: if the start throws, it stays null and a later call
    // builds a new orchestrator.
    orchestrator->start();
    transcriptionOrchestrator_ = std::move(orchestrator);
}

// There is no guard here as there is for the orchestrator and the hotkeys: a second call replaces
// the controller together with the callbacks set on it. announceDesktopLimits adds its own
// callback to this controller and skips that when there is none, so it has to run after this.
void AppDelegate::setupStatusBar() {
    statusBarController_ = std::make_unique<StatusBarController>();
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    statusBarController_->onPreferencesClicked = [weak] {
        if (auto self = weak.lock()) {
            self->showSettings();
        }
    };
    statusBarController_->onReplacementsClicked = [weak] {
        if (auto self = weak.lock()) {
            self->showReplacements();
        }
    };
    statusBarController_->onReprocessRecording = [weak] {
        if (auto self = weak.lock()) {
            self->showReprocessPicker();
        }
    };
    // A recording picked from the menu goes without a route, as in showReprocessPicker; only the
    // IPC request further down names one.
    statusBarController_->onReprocessURL = [weak](const std::filesystem::path& recording) {
        auto self = weak.lock();
        if (self && self->transcriptionOrchestrator_) {
            self->transcriptionOrchestrator_->reprocess(recording);
        }
    };
    // The application shows no log window; the controller never calls this.
    statusBarController_->showLogWindow = [] {};
    statusBarController_->onQuitClicked = [weak] {
        if (auto self = weak.lock()) {
            self->requestTermination();
        }
    };
    Logger::log("Status bar setup completed");
}

void AppDelegate::setupHotkey() {
    if (multiHotkeyManager_) return;  // registered for the onboarding's live test
    Logger::log("Setting up hotkeys...");
    multiHotkeyManager_ = MultiHotkeyManager::make(*settingsStore_, weak_from_this());
}

void AppDelegate::hotkeyTriggered(HotkeyAction action) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // A take needs the keys: a keyring that did not answer at start (still
    // locked then) is asked again, and the answer is taken while the take
    // records. Only a press that starts one may raise the unlock prompt: the
    // prompt takes the keyboard, which the paste of a take that stops needs.
    const bool starts = action == HotkeyAction::liveToggle
                            ? !(liveDictation_ && liveDictation_->isLiveDictationActive())
                            : !(transcriptionOrchestrator_ && transcriptionOrchestrator_->audioRecorder &&
                                transcriptionOrchestrator_->audioRecorder->isRecording());
    // This is worked out before the switch, which changes the state it depends on. A missing
    // controller, orchestrator or recorder counts as not running, so the first press after launch
    // may prompt, while a live press during an active live dictation passes never.
    settingsStore_->readUnreadSecrets(starts ? Keychain::Prompt::allowed : Keychain::Prompt::never);
    switch (action) {
        case HotkeyAction::liveToggle:
            Logger::log("Live hotkey triggered, toggling live dictation");
            // Built on the first live press; later presses find it in place, so the pointer is
            // never null below.
            setupLiveDictation();
            if (liveDictation_->isLiveDictationActive()) {
                liveDictation_->stopLiveDictation();
            } else {
                liveDictation_->startLiveDictation();
            }
            return;
        case HotkeyAction::recordToggle:
            Logger::log("Record hotkey triggered, toggling recording");
            if (transcriptionOrchestrator_) {
                transcriptionOrchestrator_->toggleRecording();
            }
            return;
    }
}

void AppDelegate::setupLiveDictation() {
    if (liveDictation_) {
        return;
    }
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The controller gets the store as a plain pointer, so the store must outlive it. The header
    // declares liveDictation_ after settingsStore_, so on destruction the delegate lets go of the
    // controller first.
    liveDictation_ = LiveDictationController::make({
        .settingsStore = settingsStore_.get(),
        .orchestrator = [weak]() -> std::shared_ptr<TranscriptionOrchestrator> {
            // Looked up on each call instead of captured once, so an orchestrator set up later is
            // still found; the returned shared pointer keeps it alive while the caller holds it.
            auto self = weak.lock();
            return self ? self->transcriptionOrchestrator_ : nullptr;
        },
        .updateBadgeState =
            [weak](StatusBadgeState state) {
                auto self = weak.lock();
                if (self && self->statusBarController_) {
                    self->statusBarController_->updateBadgeState(state);
                }
            },
    });
}

void AppDelegate::setupLocalIPCServer() {
    const auto& environment = *AppEnvironment::current();
    ipcSettingsMirror_ = IPCSettingsMirror::follow(*settingsStore_);
    auto handlers = LocalIPCWiring::makeHandlers({
        .application = std::static_pointer_cast<LocalIPCApplication>(shared_from_this()),
        .dictionaryStore = DictionaryStore::shared(),
        .settings = ipcSettingsMirror_,
        .mainQueue = &platform::MainQueue::shared(),
        .recordingsDirectory = AppDirectories::recordingsDirectory(),
    });
    try {
        auto server = LocalIPCServer::make({
            .socketURL = IPCProtocol::defaultSocketURL(environment.environment(), {.createParentDirectory = true}),
            .dictionaryStore = DictionaryStore::shared(),
            .handlers = std::move(handlers),
            .defaults = &platform::UserDefaults::standard(),
        });
        // The member is set only after a successful start. When making or starting the server
        // throws, the application goes on without one; the mirror and the handlers are built
        // outside the try, so a failure there reaches the caller.
        server->start();
        localIPCServer_ = std::move(server);
    } catch (const std::exception& error) {
        Logger::log(std::string("Failed to start LocalIPCServer: ") + error.what(), Logger::Level::warn);
    }
}

void AppDelegate::presentRequiredLocalSetupIfNeeded() {
    if (!settingsStore_->needsLocalRuntime() ||
        settingsStore_->localEngineAdapter.get() != LocalEngineAdapter::mlxWhisper) {
        return;
    }
    auto& controller = LocalSetupController::shared();
    // Refreshed first, so that the state read next is current and not left from an earlier check.
    controller.refresh();
    if (controller.state.get().kind() == LocalSetupController::State::Kind::ready) {
        return;
    }
    Logger::log(
        "Local transcription is configured but not verified; opening "
        "visible setup",
        Logger::Level::warn);
    // Queued, so the window opens after the present call has returned. The settings come up before
    // the preparation begins, and the preparation runs even if the delegate is gone by then,
    // because the controller is shared.
    platform::MainQueue::shared().async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->showSettings();
        }
        LocalSetupController::shared().prepareAndTest();
    });
}

void AppDelegate::promptForAccessibilityPermissions() { AppDelegateHelpers::promptForAccessibilityPermissions(); }

void AppDelegate::postQuietNotice(const std::string& title, const std::string& body) {
    // The desktop-entry hint below dereferences this identifier, so this check must stay ahead of
    // it.
    if (!AppInformation::bundleIdentifier()) {
        return;
    }
    // No actions, no sound; the answer (and a missing server) is not awaited.
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("suppress-sound"), true);
    hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(*AppInformation::bundleIdentifier()));
    // The order and the types must match the signature of Notify: 0u is unsigned and replaces no
    // earlier notice, and the signed -1 leaves the display time to the notification server.
    message << QStringLiteral("Sayloom") << 0u << QString() << QString::fromStdString(title)
            << QString::fromStdString(body) << QStringList() << hints << -1;
    QDBusConnection::sessionBus().send(message);
}

void AppDelegate::syncSettingsStore(const DictionaryDocument& document) {
    if (dictionaryIntegration_) {
        dictionaryIntegration_->syncSettingsStore(document);
    }
}

void AppDelegate::postAgentProposalNotification(const ProposalOutcome& outcome) {
    if (notificationCenter_) {
        AgentNotificationHandler::post(*notificationCenter_, outcome);
    }
}

void AppDelegate::setUpLocalEngine(const std::optional<std::string>& model) {
    LocalIPCWiring::setUpLocalEngine(*settingsStore_, model);
}

// The route is passed with the call, so the stored settings stay as they are. Any engine but
// proCloud is local, and the stored adapter then decides: mlxWhisper takes its own route, any
// other adapter takes the on-device one with the stored model size.
void AppDelegate::reprocess(const std::filesystem::path& recording, EngineChoice engine) {
    if (!transcriptionOrchestrator_) {
        return;
    }
    if (engine == EngineChoice::proCloud) {
        transcriptionOrchestrator_->reprocess(recording, TranscriptionRoute::relvane());
    } else if (settingsStore_->localEngineAdapter.get() == LocalEngineAdapter::mlxWhisper) {
        transcriptionOrchestrator_->reprocess(recording, TranscriptionRoute::mlxWhisper());
    } else {
        transcriptionOrchestrator_->reprocess(
            recording, TranscriptionRoute::onDeviceWhisper(
                           OnDeviceWhisperModelVariant::resolve(rawValue(settingsStore_->localModelSize.get()))));
    }
}

}  // namespace sayloom
