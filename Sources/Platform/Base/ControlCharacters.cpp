#include "Base/ControlCharacters.hpp"

namespace sayloom::platform {
namespace {

enum class Keep { nothing, lineFeedAndTab };

std::string escaping(std::string_view text, Keep keep) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool oneLine = keep == Keep::nothing;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (!oneLine && (byte == '\n' || byte == '\t')) {
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // C1 controls, NEL and CSI among them.
            out += "\\u00";
            out += hex[next >> 4];
            out += hex[next & 0xF];
            i += 1;
        } else if (oneLine && byte == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
            out += third == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

}  // namespace

std::string escapingControlCharacters(std::string_view text) { return escaping(text, Keep::nothing); }

std::string escapingTerminalControls(std::string_view text) { return escaping(text, Keep::lineFeedAndTab); }

std::string removingC0ControlsButTabAndLineFeed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n') continue;
        out += c;
    }
    return out;
}

}  // namespace sayloom::platform
