#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Base/DispatchQueue.hpp"
#include "Base/FileDescriptor.hpp"

namespace sayloom::platform {

/// What one bounded read of a pipe gave.
enum class PipeReadStatus {
    /// Some bytes were appended.
    data,
    /// The writing end is closed everywhere: nothing more will come.
    endOfFile,
    /// Nothing arrived within the limit.
    timedOut,
    /// The read failed (no descriptor or a bad one, for instance).
    failed
};

/// Waits at most `limit` for the pipe to become readable, then appends what one
/// read gives (at most 64 KiB) to `into`. Interrupted waits are resumed with
/// what remains of the limit. Blocks the calling thread; safe on any thread.
PipeReadStatus readPipeWithin(const FileDescriptor& pipe, Duration limit, std::string& into);

/// Writes every byte to a pipe and returns 0, or the error number of the
/// failing call. A reader that went away gives EPIPE and never raises SIGPIPE
/// (the signal is held back for this thread during the write and a pending one
/// that the write caused is taken away). Blocks while the pipe is full.
int writePipeBytes(const FileDescriptor& pipe, std::string_view bytes);

/// One write of at most all of `bytes` to the pipe `pipe` (a descriptor this
/// caller does not own, standard output say): the count written, or minus the
/// error number. A reader that went away gives EPIPE and never raises SIGPIPE,
/// as in `writePipeBytes`; whether it waits for room is the descriptor's mode.
std::int64_t writeSomePipeBytes(int pipe, std::string_view bytes);

}  // namespace sayloom::platform
