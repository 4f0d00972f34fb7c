#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "DesktopSession.hpp"
#include "PeerRequirement.hpp"

namespace sayloom::test {

/// The log of the Sayloom program that runs on `session`, as it stands (empty
/// before its first line).
inline std::string sessionLog(const DesktopSession& session) {
    auto bytes = platform::readRegularFile(session.appSupportFolder() / "Logs" / "app.log");
    if (auto* text = std::get_if<std::string>(&bytes)) return *text;
    return {};
}

/// Runs `program` (a display tool, the tool `sl`) with the session's
/// environment to its end; its standard output, or nothing when it failed or
/// did not end within 20 seconds.
inline std::optional<std::string> sessionRun(const DesktopSession& session, const std::string& program,
                                             const std::vector<std::string>& arguments) {
    try {
        auto result = platform::ChildProcess::runToEnd(
            {.program = program, .arguments = arguments, .environment = session.environment()},
            {.timeLimit = std::chrono::seconds(20)});
        if (!result.exit.succeeded()) return std::nullopt;
        return result.standardOutput;
    } catch (const platform::ChildProcessError&) {
        return std::nullopt;
    }
}

/// A test on a desktop of its own, started by `start`, and the log of the
/// Sayloom program that runs there.
class SessionTest : public ::testing::Test {
protected:
    void start(DesktopSessionOptions options = {}) {
        session_ = std::make_unique<DesktopSession>(std::move(options));
        if (!session_->running()) SAYLOOM_PEER_MISSING() << session_->failure();
    }
    void TearDown() override { session_.reset(); }

    DesktopSession& session() { return *session_; }

    std::string log() { return sessionLog(*session_); }
    bool logHas(const std::string& line) { return log().find(line) != std::string::npos; }

    std::unique_ptr<DesktopSession> session_;
};

}  // namespace sayloom::test
