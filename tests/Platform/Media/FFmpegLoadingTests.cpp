#include <gtest/gtest.h>

#include "MappedLibraries.hpp"
#include "Media/AudioConverter.hpp"

using namespace sayloom;
using namespace sayloom::platform;

namespace {

// Taken before main, when nothing can have used the media layer yet.
const bool codecLibraryMappedAtStart = test::isLibraryMapped("libavcodec.so");

}  // namespace

// A program that links the media layer loads FFmpeg, and the ~150 libraries
// it pulls in, only when it first needs it.
TEST(FFmpegLoading, TheLibrariesAreLoadedAtTheFirstMediaUseNotAtStart) {
    EXPECT_FALSE(codecLibraryMappedAtStart);
    AudioConverter converter({SampleFormat::float32, 16000, 1, true});
    EXPECT_TRUE(test::isLibraryMapped("libavcodec.so"));
    EXPECT_TRUE(test::isLibraryMapped("libavfilter.so"));
}
