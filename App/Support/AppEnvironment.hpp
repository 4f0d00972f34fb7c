#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Base/Environment.hpp"
#include "Base/Paths.hpp"

namespace sayloom {

/// The environment this run of the application started with, and the folders
/// worked out from it. It is computed once and every part of the application
/// that needs a folder or a variable reads it here, so that nothing reads the
/// process environment behind its caller's back. Its first use hands the
/// application's log its folder (`Logger::setFolder`).
class AppEnvironment {
public:
    explicit AppEnvironment(platform::EnvironmentMap environment);

    /// The value of this run: computed from the process environment by the
    /// first call (start-up makes it), the same value afterwards until
    /// `install` replaces it. Safe on any thread.
    static std::shared_ptr<const AppEnvironment> current();

    /// Makes `value` the value of this run and returns the one it replaces.
    /// Only a test needs this (each case brings its own home folder); values
    /// already handed out stay as they were; an empty value makes the next
    /// `current` compute it again. Safe on any thread.
    static std::shared_ptr<const AppEnvironment> install(std::shared_ptr<const AppEnvironment> value);
    static std::shared_ptr<const AppEnvironment> install(platform::EnvironmentMap environment);

    const platform::EnvironmentMap& environment() const { return environment_; }
    const platform::Paths& paths() const { return paths_; }
    /// The variable's value; nothing when it is not set.
    std::optional<std::string> value(const std::string& name) const;

private:
    platform::EnvironmentMap environment_;
    platform::Paths paths_;
};

}  // namespace sayloom
