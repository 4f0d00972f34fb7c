#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/unistr.h>

namespace sayloom::platform::unicode {

/// UTF-8 at interfaces, UTF-16 where counts or slices are defined in UTF-16 units.
/// Ill-formed UTF-8 becomes U+FFFD.
icu::UnicodeString toUTF16(std::string_view text);
std::string toUTF8(const icu::UnicodeString& text);

/// The character classes that trimming and splitting name.
enum class CharacterSet {
    whitespaces,             // category Zs and U+0009
    newlines,                // U+000A to U+000D, U+0085, U+2028, U+2029
    whitespacesAndNewlines,  // both of the above
};

bool contains(CharacterSet set, char32_t c);

/// Removes the set's code points from both ends.
std::string trim(std::string_view text, CharacterSet set);

/// Removes white space and line breaks from both ends: what a typed or
/// transcribed text is compared and stored as.
inline std::string trimmed(std::string_view text) { return trim(text, CharacterSet::whitespacesAndNewlines); }

/// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
std::vector<std::string> graphemes(std::string_view text);
/// Cluster boundaries of a UTF-16 text as UTF-16 offsets, from 0 to its length.
std::vector<std::int32_t> graphemeBoundaries(const icu::UnicodeString& text);

/// Locale-independent default case mappings and folding.
std::string uppercased(std::string_view text);
std::string lowercased(std::string_view text);
std::string caseFolded(std::string_view text);

/// Canonical decomposition and composition.
std::string nfd(std::string_view text);
std::string nfc(std::string_view text);

bool isLetter(char32_t c);
bool isUppercase(char32_t c);
bool isLowercase(char32_t c);

bool isValidUTF8(std::string_view text);

/// Decodes UTF-8 into code points (ill-formed bytes become U+FFFD).
std::u32string codePoints(std::string_view text);
void appendUTF8(std::string& out, char32_t c);

}  // namespace sayloom::platform::unicode
