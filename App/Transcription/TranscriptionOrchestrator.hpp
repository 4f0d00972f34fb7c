#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/Environment.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Base/Signal.hpp"
#include "Local/ProcessorCheck.hpp"
#include "Media/MediaLibraries.hpp"
#include "RawValueEnum.hpp"
#include "Security/InputContextGuard.hpp"
#include "Transcription/StatusBadgeState.hpp"
#include "Transcription/TranscriptionHealthTracker.hpp"
#include "Transcription/TranscriptionRoute.hpp"
#include "TranscriptionAPI/AudioTranscriptionAPI.hpp"

namespace sayloom {

class AudioRecorder;
class ClipboardManager;
class FailedRecordingQueue;
class FeatureFlags;
class GroqAPI;
class LocalMLXTranscriber;
class OnDeviceWhisperTranscriber;
class ProgressiveLocalTranscriber;
class RelvaneAPI;
class SayloomCloudAPI;
class SettingsStore;
class TranscriptionHistoryStore;
namespace platform {
class AudioCaptureSystem;
class UserDefaults;
}  // namespace platform

/// Why a local run was started; it only names the run in its start line.
enum class LocalMLXContext { rescueAfterTimeout, dualModeRace, localOnly };

template <>
struct RawValues<LocalMLXContext> {
    static constexpr std::array cases{
        std::pair{LocalMLXContext::rescueAfterTimeout, std::string_view("rescueAfterTimeout")},
        std::pair{LocalMLXContext::dualModeRace, std::string_view("dualModeRace")},
        std::pair{LocalMLXContext::localOnly, std::string_view("localOnly")},
    };
};

/// The line that reports a progressive take's text: the seconds waited after
/// the stop with two decimals, and the text's length in characters (grapheme
/// clusters, as the user counts them), not in bytes.
std::string progressiveCompletionLine(std::chrono::duration<double> waitAfterStop, std::string_view text);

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
        /// Whether keystrokes may be synthesised (`mayTypeIntoOtherWindows`).
        std::function<bool()> accessibilityCheck = {};
        /// Stands in for the hosted client's `improveGrammar` once a client
        /// exists: the text, the retries and the completion (any queue).
        std::function<void(const std::string&, int, AudioTranscriptionAPI::Completion)> grammarCorrection = {};
        /// The variables the cloud clients are built from (the hosted API's
        /// keys, the DeepInfra keys, the makers' cloud address); nothing: the
        /// run's (`AppEnvironment`).
        std::optional<platform::EnvironmentMap> environment = std::nullopt;
        /// The hosted API's root address; nothing: its published host.
        std::optional<std::string> groqServiceRoot = std::nullopt;
        /// The gateway's origin; nothing: the built-in one.
        std::optional<std::string> relvaneBaseURL = std::nullopt;
        /// Whether this processor runs the local engines (never on Linux),
        /// handed to every local transcriber made here. Where it says no, a
        /// cloud route never turns to the local engine: no fallback after a
        /// refusal, no timed rescue; the cloud's own outcome stands.
        ProcessorCheck processor = {};
        /// Where the stored local-engine adapter and on-device variant are
        /// read; nothing: the application's standard domain.
        platform::UserDefaults* userDefaults = nullptr;
        /// The sound server's inputs: asked for microphone access at every
        /// `start()`, and the recorder made once access is granted captures
        /// from them; nothing: the platform's shared one.
        std::shared_ptr<platform::AudioCaptureSystem> captureSystem = nullptr;
        /// Where the configuration observer registers; nothing: the default
        /// centre.
        platform::NotificationCenter* notificationCenter = nullptr;
        /// Where a failed cloud run is queued in admin mode; nothing: the
        /// shared queue.
        FailedRecordingQueue* offlineQueue = nullptr;
        /// Stands in for the whole-file MLX engine (which refuses off Apple
        /// silicon): transcribes the file and calls the completion once, on
        /// any queue. Nothing: the real engine.
        std::function<void(const std::filesystem::path&, AudioTranscriptionAPI::Completion)> localMLXEngine = {};
    };

    /// The transcription of one file: the transcript or the error.
    using TranscriptionCompletion = AudioTranscriptionAPI::Completion;
    /// The file to upload and how much faster than the recording it plays.
    using PreprocessCompletion = std::function<void(std::filesystem::path processedURL, float sourceSpeed)>;

    /// The strict cloud strategy's time limit.
    static constexpr std::chrono::seconds cloudOnlyTimeout{45};
    /// How long the success badge shows before it is cleared.
    static constexpr std::chrono::seconds successBadgeDuration{2};
    /// The correction request's retries.
    static constexpr int correctionRetries = 3;
    /// How much faster than the recording the cloud routes upload it.
    static constexpr float cloudSpeedFactor = 1.5f;
    /// Attempts of the makers' cloud and of the hosted API for one file.
    static constexpr int sayloomCloudRetries = 2;
    static constexpr int groqRetries = 3;
    /// The base of the makers' cloud client's doubling retry delay.
    static constexpr std::chrono::milliseconds sayloomCloudRetryDelay{250};
    /// How long one whole-file MLX transcription may take.
    static constexpr std::chrono::seconds localTranscriptionTimeout{300};

    /// Builds the orchestrator over the one settings store; starts nothing.
    static std::shared_ptr<TranscriptionOrchestrator> make(std::shared_ptr<SettingsStore> settingsStore);
    static std::shared_ptr<TranscriptionOrchestrator> make(std::shared_ptr<SettingsStore> settingsStore,
                                                           Dependencies dependencies);

    TranscriptionOrchestrator(const TranscriptionOrchestrator&) = delete;
    TranscriptionOrchestrator& operator=(const TranscriptionOrchestrator&) = delete;

    ~TranscriptionOrchestrator();

    // Fields, in declaration order.
    std::shared_ptr<SettingsStore> settingsStore;
    /// Made once microphone access is granted.
    std::shared_ptr<AudioRecorder> audioRecorder;
    /// The hosted speech-to-text client, also the language-model correction.
    std::shared_ptr<GroqAPI> groqAPI;
    /// The gateway client.
    std::shared_ptr<RelvaneAPI> relvaneAPI;
    /// The makers' cloud client built for the last use.
    std::shared_ptr<SayloomCloudAPI> sayloomCloudAPI;
    /// The whole-file MLX engine, made on first use.
    std::shared_ptr<LocalMLXTranscriber> localTranscriber;
    /// The MLX engine that transcribes while the user speaks, built with the
    /// MLX runtime; its worker never becomes ready off Apple silicon.
    std::shared_ptr<ProgressiveLocalTranscriber> progressiveTranscriber;
    /// The on-device engine, made on first use.
    std::shared_ptr<OnDeviceWhisperTranscriber> onDeviceWhisperTranscriber;
    /// The current take is being fed to the progressive local engine.
    bool progressiveRunActive = false;
    /// The local engine id the MLX runtime was built for.
    std::optional<std::string> initializedLocalEngineID;
    /// The model variant the on-device engine was prepared for.
    std::optional<std::string> initializedOnDeviceWhisperVariant;
    /// The adaptive fallback mode's view of cloud health, for the
    /// orchestrator's lifetime.
    TranscriptionHealthTracker healthTracker;
    /// The configuration observer, registered by the first `start()`.
    std::optional<platform::NotificationCenter::Observation> transcriptionSettingsObserver;
    /// Follows the settings' Groq key, from the first `start()`.
    platform::Signal<const std::string&>::Connection groqKeyConnection;

    // Callbacks to the shell.
    std::function<void(StatusBadgeState)> onBadgeStateChanged;
    std::function<void()> onMicrophoneAccessDenied;
    /// With the input device's name.
    std::function<void(const std::string&)> onLowMicSignal;
    std::function<void(const std::exception&)> onTranscriptionError;
    std::function<void()> onAccessibilityPermissionMissing;
    std::function<void()> onSecureInputBlockedPaste;
    /// The audio libraries could not be loaded: called at the first take that
    /// fails for it, once for the orchestrator's lifetime (they cannot appear
    /// while the program runs, and every later take fails the same way).
    std::function<void(const platform::MediaLibrariesFailure&)> onMediaLibrariesMissing;
    bool mediaLibrariesMissingReported = false;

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

    // Recording control. Main queue.

    /// Asks for microphone access (the answer comes back on the main queue:
    /// granted makes a new recorder, replacing any earlier one; refused calls
    /// `onMicrophoneAccessDenied`), builds the hosted and gateway clients,
    /// runs `setupHealthTracker()` and, the first time only, observes the
    /// settings' transcription-configuration notification (each one runs
    /// `setupHealthTracker()`). May be called again; it registers no second
    /// observer.
    void start();

    /// The record hotkey: stops a running take, ignores the press while a take
    /// is starting or a stop is finishing ("Record hotkey ignored; microphone
    /// release already in progress"), else starts a take. Without a recorder
    /// (no access) nothing is recorded and the badge does not change.
    void toggleRecording();

    /// Hands a finished take to transcription: the progressive engine's text
    /// when this take was fed to it, else the standard pipeline (route and
    /// fallback mode of the current settings).
    void processAudio(const std::filesystem::path& url);

    /// Transcribes a saved recording again with the current settings. Anything
    /// but a regular file (a FIFO, a folder, nothing) is refused with one ERROR
    /// line, told without opening it; the file is opened off the main thread.
    void reprocess(const std::filesystem::path& url);

    /// Transcribes a saved recording again through `route`, bypassing the
    /// fallback mode: a cloud route runs strictly (45 s limit) on a copy sped
    /// up 1.5 times, a local route runs the local engine on the recording.
    void reprocess(const std::filesystem::path& url, const TranscriptionRoute& route);
    /// Whether `url` is a regular file (after links); logs why not.
    static bool isReprocessable(const std::filesystem::path& url);

    /// Copies the recovery threshold (at least 1) into the health tracker and
    /// brings the local runtimes in line with the settings: the MLX runtime
    /// and the on-device engine are built or released by the primary route,
    /// the fallback mode, `enableLocalFallback` and `needsLocalRuntime`.
    void setupHealthTracker();

    /// Whether the take about to start is fed to the progressive engine: the
    /// MLX route (or the "Local Only" fallback mode), a progressive engine,
    /// and its worker ready.
    bool shouldRunProgressively() const;

    /// Reports a failed run: ERROR line, the error badge, `onTranscriptionError`
    /// (which may run a modal loop), then the badge cleared 5 s after that
    /// call returned, on the scheduler.
    void handleTranscriptionError(const std::exception& error);

    // Routes.

    /// The route of the settings' texts (see `resolvePrimaryRoute` in
    /// TranscriptionRoute.hpp). Pure, any thread.
    static TranscriptionRoute resolvePrimaryRoute(std::string_view transcriptionMethod,
                                                  std::optional<std::string_view> localAdapter,
                                                  std::optional<std::string_view> onDeviceWhisperVariant);

    /// The route of the current settings, read afresh at every call (never
    /// cached): the transcription method, and the stored "localEngineAdapter"
    /// and on-device variant texts. Main queue.
    TranscriptionRoute currentPrimaryRoute() const;

    /// The local engine of every cloud-route fallback: always the MLX route,
    /// whatever the settings say. Main queue.
    TranscriptionRoute currentLocalFallbackRoute() const;

    /// The hallucination filter, then the disfluency filter when asked; ""
    /// when only whitespace is left after the first. Pure.
    static std::string sanitizeTranscript(std::string_view text, bool cleanDisfluencies);

    /// Has the language model correct `text` when a correction is enabled, the
    /// text is longer than 2 characters and a hosted client exists; calls
    /// `completion` exactly once on the main queue with the corrected text or
    /// `text` unchanged. Main queue. The pending answer does not keep the
    /// orchestrator alive.
    void applyPostProcessing(const std::string& text, std::function<void(std::string)> completion);

    // Cloud clients. Main queue.

    /// Builds the hosted client with the key `PARVOX_GROQ_API_KEY` when the
    /// environment has that variable (even empty), else the settings' key;
    /// the client adds the environment's keys itself. Stores the client in
    /// `groqAPI` ("GroqAPI ready"), or empties it when the client refuses for
    /// want of a usable key ("GroqAPI unavailable: …", ERROR); returns it.
    /// `settingsKey`: the settings' key about to take effect, nothing for
    /// the one in effect.
    std::shared_ptr<GroqAPI> refreshGroqAPI(std::optional<std::string> settingsKey = std::nullopt);

    /// A new gateway client with the first key found of each kind (hosted:
    /// the environment, the settings' "Groq" entry, the settings' key;
    /// DeepInfra: `PARVOX_DEEPINFRA_API_KEY`, `DEEPINFRA_API_KEY`, the
    /// "DeepInfra" entry; a variable or entry that is there counts even when
    /// empty), the settings' access token, provider and catalogue model, and
    /// the credential tools on; empty texts go as none. Nothing, with the line
    /// "Failed to initialize Relvane API: <error>" (ERROR), when the cloud
    /// catalogue is unreadable or lacks the selected model. Stores nothing.
    std::shared_ptr<RelvaneAPI> buildRelvaneAPI();

    /// A new makers' cloud client at `SAYLOOM_CLOUD_API_URL` (else the
    /// built-in address) with the settings' preset and access token as they
    /// are now. Never fails; stores nothing.
    std::shared_ptr<SayloomCloudAPI> buildSayloomCloudAPI();

    /// The transcriber of live dictation: with `useRelvane` a new makers'
    /// cloud client, stored in `sayloomCloudAPI`; otherwise `groqAPI`, built
    /// first when empty (nothing when no key is usable).
    std::shared_ptr<AudioTranscriptionAPI> activeLiveTranscriptionAPI(bool useRelvane);

    // Dispatch to the engines. Each is entered on the main queue and returns
    // at once; each transcription completion runs exactly once, on the main
    // queue, and never keeps the orchestrator alive.

    /// Writes a copy of the recording `cloudSpeedFactor` times as fast and
    /// passes it on with that factor; when no copy is made, the recording
    /// itself with 1.0 (a failed speed-up is logged ERROR "Local preprocessing
    /// failed: …"). Never fails. The completion runs on a background thread,
    /// never on the main queue: the recording is opened and read there, since
    /// opening a file may wait (a FIFO in its place waits for a writer). The copy the recorder sped
    /// up while the take recorded is claimed before this returns.
    void preprocessAudio(const std::filesystem::path& url, PreprocessCompletion completion);

    /// Transcribes `processedURL` with a new makers' cloud client (stored in
    /// `sayloomCloudAPI`), which speeds the audio up itself when the caller did
    /// not (`sourceSpeed` 1.0). A refusal that permits it is transcribed again
    /// from `originalURL` by the local MLX engine (never under "Cloud Only",
    /// nor once the orchestrator is gone, nor where the processor check says
    /// no local engine runs), whose result is delivered instead; every other
    /// outcome is delivered unchanged. Once `cancellation` (null: never) is
    /// cancelled, the request is cancelled and no local engine is started.
    void processAudioWithRelvane(const std::filesystem::path& originalURL, const std::filesystem::path& processedURL,
                                 float sourceSpeed, TranscriptionCompletion completion,
                                 std::shared_ptr<TranscriptionCancellation> cancellation = nullptr);

    /// Transcribes `processedURL` as it is with the hosted client (built first
    /// when `groqAPI` is empty) and delivers its outcome unchanged; without a
    /// usable key, `GroqError::missingAPIKey`. Once `cancellation` (null:
    /// never) is cancelled, the request is cancelled.
    void processAudioWithGroq(const std::filesystem::path& originalURL, const std::filesystem::path& processedURL,
                              float sourceSpeed, TranscriptionCompletion completion,
                              std::shared_ptr<TranscriptionCancellation> cancellation = nullptr);

    /// Whether a failure of the makers' cloud permits the local engine to
    /// try instead: only a `CloudAPIError`, by its flag, except that an
    /// unreadable file never does and a missing token or an unreadable
    /// reply always do. The fallback mode is not considered here. Pure.
    static bool permitsLocalFallback(const std::exception& error);

    /// Transcribes the recording itself with the on-device engine, made on
    /// first use (else switched to the resolved `variant`); reports the badge
    /// processing and logs the start and the elapsed time since `localStart`.
    /// The engine's outcome is delivered unchanged: off Apple silicon a clip
    /// with speech fails with `unsupportedHardware`.
    void processAudioWithOnDeviceWhisper(const std::filesystem::path& originalURL, const std::string& variant,
                                         std::chrono::steady_clock::time_point localStart, LocalMLXContext context,
                                         TranscriptionCompletion completion);

    /// Transcribes `processedURL` with the MLX engine, made on first use for
    /// the selected local engine and warmed up; reports the badge processing
    /// and logs the start and the elapsed time since `localStart`. The
    /// outcome is delivered unchanged: off Apple silicon the runtime's
    /// `unsupportedArchitecture`. `cloudStart` is not used.
    void processAudioWithLocalMLX(const std::filesystem::path& originalURL, const std::filesystem::path& processedURL,
                                  std::chrono::steady_clock::time_point cloudStart,
                                  std::chrono::steady_clock::time_point localStart, LocalMLXContext context,
                                  TranscriptionCompletion completion);

    /// The vocabulary of every on-device transcriber made here: the settings'
    /// terms while the orchestrator lives, the stored ones afterwards. Holds
    /// the orchestrator weakly. The provider may be called on any thread; off
    /// the main queue it waits there for the settings, which belong to it.
    std::function<std::vector<std::string>()> keywordsProvider();

    /// How long the error badge stays after the error was reported.
    static constexpr std::chrono::seconds errorBadgeDuration{5};

private:
    TranscriptionOrchestrator(std::shared_ptr<SettingsStore> settingsStore, Dependencies dependencies);

    void followGroqKey();
    void followGroqKeyTo(const std::string& settingsKey);
    /// What a refusal of the hosted client for want of a key leads to.
    enum class GroqRefusal {
        logged,
        /// Not logged while the keyring has not given the settings' key
        /// (and the environment's key does not decide): the client is made
        /// once it has.
        waitsForUnreadKey,
    };
    void makeGroqAPI(const std::string& settingsKey, GroqRefusal refusal);
    void waitForUnreadGroqKey();
    /// The hosted client's key: `PARVOX_GROQ_API_KEY` when the environment
    /// has it, else `settingsKey`.
    std::string groqKeyInEffect(const std::string& settingsKey) const;

    void startRecording();
    void stopRecording();
    void finishStop(std::optional<std::filesystem::path> url);
    void cancelProgressiveRun();

    // Strategies; each settles its run exactly once. One that gives up on the
    // cloud (the strict limit passed, or the local rescue answered first)
    // cancels the cloud's request at once.
    void runStandardPipeline(const std::filesystem::path& url, const std::optional<TranscriptionRoute>& routeOverride);
    void dispatchStrategy(const std::filesystem::path& originalURL, const std::filesystem::path& processedURL,
                          float sourceSpeed, const TranscriptionRoute& route);
    void processAudioLocalOnly(const std::filesystem::path& originalURL, const TranscriptionRoute& route);
    void processAudioStrictCloudOnly(const std::filesystem::path& originalURL,
                                     const std::filesystem::path& processedURL, float sourceSpeed,
                                     const TranscriptionRoute& route);
    void processAudioCloudOnly(const std::filesystem::path& originalURL, const std::filesystem::path& processedURL,
                               float sourceSpeed, const TranscriptionRoute& route);
    void startCloudDispatch(const TranscriptionRoute& route, const std::filesystem::path& originalURL,
                            const std::filesystem::path& processedURL, float sourceSpeed,
                            TranscriptionCompletion completion,
                            std::shared_ptr<TranscriptionCancellation> cancellation);
    /// A strategy gave up on the cloud: logs it and cancels the request.
    static void cancelCloudRequest(const std::string& service,
                                   const std::shared_ptr<TranscriptionCancellation>& cancellation);
    void finalizeTranscription(const TranscriptionResult& result, const std::filesystem::path& originalURL,
                               const std::filesystem::path& processedURL, const std::optional<std::string>& service);
    static void cleanupProcessedAudio(const std::filesystem::path& originalURL,
                                      const std::filesystem::path& processedURL);

    // Local runtimes.
    void setupMLXRuntime();
    void shutdownMLXRuntime();
    void prepareOnDeviceWhisperIfCached(const std::string& variant);
    void unloadOnDeviceWhisperRuntime();

    const platform::EnvironmentMap& environment() const;

    void deliver(const std::string& text, const std::string& service, const InputContextPolicy& policy);
    void reportBadge(StatusBadgeState state) const;

    // The key the hosted client was last made from; nothing before the
    // first time.
    std::optional<std::string> groqClientKey_;
    // Whether the hosted client waits for the keyring to give the key.
    bool groqKeyAwaited_ = false;
    Dependencies dependencies_;
};

}  // namespace sayloom
