// The makers' cloud API on the wire: the multipart request byte for byte as a
// loopback server receives it, the judgement of every kind of reply, the
// mapping of transport failures, and the texts and flags of the errors.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Cloud/CloudAPIError.hpp"
#include "Cloud/SayloomCloudAPI.hpp"
#include "GroqTestSupport.hpp"
#include "LoopbackHttpServer.hpp"
#include "Net/HttpError.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::LoopbackHttpServer;
using Code = CloudAPIError::Code;

/// Audio bytes that hold what a careless body builder would trip over: CR LF,
/// a line that looks like a boundary, and a NUL.
std::string cloudWireAudio() {
    // The fake delimiter line shares its opening with the real boundaries used below, so only a
    // comparison of the full boundary can tell them apart.
    std::string bytes = "ftypM4A \r\n--Sayloom-fake\r\n";
    bytes.push_back('\0');
    // 37 is odd, so the values run through all 256 bytes before repeating; 4099 bytes are 16 such
    // rounds and 3 bytes more.
    for (int i = 0; i < 4099; ++i) bytes.push_back(static_cast<char>(i * 37 % 256));
    return bytes;
}

/// The body as the wire format lays it out, rebuilt independently of the client.
std::string cloudWireBody(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& fileName, const std::string& contentType, const std::string& audio) {
    // The fields come as a vector of pairs, not a map, because their order is part of the byte
    // comparison.
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    // The file part goes last. The CR LF after the audio belongs to the closing delimiter, not to
    // the audio, and the two dashes after the final boundary end the body.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
            "\"\r\nContent-Type: " + contentType + "\r\n\r\n" + audio + "\r\n--" + boundary + "--\r\n";
    return body;
}

// Builds clients that share the base fixture's scheduler and defaults, so that neither real time
// nor stored settings of the machine come into these tests.
class CloudAPIWireFormatTest : public test::GroqClientTest {
protected:
    // No token provider is set here: the tests that use this client put the token into the request
    // options and send the request through the transport themselves.
    std::shared_ptr<SayloomCloudAPI> wireClient(const std::string& baseURL) {
        return SayloomCloudAPI::make({.baseURL = baseURL, .scheduler = &scheduler_, .userDefaults = defaults_.get()});
    }
};

// Builds each request with a known boundary, sends it through the default transport and compares
// the received body with one laid out by cloudWireBody. Calling the transport directly leaves
// retries and reply decoding out of the picture.
TEST_F(CloudAPIWireFormatTest, TheServiceReceivesEachBodyExactlyAsTheFormatLaysItOut) {
    const std::string audio = cloudWireAudio();
    // At 900 characters this is four over the 896 named in the row that uses it. That row expects
    // no prompt field at all, although "short" follows and would fit alone: the long term ends the
    // list instead of being skipped.
    const std::string longTerm(900, 'x');
    struct Row {
        std::string name;
        std::string chunk;
        SayloomCloudAPI::MultipartRequestOptions options;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string fileName, contentType;
    };
    // Between them the rows fix the field rules. A speed is written with at most one decimal and
    // no trailing zero: 1.0 gives "1", 1.5 gives "1.5", 1.234 gives "1.2". Preset and speed fall
    // back to "balanced" and "1" when unset, as the last row shows for both. The grammar and
    // prompt fields are left out, not sent empty or false, when they do not apply. The upload name
    // is "audio" plus the chosen type's extension, never the chunk's own name.
    const std::vector<Row> rows{
        {"speed 1, no grammar, no terms",
         "take.m4a",
         {.sourceSpeed = 1.0f, .bearerToken = "t"},
         {{"preset", "balanced"}, {"sourceSpeed", "1"}, {"language", "en"}},
         "audio.m4a",
         "audio/mp4"},
        {"speed 1.5, grammar, fitting terms, M4A in capitals",
         "TAKE.M4A",
         {.preset = CloudPreset::maxAccuracy,
          .sourceSpeed = 1.5f,
          .bearerToken = "t",
          .keywords = {"Sayloom", "Tollivar"},
          .improveGrammar = true},
         {{"preset", "max_accuracy"},
          {"sourceSpeed", "1.5"},
          {"language", "en"},
          {"improveGrammar", "true"},
          {"prompt", "Sayloom, Tollivar"}},
         "audio.m4a",
         "audio/mp4"},
        {"speed 1.234, no term fits 896 characters, WAV chunk",
         "cloud-1.wav",
         {.sourceSpeed = 1.234f, .bearerToken = "t", .keywords = {longTerm, "short"}},
         {{"preset", "balanced"}, {"sourceSpeed", "1.2"}, {"language", "en"}},
         "audio.wav",
         "audio/wav"},
        {"mp4 goes as M4A, grammar without terms",
         "clip.mp4",
         {.sourceSpeed = 2.4f, .bearerToken = "t", .improveGrammar = true},
         {{"preset", "balanced"}, {"sourceSpeed", "2.4"}, {"language", "en"}, {"improveGrammar", "true"}},
         "audio.m4a",
         "audio/mp4"},
        {"any other extension goes as WAV",
         "take.caf",
         {.bearerToken = "t"},
         {{"preset", "balanced"}, {"sourceSpeed", "1"}, {"language", "en"}},
         "audio.wav",
         "audio/wav"},
    };
    // One server takes all the rows, so its request count grows by one with each of them.
    LoopbackHttpServer server(LoopbackHttpServer::Reply{.body = R"({"text":"ok"})"});
    auto api = wireClient(server.url(""));
    const auto transport = SayloomCloudAPI::defaultTransport(nullptr);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const fs::path chunk = home_.path() / "chunks" / row.chunk;
        test::writeFile(chunk, audio);
        // A boundary passed in, and different for each row, lets the expected body be rebuilt
        // exactly and keeps one row's request from passing for another's.
        const std::string boundary = "Sayloom-TEST-" + std::to_string(i);
        const auto response = transport(api->makeMultipartRequest(chunk, row.options, boundary));
        EXPECT_EQ(response.statusCode, 200);
        // Stops the test if nothing new arrived; otherwise back() would give the previous row's
        // request, or be called on an empty list in the first row.
        ASSERT_EQ(server.requestCount(), i + 1);
        const auto request = server.requests().back();
        EXPECT_EQ(request.body, cloudWireBody(boundary, row.fields, row.fileName, row.contentType, audio));
        EXPECT_EQ(request.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    }
}

// The base path is given with a trailing slash, and the request line must still hold a single
// slash before "v1".
TEST_F(CloudAPIWireFormatTest, TheFourHeadersGoInTheirOrderToTheEndpointUnderTheBasePath) {
    LoopbackHttpServer server(LoopbackHttpServer::Reply{.body = R"({"text":"ok"})"});
    auto api = wireClient(server.url("/base/"));
    const fs::path chunk = home_.path() / "chunks" / "take.m4a";
    test::writeFile(chunk, cloudWireAudio());
    const auto request = api->makeMultipartRequest(chunk, {.bearerToken = "abc.def"}, "Sayloom-B");
    // The time limit never appears on the wire, so it is checked on the request before sending.
    EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    // The response is dropped on purpose: this test looks only at what the server recorded.
    SayloomCloudAPI::defaultTransport(nullptr)(request);

    // front() below needs at least one recorded request, hence the fatal check.
    ASSERT_EQ(server.requestCount(), 1u);
    const auto received = server.requests().front();
    EXPECT_EQ(received.requestLine(), "POST /base/v1/transcribe HTTP/1.1");
    // The transport's own Host and Content-Length may sit among ours; nothing else may.
    std::vector<std::pair<std::string, std::string>> ours;
    // The headers are copied in the order of arrival. One that the transport added by itself, such
    // as Accept-Encoding, would stay in the list and fail the comparison.
    for (const auto& [name, value] : received.headers)
        if (name != "Host" && name != "Content-Length") ours.emplace_back(name, value);
    // Vectors compare element by element, so a changed order fails just as a changed value does.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Authorization", "Bearer abc.def"},
        {"Content-Type", "multipart/form-data; boundary=Sayloom-B"},
        {"Accept", "application/json"},
        {"User-Agent", "Sayloom/2.0"},
    };
    EXPECT_EQ(ours, expected);
}

// Goes through the full sending path with three retries allowed, to show that an unreadable file
// is reported as such and that no request is made on any attempt.
TEST_F(CloudAPIWireFormatTest, AChunkThatCannotBeSentFailsBeforeAnythingGoesOut) {
    struct Row {
        std::string name;
        std::optional<std::string> bytes;  // nothing: no file at all
        std::string description;
    };
    // The two rows differ in the optional: an empty string writes a file of zero bytes, while
    // nullopt leaves the path without a file. The second description ends with the system's own
    // text for a missing file.
    const std::vector<Row> rows{
        {"empty", std::string(), "Audio file could not be read for upload: Audio file is empty."},
        {"missing", std::nullopt, "Audio file could not be read for upload: No such file or directory"},
    };
    LoopbackHttpServer server;
    // A token is available both from the provider and in the options below, so a missing token
    // cannot be what stops the call.
    auto api = SayloomCloudAPI::make({.baseURL = server.url(""),
                                      .bearerTokenProvider = [] { return std::string("token"); },
                                      .scheduler = &scheduler_,
                                      .userDefaults = defaults_.get()});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path chunk = home_.path() / "chunks" / (row.name + ".wav");
        if (row.bytes) test::writeFile(chunk, *row.bytes);
        try {
            api->sendChunkWithRetries(chunk, {.bearerToken = "token"}, 3);
            // Reached only if the call returns. An exception of another type is not caught here
            // and fails the test by itself.
            ADD_FAILURE() << "no error";
        } catch (const CloudAPIError& error) {
            EXPECT_EQ(error.code(), Code::invalidAudioFile);
            EXPECT_EQ(error.description(), row.description);
        }
    }
    // Checked once after both rows, since they share the server.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(CloudAPIWireFormatTest, AcceptedRepliesDecodeTheirTextPresetAndDuration) {
    struct Row {
        int status;
        std::string body;
        CloudTranscriptionResponse expected;
    };
    // 201 and 299 are accepted like 200. Unknown keys such as "model" are ignored, spaces around
    // the text are kept, an empty text is still a valid reply, and the whole number 3 decodes to
    // 3.0.
    const std::vector<Row> rows{
        {200, R"({"text":"only text"})", {.text = "only text"}},
        {201,
         R"({"text":" spaced ","preset":"max_accuracy","durationSeconds":12.5,"model":"x","extra":[1]})",
         {.text = " spaced ", .preset = CloudPreset::maxAccuracy, .durationSeconds = 12.5}},
        {299,
         R"({"text":"","preset":"balanced","durationSeconds":3})",
         {.text = "", .preset = CloudPreset::balanced, .durationSeconds = 3.0}},
        {200,
         R"({"text":"nulls count as absent","preset":null,"durationSeconds":null})",
         {.text = "nulls count as absent"}},
    };
    // Taken once before the loop, so the check at the end covers every row: an accepted reply
    // writes no log line.
    const auto mark = logMark();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        EXPECT_EQ(SayloomCloudAPI::handleResponse({.statusCode = row.status, .body = row.body}), row.expected);
        // The reply types write the same keys back.
        EXPECT_EQ(CloudTranscriptionResponse::decode(row.expected.encoded()), row.expected);
    }
    EXPECT_TRUE(logSince(mark).empty());
}

// One refused or unreadable reply and everything expected of its error. The message is the bare
// reason; the description is what a user reads, and for server errors it puts the status in front
// of that reason.
struct CloudReplyRow {
    std::string name;
    int status;
    std::string body;
    // Left empty, no Retry-After header is added to the response.
    std::optional<std::string> retryAfterHeader;
    Code code;
    std::string message;
    // In seconds; empty means that the error must carry no delay, which is not the same as a delay
    // of zero.
    std::optional<double> retryAfter;
    bool fallbackAllowed;
    std::string description;
    test::LogLine logLine;
};

// Feeds replies straight to handleResponse, without a server, so that statuses and header values
// can be chosen freely.
TEST_F(CloudAPIWireFormatTest, EachReplyBecomesItsErrorWithItsFlagsAndLogLine) {
    // Shared by the four replies with status 200 that cannot be decoded; they end in the same
    // error, whatever was wrong with the body.
    const std::string unreadable = "Sayloom Cloud returned an unreadable response.";
    const test::LogLine decodingFailed{"ERROR", "Cloud response JSON decoding failed"};
    // The reason is the payload's message, then its error, then a phrase for the status: the 401
    // row has both and shows "Sign in again", the 500 row has only an error. A status without a
    // phrase of its own gets the general one for its hundred, as 499 and 599 do. For the delay, 30
    // in the body beats 60 in the header, 1.5 keeps its fraction, and a date gives no delay. The
    // fallback stays allowed unless a valid payload refuses it.
    const std::vector<CloudReplyRow> rows{
        {"200 without text",
         200,
         R"({"preset":"balanced"})",
         {},
         Code::invalidResponse,
         "",
         {},
         true,
         unreadable,
         decodingFailed},
        {"200 with an unknown preset",
         200,
         R"({"text":"x","preset":"fast"})",
         {},
         Code::invalidResponse,
         "",
         {},
         true,
         unreadable,
         decodingFailed},
        {"200 with text of the wrong type",
         200,
         R"({"text":5})",
         {},
         Code::invalidResponse,
         "",
         {},
         true,
         unreadable,
         decodingFailed},
        {"200 that is no JSON", 200, "<html>", {}, Code::invalidResponse, "", {}, true, unreadable, decodingFailed},
        {"429 body wins over the header",
         429,
         R"({"retryAfterSeconds":30})",
         "60",
         Code::rateLimited,
         "too many requests",
         30.0,
         true,
         "too many requests",
         {"WARN", "Cloud returned HTTP 429; fallbackAllowed=true"}},
        {"429 header alone",
         429,
         "",
         "60",
         Code::rateLimited,
         "too many requests",
         60.0,
         true,
         "too many requests",
         {"WARN", "Cloud returned HTTP 429; fallbackAllowed=true"}},
        {"429 with neither",
         429,
         "",
         {},
         Code::rateLimited,
         "too many requests",
         {},
         true,
         "too many requests",
         {"WARN", "Cloud returned HTTP 429; fallbackAllowed=true"}},
        {"429 with a date header",
         429,
         "",
         "Wed, 21 Oct 2026 07:28:00 GMT",
         Code::rateLimited,
         "too many requests",
         {},
         true,
         "too many requests",
         {"WARN", "Cloud returned HTTP 429; fallbackAllowed=true"}},
        {"429 refusing the fallback",
         429,
         R"({"message":"Quota used up","fallbackAllowed":false})",
         "1.5",
         Code::rateLimited,
         "Quota used up",
         1.5,
         false,
         "Quota used up",
         {"WARN", "Cloud returned HTTP 429; fallbackAllowed=false"}},
        {"403 refusing the fallback",
         403,
         R"({"fallbackAllowed":false})",
         {},
         Code::unauthorized,
         "forbidden",
         {},
         false,
         "forbidden",
         {"WARN", "Cloud returned HTTP 403 unauthorized"}},
        {"401 message before error",
         401,
         R"({"error":"expired","message":"Sign in again","code":"E1"})",
         {},
         Code::unauthorized,
         "Sign in again",
         {},
         true,
         "Sign in again",
         {"WARN", "Cloud returned HTTP 401 unauthorized"}},
        {"500 with only an error",
         500,
         R"({"error":"Model crashed"})",
         {},
         Code::serverError,
         "Model crashed",
         {},
         true,
         "Sayloom Cloud returned HTTP 500: Model crashed",
         {"ERROR", "Cloud returned HTTP 500"}},
        {"a flag of the wrong type voids the payload",
         502,
         R"({"fallbackAllowed":"no","message":"ignored"})",
         {},
         Code::serverError,
         "bad gateway",
         {},
         true,
         "Sayloom Cloud returned HTTP 502: bad gateway",
         {"ERROR", "Cloud returned HTTP 502"}},
        {"no object",
         503,
         "[1,2]",
         {},
         Code::serverError,
         "service unavailable",
         {},
         true,
         "Sayloom Cloud returned HTTP 503: service unavailable",
         {"ERROR", "Cloud returned HTTP 503"}},
        {"an unknown client status",
         499,
         "",
         {},
         Code::serverError,
         "client error",
         {},
         true,
         "Sayloom Cloud returned HTTP 499: client error",
         {"ERROR", "Cloud returned HTTP 499"}},
        {"an unknown server status",
         599,
         "",
         {},
         Code::serverError,
         "server error",
         {},
         true,
         "Sayloom Cloud returned HTTP 599: server error",
         {"ERROR", "Cloud returned HTTP 599"}},
        {"a redirect that was not followed",
         304,
         "",
         {},
         Code::serverError,
         "not modified",
         {},
         true,
         "Sayloom Cloud returned HTTP 304: not modified",
         {"ERROR", "Cloud returned HTTP 304"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::HttpResponse response{.statusCode = row.status, .body = row.body};
        if (row.retryAfterHeader) response.headers.emplace_back("Retry-After", *row.retryAfterHeader);
        // Taken anew for each row, so that the log comparison sees only this reply's line.
        const auto mark = logMark();
        try {
            SayloomCloudAPI::handleResponse(response);
            ADD_FAILURE() << "accepted";
        } catch (const CloudAPIError& error) {
            EXPECT_EQ(error.code(), row.code);
            EXPECT_EQ(error.message(), row.message);
            // Fatal, because the delay is dereferenced below and must exist whenever the row
            // expects one.
            ASSERT_EQ(error.retryAfter().has_value(), row.retryAfter.has_value());
            if (row.retryAfter) {
                EXPECT_DOUBLE_EQ(error.retryAfter()->count(), *row.retryAfter);
            }
            EXPECT_EQ(error.fallbackAllowed(), row.fallbackAllowed);
            // A reply arrived, so the service was reached, whatever its status.
            EXPECT_FALSE(error.isOffline());
            EXPECT_EQ(error.description(), row.description);
            EXPECT_STREQ(error.what(), row.description.c_str());
            // Comparing with a list of one entry also fails on a second line, not only on a
            // missing or different one.
            EXPECT_EQ(logSince(mark), std::vector<test::LogLine>{row.logLine});
        }
    }
}

// Passes each failure to mapNetworkError directly and checks the error, its flags and the one log
// line it writes.
TEST_F(CloudAPIWireFormatTest, TransportFailuresAreNetworkErrorsOfflineOnlyForTheUnreachableCodes) {
    using platform::HttpError;
    using platform::HttpErrorCode;
    struct Row {
        std::string name;
        // Held by pointer to keep the derived type: a std::exception stored by value would be
        // sliced, and the error code with it lost.
        std::shared_ptr<std::exception> error;
        bool offline;
    };
    // A lost connection counts as offline, but a time-out does not. The last row is no HttpError
    // at all and still becomes a network error, with its own text and offline false.
    const std::vector<Row> rows{
        {"refused", std::make_shared<HttpError>(HttpErrorCode::cannotConnectToHost), true},
        {"no network", std::make_shared<HttpError>(HttpErrorCode::notConnectedToInternet), true},
        {"host not found", std::make_shared<HttpError>(HttpErrorCode::cannotFindHost), true},
        {"connection lost", std::make_shared<HttpError>(HttpErrorCode::networkConnectionLost), true},
        {"timed out", std::make_shared<HttpError>(HttpErrorCode::timedOut, "engine detail"), false},
        {"TLS", std::make_shared<HttpError>(HttpErrorCode::secureConnectionFailed), false},
        {"cancelled", std::make_shared<HttpError>(HttpErrorCode::cancelled), false},
        {"another domain", std::make_shared<std::runtime_error>("disk on fire"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The expected sentence is taken from the exception, so the description and the log line
        // are held to the same words without repeating them here.
        const std::string sentence = row.error->what();
        const auto mark = logMark();
        const CloudAPIError mapped = SayloomCloudAPI::mapNetworkError(*row.error);
        // The last argument is the fallback flag: every transport failure leaves the fallback
        // allowed, even one that is not offline.
        EXPECT_EQ(mapped, CloudAPIError::networkError(sentence, row.offline, true));
        EXPECT_EQ(mapped.code(), Code::networkError);
        EXPECT_EQ(mapped.isOffline(), row.offline);
        EXPECT_TRUE(mapped.fallbackAllowed());
        EXPECT_EQ(mapped.description(), "Sayloom Cloud unavailable: " + sentence);
        const test::LogLine line{
            "WARN", std::string("Cloud network error (offline=") + (row.offline ? "true" : "false") + "): " + sentence};
        EXPECT_EQ(logSince(mark), std::vector<test::LogLine>{line});
    }
}

// Builds each error through its factory, apart from any reply, and so fixes the defaults that the
// other tests rely on.
TEST(CloudAPIErrorTest, EachCaseHasItsTextAndFlags) {
    struct Row {
        CloudAPIError error;
        Code code;
        std::string description;
        bool fallbackAllowed, isOffline;
        // Zero for errors that carry no status. A rate limit reports 429 although its factory is
        // not given the number.
        int statusCode;
    };
    // The network rows leave out the fallback argument and expect true, which fixes its default.
    // The factories without a fallback argument expect true as well.
    const std::vector<Row> rows{
        {CloudAPIError::rateLimited(std::chrono::seconds(5), "Slow down", false), Code::rateLimited, "Slow down", false,
         false, 429},
        {CloudAPIError::unauthorized("Sign in", true), Code::unauthorized, "Sign in", true, false, 0},
        {CloudAPIError::serverError(504, "gateway timeout", false), Code::serverError,
         "Sayloom Cloud returned HTTP 504: gateway timeout", false, false, 504},
        {CloudAPIError::networkError("The request timed out.", false), Code::networkError,
         "Sayloom Cloud unavailable: The request timed out.", true, false, 0},
        {CloudAPIError::networkError("Could not connect to the server.", true), Code::networkError,
         "Sayloom Cloud unavailable: Could not connect to the server.", true, true, 0},
        {CloudAPIError::invalidAudioFile("Audio file is empty."), Code::invalidAudioFile,
         "Audio file could not be read for upload: Audio file is empty.", true, false, 0},
        {CloudAPIError::missingBearerToken(), Code::missingBearerToken,
         "No active Sayloom Cloud access token is available.", true, false, 0},
        {CloudAPIError::invalidResponse(), Code::invalidResponse, "Sayloom Cloud returned an unreadable response.",
         true, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        EXPECT_EQ(row.error.code(), row.code);
        EXPECT_EQ(row.error.description(), row.description);
        EXPECT_EQ(row.error.fallbackAllowed(), row.fallbackAllowed);
        EXPECT_EQ(row.error.isOffline(), row.isOffline);
        EXPECT_EQ(row.error.statusCode(), row.statusCode);
    }
    // Equal only with the same case and the same values.
    EXPECT_EQ(CloudAPIError::unauthorized("a", true), CloudAPIError::unauthorized("a", true));
    // This pair and the two below each differ in a single value: the fallback flag, the delay
    // (none against one second) and the status.
    EXPECT_FALSE(CloudAPIError::unauthorized("a", true) == CloudAPIError::unauthorized("a", false));
    EXPECT_FALSE(CloudAPIError::rateLimited(std::nullopt, "a", true) ==
                 CloudAPIError::rateLimited(std::chrono::seconds(1), "a", true));
    EXPECT_FALSE(CloudAPIError::serverError(502, "a", true) == CloudAPIError::serverError(503, "a", true));
}

// Covers the payload type alone; the 502 row above shows what a voided payload means for the
// finished error.
TEST(CloudAPIErrorTest, RefusalPayloadsRoundTripAndAnyMistypedMemberVoidsThemWhole) {
    // Every member is set, and to something other than its empty state, so a key dropped in either
    // direction breaks the round trip.
    const CloudAPIErrorPayload full{
        .error = "e", .code = "c", .message = "m", .fallbackAllowed = false, .retryAfterSeconds = 2.5};
    EXPECT_EQ(CloudAPIErrorPayload::decode(full.encoded()), full);
    // An empty object is a valid payload with nothing set, which differs from the nullopt given
    // for a body that cannot be used.
    EXPECT_EQ(CloudAPIErrorPayload::decode("{}"), CloudAPIErrorPayload{});
    // Unset members are left out of the JSON, not written as null.
    EXPECT_EQ(CloudAPIErrorPayload{}.encoded(), "{}");
    // Values are not converted: 0 is no boolean and "30" is no number. The last three bodies hold
    // no object: nothing at all, a null and a bare string.
    for (const char* body : {R"({"error":1})", R"({"code":false})", R"({"message":[]})", R"({"fallbackAllowed":0})",
                             R"({"retryAfterSeconds":"30"})", "", "null", "\"text\""}) {
        SCOPED_TRACE(body);
        // A bad payload is reported as nullopt and not by an exception, so the caller can still
        // build its error from the status.
        EXPECT_EQ(CloudAPIErrorPayload::decode(body), std::nullopt);
    }
}

}  // namespace
}  // namespace sayloom
