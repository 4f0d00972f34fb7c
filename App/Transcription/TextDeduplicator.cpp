/*
 * Shortens a text whose end repeats itself. `cleanRepetitions` runs `onePass` until the text stops
 * changing or five passes are done. A pass tries three rules in order (equal last sentences, a run
 * of similar sentences, a repeated phrase) and takes the first that changes the text. Each rule
 * compares lowercased, punctuation-stripped copies but builds its result from the original words,
 * and returns its input untouched when it finds nothing, which is how the caller knows whether
 * anything was removed.
 */
#include "Transcription/TextDeduplicator.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "Base/RegularExpression.hpp"
#include "Base/Unicode.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {

namespace {

namespace unicode = platform::unicode;
using unicode::CharacterSet;

struct SentenceToken {
    std::string content;
    std::string delimiter;
    std::string trailingSpace;
};

std::string trimmed(std::string_view text) { return unicode::trim(text, CharacterSet::whitespacesAndNewlines); }

// Removes the ASCII characters of `set` from both ends.
std::string trimCharacters(std::string text, std::string_view set) {
    auto first = text.find_first_not_of(set);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

std::string normalizedSentence(std::string_view content) {
    return trimCharacters(trimmed(unicode::lowercased(content)), ".,;:!?");
}

// Keeps one entry per word, even when a word of pure punctuation becomes empty, so that an index
// into the result is also an index into `words`.
std::vector<std::string> normalizeWords(const std::vector<std::string>& words) {
    std::vector<std::string> result;
    result.reserve(words.size());
    for (const auto& word : words) result.push_back(trimCharacters(unicode::lowercased(word), ".,;:!?\"'"));
    return result;
}

std::string joined(const std::vector<SentenceToken>& tokens) {
    std::string text;
    for (const auto& token : tokens) text += token.content + token.delimiter + token.trailingSpace;
    return trimmed(text);
}

// Splits after each run of terminators, even inside a number: "costs 3.5 now" gives "costs 3" and
// "5 now". The empty trailing space is kept with the token, so `joined` puts "3.5" back together.
// Terminators with no content before them are dropped.
std::vector<SentenceToken> tokenizeSentences(const std::string& text) {
    static const platform::RegularExpression terminators("([.!?]+)(\\s*)");
    // The match offsets count UTF-16 units, so the pieces are cut from this string and not from
    // the UTF-8 bytes of `text`.
    const icu::UnicodeString utf16 = unicode::toUTF16(text);
    std::vector<SentenceToken> tokens;
    std::int32_t position = 0;
    terminators.forEachMatch(utf16, [&](const icu::RegexMatcher& match) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t start = match.start(status);
        const std::int32_t end = match.end(status);
        icu::UnicodeString delimiter = match.group(1, status);
        icu::UnicodeString space = match.group(2, status);
        if (U_FAILURE(status)) return false;
        std::string content = trimmed(unicode::toUTF8(utf16.tempSubStringBetween(position, start)));
        if (!content.empty())
            tokens.push_back({std::move(content), unicode::toUTF8(delimiter), unicode::toUTF8(space)});
        position = end;
        return true;
    });
    std::string rest = trimmed(unicode::toUTF8(utf16.tempSubStringBetween(position, utf16.length())));
    // A last sentence without a terminator still counts, with an empty delimiter.
    if (!rest.empty()) tokens.push_back({std::move(rest), {}, {}});
    return tokens;
}

// Drops the later copy each time, so the first one survives with its own case and punctuation:
// "Thanks. Thanks! thanks" becomes "Thanks."
std::string collapseTrailingDuplicateSentences(const std::string& text) {
    auto tokens = tokenizeSentences(text);
    if (tokens.size() < 2) return text;
    bool removed = false;
    while (tokens.size() > 1 && normalizedSentence(tokens[tokens.size() - 1].content) ==
                                    normalizedSentence(tokens[tokens.size() - 2].content)) {
        tokens.pop_back();
        removed = true;
    }
    return removed ? joined(tokens) : text;
}

std::set<std::string> wordSet(const std::string& text) {
    std::set<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) words.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Compares shared words with all distinct words, ignoring order and repeats. Two four-word
// sentences sharing three words score 3/5 = 0.6 and differ; four words against the same four plus
// one score 4/5 = 0.8 and match. The check for empty sets also prevents a division by zero.
bool areSimilar(const std::string& a, const std::string& b) {
    if (a == b) return true;
    auto first = wordSet(a);
    auto second = wordSet(b);
    if (first.empty() || second.empty()) return false;
    std::size_t common = 0;
    for (const auto& word : first) common += second.count(word);
    const std::size_t all = first.size() + second.size() - common;
    return static_cast<double>(common) / static_cast<double>(all) >= 0.7;
}

std::string collapseTrailingRepeatedSentences(const std::string& text) {
    auto tokens = tokenizeSentences(text);
    const std::size_t n = tokens.size();
    if (n < 3) return text;
    std::vector<std::string> normalized;
    for (const auto& token : tokens) normalized.push_back(normalizedSentence(token.content));
    std::size_t s = n - 1;
    // The run grows backwards while a sentence resembles either the last one or its right
    // neighbour, so wording that drifts gradually stays in one run. Afterwards the run is `s` to
    // `n - 1`.
    while (s >= 1 && (areSimilar(normalized[s - 1], normalized[n - 1]) || areSimilar(normalized[s - 1], normalized[s])))
        --s;
    if (n - s < 3) return text;
    std::size_t representative = s;
    std::size_t longest = unicode::graphemeCount(tokens[s].content);
    for (std::size_t i = s + 1; i < n; ++i) {
        std::size_t length = unicode::graphemeCount(tokens[i].content);
        // The strict comparison keeps the earliest of equally long sentences.
        if (length > longest) {
            longest = length;
            representative = i;
        }
    }
    std::vector<SentenceToken> kept(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(s));
    const auto& chosen = tokens[representative];
    // The chosen sentence now ends the text, so it loses its trailing space and gets a full stop
    // if it had no terminator.
    kept.push_back({chosen.content, chosen.delimiter.empty() ? "." : chosen.delimiter, {}});
    return joined(kept);
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    for (char32_t c : unicode::codePoints(text)) {
        if (unicode::contains(CharacterSet::whitespacesAndNewlines, c)) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            unicode::appendUTF8(current, c);
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Finds a phrase whose copies stand back to back at the very end and keeps the first copy. For "we
// go now we go now we go now", length 4 fails and length 3 matches words 3 to 5 against 6 to 8;
// `m` then steps from 3 to 0, and the first three words remain as "we go now."
std::string collapseTrailingDuplicatePhrases(const std::string& text) {
    const auto words = splitWords(text);
    const std::size_t n = words.size();
    if (n <= 5) return text;
    const auto normal = normalizeWords(words);
    auto sameRun = [&normal](std::size_t a, std::size_t b, std::size_t length) {
        return std::equal(normal.begin() + static_cast<std::ptrdiff_t>(a),
                          normal.begin() + static_cast<std::ptrdiff_t>(a + length),
                          normal.begin() + static_cast<std::ptrdiff_t>(b));
    };
    // Longer phrases are tried first, and two copies must fit into the text, hence the limit of `n
    // / 2`.
    for (std::size_t length = std::min<std::size_t>(n / 2, 30); length >= 2; --length) {
        if (!sameRun(n - 2 * length, n - length, length)) continue;
        std::size_t m = n - 2 * length;
        while (m >= length && sameRun(m - length, n - length, length)) m -= length;
        std::string result;
        // The original words are joined with single spaces, so line breaks are lost throughout the
        // text once this rule applies.
        for (std::size_t i = 0; i < m + length; ++i) result += (i ? " " : "") + words[i];
        result = trimCharacters(trimmed(result), ",;");
        if (result.empty() || std::string_view(".!?").find(result.back()) == std::string_view::npos) result += ".";
        return result;
    }
    return text;
}

std::string onePass(const std::string& text) {
    if (auto changed = collapseTrailingDuplicateSentences(text); changed != text) return changed;
    if (auto changed = collapseTrailingRepeatedSentences(text); changed != text) return changed;
    return collapseTrailingDuplicatePhrases(text);
}

}  // namespace

std::string TextDeduplicator::cleanRepetitions(std::string_view text) {
    const std::string start = trimmed(text);
    if (unicode::graphemeCount(start) < 10) return std::string(text);
    std::string latest = onePass(start);
    if (latest == start) return std::string(text);
    // Removing one repetition can expose another before it, so the rules run again. The first pass
    // above counts towards the limit of five.
    for (int pass = 1; pass < 5; ++pass) {
        std::string next = onePass(latest);
        if (next == latest) break;
        latest = std::move(next);
    }
    Logger::log("TextDeduplicator: removed trailing repetition");
    return latest;
}

}  // namespace sayloom
