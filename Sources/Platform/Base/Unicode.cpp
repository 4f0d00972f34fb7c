/*
 * Text operations on UTF-8 strings, done in one of two ways. Trimming, validation and decoding
 * walk the bytes in place with ICU's U8 macros, which give a negative code point for ill-formed
 * input. Case mapping, normalization and grapheme splitting convert to UTF-16, let ICU work there
 * and convert back, so their offsets are UTF-16 units and not bytes.
 */
#include "Base/Unicode.hpp"

#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace sayloom::platform::unicode {

icu::UnicodeString toUTF16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool contains(CharacterSet set, char32_t c) {
    bool newline = (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
    // The tab is named on its own because its category is control, not space separator.
    bool white = c == 0x09 || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
    switch (set) {
        case CharacterSet::whitespaces: return white;
        case CharacterSet::newlines: return newline;
        case CharacterSet::whitespacesAndNewlines: return white || newline;
    }
    return false;
}

// Moves `start` forward and `end` back by whole code points until each meets one outside the set.
// For " a\n" they stop at 1 and 2, which leaves "a". Ill-formed bytes also stop the walk, so they
// are kept as they are.
std::string trim(std::string_view text, CharacterSet set) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !contains(set, static_cast<char32_t>(c))) break;
        start = next;
    }
    std::int32_t end = length;
    // When the whole text was trimmed from the front, `start` equals `end` here and the result is
    // empty.
    while (end > start) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(s, 0, prev, c);
        if (c < 0 || !contains(set, static_cast<char32_t>(c))) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

namespace {

// Character break iterators are costly to make; each thread keeps one.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return it;
    }();
    return *iterator;
}

}  // namespace

std::vector<std::int32_t> graphemeBoundaries(const icu::UnicodeString& text) {
    std::vector<std::int32_t> bounds;
    auto& it = characterIterator();
    it.setText(text);
    for (auto p = it.first(); p != icu::BreakIterator::DONE; p = it.next()) bounds.push_back(p);
    // Callers rely on at least one entry: `graphemeCount` subtracts one from the size, which would
    // wrap around on an empty list.
    if (bounds.empty()) bounds.push_back(0);
    it.setText(icu::UnicodeString());  // do not keep a pointer to the caller's text
    return bounds;
}

std::size_t graphemeCount(std::string_view text) {
    if (text.empty()) return 0;
    // n clusters have n + 1 boundaries: "e" followed by U+0301 gives {0, 2}, so one cluster.
    return graphemeBoundaries(toUTF16(text)).size() - 1;
}

std::vector<std::string> graphemes(std::string_view text) {
    std::vector<std::string> out;
    auto u = toUTF16(text);
    auto bounds = graphemeBoundaries(u);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        std::string piece;
        u.tempSubStringBetween(bounds[i], bounds[i + 1]).toUTF8String(piece);
        out.push_back(std::move(piece));
    }
    return out;
}

// The result can differ in length from the input: "ß" becomes "SS".
std::string uppercased(std::string_view text) {
    auto u = toUTF16(text);
    u.toUpper(icu::Locale::getRoot());
    return toUTF8(u);
}

std::string lowercased(std::string_view text) {
    auto u = toUTF16(text);
    u.toLower(icu::Locale::getRoot());
    return toUTF8(u);
}

// Meant for comparing, not for showing: "Straße" and "STRASSE" both fold to "strasse".
std::string caseFolded(std::string_view text) {
    auto u = toUTF16(text);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return toUTF8(u);
}

namespace {

// If ICU reports a failure the input comes back byte for byte. On success ill-formed bytes have
// become U+FFFD through `toUTF16`. The normalizer belongs to ICU and must not be deleted.
std::string normalize(std::string_view text, bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    auto out = n->normalize(toUTF16(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return toUTF8(out);
}

}  // namespace

std::string nfd(std::string_view text) { return normalize(text, false); }
std::string nfc(std::string_view text) { return normalize(text, true); }

bool isLetter(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool isUppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool isLowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

bool isValidUTF8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::u32string codePoints(std::string_view text) {
    std::u32string out;
    // Each code point takes at least one byte, so this is enough and the loop never reallocates.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

void appendUTF8(std::string& out, char32_t c) {
    std::uint8_t buf[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
    // Surrogates and values above U+10FFFF cannot be encoded. The call with U+FFFD always
    // succeeds, so the recursion is one level deep.
    if (error) {
        appendUTF8(out, U'\uFFFD');
        return;
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace sayloom::platform::unicode
