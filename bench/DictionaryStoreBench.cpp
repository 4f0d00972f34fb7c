// The dictionary store on a dictionary of 1,000 rules: a proposal followed by
// its approval, a reload of the file, and, as the floor both stand on, one
// atomic replacement of a file of the same size with its flush to disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "Base/AtomicFile.hpp"
#include "BenchSupport.hpp"
#include "Dictionary/DictionaryStore.hpp"

using namespace sayloom;
using bench::Folder;

namespace {

std::shared_ptr<DictionaryStore> storeWithRules(const std::filesystem::path& folder, int rules) {
    DictionaryDocument document;
    for (int i = 0; i < rules; ++i) {
        document.replacements.push_back(Replacement{
            Uuid::random(), "spoken phrase " + std::to_string(i), "Written " + std::to_string(i), i % 2 == 0, true,
            RuleProvenance{"agent:bench", std::string("reason"), Date::now(), std::string("user")}});
    }
    platform::writeFileAtomically(folder / "dictionary.json", document.encoded() + "\n");
    return DictionaryStore::create({.directory = folder});
}

void BM_ProposeThenApprove(benchmark::State& state) {
    Folder folder;
    auto store = storeWithRules(folder.path, 1000);
    long i = 0;
    for (auto _ : state) {
        auto outcome = store->proposeReplacement("proposed " + std::to_string(i++), "Proposed", {.source = "bench"});
        benchmark::DoNotOptimize(store->approveSuggestion(outcome.queuedPending()->id, "user"));
    }
}

void BM_Reload(benchmark::State& state) {
    Folder folder;
    auto store = storeWithRules(folder.path, 1000);
    for (auto _ : state) benchmark::DoNotOptimize(store->reload());
}

void BM_AtomicWriteOfTheSameSize(benchmark::State& state) {
    Folder folder;
    auto store = storeWithRules(folder.path, 1000);
    auto bytes = store->document().encoded() + "\n";
    for (auto _ : state) platform::writeFileAtomically(folder.path / "copy.json", bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_ProposeThenApprove)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AtomicWriteOfTheSameSize)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
