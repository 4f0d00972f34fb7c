/*
 * Checks two ways of making a speed-changed AAC copy of a recording: an export that reads a
 * finished file, and a writer that is fed the audio buffer by buffer. Input comes from the sox and
 * ffmpeg command-line tools or from generated tones, and the output is probed and decoded again to
 * measure its length, pitch and level. Bad requests throw when the export or writer is made, while
 * a taken destination or a cancellation shows only in the status of a session that was run. Each
 * test works in its own TempHome.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "Media/AudioFileServices.hpp"
#include "MediaTestTools.hpp"
#include "TempHome.hpp"

using namespace sayloom::platform;
using namespace sayloom::test;

namespace {

// Makes a mono 16-bit 440 Hz sine at half amplitude. A failing sox is recorded by the EXPECT but
// does not stop the caller, which then goes on with a path that has no file behind it.
std::filesystem::path makeTone(const std::filesystem::path& dir, double seconds) {
    const auto path = dir / "tone.wav";
    EXPECT_TRUE(shell("sox -n -r 44100 -c 1 -b 16 '" + path.string() + "' synth " + std::to_string(seconds) +
                      " sine 440 vol 0.5"));
    return path;
}

}  // namespace

TEST(TimeStretchExport, ShortensByTheSpeedAndKeepsThePitch) {
    TempHome home;
    const auto source = makeTone(home.path(), 3.0);
    // Two speeds shorten the tone and 0.8 lengthens it, so both directions are covered.
    for (double speed : {1.5, 2.4, 0.8}) {
        SCOPED_TRACE(speed);
        TimeStretchRequest request;
        request.source = source;
        request.speed = speed;
        // The speed is part of the name because an export fails when its destination already
        // exists. std::to_string writes six decimals, as in speeded_1.500000.m4a.
        request.destination = home.path() / ("speeded_" + std::to_string(speed) + ".m4a");
        auto session = AudioFileServices::shared().makeTimeStretchExport(request);
        EXPECT_EQ(session->status(), AudioExportStatus::unknown);

        // The callback hands over the ID of the thread it runs on. Waiting on the future both
        // shows that it is not the test's thread and holds the status check back until the export
        // has ended.
        std::promise<std::thread::id> done;
        session->exportAsynchronously([&done] { done.set_value(std::this_thread::get_id()); });
        EXPECT_NE(done.get_future().get(), std::this_thread::get_id());
        ASSERT_EQ(session->status(), AudioExportStatus::completed)
            << (session->error() ? session->error()->description() : "");

        auto info = probe(request.destination);
        EXPECT_EQ(info["stream.codec_name"], "aac");
        EXPECT_EQ(info["stream.sample_rate"], "44100");
        EXPECT_EQ(info["stream.channels"], "1");
        // 3 seconds become 2.0 at speed 1.5, 1.25 at 2.4 and 3.75 at 0.8. The 2 % allowance leaves
        // room for the encoder's padding.
        const double expected = 3.0 / speed;
        EXPECT_NEAR(std::stod(info["format.duration"]), expected, expected * 0.02);
        // Counting decoded samples checks the audio itself, not just the duration that the
        // container states.
        const auto samples = decodeMono(request.destination, 44100);
        EXPECT_NEAR(static_cast<double>(samples.size()) / 44100, expected, expected * 0.02);
        // Playing the samples faster without stretching would raise the tone to 660 Hz at speed
        // 1.5, far outside the 8.8 Hz allowed here.
        EXPECT_NEAR(toneFrequency(samples, 44100), 440.0, 440.0 * 0.02);
    }
}

TEST(TimeStretchExport, RefusesRequestsItCannotServe) {
    TempHome home;
    const auto source = makeTone(home.path(), 0.5);
    // A file whose single stream is video, so that track 0 exists but holds no audio.
    const auto video = home.path() / "video.mp4";
    ASSERT_TRUE(shell("ffmpeg -v error -f lavfi -i testsrc=duration=0.3:size=64x64:rate=10 -c:v mpeg4 '" +
                      video.string() + "'"));
    struct Row {
        const char* name;
        std::filesystem::path source;
        double speed;
        // Passed on as trackIndex. The rows that do not ask for a particular track use -1, and 0
        // names the video stream.
        int track;
        MediaErrorCode code;
    };
    const Row rows[] = {
        {"speed 0", source, 0.0, -1, MediaErrorCode::unsupportedFormat},
        {"negative speed", source, -1.5, -1, MediaErrorCode::unsupportedFormat},
        {"speed not a number", source, std::numeric_limits<double>::quiet_NaN(), -1, MediaErrorCode::unsupportedFormat},
        {"no such file", home.path() / "missing.wav", 1.5, -1, MediaErrorCode::cannotOpenFile},
        {"video only", video, 1.5, -1, MediaErrorCode::noAudioTrack},
        {"track that is not audio", video, 1.5, 0, MediaErrorCode::noAudioTrack},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TimeStretchRequest request;
        request.source = row.source;
        request.speed = row.speed;
        request.trackIndex = row.track;
        request.destination = home.path() / "out.m4a";
        try {
            // The exception has to come from making the session, since nothing here starts it.
            AudioFileServices::shared().makeTimeStretchExport(request);
            ADD_FAILURE() << "an export was made";
        } catch (const MediaException& e) {
            EXPECT_EQ(e.error().code(), row.code);
        }
        // The rows share one destination, so a file left behind by one row would also fail the
        // rows after it.
        EXPECT_FALSE(std::filesystem::exists(request.destination));
    }
}

// The request itself is valid, so the session is made. The conflict is found only when it runs,
// and is reported through status() and error() instead of an exception.
TEST(TimeStretchExport, FailsWithoutTouchingAFileAlreadyAtTheDestination) {
    TempHome home;
    TimeStretchRequest request;
    request.source = makeTone(home.path(), 0.5);
    request.speed = 1.5;
    request.destination = home.path() / "taken.m4a";
    writeFile(request.destination, "someone else's");
    // Must exist before the export runs, or the error line would be written before anything
    // captures it.
    LogCapture logged;
    auto session = AudioFileServices::shared().makeTimeStretchExport(request);
    EXPECT_EQ(session->exportAndWait(), AudioExportStatus::failed);
    ASSERT_TRUE(session->error());
    EXPECT_EQ(session->error()->code(), MediaErrorCode::fileExists);
    EXPECT_NE(
        logged.find({"ERROR Exporting " + request.source.string() + " to " + request.destination.string() + " failed: ",
                     session->error()->description()}),
        "");
    // The export must neither replace, truncate nor delete a file it did not create.
    EXPECT_EQ(readFile(request.destination), "someone else's");
}

TEST(TimeStretchExport, ACancelledExportEndsCancelledWithNoFile) {
    TempHome home;
    TimeStretchRequest request;
    request.source = makeTone(home.path(), 0.5);
    request.speed = 1.5;
    request.destination = home.path() / "cancelled.m4a";
    auto session = AudioFileServices::shared().makeTimeStretchExport(request);
    // Cancelled before it is started. The session has to remember this, so that the later
    // exportAndWait ends as cancelled instead of running.
    session->cancelExport();
    EXPECT_EQ(session->exportAndWait(), AudioExportStatus::cancelled);
    EXPECT_FALSE(std::filesystem::exists(request.destination));

    // A finished export stays as it ended.
    request.destination = home.path() / "done.m4a";
    // The same request serves again with a new destination, which gives a session of its own that
    // the first cancellation does not affect.
    auto done = AudioFileServices::shared().makeTimeStretchExport(request);
    EXPECT_EQ(done->exportAndWait(), AudioExportStatus::completed);
    // Cancelling after completion must change neither the status nor the finished file.
    done->cancelExport();
    EXPECT_EQ(done->status(), AudioExportStatus::completed);
    EXPECT_TRUE(std::filesystem::exists(request.destination));
}

namespace {

// Writes the same capture-like buffers (48 kHz stereo floats, 10 ms each,
// with a 50 ms hole the writers fill with silence) to `writer`.
void stretchWriterFeed(AudioFileWriter& writer) {
    // Ten milliseconds at 48 kHz are 480 frames, the step of the loop below.
    const AudioFormat capture{SampleFormat::float32, 48000, 2, true};
    // The buffers' times count from the same 50.0, so the first one falls at the very start of the
    // recording and no leading silence is expected.
    writer.startSession(50.0);
    for (std::size_t at = 0; at < 3 * 48000; at += 480) {
        // Dropping this buffer leaves 10 ms empty, and the later times are moved by another 40 ms.
        // The buffer before the hole ends at 51.00 and the next one starts at 50 + 1.01 + 0.04 =
        // 51.05, so the whole input spans 3.04 seconds.
        if (at == 48000) continue;
        const double time = 50.0 + static_cast<double>(at) / 48000 + (at > 48000 ? 0.04 : 0.0);
        // A failed ASSERT leaves only this function. The calling test carries on and meets the
        // failure again in its later checks.
        ASSERT_TRUE(writer.append(tone(capture, 440, 480, at, time)));
    }
}

// Root mean square, summed in double so that long recordings lose no precision. No samples give 0
// instead of a division by zero.
double stretchWriterRms(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace

// The copy written while the audio arrives is the export of the finished
// recording: the same length to within an AAC frame, format, pitch and level.
TEST(TimeStretchWriter, WritesWhatTheExportOfTheRecordingWrites) {
    TempHome home;
    AacEncoderSettings settings;
    // Used for both the streamed copy and the export, so that a difference between the two does
    // not come from encoder settings.
    settings.fastSearch = true;
    const auto recording = home.path() / "recording.m4a";
    auto plain = AudioFileServices::shared().makeWriter(recording);
    ASSERT_TRUE(plain->addInput(AacEncoderSettings{}));
    ASSERT_TRUE(plain->startWriting());
    stretchWriterFeed(*plain);
    // finishWriting reports through its callback, and the recording may be read as an export
    // source only after that.
    std::promise<void> plainDone;
    plain->finishWriting([&] { plainDone.set_value(); });
    plainDone.get_future().wait();
    ASSERT_EQ(plain->status(), AudioWriterStatus::completed);

    for (double speed : {1.5, 2.4}) {
        SCOPED_TRACE(speed);
        const auto streamed = home.path() / ("streamed_" + std::to_string(speed) + ".m4a");
        auto writer = AudioFileServices::shared().makeTimeStretchWriter(streamed, speed);
        ASSERT_TRUE(writer->addInput(settings));
        ASSERT_TRUE(writer->startWriting());
        stretchWriterFeed(*writer);
        // Ends the input before finishing. The plain writer above is finished without this call,
        // so both orders are exercised.
        writer->markAsFinished();
        std::promise<void> done;
        writer->finishWriting([&] { done.set_value(); });
        done.get_future().wait();
        ASSERT_EQ(writer->status(), AudioWriterStatus::completed)
            << (writer->error() ? writer->error()->description() : "");

        TimeStretchRequest request;
        request.source = recording;
        request.speed = speed;
        request.destination = home.path() / ("exported_" + std::to_string(speed) + ".m4a");
        request.settings = settings;
        // The session is a temporary, which lives until the end of this statement. That is long
        // enough because exportAndWait blocks.
        ASSERT_EQ(AudioFileServices::shared().makeTimeStretchExport(request)->exportAndWait(),
                  AudioExportStatus::completed);

        auto streamedInfo = probe(streamed);
        auto exportedInfo = probe(request.destination);
        for (const char* field :
             {"stream.codec_name", "stream.sample_rate", "stream.channels", "format.format_name", "format.major_brand"})
            EXPECT_EQ(streamedInfo[field], exportedInfo[field]) << field;
        const auto streamedSamples = decodeMono(streamed, 44100);
        const auto exportedSamples = decodeMono(request.destination, 44100);
        // 1024 samples are one AAC frame, about 23 ms at 44100 Hz.
        EXPECT_NEAR(static_cast<double>(streamedSamples.size()), static_cast<double>(exportedSamples.size()), 1024.0);
        // The length includes the filled hole: 3.04 / 1.5 is about 2.03 seconds and 3.04 / 2.4
        // about 1.27.
        EXPECT_NEAR(static_cast<double>(streamedSamples.size()) / 44100, 3.04 / speed, 0.03);
        // The tone before the hole (which starts a second into the input).
        const std::vector<float> head(streamedSamples.begin(), streamedSamples.begin() + 13230);
        // The 13230 samples are 0.3 seconds. At speed 2.4 the first second of input shrinks to
        // about 0.42 seconds, so the head ends before the hole at both speeds. A faster speed in
        // the list could need a shorter head.
        EXPECT_NEAR(toneFrequency(head, 44100), 440.0, 440.0 * 0.02);
        // The level is taken over the whole copy, silence included, so a hole filled to a
        // different length would shift it too.
        EXPECT_NEAR(stretchWriterRms(streamedSamples), stretchWriterRms(exportedSamples),
                    stretchWriterRms(exportedSamples) * 0.05);
    }
}

// NaN compares false with every number and infinity is greater than zero, so neither is caught by
// a plain test for speed <= 0. Both have rows of their own for that reason.
TEST(TimeStretchWriter, RefusesASpeedThatIsNotAPositiveNumberAndMakesNoFile) {
    TempHome home;
    for (double speed :
         {0.0, -1.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(speed);
        const auto path = home.path() / "copy.m4a";
        try {
            AudioFileServices::shared().makeTimeStretchWriter(path, speed);
            ADD_FAILURE() << "a writer was made";
        } catch (const MediaException& e) {
            EXPECT_EQ(e.error().code(), MediaErrorCode::unsupportedFormat);
        }
        // The refusal must come before the destination is opened. The path is the same for each
        // speed, so a leftover would show in the later rounds as well.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}
