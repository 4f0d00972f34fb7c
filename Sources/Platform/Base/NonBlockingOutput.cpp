#include "Base/NonBlockingOutput.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "Base/PipeIO.hpp"

namespace sayloom::platform {

namespace {

std::int64_t writeOnce(int fd, std::string_view bytes) {
    for (;;) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) return n;
        if (errno != EINTR) return -errno;
    }
}

// What a non-blocking write's "nothing now" becomes: no bytes.
std::int64_t nothingWhenFull(std::int64_t written) {
    return written == -EAGAIN || written == -EWOULDBLOCK ? 0 : written;
}

}  // namespace

void NonBlockingOutput::follow() {
    struct stat st {};
    if (::fstat(stream_, &st) != 0) {
        followed_.reset();
        own_.reset();
        way_ = Way::closed;
        return;
    }
    const FileStatus now = toFileStatus(st);
    if (followed_ && followed_->isSameFile(now) && followed_->type == now.type) return;
    followed_ = now;
    own_.reset();
    pipe_ = S_ISFIFO(st.st_mode);
    if (S_ISSOCK(st.st_mode)) {
        way_ = Way::socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // A description of our own may be non-blocking without changing the
        // stream's. A FIFO without a reader refuses it (ENXIO): polled, it
        // then reports the reader gone.
        const std::string path = "/proc/self/fd/" + std::to_string(stream_);
        own_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        way_ = own_ ? Way::ownDescription : Way::polled;
    } else {
        way_ = Way::direct;
    }
}

std::int64_t NonBlockingOutput::writeSome(std::string_view bytes) {
    follow();
    switch (way_) {
        case Way::closed: return -EBADF;
        case Way::direct: return writeOnce(stream_, bytes);
        case Way::socket:
            for (;;) {
                const ssize_t n = ::send(stream_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n >= 0) return n;
                if (errno != EINTR) return nothingWhenFull(-errno);
            }
        case Way::ownDescription:
            return nothingWhenFull(pipe_ ? writeSomePipeBytes(own_.get(), bytes) : writeOnce(own_.get(), bytes));
        case Way::polled: {
            // Only where no description of our own could be opened: a write of
            // at most PIPE_BUF bytes into a pipe that has room takes them at
            // once, unless another process fills it in between.
            pollfd entry{.fd = stream_, .events = POLLOUT, .revents = 0};
            if (::poll(&entry, 1, 0) <= 0) return 0;
            if (entry.revents & (POLLERR | POLLHUP)) return -EPIPE;
            const auto part = bytes.substr(0, std::min<std::size_t>(bytes.size(), PIPE_BUF));
            return nothingWhenFull(pipe_ ? writeSomePipeBytes(stream_, part) : writeOnce(stream_, part));
        }
    }
    return -EBADF;
}

bool NonBlockingOutput::waitForRoom(Duration limit) {
    follow();
    if (way_ == Way::closed || way_ == Way::direct) return true;
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    pollfd entry{.fd = way_ == Way::ownDescription ? own_.get() : stream_, .events = POLLOUT, .revents = 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(milliseconds, 0, 1 << 30)));
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return true;
    }
}

}  // namespace sayloom::platform
