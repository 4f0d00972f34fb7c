#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Media/AudioConverter.hpp"

using namespace sayloom::platform;

namespace {

bool isMappedNow(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/" + library) != std::string::npos) return true;
    return false;
}

// Taken before main, when nothing can have used the media layer yet.
const bool codecLibraryMappedAtStart = isMappedNow("libavcodec.so");

}  // namespace

// A program that links the media layer loads FFmpeg, and the ~150 libraries
// it pulls in, only when it first needs it.
TEST(FFmpegLoading, TheLibrariesAreLoadedAtTheFirstMediaUseNotAtStart) {
    EXPECT_FALSE(codecLibraryMappedAtStart);
    AudioConverter converter({SampleFormat::float32, 16000, 1, true});
    EXPECT_TRUE(isMappedNow("libavcodec.so"));
    EXPECT_TRUE(isMappedNow("libavfilter.so"));
}
