#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Base/FileDescriptor.hpp"

namespace sayloom::test {

/// A scripted HTTP/1.1 server on 127.0.0.1 for one test, in the test's own
/// process, on a free port: the cloud peer of the clients under test. It
/// records every request byte for byte and answers each with the reply its
/// script gives, or with a fault a real network shows (a close, a reset, a
/// stall, a trickle). One request per connection; every reply says
/// "Connection: close" unless the script names that header itself.
///
/// A TLS hello (an https request sent here) is answered in plain text and
/// the connection closed, as a plain HTTP server does.
///
/// Our own socket code on purpose: it must see the bytes exactly as sent,
/// multipart bodies included, and misbehave on demand.
class LoopbackHttpServer {
public:
    enum class Fault {
        none,
        closeWithoutReply,  // reads the request, then closes without a byte
        closeMidBody,       // sends the head (with the full Content-Length) and half the body, then closes
        reset,              // reads the request, then resets the connection
        stall,              // reads the request, then sends nothing until the client gives up
        streamForever,      // sends the head and a chunked body that never ends, until the client goes
        endlessHeaders,     // sends a status line and header lines without end, until the client goes
    };

    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Reply {
        int status = 200;
        /// Sent in this order; Content-Length (the body's) and "Connection: close"
        /// are added unless named here.
        Headers headers{};
        std::string body{};
        /// A wait before anything is sent.
        std::chrono::milliseconds delay{0};
        /// When set, the body goes out one byte at a time, this far apart.
        std::chrono::milliseconds byteInterval{0};
        /// When set, the status line and headers go out one byte at a time,
        /// this far apart, before the body.
        std::chrono::milliseconds headByteInterval{0};
        /// When set (and `body` empty), a body of this many bytes made while
        /// it is sent, so that a huge reply costs the server no memory.
        std::uint64_t generatedBodyBytes = 0;
        Fault fault = Fault::none;
    };

    struct Request {
        /// The request line and the header lines as received, up to and
        /// including the empty line.
        std::string head;
        /// The body bytes as received (a chunked body still in its chunks).
        std::string rawBody;
        /// The body without chunk framing.
        std::string body;

        std::string method;
        std::string target;
        /// In the order received, names as sent.
        Headers headers;

        std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
        std::string raw() const { return head + rawBody; }
        /// The first value of `name` (any case).
        std::optional<std::string> header(std::string_view name) const;
        /// How often a header named `name` (any case) was sent.
        std::size_t headerCount(std::string_view name) const;
    };

    /// Runs on a connection's own thread, possibly on several at once.
    using Handler = std::function<Reply(const Request&)>;

    /// Answers the n-th request with the n-th of `replies` (not empty), and
    /// every later one with the last.
    static Handler inOrder(std::vector<Reply> replies);

    explicit LoopbackHttpServer(Handler handler);

    struct Options {
        /// False: only the head of each request is read, and the reply (or
        /// fault) follows at once, as from a server that stops taking an upload
        /// or rejects it before its end. Requests are recorded without body.
        bool readsBodies = true;
    };
    LoopbackHttpServer(Handler handler, Options options);
    /// Answers every request with `reply`.
    explicit LoopbackHttpServer(Reply reply);
    /// Answers every request with an empty 200.
    LoopbackHttpServer();
    /// Closes every connection (stalled ones too) and waits for their threads.
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    /// "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;

    /// Every complete request received so far, in the order they arrived.
    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    /// Waits until `count` requests have arrived; false when `limit` passes
    /// first (a safety net for a broken test, not a measurement).
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    /// Connections whose client has gone (or whose reply ended) and whose
    /// serving has finished, over the server's life: a request a client gave
    /// up on counts here once the server sees its connection close.
    std::size_t closedConnections() const;
    /// Waits until `count` connections have closed; false when `limit` passes
    /// first (a safety net for a broken test, not a measurement).
    bool waitForClosedConnections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    /// Bytes sent so far by replies made while sent (generated bodies,
    /// endless streams and endless headers), over all connections.
    std::uint64_t generatedBytesSent() const { return generatedBytesSent_.load(); }
    /// Such replies still being sent: 0 once every client that received one
    /// has closed its connection (or the body was sent whole).
    std::size_t generatorsRunning() const { return generatorsRunning_.load(); }

    /// A port on 127.0.0.1 where nobody listens right now.
    static std::uint16_t unusedPort();

private:
    void acceptLoop();
    void serve(platform::FileDescriptor connection);
    bool waitUnlessStopping(std::chrono::milliseconds duration) const;
    enum class Generated {
        body,            // `length` bytes
        endlessChunks,   // a chunked body without end
        endlessHeaders,  // header lines without end
    };
    /// Sends generated bytes as `kind` says; false once the client has gone.
    bool sendGenerated(int fd, std::uint64_t length, Generated kind);

    Handler handler_;
    Options options_;
    platform::FileDescriptor listener_;
    platform::FileDescriptor stopRead_;  // readable once the server stops
    platform::FileDescriptor stopWrite_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Request> requests_;
    std::size_t closedConnections_ = 0;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
    std::atomic<std::uint64_t> generatedBytesSent_{0};
    std::atomic<std::size_t> generatorsRunning_{0};
};

}  // namespace sayloom::test
