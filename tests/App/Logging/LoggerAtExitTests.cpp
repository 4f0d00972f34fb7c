#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "ExitWhileAThreadWorks.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

const std::string lateMessage = "logged while the process ends";

// What a late thread's line left: the log's newest line, or that there is no
// file to show; on standard error, which the death test reads.
void reportTheLogsNewestLine() {
    std::string report = "newest line: ";
    if (const auto text = Logger::viewLogFile()) {
        const std::string lines = text->substr(0, text->find_last_not_of('\n') + 1);
        report += lines.substr(lines.find_last_of('\n') + 1);
    } else {
        report += "no log file";
    }
    platform::writeAllBytes(2, report + "\n");
}

// A thread that logs while the process ends, as a queue's task that holds its
// owner or a detached thread may: it must find the log whole, whatever
// `exit` has destroyed before it.
TEST(LoggerAtExitDeathTest, AThreadThatLogsWhileTheProcessEndsFindsTheLogWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* name;
        // Puts something in the log file's place before the first line; may
        // do nothing.
        std::function<void(const fs::path& logFile)> prepare;
        std::function<void()> log;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"the log", [](const fs::path&) {}, [] { Logger::log(lateMessage, Logger::Level::warn); },
         "newest line: [^\n]*\\[WARN\\][^\n]*logged while the process ends"},
        {"the layers below, through the log's sink", [](const fs::path&) {},
         [] { platform::log(platform::LogLevel::warning, lateMessage); },
         "newest line: [^\n]*\\[WARN\\][^\n]*logged while the process ends"},
        {"a log file that is a FIFO, which the log refuses",
         [](const fs::path& logFile) {
             fs::create_directories(logFile.parent_path());
             ASSERT_EQ(::mkfifo(logFile.c_str(), 0600), 0);
         },
         [] { Logger::log(lateMessage, Logger::Level::warn); }, "newest line: no log file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempHome home;
        const fs::path support = home.path() / "support";
        home.setEnv("SAYLOOM_APP_SUPPORT_DIR", support.string());
        row.prepare(support / "Logs" / "app.log");
        EXPECT_EXIT(test::exitWhileAThreadWorks(
                        [&] {
                            AppEnvironment::install(home.environment());
                            Logger::installAsPlatformLogSink();
                            Logger::log("The process ends", Logger::Level::info);
                            platform::log(platform::LogLevel::info, "The layers below end too");
                        },
                        [&row, home = home.path()] {
                            row.log();
                            reportTheLogsNewestLine();
                            std::error_code ignored;
                            fs::remove_all(home, ignored);
                        }),
                    ::testing::ExitedWithCode(0), row.expected);
    }
}

}  // namespace
}  // namespace sayloom
