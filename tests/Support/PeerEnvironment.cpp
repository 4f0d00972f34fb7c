/*
 * Builds the environment for processes that tests start by editing a copy of a variable map, so
 * the caller's own map stays as it was.
 */
#include "PeerEnvironment.hpp"

namespace sayloom::test {

platform::EnvironmentMap withoutTheDesktop(platform::EnvironmentMap environment,
                                           const platform::EnvironmentMap& overrides) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SESSION_MANAGER"}) environment.erase(name);
    environment["DBUS_SESSION_BUS_ADDRESS"] = noSessionBus;
    // Applied last, so a display or bus address given by the caller wins over the removals above.
    for (const auto& [name, value] : overrides) environment[name] = value;
    return environment;
}

platform::EnvironmentMap peerEnvironment(const platform::EnvironmentMap& overrides) {
    return withoutTheDesktop(platform::processEnvironment(), overrides);
}

}  // namespace sayloom::test
