// The queue file: items as compact JSON and back, strictly.

#include "OfflineQueue/QueuedTranscription.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "Base/JsonParsing.hpp"
#include "JSON/JSONCoding.hpp"

namespace sayloom {

namespace {

using Json = nlohmann::json;
using Status = QueuedTranscription::QueueStatus;

// The returned reference points into the given object, so it lasts no longer than the parsed
// document. An absent key and one that holds null throw different errors, and callers never see a
// null value.
const Json& required(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw DecodingError::keyNotFound(key);
    if (found->is_null()) throw DecodingError::valueNotFound(key);
    return *found;
}

std::string text(const Json& object, const char* key) {
    const Json& value = required(object, key);
    if (!value.is_string()) throw DecodingError::typeMismatch(key, "a string");
    return value.get<std::string>();
}

// Takes the value itself instead of looking up its key, so the optional lastAttemptDate can be
// passed in after its own null check. Whole numbers count too: 5 becomes 5.0.
platform::Date date(const Json& value, const char* key) {
    if (!value.is_number()) throw DecodingError::typeMismatch(key, "a number");
    return platform::Date{value.get<double>()};
}

std::int64_t integer(const Json& object, const char* key) {
    const Json& value = required(object, key);
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned() || value.is_number_float()) {
        // A whole number written with a fraction still counts; one beyond the
        // 64-bit range does not.
        const double number = value.get<double>();
        // The bounds sit just inside the 64-bit range, about 9.22e18 either way, because casting a
        // double beyond it is undefined. So 3.0 gives 3, while 2.5 and 1e19 fall through to the
        // type error.
        if (std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18)
            return static_cast<std::int64_t>(number);
    }
    throw DecodingError::typeMismatch(key, "an integer");
}

// Fields are checked in the order below and the first bad one throws, so an item with a bad id and
// a bad status is reported for its id.
QueuedTranscription itemFromJson(const Json& object) {
    if (!object.is_object()) throw DecodingError::notAnObject("a queued transcription");
    QueuedTranscription item;
    const auto id = platform::Uuid::parse(text(object, "id"));
    if (!id) throw DecodingError::invalidUUID("id");
    item.id = *id;
    item.audioFilePath = text(object, "audioFilePath");
    if (!isPlainFileName(item.audioFilePath))
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "The audio file name \"" + item.audioFilePath + "\" is not a plain file name.");
    item.timestamp = date(required(object, "timestamp"), "timestamp");
    const Json& grammar = required(object, "improveGrammar");
    if (!grammar.is_boolean()) throw DecodingError::typeMismatch("improveGrammar", "a Boolean");
    item.improveGrammar = grammar.get<bool>();
    item.retryCount = integer(object, "retryCount");
    // An absent key and an explicit null both leave the date unset, but a value of another type,
    // such as a string, still throws.
    if (const auto last = object.find("lastAttemptDate"); last != object.end() && !last->is_null())
        item.lastAttemptDate = date(*last, "lastAttemptDate");
    const std::string status = text(object, "status");
    const auto parsed = fromRawValue<Status>(status);
    if (!parsed)
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "Cannot initialize QueueStatus from invalid String value " + status);
    item.status = *parsed;
    return item;
}

}  // namespace

bool isPlainFileName(std::string_view name) {
    // The dot names are compared whole, so "a..b.wav" passes while "../a.wav" fails on its slash.
    // A NUL byte is refused because C file calls would stop reading the name there.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string encodeQueuedTranscriptions(const std::vector<QueuedTranscription>& items) {
    // Starts as an array, not a default null value, so an empty queue is written as [], which the
    // decoder accepts; it would reject null.
    Json array = Json::array();
    for (const auto& item : items) {
        Json object = {
            {"id", item.id.string()},
            {"audioFilePath", item.audioFilePath},
            {"timestamp", item.timestamp.sinceReferenceDate},
            {"improveGrammar", item.improveGrammar},
            {"retryCount", item.retryCount},
            {"status", std::string(rawValue(item.status))},
        };
        if (item.lastAttemptDate) object["lastAttemptDate"] = item.lastAttemptDate->sinceReferenceDate;
        array.push_back(std::move(object));
    }
    // Names that are not UTF-8 are written with U+FFFD rather than failing the save.
    return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<QueuedTranscription> decodeQueuedTranscriptions(std::string_view bytes) {
    Json document;
    try {
        document = platform::parseJson(bytes);
    } catch (const Json::exception&) {
        // The reader's one account of bytes that are not JSON: the parser's
        // own words quote what it read.
        throw DecodingError::unreadableData();
    }
    if (!document.is_array())
        throw DecodingError(DecodingError::Kind::typeMismatch, "Expected an array of queued transcriptions.");
    std::vector<QueuedTranscription> items;
    items.reserve(document.size());
    // Decoding is all or nothing: if the third item throws, the two already decoded go with the
    // local vector. These errors arise outside the try block above, so they reach the caller
    // unchanged.
    for (const Json& object : document) items.push_back(itemFromJson(object));
    return items;
}

}  // namespace sayloom
