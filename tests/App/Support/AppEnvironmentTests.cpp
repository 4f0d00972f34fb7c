#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

TEST(AppEnvironment, IsComputedOnceFromTheProcessEnvironmentUntilReplaced) {
    test::TempHome home;
    home.setEnv("SAYLOOM_ADMIN", "true");
    home.setEnv("TMPDIR", (home.path() / "tmp").string());
    AppEnvironment::install(nullptr);

    const auto first = AppEnvironment::current();
    EXPECT_EQ(first->paths().home, home.path());
    EXPECT_EQ(first->paths().temporaryDirectory, home.path() / "tmp");
    EXPECT_EQ(first->value("SAYLOOM_ADMIN"), "true");
    EXPECT_EQ(first->value("SAYLOOM_NOT_SET"), std::nullopt);

    // The process environment changing later moves nothing.
    home.setEnv("TMPDIR", (home.path() / "elsewhere").string());
    home.setEnv("SAYLOOM_ADMIN", std::nullopt);
    EXPECT_EQ(AppEnvironment::current(), first);
    EXPECT_EQ(AppEnvironment::current()->paths().temporaryDirectory, home.path() / "tmp");

    // A value installed replaces it, and hands back the one before.
    const auto previous = AppEnvironment::install(platform::EnvironmentMap{{"HOME", "/nowhere"}});
    EXPECT_EQ(previous, first);
    EXPECT_EQ(AppEnvironment::current()->paths().home, "/nowhere");
    EXPECT_EQ(AppEnvironment::current()->paths().temporaryDirectory, "/tmp");
    EXPECT_EQ(first->paths().temporaryDirectory, home.path() / "tmp") << "values handed out stay as they were";

    // Nothing installed: the next call computes it again.
    AppEnvironment::install(nullptr);
    EXPECT_EQ(AppEnvironment::current()->paths().temporaryDirectory, home.path() / "elsewhere");
}

}  // namespace
}  // namespace sayloom
