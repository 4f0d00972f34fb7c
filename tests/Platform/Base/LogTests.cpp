#include <gtest/gtest.h>

#include <string>

#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "ExitWhileAThreadWorks.hpp"

namespace sayloom::platform {
namespace {

// A detached thread may log while the process ends: the sink installed must
// still receive its line, whatever `exit` has destroyed before.
TEST(LogAtExitDeathTest, TheSinkReceivesALineLoggedWhileTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(test::exitWhileAThreadWorks(
                    [] {
                        setLogSink([](LogLevel, std::string_view message, const std::source_location&) {
                            writeAllBytes(2, "sink: " + std::string(message) + "\n");
                        });
                        log(LogLevel::info, "The process ends");
                    },
                    [] { log(LogLevel::warning, "logged while the process ends"); }),
                ::testing::ExitedWithCode(0), "sink: logged while the process ends");
}

}  // namespace
}  // namespace sayloom::platform
