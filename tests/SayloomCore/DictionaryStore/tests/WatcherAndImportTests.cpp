/*
 * Covers the ways content reaches a store other than its own changes: edits from outside, noticed
 * by the watcher, and the import of older preferences. The watcher tests write the file and wait
 * on a Recorder or LogCapture for what must happen, or call settle() to give an unwanted reaction
 * time to show. The import tests build a Fixture, fill preference domains and only then create the
 * store, because the import takes place at creation and only while no dictionary file exists. The
 * order of the domains handed over decides which of two clashing entries wins.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Base/AtomicFile.hpp"
#include "Base/Paths.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "StoreTestSupport.hpp"

using namespace sayloom;
using namespace sayloom::testing_store;
using namespace std::chrono_literals;

namespace {

// Lets the watcher see a quiet folder: longer than the debounce and the
// delivery of the events of one replacement.
void settle() { std::this_thread::sleep_for(150ms); }

// Builds the text in the store's own format, final newline included, with the term as the whole
// vocabulary.
std::string documentWithVocabulary(const std::string& term) {
    DictionaryDocument d;
    d.vocabulary = {term};
    return d.encoded() + "\n";
}

}  // namespace

TEST(DictionaryStoreWatcher, PicksUpWritesFromOutsideOnItsQueue) {
    Fixture f;
    auto store = f.makeStore(true);
    Recorder recorder(*store);
    auto here = std::this_thread::get_id();

    // Another program replaces the file atomically (a rename over it).
    test::writeFile(f.folder() / "incoming.json", documentWithVocabulary("moved"));
    // The rename puts a different file under the name, so a watch tied to the old file itself
    // would miss this and later writes. The events of incoming.json must not be announced on their
    // own, as the count of 1 is followed by exactly 2 below.
    std::filesystem::rename(f.folder() / "incoming.json", f.file());
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.last().vocabulary, std::vector<std::string>{"moved"});
    // The announcement comes from the watcher's side, not from the thread that wrote the file.
    EXPECT_NE(recorder.lastThread(), here);
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"moved"});

    // An editor that writes in place.
    test::writeFile(f.file(), documentWithVocabulary("edited"));
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(recorder.last().vocabulary, std::vector<std::string>{"edited"});

    // A touch, the same document with other whitespace, our own change, a broken
    // file and an emptied file: nothing to announce but our own change.
    std::filesystem::last_write_time(f.file(), std::filesystem::file_time_type::clock::now());
    // A pause after each step keeps the debounce from folding it into the next one, so each state
    // is really looked at.
    settle();
    test::writeFile(f.file(), R"({"vocabulary":["edited"]})");
    settle();
    EXPECT_FALSE(store->lastLoadError());
    // The file on disk was left by someone else, and the watcher then also sees the store's own
    // write; it must not announce that a second time.
    store->addVocabularyTerms({"ours"});
    settle();
    test::writeFile(f.file(), "{ broken");
    settle();
    test::writeFile(f.file(), "");
    settle();
    // "moved", "edited" and the change that added "ours". The broken and the emptied file add
    // nothing and leave the memory as it was.
    EXPECT_EQ(recorder.count(), 3);
    EXPECT_EQ(store->vocabulary(), (std::vector<std::string>{"edited", "ours"}));

    // A valid file after the broken ones is picked up again.
    test::writeFile(f.file(), documentWithVocabulary("repaired"));
    ASSERT_TRUE(recorder.waitFor(4));
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"repaired"});
}

TEST(DictionaryStoreWatcher, BurstOfEventsIsFoldedIntoFewReloads) {
    Fixture f;
    auto store = DictionaryStore::create(
        {.directory = f.folder(), .startWatching = true, .reloadDebounceInterval = std::chrono::milliseconds(50)});
    Recorder recorder(*store);
    // Many writes, far closer together than the debounce interval on any
    // machine that is not stalled.
    std::vector<std::string> documents;
    // The texts are made beforehand so that the writes follow each other with as little delay as
    // possible.
    for (int i = 0; i < 20; ++i) documents.push_back(documentWithVocabulary("v" + std::to_string(i)));
    for (const auto& d : documents) test::writeFile(f.file(), d);
    ASSERT_TRUE(recorder.waitFor(1));
    settle();
    // Whatever was skipped on the way, the last write must win, so the pause above leaves time for
    // a trailing reload.
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"v19"});
    // The number of reloads depends on timing. Fewer than 10 for 20 writes shows the folding
    // without demanding exactly one.
    EXPECT_LT(recorder.count(), 10);
}

TEST(DictionaryStoreWatcher, StoppingIsFinalAndSafeToRepeat) {
    Fixture f;
    auto store = f.makeStore(true);
    Recorder recorder(*store);
    store->stopWatching();
    // The second call finds nothing left to stop and must simply return.
    store->stopWatching();
    test::writeFile(f.file(), documentWithVocabulary("unseen"));
    settle();
    EXPECT_EQ(recorder.count(), 0);
    auto quiet = f.makeStore(false);
    quiet->stopWatching();  // never watched
}

TEST(DictionaryStoreWatcher, WhatItSkipsIsLoggedWithoutTheFilesText) {
    Fixture f;
    auto store = f.makeStore(true);
    store->addVocabularyTerms({"kept"});
    // Starts after the store's own change, so it holds only what is logged from the outside edits.
    LogCapture log;
    test::writeFile(f.file(), R"({"vocabulary": [secret words])");
    // Each message is awaited before the next write. Written back to back, the states could fold
    // into one reload and only the last would be logged.
    ASSERT_TRUE(log.waitFor(f.file().string() + " does not decode as a dictionary; keeping the rules in memory"));
    test::writeFile(f.file(), "");
    ASSERT_TRUE(log.waitFor(f.file().string() + " is empty, perhaps being written; keeping the rules in memory"));
    std::filesystem::remove(f.file());
    // A removed file is neither an error nor an empty dictionary: the watcher keeps the rules and
    // does not write the file again.
    ASSERT_TRUE(log.waitFor(f.file().string() + " is gone; keeping the rules in memory"));
    EXPECT_EQ(log.all().find("secret"), std::string::npos) << log.all();
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"kept"});
}

// ---- the import of older preferences --------------------------------------------

namespace {

// Opens a preference domain at the place the process environment gives at the time of the call.
std::shared_ptr<platform::UserDefaults> source(const std::string& domain) {
    return std::make_shared<platform::UserDefaults>(domain, platform::Paths::from(platform::processEnvironment()));
}

// Rules are stored as a JSON array, so the bare objects only need the brackets around them.
std::string rulesJson(const std::string& rules) { return "[" + rules + "]"; }

}  // namespace

TEST(DictionaryStoreImport, ImportsRulesAndVocabularyFromOlderPreferences) {
    Fixture f;
    auto old = source("com.velkorin.Sayloom");
    auto current = source("com.tollivar.Sayloom");
    // One rule has spaces around its match, one has a blank match, and the dates come both as a
    // number and as ISO 8601 text, so each form passes through the import.
    old->setData("textReplacements",
                 rulesJson(R"({"id":"11111111-1111-4111-8111-111111111111","match":" Gee PT ","replacement":"GPT",
                               "preserveCase":true,"isEnabled":false,
                               "provenance":{"source":"x","reason":"r","addedAt":12.5,"approvedBy":"me"}},
                              {"id":"22222222-2222-4222-8222-222222222222","match":"  ","replacement":"blank",
                               "preserveCase":false,"isEnabled":true},
                              {"id":"33333333-3333-4333-8333-333333333333","match":"kube","replacement":"Kubernetes",
                               "preserveCase":false,"isEnabled":true,
                               "provenance":{"source":"y","addedAt":"2024-05-01T12:00:00Z"}})"));
    // Here the vocabulary is one text, split at commas and line breaks, with "Zoë" in it twice;
    // the other domain stores it as a list.
    old->set("vocabulary", "Zoë, Kubernetes\nZoë");
    current->setData("textReplacements",
                     rulesJson(R"({"id":"44444444-4444-4444-8444-444444444444","match":"gee pt","replacement":"other",
                                   "preserveCase":false,"isEnabled":true},
                                  {"id":"55555555-5555-4555-8555-555555555555","match":"teh","replacement":"the",
                                   "preserveCase":true,"isEnabled":true})"));
    current->set("vocabulary", platform::Json::array({"kubernetes", "Postgres", "POSTGRES"}));

    // Taken before creation as a lower bound for the date given to a rule that has none.
    auto before = Date::now();
    auto store = DictionaryStore::create({.directory = f.folder(), .legacyDefaults = {old, current}});
    EXPECT_TRUE(store->didMigrateFromV1());
    // Five rules are stored in all. The blank match is dropped, and "gee pt" repeats " Gee PT "
    // once case and outer spaces are ignored, which leaves 3.
    EXPECT_EQ(store->migratedRulesCount(), 3);
    auto rules = store->replacements();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].match, " Gee PT ");  // kept as stored
    EXPECT_FALSE(rules[0].isEnabled);
    // The source is replaced by the mark of the import, while reason, date and approver are taken
    // over. A missing approver becomes "user", as the next rule shows.
    EXPECT_EQ(rules[0].provenance, (RuleProvenance{"migrated:v1", std::string("r"), Date{12.5}, std::string("me")}));
    EXPECT_EQ(rules[1].provenance->addedAt, *platform::parseISO8601("2024-05-01T12:00:00Z"));
    EXPECT_EQ(rules[1].provenance->approvedBy, "user");
    EXPECT_EQ(rules[2].match, "teh");  // "gee pt" of the second source lost to the first
    EXPECT_GE(rules[2].provenance->addedAt, before);
    EXPECT_EQ(rules[2].provenance->approvedBy, "user");
    // Terms are compared without regard to case and the first spelling stays: "kubernetes" and
    // "POSTGRES" fall to the earlier "Kubernetes" and "Postgres".
    EXPECT_EQ(store->vocabulary(), (std::vector<std::string>{"Zoë", "Kubernetes", "Postgres"}));
    // Written at once, and never again imported while the file exists.
    EXPECT_EQ(test::readFile(f.file()), store->document().encoded() + "\n");
    // Same sources and same folder; the file written by the first store is what prevents a second
    // import.
    auto again = DictionaryStore::create({.directory = f.folder(), .legacyDefaults = {old, current}});
    EXPECT_FALSE(again->didMigrateFromV1());
    EXPECT_EQ(again->migratedRulesCount(), 0);
}

TEST(DictionaryStoreImport, WhatCountsAsFound) {
    struct Case {
        const char* name;
        std::function<void(platform::UserDefaults&)> prepare;
        // Whether the import counts as having taken place, which is not the same as having brought
        // rules: a stored empty rule list counts, an empty vocabulary or a list that does not
        // decode does not.
        bool found;
        int rules;
    } cases[] = {
        {"nothing stored", [](auto&) {}, false, 0},
        {"empty rule list", [](auto& d) { d.setData("textReplacements", "[]"); }, true, 0},
        {"unreadable rules", [](auto& d) { d.setData("textReplacements", "[{\"match\":1}]"); }, false, 0},
        {"blank vocabulary text", [](auto& d) { d.set("vocabulary", " , \n"); }, false, 0},
        {"empty vocabulary list", [](auto& d) { d.set("vocabulary", platform::Json::array()); }, false, 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto d = source("com.example.legacy");
        c.prepare(*d);
        auto store = DictionaryStore::create({.directory = f.folder(), .legacyDefaults = {d}});
        EXPECT_EQ(store->didMigrateFromV1(), c.found) << c.name;
        EXPECT_EQ(store->migratedRulesCount(), c.rules) << c.name;
        // The dictionary is written in each case, so the older preferences are not looked at again
        // on the next start.
        EXPECT_TRUE(std::filesystem::exists(f.file())) << c.name;
    }
}

TEST(DictionaryStoreImport, DefaultSourcesFollowTheEnvironmentGiven) {
    struct Case {
        // The value of the skip variable in the given environment; nullopt leaves it unset. Only
        // the exact text "1" skips, so "true" and " 1" still import.
        std::optional<std::string> skip;
        bool found;
    } cases[] = {{"1", false}, {"true", true}, {" 1", true}, {std::nullopt, true}};
    for (const auto& c : cases) {
        Fixture f;
        // The process environment says the opposite and its preferences folder
        // holds nothing: only the environment given counts.
        f.home().setEnv("SAYLOOM_SKIP_LEGACY_MIGRATION",
                        c.skip == "1" ? std::nullopt : std::optional<std::string>("1"));
        // Moves the configuration folder to "given", so preferences looked up through the process
        // environment would not be found.
        auto environment = f.home().environment({{"XDG_CONFIG_HOME", (f.home().path() / "given").string()}});
        // The copy may carry the opposite value just set for the process, so it is removed before
        // the case's own value goes in.
        environment.erase("SAYLOOM_SKIP_LEGACY_MIGRATION");
        if (c.skip) environment["SAYLOOM_SKIP_LEGACY_MIGRATION"] = *c.skip;
        const auto paths = platform::Paths::from(environment);
        platform::UserDefaults("com.example.program", paths).set("vocabulary", "Own");
        platform::UserDefaults(DictionaryStore::legacyBundleIdentifier, paths).set("vocabulary", "Older");
        // This domain is not among the default sources here: "Application" must not turn up in the
        // vocabulary below.
        platform::UserDefaults(platform::UserDefaults::applicationDomain, paths).set("vocabulary", "Application");

        auto sources = DictionaryStore::defaultLegacyDefaults(environment, "com.example.program");
        auto store = DictionaryStore::create({.directory = f.folder(), .legacyDefaults = sources});
        const auto label = c.skip.value_or("<unset>");
        EXPECT_EQ(store->didMigrateFromV1(), c.found) << label;
        // The older domain comes before the program's own, hence this order. When skipped, nothing
        // is imported and the store starts empty, yet still writes its file.
        const auto expected = c.found ? std::vector<std::string>{"Older", "Own"} : std::vector<std::string>{};
        EXPECT_EQ(store->vocabulary(), expected) << label;
        EXPECT_TRUE(std::filesystem::exists(f.file())) << label;
    }
}
