// The application's IPC server in process, over a real socket with the
// client the command-line tool uses: the built-in commands, the dictionary
// commands and their failure codes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Base/FileLock.hpp"
#include "Base/UnixSocket.hpp"
#include "Base/UserDefaults.hpp"
#include "History/TranscriptionEntry.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "IPC/IPCClient.hpp"
#include "IPC/LocalIPCServer.hpp"
#include "Support/AppInformation.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

/// What the server told the application, in order.
struct LocalIPCToldLog {
    // Handlers append from whichever thread the server runs them on while a test may empty the
    // list, so both methods lock.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // The exchange leaves an empty vector behind, so a second take returns only what was added
        // since the first.
        return std::exchange(lines, {});
    }
};

// Gives each test a home directory of its own with a store, preferences and a listening server
// inside it. The server is given a plain pointer to the preferences. `defaults` is therefore
// declared before `server`, because members are destroyed in reverse order and the pointer's
// target has to outlast its user.
class LocalIPCServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application information is not part of the fixture, so it is cleared here. Without
        // it "status" reports the default version.
        AppInformation::install(std::nullopt);
        store = DictionaryStore::create({.directory = home.path() / "config"});
        defaults = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                            home.path() / "prefs" / "app.json");
        // Comes last because the server's options take the store and the preferences just created.
        startServer(makeHandlers());
    }

    LocalIPCServer::Handlers makeHandlers() {
        LocalIPCServer::Handlers handlers;
        // The policy is read on every call, so a test can change it after the server has started
        // and see the new value in the next answer.
        handlers.agentPolicyProvider = [this] { return policy.load(); };
        // An outcome without a pending proposal is taken to be an applied one and is dereferenced
        // without a further check.
        handlers.onProposalOutcome = [this](const ProposalOutcome& outcome) {
            told.add(outcome.queuedPending() ? "proposal pending " + outcome.queuedPending()->match
                                             : "proposal applied " + outcome.appliedImmediately()->match);
        };
        handlers.onRuleApproved = [this](const std::vector<Replacement>& rules) {
            told.add("approved " + std::to_string(rules.size()));
        };
        handlers.onRuleRemoved = [this](const std::vector<Replacement>& rules) {
            told.add("removed " + std::to_string(rules.size()));
        };
        handlers.onVocabularyAdded = [this](const std::vector<std::string>& terms) {
            told.add("vocabulary added " + std::to_string(terms.size()));
        };
        handlers.onVocabularyRemoved = [this](const std::string& term, bool removed) {
            told.add("vocabulary removed " + term + (removed ? " yes" : " no"));
        };
        return handlers;
    }

    // Tests call this again to swap the handlers or the store. The old server has to go first:
    // both use the same socket path, and starting on a path that is still served throws.
    void startServer(LocalIPCServer::Handlers handlers) {
        server.reset();
        server = LocalIPCServer::make({.socketURL = socketPath(),
                                       .dictionaryStore = store,
                                       .handlers = std::move(handlers),
                                       .defaults = defaults.get()});
        server->start();
    }

    fs::path socketPath() const { return home.path() / "support" / "ipc.sock"; }

    // Every call opens a client of its own and goes through the real socket, so encoding and
    // decoding are exercised too. The fixed id shows that the answer carries the id of its
    // request.
    IPCResponse send(IPCCommand command, JSONValue::Object params = {}) {
        IPCClient client(socketPath(), std::chrono::seconds(10));
        auto response = client.send(IPCRequest("REQ-1", command, std::move(params)));
        EXPECT_EQ(response.id, "REQ-1");
        return response;
    }

    /// The result of a success, as plain JSON.
    Json resultOf(IPCCommand command, JSONValue::Object params = {}) {
        auto response = send(command, std::move(params));
        // An ASSERT cannot be used in a function that returns a value. A failure is recorded with
        // its code and message, and the caller then gets a null Json.
        EXPECT_TRUE(response.ok) << (response.error ? response.error->code + ": " + response.error->message : "");
        return response.result ? response.result->toJSON() : Json();
    }

    void storeHistory(const std::vector<TranscriptionEntry>& entries) {
        // Writes through the same preferences object the server holds, so the next "history.list"
        // finds these entries without a restart.
        defaults->setData(TranscriptionHistoryStore::storageKey, encodeTranscriptionHistory(entries));
    }

    test::TempHome home;
    std::shared_ptr<DictionaryStore> store;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<LocalIPCServer> server;
    // Atomic because the test sets it while the provider closure may read it on a thread of the
    // server.
    std::atomic<AgentProposalPolicy> policy{AgentProposalPolicy::ask};
    LocalIPCToldLog told;
};

struct LocalIPCFailureRow {
    const char* name;
    IPCCommand command;
    JSONValue::Object params;
    const char* code;
    const char* message;
};

// Every failure of the built-in commands that needs no prepared state.
TEST_F(LocalIPCServerTest, BuiltInFailuresCarryTheirCodesAndMessages) {
    const std::vector<LocalIPCFailureRow> rows{
        {"key differs only in case",
         IPCCommand::configGet,
         {{"key", "Engine"}},
         "unknown_config_key",
         "Unknown configuration key 'Engine'."},
        {"set unknown key",
         IPCCommand::configSet,
         {{"key", "colour"}, {"value", "red"}},
         "unknown_config_key",
         "Unknown configuration key 'colour'."},
        {"cleanup as a JSON boolean",
         IPCCommand::configSet,
         {{"key", "cleanup"}, {"value", true}},
         "missing_parameter",
         "config.set requires 'key' and 'value' string parameters."},
        {"empty key",
         IPCCommand::configSet,
         {{"key", ""}, {"value", "x"}},
         "missing_parameter",
         "config.set requires 'key' and 'value' string parameters."},
        {"no value",
         IPCCommand::configSet,
         {{"key", "engine"}},
         "missing_parameter",
         "config.set requires 'key' and 'value' string parameters."},
        {"unreadable cleanup",
         IPCCommand::configSet,
         {{"key", "cleanup"}, {"value", "maybe"}},
         "invalid_value",
         "Invalid boolean 'maybe' for 'cleanup'."},
        {"unreadable skipTerminals",
         IPCCommand::configSet,
         {{"key", "skipTerminals"}, {"value", "2"}},
         "invalid_value",
         "Invalid boolean '2' for 'skipTerminals'."},
        {"unreadable policy",
         IPCCommand::configSet,
         {{"key", "agentPolicy"}, {"value", "never"}},
         "invalid_value",
         "Invalid agentPolicy 'never'. Expected 'ask' or 'auto-apply'."},
        {"setup without handler",
         IPCCommand::setupLocal,
         {},
         "not_wired",
         "Local engine setup handler is unavailable."},
        {"reprocess without handler",
         IPCCommand::reprocess,
         {},
         "not_wired",
         "Audio reprocess handler is unavailable."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto response = send(row.command, row.params);
        // Stops at an unexpected success, since the checks below look into the error.
        ASSERT_FALSE(response.ok);
        EXPECT_FALSE(response.result.has_value());
        ASSERT_TRUE(response.error.has_value());
        EXPECT_EQ(response.error->code, row.code);
        EXPECT_EQ(response.error->message, row.message);
    }
    // The preferences start empty in each test, so a missing key shows that the refused values
    // above, such as "maybe" for cleanup, were turned down before anything was written.
    EXPECT_FALSE(defaults->has("transcriptionMethod"));
    EXPECT_FALSE(defaults->has("cleanDictationDisfluencies"));
    EXPECT_FALSE(defaults->has("agentTrustPolicy"));
}

TEST_F(LocalIPCServerTest, ConfigGetWithNothingStoredReportsTheEngineTheApplicationUses) {
    policy = AgentProposalPolicy::autoApply;
    // With nothing stored, five values are built-in defaults. The policy is the exception: it
    // comes from the provider closure, which is why the assignment above shows up as "auto-apply".
    EXPECT_EQ(resultOf(IPCCommand::configGet), Json::parse(R"({"engine": "Relvane",
        "model": "whisper-large-v3-turbo", "hotkey": "Option+V", "cleanup": false,
        "agentPolicy": "auto-apply", "skipTerminals": false})"));
    EXPECT_EQ(resultOf(IPCCommand::configGet, {{"key", "engine"}}),
              Json::parse(R"({"key":"engine","value":"Relvane"})"));
    // A key of the wrong kind counts as absent: the whole object.
    EXPECT_EQ(resultOf(IPCCommand::configGet, {{"key", 3}}).size(), 6u);
}

struct LocalIPCConfigSetRow {
    const char* key;
    const char* value;
    const char* defaultsKey;
    Json stored;
    Json reported;  // what config.get reports afterwards
};

TEST_F(LocalIPCServerTest, ConfigSetStoresAndEchoesTheValueAsSent) {
    // Stored and echoed values can differ: " Yes " is stored as true and "auto" as "auto-apply",
    // yet both are echoed as sent. An empty engine is accepted and stored as an empty string,
    // unlike an empty key. The rows share one set of preferences, so a later row for the same key
    // overwrites the earlier one.
    const std::vector<LocalIPCConfigSetRow> rows{
        {"cleanup", " Yes ", "cleanDictationDisfluencies", true, true},
        {"skipTerminals", "OFF", "skipReplacementsInTerminals", false, false},
        {"agentPolicy", "auto", "agentTrustPolicy", "auto-apply", nullptr},
        {"agentPolicy", " ASK ", "agentTrustPolicy", "ask", nullptr},
        {"engine", "", "transcriptionMethod", "", ""},
        {"engine", "MLX Whisper (Local)", "transcriptionMethod", "MLX Whisper (Local)", "MLX Whisper (Local)"},
        {"model", "whisper-base", "selectedTranscriptionModel", "whisper-base", "whisper-base"},
        {"hotkey", "Ctrl+Shift+D", "hotkey", "Ctrl+Shift+D", "Ctrl+Shift+D"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " = '" + row.value + "'");
        EXPECT_EQ(resultOf(IPCCommand::configSet, {{"key", row.key}, {"value", row.value}}),
                  (Json{{"ok", true}, {"key", row.key}, {"value", row.value}}));
        EXPECT_EQ(defaults->object(row.defaultsKey), row.stored);
        if (!row.reported.is_null()) {
            EXPECT_EQ(resultOf(IPCCommand::configGet, {{"key", row.key}})["value"], row.reported);
        }
    }
}

TEST_F(LocalIPCServerTest, ParseBoolReadsOnlyTheEightWords) {
    // Surrounding white space and letter case are ignored, so " YES\n" reads as true. The whole
    // word has to match: neither "y" nor "truely" is read. No value is different from false, and
    // config.set turns it into "invalid_value".
    const std::vector<std::pair<std::string, std::optional<bool>>> rows{
        {"true", true},     {" YES\n", true},    {"On", true},        {"1", true},
        {"false", false},   {"no", false},       {"off", false},      {"0", false},
        {"", std::nullopt}, {"y", std::nullopt}, {"2", std::nullopt}, {"truely", std::nullopt},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(LocalIPCServer::parseBool(text), expected) << text;
}

TEST_F(LocalIPCServerTest, StatusCountsTheDocumentAndFallsBackToTheDefaultVersion) {
    store->addManualReplacement("teh", "the");
    store->addManualReplacement("adn", "and", {.isEnabled = false});
    // A proposal counts only as a pending suggestion. The replacements stay at two, of which the
    // disabled "adn" is left out of the enabled count.
    store->proposeReplacement("kubernetes", "Kubernetes", {.source = "agent:test"});
    store->addVocabularyTerms({"Sayloom", "Qt"});
    auto status = resultOf(IPCCommand::status);
    EXPECT_EQ(status, (Json{{"appRunning", true},
                            {"version", "2.0.0"},
                            {"socketPath", socketPath().string()},
                            {"dictionaryPath", store->fileURL().string()},
                            {"replacementsCount", 2},
                            {"enabledReplacementsCount", 1},
                            {"pendingSuggestionsCount", 1},
                            {"vocabularyCount", 2},
                            {"agentPolicy", "ask"}}));

    // The running server is not restarted, so the new version in the answer shows that it is
    // looked up for each request.
    AppInformation::install(AppInformationValues{.bundleIdentifier = "com.tollivar.Sayloom",
                                                 .shortVersion = "3.1.4",
                                                 .build = "",
                                                 .microphoneUsageDescription = ""});
    EXPECT_EQ(resultOf(IPCCommand::status)["version"], "3.1.4");
    // The installed values would otherwise outlive this test's fixture.
    AppInformation::install(std::nullopt);
}

TEST_F(LocalIPCServerTest, OnlyTheBuiltInStatusIsAnsweredAtOnceAndAsHandleAnswersIt) {
    store->addManualReplacement("teh", "the");
    store->addVocabularyTerms({"Sayloom"});
    // Together with the entries above, this gives the two answers something other than defaults to
    // agree on.
    policy = AgentProposalPolicy::autoApply;
    const IPCRequest status("S", IPCCommand::status);
    auto atOnce = server->handleAtOnce(status);
    ASSERT_TRUE(atOnce.has_value());
    // Both are called directly on the test's thread, without the socket, and the whole responses
    // are compared, id included.
    EXPECT_EQ(*atOnce, server->handle(status));
    for (auto command : allCases<IPCCommand>()) {
        if (command != IPCCommand::status) {
            EXPECT_FALSE(server->handleAtOnce(IPCRequest("X", command)).has_value()) << rawValue(command);
        }
    }

    auto handlers = makeHandlers();
    handlers.onStatus = [] { return JSONValue::Object{{"custom", true}}; };
    startServer(std::move(handlers));
    // Once a closure answers "status", even that command is no longer answered at once.
    EXPECT_FALSE(server->handleAtOnce(status).has_value());
}

// A change waiting for the file's lock holds the store: "status" is then left
// to the client queue, never waiting on the accepting thread, and counts what
// the change leaves.
TEST_F(LocalIPCServerTest, AStatusMeetingABusyStoreIsLeftToTheClientQueue) {
    // A change that waits for the lock however loaded the machine is.
    store = DictionaryStore::create({.directory = home.path() / "config", .lockTimeout = std::chrono::minutes(2)});
    // The server made in SetUp still holds the earlier store. It has to be replaced so that the
    // server and the change below meet on the same one.
    startServer(makeHandlers());
    // This is the lock file the store itself takes for a change, next to the dictionary. The
    // optional allows it to be released in the middle of the test.
    std::optional<platform::FileLock> fileLock =
        platform::FileLock::acquire(store->fileURL().parent_path() / ".dictionary.json.lock");
    ASSERT_TRUE(fileLock->isHeld());
    std::thread change([&] { store->addVocabularyTerms({"Sayloom"}); });
    bool busy = false;
    // Nothing signals that the thread has reached the lock, so the store is polled until it
    // reports no counts. With 20000 rounds of at least 1 ms each, the loop gives up after 20
    // seconds or more.
    for (int i = 0; i < 20000 && !busy; ++i) {
        busy = !store->countsWithoutWaiting().has_value();
        if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Has to stay an EXPECT: returning from the test here would destroy a thread that is still
    // joinable, which ends the whole program.
    EXPECT_TRUE(busy);
    EXPECT_FALSE(server->handleAtOnce(IPCRequest("S", IPCCommand::status)).has_value());

    Json status;
    std::thread asker([&] { status = resultOf(IPCCommand::status); });
    // Has to come before the joins. The change waits for this lock, so joining first would block
    // until the store's two-minute timeout.
    fileLock.reset();
    change.join();
    asker.join();
    // The count is 1 whether the request arrived before or after the release, because a "status"
    // that finds the store busy waits for the change.
    EXPECT_EQ(status["vocabularyCount"], 1);
    EXPECT_TRUE(server->handleAtOnce(IPCRequest("S", IPCCommand::status)).has_value());
}

TEST_F(LocalIPCServerTest, HistoryListLimitsFiltersAndConvertsEntries) {
    std::vector<TranscriptionEntry> entries;
    for (int i = 0; i < 12; ++i) {
        TranscriptionEntry entry;
        // Starting at 10 keeps the suffix at two digits for all twelve entries, 10 to 21, so that
        // the last group of the id has its twelve characters.
        entry.id = *platform::Uuid::parse("00000000-0000-4000-8000-0000000000" + std::to_string(10 + i));
        entry.text = i == 0 ? "Ship the Release notes" : "entry " + std::to_string(i);
        // Each entry is one second older than the one before, so entry 0 is the newest. The
        // seconds count from the start of 2001 in UTC, which makes 700000000 the
        // 2023-03-08T20:26:40Z expected below.
        entry.timestamp = platform::Date{700000000.0 - i};
        // The comma joins both assignments into one statement, so both depend on the condition.
        if (i == 0) entry.service = "Groq", entry.model = "whisper-large-v3";
        entry.status = i == 1 ? TranscriptionStatus::failed : TranscriptionStatus::success;
        entries.push_back(entry);
    }
    storeHistory(entries);

    // A whole number below 1 is raised to 1, while a string or a fraction counts as absent and
    // gives the default of 10. A query of white space alone filters nothing. Otherwise its spaces
    // are kept: " release" is found inside "Ship the Release notes", but " ship" is not, because
    // the text starts with that word.
    const std::vector<std::pair<JSONValue::Object, std::size_t>> counts{
        {{}, 10},
        {{{"limit", 0}}, 1},
        {{{"limit", -3}}, 1},
        {{{"limit", "5"}}, 10},
        {{{"limit", 2.5}}, 10},
        {{{"limit", 100}}, 12},
        {{{"query", "   "}}, 10},
        {{{"query", "ENTRY 1"}}, 3},  // 1, 10, 11
        {{{"query", " release"}}, 1},
        {{{"query", " notes"}}, 1},
        {{{"query", " ship"}}, 0},
    };
    for (const auto& [params, expected] : counts) {
        SCOPED_TRACE(JSONValue(params).toJSON().dump());
        EXPECT_EQ(resultOf(IPCCommand::historyList, params)["entries"].size(), expected);
    }

    auto listed = resultOf(IPCCommand::historyList, {{"limit", 2}})["entries"];
    EXPECT_EQ(listed[0], Json::parse(R"({"id": "00000000-0000-4000-8000-000000000010",
        "timestamp": "2023-03-08T20:26:40Z", "status": "success", "service": "Groq", "model": "whisper-large-v3",
        "transcript": {"kind": "untrusted_transcript", "text": "Ship the Release notes"}})"));
    EXPECT_EQ(listed[1]["status"], "failed");
    // Values an entry does not have are left out of the object, not sent as null.
    EXPECT_FALSE(listed[1].contains("service"));
    EXPECT_FALSE(listed[1].contains("model"));
}

TEST_F(LocalIPCServerTest, DamagedOrMissingHistoryListsNothing) {
    EXPECT_EQ(resultOf(IPCCommand::historyList), Json::parse(R"({"entries": []})"));
    // Valid JSON, but with a number where the id belongs. The answer is still a success with an
    // empty list, not an error.
    defaults->setData(TranscriptionHistoryStore::storageKey, "[{\"id\": 3}]");
    EXPECT_EQ(resultOf(IPCCommand::historyList), Json::parse(R"({"entries": []})"));
    // Here the key holds a string where the history is kept as data, which is a different kind of
    // damage from the unreadable entry above.
    defaults->set(TranscriptionHistoryStore::storageKey, "not data");
    EXPECT_EQ(resultOf(IPCCommand::historyList), Json::parse(R"({"entries": []})"));
}

TEST_F(LocalIPCServerTest, ClosuresAnswerUnchangedAndReplaceTheBuiltIns) {
    auto handlers = makeHandlers();
    std::vector<std::string> calls;
    handlers.onSetupLocal = [&](const std::optional<std::string>& model) -> IPCResult<JSONValue::Object> {
        calls.push_back("setup " + model.value_or("<none>"));
        return JSONValue::Object{{"started", true}};
    };
    handlers.onReprocess = [&](const std::optional<std::string>& target,
                               const std::optional<std::string>& engine) -> IPCResult<JSONValue::Object> {
        calls.push_back("reprocess " + target.value_or("<none>") + " " + engine.value_or("<none>"));
        return IPCErrorPayload("recording_not_found", "No recording found to reprocess.");
    };
    // The limit reaches the closure already raised to at least 1: the request below sends -3 and
    // the call is recorded as "history 1 q".
    handlers.onHistoryList = [&](std::int64_t limit,
                                 const std::optional<std::string>& query) -> IPCResult<JSONValue::Array> {
        calls.push_back("history " + std::to_string(limit) + " " + query.value_or("<none>"));
        return JSONValue::Array{"x"};
    };
    handlers.onStatus = [] { return JSONValue::Object{{"custom", true}}; };
    startServer(std::move(handlers));

    EXPECT_EQ(resultOf(IPCCommand::setupLocal, {{"model", 7}}), Json::parse(R"({"started": true})"));
    EXPECT_EQ(resultOf(IPCCommand::setupLocal, {{"model", "BASE"}}), Json::parse(R"({"started": true})"));
    auto failed = send(IPCCommand::reprocess, {{"target", "last"}, {"engine", false}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, IPCErrorPayload("recording_not_found", "No recording found to reprocess."));
    EXPECT_EQ(resultOf(IPCCommand::historyList, {{"limit", -3}, {"query", "q"}}), Json::parse(R"({"entries":["x"]})"));
    EXPECT_EQ(resultOf(IPCCommand::status), Json::parse(R"({"custom": true})"));
    EXPECT_EQ(calls, (std::vector<std::string>{"setup <none>", "setup BASE", "reprocess last <none>", "history 1 q"}));

    // The id given to mapResult becomes the id of the response, and the payload's code and message
    // are carried over as they are.
    auto mapped = LocalIPCServer::mapResult("A", IPCErrorPayload("x", "y"));
    EXPECT_EQ(mapped, IPCResponse::failure("A", "x", "y"));
}

TEST_F(LocalIPCServerTest, StartTwiceStopAndStartAgain) {
    EXPECT_TRUE(server->isListening());
    server->start();  // nothing changes
    EXPECT_TRUE(resultOf(IPCCommand::status)["appRunning"]);
    server->stop();
    EXPECT_FALSE(server->isListening());
    // Stopping a server that is already stopped has no effect, and the same object can be started
    // again below.
    server->stop();
    EXPECT_FALSE(IPCClient(socketPath(), std::chrono::seconds(1)).isServerReachable());
    server->start();
    EXPECT_TRUE(resultOf(IPCCommand::status)["appRunning"]);

    // A second server cannot take the socket another one serves; the first keeps it.
    auto second = LocalIPCServer::make(
        {.socketURL = socketPath(), .dictionaryStore = store, .handlers = makeHandlers(), .defaults = defaults.get()});
    EXPECT_THROW(second->start(), IPCError);
    EXPECT_FALSE(second->isListening());
    EXPECT_TRUE(resultOf(IPCCommand::status)["appRunning"]);

    // Releasing the server also removes its socket file, even though the second server object
    // still exists: its failed start left it no hold on the path.
    server.reset();
    EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(LocalIPCServerTest, ARequestAfterTheServerWasReleasedGetsServerStopped) {
    // A connection with half its line sent, then a full exchange: the server
    // accepts in order, so once the second is answered the first is accepted.
    auto pending = platform::UnixSocket::create();
    ASSERT_TRUE(pending.ok());
    auto& socket = *pending;
    // connect returns an error if there is one, so an empty result means the connection stands.
    ASSERT_FALSE(socket.connect(socketPath()).has_value());
    // There is no newline yet, so the server has no complete request and the connection stays open
    // in the middle of a line.
    IPCProtocol::writeAll(R"({"id":"LATE","command":"status",)", socket);
    EXPECT_TRUE(resultOf(IPCCommand::status)["appRunning"]);

    // The accepted connection outlives the server object, and what is left of it has to answer the
    // request completed below.
    server.reset();
    IPCProtocol::writeAll("\"params\":{}}\n", socket);
    // Bounds the read that follows, so that a missing answer fails the test instead of blocking
    // it.
    IPCProtocol::configureTimeouts(socket, std::chrono::seconds(10));
    auto line = IPCProtocol::readNDJSONLine(socket, IPCProtocol::maxMessageBytes);
    ASSERT_TRUE(line.has_value());
    auto response = IPCProtocol::decodeNDJSONLine<IPCResponse>(*line);
    // The id "LATE" in the answer shows that the line was still read to its end and decoded after
    // the release, and only then refused.
    EXPECT_EQ(response, IPCResponse::failure("LATE", "server_stopped", "Local IPC server is shutting down."));
}

}  // namespace
}  // namespace sayloom
