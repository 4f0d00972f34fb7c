// The orchestrator's local side: handing a recording to the on-device engine
// or to the MLX engine, each made on first use, and the vocabulary the
// on-device engine is given.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Local/LocalMLXTranscriber.hpp"
#include "Local/OnDeviceWhisperModelVariant.hpp"
#include "Local/OnDeviceWhisperTranscriber.hpp"
#include "Local/ProgressiveLocalTranscriber.hpp"
#include "Logging/Logger.hpp"
#include "Settings/SettingsConstants.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppDirectories.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"

namespace sayloom {

namespace {

/// The label of the on-device engine in its start and finish lines.
constexpr const char* onDeviceLabel = "OnDeviceWhisperTranscriber";

/// The on-device engine for a resolved variant over the application's models
/// folder; it loads nothing until it is first asked.
std::shared_ptr<OnDeviceWhisperTranscriber> makeOnDeviceWhisper(
    const std::string& resolvedVariant, ProcessorCheck processor,
    std::function<std::vector<std::string>()> keywordsProvider) {
    return OnDeviceWhisperTranscriber::make({
        .modelVariant = resolvedVariant,
        .modelsDirectory = AppDirectories::appSupportDirectory() / "Models",
        .detectorConfiguration = std::nullopt,
        .processor = std::move(processor),
        .keywordsProvider = std::move(keywordsProvider),
    });
}

// The steady clock cannot be set back, so the elapsed time is never negative even if the wall
// clock changes during a run. The text has two decimals and no unit, so 3.456 seconds gives "3.46"
// and the callers append the "s".
std::string secondsSince(std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", elapsed.count());
    return text;
}

}  // namespace

// The engine made with this provider belongs to the orchestrator, so a strong reference in here
// could keep the two alive through each other. With the orchestrator gone, the stored vocabulary
// is read instead of the live setting.
std::function<std::vector<std::string>()> TranscriptionOrchestrator::keywordsProvider() {
    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    return [weakSelf]() -> std::vector<std::string> {
        auto self = weakSelf.lock();
        if (!self) return PersonalVocabulary::storedKeywords();
        // The settings belong to the main queue; an engine asks from its own.
        std::vector<std::string> terms;
        // The asking thread waits here until the main queue has run the block, which is why locals
        // may be captured by reference. The main queue must therefore never wait for an engine
        // that is still asking for its keywords, and the provider must not be called from the main
        // queue itself.
        platform::MainQueue::shared().sync(
            [&] { terms = PersonalVocabulary::keywords(self->settingsStore->vocabulary.get()); });
        return terms;
    };
}

// Runs the whole recording through a single engine that is kept between takes: a later call
// switches its variant instead of building a second one. The result comes back through
// `completion` on the main queue, whichever thread the engine answers on.
void TranscriptionOrchestrator::processAudioWithOnDeviceWhisper(const std::filesystem::path& originalURL,
                                                                const std::string& variant,
                                                                std::chrono::steady_clock::time_point localStart,
                                                                LocalMLXContext context,
                                                                TranscriptionCompletion completion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const std::string resolved = OnDeviceWhisperModelVariant::resolve(variant);
    if (onDeviceWhisperTranscriber) {
        onDeviceWhisperTranscriber->selectVariant(resolved);
    } else {
        onDeviceWhisperTranscriber = makeOnDeviceWhisper(resolved, dependencies_.processor, keywordsProvider());
    }
    // Kept in step with the engine's variant, so that prepareOnDeviceWhisperIfCached can tell that
    // nothing has changed.
    initializedOnDeviceWhisperVariant = resolved;
    reportBadge(StatusBadgeState::processing);
    Logger::log(std::string(onDeviceLabel) + ": starting " + std::string(rawValue(context)) +
                " transcription (variant=" + resolved + ")");

    // The on-device engine always hears the recording as captured.
    onDeviceWhisperTranscriber->transcribe(
        originalURL, {.improveGrammar = false, .speedUp = false}, [localStart, completion](TranscriptionResult result) {
            platform::MainQueue::shared().async([localStart, completion, result = std::move(result)] {
                Logger::log(std::string(onDeviceLabel) + " finished in " + secondsSince(localStart) + "s");
                completion(result);
            });
        });
}

// The original path and the first time point are unused here: the engine hears `processedURL`. A
// caller that wants the recording as captured therefore passes the original path for both, as the
// local-only route and the rescue do.
void TranscriptionOrchestrator::processAudioWithLocalMLX(const std::filesystem::path&,
                                                         const std::filesystem::path& processedURL,
                                                         std::chrono::steady_clock::time_point,
                                                         std::chrono::steady_clock::time_point localStart,
                                                         LocalMLXContext context, TranscriptionCompletion completion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // An injected engine stands in for the real one, so none is built then. An engine made here
    // leaves initializedLocalEngineID alone, so a later setupMLXRuntime still does its full work
    // and replaces it together with the progressive engine.
    if (!localTranscriber && !dependencies_.localMLXEngine) {
        const LocalEngine engine = LocalEngineCatalog::engine(settingsStore->selectedLocalEngine.get());
        localTranscriber = LocalMLXTranscriber::make(
            engine, {.transcriptionTimeout = localTranscriptionTimeout, .processor = dependencies_.processor});
        Logger::log("LocalMLXTranscriber lazily initialized");
        localTranscriber->warmup();
    }
    reportBadge(StatusBadgeState::processing);
    Logger::log("LocalMLXTranscriber: starting " + std::string(rawValue(context)) + " transcription");

    // Shared by the injected and the real engine, so both log their time and complete on the main
    // queue in the same way.
    auto finished = [localStart, completion](TranscriptionResult result) {
        platform::MainQueue::shared().async([localStart, completion, result = std::move(result)] {
            Logger::log("Local MLX finished in " + secondsSince(localStart) + "s");
            completion(result);
        });
    };
    if (dependencies_.localMLXEngine)
        dependencies_.localMLXEngine(processedURL, std::move(finished));
    else
        localTranscriber->transcribe(processedURL, {.improveGrammar = false, .speedUp = false, .maxRetries = 3},
                                     std::move(finished));
}

// --- runtimes -----------------------------------------------------------------------

namespace {

/// Stops a released progressive engine's worker off the main queue: stopping
/// waits for a chunk being transcribed.
void shutDownInBackground(std::shared_ptr<ProgressiveLocalTranscriber> engine) {
    // The block holds its own reference, so the engine lives until its shutdown has returned even
    // when the member has long been cleared or replaced. A null engine is accepted, which lets
    // callers pass the member without checking it.
    platform::DispatchQueue::global().async([engine = std::move(engine)] {
        if (engine) engine->shutdown();
    });
}

}  // namespace

void TranscriptionOrchestrator::setupMLXRuntime() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const std::string selected = settingsStore->selectedLocalEngine.get();
    // Settings notifications call this often, and the models must not be reloaded each time. The
    // same selection returns at once, while a different one replaces both the whole-file and the
    // progressive engine.
    if (initializedLocalEngineID && *initializedLocalEngineID == selected) return;
    shutDownInBackground(progressiveTranscriber);
    initializedLocalEngineID = selected;
    const LocalEngine engine = LocalEngineCatalog::engine(selected);
    localTranscriber = LocalMLXTranscriber::make(
        engine, {.transcriptionTimeout = localTranscriptionTimeout, .processor = dependencies_.processor});
    Logger::log("LocalMLXTranscriber ready (engine=" + engine.id +
                " runtime=" + (engine.runtime == LocalEngine::Runtime::parakeet ? "parakeet" : "whisper") +
                " repo=" + engine.repo + ")");
    auto progressive = ProgressiveLocalTranscriber::make(engine);
    // The warm-up need not be over when this returns: until the worker reports ready,
    // shouldRunProgressively answers false and takes use the whole-file path.
    progressive->warmup();
    progressiveTranscriber = std::move(progressive);
}

void TranscriptionOrchestrator::shutdownMLXRuntime() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    localTranscriber.reset();
    auto progressive = std::move(progressiveTranscriber);
    progressiveTranscriber.reset();
    // The identifier has to go with the engines. If it stayed, the next setupMLXRuntime for the
    // same selection would return early and leave both pointers empty.
    initializedLocalEngineID.reset();
    shutDownInBackground(std::move(progressive));
}

void TranscriptionOrchestrator::prepareOnDeviceWhisperIfCached(const std::string& variant) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const std::string resolved = OnDeviceWhisperModelVariant::resolve(variant);
    if (onDeviceWhisperTranscriber) {
        // Runs at start-up and after each settings change, so an unchanged variant is left alone
        // rather than selected again.
        if (initializedOnDeviceWhisperVariant != resolved) onDeviceWhisperTranscriber->selectVariant(resolved);
    } else {
        // Nothing is downloaded or loaded until the engine is first asked.
        onDeviceWhisperTranscriber = makeOnDeviceWhisper(resolved, dependencies_.processor, keywordsProvider());
    }
    initializedOnDeviceWhisperVariant = resolved;
}

void TranscriptionOrchestrator::unloadOnDeviceWhisperRuntime() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto engine = std::move(onDeviceWhisperTranscriber);
    onDeviceWhisperTranscriber.reset();
    initializedOnDeviceWhisperVariant.reset();
    // The member is already empty when the unload begins, so a take started meanwhile makes a
    // fresh engine instead of using one that is being unloaded.
    if (engine) platform::DispatchQueue::global().async([engine = std::move(engine)] { engine->unloadModel(); });
}

bool TranscriptionOrchestrator::shouldRunProgressively() const {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // A cloud route counts as well when the fallback mode is local only, since its takes then end
    // up on the local engine. The worker must be ready at the moment the take starts, because the
    // decision is not made again during it.
    const bool mlxTake = currentPrimaryRoute().kind() == TranscriptionRoute::Kind::mlxWhisper ||
                         settingsStore->fallbackMode.get() == FallbackMode::localOnly;
    return mlxTake && progressiveTranscriber &&
           progressiveTranscriber->workerState() == ProgressiveLocalTranscriber::WorkerState::ready;
}

}  // namespace sayloom
