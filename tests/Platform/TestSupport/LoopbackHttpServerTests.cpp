/*
 * Tests the loopback server with a client made of plain sockets, so that no HTTP library alters
 * the bytes on either side. exchange sends one request and gathers what comes back until the
 * connection ends, so it relies on the server ending it. The first test compares the server's
 * record with the bytes sent; the second compares the bytes received with the scripted reply or
 * fault.
 */
#include "LoopbackHttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "Base/FileDescriptor.hpp"

using namespace std::chrono_literals;
using namespace sayloom;
using test::LoopbackHttpServer;
using Fault = LoopbackHttpServer::Fault;

namespace {

struct Exchange {
    std::string received;
    bool reset = false;  // the connection ended with a reset rather than a close
};

// A bare client: sends the bytes as given, reads until the server ends the connection.
Exchange exchange(std::uint16_t port, std::string_view bytes) {
    platform::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program.
    EXPECT_EQ(::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    Exchange result;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (count > 0) {
            // Appended by count, so zero bytes in a reply are kept.
            result.received.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        // recv gives 0 for an orderly close and -1 for an error. errno has a meaning only in the
        // second case and must be read before another call can change it.
        result.reset = count < 0 && errno == ECONNRESET;
        return result;
    }
}

TEST(LoopbackHttpServer, RecordsRequestsByteForByte) {
    struct Case {
        std::string name;
        std::string sent;
        std::string head;
        std::string body;
        LoopbackHttpServer::Headers headers;
    };
    const std::string headWithRepeats =
        "POST /v1/upload?x=1 HTTP/1.1\r\nHost: h\r\nX-Dup: 1\r\nx-dup: 2\r\nContent-Length: 7\r\n\r\n";
    // The length is given because the text holds a zero byte: without it the string would end
    // after four bytes instead of seven.
    const std::string bodyWithNul("ab\r\n\0cd", 7);
    const std::vector<Case> cases = {
        {"headers kept in order, case and repeats",
         headWithRepeats + bodyWithNul,
         headWithRepeats,
         bodyWithNul,
         {{"Host", "h"}, {"X-Dup", "1"}, {"x-dup", "2"}, {"Content-Length", "7"}}},
        {"a chunked body",
         "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\n ab\r\n0\r\n\r\n",
         "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "hello ab",
         {{"Transfer-Encoding", "chunked"}}},
        {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", {{"Host", "h"}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        LoopbackHttpServer server;
        exchange(server.port(), row.sent);
        ASSERT_EQ(server.requestCount(), 1u);
        const auto request = server.requests().front();
        EXPECT_EQ(request.head, row.head);
        EXPECT_EQ(request.body, row.body);
        // The raw form must match what was sent even for the chunked row, whose body is decoded:
        // chunks of 5 and 3 bytes become the eight characters "hello ab".
        EXPECT_EQ(request.raw(), row.sent);
        EXPECT_EQ(request.headers, row.headers);
        EXPECT_EQ(request.requestLine(), row.head.substr(0, row.head.find("\r\n")));
    }
}

TEST(LoopbackHttpServer, AnswersWithTheScriptedReplyOrFault) {
    const std::string request = "GET /r HTTP/1.1\r\nHost: h\r\n\r\n";
    // The scripted headers come first, then the length of "wait!!" and the connection header that
    // the server adds.
    const std::string fullHead =
        "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3\r\nContent-Length: 6\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string name;
        LoopbackHttpServer::Reply reply;
        std::string received;
        bool reset;
    };
    // A reply with its own length and connection headers must not get second ones. Its connection
    // still has to end despite keep-alive, or exchange would go on reading. The mid-body fault
    // promises 6 bytes and delivers 3.
    const std::vector<Case> cases = {
        {"reply", {.status = 429, .headers = {{"Retry-After", "3"}}, .body = "wait!!"}, fullHead + "wait!!", false},
        {"trickled reply",
         {.status = 429, .headers = {{"Retry-After", "3"}}, .body = "wait!!", .byteInterval = 1ms},
         fullHead + "wait!!",
         false},
        {"own length and connection headers",
         {.headers = {{"Content-Length", "2"}, {"Connection", "keep-alive"}}, .body = "ok"},
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok",
         false},
        {"close without reply", {.fault = Fault::closeWithoutReply}, "", false},
        {"close mid-body",
         {.status = 429, .headers = {{"Retry-After", "3"}}, .body = "wait!!", .fault = Fault::closeMidBody},
         fullHead + "wai",
         false},
        {"reset", {.fault = Fault::reset}, "", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh server, as the reply or fault is fixed when it is made.
        LoopbackHttpServer server(row.reply);
        const auto result = exchange(server.port(), request);
        EXPECT_EQ(result.received, row.received);
        EXPECT_EQ(result.reset, row.reset);
    }
}

}  // namespace
