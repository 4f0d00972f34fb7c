#pragma once

// What the fuzz targets share: a broken promise ends the run with its text on
// standard error, so that libFuzzer saves the input and prints the stack.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* promise, const std::string& detail = {}) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::abort();
}

inline void check(bool condition, const char* promise) {
    if (!condition) fail(promise);
}

/// The deepest nesting of arrays and objects in a JSON text, counted outside
/// strings up to the first NUL byte (where the readers stop), whatever else
/// the text holds.
inline std::size_t nestingDepth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (c == '\0') break;
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace fuzz
