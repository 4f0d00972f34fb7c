// The transport under load, against stalled peers and against malformed input,
// all on real sockets in a temporary folder.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Base/Log.hpp"
#include "IPC/IPCClient.hpp"
#include "IPC/IPCSocketServer.hpp"
#include "IPCTestSupport.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;

// The tests run a server whose handler echoes, blocks, throws or returns something that cannot be
// encoded, and drive it with ordinary clients or with raw descriptors that send arbitrary bytes.
// Raw peers read until the server closes, so a reply is compared as a whole and an empty string
// means a close without an answer. Atomic counters and flags, shared with the handler by
// reference, show whether a request got that far. Where timing matters, a flag reports that the
// handler was entered and a gate holds it there. Ordinary requests afterwards check that serving
// goes on.
class IPCReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override { test::keepDefaultSigpipe(); }

    test::TempHome home;
    std::filesystem::path socket = home.path() / "ipc.sock";
};

TEST_F(IPCReliabilityTest, ManyClientsAtOnceEachGetTheirOwnAnswer) {
    constexpr int clients = 64;
    constexpr int requestsEach = 500;
    IPCSocketServer server(socket, test::echo);
    server.start();

    std::atomic<int> good{0};
    std::atomic<int> bad{0};
    // Sized up front with one slot per thread, so the threads write without a lock; the slots are
    // read after the joins. A later failure in the same thread overwrites an earlier one.
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            IPCClient client(socket, 30s);
            for (int i = 0; i < requestsEach; ++i) {
                // The token is unique to one request: client 3 at step 7 sends "3:7", with (3 * 31
                // + 7) % 700 = 100 bytes of padding.
                std::string token = std::to_string(c) + ":" + std::to_string(i);
                try {
                    // Padding of varying length so that lines differ in size.
                    auto response = client.send(IPCRequest(
                        "req-" + token, IPCCommand::vocabAdd,
                        {{"token", token}, {"pad", std::string(static_cast<std::size_t>((c * 31 + i) % 700), 'p')}}));
                    const auto result = response.result ? response.result->objectValue() : std::nullopt;
                    // The id and the echoed parameters must both carry this request's token, so an
                    // answer mixed up with another client's counts as bad even if it is well
                    // formed.
                    if (response.ok && response.id == "req-" + token && result &&
                        result->at("params").objectValue()->at("token") == JSONValue(token) &&
                        result->at("command") == JSONValue("vocab.add")) {
                        ++good;
                    } else {
                        ++bad;
                        failures[c] = "mismatch at " + token;
                    }
                } catch (const std::exception& e) {
                    ++bad;
                    failures[c] = token + ": " + e.what();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), clients * requestsEach);
    EXPECT_EQ(bad.load(), 0);
    for (const auto& f : failures)
        if (!f.empty()) ADD_FAILURE() << f;
}

TEST_F(IPCReliabilityTest, SilentPeersDelayNobodyAndAreDroppedAfterTheTimeLimit) {
    constexpr int silent = 100;
    std::atomic<int> calls{0};
    IPCSocketServer server(socket, [&](const IPCRequest& r) {
        ++calls;
        return test::echo(r);
    });
    server.start();

    std::vector<int> peers;
    for (int i = 0; i < silent; ++i) {
        int fd = test::rawConnect(socket);
        ASSERT_GE(fd, 0);
        // Half of them send a start of a line and then stall.
        if (i % 2) test::rawSend(fd, "{\"command\":");
        peers.push_back(fd);
    }
    // Served at once, even though every silent peer was accepted first: the
    // silent ones are all still connected when the answer comes.
    auto response = IPCClient(socket, 5s).send(IPCRequest("good", IPCCommand::status));
    EXPECT_EQ(response.id, "good");
    int stillOpen = 0;
    for (int fd : peers) {
        // With a zero timeout poll returns at once. A reply or a close by the server would make
        // the descriptor ready, so 0 means the peer is still connected and has received nothing.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) ++stillOpen;
    }
    EXPECT_EQ(stillOpen, silent);

    // Each silent peer is then dropped without an answer when its time runs out.
    for (int fd : peers) {
        // This blocks until the server closes the connection, so the loop itself waits out the
        // time limit.
        EXPECT_EQ(test::rawReadAll(fd), "");
        ::close(fd);
    }
    // The one call is the "good" request; the half-sent lines never reached the handler. The check
    // precedes the next request, which would raise the count.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(IPCClient(socket, 5s).send(IPCCommand::status).ok);
}

// One row of the table below. Besides a whole reply or an empty string, expected may hold the word
// "prefix", which stands for an invalid_request reply whose message detail is not compared.
struct BadInput {
    std::string name;
    std::string bytes;
    bool halfClose;        // shut down our sending side after the bytes
    std::string expected;  // the whole reply; empty: closed without a reply
};

// Pads a valid request to exactly size bytes, line feed included. The head takes 48 bytes and the
// tail 4 or 3, so size 100 gives 48 or 49 bytes of padding. A size below head plus tail would wrap
// around in the unsigned subtraction.
std::string requestOfSize(std::size_t size, bool lineFeed) {
    std::string head = R"({"command":"status","id":"big","params":{"pad":")";
    std::string tail = lineFeed ? "\"}}\n" : "\"}}";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Stops inside the message string, because the detail that follows depends on the input.
const std::string invalidPrefix = R"({"error":{"code":"invalid_request","message":"Invalid IPC NDJSON payload: )";
// Uses invalidPrefix during static initialisation, so it must stay below it in this file.
const std::string emptyLineReply = invalidPrefix + R"(Empty NDJSON line."},"id":"invalid","ok":false})"
                                                   "\n";

TEST_F(IPCReliabilityTest, BadInputGetsTheInvalidAnswerOrASilentCloseAndServingGoesOn) {
    std::atomic<int> calls{0};
    IPCSocketServer server(socket, [&](const IPCRequest& r) {
        ++calls;
        return IPCResponse::success(r.id, std::string(rawValue(r.command)));
    });
    server.start();
    const std::string statusReply = "{\"id\":\"a\",\"ok\":true,\"result\":\"status\"}\n";
    const std::string bigReply = "{\"id\":\"big\",\"ok\":true,\"result\":\"status\"}\n";

    // Rows without a line feed either half-close, so that the end of input finishes the line, or
    // exceed the limit. The limit counts the line feed: both "exactly the limit" rows are
    // maxMessageBytes long and are served, while one byte more is closed without a reply. 1e400
    // and 2e308 are valid JSON syntax but lie above the largest double, about 1.8e308.
    const std::vector<BadInput> rows = {
        {"empty line", "\n", false, emptyLineReply},
        {"carriage returns only", "\r\n\r\n", false, emptyLineReply},
        {"crlf ending", "{\"command\":\"status\",\"id\":\"a\"}\r\n", false, statusReply},
        {"bytes after the line feed", "{\"command\":\"status\",\"id\":\"a\"}\nmore\n", false, statusReply},
        {"last line without line feed", "{\"command\":\"status\",\"id\":\"a\"}", true, statusReply},
        {"invalid json", "{\"command\": status}\n", false, "prefix"},
        {"no command", "{\"id\":\"a\"}\n", false, "prefix"},
        {"unknown command", "{\"command\":\"format.disk\",\"id\":\"a\"}\n", false, "prefix"},
        {"not an object", "[\"status\"]\n", false, "prefix"},
        {"cut short", "{\"command\":\"sta", true, "prefix"},
        {"number beyond double range",
         R"({"command":"status","params":{"x":1e400}})"
         "\n",
         false, "prefix"},
        {"number just beyond double range",
         R"({"command":"status","params":{"x":2e308}})"
         "\n",
         false, "prefix"},
        {"cut short after a number beyond range", "[1e400,", true, "prefix"},
        {"nested four hundred thousand deep",
         "{\"command\":\"status\",\"params\":{\"a\":" + std::string(400000, '[') + std::string(400000, ']') + "}}\n",
         false, "prefix"},
        {"exactly the limit with line feed", requestOfSize(IPCProtocol::maxMessageBytes, true), false, bigReply},
        {"exactly the limit without line feed", requestOfSize(IPCProtocol::maxMessageBytes, false), true, bigReply},
        {"one byte over the limit", requestOfSize(IPCProtocol::maxMessageBytes + 1, true), false, ""},
        {"ten megabytes without line feed", std::string(10 * 1024 * 1024, 'x'), false, ""},
        {"nothing at all", "", true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken anew for each row, because the status request at the end of the loop body also
        // raises the count.
        int before = calls.load();
        int fd = test::rawConnect(socket);
        ASSERT_GE(fd, 0);
        // Writes that the server refuses to take fail (EPIPE or a reset) instead
        // of blocking, since the server closes the connection.
        std::thread writer([&] {
            test::rawSend(fd, row.bytes);
            // Closes the sending direction alone: the server sees the end of input, and the reply
            // can still be read.
            if (row.halfClose) ::shutdown(fd, SHUT_WR);
        });
        // Reading runs alongside the writer rather than after it, so neither side has to wait for
        // the other to finish a large transfer.
        std::string reply = test::rawReadAll(fd);
        writer.join();
        ::close(fd);
        if (row.expected == "prefix") {
            // Searching backwards from position 0 can match only at the start, so this is a
            // starts-with test.
            EXPECT_EQ(reply.rfind(invalidPrefix, 0), 0u) << reply;
            EXPECT_NE(reply.find(R"("id":"invalid","ok":false})"
                                 "\n"),
                      std::string::npos)
                << reply;
            EXPECT_EQ(calls.load(), before);
        } else {
            EXPECT_EQ(reply, row.expected);
            // Only a successful reply implies a handler call: statusReply expects one more,
            // emptyLineReply and a silent close expect none.
            EXPECT_EQ(calls.load(), before + (row.expected.find("\"ok\":true") != std::string::npos ? 1 : 0));
        }
        EXPECT_TRUE(IPCClient(socket, 5s).send(IPCCommand::status).ok);
    }
}

TEST_F(IPCReliabilityTest, TheInvalidAnswerIsShortValidJSONThatQuotesNothingOfTheRequest) {
    IPCSocketServer server(socket, test::echo);
    server.start();
    const std::string marker = "QUOTED";
    // The two long rows must stay within the limit, or they would be dropped without an answer to
    // inspect. With the marker and the JSON around it they come to maxMessageBytes - 12 and
    // maxMessageBytes - 9 bytes.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"ill-formed UTF-8", "{\"command\":\"" + marker + "\xff\xfe\xc0\x80\"}\n"},
        {"a megabyte, unreadable",
         "{\"command\":" + marker + std::string(IPCProtocol::maxMessageBytes - 30, 'x') + "\n"},
        {"a megabyte, unknown command",
         "{\"command\":\"" + marker + std::string(IPCProtocol::maxMessageBytes - 30, 'x') + "\"}\n"},
    };
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        int fd = test::rawConnect(socket);
        ASSERT_GE(fd, 0);
        std::thread writer([&, fd] { test::rawSend(fd, bytes); });
        std::string reply = test::rawReadAll(fd);
        writer.join();
        ::close(fd);
        // A fixed bound, far below the size of the long rows, shows that the reply does not grow
        // with the request.
        EXPECT_LT(reply.size(), 300u);
        EXPECT_EQ(reply.find(marker), std::string::npos) << reply;
        // A strict reader (ours) takes the answer as it is.
        auto response = IPCProtocol::decodeNDJSONLine<IPCResponse>(reply);
        EXPECT_EQ(response.id, "invalid");
        ASSERT_TRUE(response.error.has_value());
        EXPECT_EQ(response.error->code, "invalid_request");
    }
}

TEST_F(IPCReliabilityTest, APeerThatLeavesBeforeTheAnswerCostsNothing) {
    test::Gate gate;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    IPCSocketServer server(socket, [&](const IPCRequest& r) {
        if (r.id == "leaver") {
            entered = true;
            gate.wait();
            finished = true;
            // A large answer, so the write meets the closed peer for certain.
            return IPCResponse::success(r.id, std::string(512 * 1024, 'a'));
        }
        return IPCResponse::success(r.id);
    });
    server.start();

    int fd = test::rawConnect(socket);
    ASSERT_GE(fd, 0);
    test::rawSend(fd, "{\"command\":\"status\",\"id\":\"leaver\"}\n");
    // Closing before the handler is entered could end the connection before its request was read,
    // which is a different case. The gate then opens after the close, so the answer is produced
    // for a peer that has already gone.
    ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
    ::close(fd);
    gate.open();
    ASSERT_TRUE(test::eventually([&] { return finished.load(); }));
    // The process is still here (no SIGPIPE) and the server still serves.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(IPCClient(socket, 5s).send(IPCCommand::status).ok);
}

TEST_F(IPCReliabilityTest, AnAnswerThatCannotBeWrittenClosesTheConnection) {
    IPCSocketServer server(socket, [](const IPCRequest& r) {
        // JSON has no notation for infinity, so this answer fails in encoding, after the handler
        // has returned normally.
        if (r.command == IPCCommand::historyList)
            return IPCResponse::success(r.id, JSONValue::Object{{"score", std::numeric_limits<double>::infinity()}});
        if (r.command == IPCCommand::reprocess) throw std::runtime_error("handler bug");
        return IPCResponse::success(r.id);
    });
    server.start();
    IPCClient client(socket, 5s);
    for (auto command : {IPCCommand::historyList, IPCCommand::reprocess}) {
        try {
            client.send(command);
            ADD_FAILURE() << "answered";
        } catch (const IPCError& e) {
            // Both failures look the same to the client: the connection closes with no bytes, and
            // nothing of the cause is passed on.
            EXPECT_EQ(e, IPCError::invalidPayload("Server closed socket without sending a response."));
        }
    }
    EXPECT_TRUE(client.send(IPCCommand::status).ok);
}

TEST_F(IPCReliabilityTest, EachSwallowedFailureLogsOneLineWithoutTheRequestsContent) {
    const std::string secret = "my private dictation";
    std::mutex linesMutex;
    std::vector<std::string> lines;
    // The sink refers to the locals above and may be called from server threads, hence the mutex
    // and the reset at the end of the test.
    platform::setLogSink([&](platform::LogLevel, std::string_view message, const std::source_location&) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(message);
    });
    // Releases the lock on return, so the loop below can take the same non-recursive mutex
    // afterwards.
    auto lineCount = [&] {
        std::lock_guard lock(linesMutex);
        return lines.size();
    };

    test::Gate leaverGate;
    std::atomic<bool> leaverEntered{false};
    IPCSocketServer server(socket, [&](const IPCRequest& r) -> IPCResponse {
        // The secret is placed in the exception text, and below in a result key, to show that the
        // log repeats neither.
        if (r.command == IPCCommand::reprocess) throw std::runtime_error(secret);
        if (r.command == IPCCommand::historyList)
            return IPCResponse::success(r.id, JSONValue::Object{{secret, std::numeric_limits<double>::infinity()}});
        if (r.command == IPCCommand::vocabAdd) {
            leaverEntered = true;
            leaverGate.wait();
            return IPCResponse::success(r.id, std::string(512 * 1024, 'a'));
        }
        return IPCResponse::success(r.id);
    });
    server.start();
    const JSONValue::Object privateParams{{"text", secret}};

    struct Row {
        std::string name;
        std::function<void()> provoke;
        std::string expected;  // a part of the one line logged
    };
    const std::vector<Row> rows = {
        {"a handler that throws",
         [&] { EXPECT_THROW(IPCClient(socket, 5s).send(IPCCommand::reprocess, privateParams), IPCError); },
         "IPC handler for \"reprocess\" threw"},
        {"an answer that cannot be encoded",
         [&] { EXPECT_THROW(IPCClient(socket, 5s).send(IPCCommand::historyList, privateParams), IPCError); },
         "IPC answer to \"history.list\" cannot be encoded"},
        {"a peer that leaves before the answer",
         [&] {
             int fd = test::rawConnect(socket);
             test::rawSend(fd, "{\"command\":\"vocab.add\",\"params\":{\"text\":\"" + secret + "\"}}\n");
             ASSERT_TRUE(test::eventually([&] { return leaverEntered.load(); }));
             ::close(fd);
             leaverGate.open();
         },
         "IPC answer to \"vocab.add\" not delivered"},
        {"a line over the limit",
         [&] {
             int fd = test::rawConnect(socket);
             // Over the limit by the 20 bytes of the secret, and without a line feed. The thread
             // lets the main thread read until the server closes.
             std::thread writer([&] { test::rawSend(fd, secret + std::string(IPCProtocol::maxMessageBytes, 'x')); });
             test::rawReadAll(fd);
             writer.join();
             ::close(fd);
         },
         "IPC connection dropped before its request was read"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The count before the provocation is also the index of the line it will add.
        const auto before = lineCount();
        row.provoke();
        // The client can see the close before the server has logged it, so the line is awaited
        // rather than expected at once.
        ASSERT_TRUE(test::eventually([&] { return lineCount() > before; }));
        std::lock_guard lock(linesMutex);
        EXPECT_NE(lines[before].find(row.expected), std::string::npos) << lines[before];
    }
    // A probe and a good request log nothing; nothing logged quotes the request.
    EXPECT_TRUE(IPCClient(socket, 5s).isServerReachable());
    EXPECT_TRUE(IPCClient(socket, 5s).send(IPCCommand::status).ok);
    // The server stops first, then the sink goes, so no server thread logs into locals about to be
    // destroyed. The lock is taken only after that, as a thread still logging would need it.
    server.stop();
    platform::setLogSink({});
    std::lock_guard lock(linesMutex);
    // Four rows must give four lines in total, which also catches a failure that logs a second
    // line after its row was checked.
    EXPECT_EQ(lines.size(), rows.size());
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
}  // namespace sayloom
