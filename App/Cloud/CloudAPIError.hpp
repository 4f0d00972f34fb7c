#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Settings/CloudPreset.hpp"

// The vocabulary of the makers' cloud transcription API as the client sees it:
// the success and error replies, and the client's one error type whose flags
// tell the pipeline whether it may transcribe locally instead. Values only;
// safe on any thread.

namespace sayloom {

/// What the service answers to one accepted chunk (any 2xx status). Members
/// other than these are ignored.
struct CloudTranscriptionResponse {
    /// The chunk's transcript, as sent (not trimmed).
    std::string text{};
    /// The preset the service says it used; the client reports the one it
    /// asked for instead.
    std::optional<CloudPreset> preset{};
    /// Seconds of audio the service transcribed.
    std::optional<double> durationSeconds{};

    friend bool operator==(const CloudTranscriptionResponse&, const CloudTranscriptionResponse&) = default;

    /// Reads a reply body: a JSON object with a string "text", an optional
    /// "preset" of the two raw values and an optional number "durationSeconds".
    /// Anything else (no JSON, "text" missing, a member of the wrong type, an
    /// unknown preset) throws `DecodingError`.
    static CloudTranscriptionResponse decode(std::string_view body);
    /// Compact JSON with the same keys, absent members left out.
    std::string encoded() const;
};

/// What the service may say when it refuses a chunk (any status outside 2xx).
/// Every member is optional; others are ignored.
struct CloudAPIErrorPayload {
    std::optional<std::string> error{};
    /// The service's own code; read, not acted on.
    std::optional<std::string> code{};
    std::optional<std::string> message{};
    /// Absent means that a local fallback is allowed.
    std::optional<bool> fallbackAllowed{};
    std::optional<double> retryAfterSeconds{};

    friend bool operator==(const CloudAPIErrorPayload&, const CloudAPIErrorPayload&) = default;

    /// Reads a refusal body; nothing when it is no JSON object or a member has
    /// the wrong JSON type (the whole payload then counts as absent).
    static std::optional<CloudAPIErrorPayload> decode(std::string_view body);
    /// Compact JSON with the same keys, absent members left out.
    std::string encoded() const;
};

/// Why a transcription through the makers' cloud API failed. `description()`
/// (also `what()`) is the text the user sees; it never holds the access token.
class CloudAPIError : public std::exception {
public:
    enum class Code {
        rateLimited,
        unauthorized,
        serverError,
        networkError,
        invalidAudioFile,
        missingBearerToken,
        invalidResponse,
    };

    /// HTTP 429. Description: the message.
    static CloudAPIError rateLimited(std::optional<std::chrono::duration<double>> retryAfter, std::string message,
                                     bool fallbackAllowed);
    /// HTTP 401 or 403. Description: the message.
    static CloudAPIError unauthorized(std::string message, bool fallbackAllowed);
    /// Any other refusal. "Sayloom Cloud returned HTTP <code>: <message>".
    static CloudAPIError serverError(int statusCode, std::string message, bool fallbackAllowed);
    /// No reply. "Sayloom Cloud unavailable: <message>".
    static CloudAPIError networkError(std::string message, bool isOffline, bool fallbackAllowed = true);
    /// "Audio file could not be read for upload: <detail>".
    static CloudAPIError invalidAudioFile(std::string detail);
    /// "No active Sayloom Cloud access token is available."
    static CloudAPIError missingBearerToken();
    /// "Sayloom Cloud returned an unreadable response."
    static CloudAPIError invalidResponse();

    Code code() const { return code_; }
    /// The service's message (or the standard reason phrase of the status)
    /// for the refusals, the transport's sentence for `networkError`, the
    /// detail for `invalidAudioFile`; empty for the other two cases.
    const std::string& message() const { return message_; }
    /// 429 for `rateLimited`, the status of `serverError`; 0 for the other
    /// cases (`unauthorized` does not tell 401 from 403).
    int statusCode() const { return statusCode_; }
    /// How long the service asks to wait (`rateLimited` only).
    const std::optional<std::chrono::duration<double>>& retryAfter() const { return retryAfter_; }
    /// Whether the pipeline may transcribe locally instead: what the service
    /// said (true when it said nothing) for the three refusals; always true
    /// for the other four cases.
    bool fallbackAllowed() const { return fallbackAllowed_; }
    /// The machine has no usable network (`networkError` only).
    bool isOffline() const { return isOffline_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    /// Same case and same associated values.
    friend bool operator==(const CloudAPIError& a, const CloudAPIError& b);

private:
    CloudAPIError(Code code, std::string message, std::string description)
        : code_(code), message_(std::move(message)), description_(std::move(description)) {}

    Code code_;
    std::string message_;
    int statusCode_ = 0;
    std::optional<std::chrono::duration<double>> retryAfter_{};
    bool fallbackAllowed_ = true;
    bool isOffline_ = false;
    std::string description_;
};

/// The standard reason phrase of an HTTP status in lower case ("too many
/// requests" for 429); a code without a phrase of its own gets its class's
/// ("client error" for 499, "server error" for 599), and one outside 100 to
/// 599 "server error". The message of a refusal that names none.
std::string httpReasonPhrase(int statusCode);

}  // namespace sayloom
