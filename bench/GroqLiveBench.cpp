// Live dictation's cost, driven by bench/run-live-bench:
//
//   GroqLiveBench ROUNDS
//
// For a 5-second chunk of 0.1-second float buffers, in each round: the time
// from handing in the buffer that cuts the chunk to the request's arrival at a
// loopback server (through GroqLiveTranscriber and GroqAPI: the chunk file
// written, the upload built and sent), beside the media layer's AAC writer
// writing the same buffers alone, the floor. Then the CPU time per captured
// buffer (10 ms of audio) that the transcriber's buffering costs the process.
// Prints "chunk-ms <live> writer-ms <floor>" per round and "cpu-us-per-buffer
// <us>"; the application's log lines go to its log file and standard output
// too, so the script picks out these lines.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/Scheduler.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Cloud/GroqLiveTranscriber.hpp"
#include "LoopbackHttpServer.hpp"
#include "Media/AudioFileServices.hpp"
#include "Support/AppDirectories.hpp"

namespace {

using namespace sayloom;
using Clock = std::chrono::steady_clock;
using platform::SampleBuffer;
using platform::SampleBufferRef;

SampleBufferRef tone(double time, std::size_t frames) {
    const platform::AudioFormat format{.sampleFormat = platform::SampleFormat::float32, .sampleRate = 44100};
    SampleBuffer::Block bytes(frames * 4);
    for (std::size_t i = 0; i < frames; ++i) {
        const float sample = static_cast<float>(0.4 * std::sin(2 * M_PI * 220 * (time + i / 44100.0)));
        std::memcpy(bytes.data() + i * 4, &sample, 4);
    }
    return std::make_shared<SampleBuffer>(SampleBuffer::interleaved(format, time, std::move(bytes)));
}

// The processor time of the whole process, all threads.
double processCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The media layer's writer alone on the chunk's buffers.
double writerAlone(const std::vector<SampleBufferRef>& chunk, const std::filesystem::path& file) {
    const auto start = Clock::now();
    auto writer = platform::AudioFileServices::shared().makeWriter(file);
    writer->addInput(GroqLiveTranscriber::chunkEncoding);
    writer->startWriting();
    writer->startSession(chunk.front()->presentationTime());
    for (const auto& buffer : chunk) writer->append(*buffer);
    writer->markAsFinished();
    std::promise<void> finished;
    writer->finishWriting([&] { finished.set_value(); });
    finished.get_future().wait();
    return milliseconds(Clock::now() - start);
}

int run(int rounds) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Clock::time_point> arrival;
    test::LoopbackHttpServer server([&](const test::LoopbackHttpServer::Request&) {
        {
            std::lock_guard lock(mutex);
            arrival = Clock::now();
        }
        arrived.notify_all();
        return test::LoopbackHttpServer::Reply{.headers = {{"Content-Type", "application/json"}},
                                               .body = R"({"text":"ok"})"};
    });
    platform::ManualScheduler scheduler;
    auto groq = GroqAPI::make({.apiKey = "gsk_benchmarkbenchmarkbenchmarkbenchmark",
                               .serviceRoot = server.url(""),
                               .keywords = std::vector<std::string>{"Sayloom"},
                               .environment = platform::EnvironmentMap{},
                               .scheduler = &scheduler});
    const std::filesystem::path folder = AppDirectories::recordingsDirectory();

    for (int round = 0; round < rounds; ++round) {
        auto live = GroqLiveTranscriber::create(groq, {.scheduler = &scheduler});
        std::vector<SampleBufferRef> chunk;
        for (int k = 0; k <= 50; ++k) chunk.push_back(tone(0.1 * k, 4410));
        // Each buffer is taken in before the clock moves on, as it would be
        // while capturing.
        for (int k = 0; k < 50; ++k) {
            if (k > 0) scheduler.advance(std::chrono::milliseconds(100));
            live->processAudioBuffer(chunk[k]);
            live->waitUntilIdle();
        }
        scheduler.advance(std::chrono::milliseconds(100));
        {
            std::lock_guard lock(mutex);
            arrival.reset();
        }
        const auto cut = Clock::now();
        live->processAudioBuffer(chunk[50]);
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(60), [&] { return arrival.has_value(); })) {
            std::cerr << "no chunk reached the server" << std::endl;
            return 1;
        }
        const double chunkMs = milliseconds(*arrival - cut);
        lock.unlock();
        live->waitUntilIdle();
        live.reset();
        // Past the minimum between chunks, for the next round's transcriber.
        scheduler.advance(std::chrono::seconds(2));

        const double floorMs = writerAlone(chunk, folder / ("floor_" + std::to_string(round) + ".m4a"));
        std::cout << "chunk-ms " << chunkMs << " writer-ms " << floorMs << std::endl;
    }

    // Buffering alone: no cut, since the clock stands still.
    auto live = GroqLiveTranscriber::create(groq, {.scheduler = &scheduler});
    constexpr int buffers = 3000;
    std::vector<SampleBufferRef> captured;
    for (int k = 0; k < buffers; ++k) captured.push_back(tone(0.01 * k, 441));
    const double before = processCpuSeconds();
    for (const auto& buffer : captured) live->processAudioBuffer(buffer);
    live->waitUntilIdle();
    const double cpu = processCpuSeconds() - before;
    std::cout << "cpu-us-per-buffer " << cpu / buffers * 1e6 << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: GroqLiveBench ROUNDS" << std::endl;
        return 2;
    }
    return run(std::atoi(argv[1]));
}
