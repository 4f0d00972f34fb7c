/*
 * Reads from a pipe under a time limit and writes to one without letting a vanished reader end the
 * process. The read side loops over poll and read until it has data, end of file, a timeout or an
 * error. Both writers create a PipeSignalHeld first, report a failing errno to it, and rely on its
 * destructor to clean up the signal on every return.
 */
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
    // Fixed once, so that retries after an interruption use up the same limit instead of starting
    // it again.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and a timeout
        // before the deadline. The clamp below matters because poll takes a negative timeout as
        // endless.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd entry{.fd = pipe.get(), .events = POLLIN, .revents = 0};
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return PipeReadStatus::failed;
        }
        if (ready == 0) return PipeReadStatus::timedOut;
        // A hang-up is not handled here: read still delivers what the pipe holds, and then returns
        // 0 for end of file.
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

namespace {

// Holds SIGPIPE back for this thread while it lives. A SIGPIPE that a write
// made meanwhile is taken away before the mask is restored (the writer says
// so); one that was pending before stays for its owner.
class PipeSignalHeld {
public:
    PipeSignalHeld() {
        sigemptyset(&pipeSignal_);
        sigaddset(&pipeSignal_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_);
    }
    ~PipeSignalHeld() {
        // Runs while the signal is still blocked, since unblocking first would deliver it. The
        // zero timeout makes sigtimedwait return at once if nothing is pending.
        if (raised_ && !alreadyPending_) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipeSignal_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

    /// A write failed with `error`: EPIPE raised the signal.
    void wroteWith(int error) { raised_ = raised_ || error == EPIPE; }

private:
    sigset_t pipeSignal_;
    sigset_t previous_;
    bool alreadyPending_ = false;
    bool raised_ = false;
};

}  // namespace

int writePipeBytes(const FileDescriptor& pipe, std::string_view bytes) {
    PipeSignalHeld held;
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(pipe.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before anything else runs, because later calls, those in the destructor of
            // held included, may change errno.
            const int error = errno;
            held.wroteWith(error);
            return error;
        }
        // A write may take only a part: of 100000 bytes, if 65536 go first, the next round offers
        // the remaining 34464.
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

std::int64_t writeSomePipeBytes(int pipe, std::string_view bytes) {
    PipeSignalHeld held;
    for (;;) {
        const ssize_t n = ::write(pipe, bytes.data(), bytes.size());
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        const int error = errno;
        held.wroteWith(error);
        // Negated so that the sign tells an error from a count; a full non-blocking pipe gives
        // -EAGAIN here, without a retry.
        return -error;
    }
}

}  // namespace sayloom::platform
