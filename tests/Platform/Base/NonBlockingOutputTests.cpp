/*
 * Fills, drains, breaks and redirects real pipes, sockets and a file to pin down how
 * `NonBlockingOutput` writes to a stream. The tests build their ends with `OutputEnds`, hand the
 * writer's bare number to the output under test and, where bytes should arrive, read them back at
 * the other end. A result of `writeSome` is the count of bytes taken, 0 for a full stream, or a
 * negated errno. The test keeps the descriptors, so they have to stay open for as long as the
 * output uses their number.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "Base/FileIO.hpp"
#include "Base/NonBlockingOutput.hpp"
#include "TempHome.hpp"

namespace sayloom::platform {
namespace {

using namespace std::chrono_literals;

// Two connected ends: a pipe one page deep, or a socket pair.
struct OutputEnds {
    FileDescriptor reader;
    FileDescriptor writer;

    static OutputEnds pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        // With pages of 4096 bytes, four blocks of 1024 fill this pipe, so the loop that writes
        // until nothing more is taken ends soon.
        EXPECT_GE(::fcntl(ends[0], F_SETPIPE_SZ, 4096), 0);
        return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
    }
    static OutputEnds socketPair() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
    }
};

// Collects bytes until none are waiting or the writer has closed. MSG_DONTWAIT keeps a socket from
// blocking; a pipe fails `recv` with ENOTSOCK and falls back to `read`, which waits unless the
// caller has set O_NONBLOCK on the reader first.
std::string readAvailable(const FileDescriptor& reader) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::recv(reader.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        const ssize_t got = count >= 0 || errno != ENOTSOCK ? count : ::read(reader.get(), buffer, sizeof buffer);
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

TEST(NonBlockingOutput, AFullPipeOrSocketTakesNothingAndTheStreamStaysBlocking) {
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        auto ends = socket ? OutputEnds::socketPair() : OutputEnds::pipe();
        // Read in the test without waiting.
        ::fcntl(ends.reader.get(), F_SETFL, O_NONBLOCK);
        NonBlockingOutput output(ends.writer.get());
        const std::string block(1024, 'x');
        std::size_t taken = 0;
        std::int64_t written = 0;
        while ((written = output.writeSome(block)) > 0) taken += static_cast<std::size_t>(written);
        EXPECT_EQ(written, 0) << "a full output takes nothing and says no error";
        EXPECT_GT(taken, 0u);
        EXPECT_FALSE(output.waitForRoom(10ms));
        // The stream's own description, which a terminal or a parent shares,
        // still waits as it did.
        EXPECT_EQ(::fcntl(ends.writer.get(), F_GETFL) & O_NONBLOCK, 0);

        // Equal totals show that the counts returned were exact, even if a block was taken in
        // part. Emptying the reader also makes the room the next wait reports.
        EXPECT_EQ(readAvailable(ends.reader).size(), taken);
        EXPECT_TRUE(output.waitForRoom(10s));
        EXPECT_EQ(output.writeSome("after\n"), 6);
        EXPECT_EQ(readAvailable(ends.reader), "after\n");
    }
}

TEST(NonBlockingOutput, AReaderThatWentAwayIsAnErrorWithoutASignal) {
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        auto ends = socket ? OutputEnds::socketPair() : OutputEnds::pipe();
        NonBlockingOutput output(ends.writer.get());
        ends.reader.reset();
        // SIGPIPE would end this test program.
        EXPECT_EQ(output.writeSome("nobody\n"), -EPIPE);
        EXPECT_TRUE(output.waitForRoom(10s)) << "a write would not wait";
    }
}

TEST(NonBlockingOutput, AStreamReplacedMeanwhileIsFollowedAndAFileIsWrittenAsItIs) {
    test::TempHome home;
    auto first = OutputEnds::pipe();
    auto second = OutputEnds::pipe();
    // The stream under test: a number of its own, pointed elsewhere as a
    // program's standard output may be (dup2).
    FileDescriptor stream(::fcntl(first.writer.get(), F_DUPFD_CLOEXEC, 0));
    // The output is built once, on the number. Each `dup2` changes what that number refers to, so
    // a line must land in whatever is behind it at the moment of the write.
    NonBlockingOutput output(stream.get());
    EXPECT_EQ(output.writeSome("one\n"), 4);
    ::dup2(second.writer.get(), stream.get());
    EXPECT_EQ(output.writeSome("two\n"), 4);
    const auto file = openFile(home.path() / "out", {.access = OpenOptions::Access::writeOnly, .create = true});
    ::dup2(file.get(), stream.get());
    EXPECT_EQ(output.writeSome("three\n"), 6);

    ::fcntl(first.reader.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(second.reader.get(), F_SETFL, O_NONBLOCK);
    // Both pipes still have open writers, so a blocking read would wait for more here instead of
    // ending after the line.
    EXPECT_EQ(readAvailable(first.reader), "one\n");
    EXPECT_EQ(readAvailable(second.reader), "two\n");
    EXPECT_EQ(test::readFile(home.path() / "out"), "three\n");
}

}  // namespace
}  // namespace sayloom::platform
