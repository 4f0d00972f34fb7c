#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Net/HttpError.hpp"
#include "Net/HttpRequest.hpp"
#include "Net/HttpSession.hpp"
#include "Settings/CloudTranscriptionCatalog.hpp"

// The exchange with the makers' transcription gateway: one POST per audio
// chunk with the audio as Base64 inside a JSON body, and one JSON reply naming
// the text and what served it. Everything here is a value or a pure function:
// no state, no I/O besides log lines; safe on any thread.

namespace sayloom {

/// The provider keys that travel in a request. Every key the client holds goes
/// in every request, whichever provider serves it: the gateway picks the one it
/// needs. A key the client does not hold is left out of the JSON, never null.
struct ApiKeys {
    std::optional<std::string> groq{};
    std::optional<std::string> deepinfra{};
    std::optional<std::string> openrouter{};

    friend bool operator==(const ApiKeys&, const ApiKeys&) = default;
};

/// The JSON body of one chunk. Absent members are left out of the JSON, never
/// written as null; `makeTranscribeRequest` decides which are present.
struct TranscribeRequest {
    /// The JSON member "namespace": the tenant, "sayloom" for this system.
    std::string namespaceName{};
    /// Standard Base64 with "=" padding and no line breaks of the chunk's bytes.
    std::string audioBase64{};
    /// The chunk file's name extension in lower case ("m4a", "wav").
    std::string audioFormat{};
    std::optional<std::string> service{};
    std::optional<std::string> model{};
    std::optional<std::string> language{};
    std::string preprocess = "skip";
    std::optional<float> sourceSpeed{};
    ApiKeys apiKeys{};
    /// Part of the gateway's format; this client never fills it.
    std::optional<std::map<std::string, std::string>> metadata{};
    std::optional<std::vector<std::string>> keywords{};

    friend bool operator==(const TranscribeRequest&, const TranscribeRequest&) = default;

    /// Compact JSON in member order. Throws `RequestEncodingError` for a value
    /// JSON cannot carry (text that is not UTF-8, a speed that is not finite).
    /// The rvalue form moves the audio into the body instead of copying it.
    std::string encoded() const&;
    std::string encoded() &&;
};

/// A request body that cannot be written as JSON. The text is fixed: it never
/// quotes the offending value, which may be a key or a token.
class RequestEncodingError : public std::exception {
public:
    std::string description() const;
    const char* what() const noexcept override;
};

/// What one chunk's body is made from: the client's tenant, model and
/// vocabulary terms (the caller has read the stored vocabulary when it has no
/// terms of its own) and this chunk's audio, provider, speed and keys.
struct RequestBodyParts {
    std::string namespaceName{};
    std::string audioBase64{};
    std::string audioFormat{};
    /// The provider the client resolved ("groq", "deepinfra", "openrouter").
    std::string service{};
    /// The factor by which the audio was sped up; sent only above 1.0.
    float sourceSpeed = 1.0f;
    ApiKeys apiKeys{};
    /// The catalogue model: with one, the body names its id and the language
    /// "en"; without, the gateway chooses the provider's default model.
    std::optional<CloudTranscriptionModel> model{};
    std::vector<std::string> keywords{};
};

/// The request of `parts`: "model" and "language" only with a model,
/// "sourceSpeed" only above 1.0, "keywords" only when there are any,
/// "preprocess" always "skip", no "metadata". Logs INFO "Relvane request
/// carries <n> vocabulary keyword(s)" when there are keywords and "Relvane
/// request declares sourceSpeed <speed>x" when the speed is sent.
TranscribeRequest makeTranscribeRequest(RequestBodyParts parts);

/// `makeTranscribeRequest(parts)` encoded: the body bytes of one chunk.
/// Throws `RequestEncodingError`.
std::string makeRequestBody(RequestBodyParts parts);

/// A speed as this system writes it in log lines: the shortest decimal that
/// reads back as the same 32-bit number, with at least one digit after the
/// point ("1.0", "1.5").
std::string decimalText(float value);

/// What the gateway answers to an accepted chunk. Members other than these
/// are ignored.
struct TranscribeResponse {
    std::string text{};
    std::optional<std::string> service{};
    std::optional<std::string> model{};
    std::optional<double> cost{};

    friend bool operator==(const TranscribeResponse&, const TranscribeResponse&) = default;

    /// Reads a reply body. Not JSON, not an object, "text" missing or not a
    /// string, or another member of the wrong type throws `DecodingError`
    /// (SayloomCore/JSON). Its text never quotes the body: bytes that are not
    /// JSON give the reader's one sentence (`DecodingError::unreadableData`),
    /// never the parser's account, which quotes what it read last (a piece
    /// of a token, perhaps).
    static TranscribeResponse decode(std::string_view body);
};

/// What the client keeps of each accepted reply (in memory only).
struct CloudTranscriptionReceipt {
    std::string service{};
    /// The reply's model, or "default" when the reply named none.
    std::string model{};
    std::optional<double> cost{};

    friend bool operator==(const CloudTranscriptionReceipt&, const CloudTranscriptionReceipt&) = default;
};

/// The gateway client's error, with the text the user sees.
class RelvaneError : public std::exception {
public:
    enum class Code { serverError, networkError, invalidBaseURL, missingAPIKey, invalidResponse };

    /// "Relvane rejected this request (HTTP <status>)."
    static RelvaneError serverError(int statusCode);
    /// The transport failure's own description.
    static RelvaneError networkError(platform::HttpError error);
    /// Shares its text with `invalidResponse`.
    static RelvaneError invalidBaseURL();
    /// "The selected cloud provider has no configured API key."
    static RelvaneError missingAPIKey();
    /// "Relvane returned an invalid transcription response."
    static RelvaneError invalidResponse();

    Code code() const { return code_; }
    /// The refused request's status (`serverError`); 0 otherwise.
    int statusCode() const { return statusCode_; }
    /// The transport failure (`networkError`).
    const std::optional<platform::HttpError>& underlyingError() const { return underlyingError_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    /// Same case, same status, same transport failure code.
    friend bool operator==(const RelvaneError& a, const RelvaneError& b);

private:
    RelvaneError(Code code, std::string description) : code_(code), description_(std::move(description)) {}

    Code code_;
    int statusCode_ = 0;
    std::optional<platform::HttpError> underlyingError_{};
    std::string description_;
};

/// An accepted reply: the text exactly as the gateway sent it (not trimmed,
/// possibly empty) and its receipt.
struct AcceptedTranscription {
    std::string text{};
    CloudTranscriptionReceipt receipt;

    friend bool operator==(const AcceptedTranscription&, const AcceptedTranscription&) = default;
};

using RelvaneReply = std::variant<AcceptedTranscription, RelvaneError>;

/// Judges the reply to one chunk's request that named `provider`, for a client
/// with `model` (or none). The first check that applies decides:
///  1. a transport failure: `networkError` with it;
///  2. a status that is not an HTTP status (outside 100 to 999): `invalidResponse`;
///  3. a status outside 200 to 299: `serverError` with it (the body is not read);
///  4. no body: `invalidResponse`;
///  5. a body that `TranscribeResponse::decode` refuses: `invalidResponse`;
///  6. no "service", or one other than `provider` (exact, case counts): `invalidResponse`;
///  7. with a client model, no "model" or one other than the model's id: `invalidResponse`;
///  8. otherwise accepted, the receipt's model "default" when the reply named none.
/// A refusal is reported by its status alone: the gateway's own error text is
/// never shown.
RelvaneReply interpretReply(const platform::HttpResult& result, std::string_view provider,
                            const std::optional<CloudTranscriptionModel>& model);

/// Sent as the User-Agent of every gateway request.
inline constexpr std::string_view relvaneUserAgent = "Sayloom/1.2.7";

/// The transcription endpoint under `baseURL`: "v1/transcribe" appended as
/// path components ("https://host" and "https://host/" both give
/// "https://host/v1/transcribe"). Throws `RelvaneError::invalidBaseURL()` when
/// `baseURL` is not an absolute address with a scheme and a host.
std::string transcribeEndpoint(std::string_view baseURL);

struct TranscribeHttpRequestParts {
    /// The gateway's base address (an origin such as "https://host").
    std::string baseURL{};
    /// The gateway token; an absent or empty one sends no Authorization header.
    std::optional<std::string> token{};
    /// The encoded body (`makeRequestBody`).
    std::string body{};
};

/// The whole HTTP request of one chunk: POST to `transcribeEndpoint(baseURL)`
/// with "Content-Type: application/json", "User-Agent: Sayloom/1.2.7",
/// "Authorization: Bearer <token>" only with a token, the body, and a
/// 60-second request time-out. Throws `RelvaneError::invalidBaseURL()`.
platform::HttpRequest makeTranscribeHttpRequest(TranscribeHttpRequestParts parts);

}  // namespace sayloom
