// The settings store's copy of the dictionary: kept in step with the file
// whoever changes it, and the windows' requests carried to the store.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <any>
#include <filesystem>
#include <functional>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/QtMainQueue.hpp"
#include "DetachedSettingsStore.hpp"
#include "History/TranscriptionEntry.hpp"
#include "LogLines.hpp"
#include "MemorySecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Shell/AgentNotificationHandler.hpp"
#include "Shell/DictionaryIntegration.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// Wires a real dictionary store, a settings store and the integration between them inside a
// temporary home. The notification center is the fixture's own, so a test posts on it just as a
// window would and then looks at the file, the settings and the log.
class DictionaryIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These tests pump the main queue's own run loop; the program's other
        // tests get Qt's back afterwards.
        platform::MainQueue::setBackend(nullptr);
        // The test's thread becomes the main one, so drain() and runUntil() can run queued work
        // here. The drain that follows clears what was queued earlier, before this test's objects
        // exist.
        platform::MainQueue::adoptCurrentThread();
        platform::MainQueue::drain();
        previousEnvironment = AppEnvironment::install(home.environment());
        defaults = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                            home.path() / "prefs" / "app.json");
        settings = test::makeDetachedSettingsStore(*defaults, keychain, home.environment(), center);
        // Watching is on because one test changes the file through a second store and expects this
        // one to notice.
        store = DictionaryStore::create({.directory = configFolder(), .startWatching = true});
        tool = home.path() / "app" / "sayloom-cli";
        test::writeFile(tool, "#!/bin/sh\n");
        fs::permissions(tool, fs::perms::owner_all);
        // The reprocess callback only records the file name and the engine, as in "take.m4a
        // proCloud", so no transcription runs.
        integration = DictionaryIntegration::make({.settings = settings.get(),
                                                   .dictionaryStore = store,
                                                   .notificationCenter = &center,
                                                   .mainQueue = &platform::MainQueue::shared(),
                                                   .reprocess =
                                                       [this](const fs::path& file, EngineChoice engine) {
                                                           reprocessed.push_back(file.filename().string() + " " +
                                                                                 std::string(rawValue(engine)));
                                                       },
                                                   .recordingsDirectory = home.path() / "Recordings",
                                                   .homeDirectory = home.path(),
                                                   .toolPath = tool});
        integration->setupDictionaryIntegration();
        integration->setupSettingsStoreIntegrations();
    }
    // The order matters: watching stops and the integration goes first, then the drain runs what
    // is still queued while the settings store is alive, because the integration was given only a
    // raw pointer to it. The environment and Qt's queue are put back last for the program's other
    // tests.
    void TearDown() override {
        store->stopWatching();
        integration.reset();
        platform::MainQueue::drain();
        settings.reset();
        AppEnvironment::install(previousEnvironment);
        platform::installQtMainQueue();
    }

    fs::path configFolder() const { return home.path() / "config"; }
    // Counts over the whole log of this test's home, so the number grows through a test: a second
    // refusal is checked as 2, not 1.
    std::size_t warnings() const {
        return test::LogLines(home.path() / ".local/share/Sayloom").count("DictionaryStore mutation failed: ", "WARN");
    }
    std::string fileBytes() const { return test::readFile(store->fileURL()); }

    test::TempHome home;
    std::shared_ptr<const AppEnvironment> previousEnvironment;
    std::unique_ptr<platform::UserDefaults> defaults;
    Keychain keychain{std::make_shared<test::MemorySecretStore>()};
    platform::NotificationCenter center;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<DictionaryStore> store;
    fs::path tool;
    std::shared_ptr<DictionaryIntegration> integration;
    std::vector<std::string> reprocessed;
};

TEST_F(DictionaryIntegrationTest, AnotherProcessesChangeReachesTheSettingsStore) {
    // A second store on the same file, as the tool's offline path writes it.
    auto other = DictionaryStore::create({.directory = configFolder()});
    // The reason is left out on purpose; it has to arrive in the settings store as an empty
    // string.
    other->proposeReplacement("clod", "Claude", {.source = "agent:claude-code"});
    other->addVocabularyTerms({"Sayloom", "Qt"});
    // The two writes may be noticed separately, so the wait asks for both results at once. The
    // vocabulary is a single string with one term to a line, hence "Sayloom\nQt".
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] { return settings->pendingSuggestions.get().size() == 1 && settings->vocabulary.get() == "Sayloom\nQt"; },
        std::chrono::seconds(20)));
    const auto& copied = settings->pendingSuggestions.get()[0];
    EXPECT_EQ(copied.match, "clod");
    EXPECT_EQ(copied.reason, "");  // none given
}

TEST_F(DictionaryIntegrationTest, MalformedHistoryRequestsAreIgnored) {
    const auto before = fileBytes();
    using Info = platform::Notification::UserInfo;
    // The rows lack a replacement, carry a number as the match, or carry a `const char*`. The last
    // fails because std::any gives a value back only as the exact type it was stored with.
    const std::vector<Info> infos{
        {{"match", std::string("teh")}},
        {{"match", 42}, {"replacement", std::string("the")}},
        {{"match", "teh"}, {"replacement", std::string("the")}},  // a C string, not a string
    };
    for (const auto& info : infos) center.post(SettingsStore::addReplacementFromHistoryNotification, {}, info);
    TranscriptionEntry entry;
    entry.audioFilePath = (home.path() / "take.m4a").string();
    // Three bad reprocess requests follow: an engine name that is not known, an object that is not
    // a history entry, and an entry without an audio file.
    center.post(SettingsStore::reprocessFromHistoryNotification, entry, {{"engine", std::string("local")}});
    center.post(SettingsStore::reprocessFromHistoryNotification, std::string("x"),
                {{"engine", std::string("thisMac")}});
    TranscriptionEntry silent;
    center.post(SettingsStore::reprocessFromHistoryNotification, silent, {{"engine", std::string("thisMac")}});
    // Without this drain the checks below could pass merely because queued work had not run yet.
    platform::MainQueue::drain();
    EXPECT_EQ(fileBytes(), before);
    EXPECT_TRUE(reprocessed.empty());
    // Malformed requests are dropped before they reach the store, so they leave no warning, unlike
    // the well-formed but refused changes in the next test.
    EXPECT_EQ(warnings(), 0u);

    // The same two notifications in good form do take effect, which shows that the silence above
    // came from the checks and not from a missing listener.
    center.post(SettingsStore::reprocessFromHistoryNotification, entry, {{"engine", std::string("proCloud")}});
    center.post(SettingsStore::addReplacementFromHistoryNotification, {},
                {{"match", std::string("teh")}, {"replacement", std::string("the")}});
    platform::MainQueue::drain();
    EXPECT_EQ(reprocessed, std::vector<std::string>{"take.m4a proCloud"});
    ASSERT_EQ(settings->replacements.get().size(), 1u);
    EXPECT_EQ(settings->replacements.get()[0].provenance->source, "history");
    // Adding a rule from the history also puts its replacement into the vocabulary.
    EXPECT_EQ(settings->vocabulary.get(), "the");
}

TEST_F(DictionaryIntegrationTest, RefusedChangesWarnOnceAndLeaveTheFile) {
    auto suggestion = *store->proposeReplacement("recieve", "receive").queuedPending();
    platform::MainQueue::drain();
    ASSERT_EQ(settings->pendingSuggestions.get().size(), 1u);
    // This is a copy, so it still describes the suggestion as pending after another store has
    // approved it.
    auto listed = settings->pendingSuggestions.get()[0];

    // The tool approves it first; the window's approval then fails once.
    DictionaryStore::create({.directory = configFolder()})->approveSuggestion(suggestion.id, "user");
    // The bytes after the first approval are the baseline; both refused changes below must leave
    // them exactly so.
    const auto approved = test::readFile(store->fileURL());
    settings->approvePendingSuggestion(listed);
    EXPECT_EQ(test::readFile(store->fileURL()), approved);
    // Read without a drain: the failed approval has logged its warning by the time the call
    // returns.
    EXPECT_EQ(warnings(), 1u);

    // Both values are strings, so the request passes the type checks and reaches the store, which
    // refuses a match made only of spaces.
    center.post(SettingsStore::addReplacementFromHistoryNotification, {},
                {{"match", std::string("   ")}, {"replacement", std::string("x")}});
    platform::MainQueue::drain();
    EXPECT_EQ(test::readFile(store->fileURL()), approved);
    EXPECT_EQ(warnings(), 2u);
}

TEST_F(DictionaryIntegrationTest, EachUnreadableDictionaryAtStartIsOneWarningNamingFileAndError) {
    // One way to make dictionary.json unreadable, with the error text that must appear in the log.
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> craft;
        std::string error;  // the reader's account, without the file's bytes
    };
    const std::string notJSON = "The given data was not valid JSON. ";
    // The FIFO must be turned down by its type, since opening one for reading without a writer
    // would block. 1e400 is valid JSON grammar but lies beyond a double's largest value, about
    // 1.8e308. In the last row the bad byte follows the 17 characters of {"vocabulary": [", hence
    // column 18.
    const std::vector<Row> rows{
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
        {"a folder", [](const fs::path& file) { fs::create_directories(file); }, "Is a directory"},
        {"a number past a double", [](const fs::path& file) { test::writeFile(file, "1e400"); },
         notJSON + "[json.exception.out_of_range.406] number overflow"},
        {"bytes that are not UTF-8",
         [](const fs::path& file) { test::writeFile(file, "{\"vocabulary\": [\"\xff\"]}"); },
         notJSON +
             "[json.exception.parse_error.101] parse error at line 1, column 18: syntax error while parsing value - "
             "invalid string: ill-formed UTF-8 byte"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder for each row gives each file a path of its own, so lines logged for earlier
        // rows do not count in the searches below.
        const fs::path folder = home.path() / "crafted" / row.name;
        fs::create_directories(folder);
        // The file must be in place first, because the store reads it while being created and
        // keeps the error for lastLoadError().
        row.craft(folder / "dictionary.json");
        auto crafted = DictionaryStore::create({.directory = folder});
        ASSERT_TRUE(crafted->lastLoadError());
        auto starting = DictionaryIntegration::make({.settings = settings.get(),
                                                     .dictionaryStore = crafted,
                                                     .notificationCenter = &center,
                                                     .mainQueue = &platform::MainQueue::shared(),
                                                     .reprocess = [](const fs::path&, EngineChoice) {},
                                                     .recordingsDirectory = home.path() / "Recordings",
                                                     .homeDirectory = home.path(),
                                                     .toolPath = tool});
        starting->setupDictionaryIntegration();
        platform::MainQueue::drain();
        const test::LogLines log(home.path() / ".local/share/Sayloom");
        const std::string file = crafted->fileURL().string();
        EXPECT_EQ(log.count("Cannot read the dictionary " + file + ": " + row.error +
                                "; it is kept as it is and changes are refused until it is repaired",
                            "WARN"),
                  1u);
        // Searching for the path alone, at any level, catches a second report of the same failure
        // in other words.
        EXPECT_EQ(log.count(file), 1u) << "one line, at no level but WARN";
    }
}

// The approval must show in the store, in the settings store's copy and in the provenance. The
// absence of warnings also shows that it was applied once: approving a suggestion that is already
// gone logs one.
TEST_F(DictionaryIntegrationTest, ANotificationApprovalGoesThroughTheSettingsStore) {
    auto suggestion = *store->proposeReplacement("recieve", "receive").queuedPending();
    platform::MainQueue::drain();
    ASSERT_EQ(settings->pendingSuggestions.get().size(), 1u);
    AgentNotificationHandler::perform("APPROVE_RULE", {suggestion.id, "recieve", "receive", "agent"}, settings.get(),
                                      *store);
    platform::MainQueue::drain();
    EXPECT_TRUE(store->pendingSuggestions().empty());
    ASSERT_EQ(store->replacements().size(), 1u);
    EXPECT_EQ(store->replacements()[0].provenance->approvedBy, "user");
    EXPECT_TRUE(settings->pendingSuggestions.get().empty());
    ASSERT_EQ(settings->replacements.get().size(), 1u);
    EXPECT_EQ(warnings(), 0u);
}

TEST_F(DictionaryIntegrationTest, InstallingTheToolReportsOnTheMainQueue) {
    std::optional<SettingsResult<std::string>> outcome;
    // The result is kept in an optional so that the wait below can tell that no answer has come
    // yet from an answer that is an error.
    settings->installCLI([&](SettingsResult<std::string> result) {
        EXPECT_TRUE(platform::isMainThread());
        outcome = result;
    });
    // runUntil() runs the main queue while it waits; the callback is delivered there and would not
    // arrive if this thread simply blocked.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(std::holds_alternative<std::string>(*outcome));
    // On success the result is the path of the installed command, which is called sayloom although
    // the tool's own file is sayloom-cli.
    EXPECT_EQ(std::get<std::string>(*outcome), (home.path() / ".local/bin/sayloom").string());
    EXPECT_TRUE(settings->cliInstalled.get());
}

}  // namespace
}  // namespace sayloom
