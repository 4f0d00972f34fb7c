// The exchange of one chunk with the makers' cloud API: the multipart request,
// the judgement of its reply, the mapping of transport failures, and the
// blocking transport over an HTTP session.

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "Base/FileIO.hpp"
#include "Base/Unicode.hpp"
#include "Cloud/CancellableRequest.hpp"
#include "Cloud/CloudReplyLimits.hpp"
#include "Cloud/SayloomCloudAPI.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "JSON/JSONCoding.hpp"
#include "Logging/Logger.hpp"
#include "Net/HttpError.hpp"
#include "Net/HttpSession.hpp"

namespace sayloom {

namespace {

namespace fs = std::filesystem;
using platform::HttpErrorCode;

constexpr std::string_view crlf = "\r\n";

/// The "sourceSpeed" part: "1" for the original speed, else two significant
/// digits ("1.5"; 1.234 gives "1.2").
std::string speedField(float speed) {
    if (speed == 1.0f) return "1";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2g", static_cast<double>(speed));
    return buffer;
}

void appendField(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
    body.append("--").append(boundary).append(crlf);
    body.append("Content-Disposition: form-data; name=\"").append(name).append("\"").append(crlf);
    body.append(crlf);
    body.append(value).append(crlf);
}

const char* flag(bool value) { return value ? "true" : "false"; }

/// A "Retry-After" value that is wholly a decimal number; an HTTP date or
/// anything else gives nothing.
std::optional<double> decimalNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

/// The transport codes that mean the machine cannot reach the network at all,
/// so that retrying now is pointless and a local engine should take over.
bool isOfflineCode(int code) {
    switch (code) {
        case -1009:  // not connected to the internet
        case -1005:  // network connection lost
        case -1020:  // data not allowed
        case -1018:  // international roaming off
        case -1003:  // cannot find host
        case -1004:  // cannot connect to host
        case -1006:  // name lookup failed
            return true;
        default: return false;
    }
}

}  // namespace

platform::HttpRequest SayloomCloudAPI::makeMultipartRequest(const fs::path& fileURL,
                                                            const MultipartRequestOptions& options,
                                                            std::string_view boundary) const {
    auto read = platform::readRegularFile(fileURL);
    if (const auto* failure = std::get_if<platform::FileReadError>(&read))
        throw CloudAPIError::invalidAudioFile(failure->description());
    auto audio = std::make_shared<const std::string>(std::move(std::get<std::string>(read)));
    if (audio->empty()) throw CloudAPIError::invalidAudioFile("Audio file is empty.");

    const std::string extension = platform::unicode::lowercased(fileURL.extension().string());
    const bool isMP4 = extension == ".m4a" || extension == ".mp4";
    const std::string_view fileName = isMP4 ? "audio.m4a" : "audio.wav";
    const std::string_view contentType = isMP4 ? "audio/mp4" : "audio/wav";

    std::string head;
    appendField(head, boundary, "preset", rawValue(options.preset));
    appendField(head, boundary, "sourceSpeed", speedField(options.sourceSpeed));
    appendField(head, boundary, "language", "en");
    if (options.improveGrammar) appendField(head, boundary, "improveGrammar", "true");
    if (auto prompt = PersonalVocabulary::prompt(options.keywords, PersonalVocabulary::maxPromptLength);
        prompt && !prompt->empty())
        appendField(head, boundary, "prompt", *prompt);
    head.append("--").append(boundary).append(crlf);
    head.append("Content-Disposition: form-data; name=\"file\"; filename=\"").append(fileName).append("\"");
    head.append(crlf);
    head.append("Content-Type: ").append(contentType).append(crlf);
    head.append(crlf);
    std::string tail;
    tail.append(crlf).append("--").append(boundary).append("--").append(crlf);

    // The recording goes as one shared piece between the part heads and the
    // closing line, so its bytes are held once however often the chunk is sent.
    platform::HttpBody body(std::move(head));
    body.append(std::move(audio));
    body.append(std::move(tail));
    return platform::HttpRequest{
        .method = "POST",
        .url = transcribeEndpointURL_,
        .headers = {{"Authorization", "Bearer " + options.bearerToken},
                    {"Content-Type", "multipart/form-data; boundary=" + std::string(boundary)},
                    {"Accept", "application/json"},
                    {"User-Agent", "Sayloom/2.0"}},
        .body = std::move(body),
        .timeout = std::chrono::seconds(60),
        .maximumReplyBytes = CloudReplyLimits::transcript,
    };
}

CloudTranscriptionResponse SayloomCloudAPI::handleResponse(const platform::HttpResponse& response) {
    const int status = response.statusCode;
    if (status >= 200 && status <= 299) {
        try {
            return CloudTranscriptionResponse::decode(response.body);
        } catch (const DecodingError&) {
            Logger::log("Cloud response JSON decoding failed", Logger::Level::error);
            throw CloudAPIError::invalidResponse();
        }
    }

    const auto payload = CloudAPIErrorPayload::decode(response.body);
    const bool fallbackAllowed = payload ? payload->fallbackAllowed.value_or(true) : true;
    std::string message;
    if (payload && payload->message)
        message = *payload->message;
    else if (payload && payload->error)
        message = *payload->error;
    else
        message = httpReasonPhrase(status);

    if (status == 429) {
        Logger::log(std::string("Cloud returned HTTP 429; fallbackAllowed=") + flag(fallbackAllowed),
                    Logger::Level::warn);
        // The payload's wait, else the header's; only a wait that is there is
        // made a duration (g++ 12 took an optional<double> copied into one for
        // a value that might be read unset).
        std::optional<std::chrono::duration<double>> wait;
        if (payload && payload->retryAfterSeconds) {
            wait = std::chrono::duration<double>(*payload->retryAfterSeconds);
        } else if (const auto header = response.header("Retry-After")) {
            if (const auto seconds = decimalNumber(*header)) wait = std::chrono::duration<double>(*seconds);
        }
        throw CloudAPIError::rateLimited(wait, std::move(message), fallbackAllowed);
    }
    if (status == 401 || status == 403) {
        Logger::log("Cloud returned HTTP " + std::to_string(status) + " unauthorized", Logger::Level::warn);
        throw CloudAPIError::unauthorized(std::move(message), fallbackAllowed);
    }
    Logger::log("Cloud returned HTTP " + std::to_string(status), Logger::Level::error);
    throw CloudAPIError::serverError(status, std::move(message), fallbackAllowed);
}

CloudAPIError SayloomCloudAPI::mapNetworkError(const std::exception& error) {
    const auto* httpError = dynamic_cast<const platform::HttpError*>(&error);
    const bool offline = httpError != nullptr && isOfflineCode(httpError->rawCode());
    const std::string description = error.what();
    Logger::log(std::string("Cloud network error (offline=") + flag(offline) + "): " + description,
                Logger::Level::warn);
    return CloudAPIError::networkError(description, offline, true);
}

void SayloomCloudAPI::cancel() { cancellation_->cancel(); }

platform::HttpResponse SayloomCloudAPI::waitForResponse(const std::function<void(platform::HttpCompletion)>& start) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<platform::HttpResult> result;
    };
    auto waiter = std::make_shared<Waiter>();
    start([waiter](platform::HttpResult result) {
        std::lock_guard lock(waiter->mutex);
        waiter->result.emplace(std::move(result));
        waiter->arrived.notify_all();
    });
    std::unique_lock lock(waiter->mutex);
    waiter->arrived.wait(lock, [&] { return waiter->result.has_value(); });
    if (!waiter->result->ok()) {
        const platform::HttpError& error = waiter->result->error();
        if (error.code() == platform::HttpErrorCode::dataLengthExceedsMaximum) {
            // The service answered, with more than any transcript: the machine
            // is not offline, and asking again would fetch the same.
            Logger::log("Cloud reply refused: the server sent too much", Logger::Level::error);
            throw CloudAPIError::invalidResponse();
        }
        throw mapNetworkError(error);
    }
    return std::move(waiter->result->value());
}

platform::HttpResponse SayloomCloudAPI::send(const platform::HttpRequest& request,
                                             const std::shared_ptr<TranscriptionCancellation>& cancellation) const {
    if (transport_) return transport_(request);
    return waitForResponse([&](platform::HttpCompletion completion) {
        startCancellableRequest(*urlSession_, request, cancellation, std::move(completion));
    });
}

SayloomCloudAPI::Transport SayloomCloudAPI::defaultTransport(std::shared_ptr<platform::HttpSession> session) {
    if (!session) session = platform::HttpSession::shared();
    return [session](const platform::HttpRequest& request) -> platform::HttpResponse {
        return waitForResponse(
            [&](platform::HttpCompletion completion) { session->startDataTask(request, std::move(completion)); });
    };
}

}  // namespace sayloom
