#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sayloom::platform {

using Json = nlohmann::json;

struct JsonWriteOptions {
    /// One member or element per line, two-space indentation, " : " between key
    /// and value. Otherwise everything on one line with no blanks.
    bool pretty = true;
    /// Writes "/" as "\/".
    bool escapeSlashes = false;
};

/// Writes JSON in the fixed layouts that stored files and IPC lines use: keys
/// sorted, characters outside ASCII as they are, integral numbers without a
/// fraction. No trailing line feed.
std::string writeJson(const Json& value, const JsonWriteOptions& options = {});

}  // namespace sayloom::platform
