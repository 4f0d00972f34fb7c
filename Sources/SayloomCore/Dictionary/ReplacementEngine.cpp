#include "Dictionary/ReplacementEngine.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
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
// Built once per rule list: the edges go into a hash map while rules are
// inserted, and `freeze` lays them out per node, sorted, for the scans.
class RuleTrie {
public:
    static constexpr int none = std::numeric_limits<int>::max();

    explicit RuleTrie(std::size_t expectedNodes) {
        building_.reserve(expectedNodes);
        terminalRule_.reserve(expectedNodes + 1);
        terminalRule_.push_back(none);
    }

    void insert(const std::u32string& key, int rule) {
        std::uint32_t node = 0;
        for (char32_t c : key) {
            auto [it, inserted] =
                building_.try_emplace(edgeKey(node, c), static_cast<std::uint32_t>(terminalRule_.size()));
            if (inserted) terminalRule_.push_back(none);
            if (node == 0 && c < 128) rootAscii_[c] = it->second;
            node = it->second;
        }
        if (rule < terminalRule_[node]) terminalRule_[node] = rule;  // the earlier rule wins a tie
    }

    // Ends the inserting; only `child` and `terminalRule` from here on.
    void freeze() {
        std::vector<std::uint64_t> keys;
        keys.reserve(building_.size());
        for (const auto& edge : building_) keys.push_back(edge.first);
        std::sort(keys.begin(), keys.end());  // by node, then by character
        firstEdge_.assign(terminalRule_.size() + 1, 0);
        edgeCharacter_.reserve(keys.size());
        edgeTarget_.reserve(keys.size());
        for (std::uint64_t key : keys) {
            ++firstEdge_[(key >> characterBits) + 1];
            edgeCharacter_.push_back(static_cast<char32_t>(key & characterMask));
            edgeTarget_.push_back(building_.at(key));
        }
        for (std::size_t node = 1; node < firstEdge_.size(); ++node) firstEdge_[node] += firstEdge_[node - 1];
        building_ = {};
    }

    // The child of `node` along `c`, or 0 when there is none (the root is never a child).
    std::uint32_t child(std::uint32_t node, char32_t c) const {
        // Most characters of a transcript start no rule; the root's ASCII
        // children sit in a table so that they cost no search.
        if (node == 0 && c < 128) return rootAscii_[c];
        const char32_t* begin = edgeCharacter_.data() + firstEdge_[node];
        const char32_t* end = edgeCharacter_.data() + firstEdge_[node + 1];
        const char32_t* found = end - begin <= 8 ? std::find(begin, end, c) : std::lower_bound(begin, end, c);
        if (found == end || *found != c) return 0;
        return edgeTarget_[static_cast<std::size_t>(found - edgeCharacter_.data())];
    }

    int terminalRule(std::uint32_t node) const { return terminalRule_[node]; }

private:
    static constexpr unsigned characterBits = 21;
    static constexpr std::uint64_t characterMask = (std::uint64_t{1} << characterBits) - 1;
    static std::uint64_t edgeKey(std::uint32_t node, char32_t c) { return std::uint64_t{node} << characterBits | c; }

    std::unordered_map<std::uint64_t, std::uint32_t> building_;
    std::array<std::uint32_t, 128> rootAscii_{};
    std::vector<int> terminalRule_;
    std::vector<std::uint32_t> firstEdge_;  // node's edges: [firstEdge_[node], firstEdge_[node + 1])
    std::vector<char32_t> edgeCharacter_;
    std::vector<std::uint32_t> edgeTarget_;
};

bool replacementIsAscii(std::string_view text) {
    // Eight bytes at a time: a transcript is read whole for this on every call.
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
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
        // Most characters start no rule: they are passed over first, before
        // anything else is asked about them.
        const std::uint32_t first = trie.child(0, view.at(start));
        if (first == 0 || !view.isBoundary(start)) {
            ++start;
            continue;
        }
        // The rule that occurs here: the earliest rule among all that match at
        // this character, whatever the lengths of their occurrences.
        int bestRule = RuleTrie::none;
        std::size_t bestEnd = 0;
        std::uint32_t node = 0;
        for (std::size_t f = start; f < size; ++f) {
            node = f == start ? first : trie.child(node, view.at(f));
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

namespace {

// What a rule list's trie depends on: for each rule, its match when it takes
// part and nothing when it does not. Two lists with equal keys build the same
// trie; replacements and case flags are read from the list at each call.
bool ruleTakesPart(const Replacement& rule) { return rule.isEnabled && !rule.match.empty(); }

bool sameKey(const std::vector<std::string>& key, const std::vector<Replacement>& rules) {
    if (key.size() != rules.size()) return false;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const bool takesPart = ruleTakesPart(rules[i]);
        if (takesPart ? key[i] != rules[i].match : !key[i].empty()) return false;
    }
    return true;
}

struct CompiledRules {
    std::vector<std::string> key;
    std::optional<RuleTrie> trie;  // none when no rule takes part
};

std::shared_ptr<const CompiledRules> compileRules(const std::vector<Replacement>& rules) {
    auto compiled = std::make_shared<CompiledRules>();
    compiled->key.reserve(rules.size());
    std::size_t keyLength = 0;
    for (const auto& rule : rules) {
        compiled->key.push_back(ruleTakesPart(rule) ? rule.match : std::string());
        keyLength += compiled->key.back().size();
    }
    if (keyLength == 0) return compiled;
    compiled->trie.emplace(keyLength + 1);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (compiled->key[i].empty()) continue;
        auto folded = foldKey(compiled->key[i]);
        if (!folded.empty()) compiled->trie->insert(folded, static_cast<int>(i));
    }
    compiled->trie->freeze();
    return compiled;
}

// Building the trie costs far more than a scan of a transcript, and the same
// list comes back call after call; the last few lists' tries are kept. An entry
// is found by comparing its whole key with the list, so a changed list is never
// matched with an old trie, whatever its address.
class CompiledRulesCache {
public:
    std::shared_ptr<const CompiledRules> get(const std::vector<Replacement>& rules) {
        std::array<std::shared_ptr<const CompiledRules>, capacity> entries;
        {
            std::lock_guard lock(mutex_);
            entries = entries_;
        }
        // The entries never change once built, so they are compared outside the lock.
        for (const auto& entry : entries)
            if (entry && sameKey(entry->key, rules)) return entry;
        auto compiled = compileRules(rules);
        std::lock_guard lock(mutex_);
        for (std::size_t i = capacity - 1; i > 0; --i) entries_[i] = std::move(entries_[i - 1]);
        entries_[0] = compiled;
        return compiled;
    }

private:
    static constexpr std::size_t capacity = 4;
    std::mutex mutex_;
    std::array<std::shared_ptr<const CompiledRules>, capacity> entries_;
};

CompiledRulesCache& compiledRulesCache() {
    static CompiledRulesCache cache;
    return cache;
}

}  // namespace

std::string ReplacementEngine::apply(const std::vector<Replacement>& rules, std::string_view text) {
    if (rules.empty() || text.empty()) return std::string(text);
    const auto compiled = compiledRulesCache().get(rules);
    if (!compiled->trie) return std::string(text);
    const RuleTrie& trie = *compiled->trie;

    if (replacementIsAscii(text)) return scan(rules, trie, text, AsciiView{text});
    if (!uni::isValidUTF8(text)) {
        // Stray bytes cannot be matched as characters; they read as U+FFFD.
        auto repaired = uni::toUTF8(uni::toUTF16(text));
        return scan(rules, trie, repaired, FoldedView(repaired));
    }
    return scan(rules, trie, text, FoldedView(text));
}

}  // namespace sayloom
