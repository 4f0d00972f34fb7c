#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Base/DispatchQueue.hpp"
#include "Base/FileDescriptor.hpp"
#include "Base/FileIO.hpp"

namespace sayloom::platform {

/// Writes to what a standard stream leads to (standard output: descriptor 1)
/// without ever waiting for its reader: a pipe whose reader stopped, or a
/// paused terminal, takes nothing now, and the caller decides what becomes of
/// the rest.
///
/// The stream itself stays as it is: its file description, which a terminal
/// or the parent shares, is never made non-blocking. A pipe, a FIFO or a
/// terminal is written through a description of its own, opened again through
/// /proc; a socket with sends that do not wait; a regular file or a block
/// device as it is (it may wait for the disk, never for a reader). Where the
/// stream leads is looked up before each write, so a stream that was
/// replaced meanwhile (dup2) is followed. A pipe whose reader went away gives
/// EPIPE, never SIGPIPE.
///
/// Not safe from several threads at once: its one user serialises the calls.
class NonBlockingOutput {
public:
    explicit NonBlockingOutput(int stream) : stream_(stream) {}

    /// Writes as much of `bytes` as goes now: the count written (0 when the
    /// reader takes nothing now), or minus the error number (EPIPE: the reader
    /// is gone).
    std::int64_t writeSome(std::string_view bytes);

    /// Waits at most `limit` until a write could take bytes or would fail
    /// (the reader went away); whether it came before the limit. A stream
    /// that never waits for a reader answers at once.
    bool waitForRoom(Duration limit);

private:
    enum class Way { closed, direct, ownDescription, socket, polled };

    // Looks the stream up again; a stream that leads elsewhere now is
    // written another way.
    void follow();

    int stream_;
    std::optional<FileStatus> followed_;
    Way way_ = Way::closed;
    bool pipe_ = false;
    FileDescriptor own_;
};

}  // namespace sayloom::platform
