#pragma once

#include "Base/Environment.hpp"

namespace sayloom::test {

/// The value of DBUS_SESSION_BUS_ADDRESS that names no bus: an address of a
/// kind no D-Bus library knows, so that a connection fails at once.
inline constexpr const char* noSessionBus = "disabled:";

/// `environment` cut off from the desktop the tests were started in, for a
/// process a test starts (a daemon, a tool, a program of the build): no
/// display (X11 or Wayland), no session manager, and no session bus. Without
/// a bus address but with a display, libdbus would start a bus of its own on
/// that display (autolaunch), which every process on the display then shares
/// (two sound servers claim one name there, and the second ends) and which
/// stays after the tests have ended. `overrides` go on top: the test's own
/// display or bus, where the process needs one.
platform::EnvironmentMap withoutTheDesktop(platform::EnvironmentMap environment,
                                           const platform::EnvironmentMap& overrides = {});

/// `withoutTheDesktop` of this process's environment.
platform::EnvironmentMap peerEnvironment(const platform::EnvironmentMap& overrides = {});

}  // namespace sayloom::test
