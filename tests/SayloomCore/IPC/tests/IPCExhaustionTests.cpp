// The server against peers that try to exhaust it: stalled connections,
// large requests, and a process out of descriptors. Nothing here asserts a
// time or a size closely: each bound is one that a fault misses by far (a
// client never answered, memory in gigabytes, a core kept busy), and the
// figures measured are printed for the record.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "Base/Log.hpp"
#include "IPC/IPCClient.hpp"
#include "IPC/IPCSocketServer.hpp"
#include "IPCServerProcess.hpp"
#include "IPCTestSupport.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Raises this process's descriptor limit to at least `wanted`; false when the
/// hard limit does not allow it.
bool allowOpenFiles(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

/// A connection that never waits inside connect: while the server's backlog
/// is full it tries again, for a twentieth of a second at most; -1 when it
/// never got in.
int connectWhenThereIsRoom(const std::filesystem::path& path) {
    auto address = test::rawAddress(path);
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        int error = errno;
        ::close(fd);
        if (error != EAGAIN) return -1;
        std::this_thread::sleep_for(1ms);
    }
    return -1;
}

/// Whether the server closed the connection (an end of stream or a reset).
bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

/// Sends one line and gives the whole reply.
std::string sendLine(const std::filesystem::path& socket, const std::string& line) {
    int fd = test::rawConnect(socket);
    if (fd < 0) return "<no connection>";
    std::thread writer([&] { test::rawSend(fd, line); });
    std::string reply = test::rawReadAll(fd);
    writer.join();
    ::close(fd);
    return reply;
}

/// A request line of about `bytes` bytes that holds nothing but zeros in an
/// array: the shape that costs a parser the most per byte.
std::string zerosRequest(std::size_t bytes) {
    std::string line = R"({"command":"status","id":"zeros","params":{"x":[0)";
    while (line.size() + 8 < bytes) line += ",0";
    return line + "]}}\n";
}

/// A request line of about `bytes` bytes that any command could take: one long text.
std::string textRequest(std::size_t bytes) {
    std::string head = R"({"command":"status","id":"text","params":{"x":")";
    return head + std::string(bytes - head.size() - 4, 'p') + "\"}}\n";
}

int countLines(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class IPCExhaustionTest : public ::testing::Test {
protected:
    void SetUp() override { test::keepDefaultSigpipe(); }

    test::TempHome home;
    std::filesystem::path socket = home.path() / "ipc.sock";
    std::filesystem::path serverLog = home.path() / "server.log";
};

TEST_F(IPCExhaustionTest, StalledPeersNeitherDelayAGoodClientNorOutstayTheirTime) {
    constexpr int peerCount = 600;  // more than the client queue has threads
    // Both ends of every connection live in this process.
    if (!allowOpenFiles(4 * peerCount)) GTEST_SKIP() << "the descriptor limit is too low for this test";
    std::atomic<int> drops{0};
    platform::setLogSink([&](platform::LogLevel, std::string_view message, const std::source_location&) {
        if (message.find("dropped before its request was read") != std::string_view::npos) ++drops;
    });
    std::atomic<int> calls{0};
    IPCSocketServer server(socket, [&](const IPCRequest& r) {
        ++calls;
        return test::echo(r);
    });
    server.start();

    // Half of them say nothing; the other half send a byte every second, as a
    // peer would that tries to keep its connection forever.
    struct Peer {
        int fd;
        bool trickles;
        Clock::time_point connected;
        std::optional<Clock::duration> droppedAfter;
    };
    std::vector<Peer> peers;
    for (int i = 0; i < peerCount; ++i) {
        int fd = test::rawConnect(socket);
        ASSERT_GE(fd, 0) << i;
        peers.push_back({fd, i % 2 == 1, Clock::now(), std::nullopt});
    }
    std::thread watcher([&] {
        const auto guard = Clock::now() + 60s;
        for (int round = 0; Clock::now() < guard; ++round) {
            bool allDropped = true;
            for (auto& peer : peers) {
                if (peer.droppedAfter) continue;
                if (closedByServer(peer.fd)) {
                    peer.droppedAfter = Clock::now() - peer.connected;
                    continue;
                }
                allDropped = false;
                if (peer.trickles && round % 10 == 0) ::send(peer.fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            if (allDropped) return;
            std::this_thread::sleep_for(100ms);
        }
    });

    // A good client, while every stalled peer is connected, within its own
    // 15-second limit.
    Clock::duration slowest{};
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        try {
            auto response = IPCClient(socket, 15s).send(IPCRequest("good-" + std::to_string(i), IPCCommand::status));
            EXPECT_EQ(response.id, "good-" + std::to_string(i));
        } catch (const IPCError& e) {
            ADD_FAILURE() << "good client not answered: " << e.description();
        }
        slowest = std::max(slowest, Clock::now() - start);
    }
    watcher.join();
    platform::setLogSink({});

    // Every stalled peer was dropped when its time was up, the tricklers too,
    // however often they sent.
    Clock::duration latestDrop{};
    for (const auto& peer : peers) {
        EXPECT_TRUE(peer.droppedAfter.has_value()) << (peer.trickles ? "trickling" : "silent") << " peer kept";
        if (peer.droppedAfter) latestDrop = std::max(latestDrop, *peer.droppedAfter);
        ::close(peer.fd);
    }
    EXPECT_LT(latestDrop, 30s);
    EXPECT_EQ(calls.load(), 5);
    EXPECT_EQ(drops.load(), peerCount);
    std::printf(
        "[ figures  ] good client answered within %lld ms at most (5 tries) with %d stalled peers; "
        "stalled peers dropped after %lld ms at most\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()), peerCount,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(latestDrop).count()));
}

TEST_F(IPCExhaustionTest, PeersHoldingLargeLinesDelayNoSmallRequestAndALargeOneStillGetsItsTurn) {
    // More peers than the shared budget has room for send a megabyte less a
    // byte, no line feed, and stall: every budget share is held or asked for.
    constexpr int hoarders = 100;
    static_assert(hoarders * IPCProtocol::maxMessageBytes > IPCSocketServer::sharedRequestBytes);
    if (!allowOpenFiles(8 * hoarders)) GTEST_SKIP() << "the descriptor limit is too low for this test";
    platform::setLogSink([](platform::LogLevel, std::string_view, const std::source_location&) {});
    IPCSocketServer server(socket, test::echo);
    server.start();
    const std::string almostALine(IPCProtocol::maxMessageBytes - 1, ' ');
    std::vector<int> fds;
    std::vector<std::thread> senders;
    for (int i = 0; i < hoarders; ++i) {
        int fd = test::rawConnect(socket);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        senders.emplace_back([&, fd] { test::rawSend(fd, almostALine); });  // until dropped
    }
    // Let them fill what they can; the large request below, made later, then
    // has time left when their time is up.
    std::this_thread::sleep_for(3s);

    auto start = Clock::now();
    EXPECT_TRUE(IPCClient(socket, 15s).send(IPCRequest("small", IPCCommand::status)).ok);
    auto small = Clock::now() - start;
    // A large request waits for a share, at worst until the hoarders' time is up.
    start = Clock::now();
    auto large = IPCClient(socket, 15s)
                     .send(IPCRequest("large", IPCCommand::vocabAdd, {{"text", std::string(200 * 1024, 't')}}));
    auto largeTook = Clock::now() - start;
    EXPECT_EQ(large.id, "large");
    for (auto& sender : senders) sender.join();
    for (int fd : fds) ::close(fd);
    platform::setLogSink({});
    EXPECT_LT(small, 15s);
    std::printf(
        "[ figures  ] with %d peers holding large lines: a small request answered in %lld ms, a 200 KiB "
        "one in %lld ms\n",
        hoarders, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(small).count()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(largeTook).count()));
}

TEST_F(IPCExhaustionTest, LargeRequestsCostABoundedAmountOfMemoryAndLeaveNoneBehind) {
    // Under the address sanitizer, memory freed is held back a while (a quarantine
    // of up to 256 MiB); a small one lets the figures show the server's own use.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    home.setEnv("ASAN_OPTIONS", std::string(sanitizerOptions ? sanitizerOptions : "") +
                                    ":quarantine_size_mb=16:allocator_release_to_os_interval_ms=500");
    test::IPCServerProcess server(socket, serverLog);
    ASSERT_TRUE(server.ready());
    ASSERT_NE(sendLine(socket, "{\"command\":\"status\",\"id\":\"warm\"}\n").find("\"ok\":true"), std::string::npos);
    const long startPeak = server.peakMiB();
    const long startResident = server.residentMiB();

    // 32 at once, of just under a megabyte each: half of them far more values
    // than a request may hold, half one long text that is served.
    const std::string zeros = zerosRequest(IPCProtocol::maxMessageBytes - 16);
    const std::string text = textRequest(IPCProtocol::maxMessageBytes - 16);
    std::vector<std::string> replies(32);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] { replies[i] = sendLine(socket, i % 2 ? zeros : text); });
    for (auto& client : clients) client.join();
    const std::string refused = R"({"error":{"code":"invalid_request","message":"Invalid IPC NDJSON payload: )"
                                R"(The given data holds more than 65536 values."},"id":"invalid","ok":false})"
                                "\n";
    const std::string served = "{\"id\":\"text\",\"ok\":true,\"result\":\"status\"}\n";
    for (std::size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i].substr(0, 200), i % 2 ? refused : served) << i << " of " << replies[i].size() << " bytes";
    const long concurrentPeak = server.peakMiB();

    // 500 peers that send about a megabyte each and leave without a line feed
    // (of what fails at its first byte, so that what is measured is what
    // holding their bytes costs).
    const std::string cut(IPCProtocol::maxMessageBytes - 1, 'x');
    std::vector<std::thread> leavers;
    for (int i = 0; i < 500; ++i)
        leavers.emplace_back([&] {
            int fd = test::rawConnect(socket);
            if (fd < 0) return;
            test::rawSend(fd, cut);
            ::close(fd);
        });
    for (auto& leaver : leavers) leaver.join();
    const long leaversPeak = server.peakMiB();
    // Once they are all served, the memory they took is back.
    EXPECT_NE(sendLine(socket, "{\"command\":\"status\",\"id\":\"after\"}\n").find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(test::eventually([&] { return server.residentMiB() - startResident < 200; }, 20s))
        << server.residentMiB() << " MiB resident";
    const long endResident = server.residentMiB();

    EXPECT_LT(concurrentPeak - startPeak, 400);
    EXPECT_LT(leaversPeak - startPeak, 400);
    EXPECT_EQ(server.stop(), 0);
    std::printf(
        "[ figures  ] server peak resident: %ld MiB at rest, %ld MiB after 32 concurrent 1 MiB requests, "
        "%ld MiB after 500 peers sent 1 MiB and left; resident %ld MiB before, %ld MiB after\n",
        startPeak, concurrentPeak, leaversPeak, startResident, endResident);
}

// The server is built as this test is. AddressSanitizer reserves terabytes of
// address space for its shadow memory at start, which no limit of a gigabyte
// admits. g++ announces it with __SANITIZE_ADDRESS__, clang++ through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool ipcExhaustionServerHasAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ipcExhaustionServerHasAddressSanitizer = true;
#else
constexpr bool ipcExhaustionServerHasAddressSanitizer = false;
#endif
#else
constexpr bool ipcExhaustionServerHasAddressSanitizer = false;
#endif

TEST_F(IPCExhaustionTest, UnderAnAddressSpaceLimitLargeRequestsAreAnsweredAndTheServerLives) {
    if (ipcExhaustionServerHasAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer reserves far more address space than the limit";
    test::IPCServerProcess server(socket, serverLog, {"--address-space-mib", "1024"});
    ASSERT_TRUE(server.ready());
    const std::string zeros = zerosRequest(IPCProtocol::maxMessageBytes - 16);
    const std::string text = textRequest(IPCProtocol::maxMessageBytes - 16);
    std::vector<std::string> replies(32);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] { replies[i] = sendLine(socket, i % 2 ? zeros : text); });
    for (auto& client : clients) client.join();
    for (const auto& reply : replies) EXPECT_NE(reply.find("\"id\":"), std::string::npos) << reply.substr(0, 200);
    EXPECT_NE(sendLine(socket, "{\"command\":\"status\",\"id\":\"after\"}\n").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(IPCExhaustionTest, OutOfDescriptorsPendingConnectionsAreClosedAndTheServerStaysIdle) {
    test::IPCServerProcess server(socket, serverLog, {"--open-files", "64"});
    ASSERT_TRUE(server.ready());

    // Silent peers until the server has no descriptor left, and more waiting.
    std::vector<int> peers;
    for (int i = 0; i < 120; ++i)
        if (int fd = connectWhenThereIsRoom(socket); fd >= 0) peers.push_back(fd);
    ASSERT_GT(peers.size(), 64u);

    // Still out of descriptors, with connections pending: it takes no
    // processor time meanwhile.
    auto before = server.processorTime();
    std::this_thread::sleep_for(3s);
    auto used = server.processorTime() - before;
    EXPECT_LT(used, 600ms);
    // Those it has no descriptor for were closed at once rather than left
    // pending; the others it still holds.
    EXPECT_TRUE(test::eventually(
        [&] { return std::any_of(peers.begin(), peers.end(), [](int fd) { return closedByServer(fd); }); }));
    int held = static_cast<int>(std::count_if(peers.begin(), peers.end(), [](int fd) { return !closedByServer(fd); }));
    EXPECT_GT(held, 0);

    // Once the peers leave, it serves again.
    for (int fd : peers) ::close(fd);
    EXPECT_TRUE(test::eventually(
        [&] {
            try {
                return IPCClient(socket, 5s).send(IPCCommand::status).ok;
            } catch (const IPCError&) {
                return false;
            }
        },
        30s));
    EXPECT_EQ(server.stop(), 0);
    // One line when the episode begins, one when it ends.
    auto log = test::readFile(serverLog);
    EXPECT_EQ(countLines(log, "IPC accept failed"), 1) << log;
    EXPECT_EQ(countLines(log, "IPC accepting connections again"), 1) << log;
    std::printf(
        "[ figures  ] out of descriptors (%d peers held, the rest closed): %lld ms of processor time "
        "in 3 s\n",
        held, static_cast<long long>(used.count()));
}

}  // namespace
}  // namespace sayloom
