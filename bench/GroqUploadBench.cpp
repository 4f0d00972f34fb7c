// The hosted client's upload (`GroqAPI::transcribeAudio`) against a loopback
// server, beside `curl -F` posting the same parts; bench/run-net-bench drives it.
// A program of modes, so that the server and each uploader are processes of
// their own and the peak memory of one upload can be read from its process:
//
//   GroqUploadBench serve             a loopback server answering {"text":"ok"};
//                                     prints its port, serves until stdin ends
//   GroqUploadBench upload ROOT FILE N
//                                     N uploads of FILE to ROOT, one after the
//                                     other; prints "upload-ms <ms> call-ms <ms>"
//                                     for each: until the completion, and until
//                                     transcribeAudio returned

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "Cloud/GroqAPI.hpp"
#include "LoopbackHttpServer.hpp"

namespace {

using namespace sayloom;

int serve() {
    test::LoopbackHttpServer server(
        test::LoopbackHttpServer::Reply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"text":"ok"})"});
    std::cout << "port " << server.port() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}

int upload(const std::string& root, const std::string& file, int count) {
    auto groq = GroqAPI::make({.apiKey = "gsk_benchmarkbenchmarkbenchmarkbenchmark",
                               .serviceRoot = root,
                               .keywords = std::vector<std::string>{"Sayloom", "Tollivar"},
                               .environment = platform::EnvironmentMap{}});
    for (int i = 0; i < count; ++i) {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<TranscriptionResult> outcome;
        const auto start = std::chrono::steady_clock::now();
        groq->transcribeAudio(file, std::nullopt, [&](TranscriptionResult result) {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(result));
            done.notify_all();
        });
        // The client's own work: what happens before the call returns.
        const std::chrono::duration<double, std::milli> call = std::chrono::steady_clock::now() - start;
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return outcome.has_value(); });
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (!outcome->succeeded()) {
            std::cerr << "upload failed: " << outcome->errorDescription() << std::endl;
            return 1;
        }
        std::cout << "upload-ms " << took.count() << " call-ms " << call.count() << std::endl;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 2) return serve();
    if (mode == "upload" && argc == 5) return upload(argv[2], argv[3], std::atoi(argv[4]));
    std::cerr << "usage: GroqUploadBench serve | upload ROOT FILE COUNT" << std::endl;
    return 2;
}
