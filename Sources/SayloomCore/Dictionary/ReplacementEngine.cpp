#include "Dictionary/ReplacementEngine.hpp"

#include <limits>
#include <unordered_map>

#include <unicode/uchar.h>

#include "Base/Unicode.hpp"

namespace sayloom {

namespace uni = platform::unicode;

namespace {

// Folding makes case-insensitive, canonically equivalent texts equal: the
// decomposed form, case-folded, decomposed again.
std::u32string foldKey(std::string_view text) { return uni::codePoints(uni::nfd(uni::caseFolded(uni::nfd(text)))); }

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
            auto [it, inserted] = edges_.try_emplace(edgeKey(node, c), static_cast<std::uint32_t>(terminalRule_.size()));
            if (inserted) terminalRule_.push_back(none);
            node = it->second;
        }
        if (rule < terminalRule_[node]) terminalRule_[node] = rule;  // the earlier rule wins a tie
    }

    // The child of `node` along `c`, or 0 when there is none (the root is never a child).
    std::uint32_t child(std::uint32_t node, char32_t c) const {
        auto it = edges_.find(edgeKey(node, c));
        return it == edges_.end() ? 0 : it->second;
    }

    int terminalRule(std::uint32_t node) const { return terminalRule_[node]; }

private:
    static std::uint64_t edgeKey(std::uint32_t node, char32_t c) { return std::uint64_t{node} << 21 | c; }

    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
    std::vector<int> terminalRule_;
};

// The transcript as folded code points, with the characters (grapheme clusters)
// they came from, so that a match can be required to cover whole characters and
// mapped back to the original bytes.
struct FoldedText {
    std::u32string folded;
    std::vector<std::size_t> clusterFoldStart;  // per cluster, plus one past the end
    std::vector<std::size_t> clusterByteStart;  // per cluster, plus the text's size
    std::vector<std::int32_t> clusterAtFold;    // folded index -> cluster starting there, or -1
};

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

FoldedText foldText(std::string_view text) {
    FoldedText t;
    t.clusterByteStart.reserve(text.size() + 1);
    if (isAscii(text)) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i > 0 && text[i] == '\n' && text[i - 1] == '\r') continue;  // CR LF is one character
            t.clusterByteStart.push_back(i);
        }
    } else {
        // Character boundaries come in UTF-16 offsets; walk the UTF-8 alongside.
        auto utf16 = uni::toUTF16(text);
        auto bounds = uni::graphemeBoundaries(utf16);
        std::size_t byte = 0;
        std::int32_t unit = 0;
        for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
            while (unit < bounds[b]) {
                auto lead = static_cast<unsigned char>(text[byte]);
                std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                byte += len;
                unit += len == 4 ? 2 : 1;
            }
            t.clusterByteStart.push_back(byte);
        }
    }
    t.clusterByteStart.push_back(text.size());

    std::size_t clusters = t.clusterByteStart.size() - 1;
    t.folded.reserve(text.size());
    t.clusterFoldStart.reserve(clusters + 1);
    for (std::size_t c = 0; c < clusters; ++c) {
        t.clusterFoldStart.push_back(t.folded.size());
        std::string_view cluster = text.substr(t.clusterByteStart[c], t.clusterByteStart[c + 1] - t.clusterByteStart[c]);
        if (cluster.size() == 1 && static_cast<unsigned char>(cluster[0]) < 0x80) {
            char ch = cluster[0];
            t.folded.push_back(static_cast<char32_t>(ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch));
        } else {
            t.folded += foldKey(cluster);
        }
    }
    t.clusterFoldStart.push_back(t.folded.size());
    t.clusterAtFold.assign(t.folded.size() + 1, -1);
    for (std::size_t c = 0; c <= clusters; ++c) {
        // A cluster whose folded form is empty shares its start with the next one;
        // the later cluster index keeps the match covering the empty one too.
        t.clusterAtFold[t.clusterFoldStart[c]] = static_cast<std::int32_t>(c);
    }
    return t;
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

}  // namespace

std::string ReplacementEngine::replacementFor(const Replacement& rule, std::string_view occurrence) {
    if (!rule.preserveCase) return rule.replacement;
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
        auto replacementCharacters = uni::graphemes(rule.replacement);
        if (replacementCharacters.empty()) return rule.replacement;
        std::string out = uni::uppercased(replacementCharacters.front());
        out += uni::lowercased(std::string_view(rule.replacement).substr(replacementCharacters.front().size()));
        return out;
    }
    return rule.replacement;
}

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

    const FoldedText t = foldText(text);
    const std::size_t clusters = t.clusterByteStart.size() - 1;

    std::string out;
    out.reserve(text.size());
    std::size_t copiedUpTo = 0;  // bytes of `text` already in `out`
    std::size_t cluster = 0;
    while (cluster < clusters) {
        // The rule that occurs here: the earliest rule among all that match at
        // this character, whatever the lengths of their occurrences.
        int bestRule = RuleTrie::none;
        std::size_t bestEnd = 0;
        std::uint32_t node = 0;
        for (std::size_t f = t.clusterFoldStart[cluster]; f < t.folded.size(); ++f) {
            node = trie.child(node, t.folded[f]);
            if (node == 0) break;
            int rule = trie.terminalRule(node);
            if (rule < bestRule && t.clusterAtFold[f + 1] >= 0) {
                bestRule = rule;
                bestEnd = static_cast<std::size_t>(t.clusterAtFold[f + 1]);
            }
        }
        if (bestRule == RuleTrie::none || bestEnd <= cluster) {
            ++cluster;
            continue;
        }
        std::size_t startByte = t.clusterByteStart[cluster];
        std::size_t endByte = t.clusterByteStart[bestEnd];
        out.append(text.substr(copiedUpTo, startByte - copiedUpTo));
        out += replacementFor(rules[static_cast<std::size_t>(bestRule)], text.substr(startByte, endByte - startByte));
        copiedUpTo = endByte;
        cluster = bestEnd;  // the inserted text is never searched again
    }
    out.append(text.substr(copiedUpTo));
    return out;
}

}  // namespace sayloom
