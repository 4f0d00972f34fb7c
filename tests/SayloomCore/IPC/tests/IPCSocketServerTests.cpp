/*
 * Runs real socket servers inside the test program and checks how they treat the file at their
 * path and the connections made to it. The fixture gives each test a temporary home and one socket
 * path beneath it; servers are built on that path, started explicitly, and then asked through a
 * fresh client that gets the echoed request back. Tests about ownership of the path compare inode
 * numbers or give rival servers different handlers, so that an answer tells which server sent it.
 * Raw sockets stand in for the client where its own behaviour would get in the way.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "IPC/IPCClient.hpp"
#include "IPC/IPCSocketServer.hpp"
#include "IPCTestSupport.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::pathExists;

// The servers are locals of the test bodies, so they are destroyed before the fixture removes its
// temporary home.
class IPCSocketServerTest : public ::testing::Test {
protected:
    // Set before each test so that a write to a closed connection that raises the signal ends the
    // program instead of going unnoticed.
    void SetUp() override { test::keepDefaultSigpipe(); }

    // Only constructs the server; the caller decides when to start it. Calling this twice gives
    // two rivals for the same path.
    std::unique_ptr<IPCSocketServer> makeServer(IPCSocketServer::Handler handler = test::echo) {
        return std::make_unique<IPCSocketServer>(socket, std::move(handler));
    }
    // The text goes into both the id and the parameters, so "hello" is sent as id "id-hello" and
    // callers running side by side can tell their answers apart.
    IPCResponse ask(const std::string& text = "hi") {
        return IPCClient(socket, 10s).send(IPCRequest("id-" + text, IPCCommand::status, {{"text", text}}));
    }
    // Returns the error so that callers can compare it by value. Only IPCError is caught: a file
    // system error passes through. If start succeeds, the test is marked as failed and a
    // placeholder error is returned.
    IPCError startFailure(IPCSocketServer& server) {
        try {
            server.start();
        } catch (const IPCError& e) {
            return e;
        }
        ADD_FAILURE() << "start succeeded";
        return IPCError::invalidPayload("<none>");
    }

    test::TempHome home;
    // Must stay declared after home, whose path its initializer reads. Tests that place something
    // here before a start create the parent folder themselves.
    std::filesystem::path socket = home.path() / "support" / "ipc.sock";
};

TEST_F(IPCSocketServerTest, ServesRequestsOnAnOwnerOnlySocket) {
    auto server = makeServer();
    EXPECT_FALSE(pathExists(socket));  // construction touches nothing
    server->start();
    EXPECT_TRUE(server->isListening());

    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto response = ask("hello");
    EXPECT_EQ(response.id, "id-hello");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.result->objectValue()->at("params"), JSONValue(JSONValue::Object{{"text", "hello"}}));
}

// Does not follow links. For a missing path the zeroed struct gives 0, which matches none of the
// modes expected below.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(IPCSocketServerTest, FoldersMadeForTheSocketAreOwnerOnlyWhateverTheUmask) {
    // With a umask of 0 nothing is masked away, so folders come out as 0700 only if that mode is
    // set explicitly. The umask belongs to the whole process, hence the restore before the checks.
    const mode_t before = ::umask(0);
    const auto existing = home.path() / "existing";
    std::filesystem::create_directories(existing);
    ::chmod(existing.c_str(), 0755);
    IPCSocketServer server(existing / "a" / "b" / "ipc.sock", test::echo);
    server.start();
    // The second way folders get made: resolving the default path with createParentDirectory, with
    // no server involved. Both c and c/d are missing beforehand.
    auto folder =
        IPCProtocol::defaultSocketURL(home.environment({{"SAYLOOM_APP_SUPPORT_DIR", (home.path() / "c/d").string()}}),
                                      {.createParentDirectory = true})
            .parent_path();
    ::umask(before);

    EXPECT_EQ(modeOf(existing), 0755u);  // a folder already there is left as it is
    EXPECT_EQ(modeOf(existing / "a"), 0700u);
    EXPECT_EQ(modeOf(existing / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(existing / "a" / "b" / "ipc.sock"), 0600u);
    EXPECT_EQ(folder, home.path() / "c/d");
    EXPECT_EQ(modeOf(home.path() / "c"), 0700u);
    EXPECT_EQ(modeOf(home.path() / "c/d"), 0700u);
}

TEST_F(IPCSocketServerTest, StartTwiceAndStopWhenIdleDoNothing) {
    auto server = makeServer();
    server->stop();
    EXPECT_FALSE(server->isListening());
    server->start();
    struct stat before {};
    ::lstat(socket.c_str(), &before);
    server->start();
    struct stat after {};
    ::lstat(socket.c_str(), &after);
    // The same inode shows that the second start left the bound file in place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(ask().ok);
}

TEST_F(IPCSocketServerTest, StopRemovesTheSocketAndRefusesNewConnections) {
    auto server = makeServer();
    server->start();
    EXPECT_TRUE(ask().ok);
    server->stop();
    EXPECT_FALSE(server->isListening());
    // The file may disappear shortly after stop returns, so this waits for it. The destructor gets
    // no such allowance in the next test.
    ASSERT_TRUE(eventually([&] { return !pathExists(socket); }));
    EXPECT_FALSE(IPCClient(socket, 1s).isServerReachable());
    EXPECT_EQ(test::rawConnect(socket), -1);
}

TEST_F(IPCSocketServerTest, DestroyingTheServerCleansUpAtOnce) {
    makeServer()->start();  // the temporary server is destroyed at the end of the line
    EXPECT_FALSE(pathExists(socket));
}

TEST_F(IPCSocketServerTest, AStaleSocketIsReplaced) {
    std::filesystem::create_directories(socket.parent_path());
    test::makeStaleSocket(socket);
    // The helper does not report whether its bind worked, so this makes sure there is a stale file
    // to replace.
    ASSERT_TRUE(pathExists(socket));
    auto server = makeServer();
    server->start();
    EXPECT_TRUE(ask().ok);
}

TEST_F(IPCSocketServerTest, ALiveServerIsNeverDisplaced) {
    auto first = makeServer();
    first->start();
    struct stat before {};
    ::lstat(socket.c_str(), &before);

    // This handler answers with a failure, so ask().ok below holds only while the first server is
    // the one answering.
    auto second = makeServer([](const IPCRequest& r) { return IPCResponse::failure(r.id, "second", "wrong server"); });
    EXPECT_EQ(startFailure(*second), IPCError::addressInUse(socket.string()));
    EXPECT_FALSE(second->isListening());

    struct stat after {};
    ::lstat(socket.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(ask().ok);  // still the first server
    // Destroying a server that never got the path must not remove the file of the one that holds
    // it.
    second.reset();
    EXPECT_TRUE(pathExists(socket));
    EXPECT_TRUE(ask().ok);
}

TEST_F(IPCSocketServerTest, WhatIsNotASocketIsNeverTouchedOrFollowed) {
    auto target = home.path() / "target.txt";
    test::writeFile(target, "keep me");
    auto liveFolder = home.path() / "live";
    auto live = std::make_unique<IPCSocketServer>(liveFolder / "ipc.sock", test::echo);
    live->start();

    // One kind of obstacle: make puts it at the socket path, check runs after the failed server is
    // gone and looks that it survived.
    struct Row {
        std::string name;
        std::function<void()> make;
        std::function<void()> check;
    };
    // The last row differs from a plain stale socket, which a start replaces: reached through a
    // link, it must be refused and both files kept.
    const std::vector<Row> rows = {
        {"regular file", [&] { test::writeFile(socket, "data"); }, [&] { EXPECT_EQ(test::readFile(socket), "data"); }},
        {"folder",
         [&] {
             std::filesystem::create_directories(socket);
             test::writeFile(socket / "inside", "x");
         },
         [&] { EXPECT_EQ(test::readFile(socket / "inside"), "x"); }},
        {"link to a file", [&] { std::filesystem::create_symlink(target, socket); },
         [&] {
             EXPECT_EQ(std::filesystem::read_symlink(socket), target);
             EXPECT_EQ(test::readFile(target), "keep me");
         }},
        {"dangling link", [&] { std::filesystem::create_symlink(home.path() / "nothing", socket); },
         [&] {
             EXPECT_EQ(std::filesystem::read_symlink(socket), home.path() / "nothing");
             EXPECT_FALSE(pathExists(home.path() / "nothing"));
         }},
        {"link to a live socket", [&] { std::filesystem::create_symlink(liveFolder / "ipc.sock", socket); },
         [&] { EXPECT_EQ(std::filesystem::read_symlink(socket), liveFolder / "ipc.sock"); }},
        {"link to a stale socket",
         [&] {
             test::makeStaleSocket(home.path() / "stale.sock");
             std::filesystem::create_symlink(home.path() / "stale.sock", socket);
         },
         [&] { EXPECT_TRUE(pathExists(home.path() / "stale.sock")); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's obstacle. remove_all deletes a link itself and not what it
        // points to, so the target file and the live socket last through the loop.
        std::filesystem::remove_all(socket);
        std::filesystem::create_directories(socket.parent_path());
        row.make();
        auto server = makeServer();
        EXPECT_EQ(startFailure(*server), IPCError::nonSocketFileExists(socket.string()));
        EXPECT_FALSE(server->isListening());
        // Destroyed before the check, so that clean-up in the destructor is covered as well as the
        // failed start.
        server.reset();
        row.check();
    }
    EXPECT_TRUE(IPCClient(liveFolder / "ipc.sock", 5s).send(IPCCommand::status).ok);
}

TEST_F(IPCSocketServerTest, PathsTooLongForASocketAreRefusedBeforeAnythingIsCreated) {
    // On Linux a socket address holds 108 bytes of path, so this name alone is too long for one,
    // though it is a valid folder name.
    auto folder = home.path() / std::string(120, 'f');
    auto server = std::make_unique<IPCSocketServer>(folder / "ipc.sock", test::echo);
    try {
        server->start();
        ADD_FAILURE() << "start succeeded";
    } catch (const IPCError& e) {
        EXPECT_EQ(e, IPCError::socketPathTooLong((folder / "ipc.sock").string()));
    }
    EXPECT_FALSE(pathExists(folder / "ipc.sock"));
}

TEST_F(IPCSocketServerTest, AParentThatCannotBeCreatedFailsWithTheFileSystemError) {
    test::writeFile(home.path() / "support", "a file where the folder should be");
    auto server = makeServer();
    // The parent's failure arrives as the standard exception, not as an IPCError, so startFailure
    // cannot be used here.
    EXPECT_THROW(server->start(), std::filesystem::filesystem_error);
    EXPECT_FALSE(server->isListening());
}

TEST_F(IPCSocketServerTest, RestartingRightAfterStopKeepsTheNewSocket) {
    auto server = makeServer();
    // Starts again without waiting for the old file to go, so a late clean-up from one round would
    // hit the socket of the next.
    for (int i = 0; i < 50; ++i) {
        server->start();
        ASSERT_TRUE(ask(std::to_string(i)).ok) << i;
        server->stop();
    }
    server->start();
    // Give a wrongly ordered clean-up every chance to strike, then look.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ask("after-" + std::to_string(i)).ok);
    EXPECT_TRUE(pathExists(socket));
}

TEST_F(IPCSocketServerTest, AStopRemovesOnlyTheSocketItBound) {
    // The first server's file is removed behind its back and a second server
    // takes the path; the first server's clean-up must leave the new socket be.
    auto first = makeServer();
    first->start();
    // The first server keeps listening on its open descriptor, but the path is now free to bind.
    ASSERT_EQ(::unlink(socket.c_str()), 0);
    auto second = makeServer([](const IPCRequest& r) { return IPCResponse::success(r.id, "second"); });
    second->start();
    first.reset();  // stops and runs its clean-up before returning

    // Both servers have the same path, so a clean-up that went by the path alone would have
    // removed the second one's file.
    EXPECT_TRUE(pathExists(socket));
    auto response = ask();
    EXPECT_EQ(response.result, JSONValue("second"));
}

TEST_F(IPCSocketServerTest, AProbeThatSendsNothingCallsNoHandler) {
    // Atomic because the handler does not run on the test's own thread.
    std::atomic<int> calls{0};
    auto server = makeServer([&](const IPCRequest& r) {
        ++calls;
        return test::echo(r);
    });
    server->start();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(IPCClient(socket, 1s).isServerReachable());
    // Closes only its sending half, so the server sees the end of input after zero bytes while any
    // answer could still be read here.
    int fd = test::rawConnect(socket);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(test::rawReadAll(fd), "");  // closed without a response
    ::close(fd);
    EXPECT_TRUE(ask().ok);
    // The five probes and the raw connection add nothing; the one real request accounts for the 1
    // and shows that the counter works.
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(IPCSocketServerTest, HandlersRunInParallel) {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    // Never falls, unlike inside, and so is what the wait tests. When the second handler enters it
    // is 2; that handler may leave at once and bring inside back to 1 before the first wakes,
    // which would then wait in vain on inside.
    int mostInside = 0;
    auto server = makeServer([&](const IPCRequest& r) {
        // The wait releases this lock while it sleeps, which is what lets the second handler in.
        std::unique_lock lock(m);
        ++inside;
        mostInside = std::max(mostInside, inside);
        cv.notify_all();
        // Each handler waits (bounded) until the other one is inside too.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return mostInside >= 2; });
        --inside;
        return test::echo(r);
    });
    server->start();
    std::thread a([&] { EXPECT_TRUE(ask("a").ok); });
    std::thread b([&] { EXPECT_TRUE(ask("b").ok); });
    a.join();
    b.join();
    EXPECT_EQ(mostInside, 2);
}

TEST_F(IPCSocketServerTest, ConnectionsOutliveTheServer) {
    // The gate and the flag are captured by reference and used by a handler that outlives the
    // server, so they must last until the client has been joined.
    test::Gate gate;
    std::atomic<bool> handlerEntered{false};
    auto server = makeServer([&](const IPCRequest& r) {
        handlerEntered = true;
        gate.wait();
        return test::echo(r);
    });
    server->start();
    std::optional<IPCResponse> response;
    std::thread client([&] { response = ask("late"); });
    // Makes sure the request is inside the handler before the server goes; otherwise the
    // destructor might run with nothing in progress.
    ASSERT_TRUE(eventually([&] { return handlerEntered.load(); }));
    // The handler is still held at the gate, which opens only after this line, so the server is
    // destroyed with an answer outstanding.
    server.reset();
    EXPECT_FALSE(pathExists(socket));
    gate.open();
    // The join comes before the response is read, since the client thread writes it.
    client.join();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->id, "id-late");
}

}  // namespace
}  // namespace sayloom
