#include "IPC/IPCClient.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "Base/UnixSocket.hpp"
#include "Base/Uuid.hpp"

namespace sayloom {

namespace {

bool fileExists(const std::filesystem::path& path) { return platform::fileStatus(path).has_value(); }

std::string errorText(const platform::SocketError& error) { return platform::systemErrorText(error.errorNumber); }

}  // namespace

IPCResponse IPCClient::send(const IPCRequest& request) const {
    // The whole exchange, not only each receive, ends at the time limit: a peer
    // that sends a byte now and then would otherwise hold the caller forever.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(IPCProtocol::effectiveTimeout(timeout_));
    const std::string path = socketURL_.string();
    if (!fileExists(socketURL_)) throw IPCError::socketNotFound(path);
    IPCProtocol::validateSocketPath(path);

    auto socket = platform::UnixSocket::create();
    if (!socket) throw IPCError::socketIOFailed("socket() failed: " + errorText(socket.error()));
    IPCProtocol::configureTimeouts(*socket, timeout_);

    if (auto error = socket->connect(socketURL_)) {
        if (error->errorNumber == ECONNREFUSED) throw IPCError::serverUnavailable(path);
        if (error->errorNumber == ENOENT) throw IPCError::socketNotFound(path);
        throw IPCError::socketIOFailed("connect() failed: " + errorText(*error));
    }

    // Whoever set the listener up reads what is sent: nothing goes to a server
    // of another user, as one could be on a folder others may write to.
    auto peer = socket->peerUserID();
    if (!peer) throw IPCError::socketIOFailed(peer.error().description());
    if (*peer != platform::currentUserID()) throw IPCError::socketOfAnotherUser(path, *peer);

    IPCProtocol::writeAll(IPCProtocol::encodeNDJSONLine(request), *socket, deadline);
    auto line = IPCProtocol::readNDJSONLine(*socket, IPCProtocol::maxMessageBytes, deadline);
    if (!line) throw IPCError::invalidPayload("Server closed socket without sending a response.");
    return IPCProtocol::decodeNDJSONLine<IPCResponse>(*line);
}

IPCResponse IPCClient::send(IPCCommand command, JSONValue::Object params) const {
    return send(IPCRequest(platform::Uuid::random().string(), command, std::move(params)));
}

bool IPCClient::isServerReachable() const {
    if (!fileExists(socketURL_)) return false;
    if (socketURL_.string().size() > IPCProtocol::maxSocketPathBytes) return false;
    auto socket = platform::UnixSocket::create();
    if (!socket) {
        platform::log(platform::LogLevel::warning,
                      "IPC reachability check found no socket to try with: " + socket.error().description());
        return false;
    }
    // Half a second at most: the answer is wanted now, not once a busy server
    // gets round to it. (A time limit that is not a number gives the half second.)
    using Seconds = std::chrono::duration<double>;
    IPCProtocol::configureTimeouts(*socket, std::min(Seconds(0.5), timeout_));
    return !socket->connect(socketURL_);
}

}  // namespace sayloom
