#pragma once

#include <map>
#include <string>

namespace sayloom::platform {

using EnvironmentMap = std::map<std::string, std::string>;

/// The process environment of the moment. Only the entry points of a program
/// read it, once; everything below takes the map (or `Paths`) it is handed.
EnvironmentMap processEnvironment();

}  // namespace sayloom::platform
