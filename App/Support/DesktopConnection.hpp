#pragma once

#include <memory>

#include "Desktop/DesktopSession.hpp"

namespace sayloom {

/// The graphical session this run types into: the X display named by
/// `DISPLAY` in the run's environment (`AppEnvironment`). One session is kept
/// per display name, so a test that installs another environment reaches
/// another display. Nothing when `DISPLAY` is unset or the display cannot be
/// opened (logged once per name). Safe on any thread.
std::shared_ptr<platform::DesktopSession> currentDesktopSession();

/// Whether this run may type into other windows: the session's display offers
/// the XTEST extension. Linux has no prompt to grant it, so a refusal is only
/// checked once more. Main thread only.
bool mayTypeIntoOtherWindows();

}  // namespace sayloom
