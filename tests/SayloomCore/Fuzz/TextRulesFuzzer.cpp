// Feeds the text rules a transcript and replacement rules cut from the input.
// The first byte holds options: bit 0 says the recording ended in little
// speech, bits 1 to 7 keep letter case for rules 0 to 6 (and again for the rules
// after them). The rest is cut at NUL bytes: the transcript, then the match and
// the replacement of each rule in turn.
//
// None of the rules may throw, whatever the bytes. Given well-formed UTF-8, each
// gives well-formed UTF-8 back, and each keeps its own promises: replacing
// leaves a transcript alone when no rule occurs in it, the clean-ups change
// nothing more when run again, an accepted rule is accepted again as it stands,
// and a prompt stays within its length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Unicode.hpp"
#include "Dictionary/DictationTextFilter.hpp"
#include "Dictionary/HallucinationFilter.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Dictionary/ReplacementEngine.hpp"
#include "Dictionary/RuleSanitizer.hpp"
#include "Dictionary/TextMatching.hpp"
#include "FuzzChecks.hpp"

namespace uni = sayloom::platform::unicode;
using namespace sayloom;

namespace {

// A handful of rules reaches every path; more only slows each run.
constexpr std::size_t maxRules = 12;

struct Input {
    bool trailingLowSpeech = false;
    std::string text;
    std::vector<Replacement> rules;
    bool wellFormed = true;  // the transcript and every rule text
};

Input cut(const std::uint8_t* data, std::size_t size) {
    Input input;
    if (size == 0) return input;
    const std::uint8_t options = data[0];
    input.trailingLowSpeech = (options & 1) != 0;
    std::vector<std::string> pieces(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back().push_back(static_cast<char>(data[i]));
    }
    input.text = pieces[0];
    for (std::size_t p = 1; p < pieces.size() && input.rules.size() < maxRules; p += 2) {
        const std::size_t index = input.rules.size();
        input.rules.push_back(Replacement{
            .id = Uuid::random(),
            .match = pieces[p],
            .replacement = p + 1 < pieces.size() ? pieces[p + 1] : std::string(),
            .preserveCase = (options >> (1 + index % 7) & 1) != 0,
        });
    }
    input.wellFormed = uni::isValidUTF8(input.text);
    for (const auto& rule : input.rules)
        input.wellFormed = input.wellFormed && uni::isValidUTF8(rule.match) && uni::isValidUTF8(rule.replacement);
    return input;
}

void checkWellFormed(const std::string& text, const char* promise) {
    if (!uni::isValidUTF8(text)) fuzz::fail(promise, "ill-formed output of " + std::to_string(text.size()) + " bytes");
}

void checkReplacements(const Input& input) {
    const std::string replaced = ReplacementEngine::apply(input.rules, input.text);
    bool anyOccurs = false;
    for (const auto& rule : input.rules) {
        anyOccurs = anyOccurs || (!rule.match.empty() && text_matching::contains(input.text, rule.match));
        // A short transcript as the occurrence: case carried over from any text
        // (a long one would only slow every run down).
        if (input.text.size() > 256) continue;
        const std::string carried = ReplacementEngine::replacementFor(rule, input.text);
        if (input.wellFormed) checkWellFormed(carried, "carrying case over keeps UTF-8 well-formed");
    }
    if (!input.wellFormed) return;
    checkWellFormed(replaced, "replacing keeps UTF-8 well-formed");
    if (!anyOccurs) fuzz::check(replaced == input.text, "a transcript where no rule occurs is left alone");
}

void checkCleanUps(const Input& input) {
    const std::string cleaned = DictationTextFilter::clean(input.text);
    const std::string kept = HallucinationFilter::clean(input.text, input.trailingLowSpeech);
    if (!uni::isValidUTF8(input.text)) return;
    checkWellFormed(cleaned, "the disfluency clean-up keeps UTF-8 well-formed");
    fuzz::check(DictationTextFilter::clean(cleaned) == cleaned, "the disfluency clean-up leaves nothing to clean");
    checkWellFormed(kept, "the hallucination filter keeps UTF-8 well-formed");
    fuzz::check(HallucinationFilter::clean(kept, input.trailingLowSpeech) == kept,
                "the hallucination filter leaves no hallucination at the end");
}

template <typename T>
void checkRefusal(const SanitizationResult<T>& result, bool wellFormed) {
    const RuleSanitizationError* error = result.error();
    if (!error) return;
    fuzz::check(!error->code().empty(), "a refusal has a code");
    if (wellFormed) checkWellFormed(error->description(), "a refusal's message is well-formed UTF-8");
}

void checkSanitizer(const Input& input) {
    std::vector<Replacement> existing;
    std::vector<PendingSuggestion> pending;
    for (const auto& rule : input.rules) {
        auto result = RuleSanitizer::validate(rule.match, rule.replacement, existing, pending);
        const bool wellFormed = uni::isValidUTF8(rule.match) && uni::isValidUTF8(rule.replacement);
        checkRefusal(result, wellFormed);
        if (const SanitizedRule* accepted = result.value()) {
            if (wellFormed) {
                checkWellFormed(accepted->match, "an accepted match is well-formed UTF-8");
                checkWellFormed(accepted->replacement, "an accepted replacement is well-formed UTF-8");
            }
            const auto matchLength = static_cast<std::int64_t>(uni::graphemeCount(accepted->match));
            fuzz::check(matchLength >= RuleSanitizer::minMatchLength && matchLength <= RuleSanitizer::maxMatchLength,
                        "an accepted match has an allowed length");
            auto again = RuleSanitizer::validate(accepted->match, accepted->replacement, existing, pending);
            fuzz::check(again == result, "an accepted rule is accepted again as it stands");
        }
        // Every rule seen so far is there for the next one, once as a rule and
        // once as a pending suggestion.
        existing.push_back(rule);
        pending.push_back(PendingSuggestion{.id = rule.id, .match = rule.replacement, .replacement = rule.match});
    }
    auto term = RuleSanitizer::sanitizeVocabularyTerm(input.text);
    checkRefusal(term, uni::isValidUTF8(input.text));
    if (const std::string* accepted = term.value(); accepted && uni::isValidUTF8(input.text))
        checkWellFormed(*accepted, "an accepted vocabulary term is well-formed UTF-8");
}

void checkVocabulary(const Input& input) {
    // Terms are written afresh from the text's characters, so they are
    // well-formed whatever the text was.
    const auto terms = PersonalVocabulary::keywords(input.text);
    for (const auto& term : terms) {
        fuzz::check(!term.empty(), "no empty term");
        checkWellFormed(term, "a vocabulary term is well-formed UTF-8");
    }
    for (std::size_t limit : {PersonalVocabulary::maxPromptLength, input.text.size() % 64}) {
        const auto prompt = PersonalVocabulary::prompt(terms, limit);
        if (prompt) {
            checkWellFormed(*prompt, "a prompt is well-formed UTF-8");
            fuzz::check(uni::graphemeCount(*prompt) <= limit, "a prompt stays within its length");
        }
        // The terms in order, each joined while the whole still fits.
        std::string whole;
        for (const auto& term : terms) {
            std::string candidate = whole.empty() ? term : whole + ", " + term;
            if (uni::graphemeCount(candidate) > limit) break;
            whole = std::move(candidate);
        }
        fuzz::check(prompt.value_or("") == whole, "a prompt holds the terms that fit, counted as a whole");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input input = cut(data, size);
    checkReplacements(input);
    checkCleanUps(input);
    checkSanitizer(input);
    checkVocabulary(input);
    return 0;
}
