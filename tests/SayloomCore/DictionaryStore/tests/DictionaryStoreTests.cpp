#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "Base/AtomicFile.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "StoreTestSupport.hpp"

using namespace sayloom;
using namespace sayloom::testing_store;

TEST(DictionaryStore, NewStoreOnEmptyFolderWritesTheEmptyDocument) {
    Fixture f;
    auto store = f.makeStore();
    EXPECT_EQ(test::readFile(f.file()),
              "{\n  \"pendingSuggestions\" : [],\n  \"replacements\" : [],\n  \"version\" : 1,\n  \"vocabulary\" : []\n}\n");
    EXPECT_FALSE(store->didMigrateFromV1());
    EXPECT_EQ(store->migratedRulesCount(), 0);
    EXPECT_FALSE(store->lastLoadError());
    struct stat st {};
    ::stat(f.file().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~f.umask());
}

TEST(DictionaryStore, UnreadableFileIsKeptAndChangesAreRefusedUntilRepaired) {
    Fixture f;
    const std::string broken = R"({"replacements":[{"match":"a","replacement":"b"}]})";
    test::writeFile(f.file(), broken);
    auto store = f.makeStore();
    EXPECT_EQ(store->document(), DictionaryDocument{});
    ASSERT_TRUE(store->lastLoadError());
    EXPECT_EQ(test::readFile(f.file()), broken);

    try {
        store->addVocabularyTerms({"Kubernetes"});
        FAIL() << "a change over an unreadable file went through";
    } catch (const DictionaryStoreError& e) {
        EXPECT_EQ(e.kind(), DictionaryStoreError::Kind::invalidDictionaryFile);
        EXPECT_NE(std::string(e.what()).find(f.file().string()), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("Failed to read dictionary.json: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(test::readFile(f.file()), broken);

    // Repaired by hand: the next change starts from the repaired file.
    test::writeFile(f.file(), R"({"vocabulary":["Zoë"]})");
    EXPECT_EQ(store->addVocabularyTerms({"Kubernetes"}), std::vector<std::string>{"Kubernetes"});
    EXPECT_EQ(store->vocabulary(), (std::vector<std::string>{"Zoë", "Kubernetes"}));
}

TEST(DictionaryStore, AnotherFileNameKeepsTheStandardMessages) {
    Fixture f;
    auto store = DictionaryStore::create(f.folder(), "custom.json", DictionaryStore::LegacySources{});
    ASSERT_TRUE(std::filesystem::exists(f.folder() / "custom.json"));
    store->addManualReplacement("abc", "x", false, true, "manual", {}, {}, false);
    // Something that is no file in the file's place: the change is refused and
    // the message names "dictionary.json" and the real path.
    std::filesystem::remove(f.folder() / "custom.json");
    test::writeFile(f.folder() / "custom.json" / "inside", "x");
    try {
        store->addManualReplacement("def", "y", false, true, "manual", {}, {}, false);
        FAIL();
    } catch (const DictionaryStoreError& e) {
        EXPECT_EQ(e.kind(), DictionaryStoreError::Kind::invalidDictionaryFile);
        EXPECT_EQ(std::string(e.what()), "Failed to read dictionary.json: " + (f.folder() / "custom.json").string() +
                                             " is not a valid dictionary file (Is a directory); repair or remove it, "
                                             "then try again.");
    }
    EXPECT_EQ(store->replacements().size(), 1u);
    for (const auto& entry : std::filesystem::directory_iterator(f.folder()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST(DictionaryStore, DebounceIsClamped) {
    Fixture f;
    struct Case {
        double given, expected;
    } cases[] = {{0, 0.001}, {1, 0.05}, {0.02, 0.02}, {10, 0.05}, {-3, 0.001}, {std::nan(""), 0.001}};
    for (const auto& c : cases) {
        auto store = DictionaryStore::create(f.folder(), "dictionary.json", DictionaryStore::LegacySources{}, false, c.given);
        EXPECT_DOUBLE_EQ(store->reloadDebounceInterval(), c.expected) << c.given;
    }
}

TEST(DictionaryStore, ChangesStartFromWhatAnotherWriterLeft) {
    Fixture f;
    auto store = f.makeStore();
    Recorder recorder(*store);
    store->addVocabularyTerms({"mine"});
    // Another program replaces the file.
    auto other = DictionaryDocument::decode(R"({"vocabulary":["theirs"],"version":3})");
    test::writeFile(f.file(), other.encoded() + "\n");
    store->addVocabularyTerms({"again"});
    EXPECT_EQ(store->vocabulary(), (std::vector<std::string>{"theirs", "again"}));
    EXPECT_EQ(DictionaryDocument::decode(test::readFile(f.file())).version, 3);
    EXPECT_EQ(recorder.count(), 2);  // one per change of this store, none for the adoption
}

TEST(DictionaryStore, ReloadNotifiesOnlyWhenTheDocumentChanged) {
    Fixture f;
    auto store = f.makeStore();
    Recorder recorder(*store);
    store->reload();
    EXPECT_EQ(recorder.count(), 0);
    test::writeFile(f.file(), R"({"version":1,"vocabulary":[],"replacements":[],"pendingSuggestions":[]})");
    store->reload();  // same document, other bytes
    EXPECT_EQ(recorder.count(), 0);
    test::writeFile(f.file(), R"({"vocabulary":["new"]})");
    EXPECT_EQ(store->reload().vocabulary, std::vector<std::string>{"new"});
    EXPECT_EQ(recorder.count(), 1);
    test::writeFile(f.file(), "not json");
    EXPECT_THROW(store->reload(), DictionaryStoreError);
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"new"});
}

TEST(DictionaryStore, ObserversRunOnTheChangingThreadAndTheUiSignalOnTheMainThread) {
    Fixture f;
    platform::MainQueue::adoptCurrentThread();
    auto store = f.makeStore();
    std::thread::id onChangeThread, didChangeThread, willChangeThread;
    store->setOnChange([&](const DictionaryDocument&) { onChangeThread = std::this_thread::get_id(); });
    auto c1 = store->documentDidChange.connect([&](const DictionaryDocument&) { didChangeThread = std::this_thread::get_id(); });
    auto c2 = store->objectWillChange.connect([&] { willChangeThread = std::this_thread::get_id(); });
    std::thread::id worker;
    std::thread([&] {
        worker = std::this_thread::get_id();
        store->addVocabularyTerms({"term"});
    }).join();
    EXPECT_EQ(onChangeThread, worker);
    EXPECT_EQ(didChangeThread, worker);
    EXPECT_EQ(willChangeThread, std::thread::id());  // not yet: it waits for the main queue
    platform::MainQueue::drain();
    EXPECT_EQ(willChangeThread, std::this_thread::get_id());
}
