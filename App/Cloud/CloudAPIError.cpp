/*
 * Turns the cloud service's JSON replies into typed values and back, and builds the errors that
 * describe failed calls. The readers parse the body, then fetch optional members through helpers
 * that tell an absent one from one of the wrong type. Bad input ends differently in each: a
 * transcription reply throws `DecodingError`, while an error reply that does not fit becomes
 * nothing. The error factories pair a message with a full description, and `httpReasonPhrase`
 * supplies wording for a bare status code.
 */
#include "Cloud/CloudAPIError.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "Base/JsonParsing.hpp"
#include "JSON/JSONCoding.hpp"

namespace sayloom {

namespace {

using OrderedJson = nlohmann::ordered_json;

// The type test comes in as a member function pointer such as `&Json::is_string`, so one function
// serves strings, numbers and booleans. Null means that `optionalMember` found nothing; a member
// of another type throws. Callers copy the value out at once and do not keep the pointer.
const Json* optionalOfType(const Json& object, const char* key, bool (Json::*isType)() const noexcept,
                           const char* expected) {
    const Json* member = json_read::optionalMember(object, key);
    if (member != nullptr && !(member->*isType)()) throw DecodingError::typeMismatch(key, expected);
    return member;
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
    const Json* member = optionalOfType(object, key, &Json::is_string, "a string");
    if (member == nullptr) return std::nullopt;
    return member->get<std::string>();
}

std::optional<double> optionalNumber(const Json& object, const char* key) {
    // `is_number` accepts whole numbers and fractions alike, so 3 reads as 3.0, while "3" in
    // quotes is a type mismatch.
    const Json* member = optionalOfType(object, key, &Json::is_number, "a number");
    if (member == nullptr) return std::nullopt;
    return member->get<double>();
}

Json parsed(std::string_view body) {
    try {
        return platform::parseJson(body);
    } catch (const Json::exception&) {
        // The reader's one account of bytes that are not JSON: the parser's
        // own words quote what it read.
        throw DecodingError::unreadableData();
    }
}

// The standard phrases (RFC 9110 and the registry's later additions) in lower
// case, as the user reads them after "Sayloom Cloud returned HTTP 503: ".
constexpr std::array<std::pair<int, std::string_view>, 62> reasonPhrases{{
    {100, "continue"},
    {101, "switching protocols"},
    {102, "processing"},
    {103, "early hints"},
    {200, "ok"},
    {201, "created"},
    {202, "accepted"},
    {203, "non-authoritative information"},
    {204, "no content"},
    {205, "reset content"},
    {206, "partial content"},
    {207, "multi-status"},
    {208, "already reported"},
    {226, "im used"},
    {300, "multiple choices"},
    {301, "moved permanently"},
    {302, "found"},
    {303, "see other"},
    {304, "not modified"},
    {305, "use proxy"},
    {307, "temporary redirect"},
    {308, "permanent redirect"},
    {400, "bad request"},
    {401, "unauthorized"},
    {402, "payment required"},
    {403, "forbidden"},
    {404, "not found"},
    {405, "method not allowed"},
    {406, "not acceptable"},
    {407, "proxy authentication required"},
    {408, "request timeout"},
    {409, "conflict"},
    {410, "gone"},
    {411, "length required"},
    {412, "precondition failed"},
    {413, "content too large"},
    {414, "uri too long"},
    {415, "unsupported media type"},
    {416, "range not satisfiable"},
    {417, "expectation failed"},
    {421, "misdirected request"},
    {422, "unprocessable content"},
    {423, "locked"},
    {424, "failed dependency"},
    {425, "too early"},
    {426, "upgrade required"},
    {428, "precondition required"},
    {429, "too many requests"},
    {431, "request header fields too large"},
    {451, "unavailable for legal reasons"},
    {500, "internal server error"},
    {501, "not implemented"},
    {502, "bad gateway"},
    {503, "service unavailable"},
    {504, "gateway timeout"},
    {505, "http version not supported"},
    {506, "variant also negotiates"},
    {507, "insufficient storage"},
    {508, "loop detected"},
    {510, "not extended"},
    {511, "network authentication required"},
    {418, "i'm a teapot"},
}};

}  // namespace

CloudTranscriptionResponse CloudTranscriptionResponse::decode(std::string_view body) {
    const Json value = parsed(body);
    const Json& object = json_read::object(value, "the transcription reply");
    CloudTranscriptionResponse response{.text = json_read::string(json_read::requiredMember(object, "text"), "text")};
    if (auto preset = optionalString(object, "preset")) {
        response.preset = fromRawValue<CloudPreset>(*preset);
        // An unknown preset fails the whole reply; it is not treated like an absent one.
        if (!response.preset) throw DecodingError::typeMismatch("preset", "a known preset");
    }
    response.durationSeconds = optionalNumber(object, "durationSeconds");
    return response;
}

// `ordered_json` keeps the order in which members are set: the text "hi" with 2.5 seconds and no
// preset gives {"text":"hi","durationSeconds":2.5}. Unset members are left out, not written as
// null. `dump` throws when a string is not valid UTF-8.
std::string CloudTranscriptionResponse::encoded() const {
    OrderedJson object{{"text", text}};
    if (preset) object["preset"] = std::string(rawValue(*preset));
    if (durationSeconds) object["durationSeconds"] = *durationSeconds;
    return object.dump();
}

// All or nothing: one member of the wrong type, such as a numeric `code`, discards the others too.
// A body that is not JSON, an HTML error page for example, ends the same way, because `parsed`
// turns the parser's exception into the type caught here.
std::optional<CloudAPIErrorPayload> CloudAPIErrorPayload::decode(std::string_view body) {
    try {
        const Json value = parsed(body);
        const Json& object = json_read::object(value, "the error reply");
        CloudAPIErrorPayload payload{
            .error = optionalString(object, "error"),
            .code = optionalString(object, "code"),
            .message = optionalString(object, "message"),
        };
        if (const Json* allowed = optionalOfType(object, "fallbackAllowed", &Json::is_boolean, "a boolean"))
            payload.fallbackAllowed = allowed->get<bool>();
        payload.retryAfterSeconds = optionalNumber(object, "retryAfterSeconds");
        return payload;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

std::string CloudAPIErrorPayload::encoded() const {
    // Made an object explicitly: a default-constructed value is null, and with no field set it
    // would be written as "null" instead of "{}".
    OrderedJson object = OrderedJson::object();
    if (error) object["error"] = *error;
    if (code) object["code"] = *code;
    if (message) object["message"] = *message;
    if (fallbackAllowed) object["fallbackAllowed"] = *fallbackAllowed;
    if (retryAfterSeconds) object["retryAfterSeconds"] = *retryAfterSeconds;
    return object.dump();
}

CloudAPIError CloudAPIError::rateLimited(std::optional<std::chrono::duration<double>> retryAfter, std::string message,
                                         bool fallbackAllowed) {
    // The description equals the message here, and has to be copied before the message is moved
    // from.
    std::string description = message;
    CloudAPIError error(Code::rateLimited, std::move(message), std::move(description));
    // Not a parameter: 429 is HTTP's own status for too many requests.
    error.statusCode_ = 429;
    error.retryAfter_ = retryAfter;
    error.fallbackAllowed_ = fallbackAllowed;
    return error;
}

// As with a rate limit, one text serves as both message and description. No status is recorded;
// the member keeps its initial value.
CloudAPIError CloudAPIError::unauthorized(std::string message, bool fallbackAllowed) {
    std::string description = message;
    CloudAPIError error(Code::unauthorized, std::move(message), std::move(description));
    error.fallbackAllowed_ = fallbackAllowed;
    return error;
}

CloudAPIError CloudAPIError::serverError(int statusCode, std::string message, bool fallbackAllowed) {
    // The message stays the bare wording and only the description carries the status: 503 with
    // "service unavailable" gives "Sayloom Cloud returned HTTP 503: service unavailable".
    std::string description = "Sayloom Cloud returned HTTP " + std::to_string(statusCode) + ": " + message;
    CloudAPIError error(Code::serverError, std::move(message), std::move(description));
    error.statusCode_ = statusCode;
    error.fallbackAllowed_ = fallbackAllowed;
    return error;
}

CloudAPIError CloudAPIError::networkError(std::string message, bool isOffline, bool fallbackAllowed) {
    // Built while `message` still holds its text; the next line moves that into the error, and it
    // must not be read afterwards.
    std::string description = "Sayloom Cloud unavailable: " + message;
    CloudAPIError error(Code::networkError, std::move(message), std::move(description));
    error.isOffline_ = isOffline;
    error.fallbackAllowed_ = fallbackAllowed;
    return error;
}

CloudAPIError CloudAPIError::invalidAudioFile(std::string detail) {
    // The prefix goes into the description alone, so the bare detail can still be had as the
    // message.
    std::string description = "Audio file could not be read for upload: " + detail;
    return CloudAPIError(Code::invalidAudioFile, std::move(detail), std::move(description));
}

CloudAPIError CloudAPIError::missingBearerToken() {
    // There is no detail to pass on, so the message is empty and the fixed text is the
    // description.
    return CloudAPIError(Code::missingBearerToken, {}, "No active Sayloom Cloud access token is available.");
}

CloudAPIError CloudAPIError::invalidResponse() {
    return CloudAPIError(Code::invalidResponse, {}, "Sayloom Cloud returned an unreadable response.");
}

// The description is left out: each factory derives it from the code, message and status compared
// here, so equal errors built by them also read the same.
bool operator==(const CloudAPIError& a, const CloudAPIError& b) {
    return a.code_ == b.code_ && a.message_ == b.message_ && a.statusCode_ == b.statusCode_ &&
           a.retryAfter_ == b.retryAfter_ && a.fallbackAllowed_ == b.fallbackAllowed_ && a.isOffline_ == b.isOffline_;
}

// Searches the table from the start, so its order does not matter and 418 can stand last. A status
// that is not listed falls back on its hundreds: 299 / 100 is 2, "success", and 499 gives "client
// error".
std::string httpReasonPhrase(int statusCode) {
    for (const auto& [code, phrase] : reasonPhrases)
        if (code == statusCode) return std::string(phrase);
    switch (statusCode / 100) {
        case 1: return "informational";
        case 2: return "success";
        case 3: return "redirection";
        case 4: return "client error";
        // Takes the 5xx codes missing from the table, and also any number outside 100 to 599: 0
        // and 700 both read "server error".
        default: return "server error";
    }
}

}  // namespace sayloom
