/*
 * Queues log text in memory under one mutex and lets one thread at a time pass it to a stream
 * without blocking on the reader. Callers queue text or change the mode first and then call
 * `write`, since queueing alone starts no output. `writing_` is the turn that keeps batches in
 * order, and `waitsForRoom_` hands leftovers to a detached retry thread. Drops are recorded under
 * the lock and reported through `note` once it is released.
 */
#include "Logging/StandardOutputEcho.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "Base/ThreadChecks.hpp"

namespace sayloom {

namespace {

// How long the retrying thread waits for room before it looks again where
// standard output leads (a stream replaced meanwhile is followed).
constexpr auto roomCheck = std::chrono::milliseconds(500);
// A pause after an attempt that found room and still wrote nothing, so that
// an output that keeps saying so cannot keep a core busy.
constexpr auto pauseWithoutProgress = std::chrono::milliseconds(100);

// Text without a line end still counts as one line, so a drop never adds zero; "a\nb\n" adds 2.
std::size_t linesIn(std::string_view text) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
}

}  // namespace

StandardOutputEcho::StandardOutputEcho(Options options) : options_(std::move(options)), output_(options_.stream) {}

void StandardOutputEcho::echo(std::string_view line) {
    Lock lock(mutex_);
    switch (mode_) {
        case Mode::on: enqueue(line, lock); break;
        case Mode::held: held_ += line; break;
        case Mode::off: break;
    }
}

void StandardOutputEcho::print(std::string_view text) {
    Lock lock(mutex_);
    enqueue(text, lock);
}

void StandardOutputEcho::setMode(Mode mode) {
    Lock lock(mutex_);
    if (mode == Mode::held) {
        if (mode_ == Mode::on) mode_ = Mode::held;
        return;
    }
    const std::string held = std::exchange(held_, {});
    mode_ = mode;
    if (mode == Mode::on && !held.empty()) enqueue(held, lock);
}

void StandardOutputEcho::enqueue(std::string_view text, [[maybe_unused]] const Lock& lock) {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    // Text goes in whole or not at all: with a limit of 100 and 90 bytes waiting, 10 more fit and
    // 11 are dropped. A batch being written has left `waiting_` and is not counted.
    if (waiting_.size() + text.size() <= options_.waitingLimit) {
        waiting_ += text;
        return;
    }
    dropped_ += linesIn(text);
    if (!std::exchange(dropping_, true)) dropsBeganToSay_ = true;
}

void StandardOutputEcho::dropWaiting([[maybe_unused]] const Lock& lock) {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    if (waiting_.empty()) return;
    dropped_ += linesIn(waiting_);
    waiting_.clear();
    if (!std::exchange(dropping_, true)) dropsBeganToSay_ = true;
}

void StandardOutputEcho::write() {
    Lock lock(mutex_);
    // Returning at once loses nothing: the thread with the turn looks at `waiting_` again after
    // each batch.
    if (!writing_) {
        writing_ = true;
        writeWaiting(lock);
        writing_ = false;
        // The retrying thread waits for the writing turn too.
        if (waitsForRoom_) stalled_.notify_one();
    }
    sayNotes(lock);
}

void StandardOutputEcho::writeWaiting(Lock& lock) {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    while (!waiting_.empty()) {
        // Taking the whole queue lets others append while the lock is released. If 4 of 10 bytes
        // go out, the other 6 are put back ahead of anything queued meanwhile.
        const std::string batch = std::exchange(waiting_, {});
        lock.unlock();
        std::size_t done = 0;
        std::int64_t written = 0;
        while (done < batch.size() && (written = output_.writeSome(std::string_view(batch).substr(done))) > 0)
            done += static_cast<std::size_t>(written);
        lock.lock();
        if (done == batch.size()) continue;
        // What the reader did not take goes out first when it reads again.
        waiting_.insert(0, batch, done);
        if (written < 0) {
            // The reader is gone (or the output fails): nothing is kept for it.
            dropWaiting(lock);
            waitsForRoom_ = false;
            return;
        }
        waitsForRoom_ = true;
        // `retrying_` is never reset, so one thread serves every later stall.
        if (!std::exchange(retrying_, true)) std::thread([this] { retryWhileStalled(); }).detach();
        return;
    }
    waitsForRoom_ = false;
    // Reached only with an empty queue, so the count covers the whole stall and the next drop
    // starts a new one.
    if (std::exchange(dropping_, false)) dropsEndedToSay_ = std::exchange(dropped_, 0);
}

void StandardOutputEcho::sayNotes(Lock& lock) {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    // Both are cleared before unlocking, so no other thread repeats the note.
    const bool began = std::exchange(dropsBeganToSay_, false);
    const std::size_t ended = std::exchange(dropsEndedToSay_, 0);
    if (!began && ended == 0) return;
    lock.unlock();
    if (began)
        options_.note(
            "Standard output does not take lines: those its reader leaves are dropped from it, and this file keeps "
            "every line",
            true);
    if (ended > 0)
        options_.note(
            "Standard output takes lines again; " + std::to_string(ended) + " lines were dropped from it meanwhile",
            false);
    lock.lock();
}

void StandardOutputEcho::retryWhileStalled() {
    Lock lock(mutex_);
    for (;;) {
        stalled_.wait(lock, [&] { return waitsForRoom_ && !writing_; });
        // The turn is kept while waiting for room, so callers of `write` only queue and leave.
        writing_ = true;
        lock.unlock();
        const bool room = output_.waitForRoom(roomCheck);
        lock.lock();
        const std::size_t before = waiting_.size();
        if (room) writeWaiting(lock);
        writing_ = false;
        // With 100 bytes before, 100 or more afterwards means no visible progress and brings a
        // pause; 60 retries at once.
        const bool stuck = room && waitsForRoom_ && waiting_.size() >= before;
        sayNotes(lock);
        if (stuck) stalled_.wait_for(lock, pauseWithoutProgress);
    }
}

}  // namespace sayloom
