/*
 * Turns one audio chunk into a gateway request and turns the gateway's answer back into text or an
 * error. On the way out, makeTranscribeRequest decides which optional members appear, encoding
 * writes them as JSON, and makeTranscribeHttpRequest wraps the finished body with address and
 * headers. On the way back, interpretReply checks transport and status before it decodes the body,
 * then compares what the reply names with what was asked for. Speeds pass through one
 * shortest-decimal helper, so the JSON and the log lines show the same digits.
 */
#include "Cloud/RelvaneWireFormat.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "Base/JsonParsing.hpp"
#include "Cloud/CloudReplyLimits.hpp"
#include "JSON/JSONCoding.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr const char* invalidResponseText = "Relvane returned an invalid transcription response.";

// The text a JSON encoder gives for a value it cannot write; it names no value.
constexpr const char* encodingErrorText = "The data couldn't be written because it isn't in the correct format.";

// The shortest decimal of the 32-bit value, so that 1.1 is sent as 1.1 and not
// as the nearest double of the float (1.100000023841858).
std::string wireShortestText(float value) {
    // The shortest form of a float is far below 64 characters, so the fallback is not expected to
    // run. to_chars writes no terminating zero, hence the string is built from the pointer range.
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (error != std::errc{}) return std::to_string(value);
    return std::string(buffer.data(), end);
}

// Goes through text because widening the float directly would carry its rounding error into the
// JSON. 1.1f becomes "1.1" and then the double nearest 1.1, which the JSON writer prints as 1.1.
// If parsing fails, the result keeps the plainly widened value.
double asSentDouble(float value) {
    const std::string text = wireShortestText(value);
    double result = value;
    std::from_chars(text.data(), text.data() + text.size(), result);
    return result;
}

// With no keys at all this is an empty object, so "apiKeys" is still present in the body. A key
// that is set but empty is written as an empty string.
OrderedJson keysJson(const ApiKeys& keys) {
    OrderedJson object = OrderedJson::object();
    if (keys.groq) object["groq"] = *keys.groq;
    if (keys.deepinfra) object["deepinfra"] = *keys.deepinfra;
    if (keys.openrouter) object["openrouter"] = *keys.openrouter;
    return object;
}

// One body serves both forms of encoded(): for an rvalue, forward lets the namespace and the large
// audio text be moved, for a const lvalue they are copied. Each of those two members may be read
// just once here, since a move leaves it unspecified.
template <typename Request>
std::string encode(Request&& request) {
    // Checked by hand because the JSON library writes NaN and infinity as null instead of
    // throwing.
    if (request.sourceSpeed && !std::isfinite(*request.sourceSpeed)) throw RequestEncodingError();
    OrderedJson body = OrderedJson::object();
    body["namespace"] = std::forward<Request>(request).namespaceName;
    body["audioBase64"] = std::forward<Request>(request).audioBase64;
    body["audioFormat"] = request.audioFormat;
    if (request.service) body["service"] = *request.service;
    if (request.model) body["model"] = *request.model;
    if (request.language) body["language"] = *request.language;
    body["preprocess"] = request.preprocess;
    if (request.sourceSpeed) body["sourceSpeed"] = asSentDouble(*request.sourceSpeed);
    body["apiKeys"] = keysJson(request.apiKeys);
    if (request.metadata) body["metadata"] = *request.metadata;
    if (request.keywords) body["keywords"] = *request.keywords;
    try {
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8; the parser's message would quote the byte.
        throw RequestEncodingError();
    }
}

// The pointer refers to the string inside the parsed object, so copy it before that object goes
// away. Null means no member was found; a member of another type throws.
const std::string* wireOptionalString(const Json& object, const char* key) {
    const Json* member = json_read::optionalMember(object, key);
    if (member == nullptr) return nullptr;
    if (!member->is_string()) throw DecodingError::typeMismatch(key, "a string");
    return member->get_ptr<const std::string*>();
}

}  // namespace

std::string TranscribeRequest::encoded() const& { return encode(*this); }

std::string TranscribeRequest::encoded() && { return encode(std::move(*this)); }

std::string RequestEncodingError::description() const { return encodingErrorText; }

const char* RequestEncodingError::what() const noexcept { return encodingErrorText; }

TranscribeRequest makeTranscribeRequest(RequestBodyParts parts) {
    if (!parts.keywords.empty())
        Logger::log("Relvane request carries " + std::to_string(parts.keywords.size()) + " vocabulary keyword(s)");
    // The comparison is strict: 1.0 is not declared, 1.5 is. NaN compares false and is left out,
    // while infinity gets through and makes the encoding throw.
    const bool declaresSpeed = parts.sourceSpeed > 1.0f;
    if (declaresSpeed) Logger::log("Relvane request declares sourceSpeed " + decimalText(parts.sourceSpeed) + "x");

    TranscribeRequest request{
        .namespaceName = std::move(parts.namespaceName),
        .audioBase64 = std::move(parts.audioBase64),
        .audioFormat = std::move(parts.audioFormat),
        .service = std::move(parts.service),
        .apiKeys = std::move(parts.apiKeys),
    };
    // The language depends on the model: without one, neither member is sent.
    if (parts.model) {
        request.model = parts.model->id;
        request.language = "en";
    }
    if (declaresSpeed) request.sourceSpeed = parts.sourceSpeed;
    if (!parts.keywords.empty()) request.keywords = std::move(parts.keywords);
    return request;
}

std::string makeRequestBody(RequestBodyParts parts) { return makeTranscribeRequest(std::move(parts)).encoded(); }

// Appends ".0" when the digits alone would look like an integer: 2 becomes "2.0", while "1.5" and
// exponent forms such as "1e+10" stay as they are. Infinity and NaN get no suffix.
std::string decimalText(float value) {
    std::string text = wireShortestText(value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

TranscribeResponse TranscribeResponse::decode(std::string_view body) {
    Json value;
    try {
        value = platform::parseJson(body);
    } catch (const Json::exception&) {
        // The reader's one account of bytes that are not JSON: the parser's
        // own words quote what it read.
        throw DecodingError::unreadableData();
    }
    const Json& object = json_read::object(value, "the transcription reply");
    TranscribeResponse response{.text = json_read::string(json_read::requiredMember(object, "text"), "text")};
    if (const auto* service = wireOptionalString(object, "service")) response.service = *service;
    if (const auto* model = wireOptionalString(object, "model")) response.model = *model;
    if (const Json* cost = json_read::optionalMember(object, "cost")) {
        // Integers count as numbers too, so a cost of 0 is accepted and stored as 0.0.
        if (!cost->is_number()) throw DecodingError::typeMismatch("cost", "a number");
        response.cost = cost->get<double>();
    }
    return response;
}

RelvaneError RelvaneError::serverError(int statusCode) {
    RelvaneError error(Code::serverError, "Relvane rejected this request (HTTP " + std::to_string(statusCode) + ").");
    error.statusCode_ = statusCode;
    return error;
}

RelvaneError RelvaneError::networkError(platform::HttpError underlying) {
    // The description must be taken before the next line moves the transport error away.
    RelvaneError error(Code::networkError, underlying.description());
    error.underlyingError_ = std::move(underlying);
    return error;
}

RelvaneError RelvaneError::invalidBaseURL() { return {Code::invalidBaseURL, invalidResponseText}; }

RelvaneError RelvaneError::missingAPIKey() {
    return {Code::missingAPIKey, "The selected cloud provider has no configured API key."};
}

RelvaneError RelvaneError::invalidResponse() { return {Code::invalidResponse, invalidResponseText}; }

// Descriptions are not compared, so two network errors with the same transport code are equal even
// if their wording differs.
bool operator==(const RelvaneError& a, const RelvaneError& b) {
    if (a.code_ != b.code_ || a.statusCode_ != b.statusCode_) return false;
    if (a.underlyingError_.has_value() != b.underlyingError_.has_value()) return false;
    // Both sides hold a transport error or neither does by now, so testing one is enough before
    // reading both.
    return !a.underlyingError_ || a.underlyingError_->code() == b.underlyingError_->code();
}

RelvaneReply interpretReply(const platform::HttpResult& result, std::string_view provider,
                            const std::optional<CloudTranscriptionModel>& model) {
    if (!result.ok()) return RelvaneError::networkError(result.error());
    const platform::HttpResponse& response = result.value();
    if (response.statusCode < 100 || response.statusCode > 999) return RelvaneError::invalidResponse();
    // Redirect statuses count as refusals as well: a 302 reaching this point becomes a server
    // error. A 204 passes, then fails the empty-body check below.
    if (response.statusCode < 200 || response.statusCode > 299) return RelvaneError::serverError(response.statusCode);
    if (response.body.empty()) return RelvaneError::invalidResponse();

    TranscribeResponse reply;
    try {
        reply = TranscribeResponse::decode(response.body);
    } catch (const DecodingError&) {
        return RelvaneError::invalidResponse();
    }
    // This check also guarantees that the service is present when it is moved into the receipt
    // below.
    if (!reply.service || *reply.service != provider) return RelvaneError::invalidResponse();
    if (model && (!reply.model || *reply.model != model->id)) return RelvaneError::invalidResponse();

    return AcceptedTranscription{
        .text = std::move(reply.text),
        .receipt = {.service = std::move(*reply.service), .model = reply.model.value_or("default"), .cost = reply.cost},
    };
}

namespace {

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Characters no address may hold as they are: they must be percent-encoded.
bool isAddressCharacter(char c) {
    // Plain char may be signed, so the cast gives bytes from 0x80 up the same value on every
    // platform; they are refused along with controls, space and DEL.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return false;
    return std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

}  // namespace

std::string transcribeEndpoint(std::string_view baseURL) {
    const auto colon = baseURL.find(':');
    if (colon == 0 || colon == std::string_view::npos) throw RelvaneError::invalidBaseURL();
    for (std::size_t i = 0; i < colon; ++i)
        if (!isSchemeCharacter(baseURL[i], i == 0)) throw RelvaneError::invalidBaseURL();
    for (char c : baseURL)
        if (!isAddressCharacter(c)) throw RelvaneError::invalidBaseURL();
    if (baseURL.substr(colon + 1, 2) != "//") throw RelvaneError::invalidBaseURL();
    const std::size_t authorityStart = colon + 3;
    // With no path, query or fragment the search finds nothing, and min turns that into the end of
    // the address.
    const std::size_t pathStart = std::min(baseURL.find_first_of("/?#", authorityStart), baseURL.size());
    std::string_view authority = baseURL.substr(authorityStart, pathStart - authorityStart);
    // The host is what follows any user part and precedes any port.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == ':') throw RelvaneError::invalidBaseURL();

    // The new path components go at the end of the path, before any query.
    const std::size_t suffixStart = std::min(baseURL.find_first_of("?#", pathStart), baseURL.size());
    std::string endpoint(baseURL.substr(0, suffixStart));
    // An existing trailing slash is reused, so the joined path gets no double slash.
    if (endpoint.empty() || endpoint.back() != '/') endpoint += '/';
    endpoint += "v1/transcribe";
    endpoint += baseURL.substr(suffixStart);
    return endpoint;
}

platform::HttpRequest makeTranscribeHttpRequest(TranscribeHttpRequestParts parts) {
    platform::HttpRequest request{
        .method = "POST",
        .url = transcribeEndpoint(parts.baseURL),
        .headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(relvaneUserAgent)}},
        .body = platform::HttpBody(std::move(parts.body)),
        .timeout = std::chrono::seconds(60),
        .maximumReplyBytes = CloudReplyLimits::transcript,
    };
    // The empty check keeps a bare "Bearer " header from being sent.
    if (parts.token && !parts.token->empty()) request.headers.emplace_back("Authorization", "Bearer " + *parts.token);
    return request;
}

}  // namespace sayloom
