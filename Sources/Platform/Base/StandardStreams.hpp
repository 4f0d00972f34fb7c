#pragma once

namespace sayloom::platform {

/// Which of the standard streams (descriptors 0, 1 and 2) were closed.
struct ClosedStandardStreams {
    bool input = false;
    bool output = false;
    bool error = false;

    bool any() const { return input || output || error; }
};

/// Opens the null device on each of descriptors 0, 1 and 2 that is closed and
/// tells which were. A program started with one of them closed (as some
/// launchers start programs) would otherwise give its number to the next file
/// or socket it opens, and what it prints would land there: in a session bus
/// connection, a lock file, a recording. Meant for the first line of `main`,
/// before anything opens a file. Not safe while other threads open files.
ClosedStandardStreams openNullDeviceOnClosedStandardStreams();

}  // namespace sayloom::platform
