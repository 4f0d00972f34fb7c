#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "Base/FileDescriptor.hpp"
#include "Base/UnixSocket.hpp"

namespace sayloom::platform {

/// Lets one thread sleep until a listening socket has connections to accept (or
/// any of several sockets has something to read), and any other thread end that
/// sleep for good with `cancel()`. The waiting thread takes no processor time
/// while it sleeps.
///
/// It also keeps one spare descriptor, so that a server out of descriptors can
/// still take a pending connection off its backlog and close it, instead of
/// finding it pending again and again.
///
/// When the system refuses the wake-up descriptor (logged once, at
/// construction) a waiter looks at the cancel flag every 100 ms instead.
class AcceptWaiter {
public:
    enum class Wake { connectionsPending, cancelled };

    AcceptWaiter();
    AcceptWaiter(const AcceptWaiter&) = delete;
    AcceptWaiter& operator=(const AcceptWaiter&) = delete;

    /// Returns `connectionsPending` when `listener` is readable (a connection
    /// waits, or the socket has an error that `accept` will report), and
    /// `cancelled` at once, and every time after, once `cancel()` was called.
    /// Interruptions are retried. Fails with `wait`. One waiting thread at a time.
    SocketResult<Wake> wait(const UnixSocket& listener);

    struct Readiness {
        /// `cancel()` was called; nothing else is reported then.
        bool cancelled = false;
        /// The positions, among the sockets given, of those with something to
        /// read, a connection to accept, an end of stream or an error to report.
        std::vector<std::size_t> ready;
    };
    /// Sleeps until one of `sockets` is ready, `cancel()` is called or `limit`
    /// passes (none: no limit). Returns with nothing ready when the limit
    /// passed (or, without a wake-up descriptor, after at most 100 ms). Fails
    /// with `wait`. One waiting thread at a time.
    SocketResult<Readiness> waitForAny(std::span<const UnixSocket* const> sockets,
                                       std::optional<std::chrono::milliseconds> limit);

    /// Ends the current wait and every later one. Safe on any thread, any number
    /// of times.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    /// For a listener whose `accept` failed for want of descriptors (EMFILE,
    /// ENFILE): frees the spare descriptor, takes one pending connection and
    /// closes it at once, then takes the spare again. True when one was closed,
    /// false when none was pending. Fails with `accept` when the spare is gone
    /// (another thread took the freed number first) or accept fails anyway. On
    /// the waiting thread only.
    SocketResult<bool> refusePendingConnection(UnixSocket& listener);

private:
    FileDescriptor wakeUp_;
    FileDescriptor spare_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace sayloom::platform
