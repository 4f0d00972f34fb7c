// A server given a quick handler answers what it can on its accepting thread,
// so those answers never wait for a client-queue thread, and hands everything
// else to its handler unchanged.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "IPC/IPCClient.hpp"
#include "IPC/IPCSocketServer.hpp"
#include "IPCTestSupport.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;

// The tests start a real server with two callbacks and talk to it over a socket in a temporary
// home. The second callback sees a request first: a filled optional is sent as the answer, nullopt
// passes the request to the first callback, and an exception ends the connection without a reply.
// Counters in the first callback and differing reply contents show which of the two answered.
class IPCQuickHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { test::keepDefaultSigpipe(); }

    IPCResponse ask(IPCCommand command, const std::string& id) {
        return IPCClient(socket, 30s).send(IPCRequest(id, command));
    }

    test::TempHome home;
    // Built from home, so it must stay declared after it: members are initialised in declaration
    // order.
    std::filesystem::path socket = home.path() / "support" / "ipc.sock";
};

TEST_F(IPCQuickHandlerTest, QuickAnswersDoNotWaitForTheClientQueue) {
    // Declared before the server, as are the two atomics, because the callbacks hold references to
    // them and locals are destroyed in reverse order.
    test::Gate gate;
    std::atomic<int> handled{0};
    std::atomic<bool> slowEntered{false};
    IPCSocketServer server(
        socket,
        [&](const IPCRequest& request) {
            ++handled;
            if (request.command == IPCCommand::vocabList) {
                slowEntered = true;
                gate.wait();
            }
            return test::echo(request);
        },
        [&](const IPCRequest& request) -> std::optional<IPCResponse> {
            if (request.command != IPCCommand::status) return std::nullopt;
            return IPCResponse::success(request.id, JSONValue("quick"));
        });
    server.start();

    std::optional<IPCResponse> slow;
    std::thread client([&] { slow = ask(IPCCommand::vocabList, "slow"); });
    // Without this wait the quick requests could be answered before the slow one occupies the
    // handler, and the test would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return slowEntered.load(); }));
    // Every client-queue request is held; the quick ones are answered anyway.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(IPCCommand::status, "q"), IPCResponse::success("q", JSONValue("quick")));
    EXPECT_EQ(handled.load(), 1);

    // The gate has to open before the join, since the client thread is still waiting for the held
    // answer.
    gate.open();
    client.join();
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(*slow, test::echo(IPCRequest("slow", IPCCommand::vocabList)));
    // Left by the quick handler: the handler answers.
    EXPECT_EQ(ask(IPCCommand::vocabAdd, "v"), test::echo(IPCRequest("v", IPCCommand::vocabAdd)));
    EXPECT_EQ(handled.load(), 2);
}

TEST_F(IPCQuickHandlerTest, AQuickAnswerLargerThanTheSocketTakesArrivesWholeWithoutHoldingOthersUp) {
    const std::string large(4 * 1024 * 1024, 'x');
    IPCSocketServer server(socket, test::echo, [&](const IPCRequest& request) -> std::optional<IPCResponse> {
        if (request.id != "large") return IPCResponse::success(request.id, JSONValue("small"));
        return IPCResponse::success(request.id, JSONValue(large));
    });
    server.start();

    // The first client does not read yet: its answer cannot go at once.
    int fd = test::rawConnect(socket);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::rawSend(fd, IPCProtocol::encodeNDJSONLine(IPCRequest("large", IPCCommand::status))));
    // The 4 MiB answer on fd is still unread here, so these replies show that its pending write
    // blocks nobody.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(IPCCommand::status, "s"), IPCResponse::success("s", JSONValue("small")));

    // Draining starts only now and runs until the server closes; the comparison then covers the
    // final line feed too.
    const std::string answer = test::rawReadAll(fd);
    ::close(fd);
    EXPECT_EQ(answer, IPCProtocol::encodeNDJSONLine(IPCResponse::success("large", JSONValue(large))));
}

TEST_F(IPCQuickHandlerTest, AQuickHandlerThatThrowsClosesOnlyItsConnection) {
    std::atomic<int> handled{0};
    IPCSocketServer server(
        socket,
        [&](const IPCRequest& request) {
            ++handled;
            return test::echo(request);
        },
        [](const IPCRequest& request) -> std::optional<IPCResponse> {
            if (request.id == "boom") throw std::runtime_error("quoted text");
            return std::nullopt;
        });
    server.start();

    int fd = test::rawConnect(socket);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::rawSend(fd, IPCProtocol::encodeNDJSONLine(IPCRequest("boom", IPCCommand::status))));
    EXPECT_EQ(test::rawReadAll(fd), "");
    ::close(fd);
    // A throw is not treated like nullopt: the request does not fall through to the first
    // callback.
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(ask(IPCCommand::status, "next"), test::echo(IPCRequest("next", IPCCommand::status)));
}

}  // namespace
}  // namespace sayloom
