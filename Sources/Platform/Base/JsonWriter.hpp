#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sayloom::platform {

using Json = nlohmann::json;

struct JsonWriteOptions {
    /// One member or element per line, two-space indentation, " : " between key
    /// and value. Otherwise everything on one line with no blanks.
    bool pretty = true;
    /// Writes "/" as "\/".
    bool escapeSlashes = false;
    /// Text that is not UTF-8 ends the write with `JsonWriteError` instead of
    /// being written as U+FFFD, for a store that would rather lose a change
    /// than keep a value other than the one it was given.
    bool refuseIllFormedUTF8 = false;
};

/// A text to write was not UTF-8 and the options refuse such text.
class JsonWriteError : public std::runtime_error {
public:
    JsonWriteError() : std::runtime_error("a value is not UTF-8 text") {}
};

/// Writes JSON token by token into a string in the fixed layouts below, for
/// documents large enough that building a tree first would cost more than the
/// writing. The caller gives the members of each object in sorted key order.
class JsonStreamWriter {
public:
    explicit JsonStreamWriter(std::string& out, const JsonWriteOptions& options = {}) : out_(out), options_(options) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    void key(std::string_view name);
    void string(std::string_view value);
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void number(double value);
    void null();
    /// A whole value from a tree.
    void value(const Json& value);

private:
    void open(char bracket);
    void close(char bracket);
    void beforeValue();
    void newline();

    struct Level {
        bool empty = true;
    };
    std::string& out_;
    JsonWriteOptions options_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

/// Writes JSON in the fixed layouts that stored files and IPC lines use: keys
/// sorted, characters outside ASCII as they are, ill-formed UTF-8 as U+FFFD
/// (unless refused), integral numbers without a fraction. No trailing line
/// feed. The result is always UTF-8.
std::string writeJson(const Json& value, const JsonWriteOptions& options = {});

}  // namespace sayloom::platform
