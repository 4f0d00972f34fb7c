#include <gtest/gtest.h>

#include "MappedLibraries.hpp"
#include "Net/HttpSession.hpp"

using namespace sayloom;
using namespace sayloom::platform;

namespace {

// Taken before main, when nothing can have made a session yet.
const bool curlMappedAtStart = test::isLibraryMapped("libcurl.so");

}  // namespace

// A program that links the HTTP layer loads libcurl, and the libraries it
// pulls in, only when it makes its first session.
TEST(CurlLoading, TheLibraryIsLoadedWithTheFirstSessionNotAtStart) {
    EXPECT_FALSE(curlMappedAtStart);
    auto session = HttpSession::make(HttpSessionConfiguration{});
    EXPECT_TRUE(test::isLibraryMapped("libcurl.so"));
}
