// How live dictation's chunk uploads end against slow peers on loopback: a
// chunk whose server never answers is given up at its time limit without
// being sent again, and the end of live dictation leaves no upload connected
// and no thread or descriptor behind, whichever client carries the chunks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Cloud/GroqLiveTranscriber.hpp"
#include "Cloud/SayloomCloudAPI.hpp"
#include "GroqTestSupport.hpp"
#include "Logging/Logger.hpp"
#include "LoopbackHttpServer.hpp"
#include "Media/SampleBuffer.hpp"
#include "Net/HttpSession.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;

enum class ChunkClient { hosted, makersCloud };

std::string chunkClientName(ChunkClient client) {
    return client == ChunkClient::hosted ? "hosted client" : "makers' cloud client";
}

/// Entries of a folder of /proc/self: the process's threads or descriptors.
std::size_t entriesOf(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

bool chunkEventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

/// Counts what reached the delegate.
class ChunkOutcomes : public GroqLiveTranscriberDelegate {
public:
    void groqLiveTranscriber(GroqLiveTranscriber&, const std::string&) override { ++texts; }
    void groqLiveTranscriber(GroqLiveTranscriber&, const std::exception&) override { ++failures; }
    std::atomic<int> texts{0};
    std::atomic<int> failures{0};
};

class LiveChunkEndingsTest : public test::GroqClientTest {
protected:
    ~LiveChunkEndingsTest() override { platform::MainQueue::drain(); }

    std::shared_ptr<AudioTranscriptionAPI> makeChunkClient(ChunkClient client, const LoopbackHttpServer& server) {
        if (client == ChunkClient::hosted)
            return makeClient(
                {.apiKey = test::groqKey('l'), .serviceRoot = server.url(""), .keywords = std::vector<std::string>{}});
        return SayloomCloudAPI::make(
            {.baseURL = server.url(""),
             .bearerTokenProvider = [] { return std::string("token"); },
             .keywords = std::vector<std::string>{},
             .audioPreparer = [](const fs::path& input, bool) { return PreparedCloudAudio{.chunkURLs = {input}}; },
             .scheduler = &scheduler_});
    }

    /// Hands in silent buffers 100 ms apart until `chunks` more chunks went
    /// to be transcribed (silence cuts one every two seconds or so), then
    /// waits until their requests have reached the server.
    void feedChunks(GroqLiveTranscriber& live, const LoopbackHttpServer& server, std::size_t chunks) {
        const std::size_t before = server.requestCount();
        std::size_t taken = 0;
        auto last = live.lastProcessingTime();
        for (int k = 0; k < 400 && taken < chunks; ++k) {
            scheduler_.advance(100ms);
            const double time = std::chrono::duration<double>(scheduler_.now().time_since_epoch()).count();
            live.processAudioBuffer(std::make_shared<platform::SampleBuffer>(platform::SampleBuffer::silence(
                {.sampleFormat = platform::SampleFormat::signed16, .sampleRate = 16000}, time, 1600)));
            live.waitUntilIdle();
            if (live.lastProcessingTime() != last) {
                last = live.lastProcessingTime();
                ++taken;
            }
        }
        ASSERT_EQ(taken, chunks);
        ASSERT_TRUE(server.waitForRequests(before + chunks));
    }
};

// A server that never answers: each chunk is sent once and given up at its
// time limit, long before any silence limit of the clients (30 and 60 s)
// would have had it sent again.
TEST_F(LiveChunkEndingsTest, AChunkNobodyAnswersIsSentOnceAndGivenUpAtItsTimeLimit) {
    for (const ChunkClient client : {ChunkClient::hosted, ChunkClient::makersCloud}) {
        SCOPED_TRACE(chunkClientName(client));
        LoopbackHttpServer server(Reply{.fault = LoopbackHttpServer::Fault::stall});
        auto outcomes = std::make_shared<ChunkOutcomes>();
        auto live = GroqLiveTranscriber::create(makeChunkClient(client, server), {.scheduler = &scheduler_});
        live->setDelegate(outcomes);
        feedChunks(*live, server, 1);

        scheduler_.advance(GroqLiveTranscriber::chunkTimeLimit);
        // A safety net far below the clients' own limits, not a measurement.
        EXPECT_TRUE(server.waitForClosedConnections(1, 20s)) << "the chunk's upload still runs";
        EXPECT_TRUE(chunkEventually([&] { return outcomes->failures == 1; })) << "its delegate hears of it";
        // No retry follows, even once every back-off would have passed.
        scheduler_.advance(std::chrono::minutes(5));
        EXPECT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(outcomes->texts, 0);
    }
}

// A server that trickles its 200 a byte a second, for minutes: once live
// dictation ends, no upload stays connected and the threads and descriptors
// the uploads took are given back.
TEST_F(LiveChunkEndingsTest, TheEndOfLiveDictationLeavesNoUploadConnected) {
    constexpr std::size_t chunks = 4;
    for (const ChunkClient client : {ChunkClient::hosted, ChunkClient::makersCloud}) {
        SCOPED_TRACE(chunkClientName(client));
        const std::string text = R"({"text":")" + std::string(300, 'w') + R"("})";
        LoopbackHttpServer server(
            Reply{.headers = {{"Content-Type", "application/json"}}, .body = text, .byteInterval = 1s});
        auto outcomes = std::make_shared<ChunkOutcomes>();
        auto live = GroqLiveTranscriber::create(makeChunkClient(client, server), {.scheduler = &scheduler_});
        live->setDelegate(outcomes);
        // What runs anyway: the log, the shared session's engine and the
        // global queue.
        Logger::log("Live dictation starts");
        platform::HttpSession::shared();
        platform::DispatchQueue::global().sync([] {});
        const std::size_t threadsBefore = entriesOf("/proc/self/task");
        const std::size_t descriptorsBefore = entriesOf("/proc/self/fd");

        feedChunks(*live, server, chunks);
        const std::size_t threadsDuring = entriesOf("/proc/self/task");
        const std::size_t descriptorsDuring = entriesOf("/proc/self/fd");
        EXPECT_EQ(server.closedConnections(), 0u) << "every chunk's reply still trickles";

        // What the shell does when live dictation stops.
        live->reset();
        live->cancelTranscriptions();
        // Safety nets, not measurements: the replies alone would take minutes,
        // idle upload threads end after five seconds.
        EXPECT_TRUE(server.waitForClosedConnections(chunks, 20s)) << "uploads still connected";
        EXPECT_TRUE(chunkEventually([&] { return entriesOf("/proc/self/fd") <= descriptorsBefore; }));
        EXPECT_TRUE(chunkEventually([&] { return entriesOf("/proc/self/task") <= threadsBefore; }));
        EXPECT_EQ(outcomes->texts + outcomes->failures, 0) << "a stopped dictation hears nothing more";
        std::printf(
            "[ figures  ] %s: %zu uploads; threads %zu -> %zu -> %zu, fds %zu -> %zu -> %zu, "
            "connections closed %zu\n",
            chunkClientName(client).c_str(), chunks, threadsBefore, threadsDuring, entriesOf("/proc/self/task"),
            descriptorsBefore, descriptorsDuring, entriesOf("/proc/self/fd"), server.closedConnections());
        scheduler_.advance(std::chrono::minutes(5));
        EXPECT_EQ(server.requestCount(), chunks) << "nothing is sent again";
    }
}

// Leaving live dictation without stopping it (the transcriber let go of)
// ends its uploads as well.
TEST_F(LiveChunkEndingsTest, ATranscriberLetGoOfEndsItsUploads) {
    LoopbackHttpServer server(Reply{.fault = LoopbackHttpServer::Fault::stall});
    auto client = makeChunkClient(ChunkClient::makersCloud, server);
    const std::weak_ptr<AudioTranscriptionAPI> clientHeld = client;
    auto live = GroqLiveTranscriber::create(std::move(client), {.scheduler = &scheduler_});
    feedChunks(*live, server, 2);
    live.reset();
    EXPECT_TRUE(server.waitForClosedConnections(2, 20s)) << "uploads still connected";
    // Each chunk's worker holds the client until it has ended, its last log
    // line included: the fixture puts the environment that line reads back
    // only after that.
    EXPECT_TRUE(chunkEventually([&] { return clientHeld.expired(); })) << "a chunk's worker still runs";
    scheduler_.advance(std::chrono::minutes(5));
    EXPECT_EQ(server.requestCount(), 2u);
}

}  // namespace
}  // namespace sayloom
