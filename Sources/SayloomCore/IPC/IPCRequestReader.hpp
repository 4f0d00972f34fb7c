#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Base/UnixSocket.hpp"

namespace sayloom {

/// A number of bytes shared by every connection of a server, so that what all
/// of them buffer together stays bounded however many peers send large lines.
/// Safe on any thread.
class IPCByteBudget {
public:
    explicit IPCByteBudget(std::size_t total) : left_(total) {}

    /// Takes `bytes` when that many are left; nothing otherwise.
    bool tryTake(std::size_t bytes);
    void giveBack(std::size_t bytes) { left_.fetch_add(bytes); }
    std::size_t left() const { return left_.load(); }

    /// The part of a budget one holder took: given back when it goes, or at
    /// `release()`. Move-only.
    class Share {
    public:
        Share() = default;
        explicit Share(std::shared_ptr<IPCByteBudget> budget) : budget_(std::move(budget)) {}
        ~Share() { release(); }
        Share(Share&& other) noexcept : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        std::size_t bytes() const { return bytes_; }
        /// Takes `more` from the budget into this share; false when not enough is left.
        bool grow(std::size_t more);
        void release();

    private:
        std::shared_ptr<IPCByteBudget> budget_;
        std::size_t bytes_ = 0;
    };

private:
    std::atomic<std::size_t> left_;
};

/// The connections of a server whose request line has not arrived yet, read
/// from one thread without ever blocking it: the thread waits for any of them
/// (`socketsToWatch`), reads what arrived (`readFrom`) and drops those past
/// their time (`dropExpired`). A peer that sends nothing or trickles a byte now
/// and then thus costs a descriptor and a few bytes, never a thread, and is
/// dropped when its time is up however often it sends.
///
/// Each connection may buffer `Limits::bytesWithoutBudget` bytes of its own;
/// to buffer more it takes a whole line's worth from the shared budget at once
/// (so that every connection let past its own part can finish its line). When
/// the budget cannot give that, the connection is not read from until enough
/// is given back, earlier connections first (its time keeps running). So peers
/// sending large lines can neither hold memory without bound nor keep small
/// requests from being read.
///
/// Drops are logged, one line each, without the request's content. Not safe to
/// use from several threads at once; it may move between threads. A reader is
/// the only one to take from its budget (the holders of requests only give
/// back), so what it finds left it can take.
class IPCRequestReader {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        /// From accept to the request's whole line.
        std::chrono::milliseconds requestTime;
        /// The longest line, its line feed included.
        std::size_t maxLineBytes;
        /// What each connection may buffer without the shared budget.
        std::size_t bytesWithoutBudget;
    };

    /// One request line read whole (its line feed included when one came; bytes
    /// after it are dropped), or the bytes before the peer closed its side.
    struct Request {
        platform::UnixSocket connection;
        platform::ReceiveBuffer line;
        /// The budget the line's buffer holds; release it when the line is freed.
        IPCByteBudget::Share share;
    };

    IPCRequestReader(Limits limits, std::shared_ptr<IPCByteBudget> budget);

    bool empty() const { return connections_.empty(); }
    std::size_t size() const { return connections_.size(); }

    /// Takes a freshly accepted, non-blocking connection; its time starts `now`.
    void add(platform::UnixSocket connection, Clock::time_point now);
    /// The connections to wait on, in the order that `readFrom` takes positions
    /// in: those not held back for want of budget. Valid until the next call of
    /// anything else.
    std::span<const platform::UnixSocket* const> socketsToWatch();
    /// Reads once from each watched connection at `positions` (of the last
    /// `socketsToWatch`). Gives the requests now whole, in no particular order;
    /// a probe that closed without sending is closed silently, a connection that
    /// failed or sent a line over the limit is dropped.
    std::vector<Request> readFrom(std::span<const std::size_t> positions);
    /// Reads once from the connection added last, as `readFrom` would, without
    /// waiting for it first; nothing when it is already gone. Invalidates the
    /// positions of the last `socketsToWatch`.
    std::vector<Request> readNewest();
    /// Drops the connections whose time is up at `now`.
    void dropExpired(Clock::time_point now);
    /// How long the reading thread may sleep before it has something to do:
    /// until the nearest end of a connection's time, or a short while when a
    /// connection waits for budget. None when nothing is held.
    std::optional<std::chrono::milliseconds> timeToNextEvent(Clock::time_point now) const;

private:
    struct Pending {
        platform::UnixSocket socket;
        platform::ReceiveBuffer bytes;
        Clock::time_point deadline;
        IPCByteBudget::Share share;
        bool waitsForBudget = false;
        bool done = false;
    };

    /// How many bytes the connection's buffer may hold right now: a whole line
    /// when it has its share of the budget or the budget can give one, else
    /// its own part.
    std::size_t holdable(const Pending& pending) const;
    /// What a connection takes from the budget to hold a whole line.
    std::size_t wholeLineShare() const;
    /// Reads what is there; true when the connection is finished with here.
    bool readOnce(Pending& pending, std::vector<Request>& completed);
    bool readPastTheLimit(Pending& pending, std::vector<Request>& completed);
    /// The peer's line is whole, or it closed its side: a request, unless it
    /// sent nothing. True.
    bool finish(Pending& pending, std::vector<Request>& completed);
    void removeFinished();

    Limits limits_;
    std::shared_ptr<IPCByteBudget> budget_;
    std::vector<Pending> connections_;
    // A connection waits for budget: later ones take none before it.
    bool someoneWaits_ = false;
    // For socketsToWatch: the sockets and the connection each stands for.
    std::vector<const platform::UnixSocket*> watched_;
    std::vector<std::size_t> watchedIndex_;
};

}  // namespace sayloom
