#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Base/DispatchQueue.hpp"
#include "IPC/IPCProtocol.hpp"

namespace sayloom {

/// The serving end of the IPC socket: owns the socket file (never displacing a
/// live server, replacing a socket left by a crash, never touching anything that
/// is not a socket), keeps it owner-only in an owner-only folder, and serves
/// each connection once: one request line in, the handler's response line out,
/// close.
///
/// One thread accepts and reads the request lines of every connection at once,
/// never blocking on any peer, so stalled peers cost descriptors, not threads,
/// and a good client is read as soon as its line arrives. That thread also
/// decodes the short lines (every request the tool sends), answers those it
/// cannot read, and lets its owner answer the requests it can answer at once,
/// so that such a request costs one wake-up and no hand-off; it never waits
/// for a peer to take an answer (what does not fit at once is sent from the
/// client queue). Every other request goes to a concurrent client queue, which decodes
/// the long lines (a bounded number at a time), runs the handler and writes the
/// answer. Connections of other users are closed unanswered. Out of
/// descriptors, pending connections are closed at once rather than left
/// pending.
class IPCSocketServer {
public:
    /// Called on a client-queue thread, possibly for several connections at once,
    /// so it must be thread-safe. It never fails: failures are responses too.
    using Handler = std::function<IPCResponse(const IPCRequest&)>;
    /// Tried first, on the accepting thread, for every request of a short line:
    /// the answer when it can give one at once, or nothing to leave the request
    /// to `Handler`. Every connection waits while it runs, so it must never
    /// wait itself (for a peer, another queue or a lock someone holds). It may
    /// run beside `Handler` and, after a stop, beside itself, so it must be
    /// thread-safe; a throw closes the connection unanswered, as one from
    /// `Handler` does.
    using QuickHandler = std::function<std::optional<IPCResponse>(const IPCRequest&)>;

    /// How long a connection has, from its accept, to send its whole request
    /// line, and, from the start of the answer, to take it all; however often
    /// it sends or takes a few bytes. Past that it is dropped.
    static constexpr std::chrono::seconds clientTimeout{10};
    static constexpr int listenBacklog = 16;
    /// The most connections one pass takes off the backlog before the
    /// connections already being read are looked at again.
    static constexpr int acceptsPerPass = listenBacklog;
    /// What each connection may buffer of its request on its own; beyond that
    /// its buffer grows only with the server's shared budget.
    static constexpr std::size_t requestBytesWithoutBudget = 64 * 1024;
    /// The shared budget: what connections may buffer beyond their own part, all
    /// together, from the first byte until the line is decoded.
    static constexpr std::size_t sharedRequestBytes = 64 * 1024 * 1024;
    /// Lines longer than this wait for one of `maxConcurrentDecodes` turns to be
    /// decoded; shorter ones (every request the tool sends) never wait.
    static constexpr std::size_t smallRequestBytes = 1024;
    static constexpr std::ptrdiff_t maxConcurrentDecodes = 4;
    /// How long the accept loop leaves the backlog alone after an accept failure
    /// it cannot get round, so that a pending connection does not keep it busy.
    static constexpr std::chrono::milliseconds acceptBackOff{250};

    /// Touches no file. Without `quickHandler` every request is handled on the
    /// client queue.
    IPCSocketServer(std::filesystem::path socketURL, Handler handler, QuickHandler quickHandler = {});
    /// Stops, and waits for the socket's clean-up; connections already accepted
    /// are still served to their end.
    ~IPCSocketServer();
    IPCSocketServer(const IPCSocketServer&) = delete;
    IPCSocketServer& operator=(const IPCSocketServer&) = delete;

    const std::filesystem::path& socketURL() const { return socketURL_; }
    bool isListening() const { return isListening_.load(); }

    /// Opens the socket and begins accepting; nothing when already listening.
    /// A missing parent folder is created owner-only (0700), with any missing
    /// folder above it. Throws `IPCError`, or `std::filesystem::filesystem_error`
    /// when the parent folder cannot be created. A start right after `stop()`
    /// first waits for that stop's clean-up.
    void start();
    /// Stops accepting. The listening descriptor is closed and the socket file
    /// removed shortly after on the accept queue (the file only when it is still
    /// the one this server bound). Connections already accepted are still read
    /// and served, on the client queue. Nothing when not listening.
    void stop();

private:
    struct AcceptSource;

    /// Waits for the clean-ups of earlier stops; takes `cleanupMutex_`.
    void waitForPendingCleanups();
    /// Removes a socket file that nobody serves any more. The caller holds
    /// `stateLock_` (shown by `lock`), so that no other start probes or binds
    /// meanwhile. Throws `IPCError`.
    void cleanupStaleSocketIfNeeded(const std::unique_lock<std::mutex>& lock);
    /// On the accept queue: accepts and reads request lines until the source is
    /// cancelled, then hands the connections still being read to the client queue.
    void runAcceptLoop(AcceptSource& source);
    /// On the accept queue: takes the pending connections, up to
    /// `acceptsPerPass`, refusing those of other users, and adds them to the
    /// source's reader.
    void acceptPendingConnections(AcceptSource& source);
    /// On the accept queue, behind the source's accept loop: removes the socket
    /// file when it is still the one bound, and closes the listening socket.
    void cleanUp(AcceptSource& source);

    std::filesystem::path socketURL_;
    std::atomic<bool> isListening_{false};
    // What serving a whole line takes (the handler, the client queue, the
    // decoding turns), shared with the work, which may outlive this server.
    struct Serving;
    std::shared_ptr<Serving> serving_;

    // Guards `acceptSource_` and makes start and stop one at a time.
    std::mutex stateLock_;
    std::shared_ptr<AcceptSource> acceptSource_;

    // Clean-ups of earlier stops still queued; a new start waits for them.
    std::mutex cleanupMutex_;
    std::condition_variable cleanupDone_;
    int pendingCleanups_ = 0;

    // Declared last so that it goes first: its thread runs the accept passes and
    // the clean-up, which use the members above.
    std::unique_ptr<platform::DispatchQueue> acceptQueue_;
};

}  // namespace sayloom
