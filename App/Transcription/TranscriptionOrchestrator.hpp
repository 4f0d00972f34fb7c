#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Base/Scheduler.hpp"
#include "Security/InputContextGuard.hpp"
#include "Shell/StatusBadgeState.hpp"
#include "Transcription/AudioTranscriptionAPI.hpp"

namespace sayloom {

class AudioRecorder;
class ClipboardManager;
class FeatureFlags;
class GroqAPI;
class RelvaneAPI;
class SettingsStore;
class TranscriptionHistoryStore;

/// The controller of dictation: one instance, owned by the application, used
/// only on the main queue (checked in the sanitizer build). It reports to the
/// shell through the callbacks below, which the shell sets once, right after
/// construction; each is always called on the main queue and skipped while
/// unset. Work it hands to other queues holds it weakly and does nothing once
/// it is gone.
///
/// This holds the transcript's success path: clean-up, the input-context
/// guard, the user's replacement rules, the optional language-model
/// correction, the repetition clean-up, the badge, the history and the
/// insertion into the focused window.
class TranscriptionOrchestrator : public std::enable_shared_from_this<TranscriptionOrchestrator> {
public:
    /// What the orchestrator works with; each unset member is the
    /// application's own. Tests hand in their time, flags, history, guard,
    /// clipboard and trust check.
    struct Dependencies {
        platform::Scheduler* scheduler = nullptr;
        FeatureFlags* featureFlags = nullptr;
        TranscriptionHistoryStore* historyStore = nullptr;
        /// The guard's answer for one insertion (`InputContextGuard::currentSystemPolicy`).
        std::function<InputContextPolicy(bool skipReplacementsInTerminals)> inputContextPolicy = {};
        ClipboardManager* clipboard = nullptr;
        /// Whether keystrokes may be synthesised (`AppDelegateHelpers::checkAccessibilityPermissions`).
        std::function<bool()> accessibilityCheck = {};
        /// Stands in for the hosted client's `improveGrammar` once a client
        /// exists: the text, the retries and the completion (any queue).
        std::function<void(const std::string&, int, AudioTranscriptionAPI::Completion)> grammarCorrection = {};
    };

    /// The strict cloud strategy's time limit.
    static constexpr std::chrono::seconds cloudOnlyTimeout{45};
    /// How long the success badge shows before it is cleared.
    static constexpr std::chrono::seconds successBadgeDuration{2};
    /// The correction request's retries.
    static constexpr int correctionRetries = 3;

    /// Builds the orchestrator over the one settings store; starts nothing.
    static std::shared_ptr<TranscriptionOrchestrator> make(std::shared_ptr<SettingsStore> settingsStore);
    static std::shared_ptr<TranscriptionOrchestrator> make(std::shared_ptr<SettingsStore> settingsStore,
                                                           Dependencies dependencies);

    TranscriptionOrchestrator(const TranscriptionOrchestrator&) = delete;
    TranscriptionOrchestrator& operator=(const TranscriptionOrchestrator&) = delete;

    // Fields, in declaration order.
    std::shared_ptr<SettingsStore> settingsStore;
    /// Made once microphone access is granted.
    std::shared_ptr<AudioRecorder> audioRecorder;
    /// The hosted speech-to-text client, also the language-model correction.
    std::shared_ptr<GroqAPI> groqAPI;
    /// The gateway client.
    std::shared_ptr<RelvaneAPI> relvaneAPI;
    /// The current take is being fed to the progressive local engine.
    bool progressiveRunActive = false;
    /// The local engine id the MLX runtime was built for.
    std::optional<std::string> initializedLocalEngineID;
    /// The model variant the on-device engine was prepared for.
    std::optional<std::string> initializedOnDeviceWhisperVariant;

    // Callbacks to the shell.
    std::function<void(StatusBadgeState)> onBadgeStateChanged;
    std::function<void()> onMicrophoneAccessDenied;
    /// With the input device's name.
    std::function<void(const std::string&)> onLowMicSignal;
    std::function<void(const std::exception&)> onTranscriptionError;
    std::function<void()> onAccessibilityPermissionMissing;
    std::function<void()> onSecureInputBlockedPaste;

    /// Delivers a transcript that `service` made ("Groq", "Local MLX" …; it
    /// names the history entry). Main queue. Runs synchronously unless a
    /// correction is asked for; then the rest follows its answer on the main
    /// queue, and nothing at all happens if the orchestrator is gone by then.
    /// A delivered transcript shows the success badge, is recorded in the
    /// history (admin mode with the history flag, and never while another
    /// program holds the keyboard: the history is served to other programs),
    /// lands on the clipboard and, where allowed, is pasted; the badge is
    /// cleared `successBadgeDuration` later. A transcript that cleans to
    /// nothing only clears the badge.
    void handleSuccessfulTranscription(const std::string& text, const std::string& service);

    /// The hallucination filter, then the disfluency filter when asked; ""
    /// when only whitespace is left after the first. Pure.
    static std::string sanitizeTranscript(std::string_view text, bool cleanDisfluencies);

    /// Has the language model correct `text` when a correction is enabled, the
    /// text is longer than 2 characters and a hosted client exists; calls
    /// `completion` exactly once on the main queue with the corrected text or
    /// `text` unchanged. Main queue. The pending answer does not keep the
    /// orchestrator alive.
    void applyPostProcessing(const std::string& text, std::function<void(std::string)> completion);

private:
    TranscriptionOrchestrator(std::shared_ptr<SettingsStore> settingsStore, Dependencies dependencies);

    void deliver(const std::string& text, const std::string& service, const InputContextPolicy& policy);
    void reportBadge(StatusBadgeState state) const;

    Dependencies dependencies_;
};

}  // namespace sayloom
