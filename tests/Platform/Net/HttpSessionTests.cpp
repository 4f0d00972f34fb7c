/*
 * Drives real HttpSession objects against an HTTP server in the same process, whose replies and
 * faults each test scripts. Most tests start tasks with numbered slots of a Completions object,
 * wait for the expected number of results and then read each slot, which also shows that a request
 * completed exactly once. Releasing the session is part of the method: it returns only after the
 * completions still due have run, so what is counted afterwards is final. The tests cover
 * transport failures, size limits, cancellation, the session's lifetime and use from many threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "LoopbackHttpServer.hpp"
#include "Net/HttpSession.hpp"
#include "NetTestTools.hpp"
#include "TempHome.hpp"

using namespace std::chrono_literals;
using namespace sayloom;
using platform::HttpBody;
using platform::HttpErrorCode;
using platform::HttpRequest;
using platform::HttpSession;
using platform::HttpSessionConfiguration;
using test::Completions;
using test::LoopbackHttpServer;
using Fault = LoopbackHttpServer::Fault;

namespace {

// Base of the tests here. It keeps no state, so each test makes its own server and session.
class HttpSessionTest : public ::testing::Test {
protected:
    // Runs before each test body, so the thread is registered with MainQueue before any session
    // exists.
    void SetUp() override { platform::MainQueue::adoptCurrentThread(); }
};

// A DNS label may have at most 63 characters, so a label of 70 cannot resolve whatever the network
// or its name server answers. The .invalid domain is reserved and never assigned.
std::string longHostName() { return std::string(70, 'a') + ".invalid"; }

// ---------------------------------------------------------------------------
// Transport failures: each gives its code and its fixed sentence, once, on the
// session's queue.

struct FailureCase {
    // Shown through SCOPED_TRACE, so a failed check tells which row it belongs to.
    std::string name;
    // What the server does with the request. Rows that never reach the server leave it at its
    // default.
    LoopbackHttpServer::Reply reply{};
    /// The address, given the running server.
    std::function<std::string(const LoopbackHttpServer&)> url;
    // Settings of the session, as opposed to the optional fields below, which go into the single
    // request. A row sets one or the other to show at which level a limit takes effect.
    HttpSessionConfiguration configuration{};
    std::optional<std::chrono::milliseconds> requestTimeout{};
    std::optional<std::chrono::milliseconds> resourceTimeout{};
    // An empty body makes the request a GET, any other a POST.
    HttpBody body{};
    /// False: the server stops reading after each request's head.
    bool serverReadsBodies = true;
    /// Cancels the task once the server has the request.
    bool cancelOnceReceived = false;
    // Limit for this request alone. When unset, the session's configuration decides.
    std::optional<std::uint64_t> maximumReplyBytes{};
    HttpErrorCode code;
    // Compared word for word with both description() and what(), so changing a message in the HTTP
    // layer means changing it here.
    std::string sentence;
};

// Has the signature of FailureCase::url, so rows can name it directly. Later tests call it as an
// ordinary function.
std::string atServer(const LoopbackHttpServer& server) { return server.url("/v1/thing"); }

// `count` header fields whose values are `length` bytes long.
LoopbackHttpServer::Headers manyHeaders(int count, std::size_t length) {
    // The names are numbered so that the fields stay distinct and cannot be taken for repeats of
    // one field.
    LoopbackHttpServer::Headers headers;
    for (int i = 0; i < count; ++i) headers.emplace_back("X-Field-" + std::to_string(i), std::string(length, 'v'));
    return headers;
}

// Designated initialisers must follow the order in which FailureCase declares its members, so a
// new member has to be placed with the rows in mind. The addresses are functions because the
// server's port is known only once a row's server runs.
std::vector<FailureCase> failureCases() {
    const HttpSessionConfiguration standard{};
    // The sizes and times are chosen so that one limit is hit and no other. The trickle of 400
    // bytes at 20 ms would take 8 seconds: each byte comes well within the 10 second request
    // time-out, so only the 500 ms resource time-out can end it. The 32 MiB upload is more than
    // socket buffers usually take, so it stalls when the server does not read. The 1,100 short
    // fields are many but small, while with 400 bytes each they exceed 440,000 bytes in all.
    return {
        {.name = "refused port",
         .url =
             [](const auto&) { return "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unusedPort()) + "/"; },
         .configuration = standard,
         .code = HttpErrorCode::cannotConnectToHost,
         .sentence = "Could not connect to the server."},
        {.name = "no route to the address",
         .url = [](const auto&) { return std::string("http://224.0.0.1:9/"); },
         .configuration = standard,
         .code = HttpErrorCode::notConnectedToInternet,
         .sentence = "The Internet connection appears to be offline."},
        {.name = "host name that cannot resolve",
         .url = [](const auto&) { return "http://" + longHostName() + "/"; },
         .configuration = standard,
         .code = HttpErrorCode::cannotFindHost,
         .sentence = "A server with the specified hostname could not be found."},
        {.name = "close without reply",
         .reply = {.fault = Fault::closeWithoutReply},
         .url = atServer,
         .configuration = standard,
         .code = HttpErrorCode::networkConnectionLost,
         .sentence = "The network connection was lost."},
        {.name = "close mid-body",
         .reply = {.body = std::string(1000, 'x'), .fault = Fault::closeMidBody},
         .url = atServer,
         .configuration = standard,
         .code = HttpErrorCode::networkConnectionLost,
         .sentence = "The network connection was lost."},
        {.name = "reset",
         .reply = {.fault = Fault::reset},
         .url = atServer,
         .configuration = standard,
         .code = HttpErrorCode::networkConnectionLost,
         .sentence = "The network connection was lost."},
        {.name = "stall past the session's request time-out",
         .reply = {.fault = Fault::stall},
         .url = atServer,
         .configuration = {.requestTimeout = 300ms},
         .code = HttpErrorCode::timedOut,
         .sentence = "The request timed out."},
        {.name = "stall past the request's own time-out",
         .reply = {.fault = Fault::stall},
         .url = atServer,
         .configuration = standard,
         .requestTimeout = 300ms,
         .code = HttpErrorCode::timedOut,
         .sentence = "The request timed out."},
        {.name = "upload stalled past the request time-out",
         .reply = {.fault = Fault::stall},
         .url = atServer,
         .configuration = {.requestTimeout = 500ms},
         .body = HttpBody(std::string(32 * 1024 * 1024, 'u')),
         .serverReadsBodies = false,
         .code = HttpErrorCode::timedOut,
         .sentence = "The request timed out."},
        {.name = "trickle past the resource time-out",
         .reply = {.body = std::string(400, 'x'), .byteInterval = 20ms},
         .url = atServer,
         .configuration = {.requestTimeout = 10s, .resourceTimeout = 500ms},
         .code = HttpErrorCode::timedOut,
         .sentence = "The request timed out."},
        {.name = "trickle past the request's own resource time-out",
         .reply = {.body = std::string(400, 'x'), .byteInterval = 20ms},
         .url = atServer,
         .configuration = {.requestTimeout = 10s},
         .resourceTimeout = 500ms,
         .code = HttpErrorCode::timedOut,
         .sentence = "The request timed out."},
        // Too much in the header section is too much, as in the body: never
        // a lost connection, and never an unknown error.
        {.name = "1,100 header fields",
         .reply = {.headers = manyHeaders(1100, 1)},
         .url = atServer,
         .configuration = standard,
         .code = HttpErrorCode::dataLengthExceedsMaximum,
         .sentence = "resource exceeds maximum size"},
        {.name = "1,100 header fields of 400 bytes",
         .reply = {.headers = manyHeaders(1100, 400)},
         .url = atServer,
         .configuration = standard,
         .code = HttpErrorCode::dataLengthExceedsMaximum,
         .sentence = "resource exceeds maximum size"},
        {.name = "header lines without end",
         .reply = {.fault = Fault::endlessHeaders},
         .url = atServer,
         .configuration = standard,
         .code = HttpErrorCode::dataLengthExceedsMaximum,
         .sentence = "resource exceeds maximum size"},
        {.name = "a header line of 1 MiB",
         .reply = {.headers = {{"X-Huge", std::string(1024 * 1024, 'h')}}},
         .url = atServer,
         .configuration = standard,
         .code = HttpErrorCode::dataLengthExceedsMaximum,
         .sentence = "resource exceeds maximum size"},
        {.name = "endless chunked reply past the session's limit",
         .reply = {.fault = Fault::streamForever},
         .url = atServer,
         .configuration = {.resourceTimeout = 60s, .maximumReplyBytes = 1024 * 1024},
         .code = HttpErrorCode::dataLengthExceedsMaximum,
         .sentence = "resource exceeds maximum size"},
        {.name = "100 MB announced past the request's limit",
         .reply = {.generatedBodyBytes = 100 * 1024 * 1024},
         .url = atServer,
         .configuration = {.resourceTimeout = 60s},
         .maximumReplyBytes = 512 * 1024,
         .code = HttpErrorCode::dataLengthExceedsMaximum,
         .sentence = "resource exceeds maximum size"},
        {.name = "one byte past the limit, announced",
         .reply = {.body = std::string(1001, 'x')},
         .url = atServer,
         .configuration = standard,
         .maximumReplyBytes = 1000,
         .code = HttpErrorCode::dataLengthExceedsMaximum,
         .sentence = "resource exceeds maximum size"},
        {.name = "cancel",
         .reply = {.fault = Fault::stall},
         .url = atServer,
         .configuration = standard,
         .cancelOnceReceived = true,
         .code = HttpErrorCode::cancelled,
         .sentence = "cancelled"},
        {.name = "https to a plain server",
         .url = [](const auto& server) { return "https://127.0.0.1:" + std::to_string(server.port()) + "/"; },
         .configuration = standard,
         .code = HttpErrorCode::secureConnectionFailed,
         .sentence = "An SSL error has occurred and a secure connection to the server cannot be made."},
        {.name = "address without host",
         .url = [](const auto&) { return std::string("http://"); },
         .configuration = standard,
         .code = HttpErrorCode::badURL,
         .sentence = "bad URL"},
        {.name = "scheme other than http",
         .url = [](const auto& server) { return "ftp://127.0.0.1:" + std::to_string(server.port()) + "/"; },
         .configuration = standard,
         .code = HttpErrorCode::unsupportedURL,
         .sentence = "unsupported URL"},
        {.name = "body file missing",
         .url = atServer,
         .configuration = standard,
         .body = HttpBody::fromFile("/nonexistent/recording.m4a"),
         .code = HttpErrorCode::unknown,
         .sentence = "unknown error"},
    };
}

TEST_F(HttpSessionTest, EachTransportFailureGivesItsCodeAndSentenceOnce) {
    // Each row gets a fresh server and session, so no connection or time-out carries over from the
    // row before.
    for (const auto& row : failureCases()) {
        SCOPED_TRACE(row.name);
        // The handler owns a copy of the reply and gives the same one however often it is asked.
        LoopbackHttpServer server([reply = row.reply](const auto&) { return reply; },
                                  {.readsBodies = row.serverReadsBodies});
        auto session = HttpSession::make(row.configuration);
        Completions completions(*session);
        HttpRequest request{.method = row.body.empty() ? "GET" : "POST",
                            .url = row.url(server),
                            .body = row.body,
                            .timeout = row.requestTimeout,
                            .resourceTimeout = row.resourceTimeout,
                            .maximumReplyBytes = row.maximumReplyBytes};
        auto task = session->startDataTask(std::move(request), completions.slot(0));
        if (row.cancelOnceReceived) {
            // Waiting for the server first makes sure that the cancellation meets a request in
            // flight, not one that was never sent.
            ASSERT_TRUE(server.waitForRequests(1));
            task->cancel();
        }
        ASSERT_TRUE(completions.waitFor(1));
        task->cancel();   // too late: changes nothing
        session.reset();  // every completion still due has run once this returns

        // Read only after the session is gone, so a second completion caused by the late cancel
        // would be seen here.
        const auto result = completions.only(0);
        ASSERT_FALSE(result.ok()) << "status " << result.value().statusCode;
        EXPECT_EQ(result.error().code(), row.code) << result.error().detail();
        // The enumerator's number is part of what callers see, so the raw code has to equal it.
        EXPECT_EQ(result.error().rawCode(), static_cast<int>(row.code));
        EXPECT_EQ(result.error().description(), row.sentence);
        EXPECT_STREQ(result.error().what(), row.sentence.c_str());
        // A refusal for size says so in its detail, which the log shows.
        if (row.code == HttpErrorCode::dataLengthExceedsMaximum)
            EXPECT_TRUE(result.error().detail().starts_with("the server sent too much: ")) << result.error().detail();
    }
}

// A caller that needs only the status has it as soon as the header section
// is in, whatever the body would be, and the connection closes then.
TEST_F(HttpSessionTest, AHeadOnlyRequestEndsWithTheStatusAndClosesItsConnection) {
    struct Row {
        std::string name;
        LoopbackHttpServer::Reply reply;
        int status;
    };
    // The request below carries a 64 KiB limit, which several of these bodies exceed. The rows
    // must still succeed, since a body that is not wanted must not count against the limit.
    const std::vector<Row> rows = {
        {"200 with 100 KB past a 64 KiB limit", {.body = std::string(100 * 1024, 'x')}, 200},
        {"200 announcing 100 MB", {.generatedBodyBytes = 100 * 1024 * 1024}, 200},
        {"200 whose body never ends", {.fault = Fault::streamForever}, 200},
        {"200 whose body trickles a byte a second", {.body = std::string(60, 'x'), .byteInterval = 1s}, 200},
        {"404 with a body", {.status = 404, .body = "not here"}, 404},
        {"503", {.status = 503, .body = "down"}, 503},
        {"a redirect, not followed", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, 302},
        {"an empty 204", {.status = 204}, 204},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackHttpServer server(row.reply);
        auto session = HttpSession::make({});
        Completions completions(*session);
        // Both options are set at once on purpose: headOnly has to end the request before the size
        // limit can turn it into an error.
        session->startDataTask({.url = atServer(server), .maximumReplyBytes = 64 * 1024, .headOnly = true},
                               completions.slot(0));
        // The endless body would never let this return if the session waited for the end of the
        // reply.
        ASSERT_TRUE(completions.waitFor(1));
        const auto result = completions.only(0);
        ASSERT_TRUE(result.ok()) << result.error().description() << " (" << result.error().detail() << ")";
        EXPECT_EQ(result->statusCode, row.status);
        // Bytes of the body that arrived together with the headers must not reach the caller
        // either.
        EXPECT_TRUE(result->body.empty());
        EXPECT_EQ(server.requestCount(), 1u) << "no redirect followed";
        // A safety net, not a measurement: the trickle alone would take a minute.
        EXPECT_TRUE(server.waitForClosedConnections(1, 20s));
    }
}

// The peak resident size of this process so far, in MiB.
long peakResidentMiB() {
    // Linux only: the kernel lists the high-water mark of resident memory as VmHWM, in kB. Where
    // the file or the line is missing the function returns -1, which affects just the printed
    // figures.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

// Looks at the server's side of a refused reply: the error alone would not show whether the client
// went on downloading in the background.
TEST_F(HttpSessionTest, AReplyPastItsLimitEndsThereAndItsConnectionCloses) {
    struct Row {
        std::string name;
        LoopbackHttpServer::Reply reply;
        // Sent as the request's maximumReplyBytes and later looked for in the error's detail.
        std::uint64_t limit;
    };
    const std::vector<Row> rows = {
        {"a chunked reply that never ends", {.fault = Fault::streamForever}, 512 * 1024},
        {"100 MB with its length", {.generatedBodyBytes = 100 * 1024 * 1024}, 512 * 1024},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackHttpServer server(row.reply);
        // A safety net only: before the limit existed the stream ran until this.
        auto session = HttpSession::make({.resourceTimeout = 120s});
        Completions completions(*session);
        // Measured for the printed line only. No check depends on it, so a slow machine does not
        // fail the test.
        const auto started = std::chrono::steady_clock::now();
        session->startDataTask({.url = atServer(server), .maximumReplyBytes = row.limit}, completions.slot(0));
        ASSERT_TRUE(completions.waitFor(1));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const auto result = completions.only(0);
        ASSERT_FALSE(result.ok()) << "status " << result.value().statusCode;
        EXPECT_EQ(result.error().code(), HttpErrorCode::dataLengthExceedsMaximum) << result.error().detail();
        EXPECT_EQ(result.error().description(), "resource exceeds maximum size");
        // The detail has to name the limit that applied in plain digits, here 524288 for 512 *
        // 1024.
        EXPECT_NE(result.error().detail().find(std::to_string(row.limit)), std::string::npos)
            << result.error().detail();
        // The client closed the connection: the server's side of it ends.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The server notices the closed connection only when a later write fails, so this polls
        // instead of checking once. The deadline keeps a connection that never closes from hanging
        // the test.
        while (server.generatorsRunning() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(server.generatorsRunning(), 0u);
        // Taken after the generators have stopped, when the count no longer grows.
        const auto sent = server.generatedBytesSent();
        // What the socket buffers hold on the way, never the whole reply.
        EXPECT_LT(sent, 64u * 1024 * 1024);
        // Peak memory belongs to the whole process and never falls, so it includes what earlier
        // tests in the same run used.
        std::printf("[ figures  ] %s: error after %lld ms, %llu bytes sent by the server, peak resident %ld MiB\n",
                    row.name.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                    static_cast<unsigned long long>(sent), peakResidentMiB());
    }
}

// The limit is inclusive: 1000 bytes pass a limit of 1000, while the failure table has 1001 bytes
// refused by the same limit.
TEST_F(HttpSessionTest, AReplyAsLongAsItsLimitArrivesWhole) {
    LoopbackHttpServer server(LoopbackHttpServer::Reply{.body = std::string(1000, 'x')});
    auto session = HttpSession::make({});
    Completions completions(*session);
    session->startDataTask({.url = atServer(server), .maximumReplyBytes = 1000}, completions.slot(0));
    ASSERT_TRUE(completions.waitFor(1));
    const auto result = completions.only(0);
    ASSERT_TRUE(result.ok()) << result.error().detail();
    EXPECT_EQ(result->body, std::string(1000, 'x'));
}

// Invalidation must answer each task, the late one included, through its completion. A request
// that is dropped silently would leave its caller waiting.
TEST_F(HttpSessionTest, InvalidatingCancelsRunningRequestsAndRefusesLaterOnes) {
    LoopbackHttpServer server(LoopbackHttpServer::Reply{.fault = Fault::stall});
    auto session = HttpSession::make({});
    Completions completions(*session);
    for (std::size_t i = 0; i < 3; ++i) session->startDataTask({.url = server.url("/stalled")}, completions.slot(i));
    // All three must have reached the server before the invalidation, or the final count of 3
    // would depend on timing.
    ASSERT_TRUE(server.waitForRequests(3));

    session->invalidateAndCancel();
    // The second call shows that invalidating again is harmless and completes no task twice.
    session->invalidateAndCancel();
    // Starting a task on an invalidated session is allowed. It ends as cancelled in slot 3 without
    // reaching the server.
    session->startDataTask({.url = server.url("/later")}, completions.slot(3));
    ASSERT_TRUE(completions.waitFor(4));
    // Lets any surplus completion run before the slots are read.
    session.reset();

    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto result = completions.only(i);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code(), HttpErrorCode::cancelled);
    }
    EXPECT_EQ(server.requestCount(), 3u) << "the request after the invalidation was sent";
}

// Unlike the test before, nothing cancels explicitly here: giving up the session is the only
// signal.
TEST_F(HttpSessionTest, ReleasingTheSessionCancelsWhatStillRuns) {
    LoopbackHttpServer server(LoopbackHttpServer::Reply{.fault = Fault::stall});
    auto session = HttpSession::make({});
    Completions completions(*session);
    session->startDataTask({.url = server.url("/stalled")}, completions.slot(0));
    ASSERT_TRUE(server.waitForRequests(1));
    session.reset();

    // There is no waitFor on purpose. The completion must have run by the time reset() returned,
    // so the entry has to be there already.
    ASSERT_EQ(completions.entries().size(), 1u);
    const auto result = completions.only(0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), HttpErrorCode::cancelled);
}

// A completion may hold the last reference to its session, as a client that
// renews its session from a reply does; the session then goes from its own
// callback queue.
TEST_F(HttpSessionTest, ACompletionMayReleaseTheLastHoldOnItsSession) {
    LoopbackHttpServer server(LoopbackHttpServer::Reply{.body = "done"});
    auto session = HttpSession::make({});
    // The completion refers to these three locals, so the test must not return before it has run.
    // The wait at the end sees to that.
    std::mutex mutex;
    std::condition_variable released;
    std::optional<std::string> body;
    // The pointer is taken first because the capture below moves the session out, which leaves
    // `session` empty. From then on the completion alone keeps the session alive.
    auto* raw = session.get();
    raw->startDataTask({.url = server.url("/last")},
                       [&, held = std::move(session)](platform::HttpResult result) mutable {
                           // Destroys the session from within its own callback. If the destructor
                           // waited for that callback to end, it would block here, `body` would
                           // stay unset and the wait below would run out.
                           held.reset();
                           // Held until after notify_all, so the test cannot wake up and destroy
                           // the condition variable while it is still being notified.
                           std::lock_guard lock(mutex);
                           body = result.ok() ? result->body : result.error().description();
                           released.notify_all();
                       });
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so a completion that ran before this point is not
    // missed.
    ASSERT_TRUE(released.wait_for(lock, 60s, [&] { return body.has_value(); }));
    EXPECT_EQ(body, "done");
}

// ---------------------------------------------------------------------------
// Many callers at once.

TEST_F(HttpSessionTest, RequestsFromManyThreadsEachGetTheirOwnReplyOnce) {
    // 8 threads with 25 requests each make 200 requests with indices 0 to 199.
    constexpr std::size_t threads = 8;
    constexpr std::size_t perThread = 25;
    // The reply repeats the request's target in a header and in the body, so a reply handed to the
    // wrong caller shows in both.
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& request) {
        return LoopbackHttpServer::Reply{.headers = {{"X-Target", request.target}},
                                         .body = "reply to " + request.target};
    });
    auto session = HttpSession::make({});
    Completions completions(*session);

    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (std::size_t i = 0; i < perThread; ++i) {
                // Gives each request an index of its own: thread 3 with i = 4 gets 3 * 25 + 4 =
                // 79. The index names both the address and the slot, which ties a result to its
                // request.
                const std::size_t index = t * perThread + i;
                session->startDataTask({.url = server.url("/request/" + std::to_string(index))},
                                       completions.slot(index));
            }
        });
    }
    // After the joins all requests have been started and nothing else touches the session, so it
    // can be released below.
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(completions.waitFor(threads * perThread));
    session.reset();

    // An exact count, so a completion that ran twice is noticed as surely as one that is missing.
    ASSERT_EQ(completions.entries().size(), threads * perThread);
    for (std::size_t index = 0; index < threads * perThread; ++index) {
        SCOPED_TRACE(index);
        const auto result = completions.only(index);
        ASSERT_TRUE(result.ok()) << result.error().detail();
        EXPECT_EQ(result->statusCode, 200);
        EXPECT_EQ(result->body, "reply to /request/" + std::to_string(index));
        // The server sends the field as X-Target and the lookup uses lower case, because HTTP
        // field names do not depend on case.
        EXPECT_EQ(result->header("x-target"), "/request/" + std::to_string(index));
    }
    // Equal counts on the server's side show that no request was sent a second time.
    EXPECT_EQ(server.requestCount(), threads * perThread);
}

}  // namespace
