#include "Base/PipeIO.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace sayloom::platform {

PipeReadStatus readPipeWithin(const FileDescriptor& pipe, Duration limit, std::string& into) {
    // poll() would pass over a negative descriptor and wait out the limit.
    if (!pipe.valid()) return PipeReadStatus::failed;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd entry{.fd = pipe.get(), .events = POLLIN, .revents = 0};
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return PipeReadStatus::failed;
        }
        if (ready == 0) return PipeReadStatus::timedOut;
        if (entry.revents & POLLNVAL) return PipeReadStatus::failed;
        char buffer[65536];
        ssize_t count = ::read(pipe.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return PipeReadStatus::failed;
        }
        if (count == 0) return PipeReadStatus::endOfFile;
        into.append(buffer, static_cast<std::size_t>(count));
        return PipeReadStatus::data;
    }
}

int writePipeBytes(const FileDescriptor& pipe, std::string_view bytes) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);

    int result = 0;
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(pipe.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }

    // A SIGPIPE that our own write raised is taken away before the mask is
    // restored; one that was pending before stays for its owner.
    if (result == EPIPE && !alreadyPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace sayloom::platform
