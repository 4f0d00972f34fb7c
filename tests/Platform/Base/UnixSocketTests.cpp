/*
 * Exercises Unix domain sockets, the waiter that watches them and the buffer they receive into,
 * with real sockets in a temporary home or as connected pairs. A server is bound, given its mode,
 * set to listen and then accepts; clients connect, send and receive. Calls with nothing to return
 * give an optional SocketError, so EXPECT_FALSE on them means success, while the others give a
 * result that holds a value or an error. Assigning an empty UnixSocket closes the one held before,
 * which is how the tests make a peer go away.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "Base/AcceptWaiter.hpp"
#include "Base/UnixSocket.hpp"
#include "TempHome.hpp"

using namespace sayloom;
using namespace sayloom::platform;
using namespace std::chrono_literals;

namespace {

using Operation = SocketError::Operation;

UnixSocket makeSocket(UnixSocket::Options options = {}) {
    auto socket = UnixSocket::create(options);
    EXPECT_TRUE(socket.ok());
    return std::move(*socket);
}

/// A socket listening at `path`, as a server holds it.
UnixSocket listenAt(const std::filesystem::path& path, int backlog = 16) {
    // Non-blocking, so that an accept with nothing pending returns at once instead of hanging the
    // test.
    auto socket = makeSocket({.nonBlocking = true});
    EXPECT_FALSE(socket.bind(path));
    EXPECT_FALSE(socket.listen(backlog));
    return socket;
}

/// A path of exactly `bytes` bytes inside `folder`.
std::filesystem::path pathOfLength(const std::filesystem::path& folder, std::size_t bytes) {
    // The one taken off is the slash: for a folder of 20 bytes and a wish for 100, the name has
    // 79, and 20 + 1 + 79 = 100. The folder must be shorter than bytes - 1, or the unsigned
    // subtraction wraps round.
    return folder / std::string(bytes - folder.native().size() - 1, 's');
}

class UnixSocketTest : public ::testing::Test {
protected:
    // A write that raised SIGPIPE would end the test program.
    void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }

    test::TempHome home;
    // Built from home, which therefore has to be declared before it.
    std::filesystem::path path = home.path() / "test.sock";
};

TEST_F(UnixSocketTest, FailuresNameTheOperationAndTheSystemsReason) {
    const auto tooLong = pathOfLength(home.path(), UnixSocket::maxPathBytes + 1);
    const auto stale = home.path() / "stale.sock";
    // The temporary socket is closed at the end of this statement, but its file remains on disk.
    makeSocket().bind(stale);  // bound, never listening, closed: as a crash leaves it
    test::writeFile(home.path() / "file", "keep");

    struct Row {
        std::string name;
        // Run later, in the loop, so the table itself does nothing. The lambdas hold the paths by
        // reference, and each makes its own socket so that no row depends on another.
        std::function<std::optional<SocketError>()> call;
        SocketError expected;
    };
    const std::vector<Row> rows = {
        {"bind a path too long for the system",
         [&] { return makeSocket().bind(tooLong); },
         {Operation::bind, ENAMETOOLONG}},
        {"bind over an existing file",
         [&] { return makeSocket().bind(home.path() / "file"); },
         {Operation::bind, EADDRINUSE}},
        {"connect to a path too long for the system",
         [&] { return makeSocket().connect(tooLong); },
         {Operation::connect, ENAMETOOLONG}},
        {"connect to nothing",
         [&] { return makeSocket().connect(home.path() / "nothing"); },
         {Operation::connect, ENOENT}},
        {"connect to a file that is no socket",
         [&] { return makeSocket().connect(home.path() / "file"); },
         {Operation::connect, ECONNREFUSED}},
        {"connect to a stale socket", [&] { return makeSocket().connect(stale); }, {Operation::connect, ECONNREFUSED}},
        {"probe a path too long for the system",
         [&] { return std::optional(UnixSocket::probeListening(tooLong).error()); },
         {Operation::connect, ENAMETOOLONG}},
        {"set the mode of a socket file that is gone",
         [&] {
             auto socket = makeSocket();
             socket.bind(path);
             // The name is removed between the bind and the mode change, so there is no file left
             // to change and the error has to be ENOENT.
             std::filesystem::remove(path);
             return std::optional(socket.setFileMode(0600).error());
         },
         {Operation::setMode, ENOENT}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty optional differs from any SocketError, so a call that unexpectedly succeeds
        // fails here too.
        EXPECT_EQ(row.call(), row.expected);
    }
    // The refused bind and connect left the ordinary file's content as it was.
    EXPECT_EQ(test::readFile(home.path() / "file"), "keep");
    EXPECT_FALSE(std::filesystem::exists(tooLong));
    EXPECT_EQ(SocketError({Operation::bind, EADDRINUSE}).description(), "bind() failed: Address already in use");
}

TEST_F(UnixSocketTest, TheLongestPathBindsWithItsModeVerifiedAndServes) {
    // Exactly the limit, where the row above it in the failure test goes one byte over: together
    // they fix the boundary.
    const auto longest = pathOfLength(home.path(), UnixSocket::maxPathBytes);
    auto server = makeSocket();
    ASSERT_FALSE(server.bind(longest));
    EXPECT_EQ(server.boundPath(), longest);
    // On success this gives the status of the socket file, which is compared below with a separate
    // look at the path.
    auto bound = server.setFileMode(0600);
    ASSERT_TRUE(bound.ok());
    auto onDisk = linkStatus(longest);  // the file under exactly the name given
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->type, FileStatus::Type::socket);
    EXPECT_EQ(onDisk->permissions, 0600u);
    // Equal type and mode could belong to another file; this shows that both statuses describe the
    // same one.
    EXPECT_TRUE(bound->isSameFile(*onDisk));
    EXPECT_EQ(bound->permissions, 0600u);
    ASSERT_FALSE(server.listen(4));

    auto client = makeSocket();
    ASSERT_FALSE(client.connect(longest));
    auto accepted = server.accept();
    ASSERT_TRUE(accepted.ok());
    EXPECT_FALSE(client.sendAll("ping"));
    char buffer[16];
    // The four bytes were sent before this call and fit the buffer, so one receive takes them
    // together.
    EXPECT_EQ(accepted->receive(buffer).value(), 4u);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(UnixSocket::probeListening(longest).value(), true);
}

TEST_F(UnixSocketTest, AProbeTellsLiveServersFromStaleOnesWithoutWaiting) {
    // A missing file is an answer, false, and not an error.
    EXPECT_EQ(UnixSocket::probeListening(path).value(), false);  // nothing there
    {
        // A backlog of 0 keeps the queue short, so that few clients are needed to fill it.
        auto server = listenAt(path, 0);
        // Fill the backlog: a blocking connect would now wait, the probe must not.
        std::vector<UnixSocket> waiting;
        for (;;) {
            auto client = makeSocket({.nonBlocking = true});
            auto error = client.connect(path);
            if (error) {
                // A full queue refuses a non-blocking client with an error that says it would
                // block. Anything else means the loop ended for the wrong reason.
                ASSERT_TRUE(error->wouldBlock()) << error->description();
                break;
            }
            waiting.push_back(std::move(client));
        }
        // A full queue is still proof of a listener, so the probe has to count "would block" as
        // true.
        EXPECT_EQ(UnixSocket::probeListening(path).value(), true);
    }
    ASSERT_TRUE(std::filesystem::exists(path));  // the server closed, its file stays: stale
    EXPECT_EQ(UnixSocket::probeListening(path).value(), false);
}

TEST_F(UnixSocketTest, AcceptTakesWhatIsPendingAsABlockingSocketAndLimitsHold) {
    auto server = listenAt(path);
    auto nothing = server.accept();
    ASSERT_FALSE(nothing.ok());
    EXPECT_TRUE(nothing.error().wouldBlock());

    auto client = makeSocket();
    ASSERT_FALSE(client.connect(path));
    auto accepted = server.accept();
    ASSERT_TRUE(accepted.ok());
    // The listener is non-blocking, yet the accepted socket must not be: its receive is meant to
    // wait, within the limits set below.
    EXPECT_EQ(::fcntl(accepted->nativeHandle(), F_GETFL) & O_NONBLOCK, 0);
    // Close-on-exec keeps the connection from leaking into a program started later.
    EXPECT_NE(::fcntl(accepted->nativeHandle(), F_GETFD) & FD_CLOEXEC, 0);

    ASSERT_FALSE(accepted->setTimeLimits({.receive = 20ms, .send = 20ms}));
    char buffer[8];
    // Nothing was sent, so the 20 ms limit ends the wait. It shows as the same "would block" that
    // a non-blocking socket gives.
    auto silent = accepted->receive(buffer);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().operation, Operation::receive);
    EXPECT_TRUE(silent.error().wouldBlock());

    client = UnixSocket();
    // Zero bytes is a success that means the peer has closed, unlike the timeout above, which is
    // an error.
    EXPECT_EQ(accepted->receive(buffer).value(), 0u);                             // end of stream
    EXPECT_EQ(accepted->sendAll("gone"), (SocketError{Operation::send, EPIPE}));  // and no SIGPIPE
}

TEST(AcceptWaiter, WakesForAConnectionAndForACancelFromAnotherThread) {
    test::TempHome home;
    auto path = home.path() / "wait.sock";
    auto server = listenAt(path);
    AcceptWaiter waiter;

    auto client = makeSocket();
    ASSERT_FALSE(client.connect(path));
    EXPECT_EQ(waiter.wait(server).value(), AcceptWaiter::Wake::connectionsPending);
    // Takes the connection out of the queue; left there, it would be a second reason for the next
    // wait to wake.
    ASSERT_TRUE(server.accept().ok());

    // Nothing pending now: only the cancel can end this wait.
    std::thread canceller([&] {
        // Gives the wait below time to begin. If the cancel came first, the result would be the
        // same, since a cancel lasts.
        std::this_thread::sleep_for(20ms);
        waiter.cancel();
    });
    EXPECT_EQ(waiter.wait(server).value(), AcceptWaiter::Wake::cancelled);
    canceller.join();
    EXPECT_TRUE(waiter.isCancelled());

    auto late = makeSocket();
    ASSERT_FALSE(late.connect(path));
    // A connection is pending here as well, so this also shows that the cancel goes before it.
    EXPECT_EQ(waiter.wait(server).value(), AcceptWaiter::Wake::cancelled);  // cancelled for good
}

TEST_F(UnixSocketTest, BothEndsKnowTheUserAtTheOtherEnd) {
    auto server = listenAt(path);
    auto client = makeSocket();
    ASSERT_FALSE(client.connect(path));
    auto accepted = server.accept();
    ASSERT_TRUE(accepted.ok());
    // Both ends live in this process, so each must report the current user.
    EXPECT_EQ(client.peerUserID().value(), currentUserID());
    EXPECT_EQ(accepted->peerUserID().value(), currentUserID());
    // An empty socket has no descriptor to ask about, which is told as EBADF.
    auto nothing = UnixSocket().peerUserID();
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error(), (SocketError{Operation::peerCredentials, EBADF}));
}

TEST_F(UnixSocketTest, ASendWithADeadlineEndsThenHoweverOftenThePeerTakesAFewBytes) {
    auto pair = UnixSocket::pair();
    ASSERT_TRUE(pair.ok());
    auto& [sender, reader] = *pair;
    // More than the buffers hold, taken a byte at a time by a peer that never
    // stops reading: only the deadline can end the send.
    const std::string bytes(8 * 1024 * 1024, 'x');
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        char c;
        while (!stop.load()) {
            // MSG_DONTWAIT keeps this thread from blocking in recv, where it would not see the
            // stop flag. When nothing is there it rests for a millisecond.
            if (::recv(reader.nativeHandle(), &c, 1, MSG_DONTWAIT) < 0) std::this_thread::sleep_for(1ms);
        }
    });
    auto start = std::chrono::steady_clock::now();
    // The deadline is a fixed moment, not a limit for each write. A limit that began again with
    // every bit of progress would not run out against this peer.
    auto error = sender.sendAll(bytes, start + 200ms);
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable ends the program.
    trickle.join();
    ASSERT_TRUE(error.has_value());
    // Running out of time has the same error number as a socket that would block.
    EXPECT_EQ(*error, (SocketError{Operation::send, EAGAIN}));
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 20s);  // without a deadline it would go on for hours

    // Within the deadline every byte goes, and a closed peer is EPIPE, not SIGPIPE.
    auto again = UnixSocket::pair();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->first.sendAll("hello", std::chrono::steady_clock::now() + 5s));
    char buffer[8];
    EXPECT_EQ(again->second.receive(buffer).value(), 5u);
    again->second = UnixSocket();
    EXPECT_EQ(again->first.sendAll("gone", std::chrono::steady_clock::now() + 5s),
              (SocketError{Operation::send, EPIPE}));
}

TEST_F(UnixSocketTest, FoldersForASocketAreMadeOwnerOnlyAndWhatIsThereIsLeftAlone) {
    // With an empty mask the system takes no permission bits away, so the 0700 found below comes
    // from createFolder itself. The mask belongs to the whole process and is put back before the
    // checks.
    const mode_t before = ::umask(0);
    auto made = UnixSocket::createFolder(home.path() / "a" / "b" / "c");
    ::umask(before);
    EXPECT_FALSE(made);
    for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(fileStatus(home.path() / folder)->permissions, 0700u);

    ::chmod((home.path() / "a").c_str(), 0755);
    // Success without a change: "a" was just set to 0755 and must not be tightened to 0700.
    EXPECT_FALSE(UnixSocket::createFolder(home.path() / "a" / "b"));  // all there already
    EXPECT_EQ(fileStatus(home.path() / "a")->permissions, 0755u);

    test::writeFile(home.path() / "file", "keep");
    EXPECT_EQ(UnixSocket::createFolder(home.path() / "file" / "sub"), (SocketError{Operation::createFolder, ENOTDIR}));
    // A file in the place of the last folder is refused just like one in the middle of the path,
    // not taken for a folder that exists.
    EXPECT_EQ(UnixSocket::createFolder(home.path() / "file"), (SocketError{Operation::createFolder, ENOTDIR}));
    EXPECT_EQ(test::readFile(home.path() / "file"), "keep");
}

TEST(AcceptWaiter, WaitsForAnyOfSeveralSocketsAndTellsWhichAreReady) {
    auto first = UnixSocket::pair();
    auto second = UnixSocket::pair();
    ASSERT_TRUE(first.ok() && second.ok());
    AcceptWaiter waiter;
    // The indexes in ready are positions in this array: 0 is the first pair's end and 1 the
    // second's.
    const UnixSocket* sockets[] = {&first->first, &second->first};

    // Running out of time is a success with nothing ready and no cancel, so callers tell it apart
    // by both fields.
    auto quiet = waiter.waitForAny(sockets, 10ms);  // nothing to read: the limit ends it
    ASSERT_TRUE(quiet.ok());
    EXPECT_FALSE(quiet->cancelled);
    EXPECT_TRUE(quiet->ready.empty());

    ASSERT_FALSE(second->second.sendAll("x"));
    auto one = waiter.waitForAny(sockets, std::nullopt);
    ASSERT_TRUE(one.ok());
    // The "x" is not received here, so the second socket stays readable and is reported again by
    // the next wait.
    EXPECT_EQ(one->ready, std::vector<std::size_t>{1});

    first->second = UnixSocket();  // an end of stream is something to read too
    auto both = waiter.waitForAny(sockets, std::nullopt);
    EXPECT_EQ(both->ready, (std::vector<std::size_t>{0, 1}));

    waiter.cancel();
    // Both sockets are still readable, but a cancel is reported alone, with no ready indexes.
    auto cancelled = waiter.waitForAny(sockets, std::nullopt);
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_TRUE(cancelled->ready.empty());
}

TEST(AcceptWaiter, RefusesAPendingConnectionWithItsSpareDescriptor) {
    test::TempHome home;
    auto path = home.path() / "wait.sock";
    auto server = listenAt(path);
    AcceptWaiter waiter;
    // False says that there was no connection to refuse, which is not an error.
    EXPECT_EQ(waiter.refusePendingConnection(server).value(), false);  // nothing pending

    auto client = makeSocket();
    ASSERT_FALSE(client.connect(path));
    EXPECT_EQ(waiter.refusePendingConnection(server).value(), true);
    char buffer[4];
    EXPECT_EQ(client.receive(buffer).value(), 0u);  // closed at once, unanswered
    // The refusal took the connection out of the queue, so accept finds none.
    EXPECT_TRUE(server.accept().error().wouldBlock());
    // The spare is there again for the next one.
    auto next = makeSocket();
    ASSERT_FALSE(next.connect(path));
    EXPECT_EQ(waiter.refusePendingConnection(server).value(), true);
}

TEST(ReceiveBuffer, GrowsInWholePagesKeepsItsBytesAndReceivesNoMoreThanItHasRoomFor) {
    auto pair = UnixSocket::pair();
    ASSERT_TRUE(pair.ok());
    ReceiveBuffer buffer;
    EXPECT_EQ(buffer.capacity(), 0u);
    ASSERT_TRUE(buffer.reserve(10));
    // The room for 10 bytes is rounded up to one page, whose size the test takes from here instead
    // of assuming it.
    const std::size_t page = buffer.capacity();
    EXPECT_GE(page, 10u);

    // Two bytes more than a page: the first receive fills the page, the second takes the "b", and
    // the "c" stays in the socket.
    const std::string sent = std::string(page, 'a') + "bc";
    ASSERT_FALSE(pair->first.sendAll(sent));
    EXPECT_EQ(pair->second.receive(buffer, 1000000).value(), page);  // no more than the room
    // One byte past the first page needs a second one. With pages of 4096 bytes, 4097 becomes
    // 8192.
    ASSERT_TRUE(buffer.reserve(page + 1));
    EXPECT_EQ(buffer.capacity(), 2 * page);
    EXPECT_EQ(pair->second.receive(buffer, 1).value(), 1u);
    EXPECT_EQ(buffer.view(), sent.substr(0, page + 1));  // kept across the growth
    // Past the allocator's part into pages of its own, and on in them.
    for (std::size_t bytes : {ReceiveBuffer::heapBytes + 1, 4 * ReceiveBuffer::heapBytes}) {
        // The two sizes lie just above heapBytes and well beyond it, so the content has to survive
        // the change of storage and a further growth after it.
        ASSERT_TRUE(buffer.reserve(bytes));
        EXPECT_GE(buffer.capacity(), bytes);
        EXPECT_EQ(buffer.view(), sent.substr(0, page + 1));
    }

    ReceiveBuffer moved = std::move(buffer);
    // The source of a move is left empty, and the bytes are counted once, in the target.
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(moved.size(), page + 1);
    moved.truncate(3);
    EXPECT_EQ(moved.view(), "aaa");
    moved.release();
    EXPECT_TRUE(moved.empty());
    // Release gives back the storage as well as the content, so capacity is 0 again, as in a new
    // buffer.
    EXPECT_EQ(moved.capacity(), 0u);
}

}  // namespace
