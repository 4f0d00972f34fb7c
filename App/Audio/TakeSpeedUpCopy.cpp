/*
 * Writes a second, time-stretched .m4a of a take while it is being recorded, and keeps it until
 * someone asks for it. `begin` opens the writer on the caller's thread; after that the feeding
 * calls only post to the copy's serial queue, where `writing` tells whether the writer may still
 * be touched. Completion, failure and the discard of a running copy all end in `settle`, which
 * fixes the outcome once under the state's mutex. Copies wait in a process-wide list until `claim`
 * takes them, and the process exit discards the rest. Handlers run with no lock held.
 */
#include "Audio/TakeSpeedUpCopy.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "Audio/AudioFileNaming.hpp"
#include "Audio/PrivateTemporaryFolder.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {

namespace {

// Copies offered and not yet claimed. A take's copy is claimed right after
// its stop, so more than a few mean copies nobody will ask for.
constexpr std::size_t maxOfferedCopies = 3;

// `mutex` guards both members below it. The oldest copy is at the front, and no two share a
// recording, since `offer` takes the earlier one out first.
struct OfferedCopies {
    std::mutex mutex;
    std::deque<std::shared_ptr<TakeSpeedUpCopy>> kept;
    // Set once the process ends: nobody claims a copy any more.
    bool ended = false;
};

// Declared ahead because the exit handler needs the list, while creating the list registers that
// handler.
OfferedCopies& offeredCopies();

// Files nobody claimed do not outlive the process: those kept go when it
// ends, and those offered afterwards at once.
void discardOfferedAtExit() {
    std::deque<std::shared_ptr<TakeSpeedUpCopy>> dropped;
    {
        auto& offered = offeredCopies();
        std::lock_guard lock(offered.mutex);
        // Set under the same lock as the swap: an `offer` either lands in `kept` before it and is
        // dropped here, or sees `ended` and drops its copy itself.
        offered.ended = true;
        dropped.swap(offered.kept);
    }
    // Outside the lock, as `discard` runs handlers: one that called `offer` or `claim` would lock
    // the same mutex again.
    for (auto& copy : dropped) copy->discard();
}

// Never destroyed: a file's finish that completes while the process ends
// (its end waits for finishes under way) may still offer its copy.
OfferedCopies& offeredCopies() {
    // The initialiser of a local static runs once even when several threads arrive together, so
    // the exit handler is registered once.
    static auto* copies = [] {
        auto* made = new OfferedCopies;
        std::atexit(discardOfferedAtExit);
        return made;
    }();
    return *copies;
}

// Best effort: neither a missing file nor a refused removal is reported, so callers need not know
// whether the file was ever created.
void removeCopyFile(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

// Two groups with separate guards: `writer` and `writing` go with the queue, the members from
// `ended` to `waiting` with the mutex. The two atomics are shared by the feeding thread and the
// queue without it.
struct TakeSpeedUpCopy::State {
    // On `queue` only (the writer's finish reads its status on its own thread).
    std::unique_ptr<platform::AudioFileWriter> writer;
    // Whoever clears this, `finish`, `fail` or `discard`, goes on to end the writer, so the writer
    // is finished or cancelled at most once.
    bool writing = true;

    // Audio handed over and not yet encoded, in microseconds.
    std::atomic<std::int64_t> backlog{0};
    // Once set it stays set, so buffers that were already queued are skipped too.
    std::atomic<bool> overloaded{false};

    std::mutex mutex;
    // The outcome is known. `writing` turns false earlier, when the ending begins; between the two
    // a finish may still be closing the file.
    bool ended = false;
    bool discarded = false;
    // Filled by a successful end, and taken out again by `discard`, which then removes the file.
    std::optional<std::filesystem::path> file;
    // Handlers that came before the end. `settle` or `discard` swaps the whole list out under the
    // mutex, so each handler is called once.
    std::vector<FinishedHandler> waiting;

    // Last: it stops before the rest goes.
    platform::DispatchQueue queue{"com.tollivar.Sayloom.speedup"};
};

std::shared_ptr<TakeSpeedUpCopy> TakeSpeedUpCopy::begin(Options options) {
    auto& files = options.files ? *options.files : platform::AudioFileServices::shared();
    const std::string name = options.recording.filename().string();
    std::filesystem::path output;
    std::unique_ptr<platform::AudioFileWriter> writer;
    try {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        output = PrivateTemporaryFolder::path() / ("speeded_" + audio_naming::secondsText(now) + ".m4a");
        writer = files.makeTimeStretchWriter(output, static_cast<double>(options.speed));
    } catch (const std::exception& e) {
        Logger::log("No sped-up copy of " + name + " while recording: " + e.what(), Logger::Level::warn);
        return nullptr;
    }
    if (!writer->addInput(options.settings)) {
        writer->cancelWriting();
        Logger::log("No sped-up copy of " + name + " while recording: its encoder settings were refused",
                    Logger::Level::warn);
        return nullptr;
    }
    if (!writer->startWriting()) {
        const auto error = writer->error();
        removeCopyFile(output);
        Logger::log("No sped-up copy of " + name + " while recording: " +
                        (error ? error->description() : std::string("its encoder did not start")),
                    Logger::Level::warn);
        return nullptr;
    }
    // The constructor is private and out of reach for `make_shared`, hence the plain `new`. A
    // shared_ptr must own the object before the first feeding call, which uses `shared_from_this`.
    return std::shared_ptr<TakeSpeedUpCopy>(new TakeSpeedUpCopy(std::move(options), output, std::move(writer)));
}

TakeSpeedUpCopy::TakeSpeedUpCopy(Options options, std::filesystem::path output,
                                 std::unique_ptr<platform::AudioFileWriter> writer)
    : recording_(std::move(options.recording)),
      speed_(options.speed),
      feedingQueue_(options.feedingQueue),
      maxBacklog_(options.maxBacklog),
      output_(std::move(output)),
      state_(std::make_unique<State>()) {
    state_->writer = std::move(writer);
}

// Defined here, where `State` is complete: the `unique_ptr` to it cannot be destroyed with only
// the header's forward declaration.
TakeSpeedUpCopy::~TakeSpeedUpCopy() = default;

void TakeSpeedUpCopy::checkFeedingQueue() const {
    if (feedingQueue_) SAYLOOM_ASSERT_ON(*feedingQueue_);
}

void TakeSpeedUpCopy::startSession(double sourceTime) {
    checkFeedingQueue();
    // Each queued block holds `self`, so the copy outlives its own work even when the recorder
    // lets go of it first.
    auto self = shared_from_this();
    state_->queue.async([self, sourceTime] {
        auto& state = *self->state_;
        if (state.writing) state.writer->startSession(sourceTime);
    });
}

void TakeSpeedUpCopy::append(const platform::SampleBufferRef& buffer) {
    checkFeedingQueue();
    if (!buffer) return;
    auto& state = *state_;
    if (state.overloaded) return;
    // Whole microseconds, the fraction cut off: 1024 frames at 48 kHz last 0.021333 s and count
    // 21333. The queue subtracts this same integer, so rounding cannot build up in the backlog.
    const auto length = static_cast<std::int64_t>(buffer->duration() * 1e6);
    // `+=` on the atomic gives the total with this buffer included. With the default limit of 20
    // s, a total of 20000000 is still accepted and 20000001 is not.
    const auto backlog = state.backlog += length;
    auto self = shared_from_this();
    if (backlog > std::chrono::duration_cast<std::chrono::microseconds>(maxBacklog_).count()) {
        // The encoder cannot keep up: stop feeding it rather than let the
        // take's audio pile up a second time in memory.
        if (!state.overloaded.exchange(true))
            state.queue.async([self] { self->fail("the encoder fell behind the capture"); });
        // The refused buffer's length stays in `backlog`, which no longer matters: `overloaded`
        // turns later calls away at the top.
        return;
    }
    state.queue.async([self, buffer, length] {
        auto& state = *self->state_;
        // Taken off before the checks and the encoding: the backlog counts waiting audio, not the
        // buffer in hand.
        state.backlog -= length;
        // `overloaded` may be set while this buffer waits, ahead of the block that calls `fail`;
        // skipping it here lets the queue reach that block sooner.
        if (!state.writing || state.overloaded) return;
        if (!state.writer->append(*buffer)) self->fail(self->writerError("a buffer was refused"));
    });
}

void TakeSpeedUpCopy::finish() {
    checkFeedingQueue();
    auto self = shared_from_this();
    state_->queue.async([self] {
        auto& state = *self->state_;
        SAYLOOM_ASSERT_ON(state.queue);
        if (!state.writing) return;
        // Cleared before the writer is closed: blocks that run later, a discard's included, then
        // leave the writer alone.
        state.writing = false;
        state.writer->markAsFinished();
        // The callback is not on the queue, so it must use the tagged `fail`: the plain one
        // asserts the queue and would return at once, `writing` being false already.
        state.writer->finishWriting([self] {
            auto& state = *self->state_;
            if (state.writer->status() == platform::AudioWriterStatus::completed) {
                self->settle(self->output_);
                return;
            }
            self->fail(self->writerError("the file was not completed"), AfterFinish{});
        });
    });
}

std::string TakeSpeedUpCopy::writerError(const std::string& otherwise) const {
    const auto error = state_->writer->error();
    return error ? error->description() : otherwise;
}

void TakeSpeedUpCopy::fail(const std::string& reason) {
    auto& state = *state_;
    SAYLOOM_ASSERT_ON(state.queue);
    // A failure that comes behind another failure, a finish or a discard finds the ending taken,
    // and logs nothing more.
    if (!state.writing) return;
    state.writing = false;
    state.writer->cancelWriting();
    fail(reason, AfterFinish{});
}

// The tag only selects this overload. It touches neither `writer` nor `writing`, so it can run on
// the queue as well as on the writer's finishing thread.
void TakeSpeedUpCopy::fail(const std::string& reason, AfterFinish) {
    // A writer that failed keeps its partial file.
    removeCopyFile(output_);
    Logger::log("Sped-up copy of " + recording_.filename().string() + " abandoned: " + reason +
                    "; the upload is sped up after the stop",
                Logger::Level::warn);
    settle(std::nullopt);
}

void TakeSpeedUpCopy::discard() {
    std::vector<FinishedHandler> handlers;
    std::optional<std::filesystem::path> finishedFile;
    bool stillWriting = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->discarded) return;
        state_->discarded = true;
        handlers.swap(state_->waiting);
        finishedFile.swap(state_->file);
        stillWriting = !state_->ended;
    }
    if (finishedFile) removeCopyFile(*finishedFile);
    if (stillWriting) {
        // Behind the work already queued: the writer is the queue's. A finish
        // already under way ends in `settle`, which removes the file.
        auto self = shared_from_this();
        state_->queue.async([self] {
            auto& state = *self->state_;
            if (!state.writing) return;
            state.writing = false;
            state.writer->cancelWriting();
            // `settle` is given no path below and so removes nothing; the partial file has to go
            // here.
            removeCopyFile(self->output_);
            self->settle(std::nullopt);
        });
    }
    // The answer does not wait for the queue to stop the writer, so the partial file may still
    // exist when a handler runs.
    for (auto& handler : handlers) handler(std::nullopt);
}

void TakeSpeedUpCopy::settle(std::optional<std::filesystem::path> file) {
    std::vector<FinishedHandler> handlers;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return;
        state_->ended = true;
        // Discarded while the file was being closed: `discard` found no file to remove then, so it
        // goes here. The handlers have been taken over by `discard`.
        if (state_->discarded) {
            if (file) removeCopyFile(*file);
            return;
        }
        // Stored under the lock that also takes the handlers: a `whenFinished` running alongside
        // either joins `waiting` in time or sees `ended` and reads the file.
        state_->file = file;
        handlers.swap(state_->waiting);
    }
    for (auto& handler : handlers) handler(file);
}

void TakeSpeedUpCopy::whenFinished(FinishedHandler handler) {
    if (!handler) return;
    std::optional<std::filesystem::path> file;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->discarded && !state_->ended) {
            state_->waiting.push_back(std::move(handler));
            return;
        }
        if (!state_->discarded) file = state_->file;
    }
    handler(std::move(file));
}

void TakeSpeedUpCopy::offer(std::shared_ptr<TakeSpeedUpCopy> copy) {
    if (!copy) return;
    std::vector<std::shared_ptr<TakeSpeedUpCopy>> dropped;
    {
        auto& offered = offeredCopies();
        std::lock_guard lock(offered.mutex);
        for (auto it = offered.kept.begin(); it != offered.kept.end();) {
            // Only the recording counts here, so an earlier copy goes even when it was made for
            // another speed.
            if ((*it)->recording() == copy->recording()) {
                dropped.push_back(std::move(*it));
                it = offered.kept.erase(it);
            } else {
                ++it;
            }
        }
        if (offered.ended)
            dropped.push_back(std::move(copy));
        else
            offered.kept.push_back(std::move(copy));
        // With three kept, a fourth pushes out the front one, which has waited longest.
        while (offered.kept.size() > maxOfferedCopies) {
            dropped.push_back(std::move(offered.kept.front()));
            offered.kept.pop_front();
        }
    }
    for (auto& old : dropped) old->discard();
}

std::shared_ptr<TakeSpeedUpCopy> TakeSpeedUpCopy::claim(const std::filesystem::path& recording, float speed) {
    auto& offered = offeredCopies();
    std::lock_guard lock(offered.mutex);
    for (auto it = offered.kept.begin(); it != offered.kept.end(); ++it) {
        if ((*it)->recording() != recording || (*it)->speed() != speed) continue;
        auto copy = std::move(*it);
        // The move left a null pointer in the list; it must go before the lock is released,
        // because the other loops dereference every entry.
        offered.kept.erase(it);
        return copy;
    }
    return nullptr;
}

void TakeSpeedUpCopy::discardOffered(const std::filesystem::path& recording) {
    std::vector<std::shared_ptr<TakeSpeedUpCopy>> dropped;
    {
        auto& offered = offeredCopies();
        std::lock_guard lock(offered.mutex);
        for (auto it = offered.kept.begin(); it != offered.kept.end();) {
            if ((*it)->recording() == recording) {
                dropped.push_back(std::move(*it));
                it = offered.kept.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& copy : dropped) copy->discard();
}

}  // namespace sayloom
