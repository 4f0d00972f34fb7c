#include "Dictionary/ReplacementEngine.hpp"

#include <array>
#include <limits>
#include <optional>
#include <unordered_map>

#include <unicode/uchar.h>

#include "Base/Unicode.hpp"
#include "Dictionary/TextMatching.hpp"

namespace sayloom {

namespace uni = platform::unicode;
using text_matching::AsciiView;
using text_matching::FoldedView;
using text_matching::foldKey;

namespace {

// All rule matches in one trie over folded code points, so that each start
// position in the transcript is tried against every rule in one short walk.
class RuleTrie {
public:
    static constexpr int none = std::numeric_limits<int>::max();

    explicit RuleTrie(std::size_t expectedNodes) {
        edges_.reserve(expectedNodes);
        terminalRule_.reserve(expectedNodes + 1);
        terminalRule_.push_back(none);
    }

    void insert(const std::u32string& key, int rule) {
        std::uint32_t node = 0;
        for (char32_t c : key) {
            auto [it, inserted] =
                edges_.try_emplace(edgeKey(node, c), static_cast<std::uint32_t>(terminalRule_.size()));
            if (inserted) terminalRule_.push_back(none);
            if (node == 0 && c < 128) rootAscii_[c] = it->second;
            node = it->second;
        }
        if (rule < terminalRule_[node]) terminalRule_[node] = rule;  // the earlier rule wins a tie
    }

    // The child of `node` along `c`, or 0 when there is none (the root is never a child).
    std::uint32_t child(std::uint32_t node, char32_t c) const {
        // Most characters of a transcript start no rule; the root's ASCII
        // children sit in a table so that they cost no hash look-up.
        if (node == 0 && c < 128) return rootAscii_[c];
        auto it = edges_.find(edgeKey(node, c));
        return it == edges_.end() ? 0 : it->second;
    }

    int terminalRule(std::uint32_t node) const { return terminalRule_[node]; }

private:
    static std::uint64_t edgeKey(std::uint32_t node, char32_t c) { return std::uint64_t{node} << 21 | c; }

    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
    std::array<std::uint32_t, 128> rootAscii_{};
    std::vector<int> terminalRule_;
};

bool replacementIsAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

bool isUppercaseCharacter(std::string_view ch) {
    auto scalars = uni::codePoints(ch);
    if (scalars.size() == 1 && uni::isUppercase(scalars[0])) return true;
    auto upper = uni::uppercased(ch);
    bool hasCase = upper != ch || uni::lowercased(ch) != ch ||
                   (scalars.size() == 1 && u_hasBinaryProperty(static_cast<UChar32>(scalars[0]), UCHAR_CASED));
    return hasCase && upper == ch;
}

bool isLowercaseCharacter(std::string_view ch) {
    auto scalars = uni::codePoints(ch);
    if (scalars.size() == 1 && uni::isLowercase(scalars[0])) return true;
    auto lower = uni::lowercased(ch);
    bool hasCase = lower != ch || uni::uppercased(ch) != ch ||
                   (scalars.size() == 1 && u_hasBinaryProperty(static_cast<UChar32>(scalars[0]), UCHAR_CASED));
    return hasCase && lower == ch;
}

bool isLetterCharacter(std::string_view ch) {
    auto scalars = uni::codePoints(ch);
    return !scalars.empty() && uni::isLetter(scalars[0]);
}

// Letter case of an ASCII occurrence without ICU: the common case of a spoken
// English phrase. Answers like the general path below.
std::optional<std::string> asciiReplacementFor(const Replacement& rule, std::string_view occurrence) {
    if (!replacementIsAscii(occurrence) || !replacementIsAscii(rule.replacement)) return std::nullopt;
    bool anyLetter = false, allUpper = true, allLower = true;
    for (char c : occurrence) {
        bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
        if (!upper && !lower) continue;
        anyLetter = true;
        allUpper = allUpper && upper;
        allLower = allLower && lower;
    }
    std::string out = rule.replacement;
    auto toUpper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    auto toLower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (!anyLetter) return out;
    if (allUpper) {
        for (auto& c : out) c = toUpper(c);
    } else if (allLower) {
        for (auto& c : out) c = toLower(c);
    } else if (occurrence[0] >= 'A' && occurrence[0] <= 'Z') {
        // CR LF is the only two-byte ASCII character; neither half has case.
        for (auto& c : out) c = toLower(c);
        if (!out.empty()) out[0] = toUpper(out[0]);
    }
    return out;
}

}  // namespace

std::string ReplacementEngine::replacementFor(const Replacement& rule, std::string_view occurrence) {
    if (!rule.preserveCase) return rule.replacement;
    if (auto fast = asciiReplacementFor(rule, occurrence)) return *fast;
    auto characters = uni::graphemes(occurrence);
    bool anyLetter = false, allUpper = true, allLower = true;
    for (const auto& ch : characters) {
        if (!isLetterCharacter(ch)) continue;
        anyLetter = true;
        allUpper = allUpper && isUppercaseCharacter(ch);
        allLower = allLower && isLowercaseCharacter(ch);
    }
    if (!anyLetter) return rule.replacement;
    if (allUpper) return uni::uppercased(rule.replacement);
    if (allLower) return uni::lowercased(rule.replacement);
    if (isUppercaseCharacter(characters.front())) {
        // The characters come from the text with stray bytes read as U+FFFD,
        // so the first one is cut from that same text, not from the rule's bytes.
        const std::string replacement =
            uni::isValidUTF8(rule.replacement) ? rule.replacement : uni::toUTF8(uni::toUTF16(rule.replacement));
        auto replacementCharacters = uni::graphemes(replacement);
        if (replacementCharacters.empty()) return rule.replacement;
        std::string out = uni::uppercased(replacementCharacters.front());
        out += uni::lowercased(std::string_view(replacement).substr(replacementCharacters.front().size()));
        return out;
    }
    return rule.replacement;
}

namespace {

template <typename View>
std::string scan(const std::vector<Replacement>& rules, const RuleTrie& trie, std::string_view text, const View& view) {
    std::string out;
    out.reserve(text.size());
    std::size_t copiedUpTo = 0;  // bytes of `text` already in `out`
    const std::size_t size = view.size();
    std::size_t start = 0;
    while (start < size) {
        if (!view.isBoundary(start)) {
            ++start;
            continue;
        }
        // The rule that occurs here: the earliest rule among all that match at
        // this character, whatever the lengths of their occurrences.
        int bestRule = RuleTrie::none;
        std::size_t bestEnd = 0;
        std::uint32_t node = 0;
        for (std::size_t f = start; f < size; ++f) {
            node = trie.child(node, view.at(f));
            if (node == 0) break;
            int rule = trie.terminalRule(node);
            if (rule < bestRule && view.isBoundary(f + 1)) {
                bestRule = rule;
                bestEnd = f + 1;
            }
        }
        if (bestRule == RuleTrie::none) {
            ++start;
            continue;
        }
        std::size_t startByte = view.byteAt(start);
        std::size_t endByte = view.byteAt(bestEnd);
        out.append(text.substr(copiedUpTo, startByte - copiedUpTo));
        out += ReplacementEngine::replacementFor(rules[static_cast<std::size_t>(bestRule)],
                                                 text.substr(startByte, endByte - startByte));
        copiedUpTo = endByte;
        start = bestEnd;  // the inserted text is never searched again
    }
    out.append(text.substr(copiedUpTo));
    return out;
}

}  // namespace

std::string ReplacementEngine::apply(const std::vector<Replacement>& rules, std::string_view text) {
    std::vector<int> active;
    std::size_t keyLength = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].isEnabled && !rules[i].match.empty()) {
            active.push_back(static_cast<int>(i));
            keyLength += rules[i].match.size();
        }
    }
    if (active.empty() || text.empty()) return std::string(text);

    RuleTrie trie(keyLength + 1);
    for (int index : active) {
        auto key = foldKey(rules[static_cast<std::size_t>(index)].match);
        if (!key.empty()) trie.insert(key, index);
    }

    if (replacementIsAscii(text)) return scan(rules, trie, text, AsciiView{text});
    if (!uni::isValidUTF8(text)) {
        // Stray bytes cannot be matched as characters; they read as U+FFFD.
        auto repaired = uni::toUTF8(uni::toUTF16(text));
        return scan(rules, trie, repaired, FoldedView(repaired));
    }
    return scan(rules, trie, text, FoldedView(text));
}

}  // namespace sayloom
