// The application's log writing 10,000 lines into a fresh "app.log" (the
// first 999 only append; every later one also trims the file to its newest
// 999 lines), and the first 999 lines alone, against the named baseline
// "RereadingLog": the same file kept the way the log kept it before, reading,
// checking and counting the whole file again after every line. Run
// bench/run-logger-bench for the figures and the ratios.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Base/AtomicFile.hpp"
#include "Base/Date.hpp"
#include "Base/Environment.hpp"
#include "Base/Unicode.hpp"
#include "Logging/Logger.hpp"
#if __has_include("Support/AppEnvironment.hpp")
#include "Support/AppEnvironment.hpp"
#define SAYLOOM_BENCH_APP_ENVIRONMENT 1
#endif
#include "BenchSupport.hpp"

using namespace sayloom;
using bench::Folder;
using bench::QuietStandardOutput;

namespace {

constexpr int tenThousand = 10000;
constexpr int upToTheCap = 999;

// A line of the length the recorder's lines have.
std::string message(int i) {
    return "Processed " + std::to_string(i) + " audio buffers, total bytes written: " + std::to_string(i * 3528);
}

void pointLogAt(const std::filesystem::path& support) {
    ::setenv("SAYLOOM_APP_SUPPORT_DIR", support.c_str(), 1);
#ifdef SAYLOOM_BENCH_APP_ENVIRONMENT
    AppEnvironment::install(platform::processEnvironment());
#endif
}

void logLines(benchmark::State& state, int lines) {
    QuietStandardOutput quiet;
    for (auto _ : state) {
        state.PauseTiming();
        Folder folder;
        pointLogAt(folder.path);
        state.ResumeTiming();
        for (int i = 0; i < lines; ++i) Logger::log(message(i));
        state.PauseTiming();
        pointLogAt(std::filesystem::temp_directory_path());
        state.ResumeTiming();
    }
    state.counters["lines"] = lines;
}

// The baseline: the log file kept as before, each line appended and the whole
// file then read, checked as UTF-8, counted and (over the limit) rewritten.
bool isBreak(std::string_view t, std::size_t i, std::size_t& width) {
    auto b = [&](std::size_t k) { return k < t.size() ? static_cast<unsigned char>(t[k]) : 0u; };
    width = 0;
    if (b(i) >= 0x0A && b(i) <= 0x0D) width = 1;
    if (b(i) == 0xC2 && b(i + 1) == 0x85) width = 2;
    if (b(i) == 0xE2 && b(i + 1) == 0x80 && (b(i + 2) == 0xA8 || b(i + 2) == 0xA9)) width = 3;
    return width > 0;
}

void rereadingAppend(const std::filesystem::path& file, const std::string& line) {
    if (std::filesystem::exists(file)) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            platform::writeAllBytes(fd, line);
            ::close(fd);
        }
    } else {
        platform::writeFileAtomically(file, line);
    }
    auto bytes = platform::readFileBytes(file);
    if (!bytes || !platform::unicode::isValidUTF8(*bytes)) return;
    std::vector<std::string_view> pieces;
    std::size_t start = 0, width = 0;
    for (std::size_t i = 0; i < bytes->size();) {
        if (isBreak(*bytes, i, width)) {
            pieces.push_back(std::string_view(*bytes).substr(start, i - start));
            i += width;
            start = i;
        } else {
            ++i;
        }
    }
    pieces.push_back(std::string_view(*bytes).substr(start));
    if (pieces.size() <= Logger::maximumPieces) return;
    std::string kept;
    for (std::size_t i = pieces.size() - Logger::maximumPieces; i < pieces.size(); ++i) {
        kept += pieces[i];
        if (i + 1 < pieces.size()) kept += '\n';
    }
    platform::writeFileAtomically(file, kept);
}

void rereadingLines(benchmark::State& state, int lines) {
    QuietStandardOutput quiet;
    for (auto _ : state) {
        state.PauseTiming();
        Folder folder;
        std::filesystem::create_directories(folder.path / "Logs");
        const auto file = folder.path / "Logs" / "app.log";
        state.ResumeTiming();
        for (int i = 0; i < lines; ++i) {
            // The line made and printed as the log makes and prints it.
            const std::string line = platform::formatLocalTimestamp(platform::Date::now()) +
                                     " [INFO] [LoggerBench.cpp:1] " + Logger::functionName(__PRETTY_FUNCTION__) + ": " +
                                     Logger::redactSecrets(message(i)) + "\n";
            rereadingAppend(file, line);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fwrite("\n", 1, 1, stdout);
            std::fflush(stdout);
        }
    }
    state.counters["lines"] = lines;
}

void BM_TenThousandLines_Logger(benchmark::State& state) { logLines(state, tenThousand); }
void BM_TenThousandLines_RereadingLog(benchmark::State& state) { rereadingLines(state, tenThousand); }
void BM_UpToTheCap_Logger(benchmark::State& state) { logLines(state, upToTheCap); }
void BM_UpToTheCap_RereadingLog(benchmark::State& state) { rereadingLines(state, upToTheCap); }

}  // namespace

// Every trim flushes the file to the disk, so wall time follows the disk; the
// CPU time shows the work of the process itself.
BENCHMARK(BM_TenThousandLines_Logger)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_TenThousandLines_RereadingLog)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_UpToTheCap_Logger)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_UpToTheCap_RereadingLog)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

BENCHMARK_MAIN();
