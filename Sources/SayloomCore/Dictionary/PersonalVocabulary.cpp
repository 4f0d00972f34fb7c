#include "Dictionary/PersonalVocabulary.hpp"

#include <unordered_set>

#include "Base/Unicode.hpp"

namespace sayloom {

namespace uni = platform::unicode;

namespace {

bool isSeparator(char32_t c) { return c == U',' || uni::contains(uni::CharacterSet::newlines, c); }

}  // namespace

std::vector<std::string> PersonalVocabulary::keywords(std::optional<std::string_view> text) {
    std::vector<std::string> terms;
    if (!text || text->empty()) return terms;
    std::unordered_set<std::string> seen;  // composed forms: equivalent spellings are one term
    auto keep = [&](std::string_view piece) {
        std::string term = uni::trim(piece, uni::CharacterSet::whitespaces);
        if (term.empty()) return;
        if (seen.insert(uni::nfc(term)).second) terms.push_back(std::move(term));
    };
    // Every separator is a scalar of its own, so a CR LF pair leaves an empty
    // piece between its two halves.
    std::string piece;
    for (char32_t c : uni::codePoints(*text)) {
        if (isSeparator(c)) {
            keep(piece);
            piece.clear();
        } else {
            uni::appendUTF8(piece, c);
        }
    }
    keep(piece);
    return terms;
}

std::vector<std::string> PersonalVocabulary::storedKeywords(const platform::UserDefaults& defaults) {
    auto text = defaults.string(defaultsKey);
    if (!text) return {};
    return keywords(*text);
}

std::optional<std::string> PersonalVocabulary::prompt(const std::vector<std::string>& terms, std::size_t maxLength) {
    std::string prompt;
    std::size_t length = 0;  // of `prompt`, in user-perceived characters
    bool wellFormed = true;  // `prompt` is: its last scalar can be found
    for (const auto& term : terms) {
        std::string candidate = prompt.empty() ? term : prompt + ", " + term;
        // Counted as a whole would read the growing prompt again for every
        // term. A boundary falls before the comma unless the prompt's last
        // scalar is a prepended mark, which joins it, and a term that starts
        // with a combining mark joins the space: so that scalar and what is
        // added, counted together, give the whole count less one.
        std::size_t candidateLength;
        wellFormed = wellFormed && uni::isValidUTF8(term);
        if (prompt.empty() || !wellFormed) {
            candidateLength = uni::graphemeCount(candidate);
        } else {
            std::size_t last = prompt.size() - 1;
            while (last > 0 && (static_cast<unsigned char>(prompt[last]) & 0xC0) == 0x80) --last;
            candidateLength = length - 1 + uni::graphemeCount(std::string_view(candidate).substr(last));
        }
        if (candidateLength > maxLength) break;
        prompt = std::move(candidate);
        length = candidateLength;
    }
    if (prompt.empty()) return std::nullopt;
    return prompt;
}

}  // namespace sayloom
