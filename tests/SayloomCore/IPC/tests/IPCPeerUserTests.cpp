// Client and server each make sure the other end runs as the same user, as the
// socket's folder may be one that others can write to. The other user is
// "nobody" (65534), played by a forked child that gives up root; so these tests
// need root and are skipped without it.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "Base/Log.hpp"
#include "IPC/IPCClient.hpp"
#include "IPC/IPCSocketServer.hpp"
#include "IPCTestSupport.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;

constexpr uid_t nobody = 65534;

/// Runs `body` in a forked child that first becomes "nobody" for good, and
/// gives the child's exit status (100: it could not become nobody). The child
/// makes system calls only, so the threads this process has do not matter.
int runAsNobody(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);  // a guard against a hung child, never reached when things work
        if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class IPCPeerUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
        test::keepDefaultSigpipe();
        // As on a shared folder: anyone may pass through and write.
        ::chmod(home.path().c_str(), 0755);
        std::filesystem::create_directories(shared);
        ::chmod(shared.c_str(), 0777);
    }

    test::TempHome home;
    std::filesystem::path shared = home.path() / "shared";
    std::filesystem::path socket = shared / "ipc.sock";
};

TEST_F(IPCPeerUserTest, TheClientSendsNothingToAServerOfAnotherUser) {
    int ready[2];
    int report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    // The other user's server: takes one connection, reports how many bytes it
    // was sent, answers as if all were well.
    std::thread other([&] {
        int status = runAsNobody([&] {
            auto address = test::rawAddress(socket);
            int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
            if (::listen(listener, 4) != 0) return 3;
            (void)!::write(ready[1], "r", 1);
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return 4;
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            long received = 0;
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += n;
            (void)!::write(report[1], &received, sizeof received);
            const char fake[] = "{\"id\":\"x\",\"ok\":true,\"result\":{\"status\":\"proposed\"}}\n";
            ::send(fd, fake, sizeof fake - 1, MSG_NOSIGNAL);
            return 0;
        });
        EXPECT_EQ(status, 0);
    });
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    try {
        IPCClient(socket, 5s).send(IPCCommand::replacementsPropose, {{"match", "my private phrase"}});
        ADD_FAILURE() << "sent";
    } catch (const IPCError& e) {
        EXPECT_EQ(e, IPCError::socketOfAnotherUser(socket.string(), nobody));
        EXPECT_EQ(e.description(), "IPC socket at " + socket.string() + " belongs to another user (uid 65534).");
    }
    long received = -1;
    ASSERT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0);
    other.join();
    for (int fd : {ready[0], ready[1], report[0], report[1]}) ::close(fd);
}

TEST_F(IPCPeerUserTest, TheServerClosesConnectionsOfOtherUsersUnansweredAndSaysSo) {
    std::mutex linesMutex;
    std::vector<std::string> lines;
    platform::setLogSink([&](platform::LogLevel, std::string_view message, const std::source_location&) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(message);
    });
    std::atomic<int> calls{0};
    IPCSocketServer server(socket, [&](const IPCRequest& r) {
        ++calls;
        return test::echo(r);
    });
    server.start();
    // As on a file system that keeps no modes: anyone may connect.
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

    // 0: closed without an answer; 1: answered; 2: no connection.
    int status = runAsNobody([&] {
        int fd = test::rawConnect(socket);
        if (fd < 0) return 2;
        test::rawSend(fd, "{\"command\":\"replacements.propose\",\"params\":{\"match\":\"x\"}}\n");
        return test::rawReadAll(fd).empty() ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(IPCClient(socket, 5s).send(IPCCommand::status).ok);  // its own user is served
    server.stop();
    platform::setLogSink({});
    std::lock_guard lock(linesMutex);
    EXPECT_EQ(lines, std::vector<std::string>{"IPC connection from another user (uid 65534) refused"});
}

}  // namespace
}  // namespace sayloom
