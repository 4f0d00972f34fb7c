// The retrying transcription of the hosted client against a loopback server on
// a manual clock: which replies are retried and how often, the back-off as
// scheduled, rate-limit re-sends with the next key, the sped-up upload, the
// history records and the lifetime of a call.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Cloud/GroqError.hpp"
#include "GroqTestSupport.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "JSON/JSONCoding.hpp"
#include "LoopbackHttpServer.hpp"
#include "MediaTestTools.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::groqKey;
using test::LogLine;
using test::Outcome;
using Server = test::LoopbackHttpServer;
using C = GroqError::Code;

// Plays scripted replies to the client and checks what it sent, logged, counted and reported. A
// test typically starts a server, makes a client for it through the fixture, starts a call with an
// Outcome and then examines the result. Replies are handled on other threads while back-offs wait
// on the fixture's manual clock, so a call that will retry has to be driven, by runToEnd or by
// advancing the clock, before its result is awaited. The clock, the home folder and the defaults
// belong to the fixture and are shared by the rows of one test.
Server::Reply okReply(const std::string& json) {
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = json};
}
// The connection ends without an answer. The client reports this as a networkError with underlying
// code -1005, and it logs "Error during API request" where an error status would give "HTTP
// error".
const Server::Reply lost{.fault = Server::Fault::closeWithoutReply};

/// Waits until `done` answers true; the limit is a safety net, not a measurement.
bool eventually(const std::function<bool()>& done) {
    // 6000 sleeps of 10 ms make about 60 s before giving up.
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look, so that a condition met during the last sleep still counts.
    return done();
}

/// The audio part of a multipart upload.
std::string uploadedAudio(const Server::Request& request) {
    // Precondition: the body holds an audio part whose last header is this one, since the content
    // is taken to begin right after the blank line.
    const std::string head = "Content-Type: audio/m4a\r\n\r\n";
    const auto start = request.body.find(head) + head.size();
    // The body opens with two dashes, the boundary and a line break. For "--abc\r\n" the break is
    // at 5, so 3 characters from position 2 give "abc".
    const std::string boundary = request.body.substr(2, request.body.find("\r\n") - 2);
    // The delimiter searched for ends in a line break, whereas the closing one has two more dashes
    // there, so the audio must be followed by another part. Starting at the content passes over
    // delimiters ahead of it.
    const auto end = request.body.find("\r\n--" + boundary + "\r\n", start);
    return request.body.substr(start, end - start);
}

// Looks into subfolders too. The folder must exist, because this iterator throws when it cannot
// open it.
std::vector<fs::path> speededCopies(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().starts_with("speeded_")) found.push_back(entry.path());
    return found;
}

// The logged waits vary; they are compared with the measured ones apart.
std::vector<LogLine> withoutWaits(std::vector<LogLine> log, std::vector<double>* logged = nullptr) {
    // Expects exactly one decimal. "Server error 503. Retrying in 2.1 seconds..." becomes "Server
    // error 503. Retrying in <wait> seconds..." and 2.1 goes to the list, if one was given.
    static const std::regex wait(R"(Retrying in (\d+\.\d) seconds\.\.\.)");
    for (LogLine& line : log) {
        std::smatch match;
        // A search rather than a full match, because the phrase may follow other text, which the
        // replacement keeps.
        if (!std::regex_search(line.message, match, wait)) continue;
        if (logged) logged->push_back(std::stod(match[1]));
        line.message = std::regex_replace(line.message, wait, "Retrying in <wait> seconds...");
    }
    return log;
}

// Adds to the shared client fixture a small recording, a client factory bound to one server, and a
// driver that steps the manual clock through back-offs and measures them.
class GroqRetryTest : public test::GroqClientTest {
protected:
    GroqRetryTest() {
        // The content is plain text. That is enough for an upload, and the row "a speed-up that
        // fails" depends on the media tools being unable to read it.
        recording_ = home_.path() / "tmp" / "recording.m4a";
        test::writeFile(recording_, "not really audio, but bytes to send");
    }
    // Records handed to the main queue refer to this fixture's flags and stores.
    ~GroqRetryTest() override { platform::MainQueue::drain(); }

    std::shared_ptr<GroqAPI> client(const Server& server, GroqAPI::Options options = {}) {
        // The service root is replaced in every case; the key and the keywords are filled in only
        // where the test left them unset, so a test can still choose its own.
        options.serviceRoot = server.url("");
        if (!options.apiKey) options.apiKey = groqKey('a');
        if (!options.keywords) options.keywords = std::vector<std::string>{};
        return makeClient(std::move(options));
    }

    /// Lets the call run to its end, stepping the clock through each back-off
    /// 10 ms at a time; returns each wait as measured (the first step at or
    /// after the scheduled time) and the breaker's count during each wait.
    struct Run {
        // One entry for each back-off, in order, rounded up to the next 10 ms step. A back-off
        // scheduled at 2.134 s is reported as 2140 ms.
        std::vector<std::chrono::milliseconds> waits;
        // Runs parallel to waits: entry i was read just before the clock moved for wait i.
        std::vector<int> failuresWhileWaiting;
    };
    // Whatever is pending on scheduler_ is taken for a back-off, so a test that uses this must not
    // have other timers waiting there.
    Run runToEnd(Outcome& outcome, GroqAPI& groq) {
        Run run;
        while (!outcome.arrived()) {
            // After a request the call either finishes or schedules a retry, and both happen on
            // another thread. If neither comes within the limit, the loop ends instead of hanging.
            if (!eventually([&] { return outcome.arrived() || scheduler_.pendingCount() > 0; })) break;
            // The wait above also ends on arrival, and then there is no back-off to record.
            if (outcome.arrived()) break;
            // Has to be read before the clock moves, because the step that fires the timer starts
            // the next attempt, which may change the count.
            run.failuresWhileWaiting.push_back(groq.consecutiveFailures());
            std::chrono::milliseconds waited{0};
            // The timer leaves the pending count when it fires, which ends the stepping. The 60 s
            // are clock time, not real time, and bound a timer that stays pending.
            while (scheduler_.pendingCount() > 0 && waited < 60s) {
                scheduler_.advance(10ms);
                waited += 10ms;
            }
            run.waits.push_back(waited);
        }
        return run;
    }

    fs::path recording_;
};

// A request without the header yields an empty string rather than being skipped, so the positions
// match the order of the requests.
std::vector<std::string> authorizations(const Server& server) {
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.header("Authorization").value_or(""));
    return out;
}

// Each row gives the replies and everything that can be observed afterwards: requests, waits,
// breaker count, result and the complete log of the call.
TEST_F(GroqRetryTest, RepliesAreRetriedResentOrFinalAsTheirKindSays) {
    const std::string start = "Starting transcription for audio file: recording.m4a (speedUp: false)";
    // The last number is how many requests this key had already made for the model: it grows from
    // 0 to 1 to 2 over three attempts and starts at 0 again for a second key.
    auto model = [](int key, int keys, int requests) {
        return LogLine{"INFO", "Model: whisper-large-v3-turbo, Key #" + std::to_string(key) + "/" +
                                   std::to_string(keys) + ": gsk_****, Requests: " + std::to_string(requests) + "/20"};
    };
    // The second number is maxRetries as it was passed, so the rows for 0 and -1 expect "1/0" and
    // "1/-1" although one attempt is made.
    auto sending = [](int attempt, int of) {
        return LogLine{"INFO", "Sending transcription request to Groq API (attempt " + std::to_string(attempt) + "/" +
                                   std::to_string(of) + ")"};
    };
    const LogLine lostLine{"ERROR", "Error during API request: The network connection was lost."};
    // Expected only after a transport error on the last attempt. The row with a 503 on the last
    // attempt ends with its "HTTP error" line.
    const LogLine giveUp{"ERROR", "Max retries reached. Giving up."};
    const LogLine retrying{"WARN", "Retrying in <wait> seconds..."};
    const std::string unreadable = "Groq returned a response Sayloom could not read.";
    const std::string lostText = "Groq could not be reached: The network connection was lost.";

    struct Row {
        const char* what;
        // Served in order. A row may list fewer replies than requests: the single lost of the
        // first row has to answer all three attempts, so the last reply goes on being served.
        std::vector<Server::Reply> replies;
        std::optional<int> maxRetries;  // nothing: the interface's default
        int keys;
        std::size_t requests;
        std::size_t waits;
        std::vector<int> failuresWhileWaiting;
        // The breaker's count at the end. A transcript brings it back to 0, as in the 503 row,
        // which goes from 1 to 0.
        int failuresAfter;
        std::optional<std::string> text;  // a success with this text, else `error`
        std::string error;
        std::vector<LogLine> log;
        std::vector<int> keysUsed = {};  // 1-based places of the keys sent, when checked
    };
    // Transport errors and a 503 are retried while attempts remain; 404, 401 and unusable 200
    // replies end the call at once. A 429 with another key is sent again without a back-off and
    // without using up an attempt, which is why "attempt 1/3" appears twice in that log. Not every
    // bad ending counts against the breaker: a 429 and a 200 with zero bytes leave it at 0, while
    // an unreadable body makes it 1. Empty text in a well-formed reply is a success, not missing
    // data.
    const std::vector<Row> rows = {
        {"transport errors throughout",
         {lost},
         std::nullopt,
         1,
         3,
         2,
         {1, 2},
         3,
         std::nullopt,
         lostText,
         {{"INFO", start},
          model(1, 1, 0),
          sending(1, 3),
          lostLine,
          retrying,
          model(1, 1, 1),
          sending(2, 3),
          lostLine,
          retrying,
          model(1, 1, 2),
          sending(3, 3),
          lostLine,
          giveUp}},
        {"maxRetries 1",
         {lost},
         1,
         1,
         1,
         0,
         {},
         1,
         std::nullopt,
         lostText,
         {{"INFO", start}, model(1, 1, 0), sending(1, 1), lostLine, giveUp}},
        {"maxRetries 0",
         {lost},
         0,
         1,
         1,
         0,
         {},
         1,
         std::nullopt,
         lostText,
         {{"INFO", start}, model(1, 1, 0), sending(1, 0), lostLine, giveUp}},
        {"maxRetries -1",
         {lost},
         -1,
         1,
         1,
         0,
         {},
         1,
         std::nullopt,
         lostText,
         {{"INFO", start}, model(1, 1, 0), sending(1, -1), lostLine, giveUp}},
        {"503, then a transcript",
         {{.status = 503}, okReply(R"({"text":"Back again."})")},
         3,
         1,
         2,
         1,
         {1},
         0,
         "Back again.",
         "",
         {{"INFO", start},
          model(1, 1, 0),
          sending(1, 3),
          {"ERROR", "HTTP error: 503"},
          {"WARN", "Server error 503. Retrying in <wait> seconds..."},
          model(1, 1, 1),
          sending(2, 3),
          {"INFO", "Transcription successful. Received text of length: 11"}}},
        {"503 on the last attempt",
         {{.status = 503}},
         1,
         1,
         1,
         0,
         {},
         1,
         std::nullopt,
         "Groq returned a server error (HTTP 503).",
         {{"INFO", start}, model(1, 1, 0), sending(1, 1), {"ERROR", "HTTP error: 503"}}},
        {"404 is not retried",
         {{.status = 404}},
         3,
         1,
         1,
         0,
         {},
         1,
         std::nullopt,
         "Groq returned a server error (HTTP 404).",
         {{"INFO", start}, model(1, 1, 0), sending(1, 3), {"ERROR", "HTTP error: 404"}}},
        {"401 is not retried",
         {{.status = 401}},
         3,
         1,
         1,
         0,
         {},
         1,
         std::nullopt,
         "Groq rejected the configured API key.",
         {{"INFO", start}, model(1, 1, 0), sending(1, 3), {"ERROR", "HTTP error: 401"}}},
        {"429 with a second key: sent again at once, same attempt",
         {{.status = 429}, okReply(R"({"text":"Next key."})")},
         3,
         2,
         2,
         0,
         {},
         0,
         "Next key.",
         "",
         {{"INFO", start},
          model(1, 2, 0),
          sending(1, 3),
          {"ERROR", "HTTP error: 429"},
          {"WARN", "Marked API key gsk_**** as rate limited for model whisper-large-v3-turbo"},
          {"INFO", "Rotated to API key: gsk_**** for model whisper-large-v3-turbo (index 1)"},
          {"INFO", "Rate limit \u2192 Rotating to whisper-large-v3-turbo, key #2"},
          model(2, 2, 0),
          sending(1, 3),
          {"INFO", "Transcription successful. Received text of length: 9"}},
         {1, 2}},
        {"429 and no other key",
         {{.status = 429}},
         3,
         1,
         1,
         0,
         {},
         0,
         std::nullopt,
         "All configured Groq API keys have reached their rate limit.",
         {{"INFO", start},
          model(1, 1, 0),
          sending(1, 3),
          {"ERROR", "HTTP error: 429"},
          {"WARN", "Marked API key gsk_**** as rate limited for model whisper-large-v3-turbo"},
          {"ERROR", "All keys exhausted"}}},
        {"200 with empty text",
         {okReply(R"({"text":""})")},
         3,
         1,
         1,
         0,
         {},
         0,
         "",
         "",
         {{"INFO", start},
          model(1, 1, 0),
          sending(1, 3),
          {"INFO", "Transcription successful. Received text of length: 0"}}},
        {"200 without text",
         {okReply(R"({"transcript":"hi"})")},
         3,
         1,
         1,
         0,
         {},
         1,
         std::nullopt,
         unreadable,
         {{"INFO", start}, model(1, 1, 0), sending(1, 3), {"ERROR", "Error parsing API response: " + unreadable}}},
        {"200, not JSON",
         {okReply("no")},
         3,
         1,
         1,
         0,
         {},
         1,
         std::nullopt,
         "The data couldn't be read because it isn't in the correct format.",
         {{"INFO", start},
          model(1, 1, 0),
          sending(1, 3),
          {"ERROR", "Error parsing API response: The data couldn't be read because it isn't in the correct format."}}},
        {"200 with zero bytes",
         {{.status = 200}},
         3,
         1,
         1,
         0,
         {},
         0,
         std::nullopt,
         "No data received",
         {{"INFO", start}, model(1, 1, 0), sending(1, 3), {"ERROR", "No data received from API"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new server and client for each row, so that breaker counts, rate-limited keys and
        // request numbers do not carry over.
        Server server(Server::inOrder(row.replies));
        GroqAPI::Options options{.apiKey = groqKey('a')};
        if (row.keys == 2) options.environment = platform::EnvironmentMap{{"PARVOX_GROQ_API_KEY", groqKey('k')}};
        // The environment's key comes first in the pool; the caller's second.
        const std::vector<std::string> pool =
            row.keys == 2 ? std::vector<std::string>{groqKey('k'), groqKey('a')} : std::vector{groqKey('a')};
        auto groq = client(server, std::move(options));
        const auto mark = logMark();
        TranscriptionOptions choice;
        // Left alone when the row names no value. The first row then shows that the default allows
        // three attempts.
        if (row.maxRetries) choice.maxRetries = *row.maxRetries;
        Outcome outcome;
        // Called through the interface, so the row without maxRetries exercises what a caller who
        // knows only the interface gets.
        AudioTranscriptionAPI& api = *groq;
        api.transcribe(recording_, choice, outcome.completion());
        // Must come before wait(): a retry starts only when the manual clock reaches it, and
        // nothing else here moves that clock.
        const Run run = runToEnd(outcome, *groq);
        const TranscriptionResult result = outcome.wait();

        EXPECT_EQ(server.requestCount(), row.requests);
        EXPECT_EQ(run.waits.size(), row.waits);
        EXPECT_EQ(run.failuresWhileWaiting, row.failuresWhileWaiting);
        EXPECT_EQ(groq->consecutiveFailures(), row.failuresAfter);
        if (row.text) {
            ASSERT_TRUE(result.succeeded()) << result.errorDescription();
            EXPECT_EQ(result.text(), *row.text);
        } else {
            EXPECT_FALSE(result.succeeded());
            EXPECT_EQ(result.errorDescription(), row.error);
        }
        // Filled as a side effect of the log comparison on the next line and needed again when the
        // waits are checked below.
        std::vector<double> logged;
        EXPECT_EQ(withoutWaits(logSince(mark), &logged), row.log);
        if (!row.keysUsed.empty()) {
            std::vector<std::string> expected;
            // Places count from 1 and the pool from 0. For {1, 2} the expected headers carry the
            // environment's key first and the caller's second.
            for (int place : row.keysUsed) expected.push_back("Bearer " + pool[static_cast<std::size_t>(place - 1)]);
            EXPECT_EQ(authorizations(server), expected);
        }

        // The first wait is 2 s spread by a tenth; each later one lies within a
        // tenth of twice the one before. Measured in 10 ms steps.
        for (std::size_t i = 0; i < run.waits.size(); ++i) {
            const double measured = std::chrono::duration<double>(run.waits[i]).count();
            if (i == 0) {
                EXPECT_GE(measured, 1.8);
                // 2 s plus a tenth is 2.2, and rounding up to a whole step can add 0.01.
                EXPECT_LE(measured, 2.21);
            } else {
                const double before = std::chrono::duration<double>(run.waits[i - 1]).count();
                // The measured value before may be up to one step too long, so a step is taken off
                // for the lower bound. After a measured 2.00 s the next wait must lie between 2 *
                // 0.9 * 1.99 = 3.582 s and 2 * 1.1 * 2.00 + 0.01 = 4.41 s.
                EXPECT_GE(measured, 2 * 0.9 * (before - 0.01));
                EXPECT_LE(measured - 0.01, 2 * 1.1 * before);
            }
            // Stops before reading past the end if a back-off left no WARN line.
            ASSERT_LT(i, logged.size());
            // The tolerance is the sum of two roundings: up to 0.05 from the single logged decimal
            // and up to 0.01 from the clock step.
            EXPECT_NEAR(logged[i], measured, 0.06) << "the WARN line shows the wait scheduled";
        }
        // Checked last, after the whole run, so a second completion during a retry or a re-send
        // would show.
        EXPECT_EQ(outcome.calls(), 1);
    }
}

// Descriptions alone could hide a wrong type, so each row has its own check that asks the result
// for the concrete error and its fields.
TEST_F(GroqRetryTest, TheErrorOfEachEndingIsOfItsOwnType) {
    struct Row {
        const char* what;
        Server::Reply reply;
        // Returns void because the fatal ASSERT macros need that. Such an assertion leaves only
        // the lambda, and the loop goes on with the next row.
        std::function<void(const TranscriptionResult&)> check;
    };
    const std::vector<Row> rows = {
        {"transport error", lost,
         [](const TranscriptionResult& r) {
             const auto* error = r.errorAs<GroqError>();
             ASSERT_NE(error, nullptr);
             EXPECT_EQ(error->code(), C::networkError);
             EXPECT_EQ(error->underlyingCode(), -1005);
         }},
        {"no bytes",
         {.status = 200},
         [](const TranscriptionResult& r) {
             ASSERT_NE(r.errorAs<GroqNoDataError>(), nullptr);
             EXPECT_EQ(std::string(GroqNoDataError::domain), "GroqAPI");
             EXPECT_EQ(GroqNoDataError::code, 0);
         }},
        {"not JSON", okReply("<html>busy</html>"),
         [](const TranscriptionResult& r) {
             // Text that is not JSON at all fails in the decoder, so the error is a DecodingError
             // and not a GroqError.
             ASSERT_NE(r.errorAs<DecodingError>(), nullptr) << r.errorDescription();
             EXPECT_EQ(r.errorDescription(), "The data couldn't be read because it isn't in the correct format.");
         }},
        {"a word", okReply("no"),
         [](const TranscriptionResult& r) {
             ASSERT_NE(r.errorAs<DecodingError>(), nullptr) << r.errorDescription();
             EXPECT_EQ(r.errorDescription(), "The data couldn't be read because it isn't in the correct format.");
         }},
        {"an array", okReply("[1,2]"),
         [](const TranscriptionResult& r) {
             // Valid JSON of the wrong shape is told apart from text that cannot be decoded: it
             // becomes a GroqError with invalidResponse.
             ASSERT_NE(r.errorAs<GroqError>(), nullptr);
             EXPECT_EQ(r.errorAs<GroqError>()->code(), C::invalidResponse);
         }},
        {"a 418",
         {.status = 418},
         [](const TranscriptionResult& r) {
             ASSERT_NE(r.errorAs<GroqError>(), nullptr);
             EXPECT_EQ(r.errorAs<GroqError>()->statusCode(), 418);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Server server(row.reply);
        auto groq = client(server);
        Outcome outcome;
        // One attempt only, so that the lost row ends without a back-off and wait() can follow
        // directly without moving the clock.
        groq->transcribe(recording_, {.maxRetries = 1}, outcome.completion());
        const TranscriptionResult result = outcome.wait();
        EXPECT_FALSE(result.succeeded());
        row.check(result);
        // An ending that follows a request is reported from another thread, in contrast to the
        // open breaker in the next test.
        EXPECT_NE(outcome.thread(), std::this_thread::get_id());
    }
}

TEST_F(GroqRetryTest, AnOpenBreakerEndsTheCallBeforeItReturnsWithNothingSpedUpOrSent) {
    Server server(okReply(R"({"text":"never"})"));
    // Real audio, because with a file that cannot be sped up the absence of a copy would prove
    // nothing.
    const fs::path take = home_.path() / "take.m4a";
    ASSERT_TRUE(
        test::shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 1 "
                    "-c:a aac -b:a 128k '" +
                    take.string() + "'"));
    auto groq = client(server);
    // Reaches the limit directly, without sending failing requests, so the server's count stays at
    // 0.
    for (int i = 0; i < GroqAPI::maxConsecutiveFailures; ++i) groq->recordFailure();
    // Taken after the failures are recorded, so that the comparison covers only the lines of the
    // call itself.
    const auto mark = logMark();
    Outcome outcome;
    groq->transcribe(take, {.speedUp = true}, outcome.completion());
    // Asks without waiting: a completion arriving later on another thread has to fail here.
    ASSERT_TRUE(outcome.arrived()) << "completed before returning";
    EXPECT_EQ(outcome.thread(), std::this_thread::get_id());
    const auto* error = outcome.wait().errorAs<GroqError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), C::circuitBreakerOpen);
    EXPECT_EQ(logSince(mark), (std::vector<LogLine>{
                                  {"INFO", "Starting transcription for audio file: take.m4a (speedUp: true)"},
                                  {"ERROR", "Circuit breaker is OPEN - rejecting request"},
                              }));
    // Together with the log above, this shows that the breaker is consulted before the speed-up
    // begins.
    EXPECT_TRUE(speededCopies(home_.path() / "tmp").empty());
    EXPECT_EQ(server.requestCount(), 0u);
    // A rejected call is not itself a failure, so it does not push the count higher.
    EXPECT_EQ(groq->consecutiveFailures(), GroqAPI::maxConsecutiveFailures);

    // A minute after the last failure the breaker lets the call through.
    scheduler_.advance(GroqAPI::circuitBreakerTimeout);
    // The server's one reply, unused until now, is what this call receives.
    Outcome later;
    groq->transcribe(recording_, {}, later.completion());
    EXPECT_EQ(later.wait().text(), "never");
}

// The copy has to outlive the attempts and then go exactly once, whether the call ends in a
// transcript, in an error or before anything is sent.
TEST_F(GroqRetryTest, TheSpedUpCopyIsUploadedByEveryAttemptAndRemovedOnceAtTheEnd) {
    const fs::path take = home_.path() / "take.m4a";
    ASSERT_TRUE(
        test::shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=7.2 -ac 1 "
                    "-c:a aac -b:a 128k '" +
                    take.string() + "'"));
    const std::string takeBytes = test::readFile(take);
    // Probed rather than taken as 7.2, since the encoded file need not be exactly as long as the
    // tone requested.
    const double takeSeconds = std::stod(test::probe(take)["format.duration"]);

    struct Row {
        const char* what;
        fs::path file;
        std::vector<Server::Reply> replies;
        // Runs after the client is made and before the call, to put the client into the state the
        // row needs.
        std::function<void(GroqAPI&)> prepare;
        std::size_t requests;
        bool spedUp;  // false: the recording itself goes up
        std::optional<C> error;
    };
    // In the row "no model and key" the only key is marked for the fallback model, so nothing is
    // sent. It still expects a sped-up copy, because the copy is made before a key is looked for
    // and has to be removed on that path too. In the last row the speed-up fails and the call goes
    // on with the recording itself.
    const std::vector<Row> rows = {
        {"a retry, then a transcript",
         take,
         {{.status = 500}, okReply(R"({"text":"fast"})")},
         [](GroqAPI&) {},
         2,
         true,
         std::nullopt},
        {"transport errors throughout", take, {lost}, [](GroqAPI&) {}, 3, true, C::networkError},
        {"no model and key",
         take,
         {okReply(R"({"text":"unsent"})")},
         [](GroqAPI& g) { g.markKeyAsRateLimited(g.availableKeys()[0], GroqAPI::fallbackModel); },
         0,
         true,
         C::allKeysRateLimited},
        {"a speed-up that fails",
         recording_,
         {{.status = 503}, okReply(R"({"text":"slow"})")},
         [](GroqAPI&) {},
         2,
         false,
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string original = test::readFile(row.file);
        Server server(Server::inOrder(row.replies));
        auto groq = client(server);
        row.prepare(*groq);
        const auto mark = logMark();
        Outcome outcome;
        groq->transcribe(row.file, {.speedUp = true}, outcome.completion());
        runToEnd(outcome, *groq);
        const TranscriptionResult result = outcome.wait();
        if (row.error) {
            ASSERT_NE(result.errorAs<GroqError>(), nullptr) << result.errorDescription();
            EXPECT_EQ(result.errorAs<GroqError>()->code(), *row.error);
        } else {
            EXPECT_TRUE(result.succeeded()) << result.errorDescription();
        }

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), row.requests);
        // With no requests the body does not run, so requests[0] is not touched in the row that
        // sends nothing.
        for (const auto& request : requests) EXPECT_EQ(uploadedAudio(request), uploadedAudio(requests[0]));
        if (!requests.empty() && row.spedUp) {
            const fs::path upload = home_.path() / "upload.m4a";
            test::writeFile(upload, uploadedAudio(requests[0]));
            const double seconds = std::stod(test::probe(upload)["format.duration"]);
            // The copy plays 2.4 times as fast. 7.2 s become about 3 s, and the 2 percent
            // tolerance is then about 0.06 s.
            EXPECT_NEAR(seconds, takeSeconds / 2.4, 0.02 * takeSeconds / 2.4);
        } else if (!requests.empty()) {
            // After a failed speed-up the recording must go up byte for byte.
            EXPECT_EQ(uploadedAudio(requests[0]), original);
        }

        EXPECT_TRUE(speededCopies(home_.path() / "tmp").empty()) << "the copy is gone";
        EXPECT_EQ(test::readFile(row.file), original) << "the recording stays";
        int removals = 0;
        bool speedUpFailed = false;
        for (const LogLine& line : logSince(mark)) {
            if (line.message.starts_with("Temporary processed audio file removed: speeded_")) ++removals;
            if (line.message == "Audio speed processing failed: Audio file is not readable") speedUpFailed = true;
        }
        // One removal even where three attempts used the copy, and none where no copy was made.
        EXPECT_EQ(removals, row.spedUp ? 1 : 0);
        EXPECT_EQ(speedUpFailed, !row.spedUp);
    }
    EXPECT_EQ(test::readFile(take), takeBytes);
}

TEST_F(GroqRetryTest, LinesOfTheCallAndOfItsAttemptsNameTheirFunction) {
    const fs::path take = home_.path() / "take.m4a";
    ASSERT_TRUE(
        test::shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 1 "
                    "-c:a aac -b:a 128k '" +
                    take.string() + "'"));
    // The order leads one call through every expected line: the 503 causes a back-off, the 429 a
    // change of key, and the third reply the transcript.
    Server server(Server::inOrder({{.status = 503}, {.status = 429}, okReply(R"({"text":"ok"})")}));
    // The environment adds a second key. With one key the 429 would end the call and the line
    // about rotating would not appear.
    auto groq = client(server, {.environment = platform::EnvironmentMap{{"PARVOX_GROQ_API_KEY", groqKey('k')}}});
    // Read before the call so that its length marks where the new lines begin. The raw file is
    // used because the function name is part of the line and not of the message.
    const std::string before = test::readFile(logFile());
    Outcome outcome;
    groq->transcribe(take, {.speedUp = true}, outcome.completion());
    runToEnd(outcome, *groq);
    ASSERT_TRUE(outcome.wait().succeeded());

    struct Row {
        std::string messageStart;
        std::string function;
    };
    const std::vector<Row> rows = {
        {"Starting transcription for audio file: ", "transcribe"},
        {"Audio speed processing completed", "transcribe"},
        {"Model: ", "attemptTranscription"},
        {"Sending transcription request to Groq API (attempt ", "attemptTranscription"},
        {"HTTP error: ", "attemptTranscription"},
        {"Server error 503. Retrying in ", "attemptTranscription"},
        {"Rate limit \u2192 Rotating to ", "attemptTranscription"},
        {"Temporary processed audio file removed: ", "attemptTranscription"},
        {"Transcription successful. ", "attemptTranscription"},
    };
    // The first group stops at the first colon after the brackets and is the function; the second
    // is the whole message, including colons of its own. "a b [INFO] [c] transcribe: x: y" gives
    // "transcribe" and "x: y".
    static const std::regex shape(R"(^\S+ \S+ \[[A-Z]+\] \[[^\]]*\] ([^:]*): (.*)$)");
    std::istringstream in(test::readFile(logFile()).substr(before.size()));
    std::set<std::string> found;
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        // Lines of another form, such as the continuation of a longer message, are passed over.
        if (!std::regex_match(line, match, shape)) continue;
        for (const Row& row : rows) {
            if (!std::string(match[2]).starts_with(row.messageStart)) continue;
            // The media layer's own completion line is longer and its own.
            if (row.messageStart == "Audio speed processing completed" && match[2] != row.messageStart) continue;
            EXPECT_EQ(match[1], row.function) << line;
            found.insert(row.messageStart);
        }
    }
    // A set, because several messages occur once per attempt. Equal sizes mean each expected
    // message was seen at least once.
    EXPECT_EQ(found.size(), rows.size());
}

// The test relies on the main queue running its tasks in order: a record queued before the
// completion is there when a task queued from the completion looks, and one queued later is not.
TEST_F(GroqRetryTest, HistoryRecordsAreOnTheMainQueueBeforeTheCallerHearsOfTheEnd) {
    struct Row {
        const char* what;
        Server::Reply reply;
        bool historyFlag;
        TranscriptionOptions options;
        std::optional<std::string> record;  // the text the caller's main-queue task finds
        TranscriptionStatus status = TranscriptionStatus::success;
        // Set only for the transcript. The failure record carries neither a model nor a key
        // prefix.
        std::optional<std::string> model = std::nullopt;
    };
    const std::vector<Row> rows = {
        {"a transcript, corrected",
         okReply(R"({"text":" as said "})"),
         true,
         {.improveGrammar = true},
         " as said ",
         TranscriptionStatus::success,
         GroqAPI::fallbackModel},
        {"the last transport error",
         lost,
         true,
         {.maxRetries = 1},
         "[Transcription failed: The network connection was lost.]",
         TranscriptionStatus::failed},
        {"the last transport error, no history flag", lost, false, {.maxRetries = 1}, std::nullopt},
        {"a 401", {.status = 401}, true, {.maxRetries = 1}, std::nullopt},
        {"a server error", {.status = 500}, true, {.maxRetries = 1}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A separate file for each row, so that what one row writes to these defaults is not read
        // by the next.
        platform::UserDefaults historyDefaults("history", home_.path() / (std::string(row.what) + ".json"));
        auto store = TranscriptionHistoryStore::create({.userDefaults = historyDefaults,
                                                        .appSupportDirectory = home_.path() / "support",
                                                        .scheduler = scheduler_});
        defaults_->set(FeatureFlags::adminModeKey, true);
        // The row without the flag turns on a different one, so it tests the absence of this flag
        // and not an empty list.
        defaults_->set(FeatureFlags::userDefaultsKey,
                       Json(row.historyFlag ? std::vector<std::string>{"transcriptionHistory"}
                                            : std::vector<std::string>{"offlineQueue"}));
        FeatureFlags flags(*defaults_, home_.environment());
        Server server(row.reply);
        // The client receives plain pointers, so flags and store are declared before it and
        // outlive its use of them in this row.
        auto groq = client(server, {.featureFlags = &flags, .historyStore = store.get()});

        std::optional<std::vector<TranscriptionEntry>> seen;
        groq->transcribe(recording_, row.options, [&](TranscriptionResult) {
            // Reading the store in the completion itself would be too early, since the record may
            // still be waiting on the main queue.
            platform::MainQueue::shared().async([&] { seen = store->entries(); });
        });
        // Runs the main queue on this thread until the task has looked. Without this neither the
        // record nor the reading of it would be carried out.
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return seen.has_value(); }, 60s));
        if (!row.record) {
            // The task did run, so an empty list means that no record was queued ahead of it.
            EXPECT_TRUE(seen->empty());
            continue;
        }
        ASSERT_EQ(seen->size(), 1u);
        const TranscriptionEntry& entry = seen->front();
        // The spaces around the text are kept as the service sent them.
        EXPECT_EQ(entry.text, *row.record);
        EXPECT_EQ(entry.status, row.status);
        EXPECT_FALSE(entry.queuedWhileOffline);
        EXPECT_EQ(entry.service, "Groq");
        EXPECT_EQ(entry.model, row.model);
        // Key prefix and model go together: both are recorded for a transcript and both are
        // missing for a failure.
        EXPECT_EQ(entry.apiKeyPrefix, row.model ? std::optional<std::string>("gsk_") : std::nullopt);
        EXPECT_EQ(entry.audioFilePath, std::nullopt);
    }
}

TEST_F(GroqRetryTest, ACallOutlivesItsOwnersHoldAndACompletionMayCallAgain) {
    // The first reply fails the first attempt, the second answers its retry, and the third answers
    // the call started from inside the completion.
    Server server(Server::inOrder({lost, okReply(R"({"text":"one"})"), okReply(R"({"text":"two"})")}));
    auto groq = client(server);
    // The completion reaches the client through this. A shared pointer captured there would keep
    // the client alive by itself and make the checks on its lifetime meaningless.
    std::weak_ptr<GroqAPI> weak = groq;
    Outcome second;
    Outcome first;
    // Copied into the lambda below, which starts the second call before it reports the first as
    // finished.
    auto completion = first.completion();
    groq->transcribe(recording_, {}, [&, completion](TranscriptionResult result) {
        // Another call from inside the completion, on the same client.
        if (auto again = weak.lock()) again->transcribe(recording_, {}, second.completion());
        completion(std::move(result));
    });
    // The first attempt failed and waits for its retry; its owner lets go.
    ASSERT_TRUE(eventually([&] { return scheduler_.pendingCount() > 0; }));
    // Drops the test's only strong reference while the retry is still waiting for the clock.
    groq.reset();
    EXPECT_FALSE(weak.expired()) << "the waiting call holds the client";
    // 3 s is beyond the longest first back-off, 2.2 s, so the retry is certain to be due.
    scheduler_.advance(3s);
    EXPECT_EQ(first.wait().text(), "one");
    EXPECT_EQ(second.wait().text(), "two");
    EXPECT_EQ(server.requestCount(), 3u);
    // Polled because the last hold may be released on another thread shortly after the second
    // completion has been reported.
    EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "and lets go of it once done";
}

}  // namespace
}  // namespace sayloom
