#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "IPC/IPCProtocol.hpp"

namespace sayloom::test {

/// SIGPIPE at its default action, so a write that raises it ends the test program.
inline void keepDefaultSigpipe() { std::signal(SIGPIPE, SIG_DFL); }

/// The address of a socket at `path`, made here rather than by the code under test.
inline sockaddr_un rawAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

/// A socket connected to `path` without any of the client's help, or -1.
inline int rawConnect(const std::filesystem::path& path) {
    auto address = rawAddress(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // A guard against a hung test, never reached when things work: an answer
    // has no deadline once its request is read, and a loaded machine can
    // take half a minute to decode many large requests.
    timeval limit{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

/// Sends every byte it can; false when the peer stopped taking them.
inline bool rawSend(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

/// Everything the peer sends until it closes (a reset counts as a close).
inline std::string rawReadAll(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

/// Waits (bounded) until `done` holds; returns whether it did.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool pathExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

/// A socket file with nobody listening, as a crashed server leaves it.
inline void makeStaleSocket(const std::filesystem::path& path) {
    auto address = rawAddress(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
}

/// A gate that handlers wait on until the test opens it (bounded, so a failing
/// test cannot hang).
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

/// The handler the transport tests use: echoes the request's command and
/// parameters back under its id.
inline IPCResponse echo(const IPCRequest& request) {
    return IPCResponse::success(request.id, JSONValue(JSONValue::Object{
                                                {"command", std::string(rawValue(request.command))},
                                                {"params", JSONValue(request.params)},
                                            }));
}

}  // namespace sayloom::test
