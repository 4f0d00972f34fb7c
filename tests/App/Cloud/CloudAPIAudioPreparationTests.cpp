// What the makers' cloud API client uploads for real recordings made by the
// test (speech from espeak-ng, shaped by ffmpeg): the recording itself, the
// faster copy, or 50-second WAV chunks, and which files it leaves to delete.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Cloud/SayloomCloudAPI.hpp"
#include "GroqTestSupport.hpp"
#include "LoopbackHttpServer.hpp"
#include "Media/AudioFileServices.hpp"
#include "Media/MediaError.hpp"
#include "MediaTestTools.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using platform::MediaErrorCode;
using platform::MediaException;

/// The real media layer, with a speed-up or a chunk reader that fails on demand.
class CloudPreparationServices : public platform::AudioFileServices {
public:
    // Makes the speed-up throw encodeFailed once it has been counted.
    bool failSpeedUp = false;
    // Makes each reader throw decodeFailed. Loading and the speed-up still work, so the failure
    // comes after a faster copy has been made.
    bool failReader = false;
    // Counts attempts, including those that fail.
    std::atomic<int> speedUps{0};

    // Passed on unchanged, so durations and file checks come from the real media layer.
    platform::AudioAssetInfo loadAsset(const fs::path& path) override { return real().loadAsset(path); }
    std::unique_ptr<platform::AudioFileWriter> makeWriter(const fs::path& path) override {
        return real().makeWriter(path);
    }
    std::unique_ptr<platform::AudioFileReader> makeReader(const fs::path& path, const platform::AudioFormat& output,
                                                          std::vector<int> trackIndexes) override {
        if (failReader) throw MediaException(MediaErrorCode::decodeFailed);
        return real().makeReader(path, output, std::move(trackIndexes));
    }
    std::unique_ptr<platform::AudioExportSession> makeTimeStretchExport(
        const platform::TimeStretchRequest& request) override {
        // Counted before the failure check, so a test with failSpeedUp can still prove that the
        // speed-up was tried.
        ++speedUps;
        if (failSpeedUp) throw MediaException(MediaErrorCode::encodeFailed);
        return real().makeTimeStretchExport(request);
    }

private:
    static platform::AudioFileServices& real() { return platform::AudioFileServices::shared(); }
};

/// Seconds of 16 kHz mono 16-bit audio in a WAV chunk.
double cloudChunkSeconds(const fs::path& chunk) { return static_cast<double>(fs::file_size(chunk) - 44) / (16000 * 2); }

// Prepares audio from recordings shared by the suite. Tests that hand one to the preparer use a
// copy in their own home, so the shared originals stay as they were made.
class CloudAPIAudioPreparationTest : public test::GroqClientTest {
protected:
    /// The recordings live in one folder for the whole program; each is made
    /// on first use (spoken text looped to its length), as only some tests
    /// need them and making them costs seconds.
    static void SetUpTestSuite() {
        // A writable array, because mkdtemp puts the chosen name in place of the X characters.
        char pattern[] = "/tmp/sayloom-cloud-media-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        media_ = pattern;
    }
    static void TearDownTestSuite() {
        // The error code form keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(media_, ignored);
    }

    // Returns the shared file, making it on the first call. Apart from noise.m4a, the name must be
    // a key of the table below, or the lookup throws.
    static fs::path media(const std::string& name) {
        const fs::path file = media_ / name;
        if (fs::exists(file)) return file;
        // Random words with an M4A name, so no duration can be read from it. The fixed seed gives
        // the same bytes on each run, and 2,621,440 words of 4 bytes make exactly 10 MiB.
        if (name == "noise.m4a") {
            std::ofstream noise(file, std::ios::binary);
            std::mt19937 random(7);
            for (int i = 0; i < 10 * 1024 * 1024 / 4; ++i) {
                const std::uint32_t word = random();
                noise.write(reinterpret_cast<const char*>(&word), sizeof word);
            }
            return file;
        }
        // Spoken once and reused as the input of each recording that ffmpeg makes.
        const fs::path speech = media_ / "speech.wav";
        if (!fs::exists(speech)) {
            EXPECT_TRUE(test::shell("espeak-ng -w '" + speech.string() +
                                    "' 'Dictation goes to the cloud in chunks of fifty seconds at most.'"));
        }
        const std::map<std::string, std::string> arguments{
            {"take30.m4a", "-t 30 -ac 1 -ar 16000 -c:a aac -b:a 32k"},
            {"take80.m4a", "-t 80 -ac 1 -ar 16000 -c:a aac -b:a 32k"},
            {"take10.caf", "-t 10 -ac 1 -f caf"},
            // 81,920 stereo frames of 32 bits a second: 25 MiB in 40 seconds.
            {"large40.wav", "-t 40 -ac 2 -ar 81920 -c:a pcm_s32le"},
        };
        // The input is looped without end, so the -t in the arguments alone sets the length. This
        // is an expectation rather than an assertion because a fatal assertion cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(test::shell("ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i '" + speech.string() + "' " +
                                arguments.at(name) + " '" + file.string() + "'"))
            << name;
        return file;
    }

    /// A copy of a made recording inside this test's home.
    fs::path recordingCopy(const std::string& name) {
        const fs::path target = home_.path() / "recordings" / name;
        fs::create_directories(target.parent_path());
        // Overwriting is needed because one test takes the same recording twice, with and without
        // speed-up.
        fs::copy_file(media(name), target, fs::copy_options::overwrite_existing);
        return target;
    }

    // Lists regular files only, so folders left empty do not count as leftovers.
    std::vector<fs::path> temporaryFiles() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(home_.path() / "tmp"))
            if (entry.is_regular_file()) files.push_back(entry.path());
        return files;
    }

    static inline fs::path media_;
    CloudPreparationServices services_;
};

// Runs the real preparer on each kind of recording and checks the uploads, their lengths, the
// reported speed and the exact list of files to delete.
TEST_F(CloudAPIAudioPreparationTest, EachRecordingGoesWholeAsACopyOrInWavChunksAsItNeeds) {
    // Guards the row's premise: 40 s x 81,920 frames x 8 bytes is exactly 25 MiB of samples, and
    // the WAV header takes the file past it.
    ASSERT_GT(fs::file_size(media("large40.wav")), 25u * 1024 * 1024);
    struct Row {
        std::string name;
        std::string recording;
        bool speedUp;
        bool sendsRecording;                // the recording itself is the one upload
        std::vector<double> chunkSeconds;   // WAV chunks, when cut
        std::optional<double> copySeconds;  // the faster copy, when made
        float speed;
    };
    // At 1.5x, 30 s become a 20 s copy that goes as one upload, while 80 s become 53.3 s and are
    // cut into 50 s and 3.3 s. The CAF is turned into WAV although it is short. The 25 MiB WAV
    // comes out as a single 40 s chunk, which at 16 kHz mono takes only about 1.3 MB. The noise
    // has no readable duration and goes as it is.
    const std::vector<Row> rows{
        {"30 s M4A", "take30.m4a", false, true, {}, std::nullopt, 1.0f},
        {"30 s M4A sped up", "take30.m4a", true, false, {}, 20.0, 1.5f},
        {"80 s M4A", "take80.m4a", false, false, {50.0, 30.0}, std::nullopt, 1.0f},
        {"80 s M4A sped up", "take80.m4a", true, false, {50.0, 80.0 / 1.5 - 50.0}, 80.0 / 1.5, 1.5f},
        {"10 s CAF", "take10.caf", false, false, {10.0}, std::nullopt, 1.0f},
        {"40 s WAV of 25 MiB", "large40.wav", false, false, {40.0}, std::nullopt, 1.0f},
        {"10 MiB M4A without a readable duration", "noise.m4a", false, true, {}, std::nullopt, 1.0f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path input = recordingCopy(row.recording);
        const PreparedCloudAudio prepared = SayloomCloudAPI::defaultAudioPreparer(input, row.speedUp, services_);
        // The speed belongs to the audio that is uploaded, so it is 1.0 whenever no faster copy
        // was made.
        EXPECT_EQ(prepared.sourceSpeed, row.speed);

        std::vector<fs::path> expectedTemporary;
        if (row.copySeconds) {
            ASSERT_FALSE(prepared.temporaryURLs.empty());
            // The copy is listed ahead of the chunks that are cut from it.
            const fs::path copy = prepared.temporaryURLs.front();
            EXPECT_EQ(copy.filename().string().rfind("speeded_", 0), 0u) << copy;
            // Measured with the probe tool on the real file; the margin of 0.2 s leaves room for
            // the encoder's rounding.
            EXPECT_NEAR(std::stod(test::probe(copy)["format.duration"]), *row.copySeconds, 0.2);
            expectedTemporary.push_back(copy);
            // Without chunks the copy is the upload itself. With chunks it is only their source,
            // but still has to be deleted.
            if (row.chunkSeconds.empty()) {
                EXPECT_EQ(prepared.chunkURLs, std::vector<fs::path>{copy});
            }
        }
        if (row.sendsRecording) {
            EXPECT_EQ(prepared.chunkURLs, std::vector<fs::path>{input});
        }
        if (!row.chunkSeconds.empty()) {
            // Stops here on a wrong count, as the loop below indexes both lists by the same
            // number.
            ASSERT_EQ(prepared.chunkURLs.size(), row.chunkSeconds.size());
            for (std::size_t i = 0; i < row.chunkSeconds.size(); ++i) {
                const fs::path& chunk = prepared.chunkURLs[i];
                EXPECT_EQ(chunk.extension(), ".wav");
                // A full chunk is 1,600,044 bytes: 44 of header and 50 x 32,000 of samples.
                EXPECT_NEAR(cloudChunkSeconds(chunk), row.chunkSeconds[i], 0.2) << chunk;
                expectedTemporary.push_back(chunk);
            }
        }
        // Order and content must match exactly, so the user's recording can never be in the list.
        // It is empty when the recording itself is sent.
        EXPECT_EQ(prepared.temporaryURLs, expectedTemporary);

        SayloomCloudAPI::cleanupTemporaryFiles(prepared.temporaryURLs);
        // Looks at the disk as well, which would reveal a file that was made but not listed.
        EXPECT_TRUE(temporaryFiles().empty());
        EXPECT_TRUE(fs::exists(input));
    }
}

// Speed-up is requested for both files, yet the count stays 0: reading problems are found first.
// The message names the file without its folder.
TEST_F(CloudAPIAudioPreparationTest, AMissingOrEmptyRecordingFailsBeforeAnySpeedUp) {
    test::writeFile(home_.path() / "recordings" / "empty.m4a", "");
    const std::vector<std::pair<std::string, std::string>> rows{
        {"missing.m4a", "Audio file could not be read for upload: File does not exist at missing.m4a"},
        {"empty.m4a", "Audio file could not be read for upload: Audio file is empty."},
    };
    for (const auto& [name, description] : rows) {
        SCOPED_TRACE(name);
        // Caught by hand rather than with EXPECT_THROW, since the code and description are checked
        // too.
        try {
            SayloomCloudAPI::defaultAudioPreparer(home_.path() / "recordings" / name, true, services_);
            ADD_FAILURE() << "no error";
        } catch (const CloudAPIError& error) {
            EXPECT_EQ(error.code(), CloudAPIError::Code::invalidAudioFile);
            EXPECT_EQ(error.description(), description);
        }
    }
    EXPECT_EQ(services_.speedUps, 0);
}

// A failed speed-up is not an error for the caller: the transcription goes through with the
// original file, and a single warning is logged.
TEST_F(CloudAPIAudioPreparationTest, AFailedSpeedUpSendsTheRecordingAtItsOwnSpeed) {
    services_.failSpeedUp = true;
    const fs::path input = recordingCopy("take30.m4a");
    test::LoopbackHttpServer server(test::LoopbackHttpServer::Reply{.body = R"({"text":"as recorded"})"});
    auto api =
        SayloomCloudAPI::make({.baseURL = server.url(""),
                               .bearerTokenProvider = [] { return std::string("token"); },
                               .audioPreparer =
                                   [this](const fs::path& recording, bool speedUp) {
                                       // Runs the default preparer on the fixture's services so
                                       // that the forced failure reaches it. It holds the
                                       // fixture's address, so the client must not outlive the
                                       // test.
                                       return SayloomCloudAPI::defaultAudioPreparer(recording, speedUp, services_);
                                   },
                               .scheduler = &scheduler_,
                               .userDefaults = defaults_.get()});
    const auto mark = logMark();
    EXPECT_EQ(api->transcribeAudio(input, std::nullopt, false, true, 0).text, "as recorded");

    EXPECT_EQ(services_.speedUps, 1);
    ASSERT_EQ(server.requestCount(), 1u);
    const std::string body = server.requests().front().body;
    // The server must be told speed 1, not 1.5, because the audio it receives was not sped up.
    EXPECT_NE(body.find("name=\"sourceSpeed\"\r\n\r\n1\r\n"), std::string::npos);
    EXPECT_NE(body.find("filename=\"audio.m4a\""), std::string::npos);
    std::size_t warnings = 0;
    // The length check demands text after the prefix, so the warning has to give a reason.
    for (const auto& line : logSince(mark))
        if (line.level == "WARN" && line.message.rfind("Cloud 1.5x speed preprocessing skipped: ", 0) == 0 &&
            line.message.size() > std::string("Cloud 1.5x speed preprocessing skipped: ").size())
            ++warnings;
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(fs::exists(input));
}

// 80 s at 1.5x is 53.3 s, still over the 50 s limit, so a reader is needed after the copy exists.
// The caller gets an exception and no list of files, which is why the preparer has to delete the
// copy itself.
TEST_F(CloudAPIAudioPreparationTest, AChunkerFailureAfterTheSpeedUpLeavesNoCopy) {
    services_.failReader = true;
    const fs::path input = recordingCopy("take80.m4a");
    EXPECT_THROW(SayloomCloudAPI::defaultAudioPreparer(input, true, services_), MediaException);
    // Proves that the failure came after the speed-up, not before it.
    EXPECT_EQ(services_.speedUps, 1);
    EXPECT_TRUE(temporaryFiles().empty());
    EXPECT_TRUE(fs::exists(input));
}

// The absent file is first in the list, so a cleanup that stopped at its first problem would leave
// the second one behind.
TEST_F(CloudAPIAudioPreparationTest, CleanupGoesOnPastAFileThatIsAlreadyGone) {
    const fs::path gone = home_.path() / "tmp" / "cloud-gone.wav";
    const fs::path there = home_.path() / "tmp" / "cloud-there.wav";
    test::writeFile(there, "RIFF");
    SayloomCloudAPI::cleanupTemporaryFiles({gone, there});
    EXPECT_FALSE(fs::exists(there));
}

}  // namespace
}  // namespace sayloom
