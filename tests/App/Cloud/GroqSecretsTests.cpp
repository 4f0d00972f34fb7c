// The keys of the hosted client travel only in the Authorization header of its
// requests: never in the log, on standard output, in a file or in an error.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Cloud/GroqAPI.hpp"
#include "Cloud/GroqError.hpp"
#include "GroqTestSupport.hpp"
#include "LoopbackHttpServer.hpp"
#include "SecretCanary.hpp"
#include "Settings/SettingsConstants.hpp"

namespace sayloom {
namespace {

using Server = test::LoopbackHttpServer;

class GroqSecretsTest : public test::GroqClientTest {};

TranscriptionResult transcribe(GroqAPI& groq, const std::filesystem::path& file) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<TranscriptionResult> outcome;
    groq.transcribeAudio(file, std::nullopt, [&](TranscriptionResult result) {
        std::lock_guard lock(mutex);
        outcome.emplace(std::move(result));
        arrived.notify_all();
    });
    std::unique_lock lock(mutex);
    // A safety net for a broken test, not a measurement.
    if (!arrived.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.has_value(); }))
        return TranscriptionResult::failure(std::runtime_error("no completion"));
    return *outcome;
}

// Each request carried its key as its one bearer token, in `bearers` order,
// and nothing else of it holds a secret of `canary`.
void secretsExpectKeysOnlyAsBearers(const std::vector<Server::Request>& requests,
                                    const std::vector<std::string>& bearers, const test::SecretCanary& canary) {
    ASSERT_EQ(requests.size(), bearers.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + bearers[i]);
        EXPECT_EQ(requests[i].headerCount("Authorization"), 1u);
        std::string rest = requests[i].raw();
        const std::string header = "Authorization: Bearer " + bearers[i] + "\r\n";
        ASSERT_NE(rest.find(header), std::string::npos);
        rest.erase(rest.find(header), header.size());
        EXPECT_TRUE(canary.scanText(rest, "request").empty())
            << test::SecretCanary::describe(canary.scanText(rest, "request"));
    }
}

// Every secret of `canary` found in the log, the standard output, the files
// under `home` and the error texts the user could see.
std::vector<test::SecretCanary::Finding> secretsFoundOutsideRequests(const test::SecretCanary& canary,
                                                                     const std::string& log, const std::string& out,
                                                                     const std::filesystem::path& home,
                                                                     const std::vector<std::string>& texts) {
    std::vector<test::SecretCanary::Finding> findings = canary.scanText(log, "app.log");
    for (const auto& found : canary.scanText(out, "standard output")) findings.push_back(found);
    for (const auto& found : canary.scanFolder(home)) findings.push_back(found);
    for (const auto& text : texts)
        for (const auto& found : canary.scanText(text, "error text")) findings.push_back(found);
    return findings;
}

TEST_F(GroqSecretsTest, KeysAppearInAuthorizationHeadersAndNowhereElse) {
    const std::string first = test::SecretCanary::make("gsk_", 56);
    const std::string second = test::SecretCanary::make("gsk_", 56);
    const std::string stored = test::SecretCanary::make("gsk_", 56);
    const test::SecretCanary canary({first, second, stored});
    enableHistory();

    // Each key is refused once, so the client turns to the next; then the
    // service answers, fails, and goes away.
    std::vector<Server::Reply> script = {
        {.status = 429, .body = "{}"},
        {.status = 429, .body = "{}"},
        {.status = 200, .body = R"({"text":"Quarterly numbers."})"},
        {.status = 401, .body = R"({"error":"bad key"})"},
        {.status = 500, .body = "{}"},
        {.fault = Server::Fault::reset},
    };
    Server server(Server::inOrder(script));
    const auto audio = home_.path() / "tmp" / "recording.m4a";
    test::writeFile(audio, "audio bytes");

    std::vector<std::string> texts;  // every error text the user could see
    ::testing::internal::CaptureStdout();
    {
        auto groq = makeClient({.apiKey = stored,
                                .serviceRoot = server.url(""),
                                .keywords = std::vector<std::string>{"Sayloom"},
                                .environment = platform::EnvironmentMap{{GroqAPI::primaryKeyVariable, first},
                                                                        {GroqAPI::secondaryKeyVariable, second}}});
        for (std::size_t i = 0; i < script.size(); ++i) {
            const TranscriptionResult result = transcribe(*groq, audio);
            if (!result.succeeded()) {
                texts.push_back(result.errorDescription());
                if (const auto* error = result.errorAs<GroqError>()) texts.push_back(error->recoverySuggestion());
            }
        }
        for (int i = 0; i < 5; ++i) groq->recordFailure();
        const TranscriptionResult refused = transcribe(*groq, audio);
        texts.push_back(refused.errorDescription());
        platform::MainQueue::drain();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();

    // Each key went out once as its bearer token, in pool order.
    ASSERT_EQ(server.requests().size(), script.size());
    secretsExpectKeysOnlyAsBearers(server.requests(), {first, second, stored, stored, stored, stored}, canary);

    const std::string log = test::readFile(logFile());
    const auto findings = secretsFoundOutsideRequests(canary, log, out, home_.path(), texts);
    EXPECT_TRUE(findings.empty()) << test::SecretCanary::describe(findings);

    // Not even masked by the logger: the client never handed it a key. Its own
    // form shows four characters and four stars.
    const std::regex loggerMarks(R"(gsk_\*\*\*(?!\*)|Bearer \*\*\*)");
    EXPECT_FALSE(std::regex_search(log, loggerMarks)) << log;
    EXPECT_FALSE(std::regex_search(out, loggerMarks));
    EXPECT_NE(log.find("Added primary environment API key: gsk_****"), std::string::npos);
}

TEST_F(GroqSecretsTest, RetryingCallsShowKeysOnlyInTheirAuthorizationHeaders) {
    const std::vector<std::string> keys = {test::SecretCanary::make("gsk_", 56), test::SecretCanary::make("gsk_", 56),
                                           test::SecretCanary::make("gsk_", 56)};
    const test::SecretCanary canary(keys);
    enableHistory();
    // One call is refused with two keys and answered with the third; the next
    // is rejected; the last loses its connection on every attempt.
    std::vector<Server::Reply> script = {
        {.status = 429, .body = "{}"},
        {.status = 429, .body = "{}"},
        {.status = 200, .body = R"({"text":"Quarterly numbers."})"},
        {.status = 401, .body = R"({"error":"bad key"})"},
        {.fault = Server::Fault::reset},
    };
    Server server(Server::inOrder(script));
    const auto audio = home_.path() / "tmp" / "recording.m4a";
    test::writeFile(audio, "audio bytes");

    std::vector<std::string> texts;
    ::testing::internal::CaptureStdout();
    {
        auto groq = makeClient({.apiKey = keys[2],
                                .serviceRoot = server.url(""),
                                .keywords = std::vector<std::string>{"Sayloom"},
                                .environment = platform::EnvironmentMap{{GroqAPI::primaryKeyVariable, keys[0]},
                                                                        {GroqAPI::secondaryKeyVariable, keys[1]}}});
        for (int call = 0; call < 3; ++call) {
            test::Outcome outcome;
            groq->transcribe(audio, {.maxRetries = 1}, outcome.completion());
            const TranscriptionResult result = outcome.wait();
            if (!result.succeeded()) {
                texts.push_back(result.errorDescription());
                if (const auto* error = result.errorAs<GroqError>()) texts.push_back(error->recoverySuggestion());
            }
        }
        platform::MainQueue::drain();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();

    secretsExpectKeysOnlyAsBearers(server.requests(), {keys[0], keys[1], keys[2], keys[2], keys[2]}, canary);
    const auto findings = secretsFoundOutsideRequests(canary, test::readFile(logFile()), out, home_.path(), texts);
    EXPECT_TRUE(findings.empty()) << test::SecretCanary::describe(findings);
    EXPECT_NE(test::readFile(logFile()).find("Rate limit \u2192 Rotating to whisper-large-v3-turbo, key #3"),
              std::string::npos);
}

TEST_F(GroqSecretsTest, CorrectionsShowKeysOnlyInTheirAuthorizationHeaders) {
    const std::vector<std::string> keys = {test::SecretCanary::make("gsk_", 56), test::SecretCanary::make("gsk_", 56)};
    const test::SecretCanary canary(keys);
    enableHistory();
    // The first key is refused and the second corrects; the next correction
    // meets a server error, the last loses its connection.
    const std::string corrected =
        R"({"choices":[{"message":{"role":"assistant","content":"Quarterly numbers."},"finish_reason":"stop"}]})";
    std::vector<Server::Reply> script = {
        {.status = 429, .body = "{}"},
        {.status = 200, .body = corrected},
        {.status = 500, .body = R"({"error":"busy"})"},
        {.fault = Server::Fault::reset},
    };
    Server server(Server::inOrder(script));

    std::vector<std::string> texts;
    ::testing::internal::CaptureStdout();
    {
        auto groq = makeClient({.apiKey = keys[1],
                                .serviceRoot = server.url(""),
                                .keywords = std::vector<std::string>{},
                                .environment = platform::EnvironmentMap{{GroqAPI::primaryKeyVariable, keys[0]}}});
        for (int call = 0; call < 3; ++call) {
            test::Outcome outcome;
            groq->improveGrammar("quarterly numbers", 1, outcome.completion());
            texts.push_back(outcome.wait().text());
        }
        platform::MainQueue::drain();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(texts, (std::vector<std::string>{"Quarterly numbers.", "quarterly numbers", "quarterly numbers"}));

    secretsExpectKeysOnlyAsBearers(server.requests(), {keys[0], keys[1], keys[1], keys[1]}, canary);
    const std::string log = test::readFile(logFile());
    // The texts are the corrections themselves: the user's own words.
    const auto findings = secretsFoundOutsideRequests(canary, log, out, home_.path(), texts);
    EXPECT_TRUE(findings.empty()) << test::SecretCanary::describe(findings);
    EXPECT_NE(log.find("Rate limit exceeded for API key in grammar improvement: gsk_****"), std::string::npos);
}

}  // namespace
}  // namespace sayloom
