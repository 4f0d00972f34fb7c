/*
 * Swaps Xlib's process-wide error handlers for quiet ones while a trap lives, and keeps the last
 * error code for sync() to hand out and clear.
 */
#include "X11ErrorTrap.hpp"

#include <utility>

namespace sayloom::platform {

namespace {

std::recursive_mutex trapMutex;
int trappedErrorCode = 0;

int noteError(Display*, XErrorEvent* event) {
    trappedErrorCode = event->error_code;
    return 0;
}

int passBrokenConnectionOn(Display*) { return 0; }

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display), lock_(trapMutex) {
    trappedErrorCode = 0;
    previous_ = XSetErrorHandler(noteError);
    previousIO_ = XSetIOErrorHandler(passBrokenConnectionOn);
}

// Errors arrive later than the requests that caused them, so the round trip comes first: restored
// too early, the previous handlers would receive this trap's errors.
X11ErrorTrap::~X11ErrorTrap() {
    XSync(display_, False);
    XSetIOErrorHandler(previousIO_);
    XSetErrorHandler(previous_);
}

int X11ErrorTrap::sync() {
    XSync(display_, False);
    return std::exchange(trappedErrorCode, 0);
}

void X11ErrorTrap::closeDisplay(Display* display) {
    std::lock_guard lock(trapMutex);
    XErrorHandler previous = XSetErrorHandler(noteError);
    XIOErrorHandler previousIO = XSetIOErrorHandler(passBrokenConnectionOn);
    XCloseDisplay(display);
    XSetIOErrorHandler(previousIO);
    XSetErrorHandler(previous);
}

}  // namespace sayloom::platform
