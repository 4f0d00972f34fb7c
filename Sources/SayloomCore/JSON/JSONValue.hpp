#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "JSON/JSONCoding.hpp"

namespace sayloom {

/// A value that cannot be written as JSON (a number that is not finite); `what()`
/// is the description.
class JSONEncodingError : public std::runtime_error {
public:
    explicit JSONEncodingError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

/// The writer of IPC lines: everything on one line, keys sorted at every depth,
/// "/" as is, dates as ISO-8601 text. Refuses numbers that are not finite rather
/// than writing them as something else.
class IPCJSONEncoder {
public:
    std::string encode(const Json& value) const;
    static Json encodeDate(Date date) { return JSONEncoder::encodeDate(date); }
};

/// A type that writes itself as a JSON document model.
template <class T>
concept JSONEncodable = requires(const T& value) {
    { value.toJSON() } -> std::convertible_to<Json>;
};

/// A type that reads itself from a JSON document model, throwing `DecodingError`.
template <class T>
concept JSONDecodable = requires(const Json& json) {
    { T::fromJSON(json) } -> std::convertible_to<T>;
};

/// One JSON value of any kind: the parameters and results that cross the IPC
/// socket. Equal by kind and payload (doubles numerically).
class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue>;
    enum class Kind { string, int_, double_, bool_, array, object, null };

    JSONValue() : storage_(nullptr) {}
    JSONValue(std::nullptr_t) : storage_(nullptr) {}
    JSONValue(std::string value) : storage_(std::move(value)) {}
    JSONValue(const char* value) : storage_(std::string(value)) {}
    JSONValue(bool value) : storage_(value) {}
    JSONValue(double value) : storage_(value) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) JSONValue(I value) : storage_(static_cast<std::int64_t>(value)) {}
    JSONValue(Array value) : storage_(std::move(value)) {}
    JSONValue(Object value) : storage_(std::move(value)) {}

    static JSONValue null() { return JSONValue(); }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    std::optional<std::string> stringValue() const;
    /// Only an integer; a double gives nothing.
    std::optional<std::int64_t> intValue() const;
    /// A double, or an integer converted to one.
    std::optional<double> doubleValue() const;
    std::optional<bool> boolValue() const;
    std::optional<Array> arrayValue() const;
    std::optional<Object> objectValue() const;

    /// The values held, without copying them; null for a value of another kind.
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const Array* asArray() const { return std::get_if<Array>(&storage_); }
    const Object* asObject() const { return std::get_if<Object>(&storage_); }

    /// The plain JSON value of this case.
    Json toJSON() const;
    /// null, boolean, a number readable as a 64-bit signed integer (written
    /// without fraction or exponent), any other number, string, array, object.
    static JSONValue fromJSON(const Json& json);

    /// Any encodable value as it would cross the socket: written with the IPC
    /// encoder and read back as a `JSONValue`.
    template <JSONEncodable T>
    static JSONValue fromEncodable(const T& value) {
        return fromJSON(JSONDecoder().parse(IPCJSONEncoder().encode(value.toJSON())));
    }
    /// The reverse of `fromEncodable`: this value written with the IPC encoder and
    /// read as `T`. Throws `DecodingError`, also where `T`'s reader used the JSON
    /// library's own accessors on a value of the wrong shape.
    template <JSONDecodable T>
    T decode() const {
        Json json = JSONDecoder().parse(IPCJSONEncoder().encode(toJSON()));
        try {
            return T::fromJSON(json);
        } catch (const Json::exception&) {
            // The library's text may quote the value; it is not passed on.
            throw DecodingError(DecodingError::Kind::typeMismatch, "The value does not have the expected shape.");
        }
    }

    friend bool operator==(const JSONValue& a, const JSONValue& b);

private:
    std::variant<std::string, std::int64_t, double, bool, Array, Object, std::nullptr_t> storage_;
};

}  // namespace sayloom
