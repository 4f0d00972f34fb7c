/*
 * These tests write AAC recordings and check them by decoding the files again with separate tools.
 * A writer goes through fixed steps: add an input, start writing, start a session at a given time,
 * append buffers, then finish or cancel; the tests also take these steps out of order to see them
 * refused. Finishing is asynchronous and reports through a completion, so the helpers wait for it
 * before looking at the result. The last pair of tests runs this program a second time as a child,
 * to show that finishing survives a busy thread pool and the end of the process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/ProgramLocation.hpp"
#include "Media/AudioFileServices.hpp"
#include "MediaTestTools.hpp"
#include "TempHome.hpp"

using namespace sayloom::platform;
using namespace sayloom::test;

namespace {

// The writer's state once the completion has run, with the thread that ran it.
struct Finished {
    AudioWriterStatus status;
    std::optional<MediaError> error;
    std::thread::id completionThread;
};

// The promise lives on this stack frame and the completion refers to it, which works because the
// function does not return before the value is set. Status and error are read after that, when
// they are final. A completion that never ran would hang the test here.
Finished finish(AudioFileWriter& writer) {
    std::promise<std::thread::id> done;
    writer.markAsFinished();
    writer.finishWriting([&done] { done.set_value(std::this_thread::get_id()); });
    const auto thread = done.get_future().get();
    return {writer.status(), writer.error(), thread};
}

// Takes a writer up to the writing state. The session is left to the caller, since its start time
// decides where the file begins.
std::unique_ptr<AudioFileWriter> startedWriter(const std::filesystem::path& path) {
    auto writer = AudioFileServices::shared().makeWriter(path);
    EXPECT_TRUE(writer->canAddInput(AacEncoderSettings{}));
    EXPECT_TRUE(writer->addInput(AacEncoderSettings{}));
    EXPECT_TRUE(writer->startWriting());
    return writer;
}

// Appends `seconds` of a 440 Hz tone in buffers of 1024 frames starting at `start`.
void appendTone(AudioFileWriter& writer, const AudioFormat& format, double seconds, double start) {
    const auto total = static_cast<std::size_t>(seconds * format.sampleRate);
    for (std::size_t at = 0; at < total; at += 1024) {
        const auto n = std::min<std::size_t>(1024, total - at);
        ASSERT_TRUE(writer.append(tone(format, 440, n, at, start + static_cast<double>(at) / format.sampleRate)));
    }
}

// Covers the samples from `from` up to but not including `to`. The range must not be empty, as its
// length is the divisor.
double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += s[i] * s[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace

TEST(AudioFileWriter, WritesAacInAnM4aFileAt44100HzMonoFromTheSessionStart) {
    TempHome home;
    const auto path = home.path() / "recording_1.m4a";
    auto writer = startedWriter(path);
    EXPECT_EQ(writer->status(), AudioWriterStatus::writing);
    // Buffer times are measured from this start, so a session at 1000 s still gives a file of 2 s
    // and not one with a long silence in front.
    writer->startSession(1000.0);
    appendTone(*writer, AudioFormat{SampleFormat::signed16, 44100, 1, true}, 2.0, 1000.0);
    const auto result = finish(*writer);
    ASSERT_EQ(result.status, AudioWriterStatus::completed) << (result.error ? result.error->description() : "");
    // The completion must not run on the thread that asked for the finish.
    EXPECT_NE(result.completionThread, std::this_thread::get_id());

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A recording may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto info = probe(path);
    EXPECT_EQ(info["stream.codec_name"], "aac");
    EXPECT_EQ(info["stream.sample_rate"], "44100");
    EXPECT_EQ(info["stream.channels"], "1");
    EXPECT_NE(info["format.format_name"].find("m4a"), std::string::npos);
    EXPECT_EQ(info["format.major_brand"], "M4A ");
    // An AAC frame holds 1024 samples, about 0.023 s at this rate, so the slack is a little more
    // than one frame.
    EXPECT_NEAR(std::stod(info["format.duration"]), 2.0, 0.03);

    const auto samples = decodeMono(path, 44100);
    // The encoder's priming and padding are not part of the audio read back.
    EXPECT_NEAR(static_cast<double>(samples.size()), 88200.0, 1.0);
    EXPECT_NEAR(toneFrequency(samples, 44100), 440.0, 2.0);
    // A sine of amplitude 0.5 has an RMS of about 0.354. A tenth of a second is left out at both
    // ends, where the tone starts and stops.
    EXPECT_NEAR(rms(samples, 4410, samples.size() - 4410), 0.5 / std::sqrt(2.0), 0.03);
}

TEST(AudioFileWriter, ConvertsEveryInputFormatToTheInputSettings) {
    struct Row {
        const char* name;
        AudioFormat format;
    };
    // The rows cover rates below, at and above 44100 Hz, one and two channels, both layouts and
    // four sample formats, and all must come out as 44100 Hz mono.
    const Row rows[] = {
        {"float 48 kHz stereo", {SampleFormat::float32, 48000, 2, true}},
        {"float 44.1 kHz stereo planar", {SampleFormat::float32, 44100, 2, false}},
        {"16-bit 16 kHz mono", {SampleFormat::signed16, 16000, 1, true}},
        {"8-bit 22.05 kHz mono", {SampleFormat::unsigned8, 22050, 1, true}},
        {"32-bit 44.1 kHz stereo", {SampleFormat::signed32, 44100, 2, true}},
    };
    TempHome home;
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The writer refuses an existing file, so each row needs a name of its own.
        const auto path = home.path() / ("take" + std::to_string(n++) + ".m4a");
        auto writer = startedWriter(path);
        writer->startSession(0.0);
        appendTone(*writer, row.format, 1.0, 0.0);
        ASSERT_EQ(finish(*writer).status, AudioWriterStatus::completed);
        auto info = probe(path);
        EXPECT_EQ(info["stream.sample_rate"], "44100");
        EXPECT_EQ(info["stream.channels"], "1");
        EXPECT_NEAR(std::stod(info["format.duration"]), 1.0, 0.03);
        // In the level check below, two equal channels added together would give an RMS near 0.71,
        // while their average stays near 0.354.
        const auto samples = decodeMono(path, 44100);
        EXPECT_NEAR(toneFrequency(samples, 44100), 440.0, 2.0);
        // Channels are averaged, not summed: the level stays that of each channel.
        EXPECT_NEAR(rms(samples, 4410, samples.size() - 4410), 0.5 / std::sqrt(2.0), 0.03);
    }
}

TEST(AudioFileWriter, PlacesBuffersByTheirTimeFillingGapsAndDroppingOverlaps) {
    TempHome home;
    const auto path = home.path() / "placed.m4a";
    auto writer = startedWriter(path);
    const AudioFormat format{SampleFormat::float32, 44100, 1, true};
    // Everything before 10.0 is cut off, and the file's zero is this moment.
    writer->startSession(10.0);
    // Half before the session start: only 10.0-10.5 is written.
    ASSERT_TRUE(writer->append(tone(format, 440, 44100, 0, 9.5)));
    // After a gap of half a second: silence 10.5-11.0, then tone 11.0-11.5.
    ASSERT_TRUE(writer->append(tone(format, 440, 22050, 0, 11.0)));
    // Overlapping the last quarter second: only 11.5-11.75 is new.
    ASSERT_TRUE(writer->append(tone(format, 440, 22050, 0, 11.25)));
    // Wholly in the past: dropped.
    ASSERT_TRUE(writer->append(tone(format, 440, 4410, 0, 5.0)));
    ASSERT_EQ(finish(*writer).status, AudioWriterStatus::completed);

    // The pieces add up to 0.5 s of tone, 0.5 s of silence, 0.5 s of tone and the new 0.25 s.
    EXPECT_NEAR(std::stod(probe(path)["format.duration"]), 1.75, 0.03);
    const auto s = decodeMono(path, 44100);
    // Each window keeps 0.05 s away from the edges between tone and silence, because a lossy codec
    // smears them. Sample 2205 is 0.05 s and 19845 is 0.45 s.
    EXPECT_GT(rms(s, 2205, 19845), 0.3);    // 0.05-0.45 s
    EXPECT_LT(rms(s, 24255, 41895), 0.01);  // 0.55-0.95 s: the gap
    EXPECT_GT(rms(s, 46305, 74970), 0.3);   // 1.05-1.70 s
}

TEST(AudioFileWriter, RefusesWhatItCannotDo) {
    TempHome home;
    auto& files = AudioFileServices::shared();

    // Never over an existing file.
    const auto existing = home.path() / "existing.m4a";
    writeFile(existing, "keep me");
    try {
        files.makeWriter(existing);
        FAIL() << "an existing file was accepted";
    } catch (const MediaException& e) {
        EXPECT_EQ(e.error().code(), MediaErrorCode::fileExists);
    }
    // The refusal must come before the file is opened for writing in a way that empties it.
    EXPECT_EQ(readFile(existing), "keep me");

    try {
        files.makeWriter(home.path() / "missing" / "take.m4a");
        FAIL() << "a missing folder was accepted";
    } catch (const MediaException& e) {
        EXPECT_EQ(e.error().code(), MediaErrorCode::cannotCreateFile);
        // The message has to show the path that could not be used.
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }

    // One writer is led through its states here, so the order of the checks counts: bad settings
    // first, then one input, then the start.
    auto writer = files.makeWriter(home.path() / "a.m4a");
    // A rate of zero and, in the next line, zero channels are turned down by the query, without an
    // attempt to add them.
    EXPECT_FALSE(writer->canAddInput(AacEncoderSettings{0, 1, 128000}));
    EXPECT_FALSE(writer->canAddInput(AacEncoderSettings{44100, 0, 128000}));
    ASSERT_TRUE(writer->addInput(AacEncoderSettings{}));
    // A writer takes a single input.
    EXPECT_FALSE(writer->addInput(AacEncoderSettings{}));
    ASSERT_TRUE(writer->startWriting());
    // A second start is refused and does not begin the file again.
    EXPECT_FALSE(writer->startWriting());
    EXPECT_FALSE(writer->append(tone(AudioFormat{}, 440, 1024, 0, 0))) << "no session yet";

    LogCapture logged;
    // Starting without an input puts the writer into the failed state, with an error that stays
    // readable afterwards.
    auto noInput = files.makeWriter(home.path() / "b.m4a");
    EXPECT_FALSE(noInput->startWriting());
    EXPECT_EQ(noInput->status(), AudioWriterStatus::failed);
    ASSERT_TRUE(noInput->error());
    EXPECT_EQ(noInput->error()->code(), MediaErrorCode::invalidState);
    EXPECT_NE(logged.find({"ERROR Writing " + (home.path() / "b.m4a").string() + " failed (start): ",
                           noInput->error()->description()}),
              "");
}

TEST(AudioFileWriter, CancellingOrDroppingAnUnfinishedWriterLeavesNoFile) {
    TempHome home;
    auto& files = AudioFileServices::shared();

    const auto cancelled = home.path() / "cancelled.m4a";
    auto writer = startedWriter(cancelled);
    writer->startSession(0);
    appendTone(*writer, AudioFormat{}, 0.2, 0);
    // Cancelling has removed the file by the time it returns, and later appends are refused.
    writer->cancelWriting();
    EXPECT_EQ(writer->status(), AudioWriterStatus::cancelled);
    EXPECT_FALSE(std::filesystem::exists(cancelled));
    EXPECT_FALSE(writer->append(tone(AudioFormat{}, 440, 1024, 0, 0.2)));

    const auto dropped = home.path() / "dropped.m4a";
    // The result is not kept, so the writer is destroyed at the end of this statement.
    files.makeWriter(dropped);
    EXPECT_FALSE(std::filesystem::exists(dropped));

    // Finishing a writer that never wrote only runs the completion.
    const auto idle = home.path() / "idle.m4a";
    auto never = files.makeWriter(idle);
    const auto result = finish(*never);
    // The status stays at its first value, since this writer was never started and so neither
    // completed nor failed.
    EXPECT_EQ(result.status, AudioWriterStatus::unknown);
}

TEST(AudioFileWriter, AFailedWriteEndsFailedWithTheReason) {
    TempHome home;
    const auto path = home.path() / "full.m4a";
    // The file-size limit makes the disk "full" at 16 KiB for this process.
    struct sigaction ignore {
    }, previous{};
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error that the writer can report.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered. The hard one stays, so the old value can be set again
    // without special rights.
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    LogCapture logged;
    auto writer = startedWriter(path);
    writer->startSession(0);
    // The failure may show in an append or not before the end, depending on when data reaches the
    // disk. The loop therefore stops at the first refusal, after at most 5 s of audio.
    bool refused = false;
    const AudioFormat format{};
    for (std::size_t at = 0; at < 44100 * 5 && !refused; at += 1024)
        refused = !writer->append(tone(format, 440, 1024, at, static_cast<double>(at) / 44100));
    // After a refusal the state is read directly; otherwise finishing has to bring the failure
    // out. The limit holds for the whole process and is lifted right after this, before the checks
    // can leave the test.
    const auto result = refused ? Finished{writer->status(), writer->error(), {}} : finish(*writer);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(result.status, AudioWriterStatus::failed);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), MediaErrorCode::writeFailed);
    // The reason is logged where the writer turned it into a false.
    EXPECT_NE(logged.find({"ERROR Writing " + path.string() + " failed (", result.error->description()}), "")
        << ::testing::PrintToString(logged.lines());
}

TEST(AudioFileWriter, CompletesTheFileEvenWhenDroppedWhileFinishing) {
    TempHome home;
    const auto path = home.path() / "dropped-while-finishing.m4a";
    auto writer = startedWriter(path);
    writer->startSession(0);
    appendTone(*writer, AudioFormat{}, 0.5, 0);
    std::promise<void> done;
    // Called without marking the input as finished first, so finishing must manage without that
    // step.
    writer->finishWriting([&done] { done.set_value(); });
    // The writer goes while its finish may still be running, and the file has to be completed
    // without it. The wait that follows also keeps the promise alive until the completion has used
    // it.
    writer.reset();
    done.get_future().wait();
    EXPECT_NEAR(std::stod(probe(path)["format.duration"]), 0.5, 0.03);
}

namespace {
// Holds the folder for the recordings. Its presence is what tells the peer test that it runs as a
// child.
constexpr const char* finishAtExitPeerVariable = "SAYLOOM_WRITER_EXIT_PEER";
}  // namespace

// Takes stopped while every thread of the shared pool is busy with long work
// (exports of long recordings), the second just before the program is ended
// by a real SIGTERM: the files the user keeps are complete all the same.
TEST(AudioFileWriter, TakesFinishedWhileTheSharedPoolIsBusyAreCompleteEvenWhenTheProgramEndsAtOnce) {
    TempHome home;
    // The child is this same test program, started with a filter that selects just the peer test.
    const auto program = runningProgramPath();
    ASSERT_TRUE(program);
    const auto ready = home.path() / "ready";
    auto peer =
        ChildProcess::launch({.program = *program,
                              .arguments = {"--gtest_filter=AudioFileWriterExitPeer.*"},
                              .environment = home.environment({{finishAtExitPeerVariable, home.path().string()}})});
    // The limits are safety nets for a broken peer, not measurements.
    for (int wait = 0; wait < 6000 && !std::filesystem::exists(ready) && !peer->exitStatus(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Taken before the assertion, so that its message can tell a peer that ended early from one
    // that hangs.
    const auto ended = peer->exitStatus();
    ASSERT_TRUE(std::filesystem::exists(ready))
        << "a finish waited behind the pool's long work; the peer " << (ended ? ended->description() : "hangs");
    // By now the peer has finished its first take, asked for the second one's finish and written
    // the marker file.
    peer->terminate();
    const auto exit = peer->waitForExit(std::chrono::seconds(60));
    // The kill comes before the assertion, which would otherwise leave the test with the child
    // still running.
    if (!exit) peer->kill();
    ASSERT_TRUE(exit) << "the end of the program waited for the pool's long work";
    // The peer takes the signal itself and returns normally, so even an end by SIGTERM has to give
    // a successful exit.
    EXPECT_TRUE(exit->succeeded()) << exit->description();
    // The first take was complete before the signal; the second may still have been in progress
    // when the program began to end.
    for (const char* name : {"recording_1.m4a", "recording_2.m4a"}) {
        const auto recording = home.path() / name;
        auto info = probe(recording);
        ASSERT_FALSE(info["format.duration"].empty()) << name << " was left unfinished";
        EXPECT_NEAR(std::stod(info["format.duration"]), 1.0, 0.03) << name;
        EXPECT_NEAR(static_cast<double>(decodeMono(recording, 44100).size()), 44100.0, 1.0) << name;
    }
}

// The peer of the test above; skipped in a normal run.
TEST(AudioFileWriterExitPeer, FinishesTakesWhileThePoolIsBusyThenEndsAtSIGTERM) {
    const char* folder = std::getenv(finishAtExitPeerVariable);
    if (!folder) GTEST_SKIP() << "runs as another test's peer only";
    // Blocked before any thread starts, so that every thread inherits it.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    // Waiting for a signal with sigwait needs it blocked. Unblocked, SIGTERM would end the process
    // on the spot, without running any destructors.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &terminate, nullptr), 0);

    std::unique_ptr<AudioFileWriter> takes[2];
    for (int i = 0; i < 2; ++i) {
        takes[i] = startedWriter(std::filesystem::path(folder) / ("recording_" + std::to_string(i + 1) + ".m4a"));
        takes[i]->startSession(0);
        appendTone(*takes[i], AudioFormat{SampleFormat::float32, 44100, 1, false}, 1.0, 0);
    }

    // One long task per thread of the pool, each holding its thread until the
    // pool goes away, as exports of long recordings do; the takes are finished
    // only once every one of them has started.
    struct Started {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned count = 0;
    };
    // Shared with the tasks, because they are still running when this test returns and its locals
    // are gone.
    auto started = std::make_shared<Started>();
    // This has to equal the pool's number of threads. A smaller number would leave a thread free
    // and prove nothing; a larger one would make the wait below endless. hardware_concurrency may
    // return 0, which gives 4.
    const unsigned poolThreads = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < poolThreads; ++i)
        DispatchQueue::global().async([started] {
            {
                std::lock_guard lock(started->mutex);
                ++started->count;
            }
            started->changed.notify_all();
            while (!ConcurrentQueue::currentTaskShouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    {
        std::unique_lock lock(started->mutex);
        // The condition is checked under the lock, so a task that starts before the wait is not
        // missed. There is no limit here; the parent stops waiting on its own.
        started->changed.wait(lock, [&] { return started->count == poolThreads; });
    }
    // Nothing holds the first take's finish back while the pool stays busy.
    auto firstFinished = std::make_shared<std::promise<void>>();
    takes[0]->markAsFinished();
    takes[0]->finishWriting([firstFinished] { firstFinished->set_value(); });
    ASSERT_EQ(firstFinished->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the finish waited behind the pool's long work";
    EXPECT_EQ(takes[0]->status(), AudioWriterStatus::completed);
    // The second one's is left to the end of the program.
    takes[1]->markAsFinished();
    takes[1]->finishWriting({});
    // Nobody is left to wait for this take, so its file depends on the finish already under way.
    takes[1].reset();
    // Written after the second finish was requested, because the parent sends its signal as soon
    // as this file exists. The stream is a temporary, so the file is closed before the next
    // statement.
    std::ofstream(std::string(folder) + "/ready") << "ready\n";
    int signal = 0;
    // Takes the signal off the queue in place of its default action, so the test returns and the
    // program ends through its normal exit.
    ASSERT_EQ(sigwait(&terminate, &signal), 0);
    // Returning ends the program: the shared pool goes with its statics.
}
