/*
 * Sends a recording to a transcription gateway, sped up first or split into chunks when asked, and
 * gives the caller one transcript or one typed failure. `transcribe` and `transcribePreprocessed`
 * both lead to `sendRequest`, which moves to the work queue, where `startRun` settles provider,
 * keys, token and chunks in a shared `Run`. `sendSingle` and `finishChunk` then take turns, one
 * chunk at a time, and replies come back to the work queue before they touch the run. A run ends
 * in `Run::finish`, which removes its temporary files and then calls the completion. Receipts
 * outlive the runs and are guarded by a mutex.
 */
#include "Cloud/RelvaneAPI.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "Audio/CloudAudioPreparer.hpp"
#include "Base/Base64.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/ElasticQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/CancellableRequest.hpp"
#include "Cloud/SecureCloudCredentials.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Logging/Logger.hpp"
#include "Media/MediaError.hpp"
#include "Net/HttpSession.hpp"
#include "TranscriptionAPI/AudioFileReadError.hpp"

namespace sayloom {

namespace {

namespace fs = std::filesystem;

/// Where every client's blocking work runs: credential tool runs (which wait
/// on the credentials lock), speed-ups, chunk preparation, file reads and
/// clean-up. Its threads grow with the work, so a hung tool holds back no one
/// but the runs that need its credential. Never destroyed: a thread that
/// outlives `main` may still send it work.
platform::ElasticQueue& workQueue() {
    static auto* queue = new platform::ElasticQueue("com.tollivar.Sayloom.relvane");
    return *queue;
}

/// The error being handled, as a result that keeps its type for `errorAs`.
TranscriptionResult currentFailure() {
    try {
        // Rethrows the exception in flight, so this may only be called from inside a catch block;
        // with none in flight, `throw;` ends the process.
        throw;
    } catch (const RelvaneError& e) {
        return TranscriptionResult::failure(e);
    } catch (const CredentialError& e) {
        return TranscriptionResult::failure(e);
    } catch (const platform::ChildProcessError& e) {
        return TranscriptionResult::failure(e);
    } catch (const nlohmann::json::parse_error& e) {
        return TranscriptionResult::failure(e);
    } catch (const CloudAudioPreparer::PreparationError& e) {
        return TranscriptionResult::failure(e);
    } catch (const platform::MediaException& e) {
        return TranscriptionResult::failure(e);
    } catch (const fs::filesystem_error& e) {
        return TranscriptionResult::failure(e);
    } catch (const AudioFileReadError& e) {
        return TranscriptionResult::failure(e);
    } catch (const RequestEncodingError& e) {
        return TranscriptionResult::failure(e);
    } catch (const std::exception& e) {
        // The fallback keeps the message but not the type, so an error that callers must recognise
        // needs its own handler above this one.
        return TranscriptionResult::failure(std::runtime_error(e.what()));
    }
}

/// A held key: present and not empty.
std::optional<std::string> held(const std::optional<std::string>& key) {
    // An empty key counts as no key, so later code can test the optional alone.
    if (key && !key->empty()) return key;
    return std::nullopt;
}

/// A cost as the completion log line writes it: the shortest decimal that
/// reads back as the same number, with a digit after the point ("0.0").
std::string costText(double value) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (error != std::errc{}) return std::to_string(value);
    std::string text(buffer.data(), end);
    // 3 is written by `to_chars` as "3" and becomes "3.0"; "0.0015" and "1e-05" already show a
    // point or an exponent and stay as they are, as do infinity and NaN.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Puts one space between neighbours, even around an empty text; a single chunk's text comes back
// unchanged.
std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) text += ' ';
        text += texts[i];
    }
    return text;
}

// Clamps instead of wrapping: with a 32-bit `int`, 3,000,000,000 becomes 2,147,483,647 rather than
// a negative length.
int chunkSeconds(std::int64_t seconds) {
    return static_cast<int>(
        std::clamp<std::int64_t>(seconds, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

/// One transcription: what it sends and what it has received so far. Touched
/// only on the work queue, by one step at a time.
struct RelvaneAPI::Run {
    fs::path input;
    // How much faster than the original the input plays; it goes into every request body of the
    // run.
    float sourceSpeed = 1.0f;
    std::string provider;
    ApiKeys keys;
    std::optional<std::string> token;
    // Either files made by `CloudAudioPreparer` or just `input` itself, which is why `cleanUp`
    // compares the two.
    std::vector<fs::path> chunks;
    // In chunk order, because a chunk is sent only after the one before it was accepted.
    std::vector<std::string> results;
    Completion completion;
    // Looked at before the run starts, before each chunk is sent and when each reply arrives.
    std::shared_ptr<TranscriptionCancellation> cancellation;

    /// Deletes the chunk files made for this run; never the input file.
    void cleanUp() {
        for (const auto& chunk : chunks) {
            if (chunk == input) continue;
            // The `error_code` overload does not throw for a file that can't be deleted, so a
            // leftover file never changes the run's outcome.
            std::error_code ignored;
            fs::remove(chunk, ignored);
        }
        chunks.clear();
    }

    // Files go before the completion runs, so the caller may start new work or exit without
    // leaving chunks behind. An empty completion is allowed.
    void finish(TranscriptionResult result) {
        cleanUp();
        Completion done = std::move(completion);
        if (done) done(std::move(result));
    }

    /// Ends a run whose caller stopped waiting, without sending more.
    void abandon() {
        Logger::log("Relvane transcription abandoned: its caller stopped waiting");
        // The completion still runs, with giving up reported as a network error, so whoever wraps
        // it can do its own clean-up.
        finish(TranscriptionResult::failure(RelvaneError::networkError(callerGaveUpError())));
    }
};

std::shared_ptr<RelvaneAPI> RelvaneAPI::make(Options options, Collaborators collaborators) {
    // Called only for its check, while `options.baseURL` has not yet been moved from. `withFields`
    // skips this check, which is why `sendSingle` makes it again.
    transcribeEndpoint(options.baseURL);  // throws invalidBaseURL
    Fields fields{
        .namespaceName = std::move(options.namespaceName),
        .groqAPIKey = held(options.groqAPIKey),
        .deepinfraAPIKey = held(options.deepinfraAPIKey),
        .accessToken = held(options.accessToken),
        .explicitKeywords = std::move(options.keywords),
        .selectedProvider = std::move(options.provider),
        .cloudModel = std::move(options.model),
        .useKeyward = options.useKeyward,
        .baseURL = std::move(options.baseURL),
    };
    return withFields(std::move(fields), std::move(collaborators));
}

std::shared_ptr<RelvaneAPI> RelvaneAPI::make(Options options) { return make(std::move(options), Collaborators{}); }

std::shared_ptr<RelvaneAPI> RelvaneAPI::withFields(Fields fields) {
    return withFields(std::move(fields), Collaborators{});
}

std::shared_ptr<RelvaneAPI> RelvaneAPI::withFields(Fields fields, Collaborators collaborators) {
    // The client must be owned by a `shared_ptr`: `transcribe`, `sendRequest` and `sendSingle`
    // call `shared_from_this`, which throws without one.
    return std::shared_ptr<RelvaneAPI>(new RelvaneAPI(std::move(fields), std::move(collaborators)));
}

// A collaborator left out is replaced by the standard settings or by `AudioSpeedProcessor`.
RelvaneAPI::RelvaneAPI(Fields fields, Collaborators collaborators)
    : fields_(std::move(fields)),
      userDefaults_(collaborators.userDefaults ? *collaborators.userDefaults : platform::UserDefaults::standard()),
      speedUp_(collaborators.speedUp
                   ? std::move(collaborators.speedUp)
                   : SpeedUp([](const fs::path& source, float speed, AudioSpeedProcessor::Completion completion) {
                         AudioSpeedProcessor::processAudioWithSpeed(source, speed, std::move(completion));
                     })) {}

RelvaneAPI::~RelvaneAPI() = default;

std::vector<CloudTranscriptionReceipt> RelvaneAPI::receipts() const {
    // Returns a copy taken under the lock. Receipts stand in the order replies were accepted, so
    // runs that overlap are mixed, and chunks accepted before a later one failed are still listed.
    std::lock_guard lock(receiptsMutex_);
    return receipts_;
}

std::vector<std::string> RelvaneAPI::keywords() const {
    // An explicit list wins even when it is empty. Otherwise the stored keywords are looked up
    // anew for each request body, so chunks of one run can carry different lists.
    if (fields_.explicitKeywords) return *fields_.explicitKeywords;
    return PersonalVocabulary::storedKeywords(userDefaults_);
}

std::string RelvaneAPI::makeRequestBody(std::string audioBase64, std::string audioFormat, std::string service,
                                        float sourceSpeed, ApiKeys apiKeys) const {
    // The `sayloom::` prefix is needed: without it the name would find this member function, which
    // hides the free one.
    return sayloom::makeRequestBody({
        .namespaceName = fields_.namespaceName,
        .audioBase64 = std::move(audioBase64),
        .audioFormat = std::move(audioFormat),
        .service = std::move(service),
        .sourceSpeed = sourceSpeed,
        .apiKeys = std::move(apiKeys),
        .model = fields_.cloudModel,
        .keywords = keywords(),
    });
}

void RelvaneAPI::transcribe(const fs::path& audioFileURL, const TranscriptionOptions& options, Completion completion) {
    auto cancellation = options.cancellation;
    // Without a speed-up the file goes out as it is, at speed 1.0.
    if (!options.speedUp) return sendRequest(audioFileURL, 1.0f, std::move(cancellation), std::move(completion));
    workQueue().async([self = shared_from_this(), audioFileURL, cancellation,
                       completion = std::move(completion)]() mutable {
        self->speedUp_(
            audioFileURL, speedUpFactor,
            [self, audioFileURL, cancellation, completion = std::move(completion)](AudioSpeedProcessor::Result result) {
                // A failed speed-up does not fail the transcription; the original is sent at
                // normal speed instead.
                if (!result.succeeded()) {
                    const std::string description = result.error ? result.error->description() : "";
                    Logger::log("Audio speed processing failed: " + description, Logger::Level::error);
                    return self->sendRequest(audioFileURL, 1.0f, cancellation, completion);
                }
                const fs::path copy = *result.url;
                // If the processor hands back the source itself, the speed must stay 1.0, and the
                // deleting wrapper below must be avoided, since it would remove the caller's
                // recording.
                if (copy == audioFileURL) return self->sendRequest(audioFileURL, 1.0f, cancellation, completion);
                // The copy is this run's `input`, which `cleanUp` spares, so it has to be deleted
                // here. The wrapper runs on success, failure and abandonment alike, just before
                // the caller hears the outcome.
                self->sendRequest(copy, speedUpFactor, cancellation, [copy, completion](TranscriptionResult outcome) {
                    std::error_code ignored;
                    fs::remove(copy, ignored);
                    completion(std::move(outcome));
                });
            });
    });
}

void RelvaneAPI::transcribePreprocessed(const fs::path& audioFileURL, const PreprocessedOptions& options,
                                        Completion completion) {
    // The speed is taken on the caller's word, and the file stays the caller's to delete.
    sendRequest(audioFileURL, options.sourceSpeed, options.cancellation, std::move(completion));
}

void RelvaneAPI::prepareCredentials() {
    if (!fields_.useKeyward) return;
    // Copies two values instead of holding the client, so the client may go away while a
    // credential tool runs. The credentials themselves are dropped; `startRun` asks for them
    // again.
    workQueue().async(
        [wantsOpenRouter = fields_.selectedProvider == "openrouter", manualToken = fields_.accessToken.value_or("")] {
            try {
                // Same order as in `startRun`: if this throws, the authorization is not attempted.
                if (wantsOpenRouter) SecureCloudCredentials::openRouterKey();
                SecureCloudCredentials::authorization(manualToken);
            } catch (...) {
                Logger::log("Cloud credentials need attention: " + currentFailure().errorDescription(),
                            Logger::Level::error);
            }
        });
}

void RelvaneAPI::sendRequest(const fs::path& fileURL, float sourceSpeed,
                             std::shared_ptr<TranscriptionCancellation> cancellation, Completion completion) {
    // `startRun` can block on tools and audio work, so the calling thread only queues it. The
    // captured `self` keeps the client alive until then.
    workQueue().async([self = shared_from_this(), fileURL, sourceSpeed, cancellation = std::move(cancellation),
                       completion = std::move(completion)]() mutable {
        self->startRun(fileURL, sourceSpeed, std::move(cancellation), std::move(completion));
    });
}

void RelvaneAPI::startRun(const fs::path& fileURL, float sourceSpeed,
                          std::shared_ptr<TranscriptionCancellation> cancellation, Completion completion) {
    SAYLOOM_ASSERT_ON(workQueue());
    auto run = std::make_shared<Run>();
    run->input = fileURL;
    run->sourceSpeed = sourceSpeed;
    run->completion = std::move(completion);
    run->cancellation = std::move(cancellation);
    if (isCancelled(run->cancellation)) return run->abandon();
    try {
        // Only the key tool knows the OpenRouter key; every key held travels
        // in every request, and the gateway takes the one it needs.
        std::optional<std::string> openRouterKey;
        // The key tool runs only when OpenRouter is the chosen provider. Without `useKeyward` that
        // provider has no key and the run ends in `missingAPIKey`.
        if (fields_.useKeyward && fields_.selectedProvider == "openrouter")
            openRouterKey = SecureCloudCredentials::openRouterKey();
        // `held` is applied again because `withFields` takes its fields as given, without the
        // filtering `make` does.
        run->keys = ApiKeys{
            .groq = held(fields_.groqAPIKey),
            .deepinfra = held(fields_.deepinfraAPIKey),
            .openrouter = held(openRouterKey),
        };

        // An explicit choice wins, even over the keys held. Otherwise a Groq key selects "groq",
        // and everything else falls to "deepinfra", which fails below if its key is missing too.
        if (fields_.selectedProvider)
            run->provider = *fields_.selectedProvider;
        else
            run->provider = run->keys.groq ? "groq" : "deepinfra";
        std::optional<std::string> providerKey;
        if (run->provider == "groq") providerKey = run->keys.groq;
        if (run->provider == "deepinfra") providerKey = run->keys.deepinfra;
        if (run->provider == "openrouter") providerKey = run->keys.openrouter;
        // A provider name other than the three above also leaves `providerKey` empty and ends
        // here, before the authorization is fetched or audio is prepared.
        if (!providerKey) throw RelvaneError::missingAPIKey();

        if (fields_.useKeyward)
            run->token = SecureCloudCredentials::authorization(fields_.accessToken.value_or(""));
        else
            run->token = fields_.accessToken;

        // Only a model that wants PCM WAV has the audio prepared and limited in length; otherwise
        // the input is the single chunk.
        if (fields_.cloudModel && fields_.cloudModel->pcmWAV)
            run->chunks = CloudAudioPreparer::prepare(fileURL, chunkSeconds(fields_.cloudModel->maxChunkSeconds));
        else
            run->chunks = {fileURL};
    } catch (...) {
        return run->finish(currentFailure());
    }
    sendSingle(run, 0);
}

// `index` must be below `chunks.size()`. The function returns once the request is started;
// `finishChunk` carries on from the reply.
void RelvaneAPI::sendSingle(const std::shared_ptr<Run>& run, std::size_t index) {
    SAYLOOM_ASSERT_ON(workQueue());
    if (isCancelled(run->cancellation)) return run->abandon();
    // Refers into `run->chunks`, which `finish` empties, so it must not be used once the run has
    // finished.
    const fs::path& chunk = run->chunks[index];
    platform::HttpRequest request;
    try {
        transcribeEndpoint(fields_.baseURL);  // throws invalidBaseURL before the file is read
        // The whole chunk is held in memory, and Base64 adds a third: 3,000,000 bytes become
        // 4,000,000 characters of body.
        auto bytes = platform::readRegularFile(chunk);
        // The read reports failure as a value; throwing it sends it through the same catch as the
        // other errors, with the path attached.
        if (const auto* failure = std::get_if<platform::FileReadError>(&bytes))
            throw AudioFileReadError(chunk, *failure);
        // `extension()` includes the dot: "take.WAV" gives ".WAV", then "WAV", and is sent as
        // "wav".
        std::string extension = chunk.extension().string();
        if (!extension.empty()) extension.erase(0, 1);
        std::string body =
            makeRequestBody(platform::base64Encode(std::get<std::string>(bytes)),
                            platform::unicode::lowercased(extension), run->provider, run->sourceSpeed, run->keys);
        request = makeTranscribeHttpRequest({.baseURL = fields_.baseURL, .token = run->token, .body = std::move(body)});
    } catch (...) {
        // Failing at a later chunk drops the texts already received; the caller gets no partial
        // transcript.
        return run->finish(currentFailure());
    }
    Logger::log("Relvane transcription provider=" + run->provider +
                " model=" + (fields_.cloudModel ? fields_.cloudModel->id : std::string("default")) +
                " sourceSpeed=" + decimalText(run->sourceSpeed));
    // The reply is judged on the work queue, where the next chunk's file is
    // read and the run's files are deleted.
    startCancellableRequest(*platform::HttpSession::shared(), std::move(request), run->cancellation,
                            [self = shared_from_this(), run, index](platform::HttpResult result) {
                                // Moved once into shared storage, so copying the queued job does
                                // not copy the reply body.
                                auto reply = std::make_shared<platform::HttpResult>(std::move(result));
                                workQueue().async([self, run, index, reply] { self->finishChunk(run, index, *reply); });
                            });
}

void RelvaneAPI::finishChunk(const std::shared_ptr<Run>& run, std::size_t index, const platform::HttpResult& result) {
    SAYLOOM_ASSERT_ON(workQueue());
    // A reply that arrives after the caller gave up is dropped unread, so it leaves no receipt.
    if (isCancelled(run->cancellation)) return run->abandon();
    RelvaneReply reply = interpretReply(result, run->provider, fields_.cloudModel);
    if (const auto* error = std::get_if<RelvaneError>(&reply)) return run->finish(TranscriptionResult::failure(*error));

    auto& accepted = std::get<AcceptedTranscription>(reply);
    {
        // The lock covers only the append and is released before logging and before the next chunk
        // is sent.
        std::lock_guard lock(receiptsMutex_);
        receipts_.push_back(accepted.receipt);
    }
    // A receipt without a cost is logged as "0.0", the same as a cost of zero.
    Logger::log("Relvane completed provider=" + accepted.receipt.service + " model=" + accepted.receipt.model +
                " cost=" + costText(accepted.receipt.cost.value_or(0.0)));
    run->results.push_back(std::move(accepted.text));
    // With three chunks, indexes 0 and 1 go on to the next chunk and index 2 falls through to the
    // joined result. The stack does not grow, as each reply arrives in a new queue job.
    if (index + 1 < run->chunks.size()) return sendSingle(run, index + 1);
    run->finish(TranscriptionResult::success(joined(run->results)));
}

}  // namespace sayloom
