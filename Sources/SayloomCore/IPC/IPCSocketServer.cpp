#include "IPC/IPCSocketServer.hpp"

#include <system_error>

#include "Base/AcceptWaiter.hpp"
#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/UserDefaults.hpp"

namespace sayloom {

namespace {

using platform::LogLevel;

std::string errorText(const platform::SocketError& error) { return platform::systemErrorText(error.errorNumber); }

std::string queueLabel(const char* suffix) { return std::string(platform::UserDefaults::applicationDomain) + suffix; }

/// Removes the socket file at `path`; a failure is logged, as nobody is left to
/// tell. A file already gone is no failure.
void removeSocketFile(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error)
        platform::log(LogLevel::warning, "IPC socket file " + path.string() + " not removed: " + error.message());
}

/// How a connection's log lines name its request: by command only, never by its
/// content, which may hold the user's own text.
std::string subject(const std::optional<IPCRequest>& request) {
    if (!request) return "an invalid request";
    return "\"" + std::string(rawValue(request->command)) + "\"";
}

}  // namespace

/// What a running server listens with: the listening socket, the waiter that
/// lets `stop` end the accept loop, and the socket file it bound (its status
/// tells it from a file that later takes the path). Touched only on the accept
/// queue, but for the waiter's `cancel`.
struct IPCSocketServer::AcceptSource {
    /// Creates, binds, restricts and listens; on a failure after the bind the
    /// file made is removed again. Throws `IPCError`.
    static std::shared_ptr<AcceptSource> open(const std::filesystem::path& path);

    AcceptSource(platform::UnixSocket listener, platform::FileStatus boundFile)
        : listener(std::move(listener)), boundFile(boundFile) {}

    platform::UnixSocket listener;
    platform::FileStatus boundFile;
    platform::AcceptWaiter waiter;
    // Whether the last accept failed, so that a failure that repeats is logged once.
    bool acceptFailing = false;
};

std::shared_ptr<IPCSocketServer::AcceptSource> IPCSocketServer::AcceptSource::open(const std::filesystem::path& path) {
    IPCProtocol::validateSocketPath(path.string());
    auto socket = platform::UnixSocket::create();
    if (!socket) throw IPCError::socketIOFailed("socket() failed: " + errorText(socket.error()));
    // Linux has no per-socket no-SIGPIPE option: every write on our sockets goes
    // through send() with MSG_NOSIGNAL instead.

    if (auto error = socket->bind(path)) throw IPCError::socketIOFailed("bind() failed: " + errorText(*error));
    auto bound = socket->setFileMode(IPCProtocol::socketPermissions);
    if (!bound) {
        removeSocketFile(path);
        if (bound.error().operation == platform::SocketError::Operation::setMode)
            throw IPCError::permissionSetupFailed("chmod(0600) failed: " + errorText(bound.error()));
        throw IPCError::permissionSetupFailed("stat() verification failed after chmod(0600)");
    }
    if (auto error = socket->listen(listenBacklog)) {
        removeSocketFile(path);
        throw IPCError::socketIOFailed("listen() failed: " + errorText(*error));
    }
    // Each accept pass takes connections until none is pending.
    if (auto error = socket->setNonBlocking(true))
        platform::log(LogLevel::error, "IPC listening socket left blocking: " + error->description());
    return std::make_shared<AcceptSource>(std::move(*socket), *bound);
}

IPCSocketServer::IPCSocketServer(std::filesystem::path socketURL, Handler handler)
    : socketURL_(std::move(socketURL)),
      sharedHandler_(std::make_shared<const Handler>(std::move(handler))),
      clientQueue_(std::make_shared<platform::ElasticQueue>(queueLabel(".ipc-clients"))),
      acceptQueue_(std::make_unique<platform::DispatchQueue>(queueLabel(".ipc-accept"))) {}

IPCSocketServer::~IPCSocketServer() {
    stop();
    // The clean-up runs on the accept queue and looks at it; let it finish while
    // the queue is still there, then join the accept thread.
    waitForPendingCleanups();
    acceptQueue_.reset();
}

void IPCSocketServer::waitForPendingCleanups() {
    std::unique_lock lock(cleanupMutex_);
    cleanupDone_.wait(lock, [this] { return pendingCleanups_ == 0; });
}

void IPCSocketServer::start() {
    if (isListening_.load()) return;
    // A stop's clean-up runs later on the accept queue; starting before it ran
    // would meet the old descriptor still listening on the path.
    waitForPendingCleanups();

    std::unique_lock lock(stateLock_);
    if (isListening_.load()) return;

    if (socketURL_.has_parent_path()) std::filesystem::create_directories(socketURL_.parent_path());
    cleanupStaleSocketIfNeeded(lock);

    auto source = AcceptSource::open(socketURL_);
    acceptSource_ = source;
    isListening_.store(true);
    // The accept queue is joined before this server's members go, so the loop
    // may use `this`.
    acceptQueue_->async([this, source] { runAcceptLoop(*source); });
}

void IPCSocketServer::stop() {
    std::shared_ptr<AcceptSource> source;
    {
        std::lock_guard lock(stateLock_);
        if (!isListening_.load()) return;
        isListening_.store(false);
        source = std::move(acceptSource_);
        acceptSource_.reset();
    }
    {
        std::lock_guard lock(cleanupMutex_);
        ++pendingCleanups_;
    }
    source->waiter.cancel();
    acceptQueue_->async([this, source] {
        cleanUp(*source);
        {
            std::lock_guard lock(cleanupMutex_);
            --pendingCleanups_;
        }
        cleanupDone_.notify_all();
    });
}

void IPCSocketServer::cleanupStaleSocketIfNeeded(const std::unique_lock<std::mutex>& lock) {
    SAYLOOM_ASSERT_HOLDS(lock, stateLock_);
    const std::string path = socketURL_.string();
    auto status = platform::linkStatus(socketURL_);
    if (!status) return;
    // Anything but a socket (a file, a folder, a symbolic link) is not ours to
    // remove or follow.
    if (status->type != platform::FileStatus::Type::socket) throw IPCError::nonSocketFileExists(path);

    if (path.size() <= IPCProtocol::maxSocketPathBytes) {
        auto listening = platform::UnixSocket::probeListening(socketURL_);
        if (!listening)
            platform::log(LogLevel::warning,
                          "IPC could not ask whether a server is live, taking the socket as stale: " +
                              listening.error().description());
        else if (*listening)
            throw IPCError::addressInUse(path);
    }
    std::error_code error;
    std::filesystem::remove(socketURL_, error);
    if (error)
        throw IPCError::socketIOFailed("unlink() stale socket failed: " + platform::systemErrorText(error.value()));
}

void IPCSocketServer::runAcceptLoop(AcceptSource& source) {
    SAYLOOM_ASSERT_ON(*acceptQueue_);
    for (;;) {
        auto wake = source.waiter.wait(source.listener);
        if (!wake) {
            platform::log(LogLevel::error, "IPC server stops accepting: " + wake.error().description());
            return;
        }
        if (*wake == platform::AcceptWaiter::Wake::cancelled) return;
        acceptPendingConnections(source);
    }
}

void IPCSocketServer::acceptPendingConnections(AcceptSource& source) {
    SAYLOOM_ASSERT_ON(*acceptQueue_);
    // A pass that began before a stop still drains what is pending.
    if (source.waiter.isCancelled()) return;
    for (;;) {
        auto client = source.listener.accept();
        if (!client) {
            if (client.error().wouldBlock()) return;  // nothing more pending
            // The next pass may not meet it; one line for a failure that repeats.
            if (!source.acceptFailing)
                platform::log(LogLevel::error, "IPC accept failed: " + client.error().description());
            source.acceptFailing = true;
            return;
        }
        if (source.acceptFailing) platform::log(LogLevel::info, "IPC accepting connections again");
        source.acceptFailing = false;
        IPCProtocol::configureTimeouts(*client, clientTimeout);
        // The work holds the handler and the queue, not the server: a server
        // destroyed meanwhile does not cut the connection short. (A task must be
        // copyable, so the socket travels in a shared owner.)
        auto connection = std::make_shared<platform::UnixSocket>(std::move(*client));
        clientQueue_->async([connection, handler = sharedHandler_, queue = clientQueue_] {
            handleClientConnection(*connection, *handler, *queue);
        });
    }
}

void IPCSocketServer::cleanUp(AcceptSource& source) {
    SAYLOOM_ASSERT_ON(*acceptQueue_);
    // Only while it is still the file this server bound: a server started
    // meanwhile on the same path keeps its socket.
    auto status = platform::linkStatus(source.listener.boundPath());
    if (status && status->type == platform::FileStatus::Type::socket && status->isSameFile(source.boundFile))
        removeSocketFile(source.listener.boundPath());
    source.listener = platform::UnixSocket();
}

void IPCSocketServer::handleClientConnection(platform::UnixSocket& client, const Handler& handler,
                                             const platform::Executor& clientQueue) {
    SAYLOOM_ASSERT_ON(clientQueue);
    std::optional<std::string> line;
    try {
        line = IPCProtocol::readNDJSONLine(client, IPCProtocol::maxMessageBytes);
    } catch (const IPCError& e) {
        // Silence past the time limit, a reset, or a line over the limit.
        platform::log(LogLevel::warning, "IPC connection dropped before its request was read: " + e.description());
        return;
    }
    // Closed without sending, as a reachability probe does: nothing to answer or log.
    if (!line) return;

    IPCResponse response;
    std::optional<IPCRequest> request;
    try {
        request = IPCProtocol::decodeNDJSONLine<IPCRequest>(*line);
    } catch (const IPCError& e) {
        response = IPCResponse::failure("invalid", "invalid_request", e.description());
    }
    if (request) {
        try {
            response = handler(*request);
        } catch (const std::exception&) {
            // Handlers answer failures as responses; one that throws anyway gets
            // the connection closed rather than the process ended. Its text is
            // not logged: it may quote the request.
            platform::log(LogLevel::error,
                          "IPC handler for " + subject(request) + " threw; connection closed without an answer");
            return;
        }
    }

    std::string bytes;
    try {
        bytes = IPCProtocol::encodeNDJSONLine(response);
    } catch (const std::exception& e) {
        // A number that is not finite, for one: no answer at all.
        platform::log(LogLevel::error, "IPC answer to " + subject(request) + " cannot be encoded: " + e.what());
        return;
    }
    try {
        IPCProtocol::writeAll(bytes, client);
    } catch (const IPCError& e) {
        // The peer went away or stopped reading.
        platform::log(LogLevel::warning, "IPC answer to " + subject(request) + " not delivered: " + e.description());
    }
}

}  // namespace sayloom
