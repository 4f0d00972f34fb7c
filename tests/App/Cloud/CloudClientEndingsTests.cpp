// Two endings every cloud client shares, against a loopback service: a call
// whose caller stopped waiting (its request is gone from the server's side
// at once, and nothing more is sent), and a reply that is not JSON (one
// sentence for it on every path, and none of its bytes in the log).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Cloud/CloudAPIError.hpp"
#include "Cloud/RelvaneAPI.hpp"
#include "Cloud/RelvaneWireFormat.hpp"
#include "Cloud/SayloomCloudAPI.hpp"
#include "GroqTestSupport.hpp"
#include "JSON/JSONCoding.hpp"
#include "LoopbackHttpServer.hpp"
#include "OfflineQueue/QueuedTranscription.hpp"
#include "SecretCanary.hpp"
#include "TranscriptionAPI/TranscriptionCancellation.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;

const std::string unreadableText = "The data couldn't be read because it isn't in the correct format.";

enum class Client { groq, groqSingleAttempt, sayloomCloud, gateway };

class CloudClientEndingsTest : public test::GroqClientTest {
protected:
    CloudClientEndingsTest() {
        recording_ = home_.path() / "recordings" / "take.m4a";
        test::writeFile(recording_, "ftypM4A audio bytes");
    }

    /// Starts one transcription of `client` against `server`.
    void start(Client client, const LoopbackHttpServer& server, TranscriptionOptions options,
               AudioTranscriptionAPI::Completion completion) {
        switch (client) {
            case Client::groq:
            case Client::groqSingleAttempt: {
                auto api = makeClient({.apiKey = test::groqKey('e'), .serviceRoot = server.url("")});
                if (client == Client::groq)
                    api->transcribe(recording_, options, std::move(completion));
                else
                    api->transcribeAudio(recording_, std::nullopt, std::move(completion));
                return;
            }
            case Client::sayloomCloud:
                SayloomCloudAPI::make({.baseURL = server.url(""),
                                       .bearerTokenProvider = [] { return std::string("token"); },
                                       .keywords = std::vector<std::string>{},
                                       .audioPreparer = [](const fs::path& input,
                                                           bool) { return PreparedCloudAudio{.chunkURLs = {input}}; },
                                       .retryDelay = 0ns})
                    ->transcribe(recording_, options, std::move(completion));
                return;
            case Client::gateway:
                RelvaneAPI::make(
                    {.groqAPIKey = "gsk-1", .keywords = std::vector<std::string>{}, .baseURL = server.url("")},
                    {.userDefaults = defaults_.get()})
                    ->transcribe(recording_, options, std::move(completion));
                return;
        }
    }

    fs::path recording_;
};

std::string clientName(Client client) {
    switch (client) {
        case Client::groq: return "hosted";
        case Client::groqSingleAttempt: return "hosted, single attempt";
        case Client::sayloomCloud: return "makers' cloud";
        case Client::gateway: return "gateway";
    }
    return "?";
}

// A server that never answers, and one whose reply never ends (a byte at a
// time, so that neither the silence limit nor the reply limit ends it): in
// both, the caller's cancellation must close the connection long before any
// time-out of the clients (30 s of silence at the least) would.
TEST_F(CloudClientEndingsTest, ARequestWhoseCallerStoppedWaitingIsGoneFromTheServerAtOnce) {
    const std::vector<std::pair<std::string, Reply>> servers = {
        {"never answers", Reply{.fault = LoopbackHttpServer::Fault::stall}},
        {"streams without end", Reply{.headers = {{"Content-Type", "application/json"}},
                                      .body = std::string(100'000, ' '),
                                      .byteInterval = 50ms}},
    };
    for (const Client client : {Client::groq, Client::sayloomCloud, Client::gateway}) {
        for (const auto& [serverName, reply] : servers) {
            SCOPED_TRACE(clientName(client) + ", a server that " + serverName);
            LoopbackHttpServer server(reply);
            const auto cancellation = TranscriptionCancellation::make();
            test::Outcome outcome;
            start(client, server, {.maxRetries = 3, .cancellation = cancellation}, outcome.completion());
            ASSERT_TRUE(server.waitForRequests(1));
            cancellation->cancel();
            // A safety net far below the clients' own limits, not a measurement.
            EXPECT_TRUE(server.waitForClosedConnections(1, 20s)) << "the request still runs";
            const TranscriptionResult result = outcome.wait();
            EXPECT_FALSE(result.succeeded());
            EXPECT_EQ(outcome.calls(), 1);
            // No retry follows, even once the back-off would have passed.
            scheduler_.advance(std::chrono::minutes(5));
            EXPECT_EQ(server.requestCount(), 1u);
        }
    }
}

TEST_F(CloudClientEndingsTest, ACallCancelledBeforeItStartsSendsNothing) {
    for (const Client client : {Client::groq, Client::sayloomCloud, Client::gateway}) {
        SCOPED_TRACE(clientName(client));
        LoopbackHttpServer server(Reply{.fault = LoopbackHttpServer::Fault::stall});
        const auto cancellation = TranscriptionCancellation::make();
        cancellation->cancel();
        test::Outcome outcome;
        start(client, server, {.cancellation = cancellation}, outcome.completion());
        EXPECT_FALSE(outcome.wait().succeeded());
        EXPECT_EQ(server.requestCount(), 0u);
    }
}

// The reply's bytes hold a canary: neither what the user reads nor any log
// line may carry a piece of it, and every reader describes it alike.
TEST_F(CloudClientEndingsTest, AReplyThatIsNotJsonReadsAsOneSentenceWithoutItsBytes) {
    const std::string canary = test::SecretCanary::make("nojson", 48);
    const test::SecretCanary scanner({canary}, {.shortestPiece = 6});
    struct Row {
        Client client;
        std::string shown;
        std::string logged;  // an ERROR line, if the client writes one
    };
    const std::vector<Row> rows = {
        {Client::groq, unreadableText, "Error parsing API response: " + unreadableText},
        {Client::groqSingleAttempt, "Groq returned a response Sayloom could not read.",
         "Error parsing API response: " + unreadableText},
        {Client::sayloomCloud, "Sayloom Cloud returned an unreadable response.", "Cloud response JSON decoding failed"},
        {Client::gateway, "Relvane returned an invalid transcription response.", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(clientName(row.client));
        const std::size_t mark = logMark();
        LoopbackHttpServer server(
            Reply{.headers = {{"Content-Type", "application/json"}}, .body = "no JSON here: " + canary});
        test::Outcome outcome;
        start(row.client, server, {.maxRetries = 1}, outcome.completion());
        const TranscriptionResult result = outcome.wait();
        EXPECT_EQ(result.errorDescription(), row.shown);
        const auto lines = logSince(mark);
        if (!row.logged.empty()) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), test::LogLine{"ERROR", row.logged}), lines.end());
        }
        for (const auto& line : lines) EXPECT_TRUE(scanner.scanText(line.message, "log").empty()) << line.message;
    }
    EXPECT_TRUE(scanner.scanFile(logFile()).empty());
}

// A reply refused for its size is an answer the client could not read, said
// as such: never a lost connection, never offline, and never asked for again.
TEST_F(CloudClientEndingsTest, AReplyThatSendsTooMuchIsUnreadableOfflineNeverAndNotSentAgain) {
    LoopbackHttpServer::Headers floods;
    for (int i = 0; i < 1100; ++i) floods.emplace_back("X-Field-" + std::to_string(i), std::string(400, 'v'));
    const std::vector<std::pair<std::string, Reply>> servers = {
        {"1,100 header fields", Reply{.headers = floods}},
        {"header lines without end", Reply{.fault = LoopbackHttpServer::Fault::endlessHeaders}},
        {"a header line of 1 MiB", Reply{.headers = {{"X-Huge", std::string(1024 * 1024, 'h')}}}},
        {"a body of 1 MB", Reply{.body = std::string(1'000'000, ' ')}},
    };
    const std::vector<std::pair<Client, std::string>> clients = {
        {Client::groq, "Groq returned a response Sayloom could not read."},
        {Client::sayloomCloud, "Sayloom Cloud returned an unreadable response."},
    };
    for (const auto& [client, shown] : clients) {
        for (const auto& [serverName, reply] : servers) {
            SCOPED_TRACE(clientName(client) + ", a server that sends " + serverName);
            const std::size_t mark = logMark();
            LoopbackHttpServer server(reply);
            test::Outcome outcome;
            start(client, server, {.maxRetries = 3}, outcome.completion());
            EXPECT_EQ(outcome.wait().errorDescription(), shown);
            // No retry follows, even once the back-off would have passed.
            scheduler_.advance(std::chrono::minutes(5));
            EXPECT_EQ(server.requestCount(), 1u);
            for (const auto& line : logSince(mark)) {
                EXPECT_EQ(line.message.find("offline=true"), std::string::npos) << line.message;
                EXPECT_EQ(line.message.find("connection was lost"), std::string::npos) << line.message;
                EXPECT_EQ(line.message.find("unknown error"), std::string::npos) << line.message;
            }
        }
    }
}

TEST(UnreadableJsonTest, EveryReaderOfAPeersBytesGivesTheOneSentence) {
    const std::string bytes = "no JSON here: 'quoted' \xff";
    const std::vector<std::pair<std::string, std::function<void()>>> readers = {
        {"gateway reply", [&] { TranscribeResponse::decode(bytes); }},
        {"makers' cloud reply", [&] { CloudTranscriptionResponse::decode(bytes); }},
        {"offline queue file", [&] { decodeQueuedTranscriptions(bytes); }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        try {
            read();
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.description(), unreadableText);
            EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        }
    }
}

}  // namespace
}  // namespace sayloom
