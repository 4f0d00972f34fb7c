// The orchestrator's cloud side: building the three cloud clients from the
// environment and the settings, speeding a recording up for upload, and
// handing it to the makers' cloud or the hosted API.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Audio/AudioSpeedProcessor.hpp"
#include "Audio/TakeSpeedUpCopy.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/ElasticQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Cloud/CloudAPIError.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Cloud/GroqError.hpp"
#include "Cloud/RelvaneAPI.hpp"
#include "Cloud/SayloomCloudAPI.hpp"
#include "Logging/Logger.hpp"
#include "Settings/CloudTranscriptionCatalog.hpp"
#include "Settings/SettingsConstants.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"

namespace sayloom {

namespace {

constexpr const char* deepInfraKeyVariable = "PARVOX_DEEPINFRA_API_KEY";
constexpr const char* secondDeepInfraKeyVariable = "DEEPINFRA_API_KEY";

/// The value under `name` when there is one, even an empty one.
template <typename Map>
std::optional<std::string> lookUp(const Map& values, const char* name) {
    if (auto found = values.find(name); found != values.end()) return found->second;
    return std::nullopt;
}

/// Where recordings are opened for their speed-up: opening may wait as long
/// as the file wants (a FIFO put in a recording's place waits for a writer),
/// so not on the fixed pool, and never on the main queue.
platform::ElasticQueue& speedUpOpenQueue() {
    static auto* queue = new platform::ElasticQueue("com.tollivar.Sayloom.speedUpOpen");
    return *queue;
}

std::optional<std::string> unlessEmpty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

/// A catalogue error by its case name, as the log has always shown it; any
/// other error by its text.
std::string catalogFailureText(const std::exception& error) {
    if (const auto* catalog = dynamic_cast<const CloudTranscriptionCatalog::CatalogError*>(&error))
        return catalog->code() == CloudTranscriptionCatalog::CatalogError::Code::invalid ? "invalid"
                                                                                         : "selectionMissing";
    return error.what();
}

}  // namespace

const platform::EnvironmentMap& TranscriptionOrchestrator::environment() const {
    if (dependencies_.environment) return *dependencies_.environment;
    return AppEnvironment::current()->environment();
}

std::string TranscriptionOrchestrator::groqKeyInEffect(const std::string& settingsKey) const {
    // A variable that is there wins even when empty: the settings' key is
    // then not used at all.
    return lookUp(environment(), GroqAPI::primaryKeyVariable).value_or(settingsKey);
}

// The keyring answers after the start, and the user may change the key: the
// client is made once the start's key is known (the keyring's first answer,
// or its failure), and again whenever the key in effect changes, a value the
// keyring gives late included. A key the keyring holds but has not given (its
// unlock prompt dismissed) is not known: without another key the client
// waits for it.
void TranscriptionOrchestrator::followGroqKey() {
    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    groqKeyConnection = settingsStore->groqAPIKey.publisher().connect([weakSelf](const std::string& key) {
        auto self = weakSelf.lock();
        // Before the start's client is made, the start makes it.
        if (self && self->groqClientKey_) self->followGroqKeyTo(key);
    });
    settingsStore->whenSecretsAnswered([weakSelf] {
        if (auto self = weakSelf.lock()) self->followGroqKeyTo(self->settingsStore->groqAPIKey.get());
    });
}

// A client already made from that key (by a take before the keyring
// answered, say) is kept, and its line not logged again.
void TranscriptionOrchestrator::followGroqKeyTo(const std::string& settingsKey) {
    if (groqClientKey_ != groqKeyInEffect(settingsKey)) makeGroqAPI(settingsKey, GroqRefusal::waitsForUnreadKey);
}

std::shared_ptr<GroqAPI> TranscriptionOrchestrator::refreshGroqAPI(std::optional<std::string> settingsKey) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    makeGroqAPI(settingsKey.value_or(settingsStore->groqAPIKey.get()), GroqRefusal::logged);
    return groqAPI;
}

void TranscriptionOrchestrator::makeGroqAPI(const std::string& settingsKey, GroqRefusal refusal) {
    const platform::EnvironmentMap& variables = environment();
    const std::string key = groqKeyInEffect(settingsKey);
    try {
        groqAPI = GroqAPI::make({.apiKey = key,
                                 .serviceRoot = dependencies_.groqServiceRoot.value_or(GroqAPI::defaultServiceRoot),
                                 .keywords = std::nullopt,
                                 .environment = variables,
                                 .featureFlags = dependencies_.featureFlags,
                                 .historyStore = dependencies_.historyStore});
        groqClientKey_ = key;
        // Named as it always was in the log, whichever way the client came.
        Logger::logAs("refreshGroqAPI", "GroqAPI ready");
    } catch (const GroqError& error) {
        // Not read is not "no key": the line waits for the keyring's answer
        // (a refused client has logged nothing), unless the environment's
        // key decides alone.
        if (refusal == GroqRefusal::waitsForUnreadKey && !lookUp(variables, GroqAPI::primaryKeyVariable) &&
            settingsStore->secretIsUnread(KeychainAccount::groqAPIKey))
            return waitForUnreadGroqKey();
        groqClientKey_ = key;
        Logger::logAs("refreshGroqAPI", "GroqAPI unavailable: " + error.description(), Logger::Level::error);
        groqAPI.reset();
    }
}

void TranscriptionOrchestrator::waitForUnreadGroqKey() {
    if (std::exchange(groqKeyAwaited_, true)) return;
    settingsStore->whenSecretRead(KeychainAccount::groqAPIKey, [weakSelf = weak_from_this()] {
        auto self = weakSelf.lock();
        if (!self) return;
        self->groqKeyAwaited_ = false;
        self->followGroqKeyTo(self->settingsStore->groqAPIKey.get());
    });
}

std::shared_ptr<RelvaneAPI> TranscriptionOrchestrator::buildRelvaneAPI() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const platform::EnvironmentMap& variables = environment();
    const auto& keys = settingsStore->apiKeys.get();

    std::optional<std::string> groqKey = lookUp(variables, GroqAPI::primaryKeyVariable);
    if (!groqKey) groqKey = lookUp(keys, "Groq");
    if (!groqKey) groqKey = settingsStore->groqAPIKey.get();

    std::optional<std::string> deepInfraKey = lookUp(variables, deepInfraKeyVariable);
    if (!deepInfraKey) deepInfraKey = lookUp(variables, secondDeepInfraKeyVariable);
    if (!deepInfraKey) deepInfraKey = lookUp(keys, "DeepInfra");

    const std::string provider = settingsStore->relvaneProvider.get();
    try {
        CloudTranscriptionModel model = CloudTranscriptionCatalog::model(provider, settingsStore->relvaneModel.get());
        return RelvaneAPI::make({.namespaceName = RelvaneAPI::defaultNamespace,
                                 .groqAPIKey = unlessEmpty(std::move(groqKey)),
                                 .deepinfraAPIKey = unlessEmpty(std::move(deepInfraKey)),
                                 .accessToken = unlessEmpty(settingsStore->relvaneAccessToken.get()),
                                 .keywords = std::nullopt,
                                 .provider = provider,
                                 .model = std::move(model),
                                 .useKeyward = true,
                                 .baseURL = dependencies_.relvaneBaseURL.value_or(RelvaneAPI::defaultBaseURL)});
    } catch (const std::exception& error) {
        Logger::log("Failed to initialize Relvane API: " + catalogFailureText(error), Logger::Level::error);
        return nullptr;
    }
}

std::shared_ptr<SayloomCloudAPI> TranscriptionOrchestrator::buildSayloomCloudAPI() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    return SayloomCloudAPI::make({
        .baseURL = SayloomCloudAPI::resolvedDefaultBaseURL(environment()),
        .preset = settingsStore->proCloudPreset.get(),
        .bearerTokenProvider = SayloomCloudAPI::settingsTokenProvider(*settingsStore),
        .keywords = std::nullopt,
        .retryDelay = sayloomCloudRetryDelay,
    });
}

std::shared_ptr<AudioTranscriptionAPI> TranscriptionOrchestrator::activeLiveTranscriptionAPI(bool useRelvane) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (useRelvane) {
        sayloomCloudAPI = buildSayloomCloudAPI();
        return sayloomCloudAPI;
    }
    if (groqAPI) return groqAPI;
    return refreshGroqAPI();
}

void TranscriptionOrchestrator::preprocessAudio(const std::filesystem::path& url, PreprocessCompletion completion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The copy the recorder sped up while the take recorded is claimed here,
    // in the main queue's order: the stop lets go of any copy still unclaimed
    // right after this returns.
    auto claimed = TakeSpeedUpCopy::claim(url, cloudSpeedFactor);
    speedUpOpenQueue().async([url, claimed = std::move(claimed), completion = std::move(completion)]() mutable {
        AudioSpeedProcessor::processAudioWithSpeed(
            url, cloudSpeedFactor,
            [url, completion = std::move(completion)](AudioSpeedProcessor::Result result) {
                if (result.succeeded()) {
                    const bool copied = *result.url != url;
                    completion(*result.url, copied ? cloudSpeedFactor : 1.0f);
                    return;
                }
                const std::string reason = result.error ? result.error->description() : std::string("unknown error");
                Logger::log("Local preprocessing failed: " + reason, Logger::Level::error);
                completion(url, 1.0f);
            },
            platform::AudioFileServices::shared(), std::move(claimed));
    });
}

bool TranscriptionOrchestrator::permitsLocalFallback(const std::exception& error) {
    const auto* cloud = dynamic_cast<const CloudAPIError*>(&error);
    if (!cloud) return false;
    switch (cloud->code()) {
        case CloudAPIError::Code::invalidAudioFile: return false;
        case CloudAPIError::Code::missingBearerToken:
        case CloudAPIError::Code::invalidResponse: return true;
        default: return cloud->fallbackAllowed();
    }
}

void TranscriptionOrchestrator::processAudioWithRelvane(const std::filesystem::path& originalURL,
                                                        const std::filesystem::path& processedURL, float sourceSpeed,
                                                        TranscriptionCompletion completion,
                                                        std::shared_ptr<TranscriptionCancellation> cancellation) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    sayloomCloudAPI = buildSayloomCloudAPI();
    const CloudPreset preset = settingsStore->proCloudPreset.get();
    sayloomCloudAPI->setPreset(preset);
    Logger::log("Using Sayloom Cloud (ZDR preset=" + std::string(rawValue(preset)) + ")");

    // Audio the caller did not speed up still travels sped up: the client
    // does it then.
    const TranscriptionOptions options{.improveGrammar = settingsStore->improveGrammar.get(),
                                       .speedUp = sourceSpeed == 1.0f,
                                       .maxRetries = sayloomCloudRetries,
                                       .cancellation = cancellation};
    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    sayloomCloudAPI->transcribe(
        processedURL, options, [weakSelf, originalURL, completion, cancellation](TranscriptionResult result) {
            platform::MainQueue::shared().async(
                [weakSelf, originalURL, completion, cancellation, result = std::move(result)] {
                    if (result.succeeded()) {
                        Logger::log("Transcription successful (Sayloom Cloud)");
                        completion(result);
                        return;
                    }
                    auto self = weakSelf.lock();
                    // Where no local engine can run, the cloud's own error is the
                    // truth the user needs, not the local engine's refusal; a caller
                    // that stopped waiting wants no local run either.
                    if (!self || isCancelled(cancellation) || !permitsLocalFallback(*result.error()) ||
                        self->settingsStore->fallbackMode.get() == FallbackMode::cloudOnly ||
                        !self->dependencies_.processor.isAppleSilicon()) {
                        completion(result);
                        return;
                    }
                    Logger::log("Sayloom Cloud unavailable (" + result.errorDescription() + "); falling back to local",
                                Logger::Level::warn);
                    // The local engine works on the recording as captured, never on
                    // the sped-up copy.
                    const auto now = std::chrono::steady_clock::now();
                    self->processAudioWithLocalMLX(originalURL, originalURL, now, now, LocalMLXContext::localOnly,
                                                   completion);
                });
        });
}

void TranscriptionOrchestrator::processAudioWithGroq(const std::filesystem::path&,
                                                     const std::filesystem::path& processedURL, float,
                                                     TranscriptionCompletion completion,
                                                     std::shared_ptr<TranscriptionCancellation> cancellation) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Using Groq API for transcription");
    std::shared_ptr<GroqAPI> client = groqAPI ? groqAPI : refreshGroqAPI();
    if (!client) {
        Logger::log("GroqAPI not initialized - no API key configured", Logger::Level::error);
        // Delivered as every other outcome is: later, on the main queue.
        platform::MainQueue::shared().async(
            [completion] { completion(TranscriptionResult::failure(GroqError(GroqError::Code::missingAPIKey))); });
        return;
    }
    // The pipeline speeds recordings up itself; the client's own speed-up is
    // never used.
    const TranscriptionOptions options{.improveGrammar = settingsStore->improveGrammar.get(),
                                       .speedUp = false,
                                       .maxRetries = groqRetries,
                                       .cancellation = std::move(cancellation)};
    client->transcribe(processedURL, options, [completion](TranscriptionResult result) {
        platform::MainQueue::shared().async([completion, result = std::move(result)] { completion(result); });
    });
}

}  // namespace sayloom
