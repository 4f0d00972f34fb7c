/*
 * Runs real programs such as /bin/sh, cat and env as child processes and checks how they start,
 * what they inherit, what they write and how they end. A test either calls runToEnd, which returns
 * the output, the exit and whether the limit passed in one result, or calls launch and follows the
 * child through its streams, its number and waitForExit. The fixture supplies a temporary folder
 * for scripts and the options for shell commands. Whether a process has gone is checked from
 * outside, through /proc and kill, so the tests need Linux.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/FileDescriptor.hpp"
#include "Base/FileIO.hpp"
#include "TempHome.hpp"

namespace sayloom::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so scripts and files are not shared between tests.
class ChildProcessTest : public ::testing::Test {
protected:
    /// A shell script in the test's folder, executable.
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = home_.path() / "bin" / name;
        test::writeFile(path, "#!/bin/sh\n" + body + "\n");
        // The kernel needs the execute permission to start the script, and sh needs the read
        // permission to open it.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // The word after the command becomes $0, so the extra arguments start at $1: with {token} the
    // command reads the token as "$1". PATH is set because the child gets no variables beyond
    // those given, and commands such as sed, yes and head must be found.
    ChildProcessOptions shell(const std::string& command, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"-c", command, "sh"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return {.program = "/bin/sh", .arguments = arguments, .environment = {{"PATH", "/usr/bin:/bin"}}};
    }

    test::TempHome home_;
};

/// Whether a process of that number still runs. A zombie counts as ended: a
/// grandchild's parent is gone, so reaping it falls to whoever adopted it.
bool isRunning(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No line can be read once the number has left /proc, which happens when the process has been
    // reaped.
    if (!std::getline(stat, line)) return false;
    // The state follows the program's name, which may itself contain spaces and parentheses, so
    // the search is for the last one. In "4242 (sh) Z 1" it is at index 8 and the state at index
    // 10.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

/// Waits, without a bound that a test asserts, for a killed process to go.
bool endsSoon(int pid) {
    // Gives up after 2000 sleeps of 5 ms, about ten seconds. The check after the loop decides, so
    // an end during the last sleep still counts.
    for (int i = 0; i < 2000 && isRunning(pid); ++i) std::this_thread::sleep_for(5ms);
    return !isRunning(pid);
}

// Signal 0 delivers nothing and only asks whether the number exists. A zombie still has its
// number, so ESRCH means more than an end: somebody has also collected the exit status.
bool isReaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(ChildProcessTest, ReportsTheExitStatusOrTheSignal) {
    // The code is the exit status for a child that exited and the signal's number for one that was
    // signalled. In the commands $$ is the shell's own number, so the shell signals itself.
    struct Case {
        std::string command;
        ChildExit expected;
    };
    const std::vector<Case> cases{
        {"exit 0", {.reason = ChildExit::Reason::exited, .code = 0}},
        {"exit 3", {.reason = ChildExit::Reason::exited, .code = 3}},
        {"exit 255", {.reason = ChildExit::Reason::exited, .code = 255}},
        {"kill -TERM $$", {.reason = ChildExit::Reason::signalled, .code = SIGTERM}},
        {"kill -KILL $$", {.reason = ChildExit::Reason::signalled, .code = SIGKILL}},
        // A parent that ignores or blocks signals must not hand that on.
        {"s=/proc/$$/status; ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' $s); blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' "
         "$s);"
         " [ $((0x$ign & 0x1000)) -eq 0 ] && [ $((0x$blk & 0x200)) -eq 0 ]",
         {.reason = ChildExit::Reason::exited, .code = 0}},
    };
    // Ignored signals and the signal mask survive exec, so this sets up what the last case looks
    // for. Signal n is bit n-1 in /proc: SIGPIPE, 13, is 0x1000 in SigIgn and SIGUSR1, 10, is
    // 0x200 in SigBlk. Both settings are put back after the loop, as later tests share this
    // process.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigset_t before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto result = ChildProcess::runToEnd(shell(c.command), {});
        EXPECT_EQ(result.exit, c.expected);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exit.succeeded(), c.expected.code == 0 && c.expected.reason == ChildExit::Reason::exited);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::signal(SIGPIPE, previous);
}

TEST_F(ChildProcessTest, ReportsTheEndOnceOnItsOwnThread) {
    // Declared before the child, so that they outlive the callback that writes to them from
    // another thread.
    std::atomic<int> reports{0};
    std::thread::id reporter;
    std::optional<ChildExit> reported;
    std::mutex mutex;
    auto child = ChildProcess::launch(shell("exit 7"), [&](const ChildExit& exit) {
        std::lock_guard lock(mutex);
        ++reports;
        reporter = std::this_thread::get_id();
        reported = exit;
    });
    const ChildExit exit = child->waitForExit();
    const int pid = child->processID();
    child.reset();  // waits for the report to finish

    // Reporting is over after the reset, so the values can be read here without the mutex.
    EXPECT_EQ(exit, (ChildExit{.reason = ChildExit::Reason::exited, .code = 7}));
    EXPECT_EQ(reports.load(), 1);
    EXPECT_NE(reporter, std::this_thread::get_id());
    EXPECT_EQ(reported, exit);
    EXPECT_TRUE(isReaped(pid));
}

TEST_F(ChildProcessTest, PassesTheArgumentsExactlyAndRunsNoShellOverThem) {
    const fs::path program =
        script("args", R"(printf '<%s>\n' "$0"; for a in "$@"; do printf '[%s]\n' "$a"; done; pwd)");
    // Each of these except the first would change if a shell parsed it again: the words would
    // split, the empty one vanish, $HOME and * expand. The script itself uses only what is built
    // into the shell, so it runs with an empty environment.
    const std::vector<std::string> arguments{"plain", "two words", "", "$HOME", "*", "quote\"d", "line\nfeed"};
    const auto result = ChildProcess::runToEnd(
        {.program = program, .arguments = arguments, .environment = {}, .workingDirectory = home_.path()}, {});

    EXPECT_EQ(result.standardOutput, "<" + program.string() +
                                         ">\n[plain]\n[two words]\n[]\n[$HOME]\n[*]\n[quote\"d]\n" + "[line\nfeed]\n" +
                                         home_.path().string() + "\n");
    EXPECT_TRUE(result.exit.succeeded());
}

TEST_F(ChildProcessTest, GivesTheChildExactlyTheEnvironmentGiven) {
    // Set in the parent only; it would show up in the output of env if the child inherited
    // anything.
    home_.setEnv("SAYLOOM_PARENT_ONLY", "leaks");
    struct Case {
        EnvironmentMap environment;
        std::string expected;
    };
    // env prints the variables in the order it received them, so the second case also fixes that
    // they arrive sorted by name. An empty value must stay as "EMPTY=" and not be dropped.
    const std::vector<Case> cases{
        {{}, ""},
        {{{"HOME", "/h"}, {"EMPTY", ""}, {"SPACED", "a b  c"}}, "EMPTY=\nHOME=/h\nSPACED=a b  c\n"},
    };
    for (const auto& c : cases) {
        // env is started directly because a shell in between could add variables of its own, such
        // as PWD.
        const auto result = ChildProcess::runToEnd({.program = "/usr/bin/env", .environment = c.environment}, {});
        EXPECT_EQ(result.standardOutput, c.expected);
    }
}

TEST_F(ChildProcessTest, HandsTheChildOnlyItsThreeStreams) {
    // Opened without close-on-exec, as a careless library might.
    FileDescriptor stray(::open("/dev/null", O_RDONLY));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FileDescriptor strayRead(fds[0]);
    FileDescriptor strayWrite(fds[1]);
    ASSERT_TRUE(stray);

    auto child = ChildProcess::launch({.program = "/bin/cat",
                                       .standardInput = ChildStream::pipe(),
                                       .standardOutput = ChildStream::pipe(),
                                       .standardError = ChildStream::nullDevice()});
    // Once cat sleeps reading its input pipe, its descriptors hold still while
    // we look; before that the loader may still have a library open.
    const fs::path wchan = "/proc/" + std::to_string(child->processID()) + "/wchan";
    // wchan names the kernel function a process sleeps in. If it never names a pipe the loop ends
    // after about ten seconds and the checks below decide.
    for (int i = 0; i < 10000 && test::readFile(wchan).find("pipe") == std::string::npos; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    std::map<std::string, std::string> open;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child->processID()) + "/fd")) {
        open[entry.path().filename().string()] = fs::read_symlink(entry.path()).string();
    }
    // Three entries mean that neither the stray file nor the stray pipe came along. This must
    // precede the lookups, since open["0"] would itself insert a missing entry.
    ASSERT_EQ(open.size(), 3u);
    EXPECT_TRUE(open["0"].starts_with("pipe:"));
    EXPECT_TRUE(open["1"].starts_with("pipe:"));
    EXPECT_EQ(open["2"], "/dev/null");

    // The descriptor taken here is a temporary, closed at the end of this statement. That close
    // gives cat its end of input; without it the wait below would not return.
    ASSERT_EQ(writeAllBytes(child->takeStandardInput().get(), "echoed"), 0);
    FileDescriptor output = child->takeStandardOutput();
    char buffer[16];
    // "echoed" has 6 bytes and the buffer holds 16, so surplus output would show as a larger
    // count.
    EXPECT_EQ(::read(output.get(), buffer, sizeof buffer), 6);
    EXPECT_TRUE(child->waitForExit().succeeded());
}

TEST_F(ChildProcessTest, ReadsAndWritesFilesForItsStreams) {
    const fs::path input = home_.path() / "in.txt";
    const fs::path output = home_.path() / "out.txt";
    const fs::path errors = home_.path() / "err.txt";
    test::writeFile(input, "from a file\n");
    test::writeFile(output, "kept\n");
    test::writeFile(errors, "replaced\n");
    // Output is opened with the append flag and keeps its old line, while errors is opened without
    // it and loses its own.
    auto child = ChildProcess::launch({.program = "/bin/sh",
                                       .arguments = {"-c", "cat; echo oops >&2"},
                                       .standardInput = ChildStream::toFile(input),
                                       .standardOutput = ChildStream::toFile(output, true),
                                       .standardError = ChildStream::toFile(errors)});
    EXPECT_TRUE(child->waitForExit().succeeded());
    EXPECT_EQ(test::readFile(output), "kept\nfrom a file\n");
    EXPECT_EQ(test::readFile(errors), "oops\n");
}

TEST_F(ChildProcessTest, ThrowsTheSystemErrorForWhatCannotStart) {
    const fs::path notExecutable = home_.path() / "plain.txt";
    test::writeFile(notExecutable, "echo no\n");
    struct Case {
        ChildProcessOptions options;
        int errorNumber;
    };
    // A missing program, a file without the execute permission, and a good program whose output
    // file lies in a folder that does not exist. The last one also names the program in its
    // message, not the output file.
    const std::vector<Case> cases{
        {{.program = home_.path() / "missing"}, ENOENT},
        {{.program = notExecutable}, EACCES},
        {{.program = "/bin/true", .standardOutput = ChildStream::toFile(home_.path() / "no" / "such" / "file")},
         ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.program);
        try {
            ChildProcess::launch(c.options);
            ADD_FAILURE() << "started";
        } catch (const ChildProcessError& error) {
            EXPECT_EQ(error.errorNumber(), c.errorNumber);
            EXPECT_EQ(error.description(), "The program " + c.options.program.string() +
                                               " could not be started: " + systemErrorText(c.errorNumber) + ".");
        }
    }
}

TEST_F(ChildProcessTest, TerminateReachesAHelperHoldingTheOutputOpen) {
    // The helper inherits standard output; until it ends the pipe stays open.
    auto child = ChildProcess::launch(
        {.program = script("parent", "sleep 1000 &\necho $!\nwait"), .standardOutput = ChildStream::pipe()});
    FileDescriptor output = child->takeStandardOutput();
    // Read byte by byte up to the newline, so that nothing beyond the helper's number is consumed.
    std::string text;
    char c;
    while (::read(output.get(), &c, 1) == 1 && c != '\n') text += c;
    const int helper = std::stoi(text);
    // The helper must be alive before the signal, or its end would prove nothing.
    ASSERT_TRUE(isRunning(helper));

    child->terminate();
    EXPECT_EQ(child->waitForExit(), (ChildExit{.reason = ChildExit::Reason::signalled, .code = SIGTERM}));
    // The read ends because the helper, too, is gone.
    EXPECT_EQ(::read(output.get(), &c, 1), 0);
    // The helper is not this process's child and its parent has ended, so it may linger as a
    // zombie; hence endsSoon and not isReaped.
    EXPECT_TRUE(endsSoon(helper));
}

TEST_F(ChildProcessTest, TheTimeLimitEndsTheGroupAndReapsTheChild) {
    struct Case {
        std::string name;
        std::string body;
        // The time between SIGTERM and SIGKILL. The same sleep ends by SIGTERM with 5s and by
        // SIGKILL with 0s.
        Duration grace;
        ChildExit expected;
        // Lines the child writes once it is in the state the case is about;
        // written before the limit, they tell that it was in that state when
        // the limit passed.
        std::size_t readyLines = 0;
    };
    // exec makes the sleep the child itself, so the signal reported is its own. An ignored signal
    // stays ignored across exec and in background processes, so trap '' TERM makes both the deaf
    // sleeper and the helper last until SIGKILL.
    const std::vector<Case> cases{
        {"sleeper", "exec sleep 1000", 5s, {.reason = ChildExit::Reason::signalled, .code = SIGTERM}},
        {"killed at once", "exec sleep 1000", 0s, {.reason = ChildExit::Reason::signalled, .code = SIGKILL}},
        {"deaf to SIGTERM",
         "trap '' TERM\necho ready\nexec sleep 1000",
         20ms,
         {.reason = ChildExit::Reason::signalled, .code = SIGKILL},
         1},
        // The child is done, but its helper keeps the output open past the
        // limit. Deaf to SIGTERM, so that the child ends by itself even when
        // the limit passes before it has.
        {"helper",
         "trap '' TERM\necho $$\nsleep 1000 &\necho $!",
         5s,
         {.reason = ChildExit::Reason::exited, .code = 0},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A busy machine can start a child later than the limit: the case
        // then runs again with a longer one, until the child was ready in time.
        ChildProcess::RunResult result;
        bool ready = false;
        // The limit doubles from 100 ms to 51.2 s, ten runs at the most. Cases with no ready lines
        // are done after the first.
        for (Duration limit = 100ms; !ready && limit <= 60s; limit *= 2) {
            result = ChildProcess::runToEnd({.program = script("limited", c.body)},
                                            {.timeLimit = limit, .terminationGrace = c.grace});
            ready = static_cast<std::size_t>(
                        std::count(result.standardOutput.begin(), result.standardOutput.end(), '\n')) >= c.readyLines;
        }
        ASSERT_TRUE(ready) << "the child never got ready before its limit: " << result.standardOutput;
        EXPECT_TRUE(result.timedOut);
        EXPECT_EQ(result.exit, c.expected);
        if (c.name == "helper") {
            // The first line is the child's number and the second the helper's. runToEnd must have
            // reaped the child by now, whereas the helper only has to end.
            const auto newline = result.standardOutput.find('\n');
            ASSERT_NE(newline, std::string::npos);
            EXPECT_TRUE(isReaped(std::stoi(result.standardOutput.substr(0, newline))));
            EXPECT_TRUE(endsSoon(std::stoi(result.standardOutput.substr(newline + 1))));
        }
    }
}

// With no grace a mistaken timeout would kill at once, so exit code 4 shows that the limit played
// no part.
TEST_F(ChildProcessTest, AChildThatEndsInTimeIsNotSignalled) {
    const auto result =
        ChildProcess::runToEnd(shell("printf done; exit 4"), {.timeLimit = 60s, .terminationGrace = 0s});
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.standardOutput, "done");
    EXPECT_EQ(result.exit, (ChildExit{.reason = ChildExit::Reason::exited, .code = 4}));
}

TEST_F(ChildProcessTest, ReadsOutputFarLargerThanThePipeBuffer) {
    // A line has 11 bytes and 3000008 is 272728 of them, so the last line is whole and starts at
    // 2999997. A reader that waited for the end before reading would hang, as the child blocks
    // once the pipe is full. The status is that of head, so it does not matter how yes ends.
    const auto result = ChildProcess::runToEnd(shell("yes 0123456789 | head -c 3000008"), {.timeLimit = 60s});
    ASSERT_EQ(result.standardOutput.size(), 3000008u);
    EXPECT_EQ(result.standardOutput.find_first_not_of("0123456789\n"), std::string::npos);
    EXPECT_EQ(result.standardOutput.substr(2999997), "0123456789\n");
    EXPECT_TRUE(result.exit.succeeded());
}

TEST_F(ChildProcessTest, DestroyingARunningChildKillsAndReapsIt) {
    auto child = ChildProcess::launch({.program = script("forever", "exec sleep 1000")});
    // Kept before the reset, after which there is no child to ask. exec makes this the number of
    // the sleep itself.
    const int pid = child->processID();
    child.reset();
    EXPECT_TRUE(isReaped(pid));
}

TEST_F(ChildProcessTest, ManyChildrenFromManyThreadsEachGetTheirOwnOutput) {
    constexpr int threads = 6;
    constexpr int perThread = 12;
    std::vector<std::thread> workers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop goes on changing it; the rest can be captured by reference
        // since the threads are joined before it goes out of scope.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string token = std::to_string(t) + "-" + std::to_string(i);
                // A pipe end leaked into a sibling would keep this read open
                // until that sibling ended.
                const auto result = ChildProcess::runToEnd(shell("printf '%s' \"$1\"", {token}), {});
                if (result.standardOutput != token || !result.exit.succeeded()) ++mismatches;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace sayloom::platform
