/*
 * Builds the error values of the hosted transcription client and their user-facing texts. The
 * description is put together once, on construction, and for network and server errors the factory
 * functions then complete it with the failure's details. The recovery advice is looked up from the
 * code each time it is asked for.
 */
#include "Cloud/GroqError.hpp"

#include <utility>

namespace sayloom {

namespace {

constexpr const char* checkKey = "Open Settings and check your Groq API key.";
constexpr const char* waitAndRetry = "Wait briefly and try again. If it continues, export diagnostics.";
constexpr const char* waitOrAddKey = "Wait a minute or configure another Groq API key, then try again.";

// The texts for networkError and serverError are unfinished openings that the factories below
// complete; the others are whole sentences.
std::string fixedDescription(GroqError::Code code) {
    using C = GroqError::Code;
    switch (code) {
        case C::networkError: return "Groq could not be reached: ";
        case C::serverError: return "Groq returned a server error (HTTP ";
        case C::missingAPIKey: return "No Groq API key is configured.";
        case C::unauthorized: return "Groq rejected the configured API key.";
        case C::invalidResponse: return "Groq returned a response Sayloom could not read.";
        case C::circuitBreakerOpen: return "Groq requests are paused after several consecutive failures.";
        case C::rateLimitExceeded: return "The Groq API key has reached its rate limit.";
        case C::allKeysRateLimited: return "All configured Groq API keys have reached their rate limit.";
    }
    // Reached only by a value outside the enum. Without a default label, compilers can warn when a
    // new case is left out.
    return {};
}

}  // namespace

// The text is stored, not built on demand, because what() hands out a pointer into it.
GroqError::GroqError(Code code) : code_(code), description_(fixedDescription(code)) {}

GroqError GroqError::networkError(int underlyingCode, std::string underlyingDescription) {
    GroqError error(Code::networkError);
    error.underlyingCode_ = underlyingCode;
    // Appended before the move below, which leaves the parameter's content unspecified.
    error.description_ += underlyingDescription;
    error.underlyingDescription_ = std::move(underlyingDescription);
    return error;
}

GroqError GroqError::serverError(int statusCode) {
    GroqError error(Code::serverError);
    error.statusCode_ = statusCode;
    // Closes the bracket the fixed text opens: 503 gives "Groq returned a server error (HTTP
    // 503)."
    error.description_ += std::to_string(statusCode) + ").";
    return error;
}

std::string GroqError::description() const { return description_; }

std::string GroqError::recoverySuggestion() const {
    using C = GroqError::Code;
    switch (code_) {
        case C::networkError: return "Check your internet connection, then try the recording again.";
        case C::serverError: return waitAndRetry;
        case C::missingAPIKey: return checkKey;
        case C::unauthorized: return checkKey;
        case C::invalidResponse: return "Try again. If it continues, export diagnostics so the response can be traced.";
        case C::circuitBreakerOpen: return waitAndRetry;
        case C::rateLimitExceeded: return waitOrAddKey;
        case C::allKeysRateLimited: return waitOrAddKey;
    }
    return {};
}

}  // namespace sayloom
