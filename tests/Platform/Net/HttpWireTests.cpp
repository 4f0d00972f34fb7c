/*
 * Sends real requests through an HttpSession to a server on the loopback address, then compares
 * what that server recorded and what the caller got back. The fixture's send starts one data task,
 * blocks until its completion has run and returns the single result. Requests therefore go out one
 * at a time, which is why the last entry of server.requests() can be taken as the request just
 * sent. The tables of cases share one server and one session, so state left over from an earlier
 * row would show up in a later one.
 */
#include <gtest/gtest.h>

#include <set>

#include "LoopbackHttpServer.hpp"
#include "Net/HttpSession.hpp"
#include "NetTestTools.hpp"
#include "TempHome.hpp"

using namespace std::chrono_literals;
using namespace sayloom;
using platform::HttpBody;
using platform::HttpRequest;
using platform::HttpSession;
using test::Completions;
using test::LoopbackHttpServer;

namespace {

class HttpWireTest : public ::testing::Test {
protected:
    // Runs before each test and ties the main queue to the test's own thread. send blocks that
    // thread while it waits, so a completion delivered through the main queue could not run until
    // the wait had timed out.
    void SetUp() override { platform::MainQueue::adoptCurrentThread(); }

    /// Sends one request and gives its result once it has completed.
    platform::HttpResult send(HttpSession& session, HttpRequest request) {
        Completions completions(session);
        session.startDataTask(std::move(request), completions.slot(0));
        // EXPECT and not ASSERT, as this function returns a value and a fatal assertion needs a
        // void one. After a time-out only(0) gives an error result, so the caller still stops at
        // its check of ok().
        EXPECT_TRUE(completions.waitFor(1));
        return completions.only(0);
    }
};

// Names keep the case they were sent in, so "user-agent" and "User-Agent" count as two. A set
// hides repeats, which is why the caller also checks headerCount for each name.
std::set<std::string> headerNames(const LoopbackHttpServer::Request& request) {
    std::set<std::string> names;
    for (const auto& header : request.headers) names.insert(header.first);
    return names;
}

// ---------------------------------------------------------------------------
// What goes on the wire: the caller's headers and the session's, plus Host,
// Content-Length and Accept; never an Expect or a Content-Type of the engine's.

struct HeaderCase {
    std::string name;
    HttpRequest request;
    // The exact set of names expected, so an extra header fails the row as much as a missing one.
    std::set<std::string> names;
    // Here and for contentType, no value means that the header must be absent, not that it goes
    // unchecked.
    std::optional<std::string> contentLength{};
    // The default is the value set on the session; a row changes it when its request brings its
    // own.
    std::optional<std::string> userAgent = "Sayloom/1.0";
    std::optional<std::string> contentType{};
};

TEST_F(HttpWireTest, RequestsCarryTheirHeadersAndNoExpect) {
    const std::set<std::string> always{"Host", "Accept", "Connection", "User-Agent"};
    // Works on a copy of the common names, so one row's additions do not reach the next.
    auto with = [&](std::initializer_list<std::string> more) {
        auto names = always;
        names.insert(more);
        return names;
    };
    // Some HTTP clients announce a large body with Expect: 100-continue and wait before sending
    // it. These 2,097,152 bytes give such a client cause to do so, and the row requires that no
    // Expect appears.
    const std::string twoMiB(2 * 1024 * 1024, 'b');
    // DELETE and a POST without a body must state a length of 0, while GET and HEAD must state
    // none. The PUT body is eight visible characters plus carriage return and line feed, hence its
    // length of 10.
    const std::vector<HeaderCase> cases = {
        {.name = "GET",
         .request = {.method = "GET", .url = "/get", .headers = {{"Authorization", "Bearer k"}}},
         .names = with({"Authorization"})},
        {.name = "HEAD", .request = {.method = "HEAD", .url = "/head"}, .names = always},
        {.name = "DELETE",
         .request = {.method = "DELETE", .url = "/delete"},
         .names = with({"Content-Length"}),
         .contentLength = "0"},
        {.name = "POST without body",
         .request = {.method = "POST", .url = "/empty"},
         .names = with({"Content-Length"}),
         .contentLength = "0"},
        {.name = "POST above a mebibyte",
         .request = {.method = "POST", .url = "/big", .body = HttpBody(twoMiB)},
         .names = with({"Content-Length"}),
         .contentLength = std::to_string(twoMiB.size())},
        {.name = "PUT with the caller's content type",
         .request = {.method = "PUT",
                     .url = "/put",
                     .headers = {{"Content-Type", "multipart/form-data; boundary=B0A1"}},
                     .body = HttpBody("--B0A1--\r\n")},
         .names = with({"Content-Length", "Content-Type"}),
         .contentLength = "10",
         .contentType = "multipart/form-data; boundary=B0A1"},
        {.name = "the request's header replaces the session's",
         .request = {.method = "GET", .url = "/agent", .headers = {{"user-agent", "Other/2"}}},
         .names = {"Host", "Accept", "Connection", "user-agent"},
         .userAgent = "Other/2"},
    };

    LoopbackHttpServer server;
    auto session = HttpSession::make({.additionalHeaders = {{"Connection", "close"}, {"User-Agent", "Sayloom/1.0"}}});
    // Each row is copied because its url is changed below from a bare path to the server's full
    // address.
    for (auto row : cases) {
        SCOPED_TRACE(row.name);
        const std::string path = row.request.url;
        row.request.url = server.url(path);
        // Counted before sending, so that the check below proves exactly one request arrived: a
        // silent retry or a second connection attempt with a request would raise the count by two.
        const auto before = server.requestCount();
        const auto result = send(*session, row.request);
        ASSERT_TRUE(result.ok()) << result.error().detail();
        ASSERT_EQ(server.requestCount(), before + 1);
        const auto recorded = server.requests().back();

        // The request line holds the path alone, hence the copy of it kept before the url was
        // rewritten.
        EXPECT_EQ(recorded.requestLine(), row.request.method + " " + path + " HTTP/1.1");
        EXPECT_EQ(headerNames(recorded), row.names) << recorded.head;
        for (const auto& name : headerNames(recorded)) EXPECT_EQ(recorded.headerCount(name), 1u) << name;
        EXPECT_EQ(recorded.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        // Compares two optionals, so for the GET and HEAD rows this passes when the header is
        // missing and fails on a length of "0".
        EXPECT_EQ(recorded.header("Content-Length"), row.contentLength);
        EXPECT_EQ(recorded.header("User-Agent"), row.userAgent);
        EXPECT_EQ(recorded.header("Content-Type"), row.contentType);
        EXPECT_EQ(recorded.headerCount("Expect"), 0u);
        // A row without an expected length must have sent an empty body.
        EXPECT_EQ(recorded.body.size(), std::stoull(row.contentLength.value_or("0")));
    }
}

// ---------------------------------------------------------------------------
// A large upload arrives byte for byte, however its body is made up.

TEST_F(HttpWireTest, TwentyMegabyteBodiesArriveIntact) {
    test::TempHome home;
    std::string recording(20 * 1000 * 1000, '\0');
    // The first term alone repeats every 256 bytes; the second moves the pattern on by one every
    // 4093 bytes, so blocks that were swapped or sent twice are likely to show. Byte 4093, for
    // instance, is 52, where the first term alone would give 51.
    for (std::size_t i = 0; i < recording.size(); ++i) recording[i] = static_cast<char>((i * 7919 + i / 4093) & 0xff);
    const auto file = home.path() / "recording.m4a";
    test::writeFile(file, recording);
    const auto shared = std::make_shared<const std::string>(recording);
    const std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
    const std::string tail = "\r\n--B--\r\n";

    struct BodyCase {
        std::string name;
        HttpBody body;
        std::string expected;
    };
    // The same recording is given as memory, as shared bytes and as a file. The last two rows
    // expect identical bytes on the wire, although their middle pieces come from different
    // sources.
    const std::vector<BodyCase> cases = {
        {"bytes in memory", HttpBody(recording), recording},
        {"shared bytes between two pieces", HttpBody(head).append(shared).append(tail), head + recording + tail},
        {"a file between two pieces", HttpBody(head).appendFile(file).append(tail), head + recording + tail},
    };

    LoopbackHttpServer server(LoopbackHttpServer::Reply{.body = "{\"text\":\"ok\"}"});
    auto session = HttpSession::make({});
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto result = send(*session, {.method = "POST", .url = server.url("/upload"), .body = row.body});
        ASSERT_TRUE(result.ok()) << result.error().detail();
        EXPECT_EQ(result->body, "{\"text\":\"ok\"}");
        const auto recorded = server.requests().back();
        EXPECT_EQ(recorded.header("Content-Length"), std::to_string(row.expected.size()));
        EXPECT_EQ(recorded.headerCount("Expect"), 0u);
        // Fatal, so a body cut short is reported by its two sizes before the contents are
        // compared.
        ASSERT_EQ(recorded.body.size(), row.expected.size());
        // A plain comparison inside EXPECT_TRUE, since EXPECT_EQ would print both strings of
        // twenty megabytes on a mismatch.
        EXPECT_TRUE(recorded.body == row.expected) << "the body arrived changed";
    }
}

// ---------------------------------------------------------------------------
// Replies: any status is a reply; the final one's headers in order, its body
// as sent.

TEST_F(HttpWireTest, RepliesArriveWithStatusHeadersAndBody) {
    // Paths not named here fall through to the last reply, which echoes the target as its body.
    // The redirect from "/old" leads to "/new", which lands there too, so the body "/new" proves
    // that the redirect was followed.
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& request) {
        if (request.target == "/limited")
            return LoopbackHttpServer::Reply{.status = 429, .headers = {{"Retry-After", "7"}}, .body = "slow down"};
        if (request.target == "/empty") return LoopbackHttpServer::Reply{.status = 200};
        if (request.target == "/old")
            return LoopbackHttpServer::Reply{.status = 302, .headers = {{"Location", "/new"}}};
        // The spaces around "two" are deliberate: the table expects the value without them.
        return LoopbackHttpServer::Reply{.headers = {{"X-First", "1"}, {"X-Second", " two "}}, .body = request.target};
    });
    struct ReplyCase {
        std::string path;
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headersInOrder;
    };
    const std::vector<ReplyCase> cases = {
        {"/plain", 200, "/plain", {{"X-First", "1"}, {"X-Second", "two"}, {"Content-Length", "6"}}},
        {"/limited", 429, "slow down", {{"Retry-After", "7"}}},
        {"/empty", 200, "", {{"Content-Length", "0"}}},
        {"/old", 200, "/new", {{"X-First", "1"}}},
    };
    auto session = HttpSession::make({});
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        const auto result = send(*session, {.url = server.url(row.path)});
        ASSERT_TRUE(result.ok()) << result.error().detail();
        EXPECT_EQ(result->statusCode, row.status);
        EXPECT_EQ(result->body, row.body);
        // The expected headers appear in this order (the server adds its own after them).
        auto at = result->headers.begin();
        // Each search starts where the last match was found, so a header that comes too early is
        // not found. Once one is missing, the position stays at the end and the remaining ones
        // fail as well.
        for (const auto& expected : row.headersInOrder) {
            at = std::find(at, result->headers.end(), expected);
            EXPECT_NE(at, result->headers.end()) << expected.first;
        }
        // For "/old" this shows that the headers of the 302 were not mixed into those of the final
        // reply.
        EXPECT_EQ(result->header("location"), std::nullopt);
    }
}

// The request time-out bounds silence, not the transfer: a reply that keeps
// coming, however slowly, is never cut off by it.
TEST_F(HttpWireTest, SteadyTrickleOutlastsTheRequestTimeOut) {
    const std::string body(100, 't');
    // A hundred bytes at 20 ms each take about two seconds, twice the time-out, while each gap is
    // a fiftieth of it. A limit on the whole transfer would end this request early.
    LoopbackHttpServer server(LoopbackHttpServer::Reply{.body = body, .byteInterval = 20ms});
    auto session = HttpSession::make({.requestTimeout = 1s});
    const auto result = send(*session, {.url = server.url("/slow")});
    ASSERT_TRUE(result.ok()) << result.error().description() << " " << result.error().detail();
    EXPECT_EQ(result->body, body);
}

}  // namespace
