#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Audio/PrivateTemporaryFolder.hpp"
#include "Base/FileIO.hpp"
#include "Base/Scheduler.hpp"
#include "ExitWhileAThreadWorks.hpp"
#include "Local/ProgressiveLocalTranscriber.hpp"
#include "LocalWorkerFixture.hpp"
#include "Logging/Logger.hpp"
#include "Media/SampleBuffer.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Progressive = ProgressiveLocalTranscriber;

// Waits (without a time assertion) until `done` holds; false after a minute.
bool progressiveEventually(const std::function<bool()>& done) {
    // 6000 waits of 10 ms make up the minute.
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look covers a condition that came true during the final sleep.
    return done();
}

// Samples at one level, with silent 20 ms windows where asked.
std::vector<float> progressiveLevel(std::size_t count, float level, const std::vector<std::size_t>& quietWindows = {}) {
    std::vector<float> samples(count, level);
    // The second bound clips a quiet window that would reach past the end of the samples.
    for (std::size_t start : quietWindows)
        for (std::size_t i = start; i < start + 320 && i < count; ++i) samples[i] = 0;
    return samples;
}

// Feeds samples as 16 kHz float buffers of 4000 frames, as a capture would.
void progressiveFeed(Progressive& transcriber, const std::vector<float>& samples) {
    const platform::AudioFormat format{
        .sampleFormat = platform::SampleFormat::float32, .sampleRate = 16000, .channels = 1, .interleaved = true};
    for (std::size_t start = 0; start < samples.size(); start += 4000) {
        // The last buffer holds whatever is left: 416001 samples make 104 full buffers and one of
        // a single sample. Each buffer is stamped with its start in seconds, so the stamps rise by
        // 0.25.
        const std::size_t count = std::min<std::size_t>(4000, samples.size() - start);
        platform::SampleBuffer::Block bytes(count * sizeof(float));
        std::memcpy(bytes.data(), samples.data() + start, bytes.size());
        transcriber.append(platform::SampleBuffer::interleaved(format, static_cast<double>(start) / 16000, bytes));
    }
}

std::optional<std::string> progressiveFinish(Progressive& transcriber) {
    // Blocks until the callback has run, which also keeps done in scope for it. Nothing comes back
    // both for a take without a decoded chunk and for one that failed.
    std::promise<std::optional<std::string>> done;
    transcriber.finishRecording([&done](std::optional<std::string> text) { done.set_value(std::move(text)); });
    return done.get_future().get();
}

// The sample counts that the stand-in decoder echoed, chunk by chunk.
std::vector<std::size_t> progressiveChunkSizes(const std::optional<std::string>& transcript) {
    std::vector<std::size_t> sizes;
    if (!transcript) return sizes;
    // The number starts eight characters after the hit, past "samples=", and stoul stops at the
    // first character that is no digit. Searching on from at + 1 passes over the hit just read.
    for (std::size_t at = transcript->find("samples="); at != std::string::npos;
         at = transcript->find("samples=", at + 1))
        sizes.push_back(std::stoul(transcript->substr(at + 8)));
    return sizes;
}

// The start warms the worker up on the transcriber's own queue, whose task
// holds the transcriber: when the process ends first, the warm-up still looks
// for an interpreter and logs what it found while `exit` destroys the
// program's statics.
TEST(ProgressiveLocalTranscriberAtExitDeathTest, AWarmUpUnderWayWhileTheProcessEndsLogsItsOutcome) {
    // The threadsafe style starts the program afresh for the child instead of carrying on after a
    // bare fork, which matters because the code under test uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Made in the process that ends, after the exit handler; its folder goes
    // with the last step of the late thread.
    test::LocalWorkerHome* home = nullptr;
    // Captures home by reference because the pointer is set only later, by the first step in the
    // child process.
    const auto warmUp = [&] {
        auto transcriber = Progressive::make(test::testEngine());
        transcriber->warmup();
        const fs::path log = home->support() / "Logs" / "app.log";
        progressiveEventually([&] { return test::readFile(log).find("worker unavailable") != std::string::npos; });
        transcriber.reset();
        // EXPECT_EXIT matches its pattern against the child's standard error, so the log is copied
        // to descriptor 2. This has to come before the folder that holds the log is removed.
        platform::writeAllBytes(2, test::readFile(log));
        std::error_code ignored;
        fs::remove_all(home->path(), ignored);
    };
    EXPECT_EXIT(test::exitWhileAThreadWorks(
                    [&] {
                        // Without a linked system Python the warm-up finds no interpreter and ends
                        // in the line that is expected below. The object is not deleted, which is
                        // why warmUp removes its folder itself.
                        home = new test::LocalWorkerHome({.linkSystemPython = false});
                        Logger::log("The process ends");
                    },
                    warmUp),
                ::testing::ExitedWithCode(0), "worker unavailable, will use whole-file path");
}

class ProgressiveLocalTranscriberTest : public ::testing::Test {
protected:
    std::shared_ptr<Progressive> readyTranscriber(LocalEngine::Runtime runtime = LocalEngine::Runtime::parakeet) {
        // The transcriber works with the fixture's clock through a pointer, so a restart happens
        // only when a test advances that clock.
        auto transcriber = Progressive::make(test::testEngine(runtime), {.scheduler = &clock_});
        transcriber->warmup();
        // EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_TRUE(
            progressiveEventually([&] { return transcriber->workerState() == Progressive::WorkerState::ready; }));
        return transcriber;
    }

    static std::size_t chunkFiles() {
        std::size_t count = 0;
        // rfind from position 0 can match only at the start of the name, which makes this a prefix
        // test; the bool adds 0 or 1.
        for (const auto& entry : fs::directory_iterator(PrivateTemporaryFolder::path()))
            count += entry.path().filename().string().rfind("sl_chunk_", 0) == 0;
        return count;
    }

    test::LocalWorkerHome home_;
    platform::ManualScheduler clock_;
};

TEST_F(ProgressiveLocalTranscriberTest, TakesAreCutAtTheirQuietestMomentAndTailsTestedForSpeech) {
    struct Row {
        std::string name;
        std::vector<float> samples;
        std::vector<std::size_t> chunks;  // sample counts the worker decoded, in order
        bool allSilent = false;
        std::string logLine = {};
    };
    // A take is cut once it exceeds 26 s, or 416000 samples. The search covers 20 ms windows from
    // 14 s (sample 224000) to 26 s and cuts in the middle of the quietest: 224000 + 160 = 224160,
    // leaving 416001 - 224160 = 191841. A quiet window at 415680 puts the cut at 415840, and the
    // 161 samples left are under 0.6 s and dropped.
    const std::vector<Row> rows{
        {"exactly 26 s is not cut while recording", progressiveLevel(416000, 0.1f), {416000}},
        {"one sample more cuts at the first window when all are equal",
         progressiveLevel(416001, 0.1f),
         {224160, 191841}},
        {"the quietest window last in the range",
         progressiveLevel(416001, 0.1f, {415680}),
         {415840},
         false,
         "ProgressiveLocalTranscriber: tail of 0.0s too short to decode alone; dropping"},
        {"of two equally quiet windows the earlier wins",
         progressiveLevel(416001, 0.1f, {288000, 320000}),
         {288160, 127841}},
        {"a take under 0.6 s",
         progressiveLevel(8000, 0.1f),
         {},
         false,
         "ProgressiveLocalTranscriber: tail of 0.5s too short to decode alone; dropping"},
        {"a tail of exactly 0.6 s is sent", progressiveLevel(9600, 0.1f), {9600}},
        {"a silent take",
         progressiveLevel(16000, 0.0f),
         {},
         true,
         "ProgressiveLocalTranscriber: the take held no speech (1 silent chunk(s)); nothing to transcribe"},
        {"a silent chunk before spoken words",
         [] {
             // The first chunk of 224160 samples is silent and skipped. The tail holds the other
             // 191841 silent samples and the 16000 loud ones, and is sent whole because part of it
             // is speech.
             auto samples = progressiveLevel(416001 + 16000, 0.0f);
             std::fill(samples.begin() + 416001, samples.end(), 0.1f);
             return samples;
         }(),
         {191841 + 16000},
         false,
         "ProgressiveLocalTranscriber: skipped 14.0s chunk with no speech in it"},
    };
    // One transcriber serves all rows, so each beginRecording also has to clear what the take
    // before left, such as the flag for a silent take.
    auto transcriber = readyTranscriber();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        transcriber->beginRecording();
        progressiveFeed(*transcriber, row.samples);
        auto transcript = progressiveFinish(*transcriber);
        EXPECT_EQ(progressiveChunkSizes(transcript), row.chunks) << transcript.value_or("<none>");
        EXPECT_EQ(transcript.has_value(), !row.chunks.empty());
        // Too short is not the same as silent: the 0.5 s take gives no transcript either but
        // leaves this flag false.
        EXPECT_EQ(transcriber->didSkipAllAsSilence(), row.allSilent);
        if (!row.logLine.empty()) {
            EXPECT_GE(home_.log().count(row.logLine, "INFO"), 1u);
        }
    }
    EXPECT_EQ(chunkFiles(), 0u);
    // Audio while no take is armed is dropped.
    progressiveFeed(*transcriber, progressiveLevel(9600, 0.1f));
    transcriber->beginRecording();
    // Had the 9600 samples been kept, this take would have a tail of 0.6 s, long enough to be
    // decoded.
    EXPECT_EQ(progressiveFinish(*transcriber), std::nullopt);
}

TEST_F(ProgressiveLocalTranscriberTest, AWhisperTakeOfThirtySecondsGivesTwoTextsWithThePrompt) {
    auto transcriber = readyTranscriber(LocalEngine::Runtime::whisper);
    transcriber->beginRecording();
    progressiveFeed(*transcriber, progressiveLevel(30 * 16000, 0.1f));
    auto transcript = progressiveFinish(*transcriber);
    ASSERT_TRUE(transcript);
    // The tail of 255840 samples lasts 15.99 s, which the log below rounds to 16.0s.
    EXPECT_EQ(progressiveChunkSizes(transcript), (std::vector<std::size_t>{224160, 480000 - 224160}));
    const std::string prompt = std::string("prompt=") + Progressive::whisperPrompt;
    const auto first = transcript->find(prompt);
    ASSERT_NE(first, std::string::npos) << *transcript;
    // Searching on from first + 1 finds the prompt a second time, so both chunks were decoded with
    // it.
    EXPECT_NE(transcript->find(prompt, first + 1), std::string::npos) << *transcript;
    EXPECT_EQ(home_.log().count("ProgressiveLocalTranscriber chunk=0 audio=14.0s infer=", "INFO"), 1u);
    EXPECT_EQ(home_.log().count("ProgressiveLocalTranscriber chunk=1 audio=16.0s infer=", "INFO"), 1u);
}

TEST_F(ProgressiveLocalTranscriberTest, FailedChunksFailTheTakeWithOneFallbackLine) {
    // The stand-in decoder refuses clips of these lengths: both chunks of the
    // take fail, each with its line, and the take falls back once.
    home_.setVariable("SAYLOOM_STUB_FAIL_ON_SAMPLES", "224160,191841");
    auto transcriber = readyTranscriber(LocalEngine::Runtime::whisper);
    transcriber->beginRecording();
    progressiveFeed(*transcriber, progressiveLevel(416001, 0.1f));
    EXPECT_EQ(progressiveFinish(*transcriber), std::nullopt);
    // The second chunk is still tried after the first has failed, and the fallback line below
    // names the first chunk's error.
    for (const char* size : {"0 failed: The local worker failed: RuntimeError: stub decoder refused 224160 samples",
                             "1 failed: The local worker failed: RuntimeError: stub decoder refused 191841 samples"})
        EXPECT_EQ(home_.log().count(std::string("ProgressiveLocalTranscriber chunk=") + size, "WARN"), 1u);
    EXPECT_EQ(home_.log().count("ProgressiveLocalTranscriber: falling back to whole-file path (The local worker "
                                "failed: RuntimeError: stub decoder refused 224160 samples)",
                                "WARN"),
              1u);
    EXPECT_EQ(home_.log().count("falling back"), 1u);
    EXPECT_EQ(chunkFiles(), 0u);
    // The worker stays up, and the next take starts afresh.
    transcriber->beginRecording();
    progressiveFeed(*transcriber, progressiveLevel(9600, 0.1f));
    EXPECT_EQ(progressiveChunkSizes(progressiveFinish(*transcriber)), std::vector<std::size_t>{9600});
}

TEST_F(ProgressiveLocalTranscriberTest, AWorkerThatCannotStartLeavesTheStateStopped) {
    // Takes the interpreter out of the home's runtime folder, so the worker has nothing to run on.
    fs::remove(home_.runtimeFolder() / "bin" / "python3");
    auto transcriber = Progressive::make(test::testEngine(), {.scheduler = &clock_});
    transcriber->warmup();
    // Waits for the log line and not for the state, since the line proves that the start was tried
    // and has ended.
    ASSERT_TRUE(progressiveEventually([&] {
        return home_.log().count(
                   "ProgressiveLocalTranscriber: worker unavailable, will use whole-file path \u2014 "
                   "No Python 3.9 or newer was found to run Test Engine.",
                   "WARN") == 1;
    }));
    EXPECT_EQ(transcriber->workerState(), Progressive::WorkerState::stopped);
    // A take with no worker fails its chunks.
    transcriber->beginRecording();
    progressiveFeed(*transcriber, progressiveLevel(9600, 0.1f));
    EXPECT_EQ(progressiveFinish(*transcriber), std::nullopt);
    EXPECT_EQ(
        home_.log().count("ProgressiveLocalTranscriber: falling back to whole-file path (worker not running)", "WARN"),
        1u);
}

TEST_F(ProgressiveLocalTranscriberTest, AWorkerThatDiesIsRestartedUntilTheThirdQuickExit) {
    // The stand-in decoder ends its process on a clip of 9600 samples.
    home_.setVariable("SAYLOOM_STUB_EXIT_ON_SAMPLES", "9600");
    auto transcriber = readyTranscriber(LocalEngine::Runtime::whisper);
    auto killMidTake = [&] {
        transcriber->beginRecording();
        progressiveFeed(*transcriber, progressiveLevel(9600, 0.1f));
        EXPECT_EQ(progressiveFinish(*transcriber), std::nullopt);
    };
    // Lifetimes are measured on the manual clock, which stands still between ready and exit, hence
    // 0s. The count covers the whole log, so it grows by one with each exit.
    auto exitLines = [&](const std::string& tail) {
        return home_.log().count("ProgressiveLocalTranscriber: worker exited (exit status 3) after 0s" + tail, "ERROR");
    };
    for (int exit = 1; exit <= 2; ++exit) {
        SCOPED_TRACE(exit);
        killMidTake();
        // The exit is handled on another thread. Waiting for the pending timer as well as the log
        // line keeps the clock from being advanced before the restart is booked.
        ASSERT_TRUE(progressiveEventually([&] {
            return exitLines("; restarting it \u2014 stderr in ") == std::size_t(exit) && clock_.pendingCount() == 1;
        }));
        EXPECT_EQ(transcriber->workerState(), Progressive::WorkerState::stopped);
        // The restart is due two seconds after the exit: after 1999 ms the worker is still
        // stopped, and the last millisecond sets the restart off.
        clock_.advance(1999ms);
        EXPECT_EQ(transcriber->workerState(), Progressive::WorkerState::stopped);
        clock_.advance(1ms);
        ASSERT_TRUE(
            progressiveEventually([&] { return transcriber->workerState() == Progressive::WorkerState::ready; }));
    }
    killMidTake();
    ASSERT_TRUE(progressiveEventually(
        [&] { return exitLines("; 3 quick exits in a row, not restarting until the next recording") == 1; }));
    // The third quick exit books no timer, so time alone cannot bring the worker back.
    EXPECT_EQ(clock_.pendingCount(), 0u);
    EXPECT_EQ(transcriber->workerState(), Progressive::WorkerState::stopped);

    // The pipeline's warm-up brings it back; a worker that lived a minute
    // resets the count.
    transcriber->warmup();
    ASSERT_TRUE(progressiveEventually([&] { return transcriber->workerState() == Progressive::WorkerState::ready; }));
    // With 60 s on the clock the next exit is not a quick one: it starts a new count and books a
    // restart again, although it is the fourth exit.
    clock_.advance(60s);
    killMidTake();
    ASSERT_TRUE(progressiveEventually([&] {
        return home_.log().count("ProgressiveLocalTranscriber: worker exited (exit status 3) after 60s; restarting it",
                                 "ERROR") == 1 &&
               clock_.pendingCount() == 1;
    }));
    EXPECT_EQ(clock_.pendingCount(), 1u);
    // One fallback for each of the four takes that lost their worker.
    EXPECT_EQ(home_.log().count("falling back to whole-file path (The local worker exited unexpectedly.)", "WARN"), 4u);
}

TEST_F(ProgressiveLocalTranscriberTest, AWorkersLifeCountsFromItsLaunchNotFromItsReadyLine) {
    // The worker loads its model for 50 s and dies 20 s after it is ready:
    // it lived 70 s, no quick exit.
    const fs::path loaded = home_.path() / "model-loaded";
    home_.setVariable("SAYLOOM_STUB_HOLD_LOAD_UNTIL", loaded.string());
    home_.setVariable("SAYLOOM_STUB_EXIT_ON_SAMPLES", "9600");
    auto transcriber = Progressive::make(test::testEngine(LocalEngine::Runtime::whisper), {.scheduler = &clock_});
    transcriber->warmup();
    ASSERT_TRUE(progressiveEventually([&] { return fs::exists(loaded.string() + ".loading"); }));
    clock_.advance(50s);
    test::writeFile(loaded, "");
    ASSERT_TRUE(progressiveEventually([&] { return transcriber->workerState() == Progressive::WorkerState::ready; }));
    clock_.advance(20s);
    transcriber->beginRecording();
    progressiveFeed(*transcriber, progressiveLevel(9600, 0.1f));
    EXPECT_EQ(progressiveFinish(*transcriber), std::nullopt);
    ASSERT_TRUE(progressiveEventually([&] { return home_.log().count("worker exited (") == 1; }));
    // 50 s of loading and 20 s of service give 70 s; counted from the ready line it would be 20 s.
    EXPECT_EQ(home_.log().count("ProgressiveLocalTranscriber: worker exited (exit status 3) after 70s; restarting it",
                                "ERROR"),
              1u);
    // Returns once the worker queue has finished with the exit.
    transcriber->shutdown();
}

TEST_F(ProgressiveLocalTranscriberTest, ShutdownEndsTheWorkerSilently) {
    auto transcriber = readyTranscriber();
    transcriber->warmup();  // nothing: it is ready
    transcriber->shutdown();
    EXPECT_EQ(transcriber->workerState(), Progressive::WorkerState::stopped);
    // A new start runs on the worker queue after the old worker's exit.
    transcriber->warmup();
    ASSERT_TRUE(progressiveEventually([&] { return transcriber->workerState() == Progressive::WorkerState::ready; }));
    // An end that shutdown asked for is not reported as an exit and books no restart.
    EXPECT_EQ(home_.log().count("worker exited"), 0u);
    EXPECT_EQ(clock_.pendingCount(), 0u);
    // One line from the first start and one from the start after the shutdown; the warm-up of the
    // ready worker added none.
    EXPECT_EQ(home_.log().count("ProgressiveLocalTranscriber: worker ready (model resident)", "INFO"), 2u);
}

// --- pieces ---------------------------------------------------------------------------

TEST(ProgressiveLocalTranscriberPieces, SpeechIsAnyWholeWindowAtTheThreshold) {
    struct Row {
        std::vector<float> samples;
        bool speech;
    };
    auto oneLoudWindow = [](float level) {
        // Ten windows, of which the third is loud. Measured over the whole clip a level of 0.006
        // would shrink to about 0.0019, so the second row passes only if each window is judged by
        // itself.
        auto samples = progressiveLevel(3200, 0.0f);
        std::fill(samples.begin() + 640, samples.begin() + 960, level);
        return samples;
    };
    // A level equal to the threshold counts as speech, one just below does not.
    const std::vector<Row> rows{
        {oneLoudWindow(0.0059f), false},
        {oneLoudWindow(0.006f), true},
        {progressiveLevel(319, 1.0f), false},  // no whole window
        {[] {
             auto s = progressiveLevel(640, 0.0f);
             s.push_back(1);
             return s;
         }(),
         false},  // a partial window
        {{}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Progressive::containsSpeech(row.samples, 16000, 0.006f), row.speech) << row.samples.size();
    // At 10 Hz a window of 20 ms would be 0.2 of a sample, so there is no whole window and even a
    // loud clip gives false.
    EXPECT_FALSE(Progressive::containsSpeech(progressiveLevel(640, 1.0f), 10, 0.006f));
}

TEST(ProgressiveLocalTranscriberPieces, ChunkFilesAre16BitMonoWAV) {
    test::TempHome home;
    // The samples cover truncation, clipping and NaN: 0.5 × 32767 = 16383.5 becomes 16383, 0.99999
    // × 32767 = 32766.67 becomes 32766, and 1.5 and -2 are held at 32767 and -32767.
    const auto file = Progressive::writeWAV(std::vector<float>{0.5f, -0.5f, 1.5f, -2.0f, NAN, 0.99999f}, 16000);
    EXPECT_EQ(file.parent_path(), PrivateTemporaryFolder::path());
    EXPECT_EQ(file.filename().string().rfind("sl_chunk_", 0), 0u);
    EXPECT_EQ(file.extension(), ".wav");
    const std::string bytes = test::readFile(file);
    // The length of 44 is given because the text holds zero bytes, at the first of which the
    // string would otherwise end. "data" begins a literal of its own, since its d and a are hex
    // digits and would be read as part of a preceding \x escape.
    const std::string expectedHeader(
        "RIFF\x30\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00"
        "\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
        "data\x0c\x00\x00\x00",
        44);
    EXPECT_EQ(bytes.substr(0, 44), expectedHeader);
    // 0.5 × 32767 truncated, clipping at ±32767, NaN as full scale.
    EXPECT_EQ(bytes.substr(44), std::string("\xff\x3f\x01\xc0\xff\x7f\x01\x80\xff\x7f\xfe\x7f", 12));
    // writeWAV leaves the file in place, so removing it is up to the caller.
    fs::remove(file);
}

TEST(ProgressiveLocalTranscriberPieces, StitchingJoinsTheTextsWithSingleBlanks) {
    // Each text is trimmed, blank ones leave no extra space behind, and the double space inside
    // "General  Kenobi." shrinks to one.
    EXPECT_EQ(Progressive::stitch({"  Hello there. ", "", " \n", "General  Kenobi.\n"}),
              "Hello there. General Kenobi.");
    EXPECT_EQ(Progressive::stitch({"", "  "}), "");
    // A text repeated from chunk to chunk is kept once.
    EXPECT_EQ(Progressive::stitch({"Thank you.", "Thank you.", "Thank you."}), "Thank you.");
}

}  // namespace
}  // namespace sayloom
