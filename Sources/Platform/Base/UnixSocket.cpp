/*
 * Wraps Linux local stream sockets so that each system call turns into either a value or a
 * `SocketError` holding the operation and errno. A server goes through `create`, `bind`,
 * optionally `setFileMode`, then `listen` and `accept`; a client through `create` and `connect`;
 * after that both sides use the same send and receive calls. `ReceiveBuffer` gathers incoming
 * bytes across calls: the caller makes room with `reserve`, and `receive` appends into that room
 * without growing it. Its capacity alone tells whether its memory came from the allocator or from
 * a mapping.
 */
#include "Base/UnixSocket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sayloom::platform {

static_assert(UnixSocket::maxPathBytes == sizeof(sockaddr_un::sun_path) - 1,
              "the longest path is the address field less its terminating zero");

namespace {

constexpr std::string_view callName(SocketError::Operation operation) {
    using Operation = SocketError::Operation;
    switch (operation) {
        case Operation::create: return "socket()";
        case Operation::bind: return "bind()";
        case Operation::setMode: return "chmod()";
        case Operation::verifyMode: return "lstat()";
        case Operation::listen: return "listen()";
        case Operation::accept: return "accept()";
        case Operation::connect: return "connect()";
        case Operation::send: return "send()";
        case Operation::receive: return "recv()";
        case Operation::setOption: return "setsockopt()";
        case Operation::wait: return "poll()";
        case Operation::peerCredentials: return "getsockopt(SO_PEERCRED)";
        case Operation::createFolder: return "mkdir()";
    }
    return "socket call";
}

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// Gives nothing for a path that does not fit, which callers report as ENAMETOOLONG. The
// terminating zero is not copied but comes from the zeroed structure, and the length counts it:
// "/tmp/s" gives 2 bytes for the family, 6 for the path and 1 for the zero, 9 in all.
std::optional<SocketAddress> makeAddress(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.size() > UnixSocket::maxPathBytes) return std::nullopt;
    SocketAddress out;
    out.address.sun_family = AF_UNIX;
    std::memcpy(out.address.sun_path, text.data(), text.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return out;
}

// Reads errno as it stands, so it has to be called before anything else that could change it.
SocketError failure(SocketError::Operation operation) { return SocketError{operation, errno}; }

timeval toTimeval(std::chrono::microseconds limit) {
    if (limit <= std::chrono::microseconds::zero()) return timeval{};  // zero: the kernel's "no limit"
    timeval out{};
    // The kernel wants the microseconds part below one million: 1,500,000 µs becomes 1 s and
    // 500,000 µs.
    out.tv_sec = static_cast<time_t>(limit.count() / 1000000);
    out.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
    return out;
}

}  // namespace

// POSIX lets the two numbers differ, so both are tested. The `sendAll` with a deadline reports
// EAGAIN itself to be recognised here.
bool SocketError::wouldBlock() const { return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK; }

std::string SocketError::description() const {
    std::string text(callName(operation));
    // Zero comes from `setFileMode`, when every call succeeded but the bits read back were not the
    // ones set.
    if (errorNumber == 0) return text + " gave an unexpected result";
    return text + " failed: " + systemErrorText(errorNumber);
}

SocketResult<UnixSocket> UnixSocket::create(const Options& options) {
    // Asking for close-on-exec in the call itself leaves no moment in which another thread could
    // fork and exec with the descriptor still inheritable.
    int type = SOCK_STREAM | SOCK_CLOEXEC | (options.nonBlocking ? SOCK_NONBLOCK : 0);
    FileDescriptor descriptor(::socket(AF_UNIX, type, 0));
    if (!descriptor) return failure(SocketError::Operation::create);
    return UnixSocket(std::move(descriptor));
}

SocketResult<std::pair<UnixSocket, UnixSocket>> UnixSocket::pair() {
    int descriptors[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors) != 0)
        return failure(SocketError::Operation::create);
    return std::pair(UnixSocket(FileDescriptor(descriptors[0])), UnixSocket(FileDescriptor(descriptors[1])));
}

std::optional<SocketError> UnixSocket::bind(const std::filesystem::path& path) {
    auto address = makeAddress(path);
    if (!address) return SocketError{SocketError::Operation::bind, ENAMETOOLONG};
    if (::bind(descriptor_.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0)
        return failure(SocketError::Operation::bind);
    // Kept only after success, because `setFileMode` works on this path and must not touch a file
    // that this socket did not create.
    boundPath_ = path;
    return std::nullopt;
}

SocketResult<FileStatus> UnixSocket::setFileMode(unsigned mode) {
    if (::chmod(boundPath_.c_str(), static_cast<mode_t>(mode)) != 0) return failure(SocketError::Operation::setMode);
    auto status = linkStatus(boundPath_);
    if (!status) return failure(SocketError::Operation::verifyMode);
    // The mask drops bits of `mode` that are not permission bits, which would otherwise never
    // match.
    if (status->permissions != (mode & 07777)) return SocketError{SocketError::Operation::verifyMode, 0};
    return *status;
}

std::optional<SocketError> UnixSocket::listen(int backlog) {
    if (::listen(descriptor_.get(), backlog) != 0) return failure(SocketError::Operation::listen);
    return std::nullopt;
}

std::optional<SocketError> UnixSocket::setNonBlocking(bool nonBlocking) {
    int flags = ::fcntl(descriptor_.get(), F_GETFL);
    if (flags < 0) return failure(SocketError::Operation::setOption);
    // Changes this one flag and keeps the others, since F_SETFL replaces the whole set. The second
    // call is skipped when the socket is already in the wanted mode.
    int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(descriptor_.get(), F_SETFL, wanted) != 0)
        return failure(SocketError::Operation::setOption);
    return std::nullopt;
}

SocketResult<UnixSocket> UnixSocket::accept() { return accept(Options{}); }

SocketResult<UnixSocket> UnixSocket::accept(const Options& options) {
    // accept4 gives the new socket its own flags: closed on exec, and blocking
    // unless asked otherwise.
    const int flags = SOCK_CLOEXEC | (options.nonBlocking ? SOCK_NONBLOCK : 0);
    for (;;) {
        FileDescriptor client(::accept4(descriptor_.get(), nullptr, nullptr, flags));
        if (client) return UnixSocket(std::move(client));
        if (errno != EINTR) return failure(SocketError::Operation::accept);
    }
}

std::optional<SocketError> UnixSocket::connect(const std::filesystem::path& path) {
    auto address = makeAddress(path);
    if (!address) return SocketError{SocketError::Operation::connect, ENAMETOOLONG};
    // A connect interrupted by a signal goes on in the kernel; it is not
    // started again (that would fail with EALREADY), it fails here.
    if (::connect(descriptor_.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0)
        return failure(SocketError::Operation::connect);
    return std::nullopt;
}

SocketResult<bool> UnixSocket::probeListening(const std::filesystem::path& path) {
    // Non-blocking, so that a live server whose backlog is full answers "would
    // block" at once instead of holding the caller up.
    auto probe = create({.nonBlocking = true});
    if (!probe) return probe.error();
    auto error = probe->connect(path);
    if (!error) return true;
    // The one connect error passed on, since such a path could never be probed.
    if (error->errorNumber == ENAMETOOLONG) return *error;
    // A full backlog shows up as "would block", which means a live server. Every other error
    // counts as no server, for example ECONNREFUSED from a socket file left behind by a process
    // that has ended.
    return error->wouldBlock();
}

std::optional<SocketError> UnixSocket::setTimeLimits(const TimeLimits& limits) {
    timeval receive = toTimeval(limits.receive);
    timeval send = toTimeval(limits.send);
    // The two limits are set one after the other: if the second call fails, the new receive limit
    // stays in force.
    if (::setsockopt(descriptor_.get(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) != 0 ||
        ::setsockopt(descriptor_.get(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) != 0)
        return failure(SocketError::Operation::setOption);
    return std::nullopt;
}

// On failure the peer may already have received a part of the bytes, and how many is not told, so
// a caller cannot simply send the same message again on this connection. Empty input succeeds
// without a system call.
std::optional<SocketError> UnixSocket::sendAll(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Linux has no per-socket no-SIGPIPE option: each send asks for it.
        ssize_t n = ::send(descriptor_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(SocketError::Operation::send);
        }
        sent += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// Tries to send first and looks at the clock only when the socket has no room, so bytes that fit
// at once go out even if the deadline has already passed.
std::optional<SocketError> UnixSocket::sendAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Never blocks in send itself: the waiting happens in poll, bounded by
        // what is left of the time.
        ssize_t n = ::send(descriptor_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failure(SocketError::Operation::send);
        // Rounded up, because 0.4 ms cut down to 0 would count as expired before the deadline is
        // reached.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // No call gave this error; EAGAIN is chosen so that `wouldBlock()` is true, as when a send
        // limit runs out.
        if (left <= std::chrono::milliseconds::zero()) return SocketError{SocketError::Operation::send, EAGAIN};
        pollfd wanted{descriptor_.get(), POLLOUT, 0};
        // `poll` takes an int. A longer wait is cut to INT32_MAX milliseconds, and the loop then
        // works out the rest anew.
        int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT32_MAX));
        // Room, a timeout, a signal and a hang-up all lead back to the send, which makes progress,
        // reports the peer's error or comes to the deadline check again.
        if (::poll(&wanted, 1, timeout) < 0 && errno != EINTR) return failure(SocketError::Operation::wait);
    }
    return std::nullopt;
}

SocketResult<std::size_t> UnixSocket::sendSome(std::string_view bytes) {
    for (;;) {
        ssize_t n = ::send(descriptor_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return failure(SocketError::Operation::send);
    }
}

SocketResult<unsigned> UnixSocket::peerUserID() const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(descriptor_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return failure(SocketError::Operation::peerCredentials);
    return static_cast<unsigned>(credentials.uid);
}

// Goes down the path one part at a time: for "/run/a/b" it tries "/", "/run", "/run/a" and
// "/run/a/b", and EEXIST is the normal answer for those already there. Folders made before a
// failure stay.
std::optional<SocketError> UnixSocket::createFolder(const std::filesystem::path& folder) {
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) == 0) {
            // The umask may only take bits away; owner-only it is, exactly.
            if (::chmod(made.c_str(), 0700) != 0) return failure(SocketError::Operation::createFolder);
            continue;
        }
        if (errno != EEXIST) return failure(SocketError::Operation::createFolder);
        // EEXIST does not say what exists, so a plain file in the way has to be told apart from a
        // folder.
        auto status = fileStatus(made);
        if (!status) return failure(SocketError::Operation::createFolder);
        if (status->type != FileStatus::Type::directory)
            return SocketError{SocketError::Operation::createFolder, ENOTDIR};
    }
    return std::nullopt;
}

SocketResult<std::size_t> UnixSocket::receive(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::recv(descriptor_.get(), buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return failure(SocketError::Operation::receive);
    }
}

// ---- ReceiveBuffer ---------------------------------------------------------------

namespace {

// Rounds up to a multiple of the page size: with pages of 4096 bytes, 5000 becomes 8192 and 4096
// stays. The size is asked of the system once and then kept.
std::size_t wholePages(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

// Leaves the other buffer empty, so its destructor has nothing to free and the memory keeps a
// single owner.
ReceiveBuffer::ReceiveBuffer(ReceiveBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ReceiveBuffer& ReceiveBuffer::operator=(ReceiveBuffer&& other) noexcept {
    // Without this test, assigning a buffer to itself would release the very bytes it is to keep.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

// Keeps the rule that `release` depends on: capacity above `heapBytes` means mapped pages,
// anything else the allocator. With 4096-byte pages, `reserve(60000)` takes 61440 bytes from the
// allocator, `reserve(70000)` then moves the contents to a mapping of 73728, and `reserve(100000)`
// enlarges that mapping to 102400. Growing can move the bytes, so views taken earlier must not be
// used afterwards.
bool ReceiveBuffer::reserve(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    const std::size_t capacity = wholePages(bytes);
    if (capacity <= heapBytes) {
        // Mapping and unmapping a few pages for every small request costs page
        // faults and, in a process of many threads, TLB shootdowns.
        void* grown = std::realloc(data_, capacity);
        // A failed `realloc` leaves the old block valid, so the members still describe it.
        if (!grown) return false;
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
        return true;
    }
    void* grown = nullptr;
    if (data_ && capacity_ > heapBytes) {
        // Growing moves the pages rather than copying the bytes.
        grown = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    } else {
        grown = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown != MAP_FAILED && data_) {
            // Only the bytes received are copied, not the whole old capacity, and the old block is
            // freed only once the new mapping exists.
            std::memcpy(grown, data_, size_);
            std::free(data_);
        }
    }
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
}

void ReceiveBuffer::truncate(std::size_t bytes) { size_ = std::min(size_, bytes); }

void ReceiveBuffer::release() {
    // Must be decided before `capacity_` is cleared, as memory from one source cannot be given
    // back to the other.
    if (data_ && capacity_ > heapBytes)
        ::munmap(data_, capacity_);
    else
        std::free(data_);
    // The cleared members let the buffer be reserved again and make a second release, such as the
    // destructor's, do nothing.
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

// Writes behind the bytes already held, so repeated calls build up one message. With 4096 bytes of
// capacity, 4000 held and `most` at 500, it asks for 96. Call `reserve` first: a full buffer asks
// for 0 bytes and gets 0, which looks just like the end of the stream.
SocketResult<std::size_t> UnixSocket::receive(ReceiveBuffer& buffer, std::size_t most) {
    auto received =
        receive(std::span<char>(buffer.data_ + buffer.size_, std::min(most, buffer.capacity_ - buffer.size_)));
    // A failed receive leaves the size alone, so the bytes gathered so far stay usable for another
    // try.
    if (received) buffer.size_ += *received;
    return received;
}

}  // namespace sayloom::platform
