#pragma once

#include <chrono>
#include <filesystem>

#include "IPC/IPCProtocol.hpp"

namespace sayloom {

/// The calling end of the IPC socket: every exchange opens a new connection,
/// writes one request line, reads one response line and closes. Keeps no state,
/// so any number of exchanges may run at once from any threads; never retries.
class IPCClient {
public:
    /// Touches nothing. `timeout` limits each blocking send and receive, and the
    /// whole of each exchange.
    IPCClient(std::filesystem::path socketURL, std::chrono::duration<double> timeout)
        : socketURL_(std::move(socketURL)), timeout_(timeout) {}

    const std::filesystem::path& socketURL() const { return socketURL_; }
    /// The limit of each blocking send and receive, as given (the sockets use at
    /// least 0.05 seconds).
    std::chrono::duration<double> timeout() const { return timeout_; }

    /// The server's response (one with `ok` false included). Sends nothing to a
    /// server that runs as another user (`IPCError::socketOfAnotherUser`). The
    /// whole exchange ends at `timeout`, however the peer spreads its bytes:
    /// `IPCError::socketIOFailed` with the system's text for a timed-out
    /// connection. Throws `IPCError` or `JSONEncodingError`.
    IPCResponse send(const IPCRequest& request) const;
    /// Sends the command under a fresh upper-case UUID as its id.
    IPCResponse send(IPCCommand command, JSONValue::Object params = {}) const;

    /// Whether a connection can be made right now; sends nothing, never throws.
    bool isServerReachable() const;

private:
    std::filesystem::path socketURL_;
    std::chrono::duration<double> timeout_;
};

}  // namespace sayloom
