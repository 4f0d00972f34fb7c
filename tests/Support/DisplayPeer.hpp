#pragma once

#include <filesystem>
#include <string>

#include "Base/ChildProcess.hpp"
#include "Base/Environment.hpp"
#include "PeerEnvironment.hpp"
#include "TempHome.hpp"
#include "XvfbDisplay.hpp"

// Some behaviour exists only on a real display (key positions, a clipboard
// other clients read), while the test programs run offscreen: such a test
// runs its own program again, as a peer, on a private Xvfb with Qt's xcb
// platform.

namespace sayloom::test {

struct DisplayPeerOptions {
    /// Which tests the peer runs (a --gtest_filter pattern).
    std::string testFilter;
    /// On top of the home's environment (cut off from the desktop, with the
    /// display and the xcb platform): what tells the peer it is one and
    /// where it reports.
    platform::EnvironmentMap environment = {};
    platform::Duration timeLimit = std::chrono::seconds(180);
};

/// Where a peer's standard error goes, for a failing test to print.
inline std::filesystem::path peerErrorsFile(const TempHome& home) { return home.path() / "peer-errors.txt"; }

/// Runs `program` (the test program itself) with only the tests
/// `options.testFilter` names, on `display`, and waits until it has ended or
/// the limit has passed (it is killed then). Blocks the calling thread; throws
/// platform::ChildProcessError when the program cannot be started.
inline platform::ChildProcess::RunResult runDisplayPeer(const std::filesystem::path& program, const TempHome& home,
                                                        const XvfbDisplay& display, const DisplayPeerOptions& options) {
    platform::EnvironmentMap overrides = {{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}};
    for (const auto& [name, value] : options.environment) overrides[name] = value;
    return platform::ChildProcess::runToEnd({.program = program,
                                             .arguments = {"--gtest_filter=" + options.testFilter},
                                             .environment = withoutTheDesktop(home.environment(), overrides),
                                             .standardError = platform::ChildStream::toFile(peerErrorsFile(home))},
                                            {.timeLimit = options.timeLimit});
}

}  // namespace sayloom::test
