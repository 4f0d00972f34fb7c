#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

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

    // The errors the readers below give, each text in one place whichever
    // parser read the document.

    /// "The given data was not valid JSON. " and the parser's own account.
    static DecodingError invalidJSON(std::string_view detail);
    /// Bytes from a peer that are not JSON, told in one fixed sentence: no
    /// quoted bytes and none of the parser's internals reach a user or a log.
    static DecodingError unreadableData();
    static DecodingError keyNotFound(std::string_view key);
    /// The key is there with null.
    static DecodingError valueNotFound(std::string_view key);
    /// `expected` names the kind with its article: "a string", "an array".
    static DecodingError typeMismatch(std::string_view key, std::string_view expected);
    static DecodingError notAnObject(std::string_view where);
    static DecodingError invalidUUID(std::string_view key);
    /// A date that does not read, or reads outside the four-digit years;
    /// `text` is the string as written, or the number in its JSON form.
    static DecodingError invalidDate(std::string_view text);
    /// A date that is neither a string nor a number.
    static DecodingError notADate();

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

/// A JSON number as the text wrote it: an integer that fits 64 bits signed or
/// unsigned, or any other number as a double.
using JSONNumber = std::variant<std::int64_t, std::uint64_t, double>;

/// Reads with the one date rule: ISO-8601 with or without a fraction of a second
/// ("Z" or an offset), or a number of seconds since 2001-01-01; either way
/// within the four-digit years (`platform::isInISO8601Range`), so that every
/// date read is written back in a form that reads.
class JSONDecoder {
public:
    /// Parses the text into a tree; a text that is not JSON, or holds a number
    /// beyond the range of a double, throws `DecodingError` (data corrupted).
    /// Nothing else the parser throws escapes.
    Json parse(std::string_view bytes) const;
    /// Throws `DecodingError` for any other value.
    Date decodeDate(const Json& value) const;

    /// The date rule on a string and on a number, for readers of other parsers.
    static Date decodeDateText(std::string_view text);
    static Date decodeDateNumber(const JSONNumber& number);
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
