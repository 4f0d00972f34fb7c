#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>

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
