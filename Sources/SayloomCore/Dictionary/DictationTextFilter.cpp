#include "Dictionary/DictationTextFilter.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include "Base/RegularExpression.hpp"
#include "Base/Unicode.hpp"
#include "Dictionary/SpanRemoval.hpp"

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
// look like addresses, paths, times or identifiers. The whole pattern is these
// alternatives joined by "|"; the search below runs the first six and the last
// separately, because a run pattern that may start anywhere costs a regex
// attempt at every character of every transcript.
constexpr const char* quotedLiteralAlternatives =
    "```[\\s\\S]*?```"
    "|`[^`\\n]*`"
    "|\"[^\"\\n]*\""
    "|“[^”\\n]*”"
    "|(?<![\\p{L}\\p{N}])'[^'\\n]*'"
    "|‘[^’\\n]*’";
constexpr const char* runLiteralAlternative = "\\S*[@:/\\\\_-]\\S*";

const RegularExpression& quotedLiterals() {
    static const RegularExpression pattern(quotedLiteralAlternatives);
    return pattern;
}

const RegularExpression& runLiterals() {
    static const RegularExpression pattern(runLiteralAlternative);
    return pattern;
}

bool isRunMarker(char16_t c) { return c == u'@' || c == u':' || c == u'/' || c == u'\\' || c == u'_' || c == u'-'; }

// Characters that `\S` never matches (a subset of what `\s` matches is enough).
bool isCertainlySpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f'; }

// The matches of the whole alternation, found exactly as one left-to-right
// search would find them: at each position the first six alternatives are
// tried before the last, and the earliest position wins. The last alternative
// can only match where a marker follows without a space in between, so only
// those positions are handed to the regex.
std::vector<Range> protectedSpansOf(const icu::UnicodeString& text) {
    std::vector<Range> spans;
    const std::int32_t length = text.length();

    // mayStartRun[p]: a marker lies at or after p with no certain space between.
    std::vector<bool> mayStartRun(static_cast<std::size_t>(length) + 1, false);
    bool anyMarker = false;
    for (std::int32_t p = length - 1; p >= 0; --p) {
        char16_t c = text[p];
        bool marker = isRunMarker(c);
        anyMarker = anyMarker || marker;
        mayStartRun[static_cast<std::size_t>(p)] =
            marker || (!isCertainlySpace(c) && mayStartRun[static_cast<std::size_t>(p) + 1]);
    }

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> quoted(quotedLiterals().pattern().matcher(text, status));
    std::unique_ptr<icu::RegexMatcher> run(runLiterals().pattern().matcher(text, status));
    if (U_FAILURE(status)) return spans;

    // The earliest quoted match at or after the search position; it stays valid
    // while the position has not passed its start.
    std::int32_t quotedStart = -1, quotedEnd = -1;
    bool quotedExhausted = false;
    std::int32_t position = 0;
    while (position < length) {
        if (!quotedExhausted && quotedStart < position) {
            if (quoted->find(position, status) && U_SUCCESS(status)) {
                quotedStart = quoted->start(status);
                quotedEnd = quoted->end(status);
            } else {
                quotedExhausted = true;
            }
            status = U_ZERO_ERROR;
        }
        const std::int32_t searchUpTo = quotedExhausted ? length : quotedStart;
        std::int32_t runStart = -1, runEnd = -1;
        if (anyMarker) {
            for (std::int32_t p = position; p < searchUpTo; ++p) {
                if (!mayStartRun[static_cast<std::size_t>(p)]) continue;
                if (U16_IS_TRAIL(text[p]) && p > 0 && U16_IS_LEAD(text[p - 1])) continue;  // inside a character
                if (run->lookingAt(p, status) && U_SUCCESS(status)) {
                    runStart = p;
                    runEnd = run->end(status);
                    break;
                }
                status = U_ZERO_ERROR;
            }
        }
        if (runStart >= 0) {
            spans.push_back({runStart, runEnd});
            position = runEnd;
        } else if (!quotedExhausted) {
            spans.push_back({quotedStart, quotedEnd});
            position = quotedEnd;
        } else {
            break;
        }
    }
    return spans;
}

constexpr std::array<std::u16string_view, 4> hesitations{u"um", u"umm", u"uh", u"uhh"};
constexpr std::array<std::u16string_view, 10> stutterWords{u"a",  u"an",  u"the", u"to", u"and",
                                                           u"or", u"but", u"we",  u"i",  u"you"};

icu::UnicodeString lowered(icu::UnicodeString text) { return text.toLower(icu::Locale::getRoot()); }
icu::UnicodeString uppered(icu::UnicodeString text) { return text.toUpper(icu::Locale::getRoot()); }

bool isAscii(std::u16string_view text) {
    for (char16_t c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

char16_t asciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c; }

// The lower-cased form of a token, when it is one of the list's words. Nearly
// every token is ASCII, where case mapping needs neither the full Unicode
// mapping nor an allocation.
template <std::size_t N>
std::optional<std::u16string_view> listedWord(std::u16string_view token,
                                              const std::array<std::u16string_view, N>& list) {
    if (isAscii(token)) {
        for (auto word : list) {
            if (word.size() != token.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < word.size() && same; ++i) same = asciiLower(token[i]) == word[i];
            if (same) return word;
        }
        return std::nullopt;
    }
    icu::UnicodeString lower = lowered(icu::UnicodeString(token.data(), static_cast<std::int32_t>(token.size())));
    for (auto word : list) {
        if (lower == icu::UnicodeString(word.data(), static_cast<std::int32_t>(word.size()))) return word;
    }
    return std::nullopt;
}

bool lowersTo(std::u16string_view token, std::u16string_view word) {
    if (isAscii(token)) {
        if (token.size() != word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (asciiLower(token[i]) != word[i]) return false;
        }
        return true;
    }
    return lowered(icu::UnicodeString(token.data(), static_cast<std::int32_t>(token.size()))) ==
           icu::UnicodeString(word.data(), static_cast<std::int32_t>(word.size()));
}

bool isAllCapitals(std::u16string_view token) {
    if (!isAscii(token)) {
        icu::UnicodeString t(token.data(), static_cast<std::int32_t>(token.size()));
        return t == uppered(t);
    }
    for (char16_t c : token) {
        if (c >= u'a' && c <= u'z') return false;
    }
    return true;
}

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
    const std::vector<Range> protectedSpans = protectedSpansOf(text);
    const std::vector<Range> words = tokens().matches(text);
    const std::u16string_view units(text.getBuffer(), static_cast<std::size_t>(length));
    auto slice = [&](const Range& r) {
        return units.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.end - r.start));
    };
    std::vector<Range> removals;

    for (const auto& word : words) {
        auto token = slice(word);
        if (!listedWord(token, hesitations)) continue;
        if (isAllCapitals(token)) continue;  // "UM" is an acronym, not a sound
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
        auto first = listedWord(slice(a), stutterWords);
        if (!first || !lowersTo(slice(b), *first)) continue;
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

    const bool removesFromTheStart =
        std::any_of(removals.begin(), removals.end(), [](const Range& r) { return r.start == 0; });
    icu::UnicodeString result = trimmed(removingSpans(text, std::move(removals)));

    if (removesFromTheStart) {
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

std::string DictationTextFilter::protectedSpanPattern() {
    return std::string(quotedLiteralAlternatives) + "|" + runLiteralAlternative;
}

std::vector<std::pair<std::int32_t, std::int32_t>> DictationTextFilter::protectedSpans(std::string_view text) {
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (const auto& span : protectedSpansOf(uni::toUTF16(text))) out.emplace_back(span.start, span.end);
    return out;
}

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
