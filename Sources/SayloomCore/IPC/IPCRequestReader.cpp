#include "IPC/IPCRequestReader.hpp"

#include <algorithm>
#include <cstring>

#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "IPC/IPCProtocol.hpp"

namespace sayloom {

namespace {

using platform::LogLevel;

// One receive takes at most this much, so that one busy peer does not keep the
// others waiting and the reusable buffer stays small.
constexpr std::size_t chunkBytes = 64 * 1024;
// How often a connection held back for want of budget looks again.
constexpr std::chrono::milliseconds budgetRetryInterval{50};

void logDrop(const std::string& why) {
    platform::log(LogLevel::warning, "IPC connection dropped before its request was read: " + why);
}

}  // namespace

// ---- IPCByteBudget ----------------------------------------------------------------

bool IPCByteBudget::tryTake(std::size_t bytes) {
    std::size_t left = left_.load();
    do {
        if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes));
    return true;
}

IPCByteBudget::Share& IPCByteBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool IPCByteBudget::Share::grow(std::size_t more) {
    if (more == 0) return true;
    if (!budget_ || !budget_->tryTake(more)) return false;
    bytes_ += more;
    return true;
}

void IPCByteBudget::Share::release() {
    if (budget_ && bytes_ > 0) budget_->giveBack(bytes_);
    bytes_ = 0;
}

// ---- IPCRequestReader ---------------------------------------------------------------

IPCRequestReader::IPCRequestReader(Limits limits, std::shared_ptr<IPCByteBudget> budget)
    : limits_(limits), budget_(std::move(budget)), chunk_(chunkBytes) {}

void IPCRequestReader::add(platform::UnixSocket connection, Clock::time_point now) {
    Pending pending{.socket = std::move(connection),
                    .bytes = {},
                    .deadline = now + limits_.requestTime,
                    .share = IPCByteBudget::Share(budget_)};
    connections_.push_back(std::move(pending));
}

std::span<const platform::UnixSocket* const> IPCRequestReader::socketsToWatch() {
    watched_.clear();
    watchedIndex_.clear();
    // What the budget has left goes to the connections waiting for it in the
    // order they came; while one still waits, no later one takes any.
    someoneWaits_ = false;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        auto& pending = connections_[i];
        if (pending.waitsForBudget && !someoneWaits_ && pending.share.grow(wholeLineShare()))
            pending.waitsForBudget = false;
        if (pending.waitsForBudget) {
            someoneWaits_ = true;
            continue;
        }
        watched_.push_back(&pending.socket);
        watchedIndex_.push_back(i);
    }
    return watched_;
}

std::vector<IPCRequestReader::Request> IPCRequestReader::readFrom(std::span<const std::size_t> positions) {
    std::vector<Request> completed;
    for (std::size_t position : positions) {
        if (position >= watchedIndex_.size()) continue;
        auto& pending = connections_[watchedIndex_[position]];
        pending.done = readOnce(pending, completed);
    }
    removeFinished();
    return completed;
}

void IPCRequestReader::dropExpired(Clock::time_point now) {
    for (auto& pending : connections_) {
        if (pending.deadline > now) continue;
        logDrop("no whole request within " + std::to_string(limits_.requestTime.count()) + " ms of the connection");
        pending.done = true;
    }
    removeFinished();
}

std::optional<std::chrono::milliseconds> IPCRequestReader::timeToNextEvent(Clock::time_point now) const {
    std::optional<std::chrono::milliseconds> next;
    for (const auto& pending : connections_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.deadline - now);
        left = std::max(left, std::chrono::milliseconds::zero());
        if (pending.waitsForBudget) left = std::min(left, budgetRetryInterval);
        if (!next || left < *next) next = left;
    }
    return next;
}

std::size_t IPCRequestReader::holdable(const Pending& pending) const {
    if (pending.share.bytes() > 0) return limits_.maxLineBytes;
    // A connection that needs more than its own part takes a whole line's worth
    // at once, or nothing: shares handed out a little at a time could leave
    // every connection with part of what it needs and none able to finish.
    if (!someoneWaits_ && budget_->left() >= wholeLineShare()) return limits_.maxLineBytes;
    return std::min(limits_.bytesWithoutBudget, limits_.maxLineBytes);
}

std::size_t IPCRequestReader::wholeLineShare() const {
    return limits_.maxLineBytes - std::min(limits_.bytesWithoutBudget, limits_.maxLineBytes);
}

bool IPCRequestReader::readOnce(Pending& pending, std::vector<Request>& completed) {
    std::string& bytes = pending.bytes;
    // Past a full line's worth, one byte more tells a line over the limit from
    // an end of stream.
    std::size_t want = std::min(chunk_.size(), limits_.maxLineBytes + 1 - bytes.size());
    if (bytes.size() < limits_.maxLineBytes) {
        std::size_t holdableNow = holdable(pending);
        if (holdableNow <= bytes.size()) {
            pending.waitsForBudget = true;
            someoneWaits_ = true;
            return false;
        }
        want = std::min(want, holdableNow - bytes.size());
    }

    auto received = pending.socket.receive(std::span<char>(chunk_.data(), want));
    if (!received) {
        if (received.error().wouldBlock()) return false;
        logDrop(IPCError::socketIOFailed(platform::systemErrorText(received.error().errorNumber)).description());
        return true;
    }
    const std::size_t count = *received;
    if (count == 0) {
        // Closed without sending, as a reachability probe does: nothing to answer or log.
        if (bytes.empty()) return true;
        completed.push_back({std::move(pending.socket), std::move(bytes), std::move(pending.share)});
        return true;
    }
    const void* lineFeed = std::memchr(chunk_.data(), '\n', count);
    std::size_t take =
        lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - chunk_.data()) + 1 : count;
    if (bytes.size() + take > limits_.maxLineBytes) {
        logDrop(IPCError::messageTooLarge(static_cast<std::int64_t>(limits_.maxLineBytes)).description());
        return true;
    }
    if (bytes.size() + take > bytes.capacity()) {
        // Doubling, but never past what the connection may hold, and made to
        // measure rather than by the string's own growth, which could overshoot
        // what the budget granted.
        std::size_t capacity = std::max(bytes.size() + take, 2 * bytes.capacity());
        capacity = std::min(capacity, holdable(pending));
        if (capacity > limits_.bytesWithoutBudget && pending.share.bytes() == 0) pending.share.grow(wholeLineShare());
        std::string grown;
        grown.reserve(capacity);
        grown.append(bytes);
        bytes.swap(grown);
    }
    bytes.append(chunk_.data(), take);
    if (!lineFeed) return false;
    completed.push_back({std::move(pending.socket), std::move(bytes), std::move(pending.share)});
    return true;
}

void IPCRequestReader::removeFinished() {
    std::erase_if(connections_, [](const Pending& pending) { return pending.done; });
}

}  // namespace sayloom
