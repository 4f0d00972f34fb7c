/*
 * Runs the IPC client over real Unix sockets under a temporary home and checks what it returns or
 * which error it throws. Most replies come from a small server that takes one connection at a time
 * on its own thread, reads the request line and hands the descriptor to the test's script. Two
 * tests use the real socket server instead, to see which ids and calls reach a handler. Where a
 * test goes through a table, the old socket file is removed before each row, because binding fails
 * on a path that exists.
 */
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "IPC/IPCClient.hpp"
#include "IPC/IPCSocketServer.hpp"
#include "IPCTestSupport.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;

/// A hand-made server for the client's tests: answers each connection with
/// whatever the test gives, after reading the request line.
class ScriptedServer {
public:
    using Script = std::function<void(int fd, const std::string& requestLine)>;

    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns: the connection waits in the backlog until it is accepted.
    ScriptedServer(const std::filesystem::path& path, Script script) : script_(std::move(script)) {
        auto address = test::rawAddress(path);
        listenFD_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::bind(listenFD_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listenFD_, 16);
        thread_ = std::thread([this] {
            for (;;) {
                int fd = ::accept(listenFD_, nullptr, nullptr);
                if (fd < 0) return;
                // The script only borrows the descriptor and must not close it. The close after
                // the script returns is the client's end of stream, which the rows without a line
                // feed or without an answer rely on.
                platform::UnixSocket connection{platform::FileDescriptor(fd)};  // closes at the end of the turn
                auto line = IPCProtocol::readNDJSONLine(connection, IPCProtocol::maxMessageBytes);
                script_(fd, line.value_or(""));
            }
        });
    }
    // Shutting the socket down makes the blocked accept fail, which ends the loop. The join also
    // waits for a script still running, so a blocked script must be released first. The descriptor
    // is closed last, when the thread can no longer use its number.
    ~ScriptedServer() {
        ::shutdown(listenFD_, SHUT_RDWR);
        thread_.join();
        ::close(listenFD_);
    }

private:
    // Runs on the server's thread, so whatever it captures by reference must be declared before
    // the server.
    Script script_;
    int listenFD_ = -1;
    std::thread thread_;
};

IPCError sendFailure(const IPCClient& client, const IPCRequest& request = IPCRequest("a", IPCCommand::status)) {
    try {
        client.send(request);
    } catch (const IPCError& e) {
        return e;
    }
    // This records the failure but does not leave the function, so a placeholder error follows;
    // the test fails even if the caller expects that same code.
    ADD_FAILURE() << "send succeeded";
    return IPCError::invalidPayload("<none>");
}

class IPCClientTest : public ::testing::Test {
protected:
    void SetUp() override { test::keepDefaultSigpipe(); }

    test::TempHome home;
    // Built from the home's path, so it has to stay declared after it.
    std::filesystem::path socket = home.path() / "ipc.sock";
};

TEST_F(IPCClientTest, NoSocketFileMeansNotFound) {
    IPCClient client(socket, 5s);
    EXPECT_EQ(sendFailure(client), IPCError::socketNotFound(socket.string()));
    EXPECT_FALSE(client.isServerReachable());
}

TEST_F(IPCClientTest, ASocketNobodyListensOnMeansUnavailable) {
    test::makeStaleSocket(socket);
    IPCClient client(socket, 5s);
    EXPECT_EQ(sendFailure(client), IPCError::serverUnavailable(socket.string()));
    EXPECT_FALSE(client.isServerReachable());
}

TEST_F(IPCClientTest, APathTooLongIsRefused) {
    // The folder name alone, at 110 bytes, exceeds the 108 that a Linux socket address holds,
    // however short the temporary path is.
    auto folder = home.path() / std::string(110, 'x');
    std::filesystem::create_directories(folder);
    test::writeFile(folder / "ipc.sock", "");
    IPCClient client(folder / "ipc.sock", 5s);
    EXPECT_EQ(sendFailure(client), IPCError::socketPathTooLong((folder / "ipc.sock").string()));
    EXPECT_FALSE(client.isServerReachable());
}

TEST_F(IPCClientTest, AnswersAreReturnedAsTheyCame) {
    struct Row {
        std::string name;
        std::string reply;
        IPCResponse expected;
    };
    // The client does not match the reply's id with its own, and it ignores bytes after the first
    // line feed.
    const std::vector<Row> rows = {
        {"other id", "{\"id\":\"other\",\"ok\":true,\"result\":7}\n", IPCResponse::success("other", 7)},
        {"ok false", "{\"error\":{\"code\":\"nope\",\"message\":\"No.\"},\"id\":\"a\",\"ok\":false}\n",
         IPCResponse::failure("a", "nope", "No.")},
        {"crlf and trailing bytes", "{\"id\":\"a\",\"ok\":true}\r\nrest", IPCResponse::success("a")},
        {"no line feed", "{\"id\":\"a\",\"ok\":true}", IPCResponse::success("a")},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(socket);
        std::string seen;
        {
            ScriptedServer server(socket, [&](int fd, const std::string& line) {
                seen = line;
                test::rawSend(fd, row.reply);
            });
            EXPECT_EQ(IPCClient(socket, 5s).send(IPCRequest("a", IPCCommand::vocabList)), row.expected) << row.name;
        }
        // Read only after the server's destructor has joined the thread that wrote it, so no lock
        // is needed.
        EXPECT_EQ(seen, "{\"command\":\"vocab.list\",\"id\":\"a\",\"params\":{}}\n");
    }
}

TEST_F(IPCClientTest, BadAnswersFailWithTheirOwnErrors) {
    struct Row {
        std::string name;
        std::function<void(int)> reply;
        IPCError::Code code;
        std::string text;  // empty: any
    };
    // In the 1e400 row the number fills bytes 34 to 38, counted from zero, so the 39 in the
    // message is the position just past it.
    const std::vector<Row> rows = {
        {"closed without answer", [](int) {}, IPCError::Code::invalidPayload,
         "Server closed socket without sending a response."},
        {"empty line", [](int fd) { test::rawSend(fd, "\r\n"); }, IPCError::Code::invalidPayload, "Empty NDJSON line."},
        {"not a response", [](int fd) { test::rawSend(fd, "{\"id\":\"a\"}\n"); }, IPCError::Code::invalidPayload, ""},
        {"not json", [](int fd) { test::rawSend(fd, "hello\n"); }, IPCError::Code::invalidPayload, ""},
        {"a number beyond double range",
         [](int fd) { test::rawSend(fd, "{\"id\":\"a\",\"ok\":true,\"result\":{\"n\":1e400}}\n"); },
         IPCError::Code::invalidPayload, "The given data was not valid JSON. Number out of range at byte 39."},
        {"cut short after a number beyond range", [](int fd) { test::rawSend(fd, "[2e308,"); },
         IPCError::Code::invalidPayload, ""},
        {"line over a megabyte",
         [](int fd) { test::rawSend(fd, std::string(IPCProtocol::maxMessageBytes, ' ') + "\n"); },
         IPCError::Code::messageTooLarge, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(socket);
        ScriptedServer server(socket, [&](int fd, const std::string&) { row.reply(fd); });
        auto error = sendFailure(IPCClient(socket, 5s));
        EXPECT_EQ(error.code(), row.code);
        if (!row.text.empty()) {
            EXPECT_EQ(error.text(), row.text);
        }
        if (row.code == IPCError::Code::messageTooLarge) {
            EXPECT_EQ(error.limit(), 1048576);
        }
    }
}

TEST_F(IPCClientTest, AServerSlowerThanTheLimitFailsAsSocketIO) {
    test::Gate gate;
    ScriptedServer server(socket, [&](int, const std::string&) { gate.wait(); });
    auto error = sendFailure(IPCClient(socket, 100ms));
    // Must come before the server is destroyed, or its join would wait forever on the script.
    gate.open();
    EXPECT_EQ(error.code(), IPCError::Code::socketIOFailed);
    EXPECT_FALSE(error.text().empty());
}

TEST_F(IPCClientTest, APeerThatTricklesItsReplyIsCutAtTheLimitOfTheWholeExchange) {
    // A byte every 20 ms, well inside each receive's limit, for 200 times the
    // client's limit; never a line feed.
    ScriptedServer server(socket, [&](int fd, const std::string&) {
        for (int i = 0; i < 1000; ++i) {
            // Without the flag, writing to a closed peer would raise SIGPIPE. Returning here also
            // spares the destructor the rest of the 20 seconds.
            if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) return;  // the client has gone
            std::this_thread::sleep_for(20ms);
        }
    });
    auto error = sendFailure(IPCClient(socket, 100ms));
    EXPECT_EQ(error.code(), IPCError::Code::socketIOFailed);
    // This is the text of ETIMEDOUT; a receive that ran out of its own socket timeout would report
    // EAGAIN instead.
    EXPECT_EQ(error.description(), "IPC socket I/O error: Connection timed out");
}

TEST_F(IPCClientTest, FreshIdsAreUpperCaseUuids) {
    std::mutex m;
    std::vector<std::string> ids;
    IPCSocketServer server(socket, [&](const IPCRequest& r) {
        std::lock_guard lock(m);
        ids.push_back(r.id);
        return IPCResponse::success(r.id);
    });
    server.start();
    IPCClient client(socket, 5s);
    auto first = client.send(IPCCommand::configGet);
    auto second = client.send(IPCCommand::configGet, {{"key", "language"}});
    // Fatal, because the lines below index both entries. Both sends have returned by now, so the
    // handler has finished adding ids.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    static const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    EXPECT_EQ(first.id, ids[0]);
    EXPECT_EQ(second.id, ids[1]);
}

TEST_F(IPCClientTest, ReachabilityOnlyConnects) {
    std::atomic<int> calls{0};
    IPCSocketServer server(socket, [&](const IPCRequest& r) {
        ++calls;
        return IPCResponse::success(r.id);
    });
    server.start();
    // Zero and negative timeouts must still find a listening server.
    for (std::chrono::duration<double> timeout : {0.0s, -1.0s, 0.01s, 10.0s})
        EXPECT_TRUE(IPCClient(socket, timeout).isServerReachable());
    EXPECT_TRUE(IPCClient(socket, 5s).send(IPCCommand::status).ok);
    // Four probes and one send leave a count of 1; a probe that sent a request would raise it.
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace sayloom
