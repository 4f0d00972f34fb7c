// The application's IPC closures over a real socket: answers come at once on
// the client queue, every follow-up waits on the main queue (which this test
// pumps itself), and nothing waits for the main queue.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/SystemInformation.hpp"
#include "Base/UserDefaults.hpp"
#include "IPC/IPCClient.hpp"
#include "IPC/LocalIPCWiring.hpp"
#include "Logging/Logger.hpp"
#include "MemorySecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

/// Records, on the main queue, what the closures asked of the application.
class WiringApplicationRecorder : public LocalIPCApplication {
public:
    // The record lists replacements, pending suggestions and vocabulary in that order, so "sync
    // 1/0/1" means one replacement, nothing pending and one vocabulary term.
    void syncSettingsStore(const DictionaryDocument& document) override {
        EXPECT_TRUE(platform::isMainThread());
        calls.push_back("sync " + std::to_string(document.replacements.size()) + "/" +
                        std::to_string(document.pendingSuggestions.size()) + "/" +
                        std::to_string(document.vocabulary.size()));
    }
    void postAgentProposalNotification(const ProposalOutcome& outcome) override {
        EXPECT_TRUE(platform::isMainThread());
        calls.push_back(std::string("notify ") + (outcome.queuedPending() ? "pending" : "applied"));
    }
    void setUpLocalEngine(const std::optional<std::string>& model) override {
        calls.push_back("setup " + model.value_or("<none>"));
    }
    // Only the file name is kept, so expected records don't depend on the temporary home's path.
    void reprocess(const fs::path& recording, EngineChoice engine) override {
        calls.push_back("reprocess " + recording.filename().string() + " " + std::string(rawValue(engine)));
    }
    // A plain vector without a lock: entries are appended while the main queue is pumped, and the
    // thread that pumps it is the one that reads them.
    std::vector<std::string> calls;
};

class LocalIPCWiringTest : public ::testing::Test {
protected:
    // The thread must be adopted as the main one before it can pump. The drain then throws out
    // work left by an earlier test, which could otherwise run in the middle of this one.
    void SetUp() override {
        platform::MainQueue::adoptCurrentThread();
        platform::MainQueue::drain();
        store = DictionaryStore::create({.directory = home.path() / "config"});
        defaults = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                            home.path() / "prefs" / "app.json");
        recordings = home.path() / "Recordings";
        fs::create_directories(recordings);
        // The fixture holds the application, and the handlers don't keep it alive: one test resets
        // this pointer and then expects "unavailable" answers.
        application = std::make_shared<WiringApplicationRecorder>();
        settings = IPCSettingsMirror::fixed(AgentProposalPolicy::ask, EngineChoice::proCloud);
        startServer();
    }
    // The server goes first so that it can queue nothing more. The drain then runs what is already
    // queued while the store and the recorder still exist.
    void TearDown() override {
        server.reset();
        platform::MainQueue::drain();
    }

    // Builds the handlers from the members as they are now. A test that replaces settings must
    // call this again, because the running server keeps the mirror it was given. The assignment
    // lets go of the previous server before start() is called on the new one.
    void startServer() {
        server =
            LocalIPCServer::make({.socketURL = home.path() / "support" / "ipc.sock",
                                  .dictionaryStore = store,
                                  .handlers = LocalIPCWiring::makeHandlers({.application = application,
                                                                            .dictionaryStore = store,
                                                                            .settings = settings,
                                                                            .mainQueue = &platform::MainQueue::shared(),
                                                                            .recordingsDirectory = recordings}),
                                  .defaults = defaults.get()});
        server->start();
    }

    // Uses a new client per request, so test threads share no connection. Apart from that it only
    // reads the server's socket path, which lets several threads call it at once.
    IPCResponse send(IPCCommand command, JSONValue::Object params = {}) {
        return IPCClient(server->socketURL(), std::chrono::seconds(10))
            .send(IPCRequest("W", command, std::move(params)));
    }
    // Runs the waiting follow-ups on this thread and hands over their records, leaving the list
    // empty, so each call returns just what happened since the last one. It needs a live
    // application and can't be used after that pointer is reset.
    std::vector<std::string> pumpedCalls() {
        platform::MainQueue::drain();
        return std::exchange(application->calls, {});
    }

    test::TempHome home;
    std::shared_ptr<DictionaryStore> store;
    std::unique_ptr<platform::UserDefaults> defaults;
    fs::path recordings;
    std::shared_ptr<WiringApplicationRecorder> application;
    // Starts as a fixed mirror with the ask policy and proCloud. These are the values the handlers
    // fall back on when a request names no engine.
    std::shared_ptr<IPCSettingsMirror> settings;
    std::shared_ptr<LocalIPCServer> server;
};

// Sixteen clients each propose and then approve while this thread is blocked in join(). An answer
// that needed the main queue could not arrive, and the answered count would fall short.
TEST_F(LocalIPCWiringTest, AnswersNeverWaitForTheMainQueue) {
    // The main queue is not pumped while the clients run: this thread is it.
    constexpr int clients = 16;
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            // The suffix runs from 'a' to 'p', so the sixteen words differ and no proposal is a
            // duplicate of another. The index is captured by value because the loop goes on
            // changing it while the threads run.
            const std::string match = "wordnumber" + std::string(1, static_cast<char>('a' + i));
            auto proposed = send(IPCCommand::replacementsPropose, {{"match", match}, {"replacement", "Word " + match}});
            // A refused proposal leaves the counter alone, and the comparison after the joins
            // reports the shortfall.
            if (!proposed.ok) return;
            // Under the ask policy the proposal is stored as a pending suggestion, and the
            // approval needs the id from this answer.
            auto id = proposed.result->toJSON()["suggestion"]["id"].get<std::string>();
            if (send(IPCCommand::replacementsApprove, {{"id", id}}).ok) ++answered;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), clients);
    // A second store opened on the same directory sees what was written to disk, so the changes
    // were saved before any follow-up ran.
    EXPECT_EQ(DictionaryStore::create({.directory = home.path() / "config"})->replacements().size(),
              std::size_t{clients});

    auto calls = pumpedCalls();
    // Proposals notify and approvals don't, which gives 16 notifications. Both ask for a copy, so
    // 16 clients cause 2 * 16 = 32 sync entries.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "notify pending"), clients);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("sync "); }), 2 * clients);
    // Every copy reads the document when it runs: after all changes.
    EXPECT_EQ(calls.front(), "sync " + std::to_string(clients) + "/0/" + std::to_string(clients));
}

TEST_F(LocalIPCWiringTest, FollowUpsCopyThenNotify) {
    settings = IPCSettingsMirror::fixed(AgentProposalPolicy::autoApply, EngineChoice::proCloud);
    startServer();
    // With auto-apply one request is enough: the replacement is stored without an approval, and
    // the vocabulary gains a term with it.
    auto applied = send(IPCCommand::replacementsPropose, {{"match", "clod"}, {"replacement", "Claude"}});
    ASSERT_TRUE(applied.ok);
    EXPECT_EQ(applied.result->toJSON()["status"], "applied");
    // Removing a term that isn't there still succeeds and still asks for a copy, which is the last
    // "sync 1/0/1" below with its counts unchanged.
    ASSERT_TRUE(send(IPCCommand::vocabRemove, {{"term", "Nothing"}}).ok);
    // The order matters: the settings store is already up to date when the notification about the
    // change is posted.
    EXPECT_EQ(pumpedCalls(), (std::vector<std::string>{"sync 1/0/1", "notify applied", "sync 1/0/1"}));
    EXPECT_EQ(send(IPCCommand::status).result->toJSON()["agentPolicy"], "auto-apply");
}

TEST_F(LocalIPCWiringTest, SetupAndReprocessAnswerAtOnce) {
    // The second file is written later and also has the larger number in its name, so it is the
    // newest by either measure.
    test::writeFile(recordings / "recording_1700000000.m4a", "old");
    test::writeFile(recordings / "recording_1700000500.m4a", "new");
    // This file lies outside the recordings folder, to show that an explicit path isn't limited to
    // that folder.
    const auto named = home.path() / "take.m4a";
    test::writeFile(named, "x");
    // Neither is a recording, and opening the FIFO would wait for a writer.
    const auto fifo = home.path() / "fifo.m4a";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(home.path() / "folder.m4a");

    struct WiringReprocessRow {
        JSONValue::Object params;
        Json answer;  // a success result, or {"code": ..., "message": ...}
        // Null marks a refused request, for which the answer holds the error's code and message.
        const char* call;
    };
    const auto newest = (recordings / "recording_1700000500.m4a").string();
    // A missing or empty target and "last" all pick the newest recording, but "LAST" is taken as a
    // path and not found. Engine words ignore case: "LOCAL" and "thismac" give thisMac, "Pro"
    // gives proCloud. The word "proCloud" itself is refused, although answers use it. The row with
    // "/nowhere.m4a" and "bogus" has two faults and reports the missing recording, so the target
    // is checked before the engine.
    const std::vector<WiringReprocessRow> rows{
        {{},
         {{"started", true}, {"file", newest}, {"engine", "proCloud"}},
         "reprocess recording_1700000500.m4a proCloud"},
        {{{"target", ""}, {"engine", "LOCAL"}},
         {{"started", true}, {"file", newest}, {"engine", "thisMac"}},
         "reprocess recording_1700000500.m4a thisMac"},
        {{{"target", "last"}, {"engine", "Pro"}},
         {{"started", true}, {"file", newest}, {"engine", "proCloud"}},
         "reprocess recording_1700000500.m4a proCloud"},
        {{{"target", named.string()}, {"engine", "thismac"}},
         {{"started", true}, {"file", named.string()}, {"engine", "thisMac"}},
         "reprocess take.m4a thisMac"},
        {{{"target", "LAST"}},
         {{"code", "recording_not_found"}, {"message", "No recording found to reprocess."}},
         nullptr},
        {{{"target", "/nowhere.m4a"}, {"engine", "bogus"}},
         {{"code", "recording_not_found"}, {"message", "No recording found to reprocess."}},
         nullptr},
        {{{"target", fifo.string()}},
         {{"code", "recording_not_found"}, {"message", "No recording found to reprocess."}},
         nullptr},
        {{{"target", (home.path() / "folder.m4a").string()}},
         {{"code", "recording_not_found"}, {"message", "No recording found to reprocess."}},
         nullptr},
        {{{"engine", "proCloud"}},
         {{"code", "invalid_engine"}, {"message", "Invalid engine 'proCloud'. Expected 'local' or 'cloud'."}},
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(JSONValue(row.params).toJSON().dump());
        auto response = send(IPCCommand::reprocess, row.params);
        if (row.call) {
            ASSERT_TRUE(response.ok);
            EXPECT_EQ(response.result->toJSON(), row.answer);
            // Comparing the whole list also shows that a reprocess request causes no sync and no
            // notification.
            EXPECT_EQ(pumpedCalls(), std::vector<std::string>{row.call});
        } else {
            ASSERT_FALSE(response.ok);
            EXPECT_EQ(response.error, IPCErrorPayload(row.answer["code"], row.answer["message"]));
            // A refusal must leave nothing on the main queue.
            EXPECT_TRUE(pumpedCalls().empty());
        }
    }

    auto setup = send(IPCCommand::setupLocal, {{"model", "BASE"}});
    EXPECT_EQ(setup.result->toJSON(), Json::parse(R"({"started": true, "engine": "local"})"));
    // The word reaches the application as the client typed it; turning it into a model size
    // happens in setUpLocalEngine, tested below.
    EXPECT_EQ(pumpedCalls(), std::vector<std::string>{"setup BASE"});

    // With the application gone, nothing runs and the two commands say so.
    application.reset();
    // The recordings are still in place, so a reprocess without parameters would otherwise have
    // found one to work on.
    for (auto command : {IPCCommand::setupLocal, IPCCommand::reprocess}) {
        auto response = send(command);
        EXPECT_EQ(response.error, IPCErrorPayload("unavailable", "App unavailable."));
    }
    // The status answer takes its policy from the mirror and so outlives the application.
    EXPECT_EQ(send(IPCCommand::status).result->toJSON()["agentPolicy"], "ask");
}

TEST_F(LocalIPCWiringTest, LocalSetupSelectsTheModelSizeAWordNames) {
    // Secrets stay in memory, so the test doesn't touch the user's real keychain.
    Keychain keychain(std::make_shared<test::MemorySecretStore>());
    platform::NotificationCenter center;
    // Local engines are declared unable to run here, which sends each setup request below down the
    // refusal path whatever machine runs the test.
    SettingsStore settingsStore({.userDefaults = defaults.get(),
                                 .keychain = &keychain,
                                 .environment = std::make_shared<const AppEnvironment>(home.environment()),
                                 .loginItem = nullptr,
                                 .availableInputDevices = {},
                                 .canRunLocalEngines = [] { return false; },
                                 .notificationCenter = &center});
    // The rows share one settings store and run in order. An empty word selects turbo, while a
    // missing one ends at largeV3, as does an unknown name. Case and the "whisper-" prefix make no
    // difference to "base".
    const std::vector<std::pair<std::optional<std::string>, LocalModelSize>> rows{
        {"BASE", LocalModelSize::base},          {"", LocalModelSize::turbo},
        {"large", LocalModelSize::largeV3},      {"no-such-model", LocalModelSize::largeV3},
        {std::nullopt, LocalModelSize::largeV3}, {"whisper-base", LocalModelSize::base},
    };
    // Counts the warnings whose text ends with the refusal; matching the end leaves room for the
    // prefix of a log line. The processor name is read from the kernel, so the expected text fits
    // the machine at hand. A log that doesn't exist yet counts as zero.
    const auto refusals = [] {
        const std::string refusal = "Local engine setup refused: no local engine runs on this processor (" +
                                    platform::kernelIdentity().machine + "); the engine stays proCloud.";
        std::istringstream log(Logger::viewLogFile().value_or(""));
        std::size_t count = 0;
        for (std::string line; std::getline(log, line);)
            if (line.find(" [WARN] ") != std::string::npos && line.ends_with(refusal)) ++count;
        return count;
    };
    // The log may already hold refusals, so the check below compares the growth, six for six rows,
    // and not the total.
    const auto before = refusals();
    for (const auto& [word, size] : rows) {
        LocalIPCWiring::setUpLocalEngine(settingsStore, word);
        EXPECT_EQ(settingsStore.localModelSize.get(), size) << word.value_or("<none>");
    }
    // Where no local engine runs, each request leaves the engine and says so.
    EXPECT_EQ(settingsStore.engineChoice.get(), EngineChoice::proCloud);
    EXPECT_EQ(refusals() - before, rows.size()) << Logger::viewLogFile().value_or("<no log>");

    // The mirror follows the store's later changes.
    auto mirror = IPCSettingsMirror::follow(settingsStore);
    EXPECT_EQ(mirror->agentPolicy(), AgentProposalPolicy::ask);
    // The mirror translates the store's autoAddWithUndo into the IPC policy autoApply. Both
    // changes are visible in it at once, before the main queue is pumped.
    settingsStore.agentTrustPolicy = AgentTrustPolicy::autoAddWithUndo;
    settingsStore.engineChoice = EngineChoice::thisMac;
    EXPECT_EQ(mirror->agentPolicy(), AgentProposalPolicy::autoApply);
    EXPECT_EQ(mirror->engineChoice(), EngineChoice::thisMac);
    platform::MainQueue::drain();
}

}  // namespace
}  // namespace sayloom
