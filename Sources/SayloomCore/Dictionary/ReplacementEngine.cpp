#include "Dictionary/ReplacementEngine.hpp"

#include <array>
#include <limits>
#include <optional>
#include <unordered_map>

#include <unicode/uchar.h>

#include "Base/Unicode.hpp"

namespace sayloom {

namespace uni = platform::unicode;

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

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

char32_t asciiFold(char c) { return static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Folding makes case-insensitive, canonically equivalent texts equal: the
// decomposed form, case-folded, decomposed again.
std::u32string foldKey(std::string_view text) {
    if (isAscii(text)) {
        std::u32string key;
        key.reserve(text.size());
        for (char c : text) key.push_back(asciiFold(c));
        return key;
    }
    return uni::codePoints(uni::nfd(uni::caseFolded(uni::nfd(text))));
}

// A transcript in plain ASCII is its own folded form: every byte is a
// character, but for the line feed of CR LF.
struct AsciiView {
    std::string_view text;
    std::size_t size() const { return text.size(); }
    char32_t at(std::size_t f) const { return asciiFold(text[f]); }
    bool isBoundary(std::size_t f) const {
        return f == 0 || f >= text.size() || !(text[f - 1] == '\r' && text[f] == '\n');
    }
    std::size_t byteAt(std::size_t f) const { return f; }
};

// Any other transcript as folded code points. `byteAtFold` marks where each
// character (grapheme cluster) starts in the folded text and where it started in
// the original bytes, so that a match covers whole characters and maps back.
// Only the stretches around non-ASCII bytes need the character rules of ICU:
// between two ASCII characters there is always a boundary, but for CR LF.
class FoldedView {
public:
    static constexpr std::uint32_t notABoundary = 0xFFFFFFFF;

    explicit FoldedView(std::string_view text) : buffers_(threadBuffers()) {
        auto& folded = buffers_.folded;
        auto& byteAtFold = buffers_.byteAtFold;
        folded.clear();
        byteAtFold.clear();
        auto startCharacter = [&](std::size_t byte) {
            byteAtFold.resize(folded.size() + 1, notABoundary);
            byteAtFold[folded.size()] = static_cast<std::uint32_t>(byte);
        };
        auto isCRLF = [&](std::size_t i) { return i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n'; };

        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t islandEnd = islandFrom(text, i);
            if (islandEnd == i) {  // a plain ASCII character
                startCharacter(i);
                std::size_t length = isCRLF(i) ? 2 : 1;
                for (std::size_t k = 0; k < length; ++k) folded.push_back(asciiFold(text[i + k]));
                i += length;
                continue;
            }
            // Characters by the rules of ICU; the island's edges are boundaries.
            auto island = text.substr(i, islandEnd - i);
            auto utf16 = uni::toUTF16(island);
            auto bounds = uni::graphemeBoundaries(utf16);
            std::size_t byte = 0;
            std::int32_t unit = 0;
            for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
                std::size_t clusterStart = byte;
                while (unit < bounds[b + 1]) {
                    auto lead = static_cast<unsigned char>(island[byte]);
                    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                    byte += len;
                    unit += len == 4 ? 2 : 1;
                }
                startCharacter(i + clusterStart);
                auto cluster = island.substr(clusterStart, byte - clusterStart);
                if (cluster.size() == 1)
                    folded.push_back(asciiFold(cluster[0]));
                else
                    folded += foldKey(cluster);
            }
            i = islandEnd;
        }
        startCharacter(text.size());
    }

    std::size_t size() const { return buffers_.folded.size(); }
    char32_t at(std::size_t f) const { return buffers_.folded[f]; }
    bool isBoundary(std::size_t f) const { return buffers_.byteAtFold[f] != notABoundary; }
    std::size_t byteAt(std::size_t f) const { return buffers_.byteAtFold[f]; }

private:
    // Reused between calls: a transcript's arrays are large enough that fresh
    // ones would cost more in page faults than the search itself.
    struct Buffers {
        std::u32string folded;
        std::vector<std::uint32_t> byteAtFold;
    };
    static Buffers& threadBuffers() {
        thread_local Buffers buffers;
        return buffers;
    }

    // The end of the stretch that needs ICU when it starts at `i`, or `i` when the
    // character at `i` is plain ASCII with plain ASCII after it. A stretch holds
    // a run of non-ASCII bytes with the ASCII character on each side (a base
    // letter before combining marks, a letter after a prepended mark), and
    // neighbouring stretches are joined.
    static std::size_t islandFrom(std::string_view text, std::size_t i) {
        auto nonAscii = [&](std::size_t k) { return k < text.size() && static_cast<unsigned char>(text[k]) >= 0x80; };
        auto asciiLength = [&](std::size_t k) -> std::size_t {  // CR LF is one character
            return k + 1 < text.size() && text[k] == '\r' && text[k + 1] == '\n' ? 2 : 1;
        };
        if (!nonAscii(i) && !nonAscii(i + asciiLength(i))) return i;
        std::size_t end = i;
        bool afterAscii = false;
        while (end < text.size()) {
            if (nonAscii(end)) {
                while (nonAscii(end)) ++end;
                afterAscii = false;
            } else {
                if (afterAscii) return end;  // two ASCII characters in a row: a boundary between them
                end += asciiLength(end);
                afterAscii = true;
            }
        }
        return end;
    }

    Buffers& buffers_;
};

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
    if (!isAscii(occurrence) || !isAscii(rule.replacement)) return std::nullopt;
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
        auto replacementCharacters = uni::graphemes(rule.replacement);
        if (replacementCharacters.empty()) return rule.replacement;
        std::string out = uni::uppercased(replacementCharacters.front());
        out += uni::lowercased(std::string_view(rule.replacement).substr(replacementCharacters.front().size()));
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

    if (isAscii(text)) return scan(rules, trie, text, AsciiView{text});
    if (!uni::isValidUTF8(text)) {
        // Stray bytes cannot be matched as characters; they read as U+FFFD.
        auto repaired = uni::toUTF8(uni::toUTF16(text));
        return scan(rules, trie, repaired, FoldedView(repaired));
    }
    return scan(rules, trie, text, FoldedView(text));
}

}  // namespace sayloom
