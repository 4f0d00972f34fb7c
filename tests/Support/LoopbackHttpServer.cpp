/*
 * Listens on a loopback port and answers each connection from a script. acceptLoop runs on its own
 * thread and gives every accepted connection a thread in serve, which reads one request, records
 * it, asks handler_ for a Reply and sends that reply or acts out its fault. mutex_ guards
 * requests_, closedConnections_ and connections_, and arrived_ wakes tests that wait on the first
 * two. The destructor writes one byte to the stop pipe, which ends the waits in poll on all these
 * threads, and then joins them.
 */
#include "LoopbackHttpServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sayloom::test {

namespace {

using platform::FileDescriptor;

bool sameName(std::string_view a, std::string_view b) {
    // The lengths must match too, so "Content" does not equal "Content-Length". The casts matter
    // because std::tolower is undefined for negative values, which a plain char above 127 can
    // have.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

std::string reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // A script may use any other status: its number is sent as given and only the phrase is
        // generic.
        default: return "Status";
    }
}

FileDescriptor loopbackSocket() {
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw std::runtime_error(std::string("socket(): ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which boundPort reads back afterwards, so servers
    // that run side by side do not collide.
    address.sin_port = 0;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(std::string("bind(): ") + std::strerror(errno));
    return socket;
}

std::uint16_t boundPort(const FileDescriptor& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// False once the client has gone: nothing left to tell it.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error; the SIGPIPE raised otherwise ends the process by default.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// A chunked body decoded, or none while it is incomplete.
std::optional<std::pair<std::string, std::size_t>> decodeChunked(std::string_view bytes) {
    // Decodes from the start on each call and also returns how many raw bytes the body took. For
    // "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3 and the next
    // size line at 10; the zero chunk leads to the result "hello" and 15.
    std::string body;
    std::size_t at = 0;
    while (true) {
        const auto lineEnd = bytes.find("\r\n", at);
        if (lineEnd == std::string_view::npos) return std::nullopt;
        const std::size_t size = std::stoul(std::string(bytes.substr(at, lineEnd - at)), nullptr, 16);
        at = lineEnd + 2;
        if (size == 0) {
            const auto end = bytes.find("\r\n", at);  // no trailers are sent to us
            if (end == std::string_view::npos) return std::nullopt;
            return std::make_pair(std::move(body), end + 2);
        }
        if (bytes.size() < at + size + 2) return std::nullopt;
        body.append(bytes.substr(at, size));
        at += size + 2;
    }
}

}  // namespace

std::optional<std::string> LoopbackHttpServer::Request::header(std::string_view name) const {
    for (const auto& [each, value] : headers)
        if (sameName(each, name)) return value;
    return std::nullopt;
}

std::size_t LoopbackHttpServer::Request::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(headers, [&](const auto& header) { return sameName(header.first, name); }));
}

LoopbackHttpServer::Handler LoopbackHttpServer::inOrder(std::vector<Reply> replies) {
    // std::function copies its target, so the counter sits behind a shared_ptr and all copies of
    // the handler advance the same one. It is atomic because connections call the handler at the
    // same time. With two replies the indexes run 0, 1, 1, 1.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [replies = std::move(replies), next](const Request&) {
        return replies[std::min(next->fetch_add(1), replies.size() - 1)];
    };
}

LoopbackHttpServer::LoopbackHttpServer(Reply reply)
    : LoopbackHttpServer(Handler([reply](const Request&) { return reply; })) {}

LoopbackHttpServer::LoopbackHttpServer() : LoopbackHttpServer(Reply{}) {}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : LoopbackHttpServer(std::move(handler), Options{}) {}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2() failed");
    stopRead_.reset(pipeEnds[0]);
    stopWrite_.reset(pipeEnds[1]);
    listener_ = loopbackSocket();
    if (::listen(listener_.get(), 256) != 0) throw std::runtime_error("listen() failed");
    port_ = boundPort(listener_);
    // Started last, because acceptLoop uses the listener and the stop pipe at once. Clients that
    // connect before its first accept wait in the listen backlog.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    const char stop = 's';
    (void)!::write(stopWrite_.get(), &stop, 1);
    // The acceptor is joined first, so that connections_ can grow no more. The threads are then
    // swapped out and joined without the lock, since serve takes mutex_ on its way out and would
    // otherwise deadlock with this join.
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& thread : connections) thread.join();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool LoopbackHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The condition is checked under the lock before the first wait, so requests that came earlier
    // count as well. arrived_ also signals closed connections; such a wake only leads to another
    // check.
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t LoopbackHttpServer::closedConnections() const {
    std::lock_guard lock(mutex_);
    return closedConnections_;
}

bool LoopbackHttpServer::waitForClosedConnections(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return closedConnections_ >= count; });
}

std::uint16_t LoopbackHttpServer::unusedPort() {
    // Bound but never listening, then closed: connections there are refused.
    return boundPort(loopbackSocket());
}

bool LoopbackHttpServer::waitUnlessStopping(std::chrono::milliseconds duration) const {
    pollfd stop{stopRead_.get(), POLLIN, 0};
    // A result of 0 means that the whole time passed without the stop pipe turning readable. A
    // duration of 0 only looks at the pipe and returns at once.
    return ::poll(&stop, 1, static_cast<int>(duration.count())) == 0;
}

void LoopbackHttpServer::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stopping comes before a client that is waiting to be accepted. Nobody reads the byte
        // from the pipe, so it stays readable for every thread that polls it.
        if (fds[1].revents != 0) return;
        FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // A client can be gone again between poll and accept4; that must not end the loop for the
        // others.
        if (!connection) continue;
        std::lock_guard lock(mutex_);
        // The lambda is mutable so that it can move the descriptor out of its capture into serve.
        // Threads that have finished stay in connections_ until the destructor joins them.
        connections_.emplace_back(
            [this, connection = std::move(connection)]() mutable { serve(std::move(connection)); });
    }
}

void LoopbackHttpServer::serve(FileDescriptor connection) {
    // Counted on every way out, once the connection is of no more use.
    struct Closing {
        LoopbackHttpServer& server;
        FileDescriptor& connection;
        ~Closing() {
            // The descriptor is closed before the count goes up, so a test that
            // waitForClosedConnections lets go on can rely on the socket being closed on this
            // side.
            connection.reset();
            {
                std::lock_guard lock(server.mutex_);
                ++server.closedConnections_;
            }
            server.arrived_.notify_all();
        }
    } closing{*this, connection};
    const int fd = connection.get();
    std::string received;
    // Reads more bytes; false once the client closed, the read failed or the server stops.
    auto readMore = [&] {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0)
            if (errno != EINTR) return false;
        // Checked before the client's bytes, so a client that keeps sending cannot delay the stop.
        if (fds[1].revents != 0) return false;
        char buffer[64 * 1024];
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(count));
        return true;
    };

    if (!readMore()) return;
    // readMore returned true, so there is at least one byte to look at. A connection that ends
    // here is counted as closed but leaves no entry in requests_.
    if (received.front() == '\x16') {
        // A TLS hello: answered the way a plain HTTP server answers it.
        sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }

    Request request;
    std::size_t headEnd;
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos)
        if (!readMore()) return;
    // The 4 keeps the empty line in the head. What was read beyond it stays in received as the
    // start of the body.
    request.head = received.substr(0, headEnd + 4);
    received.erase(0, headEnd + 4);

    const std::string line = request.requestLine();
    const auto firstSpace = line.find(' ');
    const auto secondSpace = line.find(' ', firstSpace + 1);
    request.method = line.substr(0, firstSpace);
    request.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // Starts behind the request line and its line break and stops at the empty line. For "GET /
    // HTTP/1.1\r\nA: b\r\n\r\n" (24 bytes) at starts at 16, the one header ends at 20, and at 22
    // the loop is over.
    for (std::size_t at = line.size() + 2; at + 2 < request.head.size();) {
        const auto end = request.head.find("\r\n", at);
        const std::string_view headerLine(request.head.data() + at, end - at);
        const auto colon = headerLine.find(':');
        request.headers.emplace_back(std::string(headerLine.substr(0, colon)), trimmed(headerLine.substr(colon + 1)));
        at = end + 2;
    }

    if (!options_.readsBodies) {
        // The request is recorded as far as it was read: its head.
    } else if (const auto encoding = request.header("Transfer-Encoding"); encoding && sameName(*encoding, "chunked")) {
        std::optional<std::pair<std::string, std::size_t>> decoded;
        // Each round decodes everything received so far again, until the closing chunk is there. A
        // client that leaves earlier is not recorded.
        while (!(decoded = decodeChunked(received)))
            if (!readMore()) return;
        request.body = std::move(decoded->first);
        request.rawBody = received.substr(0, decoded->second);
    } else {
        // A request without Content-Length, such as a plain GET, counts as having no body.
        const std::size_t length = std::stoull(request.header("Content-Length").value_or("0"));
        while (received.size() < length)
            if (!readMore()) return;
        request.rawBody = received.substr(0, length);
        request.body = request.rawBody;
    }

    {
        // Recorded and announced before the handler runs, so waitForRequests can return while the
        // reply is still to come. The lock is released by then, so a handler may call requests()
        // or requestCount() on this server.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    arrived_.notify_all();

    const Reply reply = handler_(request);
    if (!waitUnlessStopping(reply.delay)) return;
    switch (reply.fault) {
        case Fault::closeWithoutReply: return;
        case Fault::reset: {
            // Lingering switched on with a time of 0 makes the close send a reset instead of an
            // orderly end. The close itself happens in Closing when serve returns.
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            return;
        }
        case Fault::stall:
            while (readMore()) {
            }
            return;
        case Fault::endlessHeaders:
            // No empty line follows the status line, so the client never sees the head end. The &&
            // starts the generator only when the status line went out.
            sendAll(fd, "HTTP/1.1 200 OK\r\n") && sendGenerated(fd, 0, Generated::endlessHeaders);
            return;
        case Fault::none:
        case Fault::closeMidBody:
        case Fault::streamForever: break;
    }

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    bool hasLength = false;
    bool hasConnection = false;
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        hasLength |= sameName(name, "Content-Length");
        hasConnection |= sameName(name, "Connection");
    }
    if (reply.fault == Fault::streamForever) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (!hasLength) {
        // The length of the whole body is announced even for closeMidBody, which makes the cut
        // visible to the client: a body of 10 bytes is announced as 10, and 5 are sent.
        const std::uint64_t length = reply.body.empty() ? reply.generatedBodyBytes : reply.body.size();
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (!hasConnection) head += "Connection: close\r\n";
    head += "\r\n";

    if (reply.headByteInterval.count() > 0) {
        for (const char byte : head)
            if (!waitUnlessStopping(reply.headByteInterval) || !sendAll(fd, std::string_view(&byte, 1))) return;
        // Emptied because the code below sends head together with the body; the client must not
        // get it twice.
        head.clear();
    }
    if (reply.fault == Fault::streamForever || (reply.body.empty() && reply.generatedBodyBytes > 0)) {
        const Generated kind = reply.fault == Fault::streamForever ? Generated::endlessChunks : Generated::body;
        if (!sendAll(fd, head) || !sendGenerated(fd, reply.generatedBodyBytes, kind)) return;
    } else if (reply.fault == Fault::closeMidBody) {
        sendAll(fd, head + reply.body.substr(0, reply.body.size() / 2));
        return;
    }
    if (reply.byteInterval.count() > 0) {
        if (!sendAll(fd, head)) return;
        for (const char byte : reply.body)
            if (!waitUnlessStopping(reply.byteInterval) || !sendAll(fd, std::string_view(&byte, 1))) return;
    } else {
        sendAll(fd, head + reply.body);
    }
    // Let the client read everything before the connection goes, so that no
    // reset overtakes the reply.
    ::shutdown(fd, SHUT_WR);
    // What the client still sends is read and dropped. The loop ends when the client closes, the
    // read fails or the server stops, and only then does the connection count as closed.
    while (readMore()) {
    }
}

bool LoopbackHttpServer::sendGenerated(int fd, std::uint64_t length, Generated kind) {
    struct Running {
        std::atomic<std::size_t>& count;
        // Tied to the scope, so that generatorsRunning() falls again on each return below, whether
        // the body was sent whole or the client left.
        explicit Running(std::atomic<std::size_t>& c) : count(c) { ++count; }
        ~Running() { --count; }
    } running(generatorsRunning_);
    const bool endless = kind != Generated::body;
    const std::string piece(64 * 1024, 'x');
    std::string repeated;
    if (kind == Generated::endlessChunks) {
        // Hex 10000 is 65536, the size of piece. No chunk of size 0 ever follows, so the body has
        // no end.
        repeated = "10000\r\n" + piece + "\r\n";  // 64 KiB in hex
    } else if (kind == Generated::endlessHeaders) {
        // 64 KiB of header lines of 128 bytes each.
        const std::string line = "X-Filler: " + std::string(116, 'h') + "\r\n";
        for (std::size_t i = 0; i < piece.size() / line.size(); ++i) repeated += line;
    }
    std::uint64_t left = length;
    while (endless || left > 0) {
        // The same piece is sent again and again, so memory use does not grow with the length. A
        // body of 100000 bytes goes out as 65536 and then 34464.
        const std::size_t size =
            endless ? repeated.size() : static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        std::string_view bytes = endless ? std::string_view(repeated) : std::string_view(piece).substr(0, size);
        // A client that stops reading must not hold the server's end.
        while (!bytes.empty()) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stopRead_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) return false;
            // MSG_DONTWAIT keeps the thread out of a blocking send, where it would not notice the
            // stop pipe. When the socket is full, EAGAIN leads back to poll, which watches both.
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        // Added only once a piece has gone out whole, so the part of a piece sent before a client
        // left is not in generatedBytesSent().
        generatedBytesSent_ += size;
        if (!endless) left -= size;
    }
    return true;
}

}  // namespace sayloom::test
