/*
 * Converts between local paths and file URLs byte by byte, whatever the text's encoding. The
 * percent sign is itself escaped on writing, so decoding gives back an absolute path's bytes,
 * apart from trailing slashes.
 */
#include "Base/FileURL.hpp"

#include <cctype>
#include <cstring>

namespace sayloom::platform {

namespace {

bool isAllowedInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL, so without the test for 0 a zero byte would pass
    // unescaped.
    return c != 0 && std::strchr("!$&'()*+,-./:;=@_~", c) != nullptr;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string fileURLString(const std::filesystem::path& path, bool isDirectory) {
    std::string text = path.is_absolute() ? path.string() : (std::filesystem::current_path() / path).string();
    if (isDirectory && (text.empty() || text.back() != '/')) text += '/';
    static const char* digits = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned, so that a byte from 0x80 up gives a digit index of 8 to 15, not a negative one.
    for (unsigned char c : text) {
        if (isAllowedInPath(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

std::optional<std::filesystem::path> pathFromFileURLString(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
    }
    url.remove_prefix(scheme.size());
    auto slash = url.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto host = url.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    url.remove_prefix(slash);
    std::string decoded;
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') {
            decoded += url[i];
            continue;
        }
        // A digit past the end counts as -1, so a final "%4" is refused without reading beyond the
        // text.
        int high = i + 1 < url.size() ? hexValue(url[i + 1]) : -1;
        int low = i + 2 < url.size() ? hexValue(url[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
    }
    while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
    return std::filesystem::path(decoded);
}

}  // namespace sayloom::platform
