#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "DesktopSession.hpp"
#include "PeerRequirement.hpp"

// The real Sayloom with the standard streams a launcher may give it.

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::DesktopSession;

std::string streamsLog(DesktopSession& session) {
    auto bytes = platform::readRegularFile(session.appSupportFolder() / "Logs" / "app.log");
    if (auto* text = std::get_if<std::string>(&bytes)) return *text;
    return {};
}

bool streamsLogHas(DesktopSession& session, const std::string& line) {
    return streamsLog(session).find(line) != std::string::npos;
}

std::optional<std::string> streamsRun(DesktopSession& session, const std::string& program,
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

class SayloomStandardStreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = std::make_unique<DesktopSession>();
        if (!session_->running()) SAYLOOM_PEER_MISSING() << session_->failure();
    }
    void TearDown() override { session_.reset(); }

    bool waitForComponents() {
        return session_->waitFor(
            [&] { return fs::exists(session_->appSupportFolder() / "ipc.sock") && session_->trayItem(); });
    }

    std::unique_ptr<DesktopSession> session_;
};

TEST_F(SayloomStandardStreamsTest, StartedWithStreamsClosedItAnswersTheToolAndASecondStart) {
    for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 1, 2}}) {
        SCOPED_TRACE(closed.size());
        auto app = session_->launch("Sayloom", {.closedStreams = closed});
        ASSERT_TRUE(waitForComponents()) << streamsLog(*session_);
        for (int stream : closed) {
            std::error_code ec;
            const auto target =
                fs::read_symlink("/proc/" + std::to_string(app->processID()) + "/fd/" + std::to_string(stream), ec);
            EXPECT_EQ(target, "/dev/null") << stream;
        }
        // The log went to the null device, not into the session bus: the
        // running instance answers the tool and takes a second start's hand-over.
        const auto status =
            streamsRun(*session_, DesktopSession::builtProgram("sayloom-cli").string(), {"status", "--json"});
        ASSERT_TRUE(status.has_value());
        const auto json = nlohmann::json::parse(*status, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << *status;
        EXPECT_TRUE(json.is_object() && json.value("appRunning", true)) << *status;
        auto second = session_->launch("Sayloom");
        const auto secondExit = second->waitForExit(std::chrono::seconds(30));
        ASSERT_TRUE(secondExit.has_value());
        EXPECT_TRUE(secondExit->succeeded()) << secondExit->description() << "\n" << streamsLog(*session_);
        EXPECT_EQ(app->exitStatus(), std::nullopt) << "the first instance runs on";

        app->terminate();
        const auto exit = app->waitForExit(std::chrono::seconds(20));
        ASSERT_TRUE(exit.has_value());
        EXPECT_TRUE(exit->succeeded()) << exit->description();
        ASSERT_TRUE(session_->waitFor([&] { return !fs::exists(session_->appSupportFolder() / "ipc.sock"); }));
    }
}

}  // namespace
}  // namespace sayloom
