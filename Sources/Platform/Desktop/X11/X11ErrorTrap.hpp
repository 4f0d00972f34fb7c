#pragma once

#include <mutex>

#include <X11/Xlib.h>

namespace sayloom::platform {

/// Xlib reports a request that failed (a window that closed meanwhile, a key
/// another client has grabbed) and a connection that broke to two
/// process-wide handlers, whose defaults (or the toolkit's) end the process.
/// Every call of this folder's connections runs under this trap: it notes a
/// failed request instead, leaves a broken connection to the connection's own
/// exit handler, and puts the previous handlers back afterwards. Traps of all
/// connections share one recursive lock, since the handlers are process-wide.
/// Private to this folder: Xlib's header must not reach an interface.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    /// Waits for the server's answers; the error code of the last request
    /// that failed since the trap was set or last synced, 0 when none failed.
    int sync();

    /// Closes `display` with the handlers trapped: closing flushes what is
    /// queued, which fails on a broken connection.
    static void closeDisplay(Display* display);

private:
    Display* display_;
    std::lock_guard<std::recursive_mutex> lock_;
    XErrorHandler previous_ = nullptr;
    XIOErrorHandler previousIO_ = nullptr;
};

}  // namespace sayloom::platform
