/*
 * Converts between the parser's `Json` tree and the typed `JSONValue`, and encodes a tree
 * compactly for IPC. `fromJSON` and `toJSON` walk the tree recursively and build a new one, so the
 * result shares nothing with its source. The accessors between them return a copy of what is held,
 * or nothing when another kind is held; they never throw a mismatch. Numbers need the most care,
 * since the tree has three numeric types and `JSONValue` two.
 */
#include "JSON/JSONValue.hpp"

#include <cmath>

namespace sayloom {

namespace {

// Walks depth first and throws at the first NaN or infinity. Iterating an object yields its
// values, so keys are not visited; the other scalars pass untouched.
void requireFinite(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float: {
            double d = value.get<double>();
            if (!std::isfinite(d))
                throw JSONEncodingError("Unable to encode " + std::string(std::isnan(d) ? "NaN" : "infinity") +
                                        " directly in JSON.");
            return;
        }
        case Json::value_t::array:
        case Json::value_t::object:
            for (const auto& element : value) requireFinite(element);
            return;
        default: return;
    }
}

}  // namespace

std::string IPCJSONEncoder::encode(const Json& value) const {
    // Checked over the whole tree first, so a bad number deep inside throws before any text is
    // written.
    requireFinite(value);
    return platform::writeJson(value, platform::JsonWriteOptions{.pretty = false, .escapeSlashes = false});
}

std::optional<std::string> JSONValue::stringValue() const {
    if (auto p = std::get_if<std::string>(&storage_)) return *p;
    return std::nullopt;
}

std::optional<std::int64_t> JSONValue::intValue() const {
    if (auto p = std::get_if<std::int64_t>(&storage_)) return *p;
    return std::nullopt;
}

// An integer also reads as a double, so 7 gives 7.0, but past 2^53 it may round: 9007199254740993
// gives 9007199254740992. `intValue` does not do the reverse: a held 7.0 gives nothing there.
std::optional<double> JSONValue::doubleValue() const {
    if (auto p = std::get_if<double>(&storage_)) return *p;
    if (auto p = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*p);
    return std::nullopt;
}

std::optional<bool> JSONValue::boolValue() const {
    if (auto p = std::get_if<bool>(&storage_)) return *p;
    return std::nullopt;
}

std::optional<JSONValue::Array> JSONValue::arrayValue() const {
    if (auto p = std::get_if<Array>(&storage_)) return *p;
    return std::nullopt;
}

std::optional<JSONValue::Object> JSONValue::objectValue() const {
    if (auto p = std::get_if<Object>(&storage_)) return *p;
    return std::nullopt;
}

Json JSONValue::toJSON() const {
    switch (kind()) {
        case Kind::string: return std::get<std::string>(storage_);
        case Kind::int_: return std::get<std::int64_t>(storage_);
        case Kind::double_: return std::get<double>(storage_);
        case Kind::bool_: return std::get<bool>(storage_);
        case Kind::array: {
            Json out = Json::array();
            for (const auto& element : std::get<Array>(storage_)) out.push_back(element.toJSON());
            return out;
        }
        case Kind::object: {
            Json out = Json::object();
            for (const auto& [key, element] : std::get<Object>(storage_)) out[key] = element.toJSON();
            return out;
        }
        case Kind::null: return nullptr;
    }
    return nullptr;
}

JSONValue JSONValue::fromJSON(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null: return JSONValue();
        case Json::value_t::boolean: return JSONValue(json.get<bool>());
        case Json::value_t::number_integer: return JSONValue(json.get<std::int64_t>());
        // The parser stores non-negative integers as unsigned, so a plain 5 arrives here and
        // becomes a signed 5. From 9223372036854775808 up the value no longer fits and is kept as
        // a double, losing low digits, whereas `JSONReader::integer` would wrap it.
        case Json::value_t::number_unsigned: {
            auto u = json.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return JSONValue(static_cast<std::int64_t>(u));
            return JSONValue(static_cast<double>(u));
        }
        case Json::value_t::number_float: return JSONValue(json.get<double>());
        case Json::value_t::string: return JSONValue(json.get<std::string>());
        case Json::value_t::array: {
            Array out;
            out.reserve(json.size());
            for (const auto& element : json) out.push_back(fromJSON(element));
            return JSONValue(std::move(out));
        }
        case Json::value_t::object: {
            Object out;
            for (const auto& [key, element] : json.items()) out.emplace(key, fromJSON(element));
            return JSONValue(std::move(out));
        }
        // Binary and discarded values, which have no JSON text form, end here.
        default: throw DecodingError(DecodingError::Kind::dataCorrupted, "Unsupported JSON value");
    }
}

// The kind counts as well as the value: an integer 1 and a double 1.0 differ, though `doubleValue`
// gives 1.0 for both.
bool operator==(const JSONValue& a, const JSONValue& b) { return a.storage_ == b.storage_; }

}  // namespace sayloom
