#include "Dictionary/HallucinationFilter.hpp"

#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include "Base/Unicode.hpp"

namespace sayloom {

namespace uni = platform::unicode;

namespace {

struct SentenceSpan {
    std::int32_t start = 0;  // UTF-16 offsets into the text
    std::int32_t end = 0;
    icu::UnicodeString text;
};

const std::unordered_set<std::string>& exactPromptEchoes() {
    static const std::unordered_set<std::string> echoes{
        "here is a clear well punctuated sentence",
        "here is a well punctuated sentence",
        "this is a clear well punctuated sentence",
        "this is a well punctuated sentence",
        "it uses proper capitalization commas and full stops",
        "it uses proper capitalization commas and full stop",
        "it uses proper capitalisation commas and full stops",
        "it uses proper capitalisation commas and full stop",
        "here is a clear well punctuated sentence it uses proper capitalization commas and full stops",
        "here is a clear well punctuated sentence it uses proper capitalization commas and full stop",
        "this is a well punctuated sentence it uses proper capitalization commas and full stops",
        "this is a well punctuated sentence it uses proper capitalization commas and full stop",
        "this is a clear well punctuated sentence it uses proper capitalization commas and full stops",
        "here is a well punctuated sentence it uses proper capitalization commas and full stops",
    };
    return echoes;
}

const std::unordered_set<std::string>& exactTrailingArtifacts() {
    static const std::unordered_set<std::string> artifacts{"thank you for watching", "thanks for watching"};
    return artifacts;
}

constexpr std::array<std::string_view, 2> prefixTrailingArtifacts{"subtitles by", "please subscribe"};
constexpr std::string_view closingThanks = "thank you";

bool isTerminalPunctuation(const icu::UnicodeString& c) {
    return c == u"." || c == u"!" || c == u"?" || c == u"\u2026";
}

bool isClosingDelimiter(const icu::UnicodeString& c) {
    return c == u"\"" || c == u"\u201D" || c == u"'" || c == u"\u2019" || c == u")" || c == u"]";
}

bool isLineBreak(UChar32 first) { return uni::contains(uni::CharacterSet::newlines, static_cast<char32_t>(first)); }
bool isWhitespace(UChar32 first) { return u_hasBinaryProperty(first, UCHAR_WHITE_SPACE); }

// Sentences end at line breaks and at runs of terminal punctuation (with any
// closing quotes or brackets) that are followed by white space or the end;
// "2.5" stays one sentence. Sentences never start or end with white space.
std::vector<SentenceSpan> splitSentences(const icu::UnicodeString& text) {
    std::vector<SentenceSpan> sentences;
    auto bounds = uni::graphemeBoundaries(text);
    const std::size_t count = bounds.size() - 1;
    auto character = [&](std::size_t i) { return text.tempSubStringBetween(bounds[i], bounds[i + 1]); };
    std::int32_t start = -1, end = -1;
    auto record = [&](std::int32_t from, std::int32_t to) {
        sentences.push_back({from, to, icu::UnicodeString(text, from, to - from)});
    };

    std::size_t i = 0;
    while (i < count) {
        UChar32 first = text.char32At(bounds[i]);
        if (isLineBreak(first)) {
            if (start >= 0 && end >= 0 && start < end) record(start, end);
            start = end = -1;
            ++i;
            continue;
        }
        icu::UnicodeString c = character(i);
        if (isTerminalPunctuation(c)) {
            if (start < 0) start = bounds[i];
            ++i;
            while (i < count && isTerminalPunctuation(character(i))) ++i;
            while (i < count && isClosingDelimiter(character(i))) ++i;
            if (i == count || isWhitespace(text.char32At(bounds[i]))) {
                record(start, bounds[i]);
                start = end = -1;
            } else {
                end = bounds[i];
            }
            continue;
        }
        if (!isWhitespace(first)) {
            if (start < 0) start = bounds[i];
            end = bounds[i + 1];
        }
        ++i;
    }
    if (start >= 0 && end >= 0 && start < end) record(start, end);
    return sentences;
}

bool isAlphanumeric(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

// Lower-cased words joined by single spaces: "Thanks for watching!" gives
// "thanks for watching", "Don't." gives "don t".
std::string normalizeSentence(const icu::UnicodeString& sentence) {
    icu::UnicodeString lower(sentence);
    lower.toLower(icu::Locale::getRoot());
    icu::UnicodeString words;
    bool inWord = false;
    for (std::int32_t i = 0; i < lower.length(); i = lower.moveIndex32(i, 1)) {
        UChar32 c = lower.char32At(i);
        if (isAlphanumeric(c)) {
            if (!inWord && !words.isEmpty()) words.append(u' ');
            words.append(c);
            inWord = true;
        } else {
            inWord = false;
        }
    }
    return uni::toUTF8(words);
}

bool hasPrefixWord(std::string_view normalized, std::string_view prefix) {
    if (normalized == prefix) return true;
    return normalized.size() > prefix.size() && normalized.substr(0, prefix.size()) == prefix &&
           normalized[prefix.size()] == ' ';
}

bool isHallucination(const std::string& normalized, bool trailingLowSpeech) {
    if (normalized.empty()) return false;
    if (exactPromptEchoes().contains(normalized)) return true;
    if (exactTrailingArtifacts().contains(normalized)) return true;
    for (auto prefix : prefixTrailingArtifacts) {
        if (hasPrefixWord(normalized, prefix)) return true;
    }
    return trailingLowSpeech && normalized == closingThanks;
}

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    auto isSpace = [](UChar32 c) {
        return uni::contains(uni::CharacterSet::whitespacesAndNewlines, static_cast<char32_t>(c));
    };
    std::int32_t start = 0, end = text.length();
    while (start < end && isSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        std::int32_t previous = text.moveIndex32(end, -1);
        if (!isSpace(text.char32At(previous))) break;
        end = previous;
    }
    return icu::UnicodeString(text, start, end - start);
}

}  // namespace

std::string HallucinationFilter::clean(std::string_view text, bool trailingLowSpeech) {
    icu::UnicodeString u = uni::toUTF16(text);
    auto sentences = splitSentences(u);
    if (sentences.empty()) return std::string(text);

    std::size_t kept = sentences.size();  // sentences [0, kept) stay
    while (kept > 0 && isHallucination(normalizeSentence(sentences[kept - 1].text), trailingLowSpeech)) --kept;
    if (kept == 0) return {};
    if (kept == sentences.size()) return std::string(text);
    return uni::toUTF8(trimmed(icu::UnicodeString(u, 0, sentences[kept - 1].end)));
}

}  // namespace sayloom
