#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "Base/FileDescriptor.hpp"
#include "Base/FileIO.hpp"

namespace sayloom::platform {

/// Why a socket call failed: the operation and the system's error number, so
/// that callers can tell the cases apart and word them in their own texts.
struct SocketError {
    enum class Operation {
        create,      // socket() or socketpair()
        bind,        // bind(); ENAMETOOLONG for a path the system cannot hold
        setMode,     // chmod() of the bound socket file
        verifyMode,  // reading the socket file's mode back (0: it differs from the one set)
        listen,
        accept,
        connect,  // ENAMETOOLONG for a path the system cannot hold
        send,
        receive,
        setOption,        // a time limit or the blocking mode
        wait,             // waiting for pending connections or for room to send
        peerCredentials,  // asking who the peer is
        createFolder,     // mkdir() of a folder for a socket (ENOTDIR: something else is there)
    };
    Operation operation;
    /// The failing call's errno; 0 where no call failed.
    int errorNumber = 0;

    /// Nothing to take yet on a non-blocking socket, or a time limit ran out.
    bool wouldBlock() const;
    /// For log lines: the call ("bind()") and the system's text for the error.
    std::string description() const;

    friend bool operator==(const SocketError&, const SocketError&) = default;
};

/// The value of a socket call, or why it failed.
template <typename T>
class SocketResult {
public:
    SocketResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    SocketResult(SocketError error) : state_(std::in_place_index<1>, error) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    /// Only when `ok()`.
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    /// Only when not `ok()`.
    const SocketError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, SocketError> state_;
};

/// Bytes received from a socket. Up to `heapBytes` they come from the
/// allocator, which hands the same few blocks round again without asking the
/// system; beyond that the buffer moves to pages of its own, taken from the
/// system as it grows and given back the moment it is released or goes, so
/// that a burst of large requests leaves nothing resident behind (the
/// allocator would keep freed blocks for itself). Move-only; not safe to use
/// from several threads at once.
class ReceiveBuffer {
public:
    /// The largest capacity held in the allocator's memory.
    static constexpr std::size_t heapBytes = 64 * 1024;

    ReceiveBuffer() = default;
    ~ReceiveBuffer() { release(); }
    ReceiveBuffer(ReceiveBuffer&& other) noexcept;
    ReceiveBuffer& operator=(ReceiveBuffer&& other) noexcept;
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /// What it holds now without growing: whole pages.
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_, size_}; }

    /// Room for at least `bytes` in all, in whole pages; the bytes held stay.
    /// False, with nothing changed, when the system has no memory to give.
    bool reserve(std::size_t bytes);
    /// Keeps the first `bytes` (no more than it holds).
    void truncate(std::size_t bytes);
    /// Drops the bytes and gives the pages back.
    void release();

private:
    friend class UnixSocket;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

/// One local stream socket (AF_UNIX), owned: closed when the object goes, never
/// by hand. Every descriptor it makes is closed on exec. Calls that block (a
/// connect to a full backlog, a receive, a send into a full buffer) wait at most
/// the time limits set on the socket. Writes never raise SIGPIPE.
///
/// Not safe to use from several threads at once; a socket may move between
/// threads. Failures come back as `SocketError`, nothing is logged here.
class UnixSocket {
public:
    /// The longest socket path in bytes that the system can hold.
    static constexpr std::size_t maxPathBytes = 107;

    struct Options {
        /// Accept, connect, send and receive return `wouldBlock()` instead of waiting.
        bool nonBlocking = false;
    };
    /// A new socket, neither bound nor connected. Fails with `create`.
    static SocketResult<UnixSocket> create(const Options& options);
    static SocketResult<UnixSocket> create() { return create(Options{}); }
    /// Two sockets connected to each other. Fails with `create`.
    static SocketResult<std::pair<UnixSocket, UnixSocket>> pair();

    /// Holds no socket.
    UnixSocket() = default;
    /// Takes over a descriptor that is already a local stream socket (one that
    /// came from elsewhere, such as a test's own `accept`).
    explicit UnixSocket(FileDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
    UnixSocket(UnixSocket&&) noexcept = default;
    UnixSocket& operator=(UnixSocket&&) noexcept = default;

    bool valid() const { return descriptor_.valid(); }
    /// The descriptor, still owned by this object (for tests and `AcceptWaiter`).
    int nativeHandle() const { return descriptor_.get(); }
    /// The path given to the last successful `bind`; empty before.
    const std::filesystem::path& boundPath() const { return boundPath_; }

    /// Creates the socket file at `path`. Fails with `bind`: EADDRINUSE when
    /// anything is there already (nothing is replaced), ENAMETOOLONG for a path
    /// over `maxPathBytes`.
    std::optional<SocketError> bind(const std::filesystem::path& path);
    /// Sets the permission bits of the bound socket file, then reads the file
    /// back without following links and checks them. Gives the status read
    /// (its device and inode tell this file from one that later takes the
    /// path). Fails with `setMode` (chmod's error) or `verifyMode` (the read's
    /// error, or 0 when the bits read back differ). Removes nothing on failure.
    SocketResult<FileStatus> setFileMode(unsigned mode);
    /// Fails with `listen`.
    std::optional<SocketError> listen(int backlog);
    /// Switches the socket between waiting and `wouldBlock()`. Fails with `setOption`.
    std::optional<SocketError> setNonBlocking(bool nonBlocking);
    /// The next pending connection, blocking unless `options` say otherwise
    /// (set in the same call, at no extra cost). On a non-blocking listener
    /// with nothing pending fails with `wouldBlock()`; otherwise with `accept`.
    /// Interrupted calls are retried.
    SocketResult<UnixSocket> accept(const Options& options);
    SocketResult<UnixSocket> accept();

    /// Connects to the socket at `path`, waiting at most the send time limit when
    /// the server's backlog is full. Fails with `connect`: ENOENT when nothing is
    /// at the path, ECONNREFUSED when nobody listens or the file is no socket,
    /// ENAMETOOLONG for a path over `maxPathBytes`.
    std::optional<SocketError> connect(const std::filesystem::path& path);
    /// Whether a server accepts connections at `path` right now, asked without
    /// waiting: a connection made or a full backlog mean yes, a refusal or a
    /// missing file no. The probe sends nothing and closes at once. Fails only
    /// when no probe can be made (`create`, or `connect` with ENAMETOOLONG).
    static SocketResult<bool> probeListening(const std::filesystem::path& path);

    struct TimeLimits {
        /// Zero or less: no limit.
        std::chrono::microseconds receive{0};
        std::chrono::microseconds send{0};
    };
    /// Bounds every later blocking call on this socket (each call on its own).
    /// Fails with `setOption`.
    std::optional<SocketError> setTimeLimits(const TimeLimits& limits);

    /// Sends every byte, calling again after short or interrupted sends. A peer
    /// that went away gives EPIPE, never SIGPIPE. Fails with `send`
    /// (`wouldBlock()` when the send limit ran out).
    std::optional<SocketError> sendAll(std::string_view bytes);
    /// The same, but done by `deadline` in all: a peer that takes the bytes
    /// slowly cannot stretch the time, however often it takes a few. Works on a
    /// blocking and a non-blocking socket alike and ignores the send limit. Fails
    /// with `send` (`wouldBlock()` when the deadline passed first) or `wait`.
    std::optional<SocketError> sendAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    /// Sends what the socket takes right now, without waiting, on a blocking
    /// socket too; gives how many bytes that was. A peer that went away gives
    /// EPIPE, never SIGPIPE. Fails with `send` (`wouldBlock()` when nothing fits).
    SocketResult<std::size_t> sendSome(std::string_view bytes);
    /// Up to `buffer.size()` bytes as they arrive; 0 at the end of the stream.
    /// Interrupted calls are retried. Fails with `receive` (`wouldBlock()` when
    /// the receive limit ran out).
    SocketResult<std::size_t> receive(std::span<char> buffer);
    /// Appends up to `most` bytes as they arrive, no more than `buffer` has
    /// room for; 0 at the end of the stream (or without room). As `receive`
    /// otherwise.
    SocketResult<std::size_t> receive(ReceiveBuffer& buffer, std::size_t most);

    /// The effective user id of the process at the other end: for a connection
    /// accepted from a listener, the one that connected; for a connected client,
    /// the one that set the listener up. The system records it when the
    /// connection is made, so the peer cannot change it later. Fails with
    /// `peerCredentials`.
    SocketResult<unsigned> peerUserID() const;

    /// Creates `folder` for a socket to be bound in, with every missing folder
    /// above it, each one owner-only (0700) whatever the umask, so that nobody
    /// else can put a file where the socket is to go. Folders already there are
    /// left as they are. Fails with `createFolder`: the failing mkdir's errno, or
    /// ENOTDIR when something other than a folder is in the way.
    static std::optional<SocketError> createFolder(const std::filesystem::path& folder);

private:
    FileDescriptor descriptor_;
    std::filesystem::path boundPath_;
};

}  // namespace sayloom::platform
