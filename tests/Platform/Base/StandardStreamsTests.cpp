/*
 * Closes chosen standard streams of the test process itself, calls
 * openNullDeviceOnClosedStandardStreams, and checks what descriptors 0 to 2 have become. Results
 * are gathered into locals first, the real streams are restored, and the expectations run last.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "Base/FileIO.hpp"
#include "Base/StandardStreams.hpp"
#include "TempHome.hpp"

namespace sayloom::platform {
namespace {

// What a standard stream is after the call: the null device, closed, or
// something else.
enum class Stream { nullDevice, closed, other };

Stream streamAt(int number) {
    struct stat st {};
    if (::fstat(number, &st) != 0) return Stream::closed;
    // On Linux the null device is the character device with major number 1 and minor number 3.
    return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3) ? Stream::nullDevice : Stream::other;
}

struct ClosedStreamsCase {
    std::vector<int> closed;
    ClosedStandardStreams reported;
};

TEST(StandardStreams, EachClosedStreamGetsTheNullDeviceAndTheNextFileItsOwnNumber) {
    test::TempHome home;
    const std::vector<ClosedStreamsCase> cases = {
        {{}, {}},
        {{1}, {.output = true}},
        {{0, 2}, {.input = true, .error = true}},
        {{0, 1, 2}, {.input = true, .output = true, .error = true}},
    };
    for (const auto& row : cases) {
        // The test's own streams are kept aside and put back before anything
        // is checked, so that a failure still reaches the terminal.
        std::array<int, 3> saved{};
        // The copies start at descriptor 10, clear of 0 to 2; a lower one could fill a number the
        // test is about to free.
        for (int n = 0; n < 3; ++n) saved[n] = ::fcntl(n, F_DUPFD_CLOEXEC, 10);
        for (int n : row.closed) ::close(n);
        const auto reported = openNullDeviceOnClosedStandardStreams();
        std::array<Stream, 3> after{};
        for (int n = 0; n < 3; ++n) after[n] = streamAt(n);
        // The system hands out the lowest free descriptor, so a stream left closed would give its
        // number to this file.
        const auto opened =
            openFile(home.path() / "opened", {.access = OpenOptions::Access::writeOnly, .create = true});
        // The number is read while the streams are still replaced, though it is checked after they
        // are back.
        const int openedNumber = opened.get();
        for (int n = 0; n < 3; ++n) {
            ::dup2(saved[n], n);
            ::close(saved[n]);
        }

        SCOPED_TRACE(row.closed.size());
        EXPECT_EQ(reported.input, row.reported.input);
        EXPECT_EQ(reported.output, row.reported.output);
        EXPECT_EQ(reported.error, row.reported.error);
        for (int n : row.closed) EXPECT_EQ(after[n], Stream::nullDevice) << n;
        EXPECT_GT(openedNumber, 2) << "a file took a standard stream's number";
    }
}

}  // namespace
}  // namespace sayloom::platform
