#include "IPC/IPCClient.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/AtomicFile.hpp"
#include "Base/Uuid.hpp"

namespace sayloom {

namespace {

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

/// Closes the descriptor on every way out of the exchange.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

IPCResponse IPCClient::send(const IPCRequest& request) const {
    const std::string path = socketURL_.string();
    if (!fileExists(path)) throw IPCError::socketNotFound(path);
    auto address = IPCProtocol::makeUnixSocketAddress(path);

    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) throw IPCError::socketIOFailed("socket() failed: " + platform::systemErrorText(errno));
    // No per-socket no-SIGPIPE option on Linux: writeAll sends with MSG_NOSIGNAL.
    IPCProtocol::configureTimeouts(socket.get(), timeout_);

    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
        int error = errno;
        if (error == ECONNREFUSED) throw IPCError::serverUnavailable(path);
        if (error == ENOENT) throw IPCError::socketNotFound(path);
        throw IPCError::socketIOFailed("connect() failed: " + platform::systemErrorText(error));
    }

    IPCProtocol::writeAll(IPCProtocol::encodeNDJSONLine(request), socket.get());
    auto line = IPCProtocol::readNDJSONLine(socket.get(), IPCProtocol::maxMessageBytes);
    if (!line) throw IPCError::invalidPayload("Server closed socket without sending a response.");
    return IPCProtocol::decodeNDJSONLine<IPCResponse>(*line);
}

IPCResponse IPCClient::send(IPCCommand command, JSONValue::Object params) const {
    return send(IPCRequest(platform::Uuid::random().string(), command, std::move(params)));
}

bool IPCClient::isServerReachable() const {
    const std::string path = socketURL_.string();
    if (!fileExists(path)) return false;
    if (path.size() > IPCProtocol::maxSocketPathBytes) return false;
    auto address = IPCProtocol::makeUnixSocketAddress(path);
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return false;
    IPCProtocol::configureTimeouts(socket.get(), std::min(0.5, timeout_));
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0;
}

}  // namespace sayloom
