/*
 * Checks how transcription requests are encoded and sent, and how replies become an accepted text
 * or an error. Request tests build body parts, encode them to JSON, wrap them in an HTTP request,
 * post it to a loopback server and inspect what arrived there; reply tests feed hand-made results,
 * or ones fetched over loopback, to the interpreter. Cases sit in tables whose rows run under a
 * trace naming the row. Tests that send requests or read the log use the fixture, which must
 * install its temporary home before any of that happens. Generated canary secrets are planted in
 * inputs and then searched for in error texts, the raw request and files on disk.
 */
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Base/Base64.hpp"
#include "Base/DispatchQueue.hpp"
#include "Cloud/RelvaneWireFormat.hpp"
#include "JSON/JSONCoding.hpp"
#include "LogLines.hpp"
#include "LoopbackHttpServer.hpp"
#include "Net/HttpSession.hpp"
#include "SecretCanary.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::LoopbackHttpServer;
using test::SecretCanary;

// Two different errors show this sentence, invalidResponse and invalidBaseURL, so a matching
// description alone does not tell which was raised. Tests therefore also compare the error value
// or its code.
const std::string invalidResponseText = "Relvane returned an invalid transcription response.";

// Bytes of an audio chunk: every byte value, and a length that is not a
// multiple of three, so the Base64 ends in padding.
std::string chunkBytes() {
    // The loop gives 256 * 3 + 1 = 769 bytes. That is 256 full groups of three with one byte left
    // over, so the encoding ends in two padding characters. The last byte is 768 % 256 = 0, which
    // means the data also ends in a NUL that must survive the round trip.
    std::string bytes;
    for (int i = 0; i < 256 * 3 + 1; ++i) bytes.push_back(static_cast<char>(i % 256));
    return bytes;
}

// The model of a client that has one selected. Its id is the part that matters here: it is
// expected as the request's "model" member, and replies to such a client are accepted only when
// they name the same id.
const CloudTranscriptionModel largeV3{.id = "whisper-large-v3", .name = "Large", .pcmWAV = true, .maxChunkSeconds = 30};

// GoogleTest constructs a new fixture for each TEST_F, so home_ and the log beneath it are not
// shared between tests. Rows inside one test do share them, which is why the log checks compare
// counts taken before and after.
class RelvaneWireFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::MainQueue::adoptCurrentThread();
        // The variable has to be set before home_.environment() is called on the next line, so
        // that the installed environment carries the support directory. log() reads from that same
        // directory; if the two differed, the log checks would look in the wrong place.
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        AppEnvironment::install(home_.environment());
    }

    // The single definition of the support path, used both to redirect the application and to find
    // its log. It lies inside home_, so a scan of the whole home covers the log too.
    fs::path support() const { return home_.path() / "support"; }
    test::LogLines log() const { return test::LogLines(support()); }

    /// Sends `request` with a real session and gives its result once it has
    /// completed.
    static platform::HttpResult send(platform::HttpRequest request) {
        // The callback holds a reference to the local promise, and the session is local as well.
        // Blocking in get() keeps both alive until the result is delivered; returning earlier
        // would leave the callback with a dangling reference. The completion must not wait for
        // work queued to this thread, because this thread is blocked until it arrives.
        auto session = platform::HttpSession::make({});
        std::promise<platform::HttpResult> done;
        session->startDataTask(std::move(request), [&](platform::HttpResult result) { done.set_value(result); });
        return done.get_future().get();
    }

    /// The request as the loopback gateway received it.
    LoopbackHttpServer::Request received(const std::string& body, std::optional<std::string> token) {
        // The server exists only for this call and its address goes straight into the request. Its
        // "{}" would not pass as a transcription, but that does not matter here, since only the
        // recorded request is examined and the reply is never interpreted.
        LoopbackHttpServer gateway(LoopbackHttpServer::Reply{.status = 200, .body = "{}"});
        auto result = send(makeTranscribeHttpRequest({.baseURL = gateway.url(""), .token = token, .body = body}));
        // EXPECT is used rather than ASSERT because this function returns a value, and ASSERT
        // macros compile only in functions returning void.
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description());
        const auto requests = gateway.requests();
        EXPECT_EQ(requests.size(), 1u);
        // If nothing arrived, an empty request is returned, so the caller's checks have something
        // to fail on instead of reading the front of an empty vector.
        return requests.empty() ? LoopbackHttpServer::Request{} : requests.front();
    }

    test::TempHome home_;
};

// Searches depth first through objects and arrays. For an object the loop visits member values, so
// {"a":[1,null]} gives true through two levels of recursion, while plain scalars and empty
// containers give false.
bool holdsNull(const nlohmann::json& value) {
    if (value.is_null()) return true;
    if (value.is_structured())
        for (const auto& member : value)
            if (holdsNull(member)) return true;
    return false;
}

// Returning a set makes the comparison independent of member order, and equality catches a surplus
// name as well as a missing one. Pass an object: for an array, items() would yield the indices as
// names.
std::set<std::string> memberNames(const nlohmann::json& object) {
    std::set<std::string> names;
    for (const auto& [name, value] : object.items()) names.insert(name);
    return names;
}

// ---------------------------------------------------------------------------
// The request as the gateway receives it.

struct RequestCase {
    // One row of the request table. The optional fields default to "nothing expected", so a row
    // states only what differs from the plain request.
    std::string name;
    RequestBodyParts parts;
    // No token and an empty token are different inputs with the same expected outcome: no
    // Authorization header.
    std::optional<std::string> token{};
    // The complete set of top-level names the body must have. An optional value that is left out
    // must therefore be missing altogether, not sent as null or as an empty value.
    std::set<std::string> members;
    // Defaults to an empty object, not null: "apiKeys" is expected in the body even when no key is
    // configured, and then holds {}.
    nlohmann::json apiKeys = nlohmann::json::object();
    // The sourceSpeed member as it stands in the raw body, when sent.
    std::optional<std::string> speedText{};
    // The full log line for a declared speed. The "x" directly after the number fixes where the
    // number ends: 1.1f widened to double and printed in full would read 1.10000002..., which does
    // not match "1.1x".
    std::optional<std::string> speedLogLine{};
};

TEST_F(RelvaneWireFormatTest, TheGatewayReceivesHeadersAndMembersExactlyAsTheRequestHoldsThem) {
    const std::set<std::string> always{"namespace", "audioBase64", "audioFormat", "service", "preprocess", "apiKeys"};
    // Copies the base set before adding names, so the rows cannot affect one another through it.
    auto with = [&](std::initializer_list<std::string> more) {
        auto names = always;
        names.insert(more);
        return names;
    };
    const std::string audio = chunkBytes();
    const std::string audioBase64 = platform::base64Encode(audio);
    // Fills in the two fields common to the rows and overwrites whatever the row gave for them. It
    // takes its argument by value and returns it, so designated initialisers can be used at the
    // call.
    auto parts = [&](RequestBodyParts p) {
        p.namespaceName = "sayloom";
        p.audioBase64 = audioBase64;
        return p;
    };
    // The rows pin down when optional members appear. Speeds 1.5 and 1.1 are declared, while the
    // default speed and 0.75 leave "sourceSpeed" out. Choosing a model adds both "model" and
    // "language". All configured keys are sent, even those of providers other than the one in
    // "service". In the apiKeys fields, nlohmann/json reads a braced list of pairs that start with
    // a string as an object, so {{"groq", "gsk_one"}} means {"groq":"gsk_one"}.
    const std::vector<RequestCase> cases = {
        {.name = "no model, token, keys or terms at plain speed",
         .parts = parts({.audioFormat = "m4a", .service = "deepinfra"}),
         .members = always},
        {.name = "a model, a token, the Groq key, terms and a declared speed",
         .parts = parts({.audioFormat = "wav",
                         .service = "groq",
                         .sourceSpeed = 1.5f,
                         .apiKeys = {.groq = "gsk_one"},
                         .model = largeV3,
                         .keywords = {"Sayloom", "Relvane", "Tollivar"}}),
         .token = "token-abc",
         .members = with({"model", "language", "sourceSpeed", "keywords"}),
         .apiKeys = {{"groq", "gsk_one"}},
         .speedText = R"("sourceSpeed":1.5)",
         .speedLogLine = "Relvane request declares sourceSpeed 1.5x"},
        {.name = "only a DeepInfra key",
         .parts = parts({.audioFormat = "m4a", .service = "deepinfra", .apiKeys = {.deepinfra = "di-key"}}),
         .members = always,
         .apiKeys = {{"deepinfra", "di-key"}}},
        {.name = "every key, whichever provider serves",
         .parts = parts({.audioFormat = "m4a",
                         .service = "openrouter",
                         .sourceSpeed = 1.1f,
                         .apiKeys = {.groq = "g", .deepinfra = "d", .openrouter = "o"}}),
         .members = with({"sourceSpeed"}),
         .apiKeys = {{"groq", "g"}, {"deepinfra", "d"}, {"openrouter", "o"}},
         .speedText = R"("sourceSpeed":1.1)",
         .speedLogLine = "Relvane request declares sourceSpeed 1.1x"},
        {.name = "a speed below 1.0 and an empty token",
         .parts = parts({.audioFormat = "m4a", .service = "groq", .sourceSpeed = 0.75f}),
         .token = "",
         .members = always},
    };

    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The log grows from row to row, so the snapshots surround both the encoding and the
        // sending of this row, and the difference between them is what this row wrote.
        const auto logBefore = log();
        const auto request = received(makeRequestBody(row.parts), row.token);
        const auto logAfter = log();

        EXPECT_EQ(request.requestLine(), "POST /v1/transcribe HTTP/1.1");
        // The count is checked beside the value because a header sent twice could still show the
        // right value when looked up.
        EXPECT_EQ(request.headerCount("Content-Type"), 1u);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.headerCount("User-Agent"), 1u);
        EXPECT_EQ(request.header("User-Agent"), "Sayloom/1.2.7");
        if (row.token && !row.token->empty()) {
            EXPECT_EQ(request.headerCount("Authorization"), 1u);
            EXPECT_EQ(request.header("Authorization"), "Bearer " + *row.token);
        } else {
            EXPECT_EQ(request.headerCount("Authorization"), 0u);
        }

        const auto body = nlohmann::json::parse(request.body);
        // ASSERT ends the test here if the body is some other JSON type, because the lookups by
        // name below need an object.
        ASSERT_TRUE(body.is_object());
        EXPECT_EQ(memberNames(body), row.members);
        EXPECT_FALSE(holdsNull(body)) << request.body;
        // A line break inside a string value would be escaped in JSON, so a raw newline could come
        // only from indented layout.
        EXPECT_EQ(request.body.find('\n'), std::string::npos) << "compact JSON";
        EXPECT_EQ(body["namespace"], "sayloom");
        // Decoding and comparing with the original 769 bytes shows that the audio came through
        // JSON and HTTP unchanged, including its zero bytes and those above 127.
        EXPECT_EQ(platform::base64Decode(body["audioBase64"].get<std::string>()), audio);
        EXPECT_EQ(body["audioFormat"], row.parts.audioFormat);
        EXPECT_EQ(body["service"], row.parts.service);
        EXPECT_EQ(body["preprocess"], "skip");
        EXPECT_EQ(body["apiKeys"], row.apiKeys);
        if (row.parts.model) {
            EXPECT_EQ(body["model"], row.parts.model->id);
            EXPECT_EQ(body["language"], "en");
        }
        if (!row.parts.keywords.empty()) {
            EXPECT_EQ(body["keywords"], nlohmann::json(row.parts.keywords));
        }
        // This searches the raw body because parsing would discard how the number was written.
        // Rows without speedText need no counterpart: their member set already rules the name out.
        if (row.speedText) {
            EXPECT_NE(request.body.find(*row.speedText), std::string::npos) << request.body;
        }

        // With three terms the line reads "carries 3 vocabulary keyword(s)". For a row without
        // terms the text searched for says 0, and it must not appear: an empty list is not logged.
        const std::string keywordLine =
            "Relvane request carries " + std::to_string(row.parts.keywords.size()) + " vocabulary keyword(s)";
        EXPECT_EQ(logAfter.count(keywordLine, "INFO") - logBefore.count(keywordLine, "INFO"),
                  row.parts.keywords.empty() ? 0u : 1u);
        const std::size_t speedLines = logAfter.count("declares sourceSpeed") - logBefore.count("declares sourceSpeed");
        EXPECT_EQ(speedLines, row.speedLogLine ? 1u : 0u);
        if (row.speedLogLine) {
            // This count covers the whole log, not the difference. It works because each expected
            // speed line belongs to one row; a further row declaring 1.5 or 1.1 would raise the
            // count to 2 and fail here.
            EXPECT_EQ(logAfter.count(*row.speedLogLine, "INFO"), 1u);
        }
    }
}

// Each row has one value that JSON cannot hold. The byte 0xFF never occurs in UTF-8; 0xE9 opens a
// three-byte sequence, but the string ends right after it; and JSON has no notation for infinity.
// Each must raise RequestEncodingError rather than yield a body with the value replaced or
// dropped.
TEST_F(RelvaneWireFormatTest, ValuesJsonCannotCarryFailTheBodyWithAFixedTextThatQuotesNothing) {
    const std::string key = SecretCanary::make("gsk_", 56);
    struct Case {
        std::string name;
        RequestBodyParts parts;
    };
    const std::vector<Case> cases = {
        {"a key that is not UTF-8", {.audioFormat = "m4a", .service = "groq", .apiKeys = {.groq = key + "\xff"}}},
        {"a term that is not UTF-8", {.audioFormat = "m4a", .service = "groq", .keywords = {"caf\xe9"}}},
        {"an endless speed",
         {.audioFormat = "m4a", .service = "groq", .sourceSpeed = std::numeric_limits<float>::infinity()}},
    };
    const SecretCanary canary({key});
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        try {
            makeRequestBody(row.parts);
            // Reached only when no exception was thrown. An exception of another type is not
            // caught below and fails the test through GoogleTest.
            ADD_FAILURE() << "encoded";
        } catch (const RequestEncodingError& error) {
            EXPECT_EQ(error.description(), "The data couldn't be written because it isn't in the correct format.");
            // what() must give the same fixed text, so a handler that knows only std::exception
            // cannot print more than description() does.
            EXPECT_EQ(std::string(error.what()), error.description());
            EXPECT_TRUE(canary.scanText(error.description(), "error").empty());
        }
    }
}

// Whole numbers keep their ".0", and fractions use the fewest digits that identify the float. The
// float nearest 1.1 is about 1.10000002, so formatting it as a double would expose the extra
// digits; the expected text is "1.1".
TEST(RelvaneDecimalTextTest, SpeedsReadAsTheShortestDecimalWithAPoint) {
    const std::vector<std::pair<float, std::string>> cases = {{1.0f, "1.0"}, {1.5f, "1.5"}, {2.0f, "2.0"},
                                                              {1.1f, "1.1"}, {2.4f, "2.4"}, {0.75f, "0.75"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(decimalText(value), text) << value;
}

// ---------------------------------------------------------------------------
// Where the secrets go: the token only in the Authorization header, each key
// only in its member of "apiKeys"; nothing of them in the log.

TEST_F(RelvaneWireFormatTest, KeysAndTokenTravelOnlyWhereTheGatewayExpectsThem) {
    const std::string groq = SecretCanary::make("gsk_", 56);
    const std::string deepinfra = SecretCanary::make("di_", 32);
    const std::string openrouter = SecretCanary::make("sk-or-v1-", 64);
    const std::string token = SecretCanary::make("eyJhbGciOi", 120);
    // The request sets a speed above 1.0, a model and a keyword along with all three keys, so the
    // optional members are present. The speed and keyword log lines checked in the request table
    // are written too, which gives the folder scan below a log to search.
    const auto request =
        received(makeRequestBody({.namespaceName = "sayloom",
                                  .audioBase64 = platform::base64Encode(chunkBytes()),
                                  .audioFormat = "m4a",
                                  .service = "openrouter",
                                  .sourceSpeed = 1.5f,
                                  .apiKeys = {.groq = groq, .deepinfra = deepinfra, .openrouter = openrouter},
                                  .model = largeV3,
                                  .keywords = {"Sayloom"}}),
                 token);

    // Cut each secret out of the one place it belongs; nothing of any may remain.
    std::string raw = request.raw();
    // Checks that the placed text occurs exactly once in raw, then replaces it with the same text
    // minus the secret. Each call works on what the previous one left. ASSERT leaves only this
    // lambda, not the test, so after a miss the secret stays in raw and the final scan reports it
    // as well.
    auto cutOnce = [&](const std::string& placed, const std::string& emptied) {
        const auto at = raw.find(placed);
        ASSERT_NE(at, std::string::npos) << placed;
        EXPECT_EQ(raw.find(placed, at + 1), std::string::npos) << placed;
        raw.replace(at, placed.size(), emptied);
    };
    // The line breaks on both sides make this match a whole header line, so a token followed by
    // further text would not be found.
    cutOnce("\r\nAuthorization: Bearer " + token + "\r\n", "\r\nAuthorization: Bearer \r\n");
    cutOnce(R"("groq":")" + groq + '"', R"("groq":"")");
    cutOnce(R"("deepinfra":")" + deepinfra + '"', R"("deepinfra":"")");
    cutOnce(R"("openrouter":")" + openrouter + '"', R"("openrouter":"")");

    const SecretCanary canary({groq, deepinfra, openrouter, token});
    EXPECT_TRUE(canary.scanText(raw, "request").empty()) << SecretCanary::describe(canary.scanText(raw, "request"));
    // The scan takes in the whole temporary home, so a secret written to some file other than the
    // log is found too.
    const auto inFiles = canary.scanFolder(home_.path());
    EXPECT_TRUE(inFiles.empty()) << SecretCanary::describe(inFiles);
}

// ---------------------------------------------------------------------------
// The reply: the first check that applies decides.

platform::HttpResult reply(int status, std::string body) {
    return platform::HttpResponse{.statusCode = status, .headers = {}, .body = std::move(body)};
}

// One row of the reply table: the result, what the client asked for, and the expected outcome.
// Leaving model unset stands for a client without a model, whose replies are not compared by
// model.
struct ReplyCase {
    std::string name;
    platform::HttpResult result;
    std::string provider = "groq";
    std::optional<CloudTranscriptionModel> model{};
    RelvaneReply expected;
    // Compared only when the outcome is an error, so accepted rows leave it empty.
    std::string description{};
};

// Makes an outcome readable in failure messages. std::to_string prints six decimals, so a cost of
// 0.0025 appears as 0.002500. An outcome that is not an acceptance is read as a RelvaneError, and
// std::get would throw if it held anything else.
std::string describe(const RelvaneReply& outcome) {
    if (const auto* accepted = std::get_if<AcceptedTranscription>(&outcome)) {
        const auto& receipt = accepted->receipt;
        return "accepted \"" + accepted->text + "\" service=" + receipt.service + " model=" + receipt.model +
               " cost=" + (receipt.cost ? std::to_string(*receipt.cost) : "none");
    }
    const auto& error = std::get<RelvaneError>(outcome);
    return "error " + std::to_string(static_cast<int>(error.code())) + " " + error.description();
}

// Builds an expected acceptance. Leaving out the cost means the receipt must hold none, which
// differs from a cost of zero.
AcceptedTranscription accepted(std::string text, std::string service, std::string model,
                               std::optional<double> cost = std::nullopt) {
    return {.text = std::move(text),
            .receipt = {.service = std::move(service), .model = std::move(model), .cost = cost}};
}

TEST(RelvaneReplyTest, EachReplyIsAcceptedOrRefusedWithItsError) {
    const std::string token = SecretCanary::make("eyJhbGciOi", 120);
    const std::string key = SecretCanary::make("gsk_", 56);
    const std::string good = R"({"text":"hello there","service":"groq"})";
    const RelvaneReply invalid = RelvaneError::invalidResponse();
    // Status comes before body: 200 and 201 accept a good body, while 199 and 300 refuse the same
    // body with their number, and 0 counts as an invalid response. Next the body must have a
    // string text, a service equal to the provider including case, and a numeric cost if one is
    // given. A client with a model needs that same model back. Without one, the reply's model goes
    // into the receipt, or "default" when the reply names none.
    const std::vector<ReplyCase> cases = {
        {.name = "200 with text and service",
         .result = reply(200, good),
         .expected = accepted("hello there", "groq", "default")},
        {.name = "201", .result = reply(201, good), .expected = accepted("hello there", "groq", "default")},
        {.name = "300",
         .result = reply(300, good),
         .expected = RelvaneError::serverError(300),
         .description = "Relvane rejected this request (HTTP 300)."},
        {.name = "199",
         .result = reply(199, good),
         .expected = RelvaneError::serverError(199),
         .description = "Relvane rejected this request (HTTP 199)."},
        {.name = "500 whose body echoes the secrets is judged by its status alone",
         .result = reply(500, R"({"error":"bad key )" + key + " for " + token + R"("})"),
         .expected = RelvaneError::serverError(500),
         .description = "Relvane rejected this request (HTTP 500)."},
        {.name = "a status that is not HTTP",
         .result = reply(0, good),
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "a transport failure",
         .result = platform::HttpError(platform::HttpErrorCode::timedOut, "engine detail " + token),
         .expected = RelvaneError::networkError(platform::HttpError(platform::HttpErrorCode::timedOut)),
         .description = "The request timed out."},
        {.name = "no body", .result = reply(200, ""), .expected = invalid, .description = invalidResponseText},
        {.name = "not JSON, quoting a token",
         .result = reply(200, R"({"text": )" + token),
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "not an object",
         .result = reply(200, R"(["hello"])"),
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "no text",
         .result = reply(200, R"({"service":"groq"})"),
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "text that is not a string",
         .result = reply(200, R"({"text":7,"service":"groq"})"),
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "a null text",
         .result = reply(200, R"({"text":null,"service":"groq"})"),
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "a cost that is not a number",
         .result = reply(200, R"({"text":"a","service":"groq","cost":"0.1"})"),
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "no service",
         .result = reply(200, R"({"text":"a"})"),
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "\"Groq\" for \"groq\"",
         .result = reply(200, R"({"text":"a","service":"Groq"})"),
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "another provider",
         .result = reply(200, R"({"text":"a","service":"deepinfra"})"),
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "another model than the client's",
         .result = reply(200, R"({"text":"a","service":"groq","model":"whisper-large-v3-turbo"})"),
         .model = largeV3,
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "no model for a client with one",
         .result = reply(200, R"({"text":"a","service":"groq"})"),
         .model = largeV3,
         .expected = invalid,
         .description = invalidResponseText},
        {.name = "the client's model",
         .result = reply(200, R"({"text":"a","service":"groq","model":"whisper-large-v3","cost":0.0025})"),
         .model = largeV3,
         .expected = accepted("a", "groq", "whisper-large-v3", 0.0025)},
        {.name = "a model for a client without one is not compared",
         .result = reply(200, R"({"text":"a","service":"deepinfra","model":"openai/whisper-large-v3"})"),
         .provider = "deepinfra",
         .expected = accepted("a", "deepinfra", "openai/whisper-large-v3")},
        {.name = "an empty text, no cost",
         .result = reply(200, R"({"text":"","service":"groq"})"),
         .expected = accepted("", "groq", "default")},
        {.name = "text kept untrimmed, a whole-number cost, other members ignored",
         .result = reply(200, R"({"text":"  one two \n","service":"openrouter","cost":2,"latencyMs":40})"),
         .provider = "openrouter",
         .expected = accepted("  one two \n", "openrouter", "default", 2.0)},
    };
    // The token and key are planted in the echoed error body, the transport failure's detail and
    // the malformed JSON. Scanning the descriptions shows that none of these routes brings them
    // into text meant for display.
    const SecretCanary canary({token, key});
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const RelvaneReply outcome = interpretReply(row.result, row.provider, row.model);
        EXPECT_EQ(outcome, row.expected) << describe(outcome);
        if (const auto* error = std::get_if<RelvaneError>(&outcome)) {
            EXPECT_EQ(error->description(), row.description);
            EXPECT_EQ(std::string(error->what()), row.description);
            EXPECT_TRUE(canary.scanText(error->description(), "description").empty());
        }
    }
}

// Runs the whole path over a real connection: encode, post, receive, interpret. The refused row
// also shows the order of checks. Its body names no model although the client has one, so judging
// the body first would give invalidResponse; the status decides and gives serverError(503). The
// reset row shows a dropped connection arriving as networkConnectionLost.
TEST_F(RelvaneWireFormatTest, RepliesFromTheLoopbackGatewayAreJudgedAsTheyArrive) {
    struct Case {
        std::string name;
        LoopbackHttpServer::Reply reply;
        RelvaneReply expected;
    };
    const std::vector<Case> cases = {
        {"accepted",
         {.status = 200,
          .headers = {{"Content-Type", "application/json"}},
          .body = R"({"text":"one two","service":"groq","model":"whisper-large-v3","cost":0.5})"},
         accepted("one two", "groq", "whisper-large-v3", 0.5)},
        {"refused", {.status = 503, .body = R"({"text":"one","service":"groq"})"}, RelvaneError::serverError(503)},
        {"reset",
         {.fault = LoopbackHttpServer::Fault::reset},
         RelvaneError::networkError(platform::HttpError(platform::HttpErrorCode::networkConnectionLost))},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The gateway is declared inside the loop, so a row gets its own server and reply, and the
        // server outlives the blocking send.
        LoopbackHttpServer gateway(row.reply);
        const auto result = send(makeTranscribeHttpRequest(
            {.baseURL = gateway.url(""),
             .body = makeRequestBody({.audioFormat = "wav", .service = "groq", .model = largeV3})}));
        const auto outcome = interpretReply(result, "groq", largeV3);
        EXPECT_EQ(outcome, row.expected) << describe(outcome);
    }
}

// Calls the decoder directly, since interpretReply turns its failures into invalidResponse and
// would hide its text. The token stands where a parser might quote its input: at the start, inside
// a string, or after a complete object. Two rows imitate parser wording, so trimming a message at
// such words would not be enough. 1e999 is correctly written but exceeds the range of a double,
// about 1.8e308, and must fail in the same way as broken syntax.
TEST(RelvaneReplyTest, BytesThatAreNotJsonReadAsTheReadersOneSentenceWithoutTheBytes) {
    const std::string token = SecretCanary::make("eyJhbGciOi", 120);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a bare token", token},
        {"a token after a member name", R"({"text": )" + token},
        {"a token after the object", R"({"text":"a","service":"groq"} )" + token},
        {"a token in an unclosed string", R"({"text":")" + token},
        {"a token after the parser's own words", R"({"text":"'; expected end of input )" + token},
        {"a token before the parser's own words", R"({"text":")" + token + "'; expected '['"},
        {"a token in bytes that are not UTF-8", R"({"text":")" + token + "\xff\"}"},
        {"a number too large, then the token", "1e999" + token},
        {"an invalid literal", R"({"text": nope})"},
        {"bytes after the object", R"({"text":"a"} nope)"},
        {"no separator", R"({"text" "a"})"},
    };
    const SecretCanary canary({token}, {.shortestPiece = 6});
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        try {
            TranscribeResponse::decode(body);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            const std::string text = error.description();
            EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
            EXPECT_EQ(text, "The data couldn't be read because it isn't in the correct format.");
            EXPECT_TRUE(canary.scanText(text, "description").empty()) << text;
        }
    }
}

// ---------------------------------------------------------------------------
// The endpoint under the base address.

TEST(RelvaneEndpointTest, TheTranscribePathGoesUnderTheBaseAddress) {
    // A trailing slash on the base must not be doubled, and a path already present stays in front.
    // A query moves behind the added path: "/api/?tenant=a" becomes "/api/v1/transcribe?tenant=a".
    // User and port are carried over unchanged.
    const std::vector<std::pair<std::string, std::string>> valid = {
        {"https://gateway.example", "https://gateway.example/v1/transcribe"},
        {"https://gateway.example/", "https://gateway.example/v1/transcribe"},
        {"https://gateway.example/api", "https://gateway.example/api/v1/transcribe"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/transcribe"},
        {"https://user@gateway.example:443/api/?tenant=a",
         "https://user@gateway.example:443/api/v1/transcribe?tenant=a"},
    };
    for (const auto& [base, endpoint] : valid) EXPECT_EQ(transcribeEndpoint(base), endpoint) << base;

    const std::vector<std::string> invalid = {
        "",
        "gateway.example",
        "/v1",
        "://gateway.example",
        "https:gateway.example",
        "https://",
        "https:///path",
        "https://:443",
        "1https://gateway.example",
        "https://gate way.example",
        "https://gateway.example/\n",
    };
    for (const auto& base : invalid) {
        SCOPED_TRACE(base);
        try {
            transcribeEndpoint(base);
            ADD_FAILURE() << "accepted";
        } catch (const RelvaneError& error) {
            // The code is what identifies the cause here, because the description is shared with
            // invalidResponse.
            EXPECT_EQ(error.code(), RelvaneError::Code::invalidBaseURL);
            EXPECT_EQ(error.description(), invalidResponseText);
        }
    }
    // A bad address already fails while the request is being built, so nothing is sent and no
    // session is needed.
    EXPECT_THROW(makeTranscribeHttpRequest({.baseURL = "gateway.example", .body = "{}"}), RelvaneError);
}

// Inspects the request object without sending it. Comparing the whole header collection also
// excludes extra headers, and the body size of 2 is the length of "{}".
TEST(RelvaneEndpointTest, TheRequestIsAPostWithItsOwnTimeOut) {
    const auto request = makeTranscribeHttpRequest({.baseURL = "https://gateway.example", .token = "t", .body = "{}"});
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://gateway.example/v1/transcribe");
    EXPECT_EQ(request.timeout, std::chrono::milliseconds(60'000));
    const platform::HttpHeaders expected = {
        {"Content-Type", "application/json"}, {"User-Agent", "Sayloom/1.2.7"}, {"Authorization", "Bearer t"}};
    EXPECT_EQ(request.headers, expected);
    EXPECT_EQ(request.body.bytesInMemory(), 2u);
}

TEST(RelvaneErrorTest, EveryCaseHasItsText) {
    // The network row gives its error the detail "refused", yet the expected sentence does not
    // contain it: the text follows from the error code alone.
    const std::vector<std::pair<RelvaneError, std::string>> cases = {
        {RelvaneError::serverError(429), "Relvane rejected this request (HTTP 429)."},
        {RelvaneError::networkError(platform::HttpError(platform::HttpErrorCode::cannotConnectToHost, "refused")),
         "Could not connect to the server."},
        {RelvaneError::invalidBaseURL(), invalidResponseText},
        {RelvaneError::missingAPIKey(), "The selected cloud provider has no configured API key."},
        {RelvaneError::invalidResponse(), invalidResponseText},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
    // These two share their sentence but must stay unequal, or comparisons of expected outcomes
    // could not tell a bad address from a bad reply.
    EXPECT_NE(RelvaneError::invalidBaseURL(), RelvaneError::invalidResponse());
    EXPECT_EQ(RelvaneError::serverError(429).statusCode(), 429);
}

}  // namespace
}  // namespace sayloom
