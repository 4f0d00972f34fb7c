#include "JSON/JSONCoding.hpp"

#include <cmath>

namespace sayloom {

std::string JSONEncoder::encode(const Json& value) const { return platform::writeJson(value); }

Json JSONEncoder::encodeDate(Date date) { return platform::formatISO8601(date); }

Json JSONDecoder::parse(std::string_view bytes) const {
    try {
        return Json::parse(bytes);
    } catch (const Json::parse_error& e) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            std::string("The given data was not valid JSON. ") + e.what());
    }
}

Date JSONDecoder::decodeDate(const Json& value) const {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (auto d = platform::parseISO8601(text, platform::FractionalSeconds::required)) return *d;
        if (auto d = platform::parseISO8601(text, platform::FractionalSeconds::forbidden)) return *d;
        throw DecodingError(DecodingError::Kind::dataCorrupted, "Invalid ISO-8601 date string: " + text);
    }
    if (value.is_number()) return Date{value.get<double>()};
    throw DecodingError(DecodingError::Kind::dataCorrupted, "Expected ISO-8601 string or numeric timestamp.");
}

namespace json_read {

namespace {

[[noreturn]] void mismatch(const char* key, const char* expected) {
    throw DecodingError(DecodingError::Kind::typeMismatch,
                        std::string("Expected ") + expected + " for key \"" + key + "\".");
}

}  // namespace

const Json& object(const Json& value, const std::string& where) {
    if (!value.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, "Expected an object for " + where + ".");
    return value;
}

const Json* optionalMember(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& requiredMember(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        throw DecodingError(DecodingError::Kind::keyNotFound, std::string("No value for key \"") + key + "\".");
    if (it->is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound,
                            std::string("Expected a value for key \"") + key + "\" but found null.");
    return *it;
}

std::string string(const Json& value, const char* key) {
    if (!value.is_string()) mismatch(key, "a string");
    return value.get<std::string>();
}

bool boolean(const Json& value, const char* key) {
    if (!value.is_boolean()) mismatch(key, "a boolean");
    return value.get<bool>();
}

std::int64_t integer(const Json& value, const char* key) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    mismatch(key, "an integer");
}

Uuid uuid(const Json& value, const char* key) {
    auto text = string(value, key);
    auto id = Uuid::parse(text);
    if (!id)
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            std::string("Attempted to decode UUID from invalid UUID string for key \"") + key + "\".");
    return *id;
}

}  // namespace json_read

}  // namespace sayloom
