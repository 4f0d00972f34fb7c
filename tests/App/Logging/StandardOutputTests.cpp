#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Base/FileDescriptor.hpp"
#include "LoggerTestSupport.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {
namespace {

using test::LoggerTest;
using test::occurrences;

const std::string dropsBegan = "Standard output does not take lines";
const std::string dropsEnded = "Standard output takes lines again; ";

// Standard output on a pipe one page deep while it lives, the process's own
// put back at the end. Its reader is the test.
class StandardOutputPipe {
public:
    StandardOutputPipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        readEnd_.reset(ends[0]);
        platform::FileDescriptor writeEnd(ends[1]);
        EXPECT_GE(::fcntl(readEnd_.get(), F_SETPIPE_SZ, 4096), 0);
        std::fflush(stdout);
        saved_.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10));
        ::dup2(writeEnd.get(), STDOUT_FILENO);
    }
    ~StandardOutputPipe() {
        std::fflush(stdout);
        ::dup2(saved_.get(), STDOUT_FILENO);
    }

    // Reads until `text` has come or nothing came for a long while (a
    // failure); everything read so far.
    std::string readUntil(const std::string& text) {
        while (read_.find(text) == std::string::npos) {
            pollfd entry{.fd = readEnd_.get(), .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, 60000) <= 0) break;
            char buffer[4096];
            const ssize_t count = ::read(readEnd_.get(), buffer, sizeof buffer);
            if (count <= 0) break;
            read_.append(buffer, static_cast<std::size_t>(count));
        }
        return read_;
    }

    void closeReader() { readEnd_.reset(); }

private:
    platform::FileDescriptor readEnd_;
    platform::FileDescriptor saved_;
    std::string read_;
};

// The count in the file's line that says the drops ended; -1 without one.
long droppedCount(const std::string& log) {
    std::smatch found;
    if (!std::regex_search(log, found, std::regex(dropsEnded + R"((\d+) lines were dropped)"))) return -1;
    return std::stol(found[1]);
}

// Whether every line of `part` is a line of `whole`, in the same order.
bool isInOrderWithin(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    std::size_t at = 0;
    for (const auto& line : part) {
        while (at < whole.size() && whole[at] != line) ++at;
        if (at == whole.size()) return false;
        ++at;
    }
    return true;
}

TEST_F(LoggerTest, AReaderThatStopsReadingMakesNoThreadWaitAndTheFileCountsWhatItMissed) {
    constexpr int threads = 4;
    constexpr int perThread = 150;
    const std::string padding(120, '.');
    StandardOutputPipe output;
    // The main thread logs as the others do: before, every one of them waited
    // in the write to the full pipe, and this never returned.
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, &padding] {
            for (int i = 0; i < perThread; ++i)
                Logger::log("t" + std::to_string(t) + " i" + std::to_string(i) + padding);
        });
    for (int i = 0; i < perThread; ++i) Logger::log("main i" + std::to_string(i) + padding);
    for (auto& worker : workers) worker.join();

    const std::string logged = test::readFile(logFile());
    EXPECT_EQ(occurrences(logged, padding), static_cast<std::size_t>((threads + 1) * perThread)) << "every line";
    EXPECT_EQ(occurrences(logged, dropsBegan), 1u);

    // The reader reads again: what waited comes out whole and in order, and
    // then the count of what it missed, in the file and on standard output.
    const std::string printed = output.readUntil(dropsEnded);
    const auto printedLines = LoggerTest::linesOf(printed);
    const auto fileLines = rawFileLines();
    ASSERT_EQ(occurrences(printed, dropsEnded), 1u) << printed.substr(0, 400);
    EXPECT_TRUE(isInOrderWithin(printedLines, fileLines));
    const long dropped = droppedCount(test::readFile(logFile()));
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(printedLines.size() + static_cast<std::size_t>(dropped), fileLines.size())
        << "each line of the file is printed or counted";
}

TEST_F(LoggerTest, AReaderThatWentAwayRaisesNoSignalAndItsLinesAreCountedOnceAnotherReads) {
    {
        StandardOutputPipe gone;
        gone.closeReader();
        // SIGPIPE would end this test program.
        for (int i = 0; i < 5; ++i) Logger::log("nobody reads line " + std::to_string(i));
    }
    StandardOutputPipe next;
    Logger::log("read again");
    const std::string printed = next.readUntil(dropsEnded);
    EXPECT_NE(printed.find("read again"), std::string::npos);
    const std::string logged = test::readFile(logFile());
    EXPECT_EQ(occurrences(logged, "nobody reads line "), 5u);
    EXPECT_EQ(occurrences(logged, dropsBegan), 1u);
    // The five lines and the line that said the drops began.
    EXPECT_EQ(droppedCount(logged), 6) << logged;
}

}  // namespace
}  // namespace sayloom
