#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Base/DispatchQueue.hpp"
#include "Media/AudioFileServices.hpp"
#include "Media/SampleBuffer.hpp"

namespace sayloom {

/// The sped-up upload copy of one take, written while the take records, so
/// that the stop press does not wait for the copy to be decoded, stretched
/// and encoded again: the recorder hands it the buffers it writes, and at
/// the stop it encodes the tail and closes the file. The copy is what
/// `AudioSpeedProcessor` would write from the finished recording (the same
/// tempo filter and encoder settings, "speeded_<seconds since 1970>.m4a" in
/// the private temporary folder), made from the same samples the recording's
/// encoder gets.
///
/// Threads: `startSession`, `append`, `finish` come from the recorder's
/// writer queue, in that order, and never block it: the stretching and
/// encoding run on the copy's own serial queue. `discard`, `whenFinished`
/// and the hand-over (`offer`, `claim`, `discardOffered`) may be called from
/// any thread.
///
/// Failures never reach the take: a copy that cannot be made, falls too far
/// behind the capture or fails to encode logs one WARN line, removes its
/// file and ends without a file, and the upload is then made from the
/// recording after the stop, as without this copy.
class TakeSpeedUpCopy : public std::enable_shared_from_this<TakeSpeedUpCopy> {
public:
    struct Options {
        /// The take's file, which this copy stands for.
        std::filesystem::path recording;
        /// 1.5 plays 1.5 times as fast; not 1, above 0.
        float speed = 1.5f;
        /// The encoder's settings (those of the speed-up after the stop).
        platform::AacEncoderSettings settings;
        /// Nothing: the shared FFmpeg services.
        platform::AudioFileServices* files = nullptr;
        /// The queue that feeds the copy (the recorder's writer queue),
        /// checked in the sanitizer build; nothing: not checked.
        platform::Executor* feedingQueue = nullptr;
        /// The most audio that may wait for the encoder: beyond it the copy
        /// gives up rather than hold the take twice in memory.
        std::chrono::seconds maxBacklog{20};
    };

    /// Creates the copy's file and opens its encoder, on the caller's
    /// thread. Nothing (with a WARN line) when that fails.
    static std::shared_ptr<TakeSpeedUpCopy> begin(Options options);
    ~TakeSpeedUpCopy();
    TakeSpeedUpCopy(const TakeSpeedUpCopy&) = delete;
    TakeSpeedUpCopy& operator=(const TakeSpeedUpCopy&) = delete;

    /// Writer queue: the recording's file begins at `sourceTime`.
    void startSession(double sourceTime);
    /// Writer queue: one buffer the recording's encoder took.
    void append(const platform::SampleBufferRef& buffer);
    /// Writer queue: the take has ended; encodes what is left and closes the
    /// file.
    void finish();
    /// The copy is not wanted: its file is removed (once work already queued
    /// has run), and `whenFinished` answers nothing. Any thread; once is
    /// enough, more do nothing.
    void discard();

    using FinishedHandler = std::function<void(std::optional<std::filesystem::path> file)>;
    /// Calls `handler` once with the finished copy's file, or with nothing
    /// when it failed or was discarded: at once on the caller's thread when
    /// that is known, else on the thread that ends the copy (a background
    /// one).
    void whenFinished(FinishedHandler handler);

    const std::filesystem::path& recording() const { return recording_; }
    float speed() const { return speed_; }
    const std::filesystem::path& outputPath() const { return output_; }

    // Hand-over from the recorder to the speed-up, process-wide, any thread.

    /// Keeps `copy` for a request to speed up its recording. A copy already
    /// kept for the same recording is discarded; beyond a few unclaimed
    /// copies the oldest is discarded too.
    static void offer(std::shared_ptr<TakeSpeedUpCopy> copy);
    /// The copy kept for exactly `recording` and `speed`, handed over once:
    /// it is no longer kept, and the caller owns its file. Nothing when none
    /// matches (a copy for another speed stays kept).
    static std::shared_ptr<TakeSpeedUpCopy> claim(const std::filesystem::path& recording, float speed);
    /// Discards the copy kept for `recording`, if any.
    static void discardOffered(const std::filesystem::path& recording);

private:
    struct State;
    TakeSpeedUpCopy(Options options, std::filesystem::path output, std::unique_ptr<platform::AudioFileWriter> writer);

    // The feeding calls' queue check.
    void checkFeedingQueue() const;
    /// On the copy's queue: give up, with one WARN line.
    void fail(const std::string& reason);
    /// The same once the writer has ended (on its finishing thread).
    struct AfterFinish {};
    void fail(const std::string& reason, AfterFinish);
    /// The writer's own reason, else `otherwise`.
    std::string writerError(const std::string& otherwise) const;
    /// Settles the copy's end and answers the waiting handlers.
    void settle(std::optional<std::filesystem::path> file);

    std::filesystem::path recording_;
    float speed_;
    platform::Executor* feedingQueue_;
    std::chrono::seconds maxBacklog_;
    std::filesystem::path output_;
    std::unique_ptr<State> state_;
};

}  // namespace sayloom
