#pragma once

#include <atomic>

#include "Base/FileDescriptor.hpp"
#include "Base/UnixSocket.hpp"

namespace sayloom::platform {

/// Lets one thread sleep until a listening socket has connections to accept,
/// and any other thread end that sleep for good with `cancel()`. The waiting
/// thread takes no processor time while it sleeps.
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
    /// Ends the current wait and every later one. Safe on any thread, any number
    /// of times.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

private:
    FileDescriptor wakeUp_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace sayloom::platform
