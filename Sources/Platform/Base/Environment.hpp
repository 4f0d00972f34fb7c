#pragma once

#include <map>
#include <optional>
#include <string>

namespace sayloom::platform {

using EnvironmentMap = std::map<std::string, std::string>;

/// The process environment of the moment. Only the entry points of a program
/// read it, once; everything below takes the map (or `Paths`) it is handed.
EnvironmentMap processEnvironment();

/// Sets `name` in the process environment, or removes it for nothing, in
/// step with `processEnvironment` on other threads: the C library's own calls
/// are not, and a reader then walks a table that the change has just freed.
/// For those who change the environment while the program's threads run
/// (tests' private homes).
void setProcessVariable(const std::string& name, const std::optional<std::string>& value);

}  // namespace sayloom::platform
