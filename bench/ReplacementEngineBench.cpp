// Replacement engine over generated transcripts: 10, 100 and 1,000 enabled
// rules, 500 and 5,000 words, about one word in ten a match. With
// SAYLOOM_BENCH_DUMP=<folder> the workloads are also written there, so that
// bench/replacement_baseline.py times the same inputs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "Dictionary/ReplacementEngine.hpp"

using namespace sayloom;

namespace {

std::string letters(std::size_t n, const char* alphabet, std::size_t base) {
    std::string s;
    do {
        s.push_back(alphabet[n % base]);
        n /= base;
    } while (n);
    return s;
}

struct Workload {
    std::vector<Replacement> rules;
    std::string text;
};

// Matches start with "xq", which no filler word contains, so every planted
// match is one occurrence and nothing else matches.
Workload makeWorkload(std::size_t ruleCount, std::size_t words) {
    Workload w;
    for (std::size_t i = 0; i < ruleCount; ++i) {
        std::string match = "xq" + letters(i, "abcdefghij", 10);
        w.rules.push_back(Replacement{Uuid::random(), match, "Rule" + std::to_string(i), i % 2 == 0, true, {}});
    }
    std::mt19937 random(42);
    for (std::size_t i = 0; i < words; ++i) {
        if (i) w.text.push_back(' ');
        if (random() % 10 == 0) {
            auto& m = w.rules[random() % ruleCount].match;
            // The capitalised form is appended in two steps: one string
            // prepended to another makes g++ 12 warn (-Wrestrict, its bug
            // 105329).
            if (random() % 3 == 0) {
                w.text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(m[0]))));
                w.text.append(m, 1);
            } else {
                w.text += m;
            }
        } else {
            w.text += letters(random() % 5000, "abcdefghijklmnoprstuvw", 22);
        }
    }
    return w;
}

void dump(const Workload& w, std::size_t rules, std::size_t words) {
    const char* folder = std::getenv("SAYLOOM_BENCH_DUMP");
    if (!folder) return;
    Json rulesJson = Json::array();
    for (const auto& r : w.rules) rulesJson.push_back({{"match", r.match}, {"replacement", r.replacement}});
    std::ofstream(std::filesystem::path(folder) / ("workload-" + std::to_string(rules) + "-" + std::to_string(words) + ".json"))
        << Json{{"rules", rulesJson}, {"text", w.text}}.dump();
}

void BM_ReplacementEngine(benchmark::State& state) {
    auto rules = static_cast<std::size_t>(state.range(0));
    auto words = static_cast<std::size_t>(state.range(1));
    auto w = makeWorkload(rules, words);
    dump(w, rules, words);
    for (auto _ : state) benchmark::DoNotOptimize(ReplacementEngine::apply(w.rules, w.text));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words));
}

}  // namespace

BENCHMARK(BM_ReplacementEngine)
    ->ArgsProduct({{10, 100, 1000}, {500, 5000}})
    ->ArgNames({"rules", "words"})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
