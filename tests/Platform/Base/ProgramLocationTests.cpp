/*
 * Asks for the running program's path from another working directory, so a result that depended on
 * that directory would fail the checks.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Base/ProgramLocation.hpp"

namespace sayloom::platform {
namespace {

TEST(ProgramLocation, NamesThisTestProgramWhereverItWasStartedFrom) {
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path("/");
    const auto program = runningProgramPath();
    // Restored before the assertions, since a failed ASSERT leaves the test at once.
    std::filesystem::current_path(before);

    ASSERT_TRUE(program);
    EXPECT_TRUE(program->is_absolute());
    EXPECT_EQ(program->filename(), "PlatformBaseTests");
    EXPECT_TRUE(std::filesystem::is_regular_file(*program));
}

}  // namespace
}  // namespace sayloom::platform
