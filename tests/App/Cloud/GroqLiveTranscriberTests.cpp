// Live chunked dictation on synthesized buffers and a manual clock: where
// chunks are cut, what each chunk file holds and what the next one starts
// with, what reaches the delegate and in which order. Real speech is in
// GroqLiveSpeechTests.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/GroqError.hpp"
#include "Cloud/GroqLiveTranscriber.hpp"
#include "LiveRecordingDelegate.hpp"
#include "Media/AudioFileServices.hpp"
#include "MediaTestTools.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SampleBuffer;
using platform::SampleBufferRef;
using platform::SampleFormat;
using test::LiveRecordingDelegate;

constexpr int liveRate = 16000;

// The last two kinds carry too little data to measure. They check that a buffer of no samples, or
// of a single loud one, passes for silence and does not upset the cutting of chunks.
enum class LiveKind { loud, silent, empty, oneByte };

/// `frames` frames of 16 kHz mono audio starting at `time`: a 440 Hz tone at
/// half scale, digital silence, no bytes at all, or one 8-bit sample at full
/// scale.
SampleBufferRef liveBuffer(SampleFormat format, double time, LiveKind kind, std::size_t frames = 1600) {
    if (kind == LiveKind::empty) return std::make_shared<SampleBuffer>(SampleBuffer::silence({format}, time, 0));
    if (kind == LiveKind::oneByte)
        return std::make_shared<SampleBuffer>(
            SampleBuffer::interleaved({.sampleFormat = SampleFormat::unsigned8, .sampleRate = liveRate}, time, {255}));
    const platform::AudioFormat shape{.sampleFormat = format, .sampleRate = liveRate};
    SampleBuffer::Block bytes(frames * static_cast<std::size_t>(shape.bytesPerSample()));
    for (std::size_t i = 0; i < frames; ++i) {
        const double value =
            kind == LiveKind::loud ? 0.5 * std::sin(2 * M_PI * 440 * (time + static_cast<double>(i) / liveRate)) : 0;
        if (format == SampleFormat::float32) {
            const float sample = static_cast<float>(value);
            std::memcpy(bytes.data() + i * 4, &sample, 4);
        } else {
            // Half scale peaks at about 16383 of 32767, so the cast cannot overflow.
            const auto sample = static_cast<std::int16_t>(value * 32767);
            std::memcpy(bytes.data() + i * 2, &sample, 2);
        }
    }
    return std::make_shared<SampleBuffer>(SampleBuffer::interleaved(shape, time, std::move(bytes)));
}

/// A transcriber of chunk files that answers only when the test says.
class LiveHeldTranscriber : public AudioTranscriptionAPI {
public:
    struct Call {
        fs::path file;
        TranscriptionOptions options;
    };

    void transcribe(const fs::path& audioFileURL, const TranscriptionOptions& options, Completion completion) override {
        // The completion is stored and not run, which leaves the request open for as long as the
        // test likes. A chunk therefore counts as sent without any text reaching the delegate.
        std::lock_guard lock(mutex_);
        calls_.push_back({audioFileURL, options});
        completions_.push_back(std::move(completion));
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Returns a copy, so the result stays valid when a later chunk makes the vector grow.
    Call call(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return calls_.at(i);
    }
    // Answers request i on the calling thread. The completion is moved out of its slot, so an
    // index is good for one answer; an index not yet requested makes `at` throw.
    void complete(std::size_t i, TranscriptionResult result) {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::move(completions_.at(i));
        }
        // Run after the lock is released: the mutex is not recursive, and a completion that led
        // back into this object would otherwise deadlock.
        completion(std::move(result));
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<Completion> completions_;
};

/// The media layer's writers, made to wait before their first buffer while
/// `closed` holds: a disk that is slow to take a chunk.
class LiveGatedFiles : public platform::AudioFileServices {
public:
    std::atomic<bool> closed{false};
    // Counts refused readiness checks, not writers: one writer that asks repeatedly raises it many
    // times. Tests can only ask whether it is above zero, meaning that a write has reached the
    // gate.
    std::atomic<int> waiting{0};

    platform::AudioAssetInfo loadAsset(const fs::path& path) override { return real().loadAsset(path); }
    std::unique_ptr<platform::AudioFileWriter> makeWriter(const fs::path& path) override {
        return std::make_unique<Writer>(real().makeWriter(path), *this);
    }
    std::unique_ptr<platform::AudioFileReader> makeReader(const fs::path& path, const platform::AudioFormat& output,
                                                          std::vector<int> trackIndexes = {}) override {
        return real().makeReader(path, output, std::move(trackIndexes));
    }
    std::unique_ptr<platform::AudioExportSession> makeTimeStretchExport(
        const platform::TimeStretchRequest& request) override {
        return real().makeTimeStretchExport(request);
    }

private:
    static platform::AudioFileServices& real() { return platform::AudioFileServices::shared(); }

    class Writer : public platform::AudioFileWriter {
    public:
        Writer(std::unique_ptr<platform::AudioFileWriter> inner, LiveGatedFiles& gate)
            : inner_(std::move(inner)), gate_(gate) {}
        bool canAddInput(const platform::AacEncoderSettings& s) const override { return inner_->canAddInput(s); }
        bool addInput(const platform::AacEncoderSettings& s) override { return inner_->addInput(s); }
        bool startWriting() override { return inner_->startWriting(); }
        void startSession(double t) override { inner_->startSession(t); }
        bool isReadyForMoreMediaData() const override {
            // Saying "not ready" holds a writer back without failing it. The answer is looked up
            // afresh at each check, so opening the gate lets a writer that is still asking carry
            // on.
            if (gate_.closed) {
                ++gate_.waiting;
                return false;
            }
            return inner_->isReadyForMoreMediaData();
        }
        bool append(const SampleBuffer& b) override { return inner_->append(b); }
        void markAsFinished() override { inner_->markAsFinished(); }
        void finishWriting(std::function<void()> c) override { inner_->finishWriting(std::move(c)); }
        void cancelWriting() override { inner_->cancelWriting(); }
        platform::AudioWriterStatus status() const override { return inner_->status(); }
        std::optional<platform::MediaError> error() const override { return inner_->error(); }
        const fs::path& outputPath() const override { return inner_->outputPath(); }

    private:
        std::unique_ptr<platform::AudioFileWriter> inner_;
        LiveGatedFiles& gate_;
    };
};

// Waits in real time, not on the manual clock, for work done on other threads: up to 6000 naps of
// 10 ms, about a minute. The condition is evaluated again for the return value, so it must be one
// that stays true once reached.
bool liveEventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

class GroqLiveTranscriberTest : public ::testing::Test {
protected:
    // The temporary support folder has to be in the environment before that environment is
    // installed, so that the log and the recordings land there and not in the user's own folders.
    GroqLiveTranscriberTest() {
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        AppEnvironment::install(home_.environment());
    }

    // Binds to whatever `api_` and `delegate_` hold at this moment. A test that wants a fresh
    // `api_` must replace it before calling this, or the new transcriber goes on sending to the
    // old one.
    std::shared_ptr<GroqLiveTranscriber> makeLive(platform::AudioFileServices* files = nullptr) {
        live_ = GroqLiveTranscriber::create(api_, {.scheduler = &scheduler_, .fileServices = files});
        live_->setDelegate(delegate_);
        return live_;
    }

    /// Hands in one buffer `spacing` after the one before (the first at once)
    /// and waits until it has been taken in and any chunk it cut is on its way.
    SampleBufferRef feed(SampleFormat format, LiveKind kind, platform::Duration spacing = 100ms) {
        // The clock moves before the buffer is made, so on return it still stands at that buffer's
        // time. Tests rely on this when they compare the transcriber's times with
        // `scheduler_.now()`.
        if (fed_ > 0) scheduler_.advance(spacing);
        const double time = std::chrono::duration<double>(scheduler_.now().time_since_epoch()).count();
        SampleBufferRef buffer = liveBuffer(format, time, kind);
        ++fed_;
        live_->processAudioBuffer(buffer);
        // Without this wait the clock could move on before the buffer was judged, and the count of
        // chunks read next could be stale. It also means that `feed` must not be used while a gate
        // holds a write back: it would wait for a write that cannot finish.
        live_->waitUntilIdle();
        return buffer;
    }

    /// Feeds buffers until a chunk goes to the transcriber (at most `limit`);
    /// returns every buffer fed.
    std::vector<SampleBufferRef> feedUntilChunk(SampleFormat format, const std::function<LiveKind(int)>& kind,
                                                platform::Duration spacing = 100ms, int limit = 200) {
        std::vector<SampleBufferRef> fed;
        const std::size_t before = api_->count();
        for (int k = 0; k < limit && api_->count() == before; ++k) fed.push_back(feed(format, kind(k), spacing));
        return fed;
    }

    std::string logText() const { return test::readFile(home_.path() / "support" / "Logs" / "app.log"); }

    test::TempHome home_;
    // Declared before `live_`, which is given a raw pointer to it. Members are destroyed in
    // reverse order, so the fixture lets go of the transcriber before the clock goes away.
    platform::ManualScheduler scheduler_;
    std::shared_ptr<LiveHeldTranscriber> api_ = std::make_shared<LiveHeldTranscriber>();
    std::shared_ptr<LiveRecordingDelegate> delegate_ = std::make_shared<LiveRecordingDelegate>();
    std::shared_ptr<GroqLiveTranscriber> live_;
    // Zero means that the next buffer goes in without moving the clock. Tests that build several
    // transcribers set it back for each of them; the clock itself runs on.
    int fed_ = 0;
};

// Needs n to be at most the number of buffers, since the start is counted back from the end
// without a check.
std::vector<SampleBufferRef> lastOf(const std::vector<SampleBufferRef>& buffers, std::size_t n) {
    return {buffers.end() - static_cast<std::ptrdiff_t>(n), buffers.end()};
}

// Buffer k arrives at k times the spacing. Steady speech is cut by the buffer at 5.0 s, the 51st.
// With a pause, silence starts at 2.5 s and the cut follows a second later at 3.5 s, the 36th.
// Pure silence is a second old at 1.0 s but is cut at 2.0 s, the 21st, so a pause does not cut a
// chunk shorter than two seconds. The overlap is a fifth of the count, rounded down: 51 gives 10,
// 36 gives 7, 21 gives 4.
TEST_F(GroqLiveTranscriberTest, ChunksAreCutAtAPauseOrAtFiveSecondsAndHandOnTheirLastFifth) {
    auto always = [](LiveKind kind) { return [kind](int) { return kind; }; };
    struct Row {
        const char* what;
        SampleFormat format;
        std::function<LiveKind(int)> kind;
        platform::Duration spacing;
        std::size_t chunk;    // buffers in the first chunk
        std::size_t overlap;  // buffers the next one starts with
    };
    // The last two rows choose odd spacings to reach other counts. At 350 ms the sixth buffer
    // comes at 1.75 s, too early, and the seventh at 2.1 s; a fifth of 7 rounds down to 1. At
    // 102041 us the 50th comes at 49 x 0.102041 = 5.000009 s, just past the limit, and 50 divides
    // evenly into 10.
    const std::vector<Row> rows = {
        {"continuous speech, float", SampleFormat::float32, always(LiveKind::loud), 100ms, 51, 10},
        {"a pause after 2.4 s, 16-bit", SampleFormat::signed16,
         [](int k) { return k < 25 ? LiveKind::loud : LiveKind::silent; }, 100ms, 36, 7},
        {"silence from 1 s on, float", SampleFormat::float32,
         [](int k) { return k < 10 ? LiveKind::loud : LiveKind::silent; }, 100ms, 21, 4},
        {"pure silence, 16-bit", SampleFormat::signed16, always(LiveKind::silent), 100ms, 21, 4},
        {"buffers of no and of one byte", SampleFormat::signed16,
         [](int k) { return k % 2 ? LiveKind::oneByte : LiveKind::empty; }, 100ms, 21, 4},
        {"seven buffers", SampleFormat::signed16, always(LiveKind::silent), 350ms, 7, 1},
        {"fifty buffers", SampleFormat::float32, always(LiveKind::loud), 102041us, 50, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        api_ = std::make_shared<LiveHeldTranscriber>();
        makeLive();
        fed_ = 0;
        const auto fed = feedUntilChunk(row.format, row.kind, row.spacing);
        ASSERT_EQ(api_->count(), 1u);
        EXPECT_EQ(fed.size(), row.chunk);
        // The elements are shared pointers, so this compares identity: the next chunk has to start
        // with the very buffers that were fed, in order, not with equal copies.
        EXPECT_EQ(live_->audioBuffer(), lastOf(fed, row.overlap));
        EXPECT_EQ(live_->previousChunkBuffer(), lastOf(fed, row.overlap));
        // The new chunk's clock starts at the cut, not at the time of the older overlap buffers,
        // and the silence is forgotten. A pause that goes on is therefore timed anew for the next
        // chunk.
        EXPECT_EQ(live_->currentChunkStartTime(), scheduler_.now());
        EXPECT_EQ(live_->lastSilenceTime(), std::nullopt);
        EXPECT_EQ(live_->lastProcessingTime(), scheduler_.now());
        EXPECT_FALSE(live_->isProcessing());

        const LiveHeldTranscriber::Call call = api_->call(0);
        EXPECT_FALSE(call.options.improveGrammar);
        EXPECT_FALSE(call.options.speedUp);
        EXPECT_EQ(call.options.maxRetries, 3);
        EXPECT_EQ(call.file.parent_path(), AppDirectories::recordingsDirectory());
        EXPECT_TRUE(std::regex_match(call.file.filename().string(), std::regex(R"(live_chunk_\d+\.\d+\.m4a)")))
            << call.file;
        EXPECT_NE(logText().find("Saved live dictation chunk to: " + call.file.string()), std::string::npos);
        live_.reset();
    }
}

// The second chunk opens with overlap buffers of 16-bit samples and goes on with float ones, so
// this also covers a change of sample format inside one file.
TEST_F(GroqLiveTranscriberTest, AChunkFileIsMonoAacAt44100HzHoldingTheChunkAndItsPredecessorsOverlap) {
    makeLive();
    const auto first = feedUntilChunk(SampleFormat::signed16, [](int) { return LiveKind::loud; });
    ASSERT_EQ(first.size(), 51u);
    const auto second = feedUntilChunk(SampleFormat::float32, [](int) { return LiveKind::loud; });
    ASSERT_EQ(api_->count(), 2u);
    // The first chunk needed 51 because its clock started with its own first buffer. This clock
    // started at the cut, one spacing before the first buffer fed here, so the 50th is already at
    // 5.0 s.
    ASSERT_EQ(second.size(), 50u) << "a new clock from the cut on";

    struct Row {
        std::size_t call;
        double seconds;  // from the first buffer's start to the last one's end
    };
    // The first file holds 51 buffers of 0.1 s, 5.1 s. The second holds the 10 handed on and 50
    // new ones, 6.0 s: the overlap adds to the audio though it does not count on the chunk clock.
    for (const Row row : {Row{0, 5.1}, Row{1, 6.0}}) {
        const fs::path file = api_->call(row.call).file;
        auto info = test::probe(file);
        EXPECT_EQ(info["stream.codec_name"], "aac") << file;
        EXPECT_EQ(info["stream.sample_rate"], "44100");
        EXPECT_EQ(info["stream.channels"], "1");
        EXPECT_NE(info["format.format_name"].find("m4a"), std::string::npos);
        EXPECT_NEAR(std::stod(info["format.duration"]), row.seconds, 0.05) << file;
        EXPECT_NEAR(std::stod(info["format.bit_rate"]), 128000, 128000 * 0.25);
    }
}

TEST_F(GroqLiveTranscriberTest, SignalIsMeasuredInEachBuffersOwnFormatOverEverySample) {
    // Fills a block with one repeated value, so the level is known exactly. The type of `value`
    // must have the width of the format's samples, or the bytes would be read as other numbers.
    // With zero frames the block is empty and the loop does not run.
    auto constant = [](platform::AudioFormat format, auto value, std::size_t frames = 160) {
        SampleBuffer::Block bytes(frames * static_cast<std::size_t>(format.bytesPerFrameInBlock()));
        for (std::size_t at = 0; at + sizeof value <= bytes.size(); at += sizeof value)
            std::memcpy(bytes.data() + at, &value, sizeof value);
        return SampleBuffer::interleaved(format, 0, std::move(bytes));
    };
    const platform::AudioFormat f32{.sampleFormat = SampleFormat::float32, .sampleRate = liveRate};
    const platform::AudioFormat s16{.sampleFormat = SampleFormat::signed16, .sampleRate = liveRate};
    const platform::AudioFormat s32{.sampleFormat = SampleFormat::signed32, .sampleRate = liveRate};
    const platform::AudioFormat u8{.sampleFormat = SampleFormat::unsigned8, .sampleRate = liveRate};
    const platform::AudioFormat planar{
        .sampleFormat = SampleFormat::float32, .sampleRate = liveRate, .channels = 2, .interleaved = false};
    // One block per channel, as planar audio has it. Taken as a mean over both channels, 0.03
    // beside silence is 0.015 and 0.012 beside silence is 0.006.
    auto stereo = [&](float left, float right) {
        SampleBuffer::Block l(160 * 4), r(160 * 4);
        for (std::size_t at = 0; at < l.size(); at += 4) {
            std::memcpy(l.data() + at, &left, 4);
            std::memcpy(r.data() + at, &right, 4);
        }
        return SampleBuffer(planar, 0, {l, r});
    };
    struct Row {
        const char* what;
        SampleBuffer buffer;
        bool signal;
    };
    // The pairs bracket the limit from both sides in each format. Integers are scaled by their own
    // full range: 656 / 32768 is 0.02, and 3 steps from the middle of 8-bit is 3 / 128 = 0.023.
    // Two quiet rows catch a reader that takes everything for 16-bit: 0.005 as a float begins with
    // a half that reads as 15267, and 10737418 has a lower half that reads as -10486, both loud.
    const std::vector<Row> rows = {
        {"float 0.02", constant(f32, 0.02f), true},
        {"float 0.005, whose bytes as 16-bit samples are loud", constant(f32, 0.005f), false},
        {"float -0.02", constant(f32, -0.02f), true},
        {"float NaN", constant(f32, std::nanf("")), false},
        {"16-bit 656 (0.02)", constant(s16, std::int16_t{656}), true},
        {"16-bit 300 (0.009)", constant(s16, std::int16_t{300}), false},
        {"32-bit 0.02 of full scale", constant(s32, std::int32_t{42949673}), true},
        {"32-bit 0.005 of full scale, loud as 16-bit", constant(s32, std::int32_t{10737418}), false},
        {"8-bit 131 (0.024)", constant(u8, std::uint8_t{131}), true},
        {"8-bit 129 (0.008)", constant(u8, std::uint8_t{129}), false},
        {"8-bit 128, the middle", constant(u8, std::uint8_t{128}), false},
        {"planar stereo, one channel at 0.03", stereo(0.03f, 0), true},
        {"planar stereo, one channel at 0.012", stereo(0.012f, 0), false},
        {"no bytes", constant(s16, std::int16_t{0}, 0), false},
        {"one 8-bit sample at full scale", constant(u8, std::uint8_t{255}, 1), false},
    };
    for (const Row& row : rows) EXPECT_EQ(GroqLiveTranscriber::detectSignal(row.buffer), row.signal) << row.what;
}

// A failed write must lose no audio. The buffers stay, the chunk clock is not restarted, and the
// attempt still counts for the rule that keeps chunks a second apart, so a broken folder is not
// tried again with each buffer.
TEST_F(GroqLiveTranscriberTest, AChunkThatCannotBeWrittenIsReportedAndKeptForTheNext) {
    // The recordings folder is a file: no chunk can be written there.
    const fs::path folder = home_.path() / "chunks";
    test::writeFile(folder, "in the way");
    platform::UserDefaults::standard().set("recordingsDirectoryPath", folder.string());
    makeLive();
    // The limit is what ends this loop: the 51st buffer cuts at 5.0 s, but no chunk reaches the
    // transcriber, so the count of calls stays at zero.
    const auto fed = feedUntilChunk(
        SampleFormat::signed16, [](int) { return LiveKind::loud; }, 100ms, 51);
    ASSERT_TRUE(delegate_->waitFor(1));
    const auto start = live_->currentChunkStartTime();
    EXPECT_EQ(api_->count(), 0u);
    const auto events = delegate_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].error.empty());
    EXPECT_FALSE(events[0].onMainThread);
    EXPECT_EQ(live_->audioBuffer(), fed) << "every buffer stays";
    EXPECT_FALSE(live_->isProcessing());
    EXPECT_NE(logText().find("Failed to process audio chunk: " + events[0].error), std::string::npos);

    // The next buffer meets the rule again, but a second has not passed.
    std::vector<SampleBufferRef> all = fed;
    all.push_back(feed(SampleFormat::signed16, LiveKind::loud));
    EXPECT_NE(logText().find("Skipping chunk - too soon since last request (0.1s)"), std::string::npos);
    EXPECT_EQ(live_->currentChunkStartTime(), start) << "the chunk clock runs on";

    // With the file out of the way the folder can be made. The failed attempt was at 5.0 s and one
    // buffer has come since, at 5.1 s; nine more lead to 6.0 s, exactly a second after it.
    fs::remove(folder);
    for (int k = 0; k < 9; ++k) all.push_back(feed(SampleFormat::signed16, LiveKind::loud));
    ASSERT_EQ(api_->count(), 1u) << "a second after the failed one";
    EXPECT_EQ(api_->call(0).file.parent_path(), folder);
    // The kept 51 buffers and the 10 since make 61, or 6.1 s, in one file. A fifth of 61, rounded
    // down, is the 12 handed on below.
    EXPECT_NEAR(std::stod(test::probe(api_->call(0).file)["format.duration"]), 6.1, 0.05);
    EXPECT_EQ(live_->audioBuffer(), lastOf(all, 12));
    EXPECT_EQ(delegate_->events().size(), 1u);
}

// The answers are given out of order on purpose. Texts are passed on as they come, not held back
// and sorted by chunk, an empty text is dropped without an event, and a failure takes its place
// among the events as an error.
TEST_F(GroqLiveTranscriberTest, TextsReachTheDelegateInTheOrderTheirTranscriptionsFinish) {
    makeLive();
    for (int chunk = 0; chunk < 4; ++chunk)
        feedUntilChunk(SampleFormat::signed16, [](int) { return LiveKind::silent; });
    ASSERT_EQ(api_->count(), 4u);
    api_->complete(2, TranscriptionResult::success("third"));
    api_->complete(0, TranscriptionResult::success("first"));
    api_->complete(3, TranscriptionResult::success(""));
    api_->complete(1, TranscriptionResult::failure(GroqError::serverError(500)));
    const auto events = delegate_->events();
    EXPECT_EQ(events, (std::vector<LiveRecordingDelegate::Event>{
                          {.text = "third"},
                          {.text = "first"},
                          {.error = "Groq returned a server error (HTTP 500)."},
                      }));
    EXPECT_NE(logText().find("Groq chunk transcription failed: Groq returned a server error (HTTP 500)."),
              std::string::npos);
    // Each chunk file stays in the recordings folder.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(api_->call(i).file));

    // A delegate that is gone misses its chunk; a transcriber that is gone
    // tells its delegate nothing more.
    feedUntilChunk(SampleFormat::signed16, [](int) { return LiveKind::silent; });
    std::weak_ptr<LiveRecordingDelegate> gone = delegate_;
    delegate_.reset();
    // The test gave up its own reference while request 4 was still open. That the delegate is gone
    // shows that neither the transcriber nor the waiting completion keeps it alive.
    EXPECT_TRUE(gone.expired());
    api_->complete(4, TranscriptionResult::success("nobody listens"));
    auto listener = std::make_shared<LiveRecordingDelegate>();
    live_->setDelegate(listener);
    feedUntilChunk(SampleFormat::signed16, [](int) { return LiveKind::silent; });
    // This drops the test's hold on the transcriber itself, unlike `live_->reset()`, which clears
    // the current chunk. The completion of request 5 outlives it and must cope with finding it
    // gone.
    live_.reset();
    api_->complete(5, TranscriptionResult::success("nobody is there"));
    EXPECT_TRUE(listener->events().empty());
}

// What belongs to the current chunk is cleared: buffers, clock and silence. What belongs to the
// last chunk sent stays, its time and its overlap. The time has to stay, or a reset could let a
// new chunk follow within a second of the last one.
TEST_F(GroqLiveTranscriberTest, AResetStartsTheChunkAfreshAndKeepsChunksASecondApart) {
    makeLive();
    const auto first = feedUntilChunk(SampleFormat::float32, [](int) { return LiveKind::loud; });
    const auto processed = live_->lastProcessingTime();
    const auto overlap = live_->previousChunkBuffer();
    for (int k = 0; k < 5; ++k) feed(SampleFormat::float32, LiveKind::silent);
    live_->reset();
    // The reset is awaited before the state is read, as it need not be complete when the call
    // returns.
    live_->waitUntilIdle();
    EXPECT_TRUE(live_->audioBuffer().empty());
    EXPECT_EQ(live_->currentChunkStartTime(), std::nullopt);
    EXPECT_EQ(live_->lastSilenceTime(), std::nullopt);
    EXPECT_FALSE(live_->isProcessing());
    EXPECT_EQ(live_->lastProcessingTime(), processed);
    EXPECT_EQ(live_->previousChunkBuffer(), overlap);

    // Had the old clock or the five silent buffers survived, the cut would come sooner. 51, not
    // 50, shows that the clock starts at a buffer, as it did for the first chunk.
    const auto after = feedUntilChunk(SampleFormat::float32, [](int) { return LiveKind::loud; });
    EXPECT_EQ(after.size(), 51u) << "the clock starts with the first buffer after the reset";
    EXPECT_EQ(live_->lastProcessingTime(), scheduler_.now());
}

// The rows fit one rule. A fifth of the buffers held at the end is handed on if that covers those
// that arrived: 51 + 5 = 56 gives 11, so 6 written and 5 new; 51 + 12 = 63 gives 12, just the new
// ones. With 20 arrivals a fifth of 71 is 14, which would lose six, so the written chunk's own 10
// are kept and the 20 added.
TEST_F(GroqLiveTranscriberTest, BuffersThatArriveDuringASlowWriteAreAllKeptForTheNextChunk) {
    struct Row {
        std::size_t arriving;
        std::size_t fromWritten;  // the written chunk's own overlap, before those that arrived
        std::size_t kept;
    };
    for (const Row row : {Row{20, 10, 30}, Row{5, 6, 11}, Row{12, 0, 12}}) {
        SCOPED_TRACE(row.arriving);
        LiveGatedFiles files;
        api_ = std::make_shared<LiveHeldTranscriber>();
        makeLive(&files);
        fed_ = 0;
        std::vector<SampleBufferRef> written;
        for (int k = 0; k < 50; ++k) written.push_back(feed(SampleFormat::signed16, LiveKind::loud));
        files.closed = true;
        // The 51st buffer cuts; its chunk waits at the writer.
        scheduler_.advance(100ms);
        written.push_back(liveBuffer(SampleFormat::signed16, 5.0, LiveKind::loud));
        // Handed in directly, because `feed` would wait for the write that the gate is holding.
        // Waiting for the gate to be reached makes sure that the buffers below arrive during the
        // write and not before it.
        live_->processAudioBuffer(written.back());
        ASSERT_TRUE(liveEventually([&] { return files.waiting > 0; }));
        std::vector<SampleBufferRef> arrived;
        for (std::size_t k = 0; k < row.arriving; ++k) {
            scheduler_.advance(100ms);
            arrived.push_back(liveBuffer(SampleFormat::signed16, 5.1 + 0.1 * k, LiveKind::loud));
            live_->processAudioBuffer(arrived.back());
        }
        // Shows that buffers are still taken in while a write is held up. It has to come before
        // the gate opens, or some of them could arrive after the write and the row would test
        // something else.
        ASSERT_TRUE(liveEventually([&] { return live_->audioBuffer().size() == written.size() + row.arriving; }));
        files.closed = false;
        live_->waitUntilIdle();
        ASSERT_EQ(api_->count(), 1u);

        std::vector<SampleBufferRef> expected = lastOf(written, row.fromWritten);
        const auto tail = lastOf(arrived, row.kept - row.fromWritten);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(live_->audioBuffer(), expected);
        EXPECT_EQ(live_->audioBuffer().size(), row.kept);
        // The transcriber was given a pointer to `files`, which ends with this pass of the loop,
        // so it is let go first.
        live_.reset();
    }
}

// With one day of retention, files 49 hours old are past it. Age alone is not enough: the text
// file is just as old and stays, since only names of the application's own pattern are swept.
TEST_F(GroqLiveTranscriberTest, ExpiredRecordingsAreSweptBeforeEachChunkIsWritten) {
    platform::UserDefaults::standard().set("recordingsRetentionEnabled", true);
    platform::UserDefaults::standard().set("recordingsRetentionDays", 1);
    const fs::path folder = AppDirectories::recordingsDirectory();
    const fs::path expired = folder / "recording_1765862286.5.m4a";
    const fs::path expiredChunk = folder / "live_chunk_1765862290.0.m4a";
    const fs::path users = folder / "notes.txt";
    for (const fs::path& file : {expired, expiredChunk, users}) {
        test::writeFile(file, "old");
        // Set after the contents, because writing a file makes its time current.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(49));
    }
    makeLive();
    feedUntilChunk(SampleFormat::signed16, [](int) { return LiveKind::silent; });
    ASSERT_EQ(api_->count(), 1u);
    EXPECT_FALSE(fs::exists(expired));
    EXPECT_FALSE(fs::exists(expiredChunk));
    EXPECT_TRUE(fs::exists(users)) << "not a name the system gives";
    EXPECT_TRUE(fs::exists(api_->call(0).file)) << "the new chunk is young";
}

// The end of a write normally hands on an overlap and restarts the chunk clock. After a reset it
// must do neither, or sound from before the reset would return to the new chunk. The chunk already
// being written is still sent, and its text still delivered.
TEST_F(GroqLiveTranscriberTest, AResetDuringAWriteLeavesTheNewChunkAsItStands) {
    LiveGatedFiles files;
    makeLive(&files);
    for (int k = 0; k < 50; ++k) feed(SampleFormat::signed16, LiveKind::loud);
    files.closed = true;
    scheduler_.advance(100ms);
    live_->processAudioBuffer(liveBuffer(SampleFormat::signed16, 5.0, LiveKind::loud));
    ASSERT_TRUE(liveEventually([&] { return files.waiting > 0; }));
    live_->reset();
    std::vector<SampleBufferRef> after;
    for (int k = 1; k <= 3; ++k) {
        scheduler_.advance(100ms);
        after.push_back(liveBuffer(SampleFormat::signed16, 5.0 + 0.1 * k, LiveKind::loud));
        live_->processAudioBuffer(after.back());
        // Taken in before the clock moves on.
        ASSERT_TRUE(liveEventually([&] { return live_->audioBuffer() == after; }));
    }
    // Three buffers came 100 ms apart and the clock stands at the third, so the first was 200 ms
    // ago. The new chunk's clock must still start there once the old write ends.
    const auto firstAfter = scheduler_.now() - 200ms;
    files.closed = false;
    live_->waitUntilIdle();

    ASSERT_EQ(api_->count(), 1u) << "the chunk being written goes on";
    EXPECT_EQ(live_->audioBuffer(), after);
    EXPECT_EQ(live_->currentChunkStartTime(), firstAfter);
    EXPECT_FALSE(live_->isProcessing());
    api_->complete(0, TranscriptionResult::success("said before the reset"));
    EXPECT_EQ(delegate_->events(), (std::vector<LiveRecordingDelegate::Event>{{.text = "said before the reset"}}));
}

}  // namespace
}  // namespace sayloom
