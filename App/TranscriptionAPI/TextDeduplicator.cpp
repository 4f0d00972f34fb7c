/*
 * Cuts repetition off the end of a text in passes, until a pass changes nothing or the limit is
 * reached. A pass tries equal closing sentences, then similar ones, then repeated closing words,
 * and ends at the first step that changes the text. Comparisons use lowercased copies without
 * punctuation at the edges, while the output is built from the original wording. The steps signal
 * a removal only by returning a different string, so a step that removes nothing must return its
 * input exactly.
 */
#include "TranscriptionAPI/TextDeduplicator.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "Base/RegularExpression.hpp"
#include "Base/Unicode.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {

namespace {

namespace unicode = platform::unicode;
using unicode::CharacterSet;

constexpr std::size_t minimumCharacters = 10;
// The first pass counts too, so the loop in cleanRepetitions adds at most four more.
constexpr int maximumPasses = 5;
constexpr std::size_t longestPhrase = 30;
// Shared words divided by the distinct words of both sentences: 7 of 10 is similar, 2 of 3 is not.
constexpr double similarityThreshold = 0.7;

struct SentenceToken {
    std::string content;  // trimmed, never empty
    std::string delimiter;
    std::string trailingSpace;
};

using platform::unicode::trimmed;

// Works on code points, not bytes, so a multi-byte character is never split. Text made up only of
// the given characters comes back empty.
std::string trimCharacters(std::string_view text, std::u32string_view characters) {
    const std::u32string points = unicode::codePoints(text);
    std::size_t start = 0;
    std::size_t end = points.size();
    while (start < end && characters.find(points[start]) != std::u32string_view::npos) ++start;
    while (end > start && characters.find(points[end - 1]) != std::u32string_view::npos) --end;
    std::string out;
    for (std::size_t i = start; i < end; ++i) unicode::appendUTF8(out, points[i]);
    return out;
}

std::string normalizedSentence(std::string_view content) {
    return trimCharacters(trimmed(unicode::lowercased(content)), U".,;:!?");
}

// Quotes go as well, so a quoted "Yes," equals yes. A word of punctuation alone becomes empty and
// equals any other such word.
std::string normalizedWord(std::string_view word) { return trimCharacters(unicode::lowercased(word), U".,;:!?\"'"); }

// Splits "Go. Stop!! now" into Go with "." and a space, Stop with "!!" and a space, and now with
// neither.
std::vector<SentenceToken> tokenizeSentences(std::string_view text) {
    // Never destroyed: a queue's task may still clean a transcript while the
    // process ends.
    static const auto& terminators = *new platform::RegularExpression("([.!?]+)(\\s*)");
    // The matcher counts in UTF-16 units, so the pieces must be cut from this string and not from
    // the UTF-8 input.
    const icu::UnicodeString utf16 = unicode::toUTF16(text);
    std::vector<SentenceToken> tokens;
    std::int32_t position = 0;
    terminators.forEachMatch(utf16, [&](const icu::RegexMatcher& match) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t start = match.start(status);
        const std::int32_t end = match.end(status);
        const icu::UnicodeString delimiter = match.group(1, status);
        const icu::UnicodeString space = match.group(2, status);
        if (U_FAILURE(status)) return false;
        std::string content = trimmed(unicode::toUTF8(utf16.tempSubStringBetween(position, start)));
        // A terminator with only whitespace before it makes no token and is lost when the tokens
        // are joined, but position still moves past it.
        if (!content.empty())
            tokens.push_back({std::move(content), unicode::toUTF8(delimiter), unicode::toUTF8(space)});
        position = end;
        return true;
    });
    std::string rest = trimmed(unicode::toUTF8(utf16.tempSubString(position)));
    if (!rest.empty()) tokens.push_back({std::move(rest), "", ""});
    return tokens;
}

std::string joinTokens(const std::vector<SentenceToken>& tokens) {
    std::string out;
    for (const auto& token : tokens) out += token.content + token.delimiter + token.trailingSpace;
    return trimmed(out);
}

// The first copy stays with its own delimiter: "Yes. Ok. ok!" becomes "Yes. Ok."
std::string collapseTrailingDuplicateSentences(const std::string& text) {
    auto tokens = tokenizeSentences(text);
    if (tokens.size() < 2) return text;
    bool removed = false;
    while (tokens.size() > 1 && normalizedSentence(tokens[tokens.size() - 1].content) ==
                                    normalizedSentence(tokens[tokens.size() - 2].content)) {
        tokens.pop_back();
        removed = true;
    }
    // Joining can alter spacing even when no sentence was dropped, and onePass would take that for
    // a removal; hence the untouched text.
    return removed ? joinTokens(tokens) : text;
}

std::set<std::string> wordSet(const std::string& sentence) {
    std::set<std::string> words;
    std::size_t start = 0;
    while (start <= sentence.size()) {
        const auto end = sentence.find(' ', start);
        auto piece = sentence.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) words.insert(std::move(piece));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return words;
}

// Word order and repeated words do not count. "we can start now" and "we can start right now"
// share 4 of 5 distinct words, 0.8, and are similar. An empty sentence is similar only to another
// empty one.
bool areSimilar(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const auto wordsA = wordSet(a);
    const auto wordsB = wordSet(b);
    if (wordsA.empty() || wordsB.empty()) return false;
    std::size_t shared = 0;
    for (const auto& word : wordsA) shared += wordsB.count(word);
    const std::size_t all = wordsA.size() + wordsB.size() - shared;
    return static_cast<double>(shared) / static_cast<double>(all) >= similarityThreshold;
}

std::string collapseTrailingRepeatedSentences(const std::string& text) {
    const auto tokens = tokenizeSentences(text);
    const std::size_t n = tokens.size();
    if (n < 3) return text;
    std::vector<std::string> normalized;
    for (const auto& token : tokens) normalized.push_back(normalizedSentence(token.content));
    std::size_t start = n - 1;
    // Walks back from the last sentence. Comparing with the following sentence as well as the last
    // lets a run continue while its wording drifts. The check on start comes first, so the index
    // below it stays valid.
    while (start >= 1 && (areSimilar(normalized[start - 1], normalized[n - 1]) ||
                          areSimilar(normalized[start - 1], normalized[start])))
        --start;
    // With five sentences and start at 3 the run holds only two, and the text stays as it is.
    if (n - start < 3) return text;
    std::size_t representative = start;
    // The comparison is strict, so the earliest of equally long sentences is kept.
    for (std::size_t i = start + 1; i < n; ++i)
        if (unicode::graphemeCount(tokens[i].content) > unicode::graphemeCount(tokens[representative].content))
            representative = i;
    std::vector<SentenceToken> kept(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(start));
    const auto& chosen = tokens[representative];
    // The longest sentence may be the unfinished last one, which has no delimiter and gets a full
    // stop.
    kept.push_back({chosen.content, chosen.delimiter.empty() ? "." : chosen.delimiter, ""});
    return joinTokens(kept);
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    for (char32_t c : unicode::codePoints(text)) {
        if (unicode::contains(CharacterSet::whitespacesAndNewlines, c)) {
            if (!current.empty()) words.push_back(std::exchange(current, {}));
        } else {
            unicode::appendUTF8(current, c);
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Gives one entry for each word, even an empty one, so that an index means the same word in both
// lists.
std::vector<std::string> normalizeWords(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& word : words) out.push_back(normalizedWord(word));
    return out;
}

// Both ranges must lie within the list; nothing is checked here.
bool samePhrase(const std::vector<std::string>& words, std::size_t a, std::size_t b, std::size_t length) {
    return std::equal(words.begin() + static_cast<std::ptrdiff_t>(a),
                      words.begin() + static_cast<std::ptrdiff_t>(a + length),
                      words.begin() + static_cast<std::ptrdiff_t>(b));
}

std::string collapseTrailingDuplicatePhrases(const std::string& text) {
    const auto words = splitWords(text);
    const std::size_t n = words.size();
    if (n <= 5) return text;
    const auto normalized = normalizeWords(words);
    // Tries the longest phrase first. For eight words "we will go home we will go home" length is
    // 4, the halves match and the first four words stay. A single word is never tried as a phrase.
    for (std::size_t length = std::min(n / 2, longestPhrase); length >= 2; --length) {
        const std::size_t last = n - length;
        if (!samePhrase(normalized, n - 2 * length, last, length)) continue;
        std::size_t first = n - 2 * length;
        while (first >= length && samePhrase(normalized, first - length, last, length)) first -= length;
        std::string joined;
        for (std::size_t i = 0; i < first + length; ++i) joined += (i ? " " : "") + words[i];
        // A comma that led into the next copy is removed before the terminator is added, so
        // "home," ends as "home."
        std::string result = trimCharacters(trimmed(joined), U",;");
        if (result.empty() || std::string_view(".!?").find(result.back()) == std::string_view::npos) result += ".";
        return result;
    }
    return text;
}

std::string onePass(const std::string& text) {
    if (auto result = collapseTrailingDuplicateSentences(text); result != text) return result;
    if (auto result = collapseTrailingRepeatedSentences(text); result != text) return result;
    return collapseTrailingDuplicatePhrases(text);
}

}  // namespace

std::string TextDeduplicator::cleanRepetitions(std::string_view text) {
    const std::string start = trimmed(text);
    if (unicode::graphemeCount(start) < minimumCharacters) return std::string(text);
    std::string latest = onePass(start);
    // Compared with the trimmed text, so that surrounding whitespace alone does not count as a
    // removal.
    if (latest == start) return std::string(text);
    for (int pass = 1; pass < maximumPasses; ++pass) {
        std::string next = onePass(latest);
        if (next == latest) break;
        latest = std::move(next);
    }
    Logger::log("TextDeduplicator: removed trailing repetition");
    return latest;
}

}  // namespace sayloom
