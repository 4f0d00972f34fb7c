// The orchestrator's recording control and strategies: starting and stopping
// a take, handing it to the standard pipeline, and settling each run exactly
// once (local only, strict cloud, or cloud with a timed local rescue).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "Audio/AudioRecorder.hpp"
#include "Audio/TakeSpeedUpCopy.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Cloud/RelvaneAPI.hpp"
#include "Local/ProgressiveLocalTranscriber.hpp"
#include "Logging/Logger.hpp"
#include "Media/AudioCapture.hpp"
#include "Media/MediaLibraries.hpp"
#include "Settings/FeatureFlags.hpp"
#include "Settings/SettingsConstants.hpp"
#include "Settings/SettingsStore.hpp"
#include "Transcription/RescueSettlement.hpp"
#include "Transcription/TranscriptionCompletionGate.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"
#include "TranscriptionAPI/FailedRecordingQueue.hpp"

namespace sayloom {

std::string progressiveCompletionLine(std::chrono::duration<double> waitAfterStop, std::string_view text) {
    char waitText[48];
    std::snprintf(waitText, sizeof waitText, "waitAfterStop=%.2fs", waitAfterStop.count());
    return std::string("Progressive local transcription complete ") + waitText +
           " chars=" + std::to_string(platform::unicode::graphemeCount(text));
}

namespace {

/// The service that names a progressive take's transcript.
constexpr const char* progressiveService = "MLX Whisper (Local)";

std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

/// A Double in its default decimal form: 15 prints as 15.0.
std::string decimalText(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%g", value);
    std::string out = text;
    // "%g" drops the fraction of a whole number, so 15 arrives as "15" and gains ".0", while 2.5
    // stays as it is. The "e" keeps exponent forms such as "1e+06" untouched, and the "n" does the
    // same for "inf" and "nan".
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

bool isCloudRoute(const TranscriptionRoute& route) { return !route.isLocal(); }

}  // namespace

TranscriptionOrchestrator::~TranscriptionOrchestrator() = default;

// --- start-up -----------------------------------------------------------------------

void TranscriptionOrchestrator::start() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The check opens the default source, which may wait on the sound server:
    // never on the main queue.
    auto captureSystem =
        dependencies_.captureSystem ? dependencies_.captureSystem : platform::AudioCaptureSystem::shared();
    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    platform::DispatchQueue::global().async([captureSystem, weakSelf] {
        captureSystem->requestAccess([weakSelf](bool granted) {
            platform::MainQueue::shared().async([weakSelf, granted] {
                if (granted) {
                    Logger::log("Microphone access granted");
                    if (auto self = weakSelf.lock()) {
                        // The recorder exists only once access is granted, and this runs later
                        // than start() itself. Until then audioRecorder is null, which is why the
                        // take's methods check it before each use.
                        self->audioRecorder = AudioRecorder::create({
                            .captureSystem = self->dependencies_.captureSystem,
                            .scheduler = self->dependencies_.scheduler,
                            .mainQueue = &platform::MainQueue::shared(),
                        });
                    }
                } else {
                    Logger::log("Microphone access denied");
                    if (auto self = weakSelf.lock())
                        if (self->onMicrophoneAccessDenied) self->onMicrophoneAccessDenied();
                }
            });
        });
    });

    // A connected subscription means start() has run before. Following the key a second time would
    // register a second set of callbacks, so a repeated start only makes the client anew.
    if (groqKeyConnection.connected()) {
        refreshGroqAPI();
    } else {
        followGroqKey();
    }
    relvaneAPI = buildRelvaneAPI();
    setupHealthTracker();

    // Registered once, however often start() runs, so one settings change does not rebuild the
    // runtimes several times. The observer is called on the main queue, as setupHealthTracker
    // requires.
    if (!transcriptionSettingsObserver) {
        auto& center = dependencies_.notificationCenter ? *dependencies_.notificationCenter
                                                        : platform::NotificationCenter::defaultCenter();
        transcriptionSettingsObserver =
            center.addObserver(SettingsStore::transcriptionConfigurationChanged, &platform::MainQueue::shared(),
                               [weakSelf](const platform::Notification&) {
                                   if (auto self = weakSelf.lock()) self->setupHealthTracker();
                               });
    }
}

// Brings the local engines in line with the settings, at the start and after each change of the
// transcription configuration. At most one of the two runtimes is kept: each branch lets go of the
// other before it sets up its own. Repeated calls are cheap, because the setup methods skip an
// unchanged engine or variant.
void TranscriptionOrchestrator::setupHealthTracker() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // A threshold below one would make a single cloud win end dual mode.
    healthTracker.recoveryThreshold =
        static_cast<int>(std::max<std::int64_t>(1, settingsStore->dualModeRecoveryThreshold.get()));

    const TranscriptionRoute route = currentPrimaryRoute();
    switch (route.kind()) {
        case TranscriptionRoute::Kind::mlxWhisper:
            unloadOnDeviceWhisperRuntime();
            setupMLXRuntime();
            return;
        case TranscriptionRoute::Kind::onDeviceWhisper:
            shutdownMLXRuntime();
            prepareOnDeviceWhisperIfCached(*route.onDeviceVariant());
            return;
        case TranscriptionRoute::Kind::relvane:
        case TranscriptionRoute::Kind::groq: break;
    }
    // On a cloud route a local engine is kept loaded only as a standby. Local-only mode always
    // wants it, cloud-only mode does not, and any other mode leaves it to the enableLocalFallback
    // setting.
    bool standbyWanted = false;
    if (settingsStore->fallbackMode.get() == FallbackMode::cloudOnly)
        standbyWanted = false;
    else if (settingsStore->fallbackMode.get() == FallbackMode::localOnly)
        standbyWanted = true;
    else
        standbyWanted = settingsStore->enableLocalFallback.get();
    // needsLocalRuntime can ask for the engine even where the fallback mode does not, so
    // cloud-only mode alone does not prove that the runtime gets shut down.
    if (standbyWanted || settingsStore->needsLocalRuntime()) {
        unloadOnDeviceWhisperRuntime();
        setupMLXRuntime();
    } else {
        shutdownMLXRuntime();
        unloadOnDeviceWhisperRuntime();
    }
}

// --- the take -----------------------------------------------------------------------

void TranscriptionOrchestrator::toggleRecording() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The order matters: a running take is stopped, a recorder still letting go of the microphone
    // makes the press count for nothing, and only an idle one starts a take. A missing recorder
    // also leads to startRecording, which then returns before recording.
    if (audioRecorder && audioRecorder->isRecording()) {
        stopRecording();
    } else if (audioRecorder && audioRecorder->isBusy()) {
        Logger::log("Record hotkey ignored; microphone release already in progress");
    } else {
        startRecording();
    }
}

// Settles how the take will be transcribed before the microphone opens: fed to the progressive
// worker while the user speaks, or recorded whole and handled after the stop. The tap and the copy
// speed are set on the recorder before it starts, so they hold from the first buffer.
void TranscriptionOrchestrator::startRecording() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const TranscriptionRoute route = currentPrimaryRoute();
    if (route.kind() == TranscriptionRoute::Kind::relvane) {
        relvaneAPI = buildRelvaneAPI();
        // The gateway's token and keys are fetched while the user speaks.
        if (relvaneAPI) relvaneAPI->prepareCredentials();
    }

    if (shouldRunProgressively() && progressiveTranscriber) {
        progressiveTranscriber->beginRecording();
        if (audioRecorder) {
            // The tap holds the engine weakly, so it does not keep a replaced engine alive.
            // Buffers that arrive after the engine has gone are dropped.
            std::weak_ptr<ProgressiveLocalTranscriber> weakEngine = progressiveTranscriber;
            // Runs on the recorder's writer queue and touches only the engine.
            audioRecorder->setProgressiveTap([weakEngine](const platform::SampleBufferRef& buffer) {
                if (auto engine = weakEngine.lock(); engine && buffer) engine->append(*buffer);
            });
        }
        // processAudio reads this flag at the stop to choose between finishing the progressive run
        // and starting the standard pipeline.
        progressiveRunActive = true;
        Logger::log("Progressive local transcription armed for this take");
    } else {
        // A tap left over from an earlier take would go on feeding an engine that is not in use
        // for this one.
        if (audioRecorder) audioRecorder->setProgressiveTap({});
        progressiveRunActive = false;
        const bool mlxTake = route.kind() == TranscriptionRoute::Kind::mlxWhisper ||
                             settingsStore->fallbackMode.get() == FallbackMode::localOnly;
        if (mlxTake && progressiveTranscriber) {
            Logger::log(
                "Local worker not resident; this take uses the whole-file path, restarting the worker for "
                "the next one",
                Logger::Level::warn);
            // The warm-up is too late for this take, whose path is already chosen. A worker that
            // is ready by the next start is picked up there by shouldRunProgressively.
            progressiveTranscriber->warmup();
        }
    }

    if (!audioRecorder) return;
    // The cloud's upload copy is sped up while the user speaks, for the route
    // and fallback mode as they are now; the stop discards it when the
    // pipeline does not ask for it.
    const bool cloudTake =
        !progressiveRunActive && !route.isLocal() && settingsStore->fallbackMode.get() != FallbackMode::localOnly;
    // An empty value is set too, not just skipped, so that a speed asked for by an earlier cloud
    // take does not carry over to a local one.
    audioRecorder->setSpedUpCopySpeed(cloudTake ? std::optional<float>(cloudSpeedFactor) : std::nullopt);
    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    audioRecorder->startRecording([weakSelf](bool started) {
        platform::MainQueue::shared().async([weakSelf, started] {
            auto self = weakSelf.lock();
            if (!self) return;
            if (started) {
                // The answer reaches the main queue some time after the recorder gave it. If the
                // take has been stopped in between, the recording badge would overwrite the one
                // the stop has set.
                if (self->audioRecorder && self->audioRecorder->isRecording()) {
                    Logger::log("Recording started successfully");
                    self->reportBadge(StatusBadgeState::recording);
                }
                return;
            }
            // Another take or a stop owns the microphone: not this press's failure.
            if (self->audioRecorder && self->audioRecorder->isBusy()) return;
            Logger::log("Failed to start recording");
            self->reportBadge(StatusBadgeState::error);
            // Without its audio libraries no take can start: the badge alone
            // would not say why, and an alert at every press would say it too often.
            if (const auto missing = platform::mediaLibrariesFailure();
                missing && !self->mediaLibrariesMissingReported && self->onMediaLibrariesMissing) {
                // Set only when a handler is there to be told, so a failure met before the shell
                // has connected its handler is still reported at a later press.
                self->mediaLibrariesMissingReported = true;
                self->onMediaLibrariesMissing(*missing);
            }
        });
    });
}

void TranscriptionOrchestrator::stopRecording() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (audioRecorder) audioRecorder->setProgressiveTap({});
    reportBadge(StatusBadgeState::processing);
    if (!audioRecorder) return;
    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    // The recorder answers in its own time, and the work goes on in finishStop on the main queue.
    // If the orchestrator has gone by then, the result is dropped.
    audioRecorder->stopRecording([weakSelf](std::optional<std::filesystem::path> url) {
        platform::MainQueue::shared().async([weakSelf, url = std::move(url)] {
            if (auto self = weakSelf.lock()) self->finishStop(url);
        });
    });
}

// For takes that will not be transcribed. Clearing the flag matters as much as stopping the
// engine: left set, it would send the next file given to processAudio into a run that no longer
// exists.
void TranscriptionOrchestrator::cancelProgressiveRun() {
    if (progressiveTranscriber) progressiveTranscriber->cancel();
    progressiveRunActive = false;
}

// Decides what becomes of a stopped take. No file, or a peak below the silence threshold, ends it
// with the error badge and cancels the progressive run; anything else goes on to processAudio.
void TranscriptionOrchestrator::finishStop(std::optional<std::filesystem::path> url) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (!url) {
        Logger::log("Failed to stop recording or no audio file produced");
        cancelProgressiveRun();
        reportBadge(StatusBadgeState::error);
        return;
    }
    if (audioRecorder && audioRecorder->lastPeakLevel() < AudioRecorder::silenceThreshold) {
        const std::string inputName = audioRecorder->currentInputName();
        Logger::log(
            "Near-silent recording from input '" + inputName + "' \u2014 skipping transcription to avoid hallucination",
            Logger::Level::error);
        cancelProgressiveRun();
        // This path never reaches the pipeline, which would have claimed the copy, so the copy has
        // to be let go here.
        TakeSpeedUpCopy::discardOffered(*url);
        reportBadge(StatusBadgeState::error);
        if (onLowMicSignal) onLowMicSignal(inputName);
        return;
    }
    Logger::log("Recording stopped, processing audio file: " + fileName(*url));
    reportBadge(StatusBadgeState::processing);
    // Must come before the discard below. On a cloud route preprocessAudio claims the sped-up copy
    // within this very call, before its slower work goes to another queue.
    processAudio(*url);
    // The pipeline has claimed the take's sped-up copy by now if it wanted
    // it; one it did not ask for (the route or the fallback mode changed
    // during the take) goes.
    TakeSpeedUpCopy::discardOffered(*url);
}

// Finishes the progressive run when one is active and otherwise hands the file to the standard
// pipeline. A progressive run that yields nothing usable ends in the standard pipeline too, so the
// recording is not lost with it.
void TranscriptionOrchestrator::processAudio(const std::filesystem::path& url) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Processing audio file: " + fileName(url));
    if (!progressiveRunActive || !progressiveTranscriber) {
        runStandardPipeline(url, std::nullopt);
        return;
    }
    // Cleared before the engine is asked to finish, because its answer comes later and a new take
    // may set the flag for itself in the meantime.
    progressiveRunActive = false;
    const auto stoppedAt = std::chrono::steady_clock::now();
    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    std::weak_ptr<ProgressiveLocalTranscriber> weakEngine = progressiveTranscriber;
    progressiveTranscriber->finishRecording([weakSelf, weakEngine, url, stoppedAt](std::optional<std::string> text) {
        // Read on the chunk queue, where the engine settles it.
        const auto engine = weakEngine.lock();
        // Has to be read here and carried along as a plain value: by the time the main queue runs
        // the block, the engine may have begun another take or be gone. An engine already gone
        // counts as not silent, which leads to the whole-file path.
        const bool silent = engine && engine->didSkipAllAsSilence();
        platform::MainQueue::shared().async([weakSelf, url, stoppedAt, text = std::move(text), silent] {
            auto self = weakSelf.lock();
            if (!self) return;
            // An empty text is no success. It means silence if the engine skipped every chunk as
            // such, and then the badge is simply cleared; without that, a missing or empty text is
            // taken as a failed run and the whole file is transcribed.
            if (text && !text->empty()) {
                Logger::log(progressiveCompletionLine(std::chrono::steady_clock::now() - stoppedAt, *text));
                self->handleSuccessfulTranscription(*text, progressiveService);
            } else if (silent) {
                Logger::log("No speech in this take; nothing transcribed");
                self->reportBadge(StatusBadgeState::none);
            } else {
                Logger::log("Progressive transcription unavailable; using whole-file local path", Logger::Level::warn);
                self->runStandardPipeline(url, std::nullopt);
            }
        });
    });
}

bool TranscriptionOrchestrator::isReprocessable(const std::filesystem::path& url) {
    // Told by the file's status, which opens nothing: opening a FIFO would
    // wait for a writer, on whichever thread did it.
    const auto status = platform::fileStatus(url);
    if (status && status->type == platform::FileStatus::Type::regular) return true;
    Logger::log("Cannot reprocess " + fileName(url) + ": " + (status ? "not a regular file" : "no such file"),
                Logger::Level::error);
    return false;
}

void TranscriptionOrchestrator::reprocess(const std::filesystem::path& url) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (!isReprocessable(url)) return;
    Logger::log("Reprocessing recording: " + fileName(url));
    reportBadge(StatusBadgeState::processing);
    if (progressiveRunActive && progressiveTranscriber) {
        processAudio(url);
        return;
    }
    Logger::log("Processing audio file: " + fileName(url));
    runStandardPipeline(url, std::nullopt);
}

// The given route takes the place of the one in the settings, and a progressive run is never
// joined: the file goes straight to the standard pipeline.
void TranscriptionOrchestrator::reprocess(const std::filesystem::path& url, const TranscriptionRoute& route) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (!isReprocessable(url)) return;
    Logger::log("Reprocessing recording " + fileName(url) + " via " + routeServiceName(route));
    reportBadge(StatusBadgeState::processing);
    runStandardPipeline(url, route);
}

// --- strategies ---------------------------------------------------------------------

void TranscriptionOrchestrator::runStandardPipeline(const std::filesystem::path& url,
                                                    const std::optional<TranscriptionRoute>& routeOverride) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    // A route asked for by name is followed whatever the fallback mode says. A local one starts at
    // once, and a cloud one goes through the speed-up and then to the strict strategy, without the
    // timed rescue.
    if (routeOverride) {
        if (routeOverride->isLocal()) {
            processAudioLocalOnly(url, *routeOverride);
            return;
        }
        // Copied because the override is a reference to the caller's value, which may be gone when
        // the speed-up answers.
        const TranscriptionRoute route = *routeOverride;
        preprocessAudio(url, [weakSelf, url, route](std::filesystem::path processedURL, float sourceSpeed) {
            // The speed-up answers from a queue of its own, while the strategies assert the main
            // thread. The speed comes along as 1.0 when `processedURL` is still the original, so
            // the cloud client can tell whether the audio was sped up.
            platform::MainQueue::shared().async([weakSelf, url, route, processedURL, sourceSpeed] {
                if (auto self = weakSelf.lock())
                    self->processAudioStrictCloudOnly(url, processedURL, sourceSpeed, route);
            });
        });
        return;
    }

    const TranscriptionRoute route = currentPrimaryRoute();
    if (route.isLocal()) {
        processAudioLocalOnly(url, route);
        return;
    }
    if (settingsStore->fallbackMode.get() == FallbackMode::localOnly) {
        // The local engine hears the recording as captured, so the speed-up is left out. The
        // original stands in for the processed file, with a speed of 1.0.
        dispatchStrategy(url, url, 1.0f, route);
        return;
    }
    preprocessAudio(url, [weakSelf, url, route](std::filesystem::path processedURL, float sourceSpeed) {
        platform::MainQueue::shared().async([weakSelf, url, route, processedURL, sourceSpeed] {
            if (auto self = weakSelf.lock()) self->dispatchStrategy(url, processedURL, sourceSpeed, route);
        });
    });
}

void TranscriptionOrchestrator::dispatchStrategy(const std::filesystem::path& originalURL,
                                                 const std::filesystem::path& processedURL, float sourceSpeed,
                                                 const TranscriptionRoute& route) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Read again: a change made while the copy was being sped up counts.
    const std::string mode = settingsStore->fallbackMode.get();
    if (mode == FallbackMode::cloudOnly) {
        processAudioStrictCloudOnly(originalURL, processedURL, sourceSpeed, route);
    } else if (mode == FallbackMode::localOnly) {
        processAudioLocalOnly(originalURL, currentLocalFallbackRoute());
    } else {
        // The health tracker never leaves cloud-only mode here, so the
        // adaptive mode is always the cloud with a timed local rescue.
        processAudioCloudOnly(originalURL, processedURL, sourceSpeed, route);
    }
}

// Runs the take on a local engine and reports straight to the success or error handler. It does
// not pass through finalizeTranscription: there is no copy of its own to remove, and a failed
// local run is not put in the offline queue.
void TranscriptionOrchestrator::processAudioLocalOnly(const std::filesystem::path& originalURL,
                                                      const TranscriptionRoute& requested) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // A cloud route can arrive here when the fallback mode asks for local work only, and it is
    // then exchanged for the local fallback route. The service name is taken after the exchange,
    // so the transcript carries the engine that really ran.
    const TranscriptionRoute route = isCloudRoute(requested) ? currentLocalFallbackRoute() : requested;
    const std::string service = routeServiceName(route);
    Logger::log("Local route active \u2014 using " + service);
    const auto now = std::chrono::steady_clock::now();
    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    auto completion = [weakSelf, service](TranscriptionResult result) {
        platform::MainQueue::shared().async([weakSelf, service, result = std::move(result)] {
            auto self = weakSelf.lock();
            if (!self) return;
            if (result.succeeded())
                self->handleSuccessfulTranscription(result.text(), service);
            else
                self->handleTranscriptionError(*result.error());
        });
    };
    // An on-device route is expected to carry its variant, which is read here without a check. For
    // the MLX engine the original path and the start time are each given twice, as no cloud stage
    // came before.
    if (route.kind() == TranscriptionRoute::Kind::onDeviceWhisper)
        processAudioWithOnDeviceWhisper(originalURL, *route.onDeviceVariant(), now, LocalMLXContext::localOnly,
                                        std::move(completion));
    else
        processAudioWithLocalMLX(originalURL, originalURL, now, now, LocalMLXContext::localOnly, std::move(completion));
}

// Expects a cloud route: whatever is not relvane goes to Groq, and a local route would too. The
// callers have already sent local routes elsewhere.
void TranscriptionOrchestrator::startCloudDispatch(const TranscriptionRoute& route,
                                                   const std::filesystem::path& originalURL,
                                                   const std::filesystem::path& processedURL, float sourceSpeed,
                                                   TranscriptionCompletion completion,
                                                   std::shared_ptr<TranscriptionCancellation> cancellation) {
    if (route.kind() == TranscriptionRoute::Kind::relvane)
        processAudioWithRelvane(originalURL, processedURL, sourceSpeed, std::move(completion), std::move(cancellation));
    else
        processAudioWithGroq(originalURL, processedURL, sourceSpeed, std::move(completion), std::move(cancellation));
}

// Uses nothing of the orchestrator, so the settlement callbacks can call it even after the
// orchestrator has gone.
void TranscriptionOrchestrator::cancelCloudRequest(const std::string& service,
                                                   const std::shared_ptr<TranscriptionCancellation>& cancellation) {
    Logger::log("Cancelling the " + service + " request given up on", Logger::Level::warn);
    cancellation->cancel();
}

// Runs the cloud request under a fixed time limit. The runner's completion is given either the
// request's result or a timeout error, and both end in finalizeTranscription.
void TranscriptionOrchestrator::processAudioStrictCloudOnly(const std::filesystem::path& originalURL,
                                                            const std::filesystem::path& processedURL,
                                                            float sourceSpeed, const TranscriptionRoute& route) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const std::string service = routeServiceName(route);
    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    // Once the limit has given up on the cloud, its request is cancelled
    // rather than left running.
    auto cancellation = TranscriptionCancellation::make();
    CloudOnlyTranscriptionRunner::run(
        {
            .service = service,
            .timeout = cloudOnlyTimeout,
            .callbackQueue = platform::MainQueue::shared(),
            .completion =
                [weakSelf, service, originalURL, processedURL, cancellation](TranscriptionResult result) {
                    // Comes before the orchestrator is locked, so a request that ran out of time
                    // is cancelled even when nobody is left to take its result. Any other result
                    // means the request has answered, and there is nothing to cancel.
                    if (result.errorAs<TranscriptionTimeoutError>()) cancelCloudRequest(service, cancellation);
                    auto self = weakSelf.lock();
                    if (!self) return;
                    Logger::log("Cloud Only " + service + " operation settled; finalizing result");
                    self->finalizeTranscription(result, originalURL, processedURL, service);
                },
            .scheduler = dependencies_.scheduler,
        },
        [weakSelf, route, originalURL, processedURL, sourceSpeed, cancellation](TranscriptionCompletion callback) {
            // A gone orchestrator starts nothing; the gate still times out.
            if (auto self = weakSelf.lock())
                self->startCloudDispatch(route, originalURL, processedURL, sourceSpeed, std::move(callback),
                                         cancellation);
        });
}

// Starts the cloud request and a timer side by side. If the timer runs out first, the local engine
// starts as well while the cloud request goes on, and both offer their results to one shared
// settlement, so that the take is finalized once. With a limit of 10 seconds, an answer after 4
// cancels the timer and no local run starts.
void TranscriptionOrchestrator::processAudioCloudOnly(const std::filesystem::path& originalURL,
                                                      const std::filesystem::path& processedURL, float sourceSpeed,
                                                      const TranscriptionRoute& route) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const double fallbackTimeout = settingsStore->fallbackTimeoutSeconds.get();
    const auto cloudStart = std::chrono::steady_clock::now();
    const TranscriptionRoute localRoute = currentLocalFallbackRoute();
    const std::string localService = routeServiceName(localRoute);
    const std::string cloudService = routeServiceName(route);
    auto settlement = std::make_shared<RescueSettlement>();
    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    // A rescue that wins gives up on the cloud, whose request is then
    // cancelled rather than left running. Main queue only.
    auto cancellation = TranscriptionCancellation::make();
    // Shared by the timer's and the cloud's callbacks. Both run on the main queue, so a plain bool
    // needs no lock.
    auto cloudAnswered = std::make_shared<bool>(false);

    // Decides under the settlement's lock, finalizes after it: finalizing may
    // run a modal loop that delivers the other side's result on this thread.
    auto settle = [weakSelf, settlement, originalURL, processedURL, cancellation, cloudAnswered, cloudService](
                      TranscriptionResult result, RescueSettlement::Side side, const std::string& sourceName) {
        // Noted before the offer and whatever the result, a failure included. A cloud request that
        // has answered is then never cancelled below, even when the outcome goes to the local
        // side.
        if (side == RescueSettlement::Side::cloud) *cloudAnswered = true;
        auto outcome = settlement->offer(std::move(result), side, sourceName);
        // Without an outcome this result finalizes nothing. With one, the outcome's own result and
        // service are used rather than the arguments, since the settlement holds what both sides
        // have offered.
        if (!outcome) return;
        if (!*cloudAnswered) cancelCloudRequest(cloudService, cancellation);
        if (auto self = weakSelf.lock())
            self->finalizeTranscription(outcome->result, originalURL, processedURL, outcome->service);
    };

    // Scheduled before the cloud request starts, because the cloud's callback needs the handle to
    // cancel it. The handle is shared since that callback outlives this method.
    const auto timer = std::make_shared<platform::Scheduler::Handle>(dependencies_.scheduler->schedule(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(fallbackTimeout)),
        platform::MainQueue::shared(),
        [weakSelf, settlement, settle, originalURL, cloudStart, fallbackTimeout, localService] {
            auto self = weakSelf.lock();
            if (!self) return;
            // Noted as soon as the limit passes, whether or not a local engine can take over.
            self->healthTracker.lastCloudWasSlow = true;
            // A rescue that cannot run would only put its refusal in place of
            // the cloud's own answer.
            if (!self->dependencies_.processor.isAppleSilicon()) {
                Logger::log("Cloud-only timeout (" + decimalText(fallbackTimeout) +
                                "s) \u2014 no local engine runs on this processor; waiting for the cloud",
                            Logger::Level::warn);
                // The settlement has not been told of a local run, so the cloud's answer remains
                // the only one to expect, and it still arrives through the callback below.
                return;
            }
            // Has to come before the engine is started: from here on the settlement must reckon
            // with a second result, even if the cloud fails while the local run is still working.
            settlement->markLocalStarted();
            Logger::log("Cloud-only timeout (" + decimalText(fallbackTimeout) + "s) \u2014 starting " + localService +
                            " fallback",
                        Logger::Level::warn);
            // The rescue hears the recording as captured, never the sped-up copy.
            self->processAudioWithLocalMLX(originalURL, originalURL, cloudStart, std::chrono::steady_clock::now(),
                                           LocalMLXContext::rescueAfterTimeout,
                                           [settle, localService](TranscriptionResult result) {
                                               settle(std::move(result), RescueSettlement::Side::local, localService);
                                           });
        }));

    startCloudDispatch(
        route, originalURL, processedURL, sourceSpeed,
        [timer, settle, cloudService](TranscriptionResult result) {
            // Any answer stops the timer, a failure too, so a cloud that fails before the limit
            // does not set off the timed rescue. If the timer has already fired, the settlement
            // decides between the two sides.
            timer->cancel();
            settle(std::move(result), RescueSettlement::Side::cloud, cloudService);
        },
        cancellation);
}

// The common end of the cloud strategies, the rescue included: it removes the sped-up copy, then
// passes on the transcript or deals with the failure.
void TranscriptionOrchestrator::finalizeTranscription(const TranscriptionResult& result,
                                                      const std::filesystem::path& originalURL,
                                                      const std::filesystem::path& processedURL,
                                                      const std::optional<std::string>& service) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Finalizing transcription result from " + service.value_or("unknown service"));
    cleanupProcessedAudio(originalURL, processedURL);
    if (result.succeeded()) {
        handleSuccessfulTranscription(result.text(), service.value_or(""));
        return;
    }
    auto& flags = dependencies_.featureFlags ? *dependencies_.featureFlags : FeatureFlags::shared();
    if (flags.isEnabled(FeatureFlag::offlineQueue)) {
        Logger::log("Enqueuing failed recording for retry: " + fileName(originalURL), Logger::Level::warn);
        FailedRecordingQueue* queue =
            dependencies_.offlineQueue ? dependencies_.offlineQueue : FailedRecordingQueue::shared();
        // The original is queued, since the processed copy has just been removed. This happens
        // before the error is shown, because the alert may hold up this method until the user
        // closes it, and the recording should be in the queue by then.
        if (queue) queue->enqueue(originalURL, settingsStore->improveGrammar.get());
    }
    handleTranscriptionError(*result.error());
}

void TranscriptionOrchestrator::cleanupProcessedAudio(const std::filesystem::path& originalURL,
                                                      const std::filesystem::path& processedURL) {
    // When no copy was made, both paths name the user's own recording, and removing it would lose
    // the take.
    if (processedURL == originalURL) return;
    std::error_code ignored;
    // The overload with an error code does not throw, so a copy that is already gone or cannot be
    // removed does not keep the result from being delivered.
    std::filesystem::remove(processedURL, ignored);
}

void TranscriptionOrchestrator::handleTranscriptionError(const std::exception& error) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log(std::string("Handling transcription error: ") + error.what(), Logger::Level::error);
    reportBadge(StatusBadgeState::error);
    // The shell's alert returns only once the user closed it.
    if (onTranscriptionError) onTranscriptionError(error);
    // The delay counts from the moment the handler above has returned, so the badge outlasts the
    // alert. The strong reference keeps the orchestrator alive until the badge has been cleared.
    dependencies_.scheduler->schedule(errorBadgeDuration, platform::MainQueue::shared(),
                                      [self = shared_from_this()] { self->reportBadge(StatusBadgeState::none); });
}

}  // namespace sayloom
