#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "Base/DispatchQueue.hpp"
#include "Base/ElasticQueue.hpp"
#include "IPC/IPCProtocol.hpp"

namespace sayloom {

/// The serving end of the IPC socket: owns the socket file (never displacing a
/// live server, replacing a socket left by a crash, never touching anything that
/// is not a socket), keeps it owner-only, accepts on a serial queue and serves
/// each connection on a concurrent queue: one request line in, the handler's
/// response line out, close.
class IPCSocketServer {
public:
    /// Called on a client-queue thread, possibly for several connections at once,
    /// so it must be thread-safe. It never fails: failures are responses too.
    using Handler = std::function<IPCResponse(const IPCRequest&)>;

    /// How long a connection may stay silent (or refuse to take our answer)
    /// before it is dropped.
    static constexpr std::chrono::seconds clientTimeout{10};
    static constexpr int listenBacklog = 16;

    /// Touches no file.
    IPCSocketServer(std::filesystem::path socketURL, Handler handler);
    /// Stops, and waits for the socket's clean-up; connections already accepted
    /// are still served to their end.
    ~IPCSocketServer();
    IPCSocketServer(const IPCSocketServer&) = delete;
    IPCSocketServer& operator=(const IPCSocketServer&) = delete;

    const std::filesystem::path& socketURL() const { return socketURL_; }
    bool isListening() const { return isListening_.load(); }

    /// Opens the socket and begins accepting; nothing when already listening.
    /// Throws `IPCError`, or `std::filesystem::filesystem_error` when the parent
    /// folder cannot be created. A start right after `stop()` first waits for
    /// that stop's clean-up.
    void start();
    /// Stops accepting. The listening descriptor is closed and the socket file
    /// removed shortly after on the accept queue (the file only when it is still
    /// the one this server bound). Nothing when not listening.
    void stop();

private:
    struct AcceptSource;

    /// Waits for the clean-ups of earlier stops; takes `cleanupMutex_`.
    void waitForPendingCleanups();
    /// Removes a socket file that nobody serves any more. The caller holds
    /// `stateLock_` (shown by `lock`), so that no other start probes or binds
    /// meanwhile. Throws `IPCError`.
    void cleanupStaleSocketIfNeeded(const std::unique_lock<std::mutex>& lock);
    /// On the accept queue: runs accept passes until the source is cancelled.
    void runAcceptLoop(AcceptSource& source);
    /// On the accept queue: takes every pending connection and hands it to the
    /// client queue.
    void acceptPendingConnections(AcceptSource& source);
    /// On the accept queue, behind the source's accept loop: removes the socket
    /// file when it is still the one bound, and closes the listening socket.
    void cleanUp(AcceptSource& source);
    /// On the client queue: one request in, one response out, close.
    static void handleClientConnection(platform::UnixSocket& client, const Handler& handler,
                                       const platform::Executor& clientQueue);

    std::filesystem::path socketURL_;
    std::atomic<bool> isListening_{false};
    std::shared_ptr<const Handler> sharedHandler_;

    // Guards `acceptSource_` and makes start and stop one at a time.
    std::mutex stateLock_;
    std::shared_ptr<AcceptSource> acceptSource_;

    // Clean-ups of earlier stops still queued; a new start waits for them.
    std::mutex cleanupMutex_;
    std::condition_variable cleanupDone_;
    int pendingCleanups_ = 0;

    // Shared with the connections' work, which may outlive this server.
    std::shared_ptr<platform::ElasticQueue> clientQueue_;
    // Declared last so that it goes first: its thread runs the accept passes and
    // the clean-up, which use the members above.
    std::unique_ptr<platform::DispatchQueue> acceptQueue_;
};

}  // namespace sayloom
