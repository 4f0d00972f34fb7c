// Round trips of IPCClient::send against a running IPCSocketServer with a
// trivial handler, one client and 16 at once, beside the cost of connecting
// alone (the floor every exchange pays). Each run reports round trips per second
// (items_per_second) and the median round-trip time in microseconds (p50_us).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "IPC/IPCClient.hpp"
#include "IPC/IPCSocketServer.hpp"

namespace {

using namespace sayloom;
using namespace std::chrono_literals;

struct Fixture {
    std::filesystem::path folder;
    std::unique_ptr<IPCSocketServer> server;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sayloom-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        server = std::make_unique<IPCSocketServer>(
            folder / "ipc.sock", [](const IPCRequest& r) { return IPCResponse::success(r.id, JSONValue("ok")); });
        server->start();
    }
    ~Fixture() {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class Body>
void measure(benchmark::State& state, Body body) {
    std::vector<double> samples;
    samples.reserve(1 << 16);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        body();
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    if (!samples.empty()) {
        auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
        std::nth_element(samples.begin(), middle, samples.end());
        state.counters["p50_us"] = benchmark::Counter(*middle, benchmark::Counter::kAvgThreads);
    }
}

void BM_ConnectOnly(benchmark::State& state) {
    IPCClient client(fixture().server->socketURL(), 10s);
    measure(state, [&] {
        if (!client.isServerReachable()) state.SkipWithError("server not reachable");
    });
}

void BM_RoundTrip(benchmark::State& state) {
    IPCClient client(fixture().server->socketURL(), 10s);
    measure(state, [&] { benchmark::DoNotOptimize(client.send(IPCCommand::status)); });
}

}  // namespace

BENCHMARK(BM_ConnectOnly)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_RoundTrip)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK_MAIN();
