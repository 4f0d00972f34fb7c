#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "DesktopSession.hpp"
#include "PeerRequirement.hpp"
#include "SessionTest.hpp"

// The real Sayloom with the standard streams a launcher or a terminal may
// give it: closed ones, and a standard output whose reader stops reading.

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::DesktopSession;

bool streamsLogHas(DesktopSession& session, const std::string& line) {
    return sessionLog(session).find(line) != std::string::npos;
}

class SayloomStandardStreamsTest : public test::SessionTest {
protected:
    void SetUp() override { start(); }

    bool waitForComponents() {
        return session_->waitFor(
            [&] { return fs::exists(session_->appSupportFolder() / "ipc.sock") && session_->trayItem(); });
    }
};

TEST_F(SayloomStandardStreamsTest, StartedWithStreamsClosedItAnswersTheToolAndASecondStart) {
    for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 1, 2}}) {
        SCOPED_TRACE(closed.size());
        auto app = session_->launch("Sayloom", {.closedStreams = closed});
        ASSERT_TRUE(waitForComponents()) << sessionLog(*session_);
        for (int stream : closed) {
            std::error_code ec;
            const auto target =
                fs::read_symlink("/proc/" + std::to_string(app->processID()) + "/fd/" + std::to_string(stream), ec);
            EXPECT_EQ(target, "/dev/null") << stream;
        }
        // The log went to the null device, not into the session bus: the
        // running instance answers the tool and takes a second start's hand-over.
        const auto status =
            sessionRun(*session_, DesktopSession::builtProgram("sayloom-cli").string(), {"status", "--json"});
        ASSERT_TRUE(status.has_value());
        const auto json = nlohmann::json::parse(*status, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << *status;
        EXPECT_TRUE(json.is_object() && json.value("appRunning", true)) << *status;
        auto second = session_->launch("Sayloom");
        const auto secondExit = second->waitForExit(std::chrono::seconds(30));
        ASSERT_TRUE(secondExit.has_value());
        EXPECT_TRUE(secondExit->succeeded()) << secondExit->description() << "\n" << sessionLog(*session_);
        EXPECT_EQ(app->exitStatus(), std::nullopt) << "the first instance runs on";

        app->terminate();
        const auto exit = app->waitForExit(std::chrono::seconds(20));
        ASSERT_TRUE(exit.has_value());
        EXPECT_TRUE(exit->succeeded()) << exit->description();
        ASSERT_TRUE(session_->waitFor([&] { return !fs::exists(session_->appSupportFolder() / "ipc.sock"); }));
    }
}

// Reads a child's standard error to its end on a thread of its own, so that
// the child never waits for it; the child is killed first when it still runs.
class StreamsErrorDrain {
public:
    explicit StreamsErrorDrain(std::shared_ptr<platform::ChildProcess> child)
        : child_(std::move(child)), thread_([error = child_->takeStandardError()] {
              char buffer[4096];
              while (::read(error.get(), buffer, sizeof buffer) > 0) {
              }
          }) {}
    ~StreamsErrorDrain() {
        if (!child_->exitStatus()) child_->kill();
        thread_.join();
    }

private:
    std::shared_ptr<platform::ChildProcess> child_;
    std::thread thread_;
};

TEST_F(SayloomStandardStreamsTest, AStandardOutputNobodyReadsStopsNeitherTheHotkeyNorTheQuit) {
    auto app = session_->launch("Sayloom", {.pipeOutput = true});
    // Kept open and never read, one page deep: the start's lines fill it.
    const auto output = app->takeStandardOutput();
    EXPECT_GE(::fcntl(output.get(), F_SETPIPE_SZ, 4096), 0);
    StreamsErrorDrain drain(app);
    ASSERT_TRUE(waitForComponents()) << sessionLog(*session_);
    ASSERT_TRUE(session_->waitFor([&] { return streamsLogHas(*session_, "Microphone access granted"); }))
        << sessionLog(*session_);
    int unread = 0;
    ASSERT_EQ(::ioctl(output.get(), FIONREAD, &unread), 0);
    EXPECT_GT(unread, 3000) << "the start's lines fill the pipe";

    ASSERT_TRUE(sessionRun(*session_, "/usr/bin/xdotool", {"key", "alt+v"}));
    EXPECT_TRUE(session_->waitFor([&] { return streamsLogHas(*session_, "Recording started successfully"); }))
        << sessionLog(*session_);

    app->terminate();
    const auto exit = app->waitForExit(std::chrono::seconds(20));
    ASSERT_TRUE(exit.has_value()) << "still running after SIGTERM\n" << sessionLog(*session_);
    EXPECT_TRUE(exit->succeeded()) << exit->description();
}

}  // namespace
}  // namespace sayloom
