/*
 * Checks the environment value shared by the app, which is computed on demand and then held, and
 * the start-up step that fixes it and routes the lower layer's log lines into the app's log.
 * Installing null empties the shared value, so the next request reads the process environment
 * again; the tests set their variables first for that reason.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Base/Log.hpp"
#include "Support/AppEnvironment.hpp"
#include "Support/AppStartup.hpp"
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
    // The same value as before is handed out, not an equal one computed again.
    EXPECT_EQ(AppEnvironment::current(), first);
    EXPECT_EQ(AppEnvironment::current()->paths().temporaryDirectory, home.path() / "tmp");

    // A value installed replaces it, and hands back the one before.
    const auto previous = AppEnvironment::install(platform::EnvironmentMap{{"HOME", "/nowhere"}});
    EXPECT_EQ(previous, first);
    EXPECT_EQ(AppEnvironment::current()->paths().home, "/nowhere");
    // The installed map has no TMPDIR, so the temporary directory falls back to "/tmp".
    EXPECT_EQ(AppEnvironment::current()->paths().temporaryDirectory, "/tmp");
    EXPECT_EQ(first->paths().temporaryDirectory, home.path() / "tmp") << "values handed out stay as they were";

    // Nothing installed: the next call computes it again.
    AppEnvironment::install(nullptr);
    EXPECT_EQ(AppEnvironment::current()->paths().temporaryDirectory, home.path() / "elsewhere");
}

TEST(AppStartup, FixesTheEnvironmentAndSendsTheLayersLinesToTheLog) {
    test::TempHome home;
    const fs::path support = home.path() / "support";
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", support.string());
    AppEnvironment::install(nullptr);

    AppStartup::run();
    EXPECT_EQ(AppEnvironment::current()->paths().appSupportDirectoryAsSet, support);
    ::testing::internal::CaptureStdout();
    // Capturing began after the start-up, so the equality of output and file below also shows that
    // the start-up itself logged nothing.
    platform::log(platform::LogLevel::warning, "from below");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Takes the sink away again, so that lines of later tests don't go through it.
    platform::setLogSink({});

    const std::string log = test::readFile(support / "Logs" / "app.log");
    // File and function are those of the calling place; TestBody is the method that the TEST macro
    // defines.
    EXPECT_NE(log.find("[WARN] [AppEnvironmentTests.cpp:"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("] TestBody: from below\n")) << log;
    EXPECT_EQ(out, log);
}

}  // namespace
}  // namespace sayloom
