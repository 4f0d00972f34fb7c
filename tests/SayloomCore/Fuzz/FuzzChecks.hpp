#pragma once

// What the fuzz targets share: a broken promise ends the run with its text on
// standard error, so that libFuzzer saves the input and prints the stack.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

[[noreturn]] inline void fail(const char* promise, const std::string& detail = {}) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::abort();
}

inline void check(bool condition, const char* promise) {
    if (!condition) fail(promise);
}

}  // namespace fuzz
