#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "Base/FileDescriptor.hpp"
#include "Base/FileIO.hpp"
#include "Base/FileLock.hpp"
#include "Base/Log.hpp"
#include "LockHolderProcess.hpp"
#include "TempHome.hpp"

using namespace sayloom;
using namespace sayloom::platform;
using namespace std::chrono_literals;

TEST(FileLock, ASecondHolderWaitsUntilTheFirstLetsGo) {
    test::TempHome home;
    const auto path = home.path() / ".thing.lock";
    std::optional<FileLock> first = FileLock::acquire(path);
    ASSERT_TRUE(first->isHeld());
    EXPECT_EQ(linkStatus(path)->permissions, 0600u & ~0022u);

    std::atomic<bool> acquired = false;
    std::thread second([&] {
        // Another open file description: flock excludes it as it would another process.
        auto lock = FileLock::acquire(path);
        acquired = lock.isHeld();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired);
    first.reset();
    second.join();
    EXPECT_TRUE(acquired);
}

TEST(FileLock, AnUnopenableLockFileIsReportedNotHeld) {
    test::TempHome home;
    auto lock = FileLock::acquire(home.path() / "missing-folder" / ".lock");
    EXPECT_FALSE(lock.isHeld());
    EXPECT_EQ(lock.errorNumber(), ENOENT);
}

TEST(FileLock, ALockFileThatCanOnlyBeReadStillExcludes) {
    test::TempHome home;
    // A folder in the lock's place opens only for reading; flock needs no more.
    const auto path = home.path() / ".folder.lock";
    std::filesystem::create_directories(path);
    auto first = FileLock::acquire(path);
    ASSERT_TRUE(first.isHeld()) << systemErrorText(first.errorNumber());
    auto second = FileLock::acquire(path, {.timeout = 0ms});
    EXPECT_FALSE(second.isHeld());
    ASSERT_TRUE(second.error());
    EXPECT_EQ(second.error()->kind, FileLockError::Kind::timedOut);
}

TEST(FileLock, AWaitEndsAtItsTimeLimitWithTheHoldersNameInTheError) {
    test::TempHome home;
    const auto path = home.path() / ".thing.lock";
    auto first = FileLock::acquire(path);
    ASSERT_TRUE(first.isHeld());
    auto second = FileLock::acquire(path, {.timeout = 30ms});
    EXPECT_FALSE(second.isHeld());
    EXPECT_EQ(second.errorNumber(), EWOULDBLOCK);
    EXPECT_EQ(second.error()->description(),
              "Timed out waiting for the lock " + path.string() + "; another Sayloom process is holding it.");

    // Let go: the abandoned wait takes it and lets it go at once, so the next wait gets it.
    std::optional<FileLock> released = std::move(first);
    released.reset();
    auto third = FileLock::acquire(path, {.timeout = 5s});
    EXPECT_TRUE(third.isHeld());
    EXPECT_FALSE(third.error());
}

namespace {
// The threads of this process that wait in the kernel for the lock on `path`:
// those inside flock on a descriptor of that file. Other threads come and go
// (an earlier test's pool or writer), so their number says nothing.
std::size_t threadsWaitingInFlock(const std::filesystem::path& path) {
    struct stat lockFile {};
    if (::stat(path.c_str(), &lockFile) != 0) return 0;
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // "<number> <first argument> …" while in a system call.
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        std::string descriptor;
        if (!(in >> number >> descriptor) || number != SYS_flock) continue;
        struct stat file {};
        const auto link = "/proc/self/fd/" + std::to_string(std::stol(descriptor, nullptr, 16));
        if (::stat(link.c_str(), &file) == 0 && file.st_dev == lockFile.st_dev && file.st_ino == lockFile.st_ino)
            ++count;
    }
    return count;
}
}  // namespace

TEST(FileLock, WaitsThatTimeOutAgainstAnotherProcessLeaveOneWaitingThread) {
    test::TempHome home;
    const auto path = home.path() / ".held.lock";
    test::LockHolderProcess holder(path);
    for (int i = 0; i < 20; ++i) {
        auto lock = FileLock::acquire(path, {.timeout = 5ms});
        ASSERT_FALSE(lock.isHeld());
        EXPECT_EQ(lock.error()->kind, FileLockError::Kind::timedOut);
    }
    // The thread that stays needs a moment to reach the kernel's queue on a
    // busy machine; the limit is a safety net, not a measurement.
    for (int wait = 0; wait < 6000 && threadsWaitingInFlock(path) == 0; ++wait) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threadsWaitingInFlock(path), 1u) << "threads waiting for the lock after 20 timed-out waits";

    // A wait that joins the line gets the lock once the other process lets it go.
    std::atomic<bool> acquired = false;
    std::thread waiter([&] { acquired = FileLock::acquire(path, {.timeout = 30s}).isHeld(); });
    holder.release();
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(FileLock::acquire(path, {.timeout = 5s}).isHeld());
}

TEST(FileLock, ALockFileThatOpensNeitherWayIsAnError) {
    test::TempHome home;
    const auto path = home.path() / ".loop.lock";
    std::filesystem::create_symlink(path.filename(), path);
    auto lock = FileLock::acquire(path, {.timeout = 0ms});
    EXPECT_FALSE(lock.isHeld());
    ASSERT_TRUE(lock.error());
    EXPECT_EQ(lock.error()->kind, FileLockError::Kind::cannotLock);
    EXPECT_EQ(lock.error()->description(),
              "Cannot take the lock " + path.string() + ": Too many levels of symbolic links.");
}

TEST(FileDescriptor, ClosesWhatItOwnsAndMovesOwnership) {
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    FileDescriptor reader(pipes[0]);
    {
        FileDescriptor writer(pipes[1]);
        FileDescriptor moved = std::move(writer);
        EXPECT_FALSE(writer.valid());
        EXPECT_EQ(writeAllBytes(moved.get(), "x"), 0);
    }
    char buffer[4];
    // Every write end is closed: the read sees the byte, then the end.
    EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), 1);
    EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), 0);
}

TEST(Log, LinesReachTheInstalledSinkUntilItIsRemoved) {
    std::vector<std::pair<LogLevel, std::string>> lines;
    unsigned line = 0;
    setLogSink([&](LogLevel level, std::string_view message, const std::source_location& location) {
        lines.emplace_back(level, std::string(message));
        line = location.line();
    });
    log(LogLevel::warning, "disk full");
    const unsigned expectedLine = __LINE__ - 1;
    setLogSink({});
    log(LogLevel::error, "to standard error");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogLevel::warning);
    EXPECT_EQ(lines[0].second, "disk full");
    EXPECT_EQ(line, expectedLine);
}
