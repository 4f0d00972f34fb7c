// The retrying transcription of `GroqAPI`, its `AudioTranscriptionAPI`: the
// breaker test, the optional speed-up, attempts with back-off and rate-limit
// re-sends, and the records of the outcome.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "Audio/AudioSpeedProcessor.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/JsonParsing.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Cloud/CancellableRequest.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Cloud/GroqKeyText.hpp"
#include "Cloud/GroqLogText.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "JSON/JSONCoding.hpp"
#include "Logging/Logger.hpp"
#include "Settings/FeatureFlags.hpp"
#include "TranscriptionAPI/AudioFileReadError.hpp"
#include "TranscriptionAPI/FailedRecordingQueue.hpp"

namespace sayloom {

namespace {

using Level = Logger::Level;
using Seconds = std::chrono::duration<double>;

// Attempts, their replies and the removal of the copy log under the attempt's
// name, wherever in this file the line is written.
void attemptLog(std::string_view message, Level level = Level::info,
                std::source_location location = std::source_location::current()) {
    Logger::logAs("attemptTranscription", message, level, location);
}

// The transcript of a reply body, or the error that makes it unreadable: the
// JSON reader's one fixed account for bytes that are not JSON, `invalidResponse` for JSON
// without a string "text" in an object.
std::variant<std::string, TranscriptionResult> readTranscript(const std::string& body) {
    nlohmann::json reply;
    try {
        reply = platform::parseJson(body);
    } catch (const nlohmann::json::exception&) {
        return TranscriptionResult::failure(DecodingError::unreadableData());
    }
    const auto text = reply.is_object() ? reply.find("text") : reply.end();
    if (!reply.is_object() || text == reply.end() || !text->is_string())
        return TranscriptionResult::failure(GroqError(GroqError::Code::invalidResponse));
    return text->get<std::string>();
}

}  // namespace

struct GroqAPI::TranscriptionCall {
    // Held until the call has ended, so that an owner may let go meanwhile.
    std::shared_ptr<GroqAPI> client;
    std::filesystem::path audioFileURL;
    TranscriptionOptions options;
    Completion completion;
    // The flags that decide on the history records, and the store they go to.
    HistoryHandOff history;

    // One request is in flight at a time, but its steps run on several
    // threads one after the other; the lock makes the hand-over explicit.
    std::mutex mutex;
    std::optional<std::filesystem::path> copyToRemove;

    // Removes the sped-up copy, once; never the caller's recording.
    void removeCopy() {
        std::optional<std::filesystem::path> copy;
        {
            std::lock_guard lock(mutex);
            copy = std::exchange(copyToRemove, std::nullopt);
        }
        if (!copy) return;
        std::error_code error;
        if (std::filesystem::remove(*copy, error))
            attemptLog("Temporary processed audio file removed: " + copy->filename().string());
        else
            attemptLog("Error removing processed audio file: " +
                           (error ? error : std::make_error_code(std::errc::no_such_file_or_directory)).message(),
                       Level::error);
    }

    // Ends the call after the last allowed attempt lost its connection. The
    // failure is recorded on the main queue, where the history lives, before
    // the caller hears of it: its own main-queue reaction comes after.
    void giveUp(const platform::HttpError& error) {
        removeCopy();
        const bool keepRecord = history.flags->isEnabled(FeatureFlag::transcriptionHistory);
        const bool queues = history.flags->isEnabled(FeatureFlag::offlineQueue);
        if (!keepRecord && !queues) {
            complete(TranscriptionResult::failure(GroqError::networkError(error.rawCode(), error.description())));
            return;
        }
        // The recording is checked and copied here, off the main thread; the
        // queue lists the copy there, and only while it finds no network.
        std::optional<FailedRecordingQueue::Copy> copy;
        if (queues)
            copy = history.offlineQueue ? history.offlineQueue->copyIn(audioFileURL)
                                        : FailedRecordingQueue::copyForShared(audioFileURL);
        platform::MainQueue::shared().async([store = history.store, keepRecord, text = error.description(),
                                             queue = history.offlineQueue, copy = std::move(copy),
                                             improveGrammar = options.improveGrammar] {
            SAYLOOM_ASSERT_MAIN_THREAD();
            if (keepRecord)
                (store ? *store : TranscriptionHistoryStore::shared())
                    .addEntry("[Transcription failed: " + text + "]", TranscriptionStatus::failed, {.service = "Groq"});
            // The caller's recording waits for the network, unless the
            // queue's probe sees one: then the failure was not for want of
            // it. The queue is made here, on the main thread, if need be.
            if (!copy) return;
            FailedRecordingQueue* offline = queue ? queue.get() : FailedRecordingQueue::shared();
            if (!offline) return;
            if (offline->offlineMode())
                offline->enqueueCopy(*copy, improveGrammar);
            else
                offline->discardCopy(*copy);
        });
        complete(TranscriptionResult::failure(GroqError::networkError(error.rawCode(), error.description())));
    }

    // Ends a call whose caller stopped waiting: nothing more is sent, kept or
    // counted against the service; the completion still comes, once.
    void abandon() {
        attemptLog("Transcription abandoned: its caller stopped waiting");
        removeCopy();
        const platform::HttpError cancelled = callerGaveUpError();
        complete(TranscriptionResult::failure(GroqError::networkError(cancelled.rawCode(), cancelled.description())));
    }

    // Ends the call: the client is let go after the completion has run. Whoever
    // runs a step of the call holds the client too, so it never ends while
    // one of its operations is under way.
    void complete(TranscriptionResult result) {
        Completion done = std::move(completion);
        done(std::move(result));
        client.reset();
    }
};

void GroqAPI::transcribe(const std::filesystem::path& audioFileURL, const TranscriptionOptions& options,
                         Completion completion) {
    Logger::log("Starting transcription for audio file: " + audioFileURL.filename().string() +
                " (speedUp: " + (options.speedUp ? "true" : "false") + ")");
    if (isCircuitBreakerOpen()) {
        Logger::log("Circuit breaker is OPEN - rejecting request", Level::error);
        completion(TranscriptionResult::failure(GroqError(GroqError::Code::circuitBreakerOpen)));
        return;
    }
    ensureFreshSession();

    auto call = std::make_shared<TranscriptionCall>();
    call->client = shared_from_this();
    call->audioFileURL = audioFileURL;
    call->options = options;
    call->completion = std::move(completion);
    call->history = {.flags = &featureFlags_, .store = historyStore_, .offlineQueue = offlineQueue_};

    if (!options.speedUp) {
        attemptTranscription(call, 0, initialRetryDelay, audioFileURL);
        return;
    }
    AudioSpeedProcessor::processAudioWithSpeed(audioFileURL, speedUpFactor, [call](AudioSpeedProcessor::Result result) {
        std::filesystem::path processed = call->audioFileURL;
        if (result.succeeded()) {
            Logger::log("Audio speed processing completed");
            processed = *result.url;
        } else {
            Logger::log("Audio speed processing failed: " + result.error->description(), Level::error);
        }
        if (processed != call->audioFileURL) {
            std::lock_guard lock(call->mutex);
            call->copyToRemove = processed;
        }
        const std::shared_ptr<GroqAPI> client = call->client;
        client->attemptTranscription(call, 0, initialRetryDelay, processed);
    });
}

std::shared_ptr<platform::HttpSession> GroqAPI::currentSession() const {
    Lock lock(mutex_);
    return urlSession_;
}

void GroqAPI::attemptTranscription(const std::shared_ptr<TranscriptionCall>& call, int retryCount, Seconds delay,
                                   const std::filesystem::path& processedFileURL) {
    if (isCancelled(call->options.cancellation)) return call->abandon();
    const auto choice = getBestAvailableModelAndKey();
    if (!choice) {
        Logger::log("No available model+key combinations (all rate limited)", Level::error);
        call->removeCopy();
        call->complete(TranscriptionResult::failure(GroqError(GroqError::Code::allKeysRateLimited)));
        return;
    }
    // "Key #" shows the client's current place, which need not be the chosen
    // key's: the fallback model may have moved it.
    Logger::log("Model: " + choice->model + ", Key #" + std::to_string(currentKeyIndex() + 1) + "/" +
                std::to_string(availableKeys_.size()) + ": " + maskedKey(choice->key) + ", Requests: " +
                std::to_string(getRequestCount(choice->key)) + "/" + std::to_string(maxRequestsPerMinute));
    if (auto failure = platform::checkRegularFileReadable(processedFileURL)) {
        Logger::log("Error reading audio file: " + failure->description(), Level::error);
        call->removeCopy();
        call->complete(TranscriptionResult::failure(AudioFileReadError(processedFileURL, *failure)));
        return;
    }
    platform::HttpRequest request = transcriptionRequest(processedFileURL, *choice);
    Logger::log("Sending transcription request to Groq API (attempt " + std::to_string(retryCount + 1) + "/" +
                std::to_string(call->options.maxRetries) + ")");
    recordRequest(choice->key);

    // The request holds its session: a session renewed meanwhile cancels it
    // rather than dropping it.
    const std::shared_ptr<platform::HttpSession> session = currentSession();
    startCancellableRequest(
        *session, std::move(request), call->options.cancellation,
        [call, session, choice = *choice, retryCount, delay, processedFileURL](platform::HttpResult result) {
            SAYLOOM_ASSERT_ON(session->callbackQueue());
            const std::shared_ptr<GroqAPI> client = call->client;
            client->handleAttemptReply(call, result, choice, retryCount, delay, processedFileURL);
        });
}

void GroqAPI::scheduleRetry(const std::shared_ptr<TranscriptionCall>& call, const std::string& reason, int retryCount,
                            Seconds delay, const std::filesystem::path& processedFileURL) {
    const Seconds wait = addJitter(2 * delay);
    attemptLog(reason + "Retrying in " + oneDecimal(wait) + " seconds...", Level::warn);
    // No thread waits: the attempt is sent to the global queue once the time
    // has come. It only starts a request, so it holds no pool thread long.
    scheduler_.schedule(std::chrono::duration_cast<platform::Duration>(wait), platform::DispatchQueue::global(),
                        [call, retryCount, wait, processedFileURL] {
                            const std::shared_ptr<GroqAPI> client = call->client;
                            client->attemptTranscription(call, retryCount + 1, wait, processedFileURL);
                        });
}

void GroqAPI::handleAttemptReply(const std::shared_ptr<TranscriptionCall>& call, const platform::HttpResult& result,
                                 const ModelAndKey& choice, int retryCount, Seconds delay,
                                 const std::filesystem::path& processedFileURL) {
    // Whatever came back, the caller no longer waits for it.
    if (isCancelled(call->options.cancellation)) return call->abandon();
    const bool mayRetry = retryCount < call->options.maxRetries - 1;
    if (!result) {
        const platform::HttpError& error = result.error();
        attemptLog("Error during API request: " + error.description(), Level::error);
        recordFailure();
        if (error.code() == platform::HttpErrorCode::dataLengthExceedsMaximum) {
            // The service answered, with more than any transcript: sending
            // again would fetch the same, and no network is missing.
            call->removeCopy();
            call->complete(TranscriptionResult::failure(GroqError(GroqError::Code::invalidResponse)));
            return;
        }
        if (mayRetry) return scheduleRetry(call, "", retryCount, delay, processedFileURL);
        attemptLog("Max retries reached. Giving up.", Level::error);
        call->giveUp(error);
        return;
    }
    const platform::HttpResponse& response = result.value();
    const int status = response.statusCode;
    if (status >= 400) {
        attemptLog("HTTP error: " + std::to_string(status), Level::error);
        if (status == 401) {
            recordFailure();
            call->removeCopy();
            call->complete(TranscriptionResult::failure(GroqError(GroqError::Code::unauthorized)));
            return;
        }
        if (status == 429) {
            markKeyAsRateLimited(choice.key, choice.model);
            const auto next = getBestAvailableModelAndKey();
            if (!next) {
                attemptLog("All keys exhausted", Level::error);
                call->removeCopy();
                call->complete(TranscriptionResult::failure(GroqError(GroqError::Code::allKeysRateLimited)));
                return;
            }
            const auto place = std::find(availableKeys_.begin(), availableKeys_.end(), next->key);
            attemptLog("Rate limit \u2192 Rotating to " + next->model + ", key #" +
                       std::to_string(place - availableKeys_.begin() + 1));
            // The attempt chooses its pair itself; the refusal uses up no retry.
            attemptTranscription(call, retryCount, delay, processedFileURL);
            return;
        }
        recordFailure();
        if (status >= 500 && mayRetry)
            return scheduleRetry(call, "Server error " + std::to_string(status) + ". ", retryCount, delay,
                                 processedFileURL);
        call->removeCopy();
        call->complete(TranscriptionResult::failure(GroqError::serverError(status)));
        return;
    }
    if (response.body.empty()) {
        attemptLog("No data received from API", Level::error);
        call->removeCopy();
        call->complete(TranscriptionResult::failure(GroqNoDataError()));
        return;
    }
    auto transcript = readTranscript(response.body);
    if (auto* failure = std::get_if<TranscriptionResult>(&transcript)) {
        attemptLog("Error parsing API response: " + failure->errorDescription(), Level::error);
        recordFailure();
        call->removeCopy();
        call->complete(std::move(*failure));
        return;
    }
    std::string& text = std::get<std::string>(transcript);
    attemptLog("Transcription successful. Received text of length: " +
               std::to_string(platform::unicode::graphemeCount(text)));
    recordSuccess();
    call->removeCopy();
    // Handed over before the completion runs or the correction starts, so
    // that the caller's own main-queue reaction comes after the record.
    if (call->history.flags->isEnabled(FeatureFlag::transcriptionHistory))
        platform::MainQueue::shared().async(
            [store = call->history.store, text, model = choice.model, prefix = apiKeyPrefix(choice.key)]() mutable {
                SAYLOOM_ASSERT_MAIN_THREAD();
                (store ? *store : TranscriptionHistoryStore::shared())
                    .addEntry(std::move(text), TranscriptionStatus::success,
                              {.service = "Groq", .model = std::move(model), .apiKeyPrefix = std::move(prefix)});
            });
    if (!call->options.improveGrammar) {
        call->complete(TranscriptionResult::success(std::move(text)));
        return;
    }
    // The correction is handed the caller's completion; the client stays held
    // by whoever runs the correction.
    Completion done = std::move(call->completion);
    std::shared_ptr<GroqAPI> client = std::move(call->client);
    client->improveGrammar(std::move(text), call->options.maxRetries, std::move(done), call->options.cancellation);
}

}  // namespace sayloom
