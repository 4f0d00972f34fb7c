#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "Base/NonBlockingOutput.hpp"

namespace sayloom {

/// The log's copy of its lines on standard output, which never makes a caller
/// wait for the reader. Lines are queued as they come and written, in their
/// order and each whole, by whichever caller of `write` finds nobody else
/// writing; what the reader does not take now waits, up to a limit, for it to
/// read again (a thread of its own then writes it). A line that would pass
/// the limit, and everything once the reader is gone, is dropped: the first
/// drop is noted, and when the waiting lines are all out again the count of
/// the dropped ones is.
///
/// What still waits when the process ends is lost. Safe on any thread. Its
/// owner makes it once and never destroys it: its retrying thread may still
/// wait for a stalled reader while the process ends.
class StandardOutputEcho {
public:
    enum class Mode {
        /// Lines are printed as they come.
        on,
        /// Lines are kept back until the mode is decided.
        held,
        /// Lines are not printed.
        off
    };

    struct Options {
        /// The standard stream written (1).
        int stream;
        /// The bytes that may wait for a reader that takes nothing now.
        std::size_t waitingLimit;
        /// Given what the echo has to say about itself (a warning or not); called
        /// on the thread that found it, outside every lock of the echo, so it
        /// may log, and so come back here.
        std::function<void(std::string_view message, bool warning)> note;
    };

    explicit StandardOutputEcho(Options options);
    StandardOutputEcho(const StandardOutputEcho&) = delete;
    StandardOutputEcho& operator=(const StandardOutputEcho&) = delete;

    /// Takes a line of the log as the mode says; never writes, never waits.
    void echo(std::string_view line);

    /// Takes text that is printed whatever the mode (the log's own failures).
    void print(std::string_view text);

    /// Turning it on queues the lines held meanwhile, in their order; turning
    /// it off drops them. `held` keeps lines back from now on, unless the echo
    /// is off.
    void setMode(Mode mode);

    /// Writes what waits, as far as the reader takes it now, unless another
    /// thread is writing it (which then writes this caller's lines too); never
    /// waits for the reader. Then gives what it has to say to `note`.
    void write();

private:
    using Lock = std::unique_lock<std::mutex>;

    // Queues `text`, or drops it when the waiting bytes would pass the limit.
    // Only under `lock`.
    void enqueue(std::string_view text, const Lock& lock);
    // Drops every waiting line; only under `lock`.
    void dropWaiting(const Lock& lock);
    // Writes until nothing waits or the reader takes nothing; only while this
    // thread holds the writing turn, `lock` held on entry and on return.
    void writeWaiting(Lock& lock);
    // Says what `writeWaiting` and `enqueue` found, outside the lock.
    void sayNotes(Lock& lock);
    void retryWhileStalled();

    Options options_;
    platform::NonBlockingOutput output_;
    std::mutex mutex_;
    std::condition_variable stalled_;
    Mode mode_ = Mode::on;
    std::string held_;
    std::string waiting_;
    bool writing_ = false;
    bool waitsForRoom_ = false;
    bool retrying_ = false;
    // Lines dropped since the reader stopped taking them, and what is left
    // to say about it.
    std::size_t dropped_ = 0;
    bool dropping_ = false;
    bool dropsBeganToSay_ = false;
    std::size_t dropsEndedToSay_ = 0;
};

}  // namespace sayloom
