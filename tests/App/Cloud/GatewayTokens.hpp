#pragma once

#include <string>

#include "Base/Base64.hpp"

namespace sayloom::test {

/// Base64 with the URL alphabet and no padding, as the pieces of a token are written.
inline std::string base64url(const std::string& bytes) {
    std::string text = platform::base64Encode(bytes);
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

/// A gateway token: a fixed header, the given payload and signature.
inline std::string gatewayToken(const std::string& payload, const std::string& signature = "c2lnbmF0dXJl") {
    return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload) + "." + signature;
}

}  // namespace sayloom::test
