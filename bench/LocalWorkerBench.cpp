// The local engine's two hot paths, each against a named baseline in the same
// run:
// - a resident worker's round trip on one 26-second chunk through
//   MLXWorkerProcess, against "RawPipes": the same worker script, the same
//   request line and the same reply read over plain pipes;
// - the progressive transcriber's cutting and speech tests over 180 seconds of
//   audio, against "SumOfSquares": one plain sum-of-squares pass over the same
//   samples.
// The worker runs Debian's /usr/bin/python3 with the stand-in MLX packages of
// the tests (tests/App/Local/python), so the figures measure the protocol and
// the script, not a model. Run bench/run-local-bench for the ratios.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/PipeIO.hpp"
#include "Local/LocalEngine.hpp"
#include "Local/MLXWorkerProcess.hpp"
#include "Local/ProgressiveLocalTranscriber.hpp"
#include "Support/AppEnvironment.hpp"

using namespace sayloom;
namespace fs = std::filesystem;

namespace {

struct BenchHome {
    fs::path path;
    fs::path chunk;

    BenchHome() {
        char pattern[] = "/tmp/sayloom-local-bench-XXXXXX";
        path = ::mkdtemp(pattern);
        auto environment = platform::processEnvironment();
        environment["HOME"] = path.string();
        environment["SAYLOOM_APP_SUPPORT_DIR"] = (path / "support").string();
        environment["PYTHONPATH"] = SAYLOOM_BENCH_STUBS;
        environment["PYTHONDONTWRITEBYTECODE"] = "1";
        AppEnvironment::install(environment);
        fs::create_directories(path / "support" / "local-runtime-venv" / "bin");
        fs::create_symlink("/usr/bin/python3", path / "support" / "local-runtime-venv" / "bin" / "python3");
        // 26 seconds of a 220 Hz tone at half scale.
        std::vector<float> samples(ProgressiveLocalTranscriber::cutTrigger);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] =
                0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 220 * static_cast<double>(i) / 16000));
        chunk = ProgressiveLocalTranscriber::writeWAV(samples, 16000);
    }
    ~BenchHome() {
        std::error_code ignored;
        fs::remove(chunk, ignored);
        fs::remove_all(path, ignored);
    }
};

BenchHome& home() {
    static BenchHome instance;
    return instance;
}

LocalEngine benchEngine() {
    return {.id = "bench",
            .name = "Bench",
            .repo = "org/bench",
            .runtime = LocalEngine::Runtime::parakeet,
            .packages = {},
            .minimumPython = "3.9",
            .approximateDownloadMB = std::nullopt,
            .summary = std::nullopt};
}

void BM_WorkerRoundTrip_MLXWorkerProcess(benchmark::State& state) {
    auto& h = home();
    auto worker = MLXWorkerProcess::start(benchEngine());
    for (auto _ : state) benchmark::DoNotOptimize(worker->transcribe(h.chunk));
    worker->terminate();
}

void BM_WorkerRoundTrip_RawPipes(benchmark::State& state) {
    auto& h = home();
    const fs::path script = MLXWorkerProcess::installWorkerScript();
    auto child =
        platform::ChildProcess::launch({.program = "/usr/bin/python3",
                                        .arguments = {script.string(), "--runtime", "parakeet", "--model", "org/bench"},
                                        .environment = AppEnvironment::current()->environment(),
                                        .standardInput = platform::ChildStream::pipe(),
                                        .standardOutput = platform::ChildStream::pipe()});
    auto input = child->takeStandardInput();
    auto output = child->takeStandardOutput();
    const std::string request = "{\"cmd\":\"transcribe\",\"path\":\"" + h.chunk.string() + "\"}\n";
    auto readLine = [&output] {
        std::string line;
        char c;
        while (::read(output.get(), &c, 1) == 1 && c != '\n') line += c;
        return line;
    };
    readLine();  // the ready line
    for (auto _ : state) {
        if (::write(input.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            state.SkipWithError("write failed");
        benchmark::DoNotOptimize(readLine());
    }
    input.reset();
    child->waitForExit();
}

// 180 seconds of speech-like audio: a tone whose level rises and falls, with
// short pauses.
const std::vector<float>& takeOf180Seconds() {
    static const std::vector<float> samples = [] {
        std::vector<float> s(180 * 16000);
        for (std::size_t i = 0; i < s.size(); ++i) {
            double t = static_cast<double>(i) / 16000;
            double envelope = std::fmod(t, 3.0) < 2.6 ? 0.3 + 0.2 * std::sin(t) : 0.0;
            s[i] = static_cast<float>(envelope * std::sin(2 * 3.14159265358979 * 180 * t));
        }
        return s;
    }();
    return samples;
}

void BM_Cutting_ProgressiveTranscriber(benchmark::State& state) {
    const auto& take = takeOf180Seconds();
    for (auto _ : state) {
        std::vector<float> buffer;
        std::size_t speechChunks = 0;
        // As the chunk queue sees a take: buffers appended, cuts made and each
        // chunk tested for speech whenever more than 26 s are held.
        for (std::size_t start = 0; start < take.size(); start += 4000) {
            buffer.insert(buffer.end(), take.begin() + static_cast<std::ptrdiff_t>(start),
                          take.begin() + static_cast<std::ptrdiff_t>(std::min(take.size(), start + 4000)));
            while (buffer.size() > ProgressiveLocalTranscriber::cutTrigger) {
                const std::size_t cut = ProgressiveLocalTranscriber::cutPoint(buffer);
                speechChunks += ProgressiveLocalTranscriber::containsSpeech(
                    std::span<const float>(buffer.data(), cut), 16000, ProgressiveLocalTranscriber::speechThreshold);
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
            }
        }
        speechChunks +=
            ProgressiveLocalTranscriber::containsSpeech(buffer, 16000, ProgressiveLocalTranscriber::speechThreshold);
        benchmark::DoNotOptimize(speechChunks);
    }
}

void BM_Cutting_SumOfSquares(benchmark::State& state) {
    const auto& take = takeOf180Seconds();
    for (auto _ : state) {
        float sum = 0;
        for (float x : take) sum += x * x;
        benchmark::DoNotOptimize(sum);
    }
}

}  // namespace

// The worker's time is spent in the child: wall time decides the iterations.
BENCHMARK(BM_WorkerRoundTrip_RawPipes)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_WorkerRoundTrip_MLXWorkerProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_Cutting_SumOfSquares)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Cutting_ProgressiveTranscriber)->Unit(benchmark::kMillisecond)->Repetitions(5);

BENCHMARK_MAIN();
