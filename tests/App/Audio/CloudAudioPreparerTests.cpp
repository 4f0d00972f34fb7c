/*
 * Checks how recordings are cut into 16 kHz mono WAV chunks for the cloud models: exact sizes and
 * headers, the order of the samples, mixing and resampling, the refused inputs, and cleaning up
 * after a failure. Expected sizes follow from 32000 bytes of samples per second plus a 44-byte
 * header. The fixture points TMPDIR into a home of its own, so the chunks on disk can be counted.
 * For the failure test, a wrapped reader takes away the process's file descriptors just as
 * decoding ends.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "Audio/CloudAudioPreparer.hpp"
#include "AudioTestFiles.hpp"
#include "Media/MediaError.hpp"
#include "MediaTestTools.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using Kind = CloudAudioPreparer::PreparationError::Kind;

class CloudAudioPreparation : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_.path() / "tmp");
        home_.setEnv("TMPDIR", (home_.path() / "tmp").string());
        AppEnvironment::install(home_.environment());
    }

    // Looks below the private folder as well and lists any regular file, so leftovers that are not
    // chunks are counted too.
    std::vector<fs::path> chunkFilesOnDisk() {
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(home_.path() / "tmp"))
            if (e.is_regular_file()) files.push_back(e.path());
        return files;
    }

    // Drops the 44-byte header, leaving the bare samples for comparison.
    static std::string samplesOf(const fs::path& wav) { return test::readFile(wav).substr(44); }

    test::TempHome home_;
};

// 120 s in pieces of 50 s gives 50, 50 and 20 s: 50 * 32000 + 44 = 1600044 bytes twice, then 20 *
// 32000 + 44 = 640044.
TEST_F(CloudAudioPreparation, CutsTwoMinutesIntoFiftySecondChunksOfExactSizes) {
    const auto source = test::writeToneWav16k(home_.path() / "two-minutes.wav", 120 * 16000);
    const auto chunks = CloudAudioPreparer::prepare(source, 50);

    ASSERT_EQ(chunks.size(), 3u);
    const std::vector<std::uintmax_t> sizes{1600044, 1600044, 640044};
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(chunks[i]);
        EXPECT_EQ(fs::file_size(chunks[i]), sizes[i]);
        EXPECT_TRUE(
            std::regex_match(chunks[i].filename().string(),
                             std::regex(R"(cloud-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.wav)")));
        EXPECT_EQ(chunks[i].parent_path().parent_path(), home_.path() / "tmp");
        const auto bytes = test::readFile(chunks[i]);
        const auto n = static_cast<std::uint32_t>(bytes.size() - 44);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        // The RIFF size leaves out the first 8 bytes of the file: n + 44 - 8 = n + 36.
        EXPECT_EQ(test::le32(bytes, 4), n + 36);
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(test::le32(bytes, 16), 16u);
        // Format 1 is plain PCM; the next field is the channel count.
        EXPECT_EQ(test::le16(bytes, 20), 1);
        EXPECT_EQ(test::le16(bytes, 22), 1);
        EXPECT_EQ(test::le32(bytes, 24), 16000u);
        // Bytes per second: 16000 frames of one 2-byte sample. The 2 below is the size of one
        // frame.
        EXPECT_EQ(test::le32(bytes, 28), 32000u);
        EXPECT_EQ(test::le16(bytes, 32), 2);
        EXPECT_EQ(test::le16(bytes, 34), 16);
        EXPECT_EQ(bytes.substr(36, 4), "data");
        EXPECT_EQ(test::le32(bytes, 40), n);
        struct stat info {};
        ASSERT_EQ(::stat(chunks[i].c_str(), &info), 0);
        // Readable and writable by the owner only.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        joined += bytes.substr(44);
    }
    // The chunks are the recording in order, nothing lost or repeated.
    EXPECT_EQ(joined, samplesOf(source));
    // Nothing else was left beside them (no temporary files of the atomic writes).
    EXPECT_EQ(chunkFilesOnDisk().size(), 3u);
}

TEST_F(CloudAudioPreparation, ExactMultiplesAndShortRecordingsGiveNoEmptyChunk) {
    struct Row {
        std::size_t frames;
        int maxSeconds;
        std::vector<std::uintmax_t> sizes;
    };
    // 100 s at a limit of 50 must end after two full chunks, without an empty third. One frame
    // over a second gives a last chunk of 44 + 2 = 46 bytes. 110 s at the largest limit is a
    // single chunk of 3520044 bytes.
    for (const Row& row : {Row{100 * 16000, 50, {1600044, 1600044}}, Row{3 * 16000, 50, {96044}},
                           Row{16000 + 1, 1, {32044, 46}}, Row{110 * 16000, 110, {3520044}}}) {
        SCOPED_TRACE(row.frames);
        const auto source = test::writeToneWav16k(home_.path() / "source.wav", row.frames);
        const auto chunks = CloudAudioPreparer::prepare(source, row.maxSeconds);
        std::vector<std::uintmax_t> sizes;
        for (const auto& c : chunks) sizes.push_back(fs::file_size(c));
        EXPECT_EQ(sizes, row.sizes);
        for (const auto& c : chunks) fs::remove(c);
    }
}

TEST_F(CloudAudioPreparation, MixesAndResamplesACompressedStereoRecording) {
    const auto source = test::makeToneM4a(home_.path() / "stereo.m4a", 4.0, 44100, 2);
    const auto chunks = CloudAudioPreparer::prepare(source, 3);
    ASSERT_EQ(chunks.size(), 2u);
    // A full 3 s chunk has its exact size even though the source was resampled: 3 * 32000 + 44.
    EXPECT_EQ(fs::file_size(chunks[0]), 96044u);
    // The 88 bytes are the two headers. The total may be off by 0.05 s, since AAC coding does not
    // keep the exact length.
    const double seconds = static_cast<double>(fs::file_size(chunks[0]) + fs::file_size(chunks[1]) - 88) / 32000;
    EXPECT_NEAR(seconds, 4.0, 0.05);
    const auto samples = test::decodeMono(chunks[0], 16000);
    EXPECT_NEAR(test::toneFrequency(samples, 16000), 440.0, 4.0);
}

TEST_F(CloudAudioPreparation, RefusesWhatItCannotServe) {
    const auto video = test::makeVideoOnly(home_.path() / "video.mp4");
    const auto garbage = home_.path() / "garbage.m4a";
    test::writeFile(garbage, "no audio in here");
    const auto good = test::writeToneWav16k(home_.path() / "good.wav", 16000);
    const auto missing = home_.path() / "missing.m4a";

    struct Row {
        std::string label;
        fs::path source;
        int maxSeconds;
        std::optional<Kind> kind;  // else the media layer's error
    };
    // "zero" and "tooLong" name a missing file yet expect invalidLimit, which shows that the limit
    // is checked before the source is opened. The video opens but has no audio, so it is the
    // preparer's own error; files that cannot be opened give the media layer's.
    for (const Row& row :
         {Row{"zero", missing, 0, Kind::invalidLimit}, Row{"tooLong", missing, 111, Kind::invalidLimit},
          Row{"negative", good, -5, Kind::invalidLimit}, Row{"videoOnly", video, 50, Kind::unreadable},
          Row{"garbage", garbage, 50, std::nullopt}, Row{"missing", missing, 50, std::nullopt}}) {
        SCOPED_TRACE(row.label);
        try {
            CloudAudioPreparer::prepare(row.source, row.maxSeconds);
            ADD_FAILURE() << "prepared";
        } catch (const CloudAudioPreparer::PreparationError& e) {
            ASSERT_TRUE(row.kind);
            EXPECT_EQ(e.kind(), *row.kind);
            // The text is the same for both kinds; only kind() tells them apart.
            EXPECT_STREQ(e.what(), "Could not prepare audio for the selected cloud model.");
        } catch (const platform::MediaException& e) {
            EXPECT_FALSE(row.kind) << e.what();
            EXPECT_EQ(e.error().code(), platform::MediaErrorCode::cannotOpenFile);
        }
    }
    // The two ends of the accepted range, 1 and 110, both work; the one-second file fits one chunk
    // either way.
    for (int limit : {1, 110}) EXPECT_EQ(CloudAudioPreparer::prepare(good, limit).size(), 1u);
}

// Wraps the real reader; when decoding ends, the process runs out of file
// descriptors, so the last chunk cannot be written.
class ExhaustingReader : public platform::AudioFileReader {
public:
    explicit ExhaustingReader(std::unique_ptr<platform::AudioFileReader> inner) : inner_(std::move(inner)) {}
    // The limit belongs to the whole process, so it is put back even when an exception destroys
    // the reader; otherwise later tests could not open files.
    ~ExhaustingReader() override { restore(); }
    int audioTrackCount() const override { return inner_->audioTrackCount(); }
    const platform::AudioFormat& outputFormat() const override { return inner_->outputFormat(); }
    bool startReading() override { return inner_->startReading(); }
    std::optional<platform::SampleBuffer> copyNextSampleBuffer() override {
        auto next = inner_->copyNextSampleBuffer();
        // `limited_` keeps a second call after the end from saving the lowered limit over the real
        // one.
        if (!next && !limited_) {
            ::getrlimit(RLIMIT_NOFILE, &saved_);
            // dup() returns the lowest free descriptor number. With that number as the limit, the
            // next open has no number left below it and fails with EMFILE, while files already
            // open keep working. If 0 to 6 are in use, dup() gives 7 and the limit becomes 7.
            const int lowestFree = ::dup(0);
            ::close(lowestFree);
            rlimit lowered = saved_;
            lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
            // Set only if the limit really changed, so restore() does not act on a call that
            // failed.
            limited_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        }
        return next;
    }
    void cancelReading() override { inner_->cancelReading(); }
    platform::AudioReaderStatus status() const override { return inner_->status(); }
    std::optional<platform::MediaError> error() const override { return inner_->error(); }

    // May be called more than once; after the first time it does nothing.
    void restore() {
        if (limited_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        limited_ = false;
    }

private:
    std::unique_ptr<platform::AudioFileReader> inner_;
    bool limited_ = false;
    rlimit saved_{};
};

class ExhaustingServices : public platform::FFmpegAudioFileServices {
public:
    ExhaustingReader* reader = nullptr;
    std::unique_ptr<platform::AudioFileReader> makeReader(const fs::path& path, const platform::AudioFormat& output,
                                                          std::vector<int> tracks) override {
        // The real reader does the decoding; the wrapper only adds what happens at its end.
        auto r = std::make_unique<ExhaustingReader>(FFmpegAudioFileServices::makeReader(path, output, tracks));
        reader = r.get();
        return r;
    }
};

// The last 20 s are written only once decoding has ended, when no file can be opened any more. By
// then the two full chunks are on disk, and the failure has to take them away.
TEST_F(CloudAudioPreparation, AFailedThirdChunkRemovesTheFirstTwo) {
    const auto source = test::writeToneWav16k(home_.path() / "two-minutes.wav", 120 * 16000);
    ExhaustingServices services;
    try {
        CloudAudioPreparer::prepare(source, 50, services);
        services.reader->restore();
        FAIL() << "prepared";
    } catch (const fs::filesystem_error& e) {
        // Checks the error number, so that a failure from some other cause does not pass for this
        // one.
        EXPECT_EQ(e.code().value(), EMFILE) << e.what();
    }
    // Listing the folder needs a descriptor itself, so the limit has to be back to normal by now.
    EXPECT_TRUE(chunkFilesOnDisk().empty());
}

}  // namespace
}  // namespace sayloom
