#include "Base/ControlCharacters.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/utf8.h>

namespace sayloom::platform {
namespace {

enum class Keep { nothing, lineFeedAndTab };

// Whether any of the eight bytes of `word` is a C0 control, DEL or a byte of
// a sequence outside ASCII: those are looked at one by one, all else is
// copied as it is. Exact as a whole, though not byte by byte (a borrow starts
// only at a byte that is itself one of them).
bool anyToLookAt(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const std::uint64_t del = word ^ (ones * 0x7F);
    return (((word - ones * 0x20) | word | ((del - ones) & ~del)) & highs) != 0;
}

// The index of the first byte of `text` at or after `from` that must be
// looked at, or `text.size()`: eight bytes at a time, the last word
// overlapping the one before it, a shorter text read as one word (most
// lines and terms need nothing, and cost this one pass).
std::size_t firstToLookAt(std::string_view text, std::size_t from) {
    const char* p = text.data() + from;
    const char* end = text.data() + text.size();
    const auto left = end - p;
    std::uint64_t word;
    if (left >= 8) {
        for (; end - p > 8; p += 8) {
            std::memcpy(&word, p, sizeof word);
            if (anyToLookAt(word)) break;
        }
        if (end - p <= 8) std::memcpy(&word, end - 8, sizeof word);
    } else if (left >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, p, sizeof head);
        std::memcpy(&tail, end - 4, sizeof tail);
        word = head | (std::uint64_t{tail} << 32);
    } else if (left > 0) {
        // The first, middle and last byte cover all of one to three, beside spaces.
        auto at = [](char c) { return std::uint64_t{static_cast<unsigned char>(c)}; };
        word = 0x2020202020000000 | at(p[0]) | at(p[left / 2]) << 8 | at(p[left - 1]) << 16;
    } else {
        return text.size();
    }
    if (end - p <= 8 && !anyToLookAt(word)) return text.size();
    for (; p < end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte >= 0x7F) break;
    }
    return static_cast<std::size_t>(p - text.data());
}

// The escape of the sequence of `length` bytes at `at`, or nothing (an empty
// view) when it is shown as it stands. `length` is the byte count of one
// well-formed sequence, or of the ill-formed bytes that make one U+FFFD.
std::string_view escapeOf(std::string_view text, std::size_t at, std::size_t length, bool wellFormed, Keep keep,
                          char (&buffer)[32]) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(text[at]);
    if (!wellFormed) {
        // Bytes that are not UTF-8 (a lone 0x9B is CSI to an 8-bit terminal).
        std::size_t n = 0;
        for (std::size_t k = 0; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[at + k]);
            buffer[n++] = '\\';
            buffer[n++] = 'x';
            buffer[n++] = hex[b >> 4];
            buffer[n++] = hex[b & 0xF];
        }
        return {buffer, n};
    }
    if (length == 1) {
        if (keep == Keep::lineFeedAndTab && (byte == '\n' || byte == '\t')) return {};
        if (byte == '\n') return "\\n";
        if (byte == '\r') return "\\r";
        if (byte == '\t') return "\\t";
        if (byte >= 0x20 && byte != 0x7F) return {};
        std::memcpy(buffer, "\\x", 2);
        buffer[2] = hex[byte >> 4];
        buffer[3] = hex[byte & 0xF];
        return {buffer, 4};
    }
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (byte == 0xC2 && next <= 0x9F) {
        // C1 controls, NEL and CSI among them.
        std::memcpy(buffer, "\\u00", 4);
        buffer[4] = hex[next >> 4];
        buffer[5] = hex[next & 0xF];
        return {buffer, 6};
    }
    if (keep == Keep::nothing && byte == 0xE2 && next == 0x80 && length == 3) {
        const auto third = static_cast<unsigned char>(text[at + 2]);
        if (third == 0xA8) return "\\u2028";
        if (third == 0xA9) return "\\u2029";
    }
    return {};
}

// Whether `text` needs escapes for `keep`; if so, `out` receives the escaped
// text. A text that needs none costs one pass that looks eight bytes at a
// time, and no copy.
bool escaping(std::string_view text, Keep keep, std::string& out) {
    std::size_t run = 0;  // start of the bytes not yet copied
    bool escaped = false;
    char buffer[32];
    for (std::size_t i = firstToLookAt(text, 0); i < text.size(); i = firstToLookAt(text, i)) {
        auto next = static_cast<std::ptrdiff_t>(i);
        UChar32 decoded;
        U8_NEXT(text.data(), next, static_cast<std::ptrdiff_t>(text.size()), decoded);
        const auto length = static_cast<std::size_t>(next) - i;
        const auto escape = escapeOf(text, i, length, decoded >= 0, keep, buffer);
        if (!escape.empty()) {
            if (!escaped) {
                out.clear();
                out.reserve(text.size() + 16);
                escaped = true;
            }
            out.append(text.data() + run, i - run);
            out.append(escape);
            run = i + length;
        }
        i += length;
    }
    if (escaped) out.append(text.data() + run, text.size() - run);
    return escaped;
}

std::string escaping(std::string_view text, Keep keep) {
    std::string out;
    return escaping(text, keep, out) ? out : std::string(text);
}

}  // namespace

std::string escapingControlCharacters(std::string_view text) { return escaping(text, Keep::nothing); }

std::string escapingTerminalControls(std::string_view text) { return escaping(text, Keep::lineFeedAndTab); }

std::string_view showingTerminalControls(std::string_view text, std::string& storage) {
    if (firstToLookAt(text, 0) == text.size()) return text;
    return escaping(text, Keep::lineFeedAndTab, storage) ? std::string_view(storage) : text;
}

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
