#include "Base/JsonWriter.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <unicode/utf8.h>

namespace sayloom::platform {

namespace {

// Whether any of the eight bytes of `word` must be looked at one by one: a
// control byte, '"', '\\', '/' when asked, or a byte of a sequence outside
// ASCII, which must be checked for well-formed UTF-8. Exact as a whole, though
// not byte by byte.
bool anyToEscape(std::uint64_t word, bool escapeSlashes) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    auto anyZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t hits = ((word - ones * 0x20) & ~word & highs) | (word & highs) | anyZero(word ^ (ones * '"')) |
                         anyZero(word ^ (ones * '\\'));
    if (escapeSlashes) hits |= anyZero(word ^ (ones * '/'));
    return hits != 0;
}

// For each byte, whether it is written escaped: 1 for control bytes, '"' and
// '\\', 2 for '/', which only some formats escape.
constexpr std::array<std::uint8_t, 256> escapeKinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (int c = 0; c < 0x20; ++c) kinds[static_cast<std::size_t>(c)] = 1;
    kinds['"'] = kinds['\\'] = 1;
    kinds['/'] = 2;
    return kinds;
}();

// Passes the sequence outside ASCII at `at` and returns where the next one
// begins. A reader of JSON takes only UTF-8: an ill-formed sequence (in a file
// another program wrote, in a path) is written as U+FFFD, after the bytes
// from `run` on, and `run` moves past it; or, when the caller refuses such
// text, ends the write. Kept out of the loop below, whose plain text must
// stay cheap.
[[gnu::noinline]] std::size_t passUTF8(std::string& out, std::string_view s, std::size_t at, std::size_t& run,
                                       bool refuseIllFormed) {
    auto next = static_cast<std::ptrdiff_t>(at);
    UChar32 decoded;
    U8_NEXT(s.data(), next, static_cast<std::ptrdiff_t>(s.size()), decoded);
    if (decoded < 0) {
        if (refuseIllFormed) throw JsonWriteError();
        out.append(s.data() + run, at - run);
        out += "\xEF\xBF\xBD";
        run = static_cast<std::size_t>(next);
    }
    return static_cast<std::size_t>(next);
}

void writeString(std::string& out, std::string_view s, const JsonWriteOptions& options) {
    const bool escapeSlashes = options.escapeSlashes;
    const std::uint8_t escaped = escapeSlashes ? 3 : 1;
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Eight bytes at a time past those that need nothing: most text.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if (anyToEscape(word, escapeSlashes)) break;
            i += 8;
        }
        if (i == s.size()) break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            i = passUTF8(out, s, i, run, options.refuseIllFormedUTF8) - 1;
            continue;
        }
        if (!(escapeKinds[c] & escaped)) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

}  // namespace

void JsonStreamWriter::newline() {
    out_.push_back('\n');
    out_.append(levels_.size() * 2, ' ');
}

void JsonStreamWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty()) return;
    if (!levels_.back().empty) out_.push_back(',');
    levels_.back().empty = false;
    if (options_.pretty) newline();
}

void JsonStreamWriter::open(char bracket) {
    beforeValue();
    out_.push_back(bracket);
    levels_.push_back(Level{});
}

void JsonStreamWriter::close(char bracket) {
    bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty && options_.pretty) newline();
    out_.push_back(bracket);
}

void JsonStreamWriter::key(std::string_view name) {
    beforeValue();
    writeString(out_, name, options_);
    out_ += options_.pretty ? " : " : ":";
    afterKey_ = true;
}

void JsonStreamWriter::string(std::string_view value) {
    beforeValue();
    writeString(out_, value, options_);
}

void JsonStreamWriter::boolean(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
}

void JsonStreamWriter::integer(std::int64_t value) {
    beforeValue();
    out_ += std::to_string(value);
}

void JsonStreamWriter::unsignedInteger(std::uint64_t value) {
    beforeValue();
    out_ += std::to_string(value);
}

void JsonStreamWriter::null() {
    beforeValue();
    out_ += "null";
}

void JsonStreamWriter::number(double d) {
    beforeValue();
    if (!std::isfinite(d)) {
        out_ += "null";
        return;
    }
    if (d == std::floor(d) && std::fabs(d) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", d == 0 ? 0.0 : d);  // no "-0"
        out_ += buf;
        return;
    }
    out_ += Json(d).dump();  // shortest text that reads back to the same double
}

void JsonStreamWriter::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: null(); return;
        case Json::value_t::boolean: boolean(v.get<bool>()); return;
        case Json::value_t::number_integer: integer(v.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: unsignedInteger(v.get<std::uint64_t>()); return;
        case Json::value_t::number_float: number(v.get<double>()); return;
        case Json::value_t::string: string(v.get_ref<const std::string&>()); return;
        case Json::value_t::array:
            beginArray();
            for (const auto& element : v) value(element);
            endArray();
            return;
        case Json::value_t::object:
            beginObject();
            for (const auto& [name, element] : v.items()) {  // std::map: already sorted by key
                key(name);
                value(element);
            }
            endObject();
            return;
        case Json::value_t::binary:
        case Json::value_t::discarded: null(); return;
    }
}

std::string writeJson(const Json& value, const JsonWriteOptions& options) {
    std::string out;
    JsonStreamWriter(out, options).value(value);
    return out;
}

}  // namespace sayloom::platform
