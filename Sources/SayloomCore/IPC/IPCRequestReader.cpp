#include "IPC/IPCRequestReader.hpp"

#include <algorithm>

#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "IPC/IPCProtocol.hpp"

namespace sayloom {

namespace {

using platform::LogLevel;

// One receive takes at most this much, so that one busy peer does not keep the
// others waiting.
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
    : limits_(limits), budget_(std::move(budget)) {}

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

std::vector<IPCRequestReader::Request> IPCRequestReader::readNewest() {
    std::vector<Request> completed;
    if (connections_.empty()) return completed;
    auto& pending = connections_.back();
    if (pending.done || pending.waitsForBudget) return completed;
    pending.done = readOnce(pending, completed);
    watched_.clear();
    watchedIndex_.clear();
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
    auto& bytes = pending.bytes;
    if (bytes.size() >= limits_.maxLineBytes) return readPastTheLimit(pending, completed);

    const std::size_t room = holdable(pending) - std::min(holdable(pending), bytes.size());
    if (room == 0) {
        pending.waitsForBudget = true;
        someoneWaits_ = true;
        return false;
    }
    const std::size_t want = std::min({chunkBytes, limits_.maxLineBytes - bytes.size(), room});
    if (bytes.size() + want > bytes.capacity()) {
        // Doubling, but never past what the connection may hold.
        std::size_t capacity = std::min(std::max(bytes.size() + want, 2 * bytes.capacity()), holdable(pending));
        if (capacity > limits_.bytesWithoutBudget && pending.share.bytes() == 0) pending.share.grow(wholeLineShare());
        if (!bytes.reserve(capacity)) {
            logDrop("no memory for its bytes");
            return true;
        }
    }

    const std::size_t before = bytes.size();
    auto received = pending.socket.receive(bytes, want);
    if (!received) {
        if (received.error().wouldBlock()) return false;
        logDrop(IPCError::socketIOFailed(platform::systemErrorText(received.error().errorNumber)).description());
        return true;
    }
    if (*received == 0) return finish(pending, completed);
    // Bytes after the first line feed are dropped.
    const auto view = bytes.view();
    const auto lineFeed = view.find('\n', before);
    if (lineFeed == std::string_view::npos) return false;
    bytes.truncate(lineFeed + 1);
    return finish(pending, completed);
}

bool IPCRequestReader::readPastTheLimit(Pending& pending, std::vector<Request>& completed) {
    // A whole line's worth and no line feed: one byte more tells a line over
    // the limit from an end of stream.
    char extra = 0;
    auto received = pending.socket.receive(std::span<char>(&extra, 1));
    if (!received && received.error().wouldBlock()) return false;
    if (received && *received == 0) return finish(pending, completed);
    logDrop(received ? IPCError::messageTooLarge(static_cast<std::int64_t>(limits_.maxLineBytes)).description()
                     : IPCError::socketIOFailed(platform::systemErrorText(received.error().errorNumber)).description());
    return true;
}

bool IPCRequestReader::finish(Pending& pending, std::vector<Request>& completed) {
    // Closed without sending, as a reachability probe does: nothing to answer or log.
    if (pending.bytes.empty()) return true;
    completed.push_back({std::move(pending.socket), std::move(pending.bytes), std::move(pending.share)});
    return true;
}

void IPCRequestReader::removeFinished() {
    std::erase_if(connections_, [](const Pending& pending) { return pending.done; });
}

}  // namespace sayloom
