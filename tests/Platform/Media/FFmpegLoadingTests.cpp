#include <gtest/gtest.h>

#include <libavformat/version_major.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/Log.hpp"
#include "Base/ProgramLocation.hpp"
#include "MappedLibraries.hpp"
#include "Media/AudioConverter.hpp"
#include "Media/MediaLibraries.hpp"
#include "TempHome.hpp"

using namespace sayloom;
using namespace sayloom::platform;

namespace {

// Taken before main, when nothing can have used the media layer yet.
const bool codecLibraryMappedAtStart = test::isLibraryMapped("libavcodec.so");

constexpr const char* brokenLibraryPeerVariable = "SAYLOOM_BROKEN_FFMPEG_FOLDER";
const std::string formatLibrary = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);

// The media layer's first use, as a take's converter would make it.
void useTheMediaLayer() { AudioConverter converter({SampleFormat::float32, 16000, 1, true}); }

}  // namespace

// A program that links the media layer loads FFmpeg, and the ~150 libraries
// it pulls in, only when it first needs it.
TEST(FFmpegLoading, TheLibrariesAreLoadedAtTheFirstMediaUseNotAtStart) {
    EXPECT_FALSE(codecLibraryMappedAtStart);
    EXPECT_FALSE(mediaLibrariesFailure());
    useTheMediaLayer();
    EXPECT_TRUE(test::isLibraryMapped("libavcodec.so"));
    EXPECT_TRUE(test::isLibraryMapped("libavfilter.so"));
    EXPECT_FALSE(mediaLibrariesFailure());
}

// The same program again, where the loader finds a libavformat that is no
// library before the system's.
TEST(FFmpegLoading, AnUnloadableLibraryIsTriedOnceLoggedOnceAndNamed) {
    test::TempHome home;
    const auto folder = home.path() / "broken";
    std::filesystem::create_directories(folder);
    test::writeFile(folder / formatLibrary, "not a library\n");
    const auto program = runningProgramPath();
    ASSERT_TRUE(program);
    const auto run = ChildProcess::runToEnd(
        {.program = *program,
         .arguments = {"--gtest_filter=FFmpegBrokenLibraryPeer.*"},
         .environment =
             home.environment({{"LD_LIBRARY_PATH", folder.string()}, {brokenLibraryPeerVariable, folder.string()}})},
        {.timeLimit = std::chrono::seconds(120)});
    EXPECT_TRUE(run.exit.succeeded()) << run.standardOutput;
    EXPECT_NE(run.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run.standardOutput;
}

// The peer of the test above; skipped in a normal run.
TEST(FFmpegBrokenLibraryPeer, FailsEveryUseAfterOneAttempt) {
    const char* folder = std::getenv(brokenLibraryPeerVariable);
    if (!folder) GTEST_SKIP() << "runs as another test's peer only";
    std::mutex mutex;
    std::vector<std::string> errors;
    setLogSink([&](LogLevel level, std::string_view message, const std::source_location&) {
        std::lock_guard guard(mutex);
        if (level == LogLevel::error) errors.emplace_back(message);
    });
    EXPECT_FALSE(mediaLibrariesFailure()) << "nothing is tried before the first use";
    for (int press = 0; press < 3; ++press) {
        SCOPED_TRACE(press);
        try {
            useTheMediaLayer();
            ADD_FAILURE() << "the media layer worked without its libraries";
        } catch (const MediaException& error) {
            EXPECT_EQ(error.error().code(), MediaErrorCode::librariesUnavailable);
            EXPECT_NE(error.error().detail().find(formatLibrary), std::string::npos) << error.what();
        }
        // Once the first attempt has failed, the broken file goes: a second
        // attempt would now find the system's library.
        std::filesystem::remove(std::filesystem::path(folder) / formatLibrary);
    }
    const auto failure = mediaLibrariesFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->library, formatLibrary);
    EXPECT_EQ(failure->error.code(), MediaErrorCode::librariesUnavailable);
    setLogSink({});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Cannot use FFmpeg: Cannot load the library " + formatLibrary + ": ", 0), 0u)
        << errors[0];
}
