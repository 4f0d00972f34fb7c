// The clean-up chain every transcript passes: hallucination filter, dictation
// filter, then 100 replacement rules. A 3-minute dictation is about 450 words;
// the chain must stay well under a millisecond there and grow linearly, so the
// runs cover 1x and 10x that length and report the fitted complexity.
//
// Baseline: BM_Baseline_UTF16RoundTrip converts the same transcript to UTF-16
// and back, the least any Unicode-correct pass over the text must do.
//
// A pasted document is far longer than any dictation: BM_DictationTextFilterLarge
// cleans 2 MB and 8 MB with a removal about every 20 bytes (100,000 in 2 MB), so
// that a cost per removal that grows with the text shows as a time that grows
// with its square. BM_Baseline_UTF16RoundTripLarge is its baseline.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Base/Unicode.hpp"
#include "Dictionary/DictationTextFilter.hpp"
#include "Dictionary/HallucinationFilter.hpp"
#include "Dictionary/ReplacementEngine.hpp"

namespace {

using namespace sayloom;

// Ordinary dictation with hesitations, stutters, code, paths and a few words
// that the rules rewrite; about 15 words a sentence.
const std::vector<std::string> sentences{
    "So, um, I think we should move the the deploy to Thursday afternoon.",
    "Can you ask chat gpt to draft the release notes for version 2.5 today?",
    "The build on github failed again because the cache key was wrong.",
    "Uh, please send the report to anna@example.com before the meeting.",
    "We, we need to check the config in src/server/main.cpp first.",
    "I spoke with Jörg and Zoë about the new onboarding flow yesterday.",
    "Let's call the function `parse_rules` and keep it small and pure.",
    "Kubernetes keeps restarting the pod, and, uh, nobody knows why yet.",
    "He said \"um, maybe\" and then the the call dropped for a minute.",
    "Put the numbers in the spreadsheet and share it with the team, okay?",
    "Our postgres migration runs at 10:30 and should take twenty minutes.",
    "I think, um, the new design looks much cleaner than the old one.",
};

std::string transcript(int targetWords) {
    std::string text;
    int words = 0;
    for (std::size_t i = 0; words < targetWords; ++i) {
        const auto& s = sentences[i % sentences.size()];
        if (!text.empty()) text += ' ';
        text += s;
        for (char c : s) words += c == ' ';
        ++words;
    }
    // The closing phrase that speech models like to invent.
    return text + " Thanks for watching!";
}

std::vector<Replacement> hundredRules() {
    std::vector<Replacement> rules;
    const std::vector<std::pair<std::string, std::string>> realistic{
        {"chat gpt", "ChatGPT"},
        {"github", "GitHub"},
        {"kubernetes", "Kubernetes"},
        {"postgres", "PostgreSQL"},
        {"jorg", "Jörg"},
        {"onboarding", "on-boarding"},
        {"spreadsheet", "sheet"},
        {"release notes", "changelog"},
        {"pod", "Pod"},
        {"config", "configuration"},
    };
    for (const auto& [match, replacement] : realistic) {
        Replacement r;
        r.match = match;
        r.replacement = replacement;
        r.preserveCase = true;
        rules.push_back(r);
    }
    for (int i = 0; rules.size() < 100; ++i) {
        Replacement r;
        r.match = "term" + std::to_string(i) + " phrase";
        r.replacement = "Term " + std::to_string(i);
        r.preserveCase = i % 2 == 0;
        rules.push_back(r);
    }
    return rules;
}

// Short phrases, each with exactly one thing for the dictation filter to remove.
const std::vector<std::string> disfluentPhrases{
    "I think um we go. ", "send the the report ", "Uh, check it now. ",   "so, um, it works ",
    "we, we ship today ", "ok uhh fine then. ",   "put it in `um` here ", "and and then more ",
};

// About `bytes` of disfluent text, and how many removals it holds.
std::pair<std::string, std::int64_t> disfluentText(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 32);
    std::int64_t removals = 0;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        const auto& phrase = disfluentPhrases[i % disfluentPhrases.size()];
        text += phrase;
        removals += phrase.find('`') == std::string::npos ? 1 : 0;  // code is never edited
    }
    return {text, removals};
}

void BM_CleanupChain(benchmark::State& state) {
    const std::string text = transcript(static_cast<int>(450 * state.range(0)));
    const auto rules = hundredRules();
    for (auto _ : state) {
        auto cleaned = HallucinationFilter::clean(text);
        cleaned = DictationTextFilter::clean(cleaned);
        cleaned = ReplacementEngine::apply(rules, cleaned);
        benchmark::DoNotOptimize(cleaned);
    }
    state.SetComplexityN(state.range(0) * 450);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["words"] = static_cast<double>(450 * state.range(0));
}
BENCHMARK(BM_CleanupChain)->Arg(1)->Arg(10)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

void BM_HallucinationFilter(benchmark::State& state) {
    const std::string text = transcript(static_cast<int>(450 * state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(HallucinationFilter::clean(text));
}
BENCHMARK(BM_HallucinationFilter)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_DictationTextFilter(benchmark::State& state) {
    const std::string text = transcript(static_cast<int>(450 * state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(DictationTextFilter::clean(text));
}
BENCHMARK(BM_DictationTextFilter)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

// The argument is the size in MB.
void BM_DictationTextFilterLarge(benchmark::State& state) {
    const auto [text, removals] = disfluentText(static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) benchmark::DoNotOptimize(DictationTextFilter::clean(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["removals"] = static_cast<double>(removals);
}
BENCHMARK(BM_DictationTextFilterLarge)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_ReplacementRules100(benchmark::State& state) {
    const std::string text = transcript(static_cast<int>(450 * state.range(0)));
    const auto rules = hundredRules();
    for (auto _ : state) benchmark::DoNotOptimize(ReplacementEngine::apply(rules, text));
}
BENCHMARK(BM_ReplacementRules100)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_Baseline_UTF16RoundTrip(benchmark::State& state) {
    const std::string text = transcript(static_cast<int>(450 * state.range(0)));
    for (auto _ : state) {
        auto u = platform::unicode::toUTF16(text);
        benchmark::DoNotOptimize(platform::unicode::toUTF8(u));
    }
}
BENCHMARK(BM_Baseline_UTF16RoundTrip)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_Baseline_UTF16RoundTripLarge(benchmark::State& state) {
    const std::string text = disfluentText(static_cast<std::size_t>(state.range(0)) << 20).first;
    for (auto _ : state) {
        auto u = platform::unicode::toUTF16(text);
        benchmark::DoNotOptimize(platform::unicode::toUTF8(u));
    }
}
BENCHMARK(BM_Baseline_UTF16RoundTripLarge)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
