#include "Base/StandardStreams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Base/FileDescriptor.hpp"

namespace sayloom::platform {

namespace {

bool isClosed(int number) { return ::fcntl(number, F_GETFD) < 0 && errno == EBADF; }

// The null device on `number`, which is closed. Not close-on-exec: a standard
// stream is handed to the programs this one starts.
void openNullDeviceOn(int number) {
    FileDescriptor opened(::open("/dev/null", O_RDWR | O_NOCTTY));
    // The lowest free number: `number` itself once the ones below are open.
    if (!opened || opened.get() == number) {
        opened.release();
        return;
    }
    // A failure leaves the number closed, as it was.
    ::dup2(opened.get(), number);
}

}  // namespace

ClosedStandardStreams openNullDeviceOnClosedStandardStreams() {
    ClosedStandardStreams closed{
        .input = isClosed(STDIN_FILENO), .output = isClosed(STDOUT_FILENO), .error = isClosed(STDERR_FILENO)};
    // In order, so that each open takes the lowest closed number.
    if (closed.input) openNullDeviceOn(STDIN_FILENO);
    if (closed.output) openNullDeviceOn(STDOUT_FILENO);
    if (closed.error) openNullDeviceOn(STDERR_FILENO);
    return closed;
}

}  // namespace sayloom::platform
