// Where the log's file goes wrong: a FIFO or a link in its place, the
// temporary files a killed trim leaves, and how often the trim rewrites it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "LoggerTestSupport.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"
#include "Support/AppStartup.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::LoggerTest;
using test::occurrences;
using test::readFile;
using test::writeFile;

TEST_F(LoggerTest, TheFileIsRewrittenOncePerMarginOfLinesNotOncePerLine) {
    // Each trim puts a new file in place; an append keeps the file.
    std::size_t replaced = 0;
    std::optional<std::uint64_t> inode;
    captured([&] {
        for (int i = 1; i <= 2400; ++i) {
            Logger::log("line " + std::to_string(i));
            const auto status = platform::linkStatus(logFile());
            ASSERT_TRUE(status.has_value());
            const bool trimmed = inode && *inode != status->inode;
            if (trimmed) ++replaced;
            inode = status->inode;
            if (trimmed || i % 100 == 0)
                ASSERT_LE(rawFileLines().size(), Logger::maximumPieces - 1 + Logger::trimMargin) << i;
        }
    });
    // 2400 lines: trimmed back to 999 at the 1500th line and again at the 2001st.
    EXPECT_EQ(replaced, (2400 - (Logger::maximumPieces - 1)) / Logger::trimMargin);
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 999u);
    EXPECT_TRUE(lines.front().ends_with(": line 1402")) << lines.front();
    EXPECT_TRUE(lines.back().ends_with(": line 2400")) << lines.back();
}

TEST_F(LoggerTest, AFifoOrALinkInTheFilesPlaceIsNeitherWaitedForNorWrittenThrough) {
    struct Row {
        const char* what;
        std::function<void(const fs::path& logFile, const fs::path& user)> plant;
    };
    const std::string notes = [] {
        // More lines than the trim keeps: a trim would copy them into a new log.
        std::string text;
        for (int i = 1; i <= 1600; ++i) text += "my note " + std::to_string(i) + "\n";
        return text;
    }();
    const std::vector<Row> rows = {
        {"a FIFO with a reader",
         [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a FIFO without a reader",
         [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to a user's file", [](const fs::path& file, const fs::path& user) { fs::create_symlink(user, file); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A folder of its own for each row: the notice comes once per file.
        const fs::path folder = home_.path() / ("support " + std::string(row.what));
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", folder.string());
        AppEnvironment::install(home_.environment());
        const fs::path user = home_.path() / "Documents" / "notes.txt";
        writeFile(user, notes);
        fs::create_directories(folder / "Logs");
        row.plant(folder / "Logs" / "app.log", user);
        // A reader held open would take whatever the log wrote into the FIFO,
        // and lets a writer's open go through instead of hanging the test.
        const bool reader = std::string(row.what) == "a FIFO with a reader";
        const int fifo = reader ? ::open((folder / "Logs" / "app.log").c_str(), O_RDONLY | O_NONBLOCK) : -1;

        ::testing::internal::CaptureStderr();
        const std::string out = captured([] {
            for (int i = 1; i <= 3; ++i) Logger::log("line " + std::to_string(i));
        });
        const std::string standardError = ::testing::internal::GetCapturedStderr();

        EXPECT_NE(out.find(": line 3\n"), std::string::npos) << "standard output still has every line";
        EXPECT_EQ(out.find("Error writing to log file"), std::string::npos) << out;
        EXPECT_EQ(occurrences(standardError, "Not writing the log file " + (folder / "Logs" / "app.log").string()), 1u)
            << standardError;
        EXPECT_EQ(readFile(user), notes);
        EXPECT_NE(fs::symlink_status(folder / "Logs" / "app.log").type(), fs::file_type::regular);
        EXPECT_FALSE(Logger::viewLogFile().has_value());
        if (fifo >= 0) {
            char byte = 0;
            EXPECT_LE(::read(fifo, &byte, 1), 0) << "nothing was written into the FIFO";
            ::close(fifo);
        }
        fs::remove(user);
    }
}

TEST_F(LoggerTest, TheStartRemovesOnlyTheTemporaryFilesATrimLeftBehind) {
    captured([] { Logger::log("first"); });
    const fs::path logs = logFile().parent_path();
    const std::vector<std::string> stale = {".app.log.tmp.0F8FAD5B-D9CB-469F-A165-70867728950E",
                                            ".app.log.tmp.7C9E6679-7425-40DE-944B-E07FC1F90AE7"};
    for (const auto& name : stale) writeFile(logs / name, std::string(70'000, 'x'));
    writeFile(home_.path() / "user.txt", "mine");
    fs::create_symlink(home_.path() / "user.txt", logs / ".app.log.tmp.link");
    writeFile(logs / "local-worker.stderr.log", "kept");

    captured([] { AppStartup::run(); });
    platform::setLogSink({});

    for (const auto& name : stale) EXPECT_FALSE(fs::exists(logs / name)) << name;
    EXPECT_TRUE(fs::is_symlink(logs / ".app.log.tmp.link"));
    EXPECT_EQ(readFile(home_.path() / "user.txt"), "mine");
    EXPECT_EQ(readFile(logs / "local-worker.stderr.log"), "kept");
    const std::string content = readFile(logFile());
    for (const auto& name : stale)
        EXPECT_NE(content.find("Removed the stale temporary file " + name), std::string::npos);
}

}  // namespace
}  // namespace sayloom
