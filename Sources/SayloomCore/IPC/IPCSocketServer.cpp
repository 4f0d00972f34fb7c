#include "IPC/IPCSocketServer.hpp"

#include <cerrno>
#include <new>
#include <semaphore>
#include <system_error>

#include "Base/AcceptWaiter.hpp"
#include "Base/ElasticQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/UserDefaults.hpp"
#include "IPC/IPCQuickRequest.hpp"
#include "IPC/IPCRequestReader.hpp"
#include "IPC/IPCResponseWriter.hpp"

namespace sayloom {

namespace {

using platform::LogLevel;
using Clock = std::chrono::steady_clock;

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

/// Whether the peer runs as `ownUserID`, this process's user; a peer of anyone
/// else is logged (one line) and refused.
bool isOwnUsersPeer(const platform::UnixSocket& connection, unsigned ownUserID) {
    auto peer = connection.peerUserID();
    if (!peer) {
        platform::log(LogLevel::warning,
                      "IPC connection refused, its user cannot be told: " + peer.error().description());
        return false;
    }
    if (*peer == ownUserID) return true;
    platform::log(LogLevel::warning, "IPC connection from another user (uid " + std::to_string(*peer) + ") refused");
    return false;
}

IPCRequestReader::Limits readerLimits() {
    return {.requestTime = IPCSocketServer::clientTimeout,
            .maxLineBytes = IPCProtocol::maxMessageBytes,
            .bytesWithoutBudget = IPCSocketServer::requestBytesWithoutBudget};
}

}  // namespace

/// What serving a whole request line takes. Shared with the work on the client
/// queue, which may outlive the server.
struct IPCSocketServer::Serving {
    Serving(Handler handler, QuickHandler quickHandler)
        : handler(std::move(handler)),
          quickHandler(std::move(quickHandler)),
          queue(std::make_shared<platform::ElasticQueue>(queueLabel(".ipc-clients"))) {}

    /// On the reading thread: answers each request there when that is quick (a
    /// short line that cannot be read, or a request the quick handler answers),
    /// and sends the others to the client queue.
    static void dispatch(const std::shared_ptr<Serving>& serving, std::vector<IPCRequestReader::Request> requests);
    /// On the client queue: reads the connections left when the accept loop
    /// ended, until each has its line or its time is up.
    static void finishReading(const std::shared_ptr<Serving>& serving, IPCRequestReader& reader);

    const Handler handler;
    const QuickHandler quickHandler;
    // Holds tasks that hold this; the circle ends as each task ends.
    const std::shared_ptr<platform::ElasticQueue> queue;
    // Turns at decoding a line longer than `smallRequestBytes`: what decoding
    // costs in memory is bounded per line, so this bounds it for all of them.
    mutable std::counting_semaphore<maxConcurrentDecodes> decodeTurns{maxConcurrentDecodes};

private:
    /// A connection on its way through the client queue: its line, or the
    /// request already read from it.
    struct Work {
        IPCRequestReader::Request request;
        std::optional<IPCRequest> decoded;
    };

    /// On the reading thread: one request, answered or sent on.
    static void take(const std::shared_ptr<Serving>& serving, IPCRequestReader::Request& request);
    /// On the client queue: decodes the line unless that was done, runs the
    /// handler, writes the answer and closes.
    void serve(Work& work) const;
    /// The request the line holds, or the answer that says why there is none.
    std::optional<IPCRequest> decode(IPCRequestReader::Request& request, IPCResponse& refusal) const;
    /// The line of the handler's answer to `decoded`, or of `refusal` when there
    /// is no request; nothing (and a log line) when there is to be no answer.
    std::optional<std::string> answer(const std::optional<IPCRequest>& decoded, IPCResponse refusal) const;
    /// The line of `response`; nothing (and a log line) when it cannot be written.
    static std::optional<std::string> encode(const std::optional<IPCRequest>& decoded, const IPCResponse& response);
    /// On the reading thread: sends what the connection takes at once; the rest
    /// goes from the client queue.
    static void deliverWithoutWaiting(const std::shared_ptr<Serving>& serving, platform::UnixSocket connection,
                                      std::string bytes, const std::optional<IPCRequest>& decoded);
};

namespace {

/// Runs one unit of serving; what it throws closes the connection unanswered
/// rather than ending the process (building an answer ran out of memory or
/// the like).
template <class Body>
void closingUnansweredOnFailure(Body&& body) {
    try {
        body();
    } catch (const std::exception&) {
        platform::log(LogLevel::error, "IPC connection closed unanswered after an unexpected failure");
    }
}

void logHandlerThrew(const std::optional<IPCRequest>& decoded) {
    // Handlers answer failures as responses; one that throws anyway gets the
    // connection closed rather than the process ended. Its text is not logged:
    // it may quote the request.
    platform::log(LogLevel::error,
                  "IPC handler for " + subject(decoded) + " threw; connection closed without an answer");
}

void logUndelivered(const std::optional<IPCRequest>& decoded, const platform::SocketError& error) {
    // The peer went away or stopped reading.
    platform::log(LogLevel::warning,
                  "IPC answer to " + subject(decoded) + " not delivered: " +
                      IPCError::socketIOFailed(platform::systemErrorText(error.errorNumber)).description());
}

}  // namespace

void IPCSocketServer::Serving::dispatch(const std::shared_ptr<Serving>& serving,
                                        std::vector<IPCRequestReader::Request> requests) {
    for (auto& request : requests) closingUnansweredOnFailure([&] { take(serving, request); });
}

void IPCSocketServer::Serving::take(const std::shared_ptr<Serving>& serving, IPCRequestReader::Request& request) {
    Work work{.request = std::move(request), .decoded = std::nullopt};
    // A long line waits for a decoding turn, which this thread never does.
    if (work.request.line.size() <= smallRequestBytes) {
        IPCResponse response;
        work.decoded = serving->decode(work.request, response);
        std::optional<IPCResponse> quick;
        if (work.decoded && serving->quickHandler) {
            try {
                quick = serving->quickHandler(*work.decoded);
            } catch (const std::exception&) {
                logHandlerThrew(work.decoded);
                return;
            }
        }
        if (!work.decoded || quick) {
            if (auto bytes = encode(work.decoded, quick ? std::move(*quick) : std::move(response)))
                deliverWithoutWaiting(serving, std::move(work.request.connection), std::move(*bytes), work.decoded);
            return;
        }
    }
    // A task must be copyable, so the work travels in a shared owner.
    auto shared = std::make_shared<Work>(std::move(work));
    serving->queue->async([serving, shared] { closingUnansweredOnFailure([&] { serving->serve(*shared); }); });
}

void IPCSocketServer::Serving::finishReading(const std::shared_ptr<Serving>& serving, IPCRequestReader& reader) {
    SAYLOOM_ASSERT_ON(*serving->queue);
    // Never cancelled: this ends with the last connection, whose time is bounded.
    platform::AcceptWaiter waiter;
    for (;;) {
        auto now = Clock::now();
        reader.dropExpired(now);
        if (reader.empty()) return;
        auto readiness = waiter.waitForAny(reader.socketsToWatch(), reader.timeToNextEvent(now));
        if (!readiness) {
            platform::log(LogLevel::error,
                          "IPC connections dropped after the server stopped: " + readiness.error().description());
            return;
        }
        dispatch(serving, reader.readFrom(readiness->ready));
    }
}

std::optional<IPCRequest> IPCSocketServer::Serving::decode(IPCRequestReader::Request& request,
                                                           IPCResponse& refusal) const {
    // A turn, for a large line, held until the line is decoded whatever happens.
    struct Turn {
        std::counting_semaphore<maxConcurrentDecodes>* turns;
        ~Turn() {
            if (turns) turns->release();
        }
    };
    Turn turn{request.line.size() > smallRequestBytes ? &decodeTurns : nullptr};
    if (turn.turns) turn.turns->acquire();
    std::optional<IPCRequest> decoded;
    try {
        decoded = decodeIPCRequestLine(request.line.view(), IPCProtocol::requestLimits());
    } catch (const IPCError& e) {
        refusal = IPCResponse::failure("invalid", "invalid_request", e.description());
    } catch (const std::bad_alloc&) {
        refusal = IPCResponse::failure("invalid", "invalid_request", IPCProtocol::unreadableLine().description());
    }
    // The line's buffer goes now, not with the connection: the handler and the
    // answer may take a while.
    request.line.release();
    request.share.release();
    return decoded;
}

std::optional<std::string> IPCSocketServer::Serving::answer(const std::optional<IPCRequest>& decoded,
                                                            IPCResponse refusal) const {
    IPCResponse response = std::move(refusal);
    if (decoded) {
        try {
            response = handler(*decoded);
        } catch (const std::exception&) {
            logHandlerThrew(decoded);
            return std::nullopt;
        }
    }
    return encode(decoded, response);
}

std::optional<std::string> IPCSocketServer::Serving::encode(const std::optional<IPCRequest>& decoded,
                                                            const IPCResponse& response) {
    try {
        return encodeIPCResponseLine(response);
    } catch (const std::exception& e) {
        // A number that is not finite, for one: no answer at all.
        platform::log(LogLevel::error, "IPC answer to " + subject(decoded) + " cannot be encoded: " + e.what());
        return std::nullopt;
    }
}

void IPCSocketServer::Serving::serve(Work& work) const {
    SAYLOOM_ASSERT_ON(*queue);
    IPCResponse refusal;
    if (!work.decoded) work.decoded = decode(work.request, refusal);
    auto bytes = answer(work.decoded, std::move(refusal));
    if (!bytes) return;
    // The whole answer within the time limit, however slowly the peer takes it.
    if (auto error = work.request.connection.sendAll(*bytes, Clock::now() + clientTimeout))
        logUndelivered(work.decoded, *error);
}

void IPCSocketServer::Serving::deliverWithoutWaiting(const std::shared_ptr<Serving>& serving,
                                                     platform::UnixSocket connection, std::string bytes,
                                                     const std::optional<IPCRequest>& decoded) {
    // The time limit counts from the start of the answer, wherever it ends.
    const auto deadline = Clock::now() + clientTimeout;
    auto sent = connection.sendSome(bytes);
    if (sent && *sent == bytes.size()) return;
    if (!sent && !sent.error().wouldBlock()) return logUndelivered(decoded, sent.error());
    bytes.erase(0, sent ? *sent : 0);
    struct Rest {
        platform::UnixSocket connection;
        std::string bytes;
        std::optional<IPCRequest> decoded;
    };
    auto rest = std::make_shared<Rest>(Rest{std::move(connection), std::move(bytes), decoded});
    serving->queue->async([rest, deadline] {
        closingUnansweredOnFailure([&] {
            if (auto error = rest->connection.sendAll(rest->bytes, deadline)) logUndelivered(rest->decoded, *error);
        });
    });
}

/// What a running server listens with: the listening socket, the waiter that
/// lets `stop` end the accept loop, and the socket file it bound (its status
/// tells it from a file that later takes the path). Touched only on the accept
/// queue, but for the waiter's `cancel`.
struct IPCSocketServer::AcceptSource {
    /// Creates, binds, restricts and listens; on a failure after the bind the
    /// file made is removed again. Throws `IPCError`.
    static std::shared_ptr<AcceptSource> open(const std::filesystem::path& path);

    AcceptSource(platform::UnixSocket listener, platform::FileStatus boundFile)
        : listener(std::move(listener)),
          boundFile(boundFile),
          reader(readerLimits(), std::make_shared<IPCByteBudget>(sharedRequestBytes)) {}

    platform::UnixSocket listener;
    platform::FileStatus boundFile;
    platform::AcceptWaiter waiter;
    // The connections whose request line is still coming.
    IPCRequestReader reader;
    // This process's user, asked once: the process never changes it.
    const unsigned ownUserID = platform::currentUserID();
    // Whether accepting fails, so that an episode of failures is logged once.
    bool acceptFailing = false;
    // Set after a failure that cannot be got round: the backlog is left alone
    // until then.
    std::optional<Clock::time_point> listenerRestsUntil;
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

IPCSocketServer::IPCSocketServer(std::filesystem::path socketURL, Handler handler, QuickHandler quickHandler)
    : socketURL_(std::move(socketURL)),
      serving_(std::make_shared<Serving>(std::move(handler), std::move(quickHandler))),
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

    if (socketURL_.has_parent_path()) {
        if (auto error = platform::UnixSocket::createFolder(socketURL_.parent_path()))
            throw std::filesystem::filesystem_error("IPC socket folder not created: " + error->description(),
                                                    socketURL_.parent_path(),
                                                    std::error_code(error->errorNumber, std::generic_category()));
    }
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

void IPCSocketServer::cleanupStaleSocketIfNeeded([[maybe_unused]] const std::unique_lock<std::mutex>& lock) {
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
    std::vector<const platform::UnixSocket*> sockets;
    std::vector<std::size_t> connectionsReady;
    for (;;) {
        try {
            auto now = Clock::now();
            source.reader.dropExpired(now);
            if (source.listenerRestsUntil && *source.listenerRestsUntil <= now) source.listenerRestsUntil.reset();
            const bool watchListener = !source.listenerRestsUntil;

            // The listener first, when watched, then the connections being read.
            sockets.clear();
            if (watchListener) sockets.push_back(&source.listener);
            auto connections = source.reader.socketsToWatch();
            sockets.insert(sockets.end(), connections.begin(), connections.end());
            auto limit = source.reader.timeToNextEvent(now);
            if (!watchListener) {
                auto rest = std::chrono::ceil<std::chrono::milliseconds>(*source.listenerRestsUntil - now);
                limit = limit ? std::min(*limit, rest) : rest;
            }

            auto readiness = source.waiter.waitForAny(sockets, limit);
            if (!readiness) {
                platform::log(LogLevel::error, "IPC server stops accepting: " + readiness.error().description());
                break;
            }
            if (readiness->cancelled) break;
            bool listenerReady = false;
            connectionsReady.clear();
            for (std::size_t position : readiness->ready) {
                if (watchListener && position == 0)
                    listenerReady = true;
                else
                    connectionsReady.push_back(watchListener ? position - 1 : position);
            }
            Serving::dispatch(serving_, source.reader.readFrom(connectionsReady));
            if (listenerReady) acceptPendingConnections(source);
        } catch (const std::bad_alloc&) {
            // Nothing was lost but the pass; the backlog rests a while so that a
            // shortage that lasts does not keep this thread busy.
            platform::log(LogLevel::error, "IPC accept loop ran out of memory; new connections wait a moment");
            source.listenerRestsUntil = Clock::now() + acceptBackOff;
        }
    }
    // Connections already accepted are still read and served.
    if (!source.reader.empty()) {
        auto leftovers = std::make_shared<IPCRequestReader>(std::move(source.reader));
        serving_->queue->async([serving = serving_, leftovers] { Serving::finishReading(serving, *leftovers); });
    }
}

void IPCSocketServer::acceptPendingConnections(AcceptSource& source) {
    SAYLOOM_ASSERT_ON(*acceptQueue_);
    // A pass that began before a stop still drains what is pending.
    if (source.waiter.isCancelled()) return;
    // Clients that reconnect as soon as they are answered could keep the
    // backlog from ever running dry; the connections being read get their
    // turn after a bounded number, and the wait reports the rest at once.
    for (int taken = 0; taken < acceptsPerPass; ++taken) {
        // The reader never waits on a peer: every receive takes what is there.
        auto client = source.listener.accept({.nonBlocking = true});
        if (!client) {
            const auto& error = client.error();
            if (error.wouldBlock()) return;                   // nothing more pending
            if (error.errorNumber == ECONNABORTED) continue;  // the peer gave up before it was taken
            const bool outOfDescriptors = error.errorNumber == EMFILE || error.errorNumber == ENFILE;
            // One line for an episode of failures, however long it lasts.
            if (!source.acceptFailing)
                platform::log(LogLevel::error,
                              "IPC accept failed: " + error.description() +
                                  (outOfDescriptors ? "; pending connections are closed unanswered until "
                                                      "descriptors are free again"
                                                    : ""));
            source.acceptFailing = true;
            if (outOfDescriptors) {
                // Closed at once, or poll would find it pending again and again.
                auto refused = source.waiter.refusePendingConnection(source.listener);
                if (refused && *refused) continue;
                if (refused) return;
            }
            source.listenerRestsUntil = Clock::now() + acceptBackOff;
            return;
        }
        if (source.acceptFailing) platform::log(LogLevel::info, "IPC accepting connections again");
        source.acceptFailing = false;
        if (!isOwnUsersPeer(*client, source.ownUserID)) continue;
        source.reader.add(std::move(*client), Clock::now());
        // A client sends its line right after connecting, so it is most often
        // there already: read now rather than after another wait.
        Serving::dispatch(serving_, source.reader.readNewest());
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

}  // namespace sayloom
