#include "Dictionary/DictationTextFilter.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include "Base/RegularExpression.hpp"
#include "Base/Unicode.hpp"

namespace sayloom {

namespace uni = platform::unicode;
using platform::RegularExpression;
using Range = RegularExpression::Range;

namespace {

// A word, optionally continued by an apostrophe and letters ("don't", "we’re").
const RegularExpression& tokens() {
    static const RegularExpression pattern(R"([\p{L}\p{N}_]+(?:['’][\p{L}]+)*)");
    return pattern;
}

// Spans that are never edited: fenced and inline code, quotations, and runs that
// look like addresses, paths, times or identifiers.
const RegularExpression& literals() {
    static const RegularExpression pattern(
        "```[\\s\\S]*?```"
        "|`[^`\\n]*`"
        "|\"[^\"\\n]*\""
        "|“[^”\\n]*”"
        "|(?<![\\p{L}\\p{N}])'[^'\\n]*'"
        "|‘[^’\\n]*’"
        "|\\S*[@:/\\\\_-]\\S*");
    return pattern;
}

constexpr std::array<std::u16string_view, 4> hesitations{u"um", u"umm", u"uh", u"uhh"};
constexpr std::array<std::u16string_view, 10> stutterWords{u"a",   u"an", u"the", u"to", u"and",
                                                           u"or",  u"but", u"we", u"i",  u"you"};

template <std::size_t N>
bool isOneOf(const icu::UnicodeString& word, const std::array<std::u16string_view, N>& list) {
    for (auto entry : list) {
        if (word.length() == static_cast<std::int32_t>(entry.size()) &&
            word.compare(0, word.length(), entry.data(), 0, static_cast<std::int32_t>(entry.size())) == 0) {
            return true;
        }
    }
    return false;
}

icu::UnicodeString lowered(icu::UnicodeString text) { return text.toLower(icu::Locale::getRoot()); }
icu::UnicodeString uppered(icu::UnicodeString text) { return text.toUpper(icu::Locale::getRoot()); }

bool isSpaceOrTab(char16_t c) { return c == u' ' || c == u'\t'; }
bool isSentenceEnd(char16_t c) { return c == u'.' || c == u'!' || c == u'?'; }
bool isPausePunctuation(char16_t c) { return c == u',' || c == u';' || c == u':'; }

// The spans come from one left-to-right search, so they are ordered and do not
// overlap: their ends rise with their starts.
bool overlapsAny(const std::vector<Range>& spans, std::int32_t start, std::int32_t end) {
    auto it = std::upper_bound(spans.begin(), spans.end(), start,
                               [](std::int32_t position, const Range& span) { return position < span.end; });
    return it != spans.end() && it->start < end;
}

bool isWhitespaceOrNewline(UChar32 c) {
    return uni::contains(uni::CharacterSet::whitespacesAndNewlines, static_cast<char32_t>(c));
}

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    std::int32_t start = 0, end = text.length();
    while (start < end && isWhitespaceOrNewline(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        std::int32_t previous = text.moveIndex32(end, -1);
        if (!isWhitespaceOrNewline(text.char32At(previous))) break;
        end = previous;
    }
    return icu::UnicodeString(text, start, end - start);
}

// A character is lower-case when it is one scalar with the Lowercase property,
// or when it has case and lower-casing leaves it as it is.
bool isLowercaseCharacter(const icu::UnicodeString& character) {
    if (character.countChar32() == 1) {
        UChar32 c = character.char32At(0);
        if (u_hasBinaryProperty(c, UCHAR_LOWERCASE)) return true;
        return u_hasBinaryProperty(c, UCHAR_CASED) && lowered(character) == character;
    }
    return lowered(character) == character && uppered(character) != character;
}

void capitalizeFirstCharacter(icu::UnicodeString& text) {
    if (text.isEmpty()) return;
    auto bounds = uni::graphemeBoundaries(text);
    std::int32_t firstEnd = bounds.size() > 1 ? bounds[1] : text.length();
    icu::UnicodeString first(text, 0, firstEnd);
    if (!isLowercaseCharacter(first)) return;
    text.replace(0, firstEnd, uppered(first));
}

bool isOnlyPunctuationAndSpace(const icu::UnicodeString& text) {
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        UChar32 c = text.char32At(i);
        if (isWhitespaceOrNewline(c)) continue;
        if (c < 0x10000 && (isSentenceEnd(static_cast<char16_t>(c)) || isPausePunctuation(static_cast<char16_t>(c)))) {
            continue;
        }
        return false;
    }
    return true;
}

icu::UnicodeString cleanPass(const icu::UnicodeString& text) {
    const std::int32_t length = text.length();
    const std::vector<Range> protectedSpans = literals().matches(text);
    const std::vector<Range> words = tokens().matches(text);
    std::vector<Range> removals;

    for (const auto& word : words) {
        icu::UnicodeString token = text.tempSubStringBetween(word.start, word.end);
        if (token == uppered(token)) continue;  // "UM" is an acronym, not a sound
        if (!isOneOf(lowered(token), hesitations)) continue;
        if (overlapsAny(protectedSpans, word.start, word.end)) continue;

        std::int32_t start = word.start, end = word.end;
        if (end < length && isPausePunctuation(text[end])) {
            // "think, um, we": the comma before goes with the one behind.
            if (start > 0) {
                std::int32_t back = start - 1;
                while (back >= 0 && isSpaceOrTab(text[back])) --back;
                if (back >= 0 && text[back] == u',') removals.push_back({back, back + 1});
            }
            ++end;
        }
        while (end < length && isSpaceOrTab(text[end])) ++end;
        if (start > 0 && (end == length || isSentenceEnd(text[end]))) {
            // "We go um." keeps its full stop but not the space before "um".
            while (start > 0 && (isSpaceOrTab(text[start - 1]) || text[start - 1] == u',')) --start;
        }
        removals.push_back({start, end});
    }

    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const Range& a = words[i];
        const Range& b = words[i + 1];
        icu::UnicodeString first = lowered(text.tempSubStringBetween(a.start, a.end));
        if (!isOneOf(first, stutterWords)) continue;
        if (first != lowered(text.tempSubStringBetween(b.start, b.end))) continue;
        if (a.end == b.start) continue;
        bool onlySpacesAndCommas = true;
        for (std::int32_t k = a.end; k < b.start; ++k) {
            if (!isSpaceOrTab(text[k]) && text[k] != u',') {
                onlySpacesAndCommas = false;
                break;
            }
        }
        if (!onlySpacesAndCommas) continue;
        if (overlapsAny(protectedSpans, a.start, b.end)) continue;
        removals.push_back({a.start, b.start});
    }

    if (removals.empty()) return text;

    std::stable_sort(removals.begin(), removals.end(),
                     [](const Range& x, const Range& y) { return x.start < y.start; });
    std::vector<Range> merged;
    for (const auto& r : removals) {
        if (!merged.empty() && r.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }

    icu::UnicodeString result(text);
    for (auto it = merged.rbegin(); it != merged.rend(); ++it) result.remove(it->start, it->end - it->start);
    result = trimmed(result);

    if (merged.front().start == 0) {
        std::int32_t drop = 0;
        while (drop < result.length() &&
               (isSentenceEnd(result[drop]) || isPausePunctuation(result[drop]) || isSpaceOrTab(result[drop]))) {
            ++drop;
        }
        result.remove(0, drop);
        capitalizeFirstCharacter(result);
    }

    if (isOnlyPunctuationAndSpace(result)) return {};
    return result;
}

}  // namespace

std::string DictationTextFilter::clean(std::string_view text) {
    icu::UnicodeString current = uni::toUTF16(text);
    icu::UnicodeString original = current;
    while (true) {
        icu::UnicodeString next = cleanPass(current);
        if (next == current) break;
        current = std::move(next);
    }
    // Untouched text goes back byte for byte, even where it was not well-formed.
    if (current == original) return std::string(text);
    return uni::toUTF8(current);
}

}  // namespace sayloom
