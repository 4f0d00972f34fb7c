#include "Base/AcceptWaiter.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Base/Log.hpp"

namespace sayloom::platform {

AcceptWaiter::AcceptWaiter() : wakeUp_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wakeUp_)
        log(LogLevel::warning,
            "eventfd() failed: " + systemErrorText(errno) + "; an accept loop looks for its stop every 100 ms");
}

SocketResult<AcceptWaiter::Wake> AcceptWaiter::wait(const UnixSocket& listener) {
    for (;;) {
        if (cancelled_.load()) return Wake::cancelled;
        pollfd descriptors[2] = {{listener.nativeHandle(), POLLIN, 0}, {wakeUp_.get(), POLLIN, 0}};
        nfds_t count = wakeUp_ ? 2 : 1;
        int ready = ::poll(descriptors, count, wakeUp_ ? -1 : 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return SocketError{SocketError::Operation::wait, errno};
        }
        if (cancelled_.load()) return Wake::cancelled;
        if (descriptors[0].revents != 0) return Wake::connectionsPending;
    }
}

void AcceptWaiter::cancel() {
    cancelled_.store(true);
    if (!wakeUp_) return;
    // The counter stays readable from now on, so no later wait sleeps either. A
    // failed write (the counter full) leaves it readable as well.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeUp_.get(), &one, sizeof one);
}

}  // namespace sayloom::platform
