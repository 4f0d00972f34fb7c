/*
 * Strips known stock phrases from the end of a transcript and leaves the rest alone. The text is
 * converted to UTF-16 and split into sentence ranges, then each range is reduced from the last one
 * backwards to bare lower-case words and compared with fixed phrase lists. The first sentence that
 * matches nothing ends the search, so the same phrase earlier in the text survives. The functions
 * share no mutable state; the phrase sets are built on first use and only read afterwards.
 */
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

// Half-open: `end` is the offset just after the last character.
struct SentenceSpan {
    std::int32_t start = 0;  // UTF-16 offsets into the text
    std::int32_t end = 0;
};

// Entries must be spelled as `normalizeSentence` returns them, without capitals, punctuation or
// hyphens, or they can never match. The long entries serve text where both phrases form one
// sentence, for example joined by a comma; a full stop and a space would split them.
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

// These match with any words after them, so "Please subscribe to my channel." counts too.
constexpr std::array<std::string_view, 2> prefixTrailingArtifacts{"subtitles by", "please subscribe"};
// Removed only when the caller reports low speech at the end; otherwise a closing "Thank you."
// stays.
constexpr std::string_view closingThanks = "thank you";

// Both sets hold single code units, so a character is in one when it is that
// one unit alone (a full stop with a combining mark on it is not).
bool isTerminalPunctuation(char16_t c) { return c == u'.' || c == u'!' || c == u'?' || c == u'\u2026'; }

bool isClosingDelimiter(char16_t c) {
    return c == u'"' || c == u'\u201D' || c == u'\'' || c == u'\u2019' || c == u')' || c == u']';
}

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhitespace(UChar32 c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Character boundaries as UTF-16 offsets. In ASCII every character is one unit
// except a CR LF pair, which spares the break iterator for most transcripts.
std::vector<std::int32_t> characterBoundaries(const icu::UnicodeString& text) {
    const std::int32_t length = text.length();
    for (std::int32_t i = 0; i < length; ++i) {
        if (text[i] >= 0x80) return uni::graphemeBoundaries(text);
    }
    std::vector<std::int32_t> bounds;
    bounds.reserve(static_cast<std::size_t>(length) + 1);
    for (std::int32_t i = 0; i < length; ++i) {
        // The LF of a pair starts no character: "a\r\nb" gives the boundaries 0, 1, 3, 4.
        if (i > 0 && text[i] == u'\n' && text[i - 1] == u'\r') continue;
        bounds.push_back(i);
    }
    // The closing boundary makes empty text yield {0}, so the caller's `bounds.size() - 1` is 0
    // and does not wrap round.
    bounds.push_back(length);
    return bounds;
}

// Sentences end at line breaks and at runs of terminal punctuation (with any
// closing quotes or brackets) that are followed by white space or the end;
// "2.5" stays one sentence. Sentences never start or end with white space.
std::vector<SentenceSpan> splitSentences(const icu::UnicodeString& text) {
    std::vector<SentenceSpan> sentences;
    const auto bounds = characterBoundaries(text);
    const std::size_t count = bounds.size() - 1;
    // The single code unit of character i, or 0 when it has more than one.
    auto unit = [&](std::size_t i) -> char16_t { return bounds[i + 1] - bounds[i] == 1 ? text[bounds[i]] : u'\0'; };
    // -1 means that no sentence is open; both are reset together.
    std::int32_t start = -1, end = -1;

    std::size_t i = 0;
    while (i < count) {
        UChar32 first = text.char32At(bounds[i]);
        if (isLineBreak(first)) {
            if (start >= 0 && end >= 0 && start < end) sentences.push_back({start, end});
            start = end = -1;
            ++i;
            continue;
        }
        if (isTerminalPunctuation(unit(i))) {
            if (start < 0) start = bounds[i];
            ++i;
            while (i < count && isTerminalPunctuation(unit(i))) ++i;
            while (i < count && isClosingDelimiter(unit(i))) ++i;
            // When `i == count` the first test must come first, since there is no character left
            // to read; `bounds[i]` is still valid below as the text's length.
            if (i == count || isWhitespace(text.char32At(bounds[i]))) {
                sentences.push_back({start, bounds[i]});
                start = end = -1;
            } else {
                // The sentence stays open: in "2.5" the stop moves `end` to 2, then the 5 moves it
                // to 3.
                end = bounds[i];
            }
            continue;
        }
        if (!isWhitespace(first)) {
            if (start < 0) start = bounds[i];
            // White space never moves `end`, which keeps trailing blanks out of the range.
            end = bounds[i + 1];
        }
        ++i;
    }
    // Keeps a last sentence that has no final punctuation.
    if (start >= 0 && end >= 0 && start < end) sentences.push_back({start, end});
    return sentences;
}

// Marks count as well, so a letter followed by a separate combining accent does not break its
// word.
bool isAlphanumeric(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

// Lower-cased words joined by single spaces: "Thanks for watching!" gives
// "thanks for watching", "Don't." gives "don t".
std::string normalizeSentence(const icu::UnicodeString& sentence) {
    icu::UnicodeString lower(sentence);
    // The root locale keeps the result independent of the user's language; Turkish rules, for
    // instance, would lower "I" to a dotless letter.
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

// The prefix must end at a word boundary: "subtitles by" matches "subtitles by someone" but not
// "subtitles bypass". The size test also keeps the index below in range.
bool hasPrefixWord(std::string_view normalized, std::string_view prefix) {
    if (normalized == prefix) return true;
    return normalized.size() > prefix.size() && normalized.substr(0, prefix.size()) == prefix &&
           normalized[prefix.size()] == ' ';
}

bool isHallucination(const std::string& normalized, bool trailingLowSpeech) {
    // A sentence without letters or digits, such as "...", is kept and therefore ends the backward
    // search.
    if (normalized.empty()) return false;
    if (exactPromptEchoes().contains(normalized)) return true;
    if (exactTrailingArtifacts().contains(normalized)) return true;
    for (auto prefix : prefixTrailingArtifacts) {
        if (hasPrefixWord(normalized, prefix)) return true;
    }
    return trailingLowSpeech && normalized == closingThanks;
}

icu::UnicodeString trimmedSentences(const icu::UnicodeString& text) {
    auto isSpace = [](UChar32 c) {
        return uni::contains(uni::CharacterSet::whitespacesAndNewlines, static_cast<char32_t>(c));
    };
    std::int32_t start = 0, end = text.length();
    while (start < end && isSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
    // `end` is exclusive, so the character before it is tested first and dropped only if it is
    // white space.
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
    // Empty or all-blank text has no sentences and is returned as it came.
    if (sentences.empty()) return std::string(text);

    std::size_t kept = sentences.size();  // sentences [0, kept) stay
    // "Hello there. Thank you. Thanks for watching!" goes from 3 to 2 without low speech and keeps
    // "Thank you."; with it, `kept` falls to 1 and "Hello there." remains.
    while (kept > 0) {
        const auto& sentence = sentences[kept - 1];
        auto normalized = normalizeSentence(u.tempSubStringBetween(sentence.start, sentence.end));
        if (!isHallucination(normalized, trailingLowSpeech)) break;
        --kept;
    }
    if (kept == 0) return {};
    // With nothing removed the caller gets the original bytes, including any surrounding white
    // space; only a shortened text is trimmed.
    if (kept == sentences.size()) return std::string(text);
    return uni::toUTF8(trimmedSentences(icu::UnicodeString(u, 0, sentences[kept - 1].end)));
}

}  // namespace sayloom
