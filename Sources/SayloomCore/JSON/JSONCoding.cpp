#include "JSON/JSONCoding.hpp"

#include "Base/JsonParsing.hpp"
#include "JSON/JSONReader.hpp"

namespace sayloom {

DecodingError DecodingError::invalidJSON(std::string_view detail) {
    return {Kind::dataCorrupted, std::string("The given data was not valid JSON. ").append(detail)};
}

DecodingError DecodingError::unreadableData() {
    return {Kind::dataCorrupted, "The data couldn't be read because it isn't in the correct format."};
}

DecodingError DecodingError::keyNotFound(std::string_view key) {
    return {Kind::keyNotFound, std::string("No value for key \"").append(key).append("\".")};
}

DecodingError DecodingError::valueNotFound(std::string_view key) {
    return {Kind::valueNotFound, std::string("Expected a value for key \"").append(key).append("\" but found null.")};
}

DecodingError DecodingError::typeMismatch(std::string_view key, std::string_view expected) {
    return {Kind::typeMismatch,
            std::string("Expected ").append(expected).append(" for key \"").append(key).append("\".")};
}

DecodingError DecodingError::notAnObject(std::string_view where) {
    return {Kind::typeMismatch, std::string("Expected an object for ").append(where).append(".")};
}

DecodingError DecodingError::invalidUUID(std::string_view key) {
    return {Kind::dataCorrupted,
            std::string("Attempted to decode UUID from invalid UUID string for key \"").append(key).append("\".")};
}

DecodingError DecodingError::invalidDate(std::string_view text) {
    return {Kind::dataCorrupted, std::string("Invalid ISO-8601 date string: ").append(text)};
}

DecodingError DecodingError::notADate() {
    return {Kind::dataCorrupted, "Expected ISO-8601 string or numeric timestamp."};
}

std::string JSONEncoder::encode(const Json& value) const { return platform::writeJson(value); }

Json JSONEncoder::encodeDate(Date date) { return platform::formatISO8601(date); }

Json JSONDecoder::parse(std::string_view bytes) const {
    try {
        return platform::parseJson(bytes);
    } catch (const Json::exception& e) {
        // A syntax error, and also a number past the range of a double, which
        // the parser reports as out of range rather than as a parse error.
        throw DecodingError::invalidJSON(e.what());
    }
}

Date JSONDecoder::decodeDate(const Json& value) const { return JSONReader<JsonTreeView>::date(JsonTreeView(value)); }

Date JSONDecoder::decodeDateText(std::string_view text) {
    // Both forms, with and without a fraction of a second, in one pass.
    auto date = platform::parseISO8601(text, platform::FractionalSeconds::optional);
    // A time zone can carry the first or last hour of the four-digit years out
    // of them ("0000-01-01T00:00:00+01:00"); written in UTC it would not read.
    if (!date || !platform::isInISO8601Range(*date)) throw DecodingError::invalidDate(text);
    return *date;
}

Date JSONDecoder::decodeDateNumber(const JSONNumber& number) {
    Date date{std::visit([](auto value) { return static_cast<double>(value); }, number)};
    // A number past the four-digit years (a time in milliseconds, most often)
    // would be written back as a date that no reader accepts.
    if (!platform::isInISO8601Range(date))
        throw DecodingError::invalidDate(std::visit([](auto value) { return Json(value).dump(); }, number));
    return date;
}

namespace json_read {

namespace {
using Reader = JSONReader<JsonTreeView>;
}  // namespace

const Json& object(const Json& value, const std::string& where) {
    Reader::requireObject(JsonTreeView(value), where);
    return value;
}

const Json* optionalMember(const Json& object, const char* key) {
    auto found = Reader::optionalMember(JsonTreeView(object), key);
    return found ? &found->json() : nullptr;
}

const Json& requiredMember(const Json& object, const char* key) {
    return Reader::requiredMember(JsonTreeView(object), key).json();
}

std::string string(const Json& value, const char* key) { return Reader::string(JsonTreeView(value), key); }

bool boolean(const Json& value, const char* key) { return Reader::boolean(JsonTreeView(value), key); }

std::int64_t integer(const Json& value, const char* key) { return Reader::integer(JsonTreeView(value), key); }

Uuid uuid(const Json& value, const char* key) { return Reader::uuid(JsonTreeView(value), key); }

}  // namespace json_read

}  // namespace sayloom
