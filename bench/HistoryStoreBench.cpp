// The history store's `addEntry` on a full history (500 entries, so every add
// also drops the oldest and logs it) against the named baseline
// "WriteFileAtomically": one atomic replacement of the preferences file with
// the same bytes the store leaves there, the least any save can cost. Run
// bench/run-history-bench for the figures and the ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Base/AtomicFile.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/Paths.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "BenchSupport.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Support/AppEnvironment.hpp"

using namespace sayloom;
using bench::Folder;
using bench::QuietStandardOutput;

namespace {

/// A private home with a store that holds 500 typical entries.
struct FullHistory {
    Folder home;
    platform::EnvironmentMap environment{{"HOME", home.path.string()}, {"TMPDIR", home.path.string()}};
    platform::Paths paths = platform::Paths::from(environment);
    std::optional<platform::UserDefaults> defaults;
    platform::ManualScheduler scheduler;
    std::shared_ptr<TranscriptionHistoryStore> store;

    FullHistory() {
        platform::MainQueue::adoptCurrentThread();
        AppEnvironment::install(environment);
        defaults.emplace(platform::UserDefaults::applicationDomain, paths);
        store = TranscriptionHistoryStore::create({
            .userDefaults = *defaults,
            .appSupportDirectory = paths.defaultAppSupportDirectory,
            .scheduler = scheduler,
        });
        for (int i = 0; i < 500; ++i) add(i);
    }
    ~FullHistory() {
        store.reset();
        AppEnvironment::install(nullptr);
    }

    void add(int i) {
        store->addEntry("A dictated sentence of ordinary length, number " + std::to_string(i) +
                            ", with a few more words to make it typical of what people say.",
                        TranscriptionStatus::success,
                        {.service = "Groq",
                         .model = "whisper-large-v3-turbo",
                         .apiKeyPrefix = "gsk_",
                         .audioFilePath = "/home/user/.local/share/Sayloom/Recordings/recording_1700000000.m4a"});
    }
};

void BM_AddEntryAt500_Store(benchmark::State& state) {
    QuietStandardOutput quiet;
    FullHistory history;
    int i = 500;
    for (auto _ : state) history.add(i++);
    state.counters["entries"] = static_cast<double>(history.store->entries().size());
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(history.defaults->filePath()));
}

void BM_AddEntryAt500_WriteFileAtomically(benchmark::State& state) {
    QuietStandardOutput quiet;
    FullHistory history;
    const auto file = history.defaults->filePath();
    const auto bytes = platform::readFileBytes(file);
    if (!bytes) {
        state.SkipWithError("no preferences file");
        return;
    }
    for (auto _ : state) {
        if (auto error = platform::writeFileAtomically(file, *bytes, {.mode = 0600})) {
            state.SkipWithError(error->description().c_str());
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes->size());
}

}  // namespace

BENCHMARK(BM_AddEntryAt500_Store)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_AddEntryAt500_WriteFileAtomically)->Unit(benchmark::kMicrosecond)->Repetitions(5);

BENCHMARK_MAIN();
