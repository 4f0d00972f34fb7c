#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Net/HttpSession.hpp"

using namespace sayloom::platform;

namespace {

bool isMappedInThisProcess(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/" + library) != std::string::npos) return true;
    return false;
}

// Taken before main, when nothing can have made a session yet.
const bool curlMappedAtStart = isMappedInThisProcess("libcurl.so");

}  // namespace

// A program that links the HTTP layer loads libcurl, and the libraries it
// pulls in, only when it makes its first session.
TEST(CurlLoading, TheLibraryIsLoadedWithTheFirstSessionNotAtStart) {
    EXPECT_FALSE(curlMappedAtStart);
    auto session = HttpSession::make(HttpSessionConfiguration{});
    EXPECT_TRUE(isMappedInThisProcess("libcurl.so"));
}
