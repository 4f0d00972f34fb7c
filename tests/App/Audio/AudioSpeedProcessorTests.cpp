/*
 * Runs the speed processor against real media files that ffmpeg makes, and checks what it answers,
 * on which thread, what it logs and which files it leaves behind. The fixture gives each test its
 * own home and temporary folder, and its run() turns the asynchronous call into a blocking one.
 * Failures that real media cannot be made to produce on demand come from a scripted export put in
 * behind the real reader. Later tests record a short take together with its sped-up copy, then
 * follow that copy through being offered, claimed, discarded, handed over directly or failing. The
 * last test covers the private temporary folder on its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <future>
#include <limits>
#include <regex>
#include <thread>

#include "Audio/AudioSpeedProcessor.hpp"
#include "Audio/PrivateTemporaryFolder.hpp"
#include "Audio/TakeSpeedUpCopy.hpp"
#include "AudioTestFiles.hpp"
#include "Base/DispatchQueue.hpp"
#include "Logging/Logger.hpp"
#include "MediaTestTools.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using platform::AudioExportStatus;
using platform::MediaError;
using platform::MediaErrorCode;

class AudioSpeedUp : public ::testing::Test {
protected:
    // The environment is installed last, so that it already holds both variables. The tmp folder
    // has to exist for temporaryFiles() to walk it, even when a test leaves nothing there.
    void SetUp() override {
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        fs::create_directories(home_.path() / "tmp");
        home_.setEnv("TMPDIR", (home_.path() / "tmp").string());
        AppEnvironment::install(home_.environment());
    }

    // What the completion received, plus where it ran. `thread` lets a test check the thread
    // separately from `beforeReturn`.
    struct Outcome {
        AudioSpeedProcessor::Result result;
        bool beforeReturn = false;
        std::thread::id thread;
    };

    // `beforeReturn`: the completion ran on the caller's thread, inside the
    // call; an export's end comes on a thread of its own.
    Outcome run(const fs::path& source, float speed, platform::AudioFileServices* files = nullptr) {
        // The completion holds this local promise by reference, so run() must not return before
        // the completion has been called. Waiting on the future ensures that, at the price that a
        // completion which never comes hangs the test instead of failing it.
        std::promise<Outcome> promise;
        const auto caller = std::this_thread::get_id();
        auto completion = [&](AudioSpeedProcessor::Result result) {
            const auto here = std::this_thread::get_id();
            promise.set_value(Outcome{std::move(result), here == caller, here});
        };
        // Null means the call is made without a services argument, so the processor's own choice
        // of services is what gets tested.
        if (files)
            AudioSpeedProcessor::processAudioWithSpeed(source, speed, completion, *files);
        else
            AudioSpeedProcessor::processAudioWithSpeed(source, speed, completion);
        return promise.get_future().get();
    }

    // Walks subfolders too, because outputs land in a private folder one level below tmp. Folders
    // are not counted: an empty private folder still gives an empty list.
    std::vector<fs::path> temporaryFiles() {
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(home_.path() / "tmp"))
            if (e.is_regular_file()) files.push_back(e.path());
        return files;
    }

    test::TempHome home_;
};

// Uses the real exporter at two speeds. The 9.6 s tone divides evenly: 9.6 / 1.5 = 6.4 s and 9.6 /
// 2.4 = 4.0 s, which are the lengths the log line is expected to show.
TEST_F(AudioSpeedUp, ShortensByTheFactorKeepsThePitchAndWritesIntoAPrivateFolder) {
    const auto source = test::makeToneM4a(home_.path() / "take.m4a", 9.6);
    // The expected length is worked out from the probed duration and not from the requested 9.6 s,
    // since an AAC file can come out slightly longer than asked.
    const double sourceSeconds = std::stod(test::probe(source)["format.duration"]);
    for (float speed : {1.5f, 2.4f}) {
        SCOPED_TRACE(speed);
        // Cleared on each pass, or the second speed could find the lines logged by the first.
        Logger::clearLog();
        const auto outcome = run(source, speed);
        ASSERT_TRUE(outcome.result.succeeded()) << outcome.result.error->description();
        EXPECT_FALSE(outcome.beforeReturn);
        EXPECT_NE(outcome.thread, std::this_thread::get_id());

        const auto out = *outcome.result.url;
        EXPECT_TRUE(std::regex_match(out.filename().string(), std::regex(R"(speeded_\d+\.\d+\.m4a)")))
            << out.filename();
        // Not in the shared folder itself, but in a folder only we can enter.
        EXPECT_EQ(out.parent_path().parent_path(), home_.path() / "tmp");
        // Only the permission bits are compared; the mask drops the file type that st_mode also
        // carries. 0700 lets the owner in and nobody else.
        struct stat info {};
        ASSERT_EQ(::stat(out.parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        auto fields = test::probe(out);
        EXPECT_EQ(fields["stream.codec_name"], "aac");
        // The tolerance is two percent of the result, about 0.13 s for the 6.4 s output.
        const double expected = sourceSeconds / speed;
        EXPECT_NEAR(std::stod(fields["format.duration"]), expected, expected * 0.02);
        const auto samples = test::decodeMono(out, 44100);
        // A tenth of a second (4410 samples at 44100 Hz) is cut from both ends, so that silence or
        // ringing at the edges does not disturb the frequency measurement.
        const std::vector<float> middle(samples.begin() + 4410, samples.end() - 4410);
        // Playing the samples faster would also shorten the file, but would raise the tone to 660
        // Hz at 1.5 and 1056 Hz at 2.4. Staying within 8.8 Hz of 440 shows that time was stretched
        // instead.
        EXPECT_NEAR(test::toneFrequency(middle, 44100), 440.0, 440.0 * 0.02);

        const auto log = Logger::viewLogFile().value_or("");
        // Comparing floats with == is fine here: 1.5 is exact in binary and the loop value comes
        // from the same literal.
        EXPECT_NE(log.find("Processing audio with " + std::string(speed == 1.5f ? "1.5" : "2.4") + "x speed"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(Audio speed processing completed in \d+\.\d\ds: 9\.6s -> )" +
                                                      std::string(speed == 1.5f ? "6\\.4s" : "4\\.0s"))))
            << log;
        fs::remove(out);
    }
}

// An export whose end the test chooses; the media layer's real reading of
// the source still runs.
class ScriptedExport : public platform::AudioExportSession {
public:
    // `end` is the status the session will report once it is run, `error` what error() returns
    // throughout, and `out` the path it claims to write.
    ScriptedExport(AudioExportStatus end, std::optional<MediaError> error, fs::path out)
        : end_(end), error_(std::move(error)), out_(std::move(out)) {}
    // Sets the status before calling the completion, because the completion reads it to decide the
    // outcome. Going through the global queue keeps the call asynchronous like a real export. The
    // task holds a plain `this`, so the session has to stay alive until the completion has run.
    // Nothing is written to the output path.
    void exportAsynchronously(std::function<void()> completion) override {
        platform::DispatchQueue::global().async([this, completion] {
            status_ = end_;
            completion();
        });
    }
    void cancelExport() override {}
    AudioExportStatus status() const override { return status_; }
    std::optional<MediaError> error() const override { return error_; }
    const fs::path& outputPath() const override { return out_; }

private:
    AudioExportStatus end_;
    // Atomic because the queue's thread writes it while another thread may call status(). It stays
    // at waiting until the queued task runs.
    std::atomic<AudioExportStatus> status_{AudioExportStatus::waiting};
    std::optional<MediaError> error_;
    fs::path out_;
};

// Replaces only the making of the export; opening and reading the source is inherited, so the
// processor's checks on the source meet real files.
class ScriptedServices : public platform::FFmpegAudioFileServices {
public:
    // Left empty, the real exporter is used; set, the export ends with this status without
    // encoding anything.
    std::optional<AudioExportStatus> end;
    std::optional<MediaError> error;
    // Takes precedence over `end`: no session is made at all and the factory throws.
    bool refuse = false;
    std::unique_ptr<platform::AudioExportSession> makeTimeStretchExport(
        const platform::TimeStretchRequest& request) override {
        if (refuse) throw platform::MediaException(MediaErrorCode::encodeFailed, "no encoder");
        if (!end) return FFmpegAudioFileServices::makeTimeStretchExport(request);
        // The session gets the destination the processor chose, so outputPath() agrees with the
        // request.
        return std::make_unique<ScriptedExport>(*end, error, request.destination);
    }
};

// One case of the outcome table: the first fields set up the source and the scripted services, the
// rest say what must come back. When `givesSource` is true, the domain, code and message are not
// looked at.
struct ErrorRow {
    std::string label;
    std::string source;  // "tone", "garbage", "missing", "video"
    float speed;
    // Empty leaves the real exporter in place, which matters only if the processor gets as far as
    // asking for an export.
    std::optional<AudioExportStatus> exportEnds;
    std::optional<MediaError> exportError;
    bool refuseExport;
    // Expected:
    bool givesSource;
    std::string domain;
    int code;
    std::string message;
    // True for answers settled before an export starts, false for those that depend on how the
    // export ended.
    bool beforeReturn;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing row
// instead of a dump of its bytes.
void PrintTo(const ErrorRow& row, std::ostream* out) { *out << row.label; }

class AudioSpeedUpOutcomes : public AudioSpeedUp, public ::testing::WithParamInterface<ErrorRow> {};

// Builds the row's source, scripts the services and compares the single answer with the row. The
// services are a local object, which is enough because run() blocks until the completion has been
// called.
TEST_P(AudioSpeedUpOutcomes, AnswerAsTabled) {
    const auto& row = GetParam();
    fs::path source;
    if (row.source == "tone") source = test::makeToneM4a(home_.path() / "take.m4a", 1.0);
    if (row.source == "garbage") test::writeFile(source = home_.path() / "garbage.m4a", "not audio at all");
    // Only the path is set; no file is created.
    if (row.source == "missing") source = home_.path() / "missing.m4a";
    if (row.source == "video") source = test::makeVideoOnly(home_.path() / "video.mp4");
    ScriptedServices services;
    services.end = row.exportEnds;
    services.error = row.exportError;
    services.refuse = row.refuseExport;
    Logger::clearLog();

    const auto outcome = run(source, row.speed, &services);

    EXPECT_EQ(outcome.beforeReturn, row.beforeReturn);
    // A request with nothing to speed up succeeds with the very path that was passed in, and must
    // not have left a working copy in tmp.
    if (row.givesSource) {
        ASSERT_TRUE(outcome.result.succeeded());
        EXPECT_EQ(*outcome.result.url, source);
        EXPECT_TRUE(temporaryFiles().empty());
        return;
    }
    ASSERT_FALSE(outcome.result.succeeded());
    const auto& error = *outcome.result.error;
    EXPECT_EQ(error.errorDomain(), row.domain);
    EXPECT_EQ(error.code(), row.code);
    EXPECT_EQ(error.description(), row.message);
    // what() must carry the same text as description(), so code that catches the error as a
    // std::exception shows the same message.
    EXPECT_STREQ(error.what(), row.message.c_str());
    const auto log = Logger::viewLogFile().value_or("");
    const bool logged = log.find("[ERROR]") != std::string::npos;
    // Only an export that ended as failed is logged as an error. The unreadable source, the
    // refused exporter, the cancellation and the unexpected status reach the caller without an
    // error line.
    EXPECT_EQ(logged, row.exportEnds == AudioExportStatus::failed) << log;
    if (logged) {
        EXPECT_NE(log.find("Audio speed processing failed: " + row.message), std::string::npos) << log;
    }
}

// NaN is neither equal to 1 nor below or above it, so a simple range check can let it through; it
// has its own row next to zero and the negative speed.
const float nan = std::numeric_limits<float>::quiet_NaN();
// Used both as the scripted error and as the source of the expected code and text, so the row
// states that a media error is passed on unchanged.
const MediaError diskFull(MediaErrorCode::writeFailed, "No space left on device");

// The first four rows have a readable tone but no usable speed-up, so the source is the answer.
// "unreadableEvenAtSpeedOne" fixes the order of the checks: readability comes before the shortcut
// for speed 1. "failedWithMediaError" keeps the media layer's own domain and code, while the other
// failures use the processor's. The final lambda turns labels into test names, so labels must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioSpeedUpOutcomes,
    ::testing::Values(ErrorRow{"speedOne", "tone", 1.0f, {}, {}, false, true, "", 0, "", true},
                      ErrorRow{"speedZero", "tone", 0.0f, {}, {}, false, true, "", 0, "", true},
                      ErrorRow{"speedNegative", "tone", -2.0f, {}, {}, false, true, "", 0, "", true},
                      ErrorRow{"speedNaN", "tone", nan, {}, {}, false, true, "", 0, "", true},
                      ErrorRow{"unreadable",
                               "garbage",
                               1.5f,
                               {},
                               {},
                               false,
                               false,
                               "AudioSpeedProcessor",
                               1,
                               "Audio file is not readable",
                               true},
                      ErrorRow{"unreadableEvenAtSpeedOne",
                               "garbage",
                               1.0f,
                               {},
                               {},
                               false,
                               false,
                               "AudioSpeedProcessor",
                               1,
                               "Audio file is not readable",
                               true},
                      ErrorRow{"missing",
                               "missing",
                               1.5f,
                               {},
                               {},
                               false,
                               false,
                               "AudioSpeedProcessor",
                               1,
                               "Audio file is not readable",
                               true},
                      ErrorRow{"videoOnly",
                               "video",
                               1.5f,
                               {},
                               {},
                               false,
                               false,
                               "AudioSpeedProcessor",
                               6,
                               "Audio file contains no audio track",
                               true},
                      ErrorRow{"exporterRefused",
                               "tone",
                               1.5f,
                               {},
                               {},
                               true,
                               false,
                               "AudioSpeedProcessor",
                               2,
                               "Failed to create export session",
                               true},
                      ErrorRow{"failedWithoutError",
                               "tone",
                               1.5f,
                               AudioExportStatus::failed,
                               {},
                               false,
                               false,
                               "AudioSpeedProcessor",
                               3,
                               "Export failed with unknown error",
                               false},
                      ErrorRow{"failedWithMediaError", "tone", 1.5f, AudioExportStatus::failed, diskFull, false, false,
                               "SayloomMedia", static_cast<int>(MediaErrorCode::writeFailed), diskFull.description(),
                               false},
                      ErrorRow{"cancelled",
                               "tone",
                               1.5f,
                               AudioExportStatus::cancelled,
                               {},
                               false,
                               false,
                               "AudioSpeedProcessor",
                               4,
                               "Export was cancelled",
                               false},
                      ErrorRow{"unexpectedStatus",
                               "tone",
                               1.5f,
                               AudioExportStatus::exporting,
                               {},
                               false,
                               false,
                               "AudioSpeedProcessor",
                               5,
                               "Unexpected export status: 2",
                               false}),
    [](const auto& info) { return info.param.label; });

// A take's recording and the copy fed the same buffers while it "recorded":
// a second of a 440 Hz tone from a 16 kHz microphone.
struct SpeedUpTake {
    fs::path recording;
    // Null when the copy could not be started; callers assert on it before use.
    std::shared_ptr<TakeSpeedUpCopy> copy;
};

// Plays the part of a recorder: the writer and the copy get the same session start and the same
// buffers. On return the recording is complete, but the copy's end has not been awaited;
// speedUpCopyEnd() does that. `maxBacklog` limits how far the copy may fall behind, and zero makes
// it give up.
SpeedUpTake speedUpRecordTake(const fs::path& folder, const std::string& name,
                              std::chrono::seconds maxBacklog = std::chrono::seconds(20)) {
    SpeedUpTake take;
    take.recording = folder / name;
    auto writer = platform::AudioFileServices::shared().makeWriter(take.recording);
    EXPECT_TRUE(writer->addInput(platform::AacEncoderSettings{}));
    EXPECT_TRUE(writer->startWriting());
    take.copy = TakeSpeedUpCopy::begin({.recording = take.recording,
                                        .speed = 1.5f,
                                        .settings = AudioSpeedProcessor::encoderSettings,
                                        .maxBacklog = maxBacklog});
    // ADD_FAILURE with a return, because the ASSERT macros work only in functions that return
    // void.
    if (!take.copy) {
        ADD_FAILURE() << "no copy";
        return take;
    }
    const platform::AudioFormat microphone{platform::SampleFormat::signed16, 16000, 1, true};
    // Both sessions start at 7.0 s, the time stamp of the first buffer, so the seven seconds
    // before it do not become part of either file.
    writer->startSession(7.0);
    take.copy->startSession(7.0);
    // A hundred buffers of 160 frames, 10 ms each, make the one second. The buffer at frame 1600,
    // for example, is stamped 7.0 + 1600 / 16000 = 7.1 s.
    for (std::size_t at = 0; at < 16000; at += 160) {
        // Shared and const, since the writer and the copy are given the same buffer.
        auto buffer = std::make_shared<const platform::SampleBuffer>(
            test::tone(microphone, 440, 160, at, 7.0 + static_cast<double>(at) / 16000));
        EXPECT_TRUE(writer->append(*buffer));
        take.copy->append(buffer);
    }
    take.copy->finish();
    std::promise<void> written;
    writer->finishWriting([&] { written.set_value(); });
    written.get_future().wait();
    EXPECT_EQ(writer->status(), platform::AudioWriterStatus::completed);
    return take;
}

// Blocks until the copy has ended, and gives its file, or nothing if it was discarded or gave up.
std::optional<fs::path> speedUpCopyEnd(TakeSpeedUpCopy& copy) {
    std::promise<std::optional<fs::path>> ended;
    copy.whenFinished([&](std::optional<fs::path> file) { ended.set_value(std::move(file)); });
    return ended.get_future().get();
}

TEST_F(AudioSpeedUp, ACopyMadeDuringTheTakeIsHandedOverOnceForItsRecordingAndSpeedOnly) {
    Logger::clearLog();
    auto take = speedUpRecordTake(home_.path(), "recording_1.m4a");
    ASSERT_TRUE(take.copy);
    // The path is known without waiting for the copy's end, so it can be compared later with what
    // the processor hands out.
    const auto copyFile = take.copy->outputPath();
    EXPECT_TRUE(std::regex_match(copyFile.filename().string(), std::regex(R"(speeded_\d+\.\d+\.m4a)")));
    EXPECT_EQ(copyFile.parent_path().parent_path(), home_.path() / "tmp");
    TakeSpeedUpCopy::offer(take.copy);

    // Another speed or another file does not take it.
    EXPECT_EQ(TakeSpeedUpCopy::claim(take.recording, 2.4f), nullptr);
    EXPECT_EQ(TakeSpeedUpCopy::claim(home_.path() / "recording_2.m4a", 1.5f), nullptr);

    // The two refused claims above must not have used up the offer, or this request would not get
    // the copy.
    const auto handed = run(take.recording, 1.5f);
    ASSERT_TRUE(handed.result.succeeded());
    EXPECT_EQ(*handed.result.url, copyFile);
    // Handing over the copy keeps to the same rule as an export: the completion does not run
    // inside the call.
    EXPECT_FALSE(handed.beforeReturn);
    auto log = Logger::viewLogFile().value_or("");
    EXPECT_NE(log.find("Processing audio with 1.5x speed"), std::string::npos) << log;
    EXPECT_NE(log.find("Using the copy sped up while recording: " + copyFile.filename().string()), std::string::npos);
    // One second at 1.5 gives 0.667 s, which the log rounds to 0.7s.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Audio speed processing completed in \d+\.\d\ds: 1\.0s -> 0\.7s)")))
        << log;
    EXPECT_NEAR(std::stod(test::probe(copyFile)["format.duration"]), 1.0 / 1.5, 0.03);

    // Once only: the next request makes its copy from the recording.
    const auto again = run(take.recording, 1.5f);
    ASSERT_TRUE(again.result.succeeded());
    EXPECT_NE(*again.result.url, copyFile);
    // The copy given to the first caller is left alone by the second request.
    EXPECT_TRUE(fs::exists(copyFile));

    // A copy let go before anyone claimed it leaves nothing behind.
    auto unwanted = speedUpRecordTake(home_.path(), "recording_3.m4a");
    ASSERT_TRUE(unwanted.copy);
    TakeSpeedUpCopy::offer(unwanted.copy);
    TakeSpeedUpCopy::discardOffered(unwanted.recording);
    // Waiting on a discarded copy still gets an answer, namely no file, so a waiter does not hang.
    EXPECT_EQ(speedUpCopyEnd(*unwanted.copy), std::nullopt);
    // The file need not be gone as soon as the discard returns, so the main queue is run until it
    // is, for 30 seconds at most.
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return !fs::exists(unwanted.copy->outputPath()); },
                                              std::chrono::seconds(30)));
    EXPECT_EQ(TakeSpeedUpCopy::claim(unwanted.recording, 1.5f), nullptr);
    // Discarding a copy is ordinary and must not be logged as a warning.
    EXPECT_EQ(Logger::viewLogFile().value_or("").find("[WARN]"), std::string::npos);
}

// A copy the caller claimed before moving the speed-up off its thread is the
// answer when the recording can be sped up, and removed when it cannot be
// used: it is the caller's no longer, and no one else would remove it.
TEST_F(AudioSpeedUp, ACopyClaimedAheadIsTheAnswerOrGoes) {
    struct Row {
        const char* name;
        float speed;
        bool recordingReadable;
        bool copyUsed;
    };
    // The last two rows are the two ways a copy goes unused: the request fails, or it succeeds
    // with the recording itself because speed 1 needs no copy.
    const Row rows[] = {
        {"sped up", 1.5f, true, true},
        {"an unreadable recording", 1.5f, false, false},
        {"no speed-up asked", 1.0f, true, false},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto take = speedUpRecordTake(home_.path(), "recording_" + std::to_string(++index) + ".m4a");
        ASSERT_TRUE(take.copy);
        // Waits until the copy's file is complete. Without this, the later check that the file is
        // gone could pass merely because it had not been written yet.
        ASSERT_TRUE(speedUpCopyEnd(*take.copy).has_value());
        // Overwritten only after the take has ended, so the copy is good while its recording no
        // longer is.
        if (!row.recordingReadable) test::writeFile(take.recording, "no audio");
        std::promise<AudioSpeedProcessor::Result> promise;
        // The copy goes in as an argument and is never offered, so the processor can know of it
        // only from this call.
        AudioSpeedProcessor::processAudioWithSpeed(
            take.recording, row.speed, [&](AudioSpeedProcessor::Result result) { promise.set_value(result); },
            platform::AudioFileServices::shared(), take.copy);
        const auto result = promise.get_future().get();
        EXPECT_EQ(result.succeeded(), row.recordingReadable);
        if (row.copyUsed) {
            EXPECT_EQ(result.url, std::optional<fs::path>(take.copy->outputPath()));
            EXPECT_TRUE(fs::exists(take.copy->outputPath()));
        } else {
            // Also holds when the result has no URL, as for the unreadable recording.
            EXPECT_NE(result.url, std::optional<fs::path>(take.copy->outputPath()));
            EXPECT_TRUE(platform::MainQueue::runUntil([&] { return !fs::exists(take.copy->outputPath()); },
                                                      std::chrono::seconds(30)));
        }
    }
}

// An encoder that cannot keep up gives up at once (here, with no room for
// any backlog): one warning, no file, and the upload is sped up from the
// recording as it would be without a copy.
TEST_F(AudioSpeedUp, ACopyThatFailedDuringTheTakeFallsBackToTheRecordingWithOneWarning) {
    Logger::clearLog();
    auto take = speedUpRecordTake(home_.path(), "recording_1.m4a", std::chrono::seconds(0));
    ASSERT_TRUE(take.copy);
    EXPECT_EQ(speedUpCopyEnd(*take.copy), std::nullopt);
    // Checked without waiting: by the time the copy reports its end, the abandoned file is already
    // removed.
    EXPECT_FALSE(fs::exists(take.copy->outputPath()));
    // Offering a failed copy is allowed; the request below must pass it over and speed up the
    // recording.
    TakeSpeedUpCopy::offer(take.copy);

    const auto outcome = run(take.recording, 1.5f);
    ASSERT_TRUE(outcome.result.succeeded()) << outcome.result.error->description();
    EXPECT_NE(*outcome.result.url, take.copy->outputPath());
    EXPECT_FALSE(outcome.beforeReturn);
    EXPECT_NEAR(std::stod(test::probe(*outcome.result.url)["format.duration"]), 1.0 / 1.5, 0.03);
    const auto log = Logger::viewLogFile().value_or("");
    std::size_t warnings = 0;
    // Moves one character past each hit, so that every occurrence is counted once.
    for (auto at = log.find("[WARN]"); at != std::string::npos; at = log.find("[WARN]", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
    EXPECT_NE(log.find("Sped-up copy of recording_1.m4a abandoned: the encoder fell behind the capture; the upload "
                       "is sped up after the stop"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Using the copy sped up while recording"), std::string::npos);
    // The upload is the only file left in tmp. The recording is not listed because it lies in the
    // home folder itself.
    EXPECT_EQ(temporaryFiles(), std::vector<fs::path>{*outcome.result.url});
}

TEST(PrivateTemporaryFolder, IsMadeAgainWhenItWentAwayOrTheTemporaryFolderChanged) {
    test::TempHome home;
    fs::create_directories(home.path() / "a");
    fs::create_directories(home.path() / "b");
    home.setEnv("TMPDIR", (home.path() / "a").string());
    AppEnvironment::install(home.environment());
    // The first call creates the folder and the second must return the same one, not a new folder
    // per call.
    const auto first = PrivateTemporaryFolder::path();
    EXPECT_EQ(first.parent_path(), home.path() / "a");
    EXPECT_EQ(PrivateTemporaryFolder::path(), first);
    // fs::remove deletes a folder only if it is empty, which it is because nothing has been
    // written into it.
    fs::remove(first);
    // Someone else's folder of the same name is not taken over.
    fs::create_directory(first);
    fs::permissions(first, fs::perms::all);
    // The folder now at the old path has the right name but is open to everyone, so a new path
    // must be given.
    const auto second = PrivateTemporaryFolder::path();
    EXPECT_NE(second, first);
    // A path remembered from folder "a" must not survive the change of TMPDIR.
    home.setEnv("TMPDIR", (home.path() / "b").string());
    AppEnvironment::install(home.environment());
    EXPECT_EQ(PrivateTemporaryFolder::path().parent_path(), home.path() / "b");
}

}  // namespace
}  // namespace sayloom
