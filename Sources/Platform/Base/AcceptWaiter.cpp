#include "Base/AcceptWaiter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "Base/Log.hpp"

namespace sayloom::platform {

namespace {

FileDescriptor openSpare() { return FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

constexpr std::chrono::milliseconds fallbackInterval{100};

}  // namespace

AcceptWaiter::AcceptWaiter() : wakeUp_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), spare_(openSpare()) {
    if (!wakeUp_)
        log(LogLevel::warning,
            "eventfd() failed: " + systemErrorText(errno) + "; an accept loop looks for its stop every 100 ms");
    if (!spare_)
        log(LogLevel::warning, "No spare descriptor (" + systemErrorText(errno) +
                                   "); a server out of descriptors leaves pending connections waiting");
}

SocketResult<AcceptWaiter::Wake> AcceptWaiter::wait(const UnixSocket& listener) {
    const UnixSocket* sockets[] = {&listener};
    for (;;) {
        auto readiness = waitForAny(sockets, std::nullopt);
        if (!readiness) return readiness.error();
        if (readiness->cancelled) return Wake::cancelled;
        if (!readiness->ready.empty()) return Wake::connectionsPending;
    }
}

SocketResult<AcceptWaiter::Readiness> AcceptWaiter::waitForAny(std::span<const UnixSocket* const> sockets,
                                                               std::optional<std::chrono::milliseconds> limit) {
    Readiness out;
    if (cancelled_.load()) {
        out.cancelled = true;
        return out;
    }
    std::vector<pollfd> descriptors;
    descriptors.reserve(sockets.size() + 1);
    for (const UnixSocket* socket : sockets) descriptors.push_back({socket->nativeHandle(), POLLIN, 0});
    // The wake-up counter goes last, so that positions match the sockets given.
    if (wakeUp_) descriptors.push_back({wakeUp_.get(), POLLIN, 0});
    if (!wakeUp_) limit = std::min(limit.value_or(fallbackInterval), fallbackInterval);

    int timeout = -1;
    if (limit) timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit->count(), 0, INT_MAX));
    for (;;) {
        int ready = ::poll(descriptors.data(), descriptors.size(), timeout);
        if (ready >= 0) break;
        // An interrupted wait returns early, with nothing ready: the caller works
        // out what is left of its time.
        if (errno == EINTR) return out;
        return SocketError{SocketError::Operation::wait, errno};
    }
    if (cancelled_.load()) {
        out.cancelled = true;
        return out;
    }
    for (std::size_t i = 0; i < sockets.size(); ++i)
        if (descriptors[i].revents != 0) out.ready.push_back(i);
    return out;
}

void AcceptWaiter::cancel() {
    cancelled_.store(true);
    if (!wakeUp_) return;
    // The counter stays readable from now on, so no later wait sleeps either. A
    // failed write (the counter full) leaves it readable as well.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeUp_.get(), &one, sizeof one);
}

SocketResult<bool> AcceptWaiter::refusePendingConnection(UnixSocket& listener) {
    if (!spare_) spare_ = openSpare();
    if (!spare_) return SocketError{SocketError::Operation::accept, EMFILE};
    spare_.reset();
    SocketResult<bool> outcome = false;
    {
        auto connection = listener.accept();
        if (connection)
            outcome = true;
        else if (!connection.error().wouldBlock())
            outcome = connection.error();
    }  // the connection, if one came, is closed here, before the spare is taken again
    spare_ = openSpare();
    return outcome;
}

}  // namespace sayloom::platform
