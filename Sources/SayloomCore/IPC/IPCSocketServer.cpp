#include "IPC/IPCSocketServer.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "Base/AtomicFile.hpp"
#include "Base/UserDefaults.hpp"

namespace sayloom {

namespace {

std::string errorText(int error) { return platform::systemErrorText(error); }

std::string queueLabel(const char* suffix) { return std::string(platform::UserDefaults::applicationDomain) + suffix; }

}  // namespace

/// Watches the listening descriptor from a task on the accept queue and runs an
/// accept pass each time connections are pending, until cancelled. The clean-up
/// (close the descriptor, remove the socket file) is queued behind that task, so
/// it never runs while an accept pass uses the descriptor.
class IPCSocketServer::AcceptSource {
public:
    AcceptSource(int listenFD, std::string path, dev_t device, ino_t inode)
        : listenFD_(listenFD),
          wakeFD_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          path_(std::move(path)),
          device_(device),
          inode_(inode) {}

    ~AcceptSource() {
        if (wakeFD_ >= 0) ::close(wakeFD_);
    }

    AcceptSource(const AcceptSource&) = delete;
    AcceptSource& operator=(const AcceptSource&) = delete;

    void run(const std::function<void()>& acceptPass) {
        while (!cancelled_.load()) {
            pollfd fds[2] = {{listenFD_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
            nfds_t count = wakeFD_ >= 0 ? 2 : 1;
            // Without a wake descriptor, look at the cancel flag now and then.
            int r = ::poll(fds, count, wakeFD_ >= 0 ? -1 : 100);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (cancelled_.load()) return;
            if (fds[0].revents != 0) acceptPass();
        }
    }

    void cancel() {
        cancelled_.store(true);
        if (wakeFD_ >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wakeFD_, &one, sizeof one);
        }
    }

    /// Removes the socket file only while it is still the one this server bound,
    /// so a server started meanwhile on the same path keeps its socket; then
    /// closes the descriptor.
    void cleanUp() {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_)
            ::unlink(path_.c_str());
        ::close(listenFD_);
    }

private:
    int listenFD_;
    int wakeFD_;
    std::string path_;
    dev_t device_;
    ino_t inode_;
    std::atomic<bool> cancelled_{false};
};

IPCSocketServer::IPCSocketServer(std::filesystem::path socketURL, Handler handler)
    : socketURL_(std::move(socketURL)),
      sharedHandler_(std::make_shared<const Handler>(std::move(handler))),
      clientQueue_(std::make_shared<platform::ElasticQueue>(queueLabel(".ipc-clients"))),
      acceptQueue_(std::make_unique<platform::DispatchQueue>(queueLabel(".ipc-accept"))) {}

IPCSocketServer::~IPCSocketServer() {
    stop();
    // Runs the queued clean-up and joins the accept thread before the members go.
    acceptQueue_.reset();
}

void IPCSocketServer::start() {
    if (isListening_.load()) return;
    {
        // A stop's clean-up runs later on the accept queue; starting before it ran
        // would meet the old descriptor still listening on the path.
        std::unique_lock lock(cleanupMutex_);
        cleanupDone_.wait(lock, [this] { return pendingCleanups_ == 0; });
    }

    std::lock_guard lock(stateLock_);
    if (isListening_.load()) return;

    const std::string path = socketURL_.string();
    if (socketURL_.has_parent_path()) std::filesystem::create_directories(socketURL_.parent_path());

    cleanupStaleSocketIfNeeded();

    auto address = IPCProtocol::makeUnixSocketAddress(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw IPCError::socketIOFailed("socket() failed: " + errorText(errno));
    // Linux has no per-socket no-SIGPIPE option: every write on our sockets goes
    // through send() with MSG_NOSIGNAL instead.

    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
        auto text = errorText(errno);
        ::close(fd);
        throw IPCError::socketIOFailed("bind() failed: " + text);
    }
    if (::chmod(path.c_str(), IPCProtocol::socketPermissions) != 0) {
        auto text = errorText(errno);
        ::close(fd);
        ::unlink(path.c_str());
        throw IPCError::permissionSetupFailed("chmod(0600) failed: " + text);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != IPCProtocol::socketPermissions) {
        ::close(fd);
        ::unlink(path.c_str());
        throw IPCError::permissionSetupFailed("stat() verification failed after chmod(0600)");
    }
    if (::listen(fd, listenBacklog) != 0) {
        auto text = errorText(errno);
        ::close(fd);
        ::unlink(path.c_str());
        throw IPCError::socketIOFailed("listen() failed: " + text);
    }
    if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    auto source = std::make_shared<AcceptSource>(fd, path, st.st_dev, st.st_ino);
    listenFD_ = fd;
    acceptSource_ = source;
    isListening_.store(true);
    // The accept queue is joined before this server's members go, so the pass may
    // use `this`.
    acceptQueue_->async([this, source] { source->run([this] { acceptPendingConnections(); }); });
}

void IPCSocketServer::stop() {
    std::shared_ptr<AcceptSource> source;
    {
        std::lock_guard lock(stateLock_);
        if (!isListening_.load()) return;
        isListening_.store(false);
        source = std::move(acceptSource_);
        acceptSource_.reset();
        listenFD_ = -1;
    }
    {
        std::lock_guard lock(cleanupMutex_);
        ++pendingCleanups_;
    }
    source->cancel();
    acceptQueue_->async([this, source] {
        source->cleanUp();
        {
            std::lock_guard lock(cleanupMutex_);
            --pendingCleanups_;
        }
        cleanupDone_.notify_all();
    });
}

void IPCSocketServer::cleanupStaleSocketIfNeeded() {
    const std::string path = socketURL_.string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    // Anything but a socket (a file, a folder, a symbolic link) is not ours to
    // remove or follow.
    if (!S_ISSOCK(st.st_mode)) throw IPCError::nonSocketFileExists(path);

    if (path.size() <= IPCProtocol::maxSocketPathBytes) {
        auto address = IPCProtocol::makeUnixSocketAddress(path);
        // Non-blocking, so a live server whose backlog is full answers "would
        // block" (in use) instead of holding this start up.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe >= 0) {
            int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&address.address), address.length);
            int error = errno;
            ::close(probe);
            if (r == 0 || error == EAGAIN) throw IPCError::addressInUse(path);
        }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw IPCError::socketIOFailed("unlink() stale socket failed: " + errorText(errno));
}

void IPCSocketServer::acceptPendingConnections() {
    int fd;
    {
        std::lock_guard lock(stateLock_);
        fd = listenFD_;
    }
    if (fd == -1) return;
    for (;;) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            return;  // no more pending (would block), or a failure the next pass may not meet
        }
        if (int flags = ::fcntl(client, F_GETFL); flags >= 0 && (flags & O_NONBLOCK))
            ::fcntl(client, F_SETFL, flags & ~O_NONBLOCK);
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(clientTimeoutSeconds);
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The work holds the handler, not the server: a server destroyed meanwhile
        // does not cut the connection short.
        clientQueue_->async([client, handler = sharedHandler_] { handleClientConnection(client, *handler); });
    }
}

void IPCSocketServer::handleClientConnection(int clientFD, const Handler& handler) {
    std::optional<std::string> line;
    try {
        line = IPCProtocol::readNDJSONLine(clientFD, IPCProtocol::maxMessageBytes);
    } catch (const IPCError&) {
        ::close(clientFD);  // silence past the time limit, a reset, or a line over the limit
        return;
    }
    if (!line) {
        ::close(clientFD);  // closed without sending, such as a reachability probe
        return;
    }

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
            // the connection closed rather than the process ended.
            ::close(clientFD);
            return;
        }
    }

    std::string bytes;
    try {
        bytes = IPCProtocol::encodeNDJSONLine(response);
    } catch (const std::exception&) {
        ::close(clientFD);  // not encodable (a number that is not finite): no answer
        return;
    }
    try {
        IPCProtocol::writeAll(bytes, clientFD);
    } catch (const IPCError&) {
        // The peer went away or stopped reading; nothing to tell anyone.
    }
    ::close(clientFD);
}

}  // namespace sayloom
