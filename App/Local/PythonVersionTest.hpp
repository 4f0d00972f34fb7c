#pragma once

#include <filesystem>
#include <utility>

#include "Base/Environment.hpp"

namespace sayloom {

/// Whether a Python interpreter is at least a given version, asked of the
/// interpreter itself: it is run once with
/// `-c "import sys;print('%d.%d' % sys.version_info[:2])"`, its output read to
/// the end (no time limit; the exit status is not examined). The pieces of the
/// output between dots that read as decimal integers give (major, minor);
/// fewer than two give false, as does a program that cannot be started.
///
/// Blocks the calling thread for the interpreter's run; safe on any thread.
/// The child gets exactly `environment`.
bool pythonSatisfies(const std::filesystem::path& interpreter, std::pair<int, int> minimum,
                     const platform::EnvironmentMap& environment);

}  // namespace sayloom
