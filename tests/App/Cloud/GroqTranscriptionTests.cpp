// The single-attempt upload of the hosted client against a loopback server:
// the bytes on the wire, each way a reply can fail, the failures found before
// anything is sent, the history record and the renewal of the session.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Cloud/GroqError.hpp"
#include "GroqTestSupport.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "LoopbackHttpServer.hpp"
#include "TranscriptionAPI/AudioFileReadError.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;
using test::groqKey;
using test::LogLine;
using Server = test::LoopbackHttpServer;
using test::Outcome;

// Bytes a multipart parser would trip over: CR LF, dashes, a NUL, high bytes.
std::string audioBytes(std::size_t size) {
    // These 14 characters open the data with line ends and dashes that look like the start of a
    // delimiter. The NUL follows in a push_back of its own, because a string made from a literal
    // would stop at it. A size below 15 therefore still yields 15 bytes.
    std::string bytes = "ftypM4A \r\n--\r\n";
    bytes.push_back('\0');
    // Since 131 is odd, the formula runs through all 256 byte values before it repeats; it starts
    // 7, 138, 13 (269 - 256). The result is the same on each run, so bodies can be compared byte
    // for byte.
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 256));
    return bytes;
}

// The body as the service documents it, built here from its table of parts.
std::string expectedBody(const std::string& boundary, const std::string& audio, const std::string& model,
                         const std::optional<std::string>& prompt) {
    // Joined by hand, with no help from the client, so that a mistake in the client's encoder
    // cannot appear on both sides of the comparison. A delimiter is two dashes followed by the
    // boundary as the header names it.
    std::string body = "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n";
    body += "Content-Type: audio/m4a\r\n\r\n";
    // The line end after the audio belongs to the delimiter that follows, not to the file.
    // Appending a std::string goes by length, so the NUL inside the audio does not cut it short.
    body += audio + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"model\"\r\n\r\n";
    body += model + "\r\n";
    // Without a prompt the whole part is missing; an empty string would still produce a part with
    // no content.
    if (prompt) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n";
        body += *prompt + "\r\n";
    }
    // The two extra dashes after the boundary mark the end of the body, and a line end closes it.
    body += "--" + boundary + "--\r\n";
    return body;
}

// Header names compare without regard to case. The lambda takes an unsigned char because
// std::tolower is undefined for negative values, which a plain char can hold.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Puts a fresh recording of known bytes on disk for each test and points clients at a loopback
// server. The tests compare what arrives with audio_, so the file and that member must stay equal.
class GroqTranscriptionTest : public test::GroqClientTest {
protected:
    GroqTranscriptionTest() {
        audio_ = audioBytes(64 * 1024);
        audioFile_ = home_.path() / "tmp" / "recording.m4a";
        test::writeFile(audioFile_, audio_);
    }

    // The service root is always replaced by the server's address, so a caller cannot set one
    // through here. The key is filled in only when the caller left it empty; other options pass
    // through as given.
    std::shared_ptr<GroqAPI> client(const Server& server, GroqAPI::Options options = {}) {
        options.serviceRoot = server.url("");
        if (!options.apiKey) options.apiKey = key_;
        return makeClient(std::move(options));
    }

    const std::string key_ = groqKey('a');
    std::string audio_;
    std::filesystem::path audioFile_;
};

// Declares the body as JSON without checking it, which lets the failure table also send HTML or a
// bare word under a JSON content type.
Server::Reply okReply(const std::string& json) {
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = json};
}

// Sends the same recording with and without keywords through one server, and compares the request
// line, headers, body and log as wholes, so an extra header or log line fails as surely as a
// missing one.
TEST_F(GroqTranscriptionTest, BodyAndHeadersAreExactlyTheDocumentedRequest) {
    Server server(okReply(R"({"text":"  Gr\u00fc\u00dfe, Zo\u00eb!  ","x_groq":{"id":"r1"}})"));
    // The model comes from the stored setting here, since the calls below pass no override. That
    // is why the log first says "none" and then names whisper-large-v3.
    defaults_->set(GroqAPI::selectedModelKey, "whisper-large-v3");
    struct Row {
        const char* what;
        std::vector<std::string> keywords;
        std::optional<std::string> prompt;
        // Expected between the line that names the model and the line that announces the sending;
        // empty when there are no keywords.
        std::vector<LogLine> promptLog;
    };
    const std::vector<Row> rows = {
        {"with a vocabulary",
         {"Sayloom", "Tollivar"},
         "Sayloom, Tollivar",
         {{"INFO", "Groq request carries 2 vocabulary keyword(s) as prompt"}}},
        {"without", {}, std::nullopt, {}},
    };
    // Collects the boundary of each call. A set drops duplicates, so a boundary used twice leaves
    // it smaller than the number of rows.
    std::set<std::string> boundaries;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto groq = client(server, {.keywords = row.keywords});
        const auto mark = logMark();
        // Both rows share the server, so its counter has to be read as a difference.
        const std::size_t before = server.requestCount();
        Outcome outcome;
        groq->transcribeAudio(audioFile_, std::nullopt, outcome.completion());
        const TranscriptionResult result = outcome.wait();
        ASSERT_TRUE(result.succeeded()) << result.errorDescription();
        EXPECT_EQ(result.text(), "  Gr\u00fc\u00dfe, Zo\u00eb!  ");  // as received, not trimmed
        // A reply from the network is delivered on another thread, unlike failures found before
        // sending, which complete on the caller's.
        EXPECT_NE(outcome.thread(), std::this_thread::get_id());

        ASSERT_EQ(server.requestCount(), before + 1);
        const Server::Request request = server.requests().back();
        EXPECT_EQ(request.requestLine(), "POST /openai/v1/audio/transcriptions HTTP/1.1");
        const std::string contentType = request.header("Content-Type").value_or("");
        std::smatch match;
        // regex_match has to cover the whole header, so quotes around the boundary or a further
        // parameter would fail. The match points into contentType, which therefore must stay alive
        // until the boundary is copied out.
        ASSERT_TRUE(std::regex_match(
            contentType, match,
            std::regex("multipart/form-data; boundary=([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})")))
            << contentType;
        const std::string boundary = match[1];
        boundaries.insert(boundary);
        EXPECT_EQ(request.body, expectedBody(boundary, audio_, "whisper-large-v3", row.prompt));
        EXPECT_EQ(request.rawBody, request.body);  // sent with a length, not in chunks

        // A multiset keeps repeats, so a header sent twice shows up as well as one too many or too
        // few.
        std::multiset<std::string> names;
        for (const auto& [name, value] : request.headers) names.insert(lowercased(name));
        EXPECT_EQ(names, (std::multiset<std::string>{"host", "accept", "connection", "user-agent", "authorization",
                                                     "content-type", "content-length"}));
        EXPECT_EQ(request.header("Authorization"), "Bearer " + key_);
        EXPECT_EQ(request.header("Connection"), "close");
        EXPECT_EQ(request.header("User-Agent"), "Sayloom/1.0");
        EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));

        std::vector<LogLine> expected = {{"INFO", "Starting transcription with model override: none"},
                                         {"INFO", "Using model: whisper-large-v3 with API key: gsk_****"}};
        expected.insert(expected.end(), row.promptLog.begin(), row.promptLog.end());
        expected.push_back({"INFO", "Sending transcription request to Groq API"});
        // 15 characters, 18 bytes.
        expected.push_back({"INFO", "Transcription successful. Received text of length: 15"});
        EXPECT_EQ(logSince(mark), expected);
        // Checked last, after the reply has been dealt with, to catch a completion that is called
        // a second time.
        EXPECT_EQ(outcome.calls(), 1);
    }
    EXPECT_EQ(boundaries.size(), rows.size()) << "each call has a boundary of its own";
}

// Runs each reply through a client of its own and checks the error, its two texts, the log, the
// failure count and which keys remain usable.
TEST_F(GroqTranscriptionTest, EveryFailedReplyHasItsErrorAndLeavesTheBreakerAlone) {
    using C = GroqError::Code;
    const std::string model = "whisper-large-v3";
    const std::string unreadable = "Groq returned a response Sayloom could not read.";
    const std::string retry = "Try again. If it continues, export diagnostics so the response can be traced.";
    // The reader's one account of bytes that are not JSON: none of the bytes
    // and none of the parser's internals.
    const std::vector<LogLine> notJSON = {
        {"ERROR", "Error parsing API response: The data couldn't be read because it isn't in the correct format."}};
    struct Row {
        const char* what;
        Server::Reply reply;
        // Sends the request to a port without a listener instead of to the server, whose reply
        // then plays no part.
        bool refusedPort;
        std::optional<C> code;  // nothing: success
        std::string description, suggestion;
        std::vector<LogLine> log;  // after "Sending transcription request to Groq API"
    };
    // A status other than 200 decides the error without regard to the body: "oops" and an empty
    // body both end as serverError. For status 200 the log separates two cases that share one
    // error: bytes that do not parse, to which 1e400 counts because it exceeds a double, and valid
    // JSON without a text string.
    const std::vector<Row> rows = {
        {"401",
         {.status = 401, .body = R"({"error":{"message":"Invalid API Key"}})"},
         false,
         C::unauthorized,
         "Groq rejected the configured API key.",
         "Open Settings and check your Groq API key.",
         {{"ERROR", "HTTP error: 401"}}},
        {"429",
         {.status = 429, .body = "{}"},
         false,
         C::rateLimitExceeded,
         "The Groq API key has reached its rate limit.",
         "Wait a minute or configure another Groq API key, then try again.",
         {{"ERROR", "HTTP error: 429"},
          {"WARN", "Rate limit exceeded for model: whisper-large-v3"},
          {"WARN", "Marked API key gsk_**** as rate limited for model whisper-large-v3"}}},
        {"500",
         {.status = 500, .body = "oops"},
         false,
         C::serverError,
         "Groq returned a server error (HTTP 500).",
         "Wait briefly and try again. If it continues, export diagnostics.",
         {{"ERROR", "HTTP error: 500"}}},
        {"400",
         {.status = 400},
         false,
         C::serverError,
         "Groq returned a server error (HTTP 400).",
         "Wait briefly and try again. If it continues, export diagnostics.",
         {{"ERROR", "HTTP error: 400"}}},
        {"200 with no bytes", {.status = 200}, false, C::invalidResponse, unreadable, retry, notJSON},
        {"200, not JSON", okReply("<html>busy</html>"), false, C::invalidResponse, unreadable, retry, notJSON},
        {"200, a word", okReply("no"), false, C::invalidResponse, unreadable, retry, notJSON},
        {"200, a number past a double", okReply("1e400"), false, C::invalidResponse, unreadable, retry, notJSON},
        {"200, an array",
         okReply("[1,2]"),
         false,
         C::invalidResponse,
         unreadable,
         retry,
         {{"ERROR", "Error parsing API response: " + unreadable}}},
        {"200, no text",
         okReply(R"({"transcript":"hi"})"),
         false,
         C::invalidResponse,
         unreadable,
         retry,
         {{"ERROR", "Error parsing API response: " + unreadable}}},
        {"200, text a number",
         okReply(R"({"text":5})"),
         false,
         C::invalidResponse,
         unreadable,
         retry,
         {{"ERROR", "Error parsing API response: " + unreadable}}},
        {"200, empty text is a success",
         okReply(R"({"text":""})"),
         false,
         std::nullopt,
         "",
         "",
         {{"INFO", "Transcription successful. Received text of length: 0"}}},
        {"closed without a reply",
         {.fault = Server::Fault::closeWithoutReply},
         false,
         C::networkError,
         "Groq could not be reached: The network connection was lost.",
         "Check your internet connection, then try the recording again.",
         {{"ERROR", "Error during API request: The network connection was lost."}}},
        {"nobody listening",
         {},
         true,
         C::networkError,
         "Groq could not be reached: Could not connect to the server.",
         "Check your internet connection, then try the recording again.",
         {{"ERROR", "Error during API request: Could not connect to the server."}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The reply is fixed when the server is built, so each row needs its own.
        Server server(row.reply);
        // An explicitly empty keyword list keeps the prompt line out of the log, which the fixed
        // three-line head below relies on.
        GroqAPI::Options options{.apiKey = key_, .keywords = std::vector<std::string>{}};
        options.serviceRoot =
            row.refusedPort ? "http://127.0.0.1:" + std::to_string(Server::unusedPort()) : server.url("");
        auto groq = makeClient(std::move(options));
        // Five failures open the breaker in the tests below, so after three the request still goes
        // out. The count also tells the outcomes apart: a success resets it to 0, a failed reply
        // that was counted would make it 4, and one left alone keeps it at 3.
        for (int i = 0; i < 3; ++i) groq->recordFailure();  // a breaker that must neither open nor close
        // Taken after the failures are recorded, so that whatever they log stays out of the
        // comparison.
        const auto mark = logMark();
        Outcome outcome;
        groq->transcribeAudio(audioFile_, model, outcome.completion());
        const TranscriptionResult result = outcome.wait();
        if (!row.code) {
            ASSERT_TRUE(result.succeeded()) << result.errorDescription();
            EXPECT_EQ(result.text(), "");
            EXPECT_EQ(groq->consecutiveFailures(), 0);
        } else {
            const GroqError* error = result.errorAs<GroqError>();
            ASSERT_NE(error, nullptr) << result.errorDescription();
            EXPECT_EQ(error->code(), *row.code);
            EXPECT_EQ(error->description(), row.description);
            EXPECT_EQ(result.errorDescription(), row.description);
            EXPECT_EQ(error->recoverySuggestion(), row.suggestion);
            EXPECT_EQ(groq->consecutiveFailures(), 3);
        }
        auto log = logSince(mark);
        const std::vector<LogLine> head = {{"INFO", "Starting transcription with model override: whisper-large-v3"},
                                           {"INFO", "Using model: whisper-large-v3 with API key: gsk_****"},
                                           {"INFO", "Sending transcription request to Groq API"}};
        // Must stop the test when it fails: the iterators below step three lines in, which is
        // undefined on a shorter log.
        ASSERT_GE(log.size(), head.size());
        EXPECT_EQ(std::vector<LogLine>(log.begin(), log.begin() + 3), head);
        EXPECT_EQ(std::vector<LogLine>(log.begin() + 3, log.end()), row.log);
        // Only a refusal leaves a trace, and only for that model.
        const bool marked = row.code == C::rateLimitExceeded;
        // An empty code compares unequal to any value, so the success row counts as not marked.
        // After the 429 the one key is gone for this model but still offered for the fallback,
        // since marks are kept per key and model.
        EXPECT_EQ(groq->getCurrentAPIKey(model).has_value(), !marked);
        EXPECT_EQ(groq->getCurrentAPIKey(GroqAPI::fallbackModel), key_);
    }
}

TEST_F(GroqTranscriptionTest, ASuccessClosesAnOpenBreakerOnceItLetsRequestsThrough) {
    Server server(okReply(R"({"text":"ok"})"));
    auto groq = client(server);
    // Five failures in a row open the breaker, and a request made now would be rejected without
    // being sent.
    for (int i = 0; i < 5; ++i) groq->recordFailure();
    // Moves the test's clock by the full timeout, with no real waiting, so the next request is let
    // through. Its success then has to clear the count, not merely pass.
    scheduler_.advance(GroqAPI::circuitBreakerTimeout);
    Outcome outcome;
    groq->transcribeAudio(audioFile_, std::nullopt, outcome.completion());
    ASSERT_TRUE(outcome.wait().succeeded());
    EXPECT_EQ(groq->consecutiveFailures(), 0);
    EXPECT_FALSE(groq->isCircuitBreakerOpen());
}

// Covers the checks in the order the client makes them: breaker, then model and key, then the
// file. The logs show this order, since the first three rows never reach a "Using model" line.
TEST_F(GroqTranscriptionTest, FailuresFoundBeforeSendingCompleteOnTheCallersThreadBeforeReturning) {
    using C = GroqError::Code;
    struct Row {
        const char* what;
        // Runs on the finished client and brings it into the state that makes the call fail.
        std::function<void(GroqAPI&)> prepare;
        std::optional<std::string> model;
        std::filesystem::path file;  // empty: the fixture's recording
        std::optional<C> code;       // nothing: the read error of the file
        std::string description;
        std::vector<LogLine> log;
    };
    // Captured by reference in a row below, so it has to outlive the table.
    const std::string large = "whisper-large-v3";
    // With an override the client does not switch models, so marking the key for that model alone
    // gives rateLimitExceeded. Without an override and with no stored choice it uses the fallback
    // model, so one mark on that leaves no combination at all and gives allKeysRateLimited.
    const std::vector<Row> rows = {
        {"breaker open",
         [](GroqAPI& g) {
             for (int i = 0; i < 5; ++i) g.recordFailure();
         },
         std::nullopt,
         {},
         C::circuitBreakerOpen,
         "Groq requests are paused after several consecutive failures.",
         {{"INFO", "Starting transcription with model override: none"},
          {"ERROR", "Circuit breaker is OPEN - rejecting request"}}},
        {"the chosen model has no key, though the fallback would",
         [&](GroqAPI& g) { g.markKeyAsRateLimited(g.availableKeys()[0], large); },
         large,
         {},
         C::rateLimitExceeded,
         "The Groq API key has reached its rate limit.",
         {{"INFO", "Starting transcription with model override: whisper-large-v3"},
          {"ERROR", "No available API key for model: whisper-large-v3"}}},
        {"no model has a key",
         [](GroqAPI& g) { g.markKeyAsRateLimited(g.availableKeys()[0], GroqAPI::fallbackModel); },
         std::nullopt,
         {},
         C::allKeysRateLimited,
         "All configured Groq API keys have reached their rate limit.",
         {{"INFO", "Starting transcription with model override: none"},
          {"ERROR", "No available model+key combinations"}}},
        {"no such file",
         [](GroqAPI&) {},
         std::nullopt,
         "missing.m4a",
         std::nullopt,
         "No such file or directory",
         {{"INFO", "Starting transcription with model override: none"},
          {"INFO", "Using model: whisper-large-v3-turbo with API key: gsk_****"},
          {"ERROR", "Error reading audio file: No such file or directory"}}},
        {"a folder",
         [](GroqAPI&) {},
         std::nullopt,
         ".",
         std::nullopt,
         "Is a directory",
         {{"INFO", "Starting transcription with model override: none"},
          {"INFO", "Using model: whisper-large-v3-turbo with API key: gsk_****"},
          {"ERROR", "Error reading audio file: Is a directory"}}},
        {"a pipe",
         [](GroqAPI&) {},
         std::nullopt,
         "pipe.m4a",
         std::nullopt,
         "not a regular file",
         {{"INFO", "Starting transcription with model override: none"},
          {"INFO", "Using model: whisper-large-v3-turbo with API key: gsk_****"},
          {"ERROR", "Error reading audio file: not a regular file"}}},
    };
    // Opening a pipe for reading would wait for a writer: it must be refused.
    ASSERT_EQ(::mkfifo((home_.path() / "tmp" / "pipe.m4a").c_str(), 0600), 0);
    // Would answer with a success, so a request that slipped out would change the result as well
    // as the count checked at the end.
    Server server(okReply(R"({"text":"sent after all"})"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new client for each row keeps breaker and marks apart: the file rows need the very key
        // and model pair that the row before them marked as limited.
        auto groq = client(server);
        row.prepare(*groq);
        // The "." row names the tmp folder itself; the missing file and the pipe are looked up in
        // that same folder.
        const auto file = row.file.empty() ? audioFile_ : home_.path() / "tmp" / row.file;
        const auto mark = logMark();
        Outcome outcome;
        groq->transcribeAudio(file, row.model, outcome.completion());
        // Has to come before wait(), which would also accept a completion that arrives late from
        // another thread.
        ASSERT_TRUE(outcome.arrived()) << "completed before returning";
        EXPECT_EQ(outcome.thread(), std::this_thread::get_id());
        const TranscriptionResult result = outcome.wait();
        EXPECT_EQ(result.errorDescription(), row.description);
        if (row.code) {
            ASSERT_NE(result.errorAs<GroqError>(), nullptr);
            EXPECT_EQ(result.errorAs<GroqError>()->code(), *row.code);
        } else {
            const auto* error = result.errorAs<AudioFileReadError>();
            ASSERT_NE(error, nullptr) << "the read error itself, not wrapped";
            // The error carries the path just as it was passed in, so a caller can tell which
            // recording failed.
            EXPECT_EQ(error->file(), file);
        }
        EXPECT_EQ(logSince(mark), row.log);
        EXPECT_EQ(outcome.calls(), 1);
    }
    // Holds for all rows together, as they share this server.
    EXPECT_EQ(server.requestCount(), 0u);
}

// Only the first row meets both conditions; each of the others breaks exactly one, so neither
// admin mode nor the flag is enough alone.
TEST_F(GroqTranscriptionTest, SuccessIsRecordedInTheHistoryOnTheMainQueueOnlyInAdminModeWithTheFlag) {
    struct Row {
        const char* what;
        bool admin;
        std::vector<std::string> flags;
        bool recorded;
    };
    const std::vector<Row> rows = {
        {"admin mode with the history flag", true, {"transcriptionHistory"}, true},
        {"admin mode, other flags", true, {"offlineQueue"}, false},
        {"not admin", false, {"transcriptionHistory"}, false},
    };
    Server server(okReply(R"({"text":"Noted."})"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row stores its history in a file named after the row, so the entry recorded by the
        // first cannot turn up in the later ones.
        platform::UserDefaults historyDefaults("history", home_.path() / (std::string(row.what) + ".json"));
        auto store = TranscriptionHistoryStore::create({.userDefaults = historyDefaults,
                                                        .appSupportDirectory = home_.path() / "support",
                                                        .scheduler = scheduler_});
        // The defaults are shared by the rows, so both values are written anew each time, and
        // before the flags object is built on them.
        defaults_->set(FeatureFlags::adminModeKey, row.admin);
        defaults_->set(FeatureFlags::userDefaultsKey, Json(row.flags));
        FeatureFlags flags(*defaults_, home_.environment());
        // The client receives plain pointers to the flags and the store. Both are declared before
        // it and so are destroyed after it.
        auto groq = client(server, {.featureFlags = &flags, .historyStore = store.get()});

        Outcome outcome;
        groq->transcribeAudio(audioFile_, std::nullopt, outcome.completion());
        ASSERT_TRUE(outcome.wait().succeeded());
        // The record waits for the main queue, which this thread is.
        EXPECT_TRUE(store->entries().empty());
        // Drained for every row, so that an empty history means nothing was queued, not that a
        // queued record has yet to run.
        platform::MainQueue::drain();
        if (!row.recorded) {
            EXPECT_TRUE(store->entries().empty());
            continue;
        }
        ASSERT_EQ(store->entries().size(), 1u);
        const TranscriptionEntry& entry = store->entries()[0];
        EXPECT_EQ(entry.text, "Noted.");
        EXPECT_EQ(entry.status, TranscriptionStatus::success);
        EXPECT_FALSE(entry.queuedWhileOffline);
        EXPECT_EQ(entry.service, "Groq");
        EXPECT_EQ(entry.model, GroqAPI::fallbackModel);
        // Only the first four characters of the key reach the history, never the key itself.
        EXPECT_EQ(entry.apiKeyPrefix, "gsk_");
        // The path stays empty although the recording exists and was just uploaded.
        EXPECT_EQ(entry.audioFilePath, std::nullopt);
        EXPECT_EQ(entry.reprocessedFromID, std::nullopt);
    }
}

// Holds the reply back on the server until the test has dropped its client, then checks that both
// the completion and the history record still come.
TEST_F(GroqTranscriptionTest, AClientLetGoDuringItsRequestStillCompletesItAndRecordsIt) {
    enableHistory();
    // The server's handler uses these three by reference from another thread. Declared before the
    // server, they are destroyed after it.
    std::mutex mutex;
    std::condition_variable releasedChanged;
    bool released = false;
    Server server([&](const Server::Request&) {
        std::unique_lock lock(mutex);
        // The condition covers both spurious wake-ups and a release that comes before the wait
        // begins. The time limit lets the handler return even if the test ends early without
        // releasing it.
        releasedChanged.wait_for(lock, 60s, [&] { return released; });  // a safety net only
        return okReply(R"({"text":"Still here."})");
    });
    platform::UserDefaults historyDefaults("history", home_.path() / "history.json");
    auto store = TranscriptionHistoryStore::create(
        {.userDefaults = historyDefaults, .appSupportDirectory = home_.path() / "support", .scheduler = scheduler_});
    auto groq = client(server, {.historyStore = store.get()});
    Outcome outcome;
    groq->transcribeAudio(audioFile_, std::nullopt, outcome.completion());
    // Makes sure the request is under way before the client goes; otherwise the reset could come
    // before anything was sent.
    ASSERT_TRUE(server.waitForRequests(1));
    // Gives up the test's own reference while the reply is pending, so the request has to keep
    // alive whatever it still needs.
    groq.reset();
    {
        // Set under the lock, so the change cannot fall between the handler's check of the flag
        // and its going to sleep, where the notification would be lost.
        std::lock_guard lock(mutex);
        released = true;
    }
    releasedChanged.notify_all();
    const TranscriptionResult result = outcome.wait();
    ASSERT_TRUE(result.succeeded()) << result.errorDescription();
    EXPECT_EQ(result.text(), "Still here.");
    // The record is queued for the main queue, so the store is still to be filled when the
    // completion arrives.
    platform::MainQueue::drain();
    ASSERT_EQ(store->entries().size(), 1u);
    EXPECT_EQ(store->entries()[0].text, "Still here.");
}

TEST_F(GroqTranscriptionTest, SessionIsRenewedPastHalfAnHourAndItsRunningRequestEndsCancelled) {
    // The request that stalls is told apart by its model, not by its turn:
    // connections are served side by side.
    Server server([&](const Server::Request& request) {
        // The blank line before the name ties the match to the start of a part's content, and the
        // line end after it keeps out whisper-large-v3-turbo, which begins with the same letters.
        if (request.body.find("\r\n\r\nwhisper-large-v3\r\n") != std::string::npos)
            return Server::Reply{.fault = Server::Fault::stall};
        return okReply(R"({"text":"fresh"})");
    });
    auto groq = client(server);
    Outcome running;
    groq->transcribeAudio(audioFile_, "whisper-large-v3", running.completion());
    // The stalled request must be running on the first session before the clock moves, or there
    // would be nothing for the renewal to cancel.
    ASSERT_TRUE(server.waitForRequests(1));

    struct Step {
        // Counted from the creation of the client, not from the step before.
        std::chrono::seconds age;
        LogLine afterStart;  // renewal comes before the key is chosen
    };
    const LogLine choice{"INFO", "Using model: whisper-large-v3-turbo with API key: gsk_****"};
    // The two ages sit on either side of the limit: at exactly 1800 seconds the session is kept,
    // one second later it is replaced.
    const std::vector<Step> steps = {{1800s, choice}, {1801s, {"INFO", "Creating fresh URLSession (age: 1801s)"}}};
    auto clock = 0s;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.age.count());
        // Ages are absolute but the scheduler moves by differences: first 1800 - 0, then 1801 -
        // 1800, a single second.
        scheduler_.advance(step.age - clock);
        clock = step.age;
        const auto mark = logMark();
        Outcome next;
        groq->transcribeAudio(audioFile_, std::nullopt, next.completion());
        EXPECT_EQ(next.wait().text(), "fresh");
        auto log = logSince(mark);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[1], step.afterStart);
        // Asked only in the step without renewal; after the second step the stalled request may
        // already have ended.
        if (step.afterStart == choice) {
            EXPECT_FALSE(running.arrived()) << "the old session still carries it";
        }
    }
    // The server never answers this request, so its completion can only come from the session
    // being replaced. It is reported as a network error, and the underlying code and the word
    // "cancelled" tell it from a lost connection.
    const TranscriptionResult cancelled = running.wait();
    const GroqError* error = cancelled.errorAs<GroqError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), GroqError::Code::networkError);
    EXPECT_EQ(error->underlyingCode(), -999);
    EXPECT_EQ(error->description(), "Groq could not be reached: cancelled");
}

}  // namespace
}  // namespace sayloom
