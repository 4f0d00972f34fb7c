/*
 * Drives the pipe helpers over real pipes, closing one end at a time to produce the end of the
 * data and the broken pipe. Reads report a status and append to the caller's string; writes return
 * 0 or a positive errno.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "Base/PipeIO.hpp"

namespace sayloom::platform {
namespace {

using namespace std::chrono_literals;

struct PipeIOPair {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
    PipeIOPair() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }
};

TEST(PipeIO, AReadGivesWhatIsThereNothingInTimeOrTheEnd) {
    PipeIOPair pipe;
    std::string into = "kept:";
    // The writer is open but silent, so the wait runs out, and "kept:" must survive it untouched.
    EXPECT_EQ(readPipeWithin(pipe.readEnd, 20ms, into), PipeReadStatus::timedOut);
    ASSERT_EQ(writePipeBytes(pipe.writeEnd, "one line\n"), 0);
    EXPECT_EQ(readPipeWithin(pipe.readEnd, 5s, into), PipeReadStatus::data);
    EXPECT_EQ(into, "kept:one line\n");
    pipe.writeEnd.reset();
    EXPECT_EQ(readPipeWithin(pipe.readEnd, 5s, into), PipeReadStatus::endOfFile);
    EXPECT_EQ(readPipeWithin(FileDescriptor(), 5s, into), PipeReadStatus::failed);
}

TEST(PipeIO, AWriteToAPipeNobodyReadsFailsWithoutASignal) {
    // With the default disposition a SIGPIPE would end this test program.
    std::signal(SIGPIPE, SIG_DFL);
    PipeIOPair pipe;
    pipe.readEnd.reset();
    EXPECT_EQ(writePipeBytes(pipe.writeEnd, "nobody hears this"), EPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A signal that was blocked during the write and left pending would not have ended the
    // program, so its absence is checked separately.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace sayloom::platform
