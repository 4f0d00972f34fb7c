#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "Base/Date.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/Uuid.hpp"

namespace sayloom {

using platform::Date;
using platform::Json;
using platform::Uuid;

/// A failed read of a JSON document; `what()` is the description.
class DecodingError : public std::runtime_error {
public:
    enum class Kind { dataCorrupted, keyNotFound, valueNotFound, typeMismatch };
    DecodingError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string description() const { return what(); }

private:
    Kind kind_;
};

/// Writes the JSON that people may read: pretty-printed, keys sorted, "/" as is,
/// dates as ISO-8601 in UTC to the whole second. No trailing line feed.
class JSONEncoder {
public:
    std::string encode(const Json& value) const;
    static Json encodeDate(Date date);
};

/// Reads with the one date rule: ISO-8601 with or without a fraction of a second
/// ("Z" or an offset), or a number of seconds since 2001-01-01.
class JSONDecoder {
public:
    /// Parses the text; a text that is not JSON throws `DecodingError`.
    Json parse(std::string_view bytes) const;
    Date decodeDate(const Json& value) const;
};

/// Helpers for the readers of keyed JSON objects: each throws `DecodingError`
/// naming the key when a required member is missing, null or of the wrong kind.
namespace json_read {

const Json& object(const Json& value, const std::string& where);
/// Nothing when absent or null.
const Json* optionalMember(const Json& object, const char* key);
const Json& requiredMember(const Json& object, const char* key);
std::string string(const Json& value, const char* key);
bool boolean(const Json& value, const char* key);
std::int64_t integer(const Json& value, const char* key);
Uuid uuid(const Json& value, const char* key);

}  // namespace json_read

}  // namespace sayloom
