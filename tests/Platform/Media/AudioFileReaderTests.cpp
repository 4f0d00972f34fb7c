/*
 * These tests read audio files made on the spot with sox and ffmpeg, and compare what comes out
 * with what the commands put in. Loading an asset describes a file without decoding it for the
 * caller; a reader is then made for a wanted output format, started, and drained buffer by buffer
 * until none is left. Failures show up at different stages: an unreadable file is refused when the
 * reader is made, a file without audio when it is started. The last test swaps the path under the
 * loader from another thread to show that opening never blocks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Media/AudioFileServices.hpp"
#include "MediaTestTools.hpp"
#include "TempHome.hpp"

using namespace sayloom::platform;
using namespace sayloom::test;

namespace {

const AudioFormat kPcm16k{SampleFormat::signed16, 16000, 1, true};

// What one full read gives: the buffers in order, their frames added up, and the reader's status
// after the last buffer.
struct Read {
    std::vector<SampleBuffer> buffers;
    std::size_t frames = 0;
    AudioReaderStatus status = AudioReaderStatus::unknown;
};

// The loop ends when no buffer comes back, which happens after a failure as well as at the end of
// the file. The status is therefore taken after it, so that callers can tell the two apart. An
// empty track list asks for all audio tracks mixed together.
Read readAll(const std::filesystem::path& file, const AudioFormat& format, std::vector<int> tracks = {}) {
    auto reader = AudioFileServices::shared().makeReader(file, format, std::move(tracks));
    Read r;
    EXPECT_TRUE(reader->startReading());
    while (auto b = reader->copyNextSampleBuffer()) {
        r.frames += b->frameCount();
        r.buffers.push_back(std::move(*b));
    }
    r.status = reader->status();
    return r;
}

std::vector<float> asFloats(const Read& r) {
    std::vector<float> all;
    for (const auto& b : r.buffers) {
        auto f = floats(b);
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

}  // namespace

TEST(AudioFileReader, DecodesAndResamplesToTheAskedFormatWithExactLengths) {
    TempHome home;
    const auto dir = home.path();
    struct Row {
        const char* file;
        const char* command;  // makes the file; %s is its path
        std::size_t frames16k;
        std::size_t tolerance;
    };
    // The expected length is the duration times 16000, so 0.75 s gives 12000 frames whatever the
    // file's own rate. The uncompressed files must match to the frame; the AAC file may be off by
    // one.
    const Row rows[] = {
        {"stereo44.wav", "sox -n -r 44100 -c 2 -b 16 %s synth 2.0 sine 440", 32000, 0},
        {"mono16.wav", "sox -n -r 16000 -c 1 -b 16 %s synth 1.5 sine 440", 24000, 0},
        {"float48.wav", "sox -n -r 48000 -c 1 -e floating-point -b 32 %s synth 0.75 sine 440", 12000, 0},
        {"aac48.m4a", "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.25 -c:a aac %s",
         20000, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto path = dir / row.file;
        char command[512];
        // The quotes keep a path with spaces in one piece for the shell.
        std::snprintf(command, sizeof command, row.command, ("'" + path.string() + "'").c_str());
        ASSERT_TRUE(shell(command)) << command;

        const auto r = readAll(path, kPcm16k);
        EXPECT_EQ(r.status, AudioReaderStatus::completed);
        EXPECT_NEAR(static_cast<double>(r.frames), static_cast<double>(row.frames16k),
                    static_cast<double>(row.tolerance));
        // Buffers must follow each other without gaps: each starts where the durations before it
        // add up to, beginning at zero.
        double expected = 0;
        for (const auto& b : r.buffers) {
            EXPECT_EQ(b.format(), kPcm16k);
            EXPECT_NEAR(b.presentationTime(), expected, 1e-6);
            expected += b.duration();
        }
        // A second read of the same file in another sample format, because the pitch is measured
        // on floats.
        const auto f = asFloats(readAll(path, AudioFormat{SampleFormat::float32, 16000, 1, true}));
        EXPECT_NEAR(toneFrequency(f, 16000), 440.0, 2.0);
    }
}

TEST(AudioFileReader, PassesSamplesThroughUnchangedWhenTheFormatAlreadyFits) {
    TempHome home;
    const auto raw = home.path() / "noise.raw";
    const auto wav = home.path() / "noise.wav";
    ASSERT_TRUE(
        shell("sox -n -r 16000 -c 1 -b 16 -e signed -t raw '" + raw.string() + "' synth 0.5 whitenoise vol 0.5"));
    // Wraps the same samples in a WAV file. The headerless file then holds exactly the bytes the
    // reader should return, and noise would show a change in any sample.
    ASSERT_TRUE(shell("sox -r 16000 -c 1 -b 16 -e signed -t raw '" + raw.string() + "' '" + wav.string() + "'"));
    const auto r = readAll(wav, kPcm16k);
    std::string bytes;
    // Interleaved audio has one block, so block 0 is the whole buffer.
    for (const auto& b : r.buffers) bytes.append(reinterpret_cast<const char*>(b.block(0).data()), b.block(0).size());
    EXPECT_EQ(bytes, readFile(raw));
}

TEST(AudioFileReader, MixesAllAudioTracksOrTheChosenOnes) {
    TempHome home;
    const auto path = home.path() / "two.m4a";
    // Each track has a pitch of its own, so the level at 440 and at 1000 Hz tells which tracks are
    // in the mix.
    ASSERT_TRUE(
        shell("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1 -f lavfi -i sine=frequency=1000:duration=1 "
              "-map 0 -map 1 -c:a aac '" +
              path.string() + "'"));
    const auto info = AudioFileServices::shared().loadAsset(path);
    ASSERT_EQ(info.audioTracks.size(), 2u);

    const AudioFormat f32{SampleFormat::float32, 16000, 1, true};
    const auto both = asFloats(readAll(path, f32));
    EXPECT_GT(levelAt(both, 16000, 440), 0.02);
    EXPECT_GT(levelAt(both, 16000, 1000), 0.02);
    EXPECT_NEAR(static_cast<double>(both.size()), 16000.0, 1.0);

    // Tracks are chosen by the index the asset reports, which counts the file's streams and need
    // not be the position in the list of audio tracks.
    const auto second = asFloats(readAll(path, f32, {info.audioTracks[1].trackIndex}));
    // The unchosen tone has to be at least ten times weaker than the limit the chosen one must
    // exceed.
    EXPECT_LT(levelAt(second, 16000, 440), 0.002);
    EXPECT_GT(levelAt(second, 16000, 1000), 0.02);
}

TEST(AudioFileReader, DescribesAssets) {
    TempHome home;
    const auto wav = home.path() / "a.wav";
    ASSERT_TRUE(shell("sox -n -r 44100 -c 2 -b 16 '" + wav.string() + "' synth 2.0 sine 440"));
    const auto info = AudioFileServices::shared().loadAsset(wav);
    EXPECT_TRUE(info.isReadable);
    // The duration is in seconds.
    EXPECT_NEAR(info.duration, 2.0, 1e-3);
    ASSERT_EQ(info.audioTracks.size(), 1u);
    EXPECT_EQ(info.audioTracks[0].codecName, "pcm_s16le");
    EXPECT_EQ(info.audioTracks[0].sampleRate, 44100);
    EXPECT_EQ(info.audioTracks[0].channels, 2);
}

TEST(AudioFileReader, ReportsFilesItCannotRead) {
    TempHome home;
    auto& files = AudioFileServices::shared();
    const auto text = home.path() / "notes.m4a";
    writeFile(text, "this is not audio at all, just words in a file");
    const auto video = home.path() / "video.mp4";
    ASSERT_TRUE(shell("ffmpeg -v error -f lavfi -i testsrc=duration=0.3:size=64x64:rate=10 -c:v mpeg4 '" +
                      video.string() + "'"));
    // A recording cut short loses its index at the end.
    const auto cut = home.path() / "cut.m4a";
    ASSERT_TRUE(shell("ffmpeg -v error -f lavfi -i sine=duration=1 -c:a aac '" + cut.string() + "'"));
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);

    // Set up before the calls under test, so that it catches their lines in both halves of this
    // test.
    LogCapture logged;
    // A missing file, a file that is no media at all and a damaged one all end in the same error
    // code, both in the asset's description and in the exception.
    for (const auto& path : {home.path() / "missing.m4a", text, cut}) {
        SCOPED_TRACE(path.filename().string());
        const auto info = files.loadAsset(path);
        EXPECT_FALSE(info.isReadable);
        ASSERT_TRUE(info.error);
        EXPECT_EQ(info.error->code(), MediaErrorCode::cannotOpenFile);
        // The logged line has to carry the same reason that the caller gets.
        EXPECT_NE(logged.find({"WARN Cannot read " + path.string() + " as audio: ", info.error->description()}), "");
        try {
            files.makeReader(path, kPcm16k);
            // Does not end the test, unlike FAIL, so the remaining paths are still tried.
            ADD_FAILURE() << "a reader was made";
        } catch (const MediaException& e) {
            EXPECT_EQ(e.error().code(), MediaErrorCode::cannotOpenFile);
        }
    }

    // A file with video alone opens well and simply has no audio tracks.
    const auto info = files.loadAsset(video);
    EXPECT_TRUE(info.isReadable);
    EXPECT_TRUE(info.audioTracks.empty());
    auto reader = files.makeReader(video, kPcm16k);
    EXPECT_EQ(reader->audioTrackCount(), 0);
    // Without a chosen track the reader can be made, and the lack of audio is reported only by
    // starting it. Naming a stream that is not audio, as in the last check, is refused at once.
    EXPECT_FALSE(reader->startReading());
    EXPECT_EQ(reader->status(), AudioReaderStatus::failed);
    ASSERT_TRUE(reader->error());
    EXPECT_EQ(reader->error()->code(), MediaErrorCode::noAudioTrack);
    EXPECT_NE(logged.find({"ERROR Reading " + video.string() + " failed: ", reader->error()->description()}), "");
    EXPECT_FALSE(reader->copyNextSampleBuffer());
    EXPECT_THROW(files.makeReader(video, kPcm16k, {0}), MediaException) << "stream 0 is video";
}

namespace {

// Lets go the readers waiting in the open of `fifo`; whether there were any
// (a writer's non-blocking open succeeds only while a reader is there).
bool releaseWaitingReaders(const std::filesystem::path& fifo) {
    // Without O_NONBLOCK this open would itself wait for a reader. Closing the descriptor again
    // leaves the released reader with an end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

TEST(AudioFileReader, AFifoSwappedInForTheFileIsNeverOpenedToWait) {
    // A recording whose path turns into a FIFO and back, over and over, while
    // it is opened: an open that checks the path and then opens it again can
    // find the FIFO the second time and wait there for a writer forever.
    TempHome home;
    auto& files = AudioFileServices::shared();
    const auto original = home.path() / "original.wav";
    ASSERT_TRUE(shell("ffmpeg -v error -f lavfi -i sine=duration=0.2 -ar 16000 '" + original.string() + "'"));
    const auto path = home.path() / "take.wav";
    const auto fifo = home.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A second name for the recording, so that the swaps below replace this name and leave the
    // original in place.
    std::filesystem::create_hard_link(original, path);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const auto spare = home.path() / "spare";
        // Errors go into this variable, because an exception leaving a thread's function would end
        // the whole program.
        std::error_code error;
        for (; !stop; ++swaps) {
            // The new link is made under a spare name and then renamed over the path, so the path
            // exists at each moment. The FIFO has to come first: the path starts as a link to the
            // original, and a rename between two names of the same file does nothing and would
            // leave the spare name behind.
            for (const auto& next : {fifo, original}) {
                std::filesystem::create_hard_link(next, spare, error);
                std::filesystem::rename(spare, path, error);
            }
        }
    });

    constexpr int opens = 300;
    std::atomic<int> done{0};
    std::thread opener([&] {
        // The count goes up only after an open has returned, so a blocked open keeps the loop
        // below running.
        for (int i = 0; i < opens; ++i, ++done) {
            const auto info = files.loadAsset(path);
            // Either answer is fine, since the open may meet the FIFO. Just a readable answer has
            // to describe the recording.
            if (info.isReadable) EXPECT_EQ(info.audioTracks.size(), 1u);
        }
    });
    // An open caught in the FIFO is let go once the safety net has passed (it
    // is no measurement), so that the test ends either way.
    const auto safetyNet = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t caught = 0;
    while (done < opens) {
        // Before the limit nothing is released, so an open that waits is not helped along
        // unnoticed. After it, each round that finds a waiting reader adds one.
        if (std::chrono::steady_clock::now() > safetyNet) caught += releaseWaitingReaders(fifo);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The opener is joined first, so that the swaps go on during its last open. Both threads use
    // locals of this test by reference and must end before it returns.
    opener.join();
    stop = true;
    swapper.join();
    EXPECT_EQ(caught, 0u) << "opens that waited in the FIFO";
    // Without a single swap the test would have shown nothing.
    EXPECT_GT(swaps.load(), 0);
}
