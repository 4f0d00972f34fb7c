#pragma once

#include <exception>
#include <optional>
#include <string>

namespace sayloom {

/// Why the hosted speech-to-text client failed. Each case has a fixed
/// description and a recovery suggestion, both shown to the user as written by
/// the transcription error alert.
class GroqError : public std::exception {
public:
    enum class Code {
        networkError,
        serverError,
        missingAPIKey,
        unauthorized,
        invalidResponse,
        circuitBreakerOpen,
        rateLimitExceeded,
        allKeysRateLimited,
    };

    /// Any case without a payload (not `networkError` nor `serverError`).
    explicit GroqError(Code code);
    /// The service could not be reached: the transport's error code (−1001 …)
    /// and its sentence.
    static GroqError networkError(int underlyingCode, std::string underlyingDescription);
    /// The service answered with an HTTP status of 400 or above.
    static GroqError serverError(int statusCode);

    Code code() const { return code_; }
    /// The HTTP status of `serverError`.
    std::optional<int> statusCode() const { return statusCode_; }
    /// The transport's code and sentence of `networkError`.
    std::optional<int> underlyingCode() const { return underlyingCode_; }
    const std::string& underlyingDescription() const { return underlyingDescription_; }

    /// "Groq could not be reached: The request timed out." …
    std::string description() const;
    /// "Check your internet connection, then try the recording again." …
    std::string recoverySuggestion() const;
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Code code_;
    std::optional<int> statusCode_;
    std::optional<int> underlyingCode_;
    std::string underlyingDescription_;
    std::string description_;
};

/// The service answered without a single byte of body: domain "GroqAPI",
/// code 0, "No data received". Not the service's fault as far as the circuit
/// breaker goes, so it has its own type apart from `GroqError`.
class GroqNoDataError : public std::exception {
public:
    static constexpr const char* domain = "GroqAPI";
    static constexpr int code = 0;
    std::string description() const { return what(); }
    const char* what() const noexcept override { return "No data received"; }
};

}  // namespace sayloom
