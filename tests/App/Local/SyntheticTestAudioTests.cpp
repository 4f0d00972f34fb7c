/*
 * Runs the maker of test clips with the real speech program and with shell scripts in its place,
 * then examines the files left in the target folder and the errors thrown. The fixture keeps the
 * temporary folder inside its own home and gives clips a separate folder, so that counting entries
 * there reveals partial files. The tests need ffprobe and espeak-ng under /usr/bin.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Base/ChildProcess.hpp"
#include "Local/LocalSetupController.hpp"
#include "Local/SyntheticTestAudio.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// What ffprobe says of the first audio stream: "codec rate channels bits".
std::string syntheticAudioProbe(const fs::path& file) {
    // The container's name follows the stream's values. Each value comes on its own line and each
    // line feed turns into a space, so the result ends in one: "pcm_s16le 16000 1 16 wav ".
    auto run = platform::ChildProcess::runToEnd(
        {.program = "/usr/bin/ffprobe",
         .arguments = {"-v", "error", "-select_streams", "a:0", "-show_entries",
                       "stream=codec_name,sample_rate,channels,bits_per_sample", "-show_entries", "format=format_name",
                       "-of", "default=noprint_wrappers=1:nokey=1", file.string()}},
        {.timeLimit = std::chrono::seconds(60)});
    std::string joined;
    for (char c : run.standardOutput) joined += c == '\n' ? ' ' : c;
    return joined;
}

class SyntheticTestAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.setEnv("TMPDIR", (home_.path() / "tmp").string());
        fs::create_directories(home_.path() / "tmp");
        fs::create_directories(folder());
        AppEnvironment::install(home_.environment());
    }

    fs::path folder() const { return home_.path() / "clips"; }
    std::size_t fileCount() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()));
    }
    // A stand-in speaker: a shell script with the given body.
    fs::path speaker(const std::string& body) const {
        // Every call writes to the same path, so only the latest script exists. It needs the
        // execute permission to be launched.
        fs::path path = home_.path() / "speaker";
        test::writeFile(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    test::TempHome home_;
};

TEST_F(SyntheticTestAudioTest, ARealClipInEachContainer) {
    struct Row {
        bool asWave;
        const char* extension;
        const char* probe;
    };
    for (const Row& row :
         {Row{true, ".wav", "pcm_s16le 16000 1 16 wav "}, Row{false, ".aiff", "pcm_s16be 22050 1 16 aiff "}}) {
        SCOPED_TRACE(row.extension);
        fs::path clip = SyntheticTestAudio::create({.asWave = row.asWave, .folder = folder()});
        EXPECT_EQ(clip.parent_path(), folder());
        std::string name = clip.filename().string();
        EXPECT_TRUE(name.starts_with("sayloom-smoke-")) << name;
        EXPECT_TRUE(name.ends_with(row.extension)) << name;
        // Exactly 36 characters stand between prefix and extension, so a .wav name has 14 + 36 + 4
        // = 54.
        EXPECT_EQ(name.size(), std::string("sayloom-smoke-").size() + 36 + std::string(row.extension).size());
        EXPECT_EQ(syntheticAudioProbe(clip), row.probe);
        EXPECT_GT(fs::file_size(clip), 16000u) << "about a second of speech at least";
        EXPECT_EQ(fileCount(), 1u) << "only the clip stays";
        // The next row expects a count of one again, so this clip has to go first.
        fs::remove(clip);
    }
}

TEST_F(SyntheticTestAudioTest, TheDefaultFolderIsTheProcessesPrivateTemporaryFolder) {
    fs::path clip = LocalSetupController::createSyntheticTestAudio(true);
    EXPECT_EQ(clip.parent_path().parent_path(), home_.path() / "tmp");
    // The mask drops special bits such as set-group-ID, which a folder can inherit from its
    // parent, and leaves only the access rights to compare.
    EXPECT_EQ(fs::status(clip.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove(clip);
}

TEST_F(SyntheticTestAudioTest, AFailingSpeakerGivesItsStandardError) {
    struct Row {
        const char* name;
        std::string body;
        std::string details;
    };
    // The details are the speaker's standard error unchanged, line feed included. An exit code of
    // 0 is not enough: without a file it is still a failure, with empty details. The octal bytes
    // 377 376 are not valid UTF-8, so the whole text, " bad" included, gives way to "unknown
    // error".
    for (const Row& row :
         {Row{"non-zero exit", "echo 'espeak: no voice found' >&2; exit 3", "espeak: no voice found\n"},
          Row{"no file written", "exit 0", ""},
          Row{"not UTF-8", "printf '\\377\\376 bad' >&2; exit 1", "unknown error"}}) {
        SCOPED_TRACE(row.name);
        try {
            SyntheticTestAudio::create({.speaker = speaker(row.body), .folder = folder()});
            // Reached only if create returns normally, which would otherwise let the row pass
            // unchecked.
            ADD_FAILURE() << "no error";
        } catch (const LocalSetupError& error) {
            EXPECT_EQ(error.kind(), LocalSetupError::Kind::testAudioFailed);
            EXPECT_EQ(error.detail(), row.details);
            EXPECT_EQ(error.description(),
                      "Sayloom could not create its built-in test recording. Details: " + row.details);
        }
        EXPECT_EQ(fileCount(), 0u);
    }
}

TEST_F(SyntheticTestAudioTest, AMissingSpeakerThrowsItsLaunchError) {
    // A speaker that cannot be started is reported by the process layer's own error, not wrapped
    // in a LocalSetupError as a failed run is.
    EXPECT_THROW(SyntheticTestAudio::create({.speaker = home_.path() / "no-such-speaker", .folder = folder()}),
                 platform::ChildProcessError);
}

TEST_F(SyntheticTestAudioTest, TheSpeakerGetsTheSentence) {
    fs::path said = home_.path() / "said";
    // Records its arguments, then speaks through the real program.
    fs::path path = speaker("printf '%s|' \"$@\" > '" + said.string() + "'; exec /usr/bin/espeak-ng \"$@\"");
    fs::path clip = SyntheticTestAudio::create({.asWave = false, .speaker = path, .folder = folder()});
    std::string arguments = test::readFile(said);
    // The script's printf repeats its format for each argument, so a bar ends every one. The
    // sentence must arrive as a single argument; split into words, it would have bars between
    // them.
    EXPECT_TRUE(arguments.starts_with("-w|" + folder().string() + "/")) << arguments;
    EXPECT_TRUE(arguments.ends_with("|Sayloom local transcription is ready.|")) << arguments;
    fs::remove(clip);
}

}  // namespace
}  // namespace sayloom
