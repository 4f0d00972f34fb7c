// The single-attempt transcription of `GroqAPI`: one multipart upload to the
// OpenAI-compatible "/audio/transcriptions" endpoint and the reading of its reply.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>

#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/JsonParsing.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Base/Uuid.hpp"
#include "Cloud/CloudReplyLimits.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Cloud/GroqKeyText.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "JSON/JSONCoding.hpp"
#include "Logging/Logger.hpp"
#include "Settings/FeatureFlags.hpp"
#include "TranscriptionAPI/AudioFileReadError.hpp"

namespace sayloom {

namespace {

using Level = Logger::Level;

// The part headers before the audio bytes.
std::string bodyHead(std::string_view boundary) {
    std::string head;
    head.append("--").append(boundary).append("\r\n");
    head.append("Content-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n");
    head.append("Content-Type: audio/m4a\r\n\r\n");
    return head;
}

// The transcript of a usable reply, or nothing after the log line that says why not.
std::optional<std::string> transcriptOf(const std::string& body) {
    nlohmann::json reply;
    try {
        reply = platform::parseJson(body);
    } catch (const nlohmann::json::exception&) {
        Logger::log("Error parsing API response: " + DecodingError::unreadableData().description(), Level::error);
        return std::nullopt;
    }
    const auto text = reply.is_object() ? reply.find("text") : reply.end();
    if (!reply.is_object() || text == reply.end() || !text->is_string()) {
        Logger::log("Error parsing API response: " + GroqError(GroqError::Code::invalidResponse).description(),
                    Level::error);
        return std::nullopt;
    }
    return text->get<std::string>();
}

}  // namespace

platform::HttpRequest GroqAPI::transcriptionRequest(const std::filesystem::path& file,
                                                    const ModelAndKey& choice) const {
    const std::string boundary = platform::Uuid::random().string();
    std::string tail = "\r\n";
    tail.append("--").append(boundary).append("\r\n");
    tail.append("Content-Disposition: form-data; name=\"model\"\r\n\r\n");
    tail.append(choice.model).append("\r\n");
    appendVocabularyPrompt(tail, boundary);
    tail.append("--").append(boundary).append("--\r\n");

    platform::HttpRequest request{
        .method = "POST",
        .url = baseURL_ + "/audio/transcriptions",
        .headers = {{"Authorization", "Bearer " + choice.key},
                    {"Content-Type", "multipart/form-data; boundary=" + boundary}},
        .body = platform::HttpBody(bodyHead(boundary)),
        .timeout = requestTimeout,
        .maximumReplyBytes = CloudReplyLimits::transcript,
    };
    request.body.appendFile(file);
    request.body.append(std::move(tail));
    return request;
}

void GroqAPI::transcribeAudio(const std::filesystem::path& fileURL, const std::optional<std::string>& modelOverride,
                              AudioTranscriptionAPI::Completion completion) {
    Logger::log("Starting transcription with model override: " + modelOverride.value_or("none"));
    if (isCircuitBreakerOpen()) {
        Logger::log("Circuit breaker is OPEN - rejecting request", Level::error);
        completion(TranscriptionResult::failure(GroqError(GroqError::Code::circuitBreakerOpen)));
        return;
    }
    const std::shared_ptr<platform::HttpSession> session = freshSession();

    ModelAndKey choice;
    if (modelOverride) {
        auto key = getCurrentAPIKey(*modelOverride);
        if (!key) {
            Logger::log("No available API key for model: " + *modelOverride, Level::error);
            completion(TranscriptionResult::failure(GroqError(GroqError::Code::rateLimitExceeded)));
            return;
        }
        choice = {*modelOverride, std::move(*key)};
    } else {
        auto best = getBestAvailableModelAndKey();
        if (!best) {
            Logger::log("No available model+key combinations", Level::error);
            completion(TranscriptionResult::failure(GroqError(GroqError::Code::allKeysRateLimited)));
            return;
        }
        choice = std::move(*best);
    }
    Logger::log("Using model: " + choice.model + " with API key: " + maskedKey(choice.key));

    // The recording is sent from its file, read as the request goes out, so an
    // upload holds none of it in memory and reading overlaps sending; whether
    // it can be read is settled here, before anything is sent.
    if (auto failure = platform::checkRegularFileReadable(fileURL)) {
        Logger::log("Error reading audio file: " + failure->description(), Level::error);
        completion(TranscriptionResult::failure(AudioFileReadError(fileURL, *failure)));
        return;
    }
    platform::HttpRequest request = transcriptionRequest(fileURL, choice);

    Logger::log("Sending transcription request to Groq API");
    // The reply refers to the client weakly: a client let go meanwhile keeps no
    // books, but its caller still hears the outcome, and the history still gets
    // its record. The request holds its session, which would otherwise cancel
    // it when the client goes.
    std::weak_ptr<GroqAPI> weakSelf = weak_from_this();
    HistoryHandOff history{.flags = &featureFlags_, .store = historyStore_};
    session->startDataTask(std::move(request), [weakSelf, session, choice, history = std::move(history),
                                                completion = std::move(completion)](platform::HttpResult result) {
        SAYLOOM_ASSERT_ON(session->callbackQueue());
        handleReply(weakSelf.lock(), result, choice, history, completion);
    });
}

void GroqAPI::handleReply(const std::shared_ptr<GroqAPI>& self, const platform::HttpResult& result,
                          const ModelAndKey& choice, const HistoryHandOff& history,
                          const AudioTranscriptionAPI::Completion& completion) {
    if (!result) {
        const platform::HttpError& error = result.error();
        Logger::log("Error during API request: " + error.description(), Level::error);
        // A reply longer than any transcript was received, not missed.
        if (error.code() == platform::HttpErrorCode::dataLengthExceedsMaximum)
            completion(TranscriptionResult::failure(GroqError(GroqError::Code::invalidResponse)));
        else
            completion(TranscriptionResult::failure(GroqError::networkError(error.rawCode(), error.description())));
        return;
    }
    const platform::HttpResponse& response = result.value();
    if (response.statusCode >= 400) {
        Logger::log("HTTP error: " + std::to_string(response.statusCode), Level::error);
        if (response.statusCode == 401) {
            completion(TranscriptionResult::failure(GroqError(GroqError::Code::unauthorized)));
        } else if (response.statusCode == 429) {
            Logger::log("Rate limit exceeded for model: " + choice.model, Level::warn);
            if (self) self->markKeyAsRateLimited(choice.key, choice.model);
            completion(TranscriptionResult::failure(GroqError(GroqError::Code::rateLimitExceeded)));
        } else {
            completion(TranscriptionResult::failure(GroqError::serverError(response.statusCode)));
        }
        return;
    }
    // An empty body is read like any other: it is no JSON object.
    auto transcript = transcriptOf(response.body);
    if (!transcript) {
        completion(TranscriptionResult::failure(GroqError(GroqError::Code::invalidResponse)));
        return;
    }
    Logger::log("Transcription successful. Received text of length: " +
                std::to_string(platform::unicode::graphemeCount(*transcript)));
    if (self) self->recordSuccess();
    // Handed over before the completion runs, so that a caller's own reaction
    // on the main queue comes after the record.
    if (history.flags->isEnabled(FeatureFlag::transcriptionHistory))
        platform::MainQueue::shared().async([store = history.store, text = *transcript, model = choice.model,
                                             prefix = apiKeyPrefix(choice.key)]() mutable {
            SAYLOOM_ASSERT_MAIN_THREAD();
            TranscriptionHistoryStore& history = store ? *store : TranscriptionHistoryStore::shared();
            history.addEntry(std::move(text), TranscriptionStatus::success,
                             {.service = "Groq", .model = std::move(model), .apiKeyPrefix = std::move(prefix)});
        });
    completion(TranscriptionResult::success(std::move(*transcript)));
}

}  // namespace sayloom
