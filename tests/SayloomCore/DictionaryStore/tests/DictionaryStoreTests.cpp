/*
 * Exercises a single store inside one process, against real files in a throwaway home. A typical
 * test builds a Fixture, brings the folder into some state (broken text, a link, a FIFO, a blocked
 * lock), creates the store and then compares the document in memory, the bytes on disk and the
 * error or log text. The state has to be in place before the store is created, because creation
 * already reads the file, writes a missing one and clears stale temporary files. Where a change is
 * refused, the tests look for memory and disk being as they were before it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <thread>

#include "Base/AtomicFile.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "StoreTestSupport.hpp"

using namespace sayloom;
using namespace sayloom::testing_store;

namespace {

// Returns the permission bits with setuid, setgid and sticky, without the file type. stat()
// follows links, so a link reports its target's mode. If stat() fails the expectation records it
// and the zeroed struct yields 0.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Turns a thrown DictionaryStoreError into its message so that whole texts can be compared with
// EXPECT_EQ. An operation that does not throw yields the marker at the end, which then shows up as
// a mismatch; other exception types pass through and fail the test.
std::string errorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const DictionaryStoreError& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(DictionaryStore, NewStoreOnEmptyFolderWritesTheEmptyDocument) {
    Fixture f;
    auto store = f.makeStore();
    // Compared byte for byte, so the key order, the space before each colon and the final newline
    // are all part of what the store must write.
    EXPECT_EQ(
        test::readFile(f.file()),
        "{\n  \"pendingSuggestions\" : [],\n  \"replacements\" : [],\n  \"version\" : 1,\n  \"vocabulary\" : []\n}\n");
    EXPECT_FALSE(store->didMigrateFromV1());
    EXPECT_EQ(store->migratedRulesCount(), 0);
    EXPECT_FALSE(store->lastLoadError());
    struct stat st {};
    ::stat(f.file().c_str(), &st);
    // The file is asked for with 0644 and the process mask takes bits away: a mask of 022 leaves
    // 0644, a mask of 077 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~f.umask());
}

TEST(DictionaryStore, UnreadableFileIsKeptAndChangesAreRefusedUntilRepaired) {
    Fixture f;
    // Well-formed JSON that still does not decode as a dictionary, so the refusal cannot come from
    // a mere syntax check.
    const std::string broken = R"({"replacements":[{"match":"a","replacement":"b"}]})";
    test::writeFile(f.file(), broken);
    auto store = f.makeStore();
    // Creation does not throw over such a file: the store comes up with an empty document and
    // keeps the reason in lastLoadError().
    EXPECT_EQ(store->document(), DictionaryDocument{});
    ASSERT_TRUE(store->lastLoadError());
    EXPECT_EQ(test::readFile(f.file()), broken);

    try {
        store->addVocabularyTerms({"Kubernetes"});
        FAIL() << "a change over an unreadable file went through";
    } catch (const DictionaryStoreError& e) {
        EXPECT_EQ(e.kind(), DictionaryStoreError::Kind::invalidDictionaryFile);
        EXPECT_NE(std::string(e.what()).find(f.file().string()), std::string::npos) << e.what();
        // rfind() with position 0 matches only at the very start, so this checks the prefix of the
        // message.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to read dictionary.json: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(test::readFile(f.file()), broken);

    // Repaired by hand: the next change starts from the repaired file.
    test::writeFile(f.file(), R"({"vocabulary":["Zoë"]})");
    // No reload() is needed in between, since a change reads the file again first. The return
    // value lists the terms that were added, not the whole vocabulary, and the new term goes after
    // the one from the file.
    EXPECT_EQ(store->addVocabularyTerms({"Kubernetes"}), std::vector<std::string>{"Kubernetes"});
    EXPECT_EQ(store->vocabulary(), (std::vector<std::string>{"Zoë", "Kubernetes"}));
}

TEST(DictionaryStore, AnotherFileNameKeepsTheStandardMessages) {
    Fixture f;
    auto store = DictionaryStore::create({.directory = f.folder(), .fileName = "custom.json"});
    ASSERT_TRUE(std::filesystem::exists(f.folder() / "custom.json"));
    // Leaves one rule in memory, which the size check further down uses to show that the refused
    // second rule was not kept.
    store->addManualReplacement("abc", "x");
    // Something that is no file in the file's place: the change is refused and
    // the message names "dictionary.json" and the real path.
    std::filesystem::remove(f.folder() / "custom.json");
    // With the file gone, writing "inside" below its name turns custom.json into a folder, which
    // can be neither read as a dictionary nor replaced by a rename of a plain file.
    test::writeFile(f.folder() / "custom.json" / "inside", "x");
    try {
        store->addManualReplacement("def", "y");
        FAIL();
    } catch (const DictionaryStoreError& e) {
        EXPECT_EQ(e.kind(), DictionaryStoreError::Kind::invalidDictionaryFile);
        EXPECT_EQ(std::string(e.what()), "Failed to read dictionary.json: " + (f.folder() / "custom.json").string() +
                                             " is not a valid dictionary file (Is a directory); repair or remove it, "
                                             "then try again.");
    }
    EXPECT_EQ(store->replacements().size(), 1u);
    // A refused change must not leave its half-finished temporary file behind either.
    for (const auto& entry : std::filesystem::directory_iterator(f.folder()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST(DictionaryStore, LockAndTemporaryFilesFollowTheFileName) {
    for (std::string name : {"dictionary.json", "custom.json"}) {
        Fixture f;
        // Left by writers that died: only this file's temporary files are cleared.
        test::writeFile(f.folder() / ("." + name + ".tmp.DEAD"), "partial");
        // Cleaning goes by the prefix made of a dot, the store's own file name and ".tmp."; this
        // name has another file name in it and must survive.
        test::writeFile(f.folder() / ".other.json.tmp.KEEP", "someone else's");
        auto store = DictionaryStore::create({.directory = f.folder(), .fileName = name});
        // Checked before the first change, because the clearing belongs to creation.
        EXPECT_FALSE(std::filesystem::exists(f.folder() / ("." + name + ".tmp.DEAD"))) << name;
        EXPECT_TRUE(std::filesystem::exists(f.folder() / ".other.json.tmp.KEEP")) << name;
        store->addVocabularyTerms({"term"});
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(f.folder()))
            entries.push_back(entry.path().filename().string());
        std::sort(entries.begin(), entries.end());
        // The folder is listed in no fixed order, so both lists are sorted before comparing. For
        // custom.json the result is ".custom.json.lock", ".other.json.tmp.KEEP", "custom.json":
        // the lock file stays after a change, the temporary file does not.
        std::vector<std::string> expected{".other.json.tmp.KEEP", "." + name + ".lock", name};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries, expected) << name;
    }
}

TEST(DictionaryStore, AFolderThatIsAFileIsAMissingDictionaryThatCannotBeWritten) {
    Fixture f;
    auto folder = f.home().path() / "plain-file";
    test::writeFile(folder, "not a folder");
    // Must come before the store, since the expected line is logged during creation.
    LogCapture log;
    auto store = DictionaryStore::create({.directory = folder});
    // A path below a plain file cannot exist, so the dictionary counts as missing and not as
    // unreadable; no load error is set.
    EXPECT_FALSE(store->lastLoadError());
    EXPECT_EQ(store->document(), DictionaryDocument{});
    const auto expected = folder.string() + ": Not a directory";
    try {
        store->addVocabularyTerms({"term"});
        FAIL() << "a change without a folder went through";
    } catch (const DictionaryStoreError& e) {
        EXPECT_EQ(e.kind(), DictionaryStoreError::Kind::fileSystemError);
        EXPECT_EQ(e.description(), expected);
    }
    EXPECT_TRUE(store->vocabulary().empty());
    EXPECT_EQ(test::readFile(folder), "not a folder");
    // Exactly one line: creation logs its failed write and carries on, while the refused change
    // reports by throwing and logs nothing.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Cannot create " + (folder / "dictionary.json").string() + ": " + expected});
}

TEST(DictionaryStore, ALockThatCannotBeTakenRefusesEveryChange) {
    Fixture f;
    f.makeStore()->addVocabularyTerms({"kept"});
    const auto before = test::readFile(f.file());
    const auto lock = f.folder() / ".dictionary.json.lock";
    // The first store left its lock file here, and create_symlink() fails if the name is taken.
    std::filesystem::remove(lock);
    std::filesystem::create_symlink(lock.filename(), lock);  // a link to itself opens neither way
    // Creation succeeds because the dictionary already exists and only has to be read.
    auto store = f.makeStore();
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"kept"});  // reading needs no lock
    try {
        store->addVocabularyTerms({"more"});
        FAIL() << "a change went through without the lock";
    } catch (const DictionaryStoreError& e) {
        // This kind says that the lock could not be opened at all; a lock held by someone else
        // gives lockTimedOut instead.
        EXPECT_EQ(e.kind(), DictionaryStoreError::Kind::lockUnavailable);
        EXPECT_EQ(e.description(), "Cannot take the lock " + lock.string() + ": Too many levels of symbolic links.");
    }
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"kept"});
    EXPECT_EQ(test::readFile(f.file()), before);
}

TEST(DictionaryStore, AFIFOInTheFilesPlaceIsRefusedNotWaitedFor) {
    Fixture f;
    // Fixture only names the folder, and mkfifo() does not create parents.
    std::filesystem::create_directories(f.folder());
    // A plain blocking open of a FIFO for reading waits until a writer appears. A store that did
    // not look at the file type would therefore hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(f.file().c_str(), 0600), 0);
    auto store = f.makeStore();
    // The same reason appears in three forms: bare in lastLoadError(), with prefix and path from
    // reload(), and with advice on repair when a change is refused.
    EXPECT_EQ(store->lastLoadError(), "not a regular file");
    EXPECT_EQ(errorOf([&] { store->reload(); }),
              "Failed to read dictionary.json: " + f.file().string() + ": not a regular file");
    EXPECT_EQ(errorOf([&] { store->addVocabularyTerms({"term"}); }),
              "Failed to read dictionary.json: " + f.file().string() +
                  " is not a valid dictionary file (not a regular file); repair or remove it, then try again.");
    // Neither creation nor the refused change may have put a regular file in its place.
    EXPECT_TRUE(std::filesystem::is_fifo(f.file()));
}

TEST(DictionaryStore, ALinkedFileStaysALinkAndEveryFileKeepsItsMode) {
    Fixture f;
    // The dictionary kept with the user's dotfiles, linked into the folder.
    const auto target = f.home().path() / "dotfiles" / "dictionary.json";
    test::writeFile(target, R"({"vocabulary":["linked"]})");
    ::chmod(target.c_str(), 0600);
    std::filesystem::create_directories(f.folder());
    // A relative target is resolved from the link's own folder: from .config/sayloom, two steps up
    // is the home, and then dotfiles/dictionary.json.
    std::filesystem::create_symlink("../../dotfiles/dictionary.json", f.file());
    auto store = f.makeStore();
    store->addVocabularyTerms({"more"});
    // Renaming a new file over the link's own name would replace the link and leave the target out
    // of date, so the write has to go to the file behind it.
    EXPECT_TRUE(std::filesystem::is_symlink(f.file()));
    EXPECT_EQ(DictionaryDocument::decode(test::readFile(target)).vocabulary,
              (std::vector<std::string>{"linked", "more"}));
    // 0600 differs from the 0644 a new file gets, so this shows that the mode was carried over to
    // the replacement.
    EXPECT_EQ(modeOf(target), 0600u);
    // The temporary file could have been made beside the link or beside its target, so both
    // folders are searched.
    for (const auto& folder : {f.folder(), target.parent_path()})
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();

    // A plain file keeps the mode the user gave it.
    Fixture g;
    // This store only creates the file with its default mode; the second one, made after the
    // chmod, has to find and keep 0600.
    g.makeStore();
    ::chmod(g.file().c_str(), 0600);
    g.makeStore()->addVocabularyTerms({"term"});
    EXPECT_EQ(modeOf(g.file()), 0600u);
}

TEST(DictionaryStore, ItsFoldersAreOwnerOnlyWhateverTheCreationMask) {
    // A mask of 0 takes no bits away, so the modes seen below are exactly the ones the store asks
    // for. The mask belongs to the whole process and is put back at the end; the checks use EXPECT
    // because a failing ASSERT would return before that.
    const mode_t saved = ::umask(0);
    {
        Fixture f;
        f.makeStore();
        EXPECT_EQ(modeOf(f.home().path() / ".config"), 0700u);
        EXPECT_EQ(modeOf(f.folder()), 0700u);
        EXPECT_EQ(modeOf(f.file()), 0644u);
        // A folder the user made keeps its mode.
        Fixture g;
        // With the mask at 0 this folder starts wider than 0755, hence the chmod. 0755 also
        // differs from the 0700 of folders the store makes itself.
        std::filesystem::create_directories(g.folder());
        ::chmod(g.folder().c_str(), 0755);
        g.makeStore();
        EXPECT_EQ(modeOf(g.folder()), 0755u);
    }
    ::umask(saved);
}

TEST(DictionaryStore, SwallowedFailuresAreLoggedWithoutTheUsersWords) {
    Fixture f;
    LogCapture log;
    // A stale temporary file that cannot be removed (a folder that is not empty).
    test::writeFile(f.folder() / ".dictionary.json.tmp.STUCK" / "inside", "x");
    // An older rule list that does not decode, holding the user's words.
    auto legacy =
        std::make_shared<platform::UserDefaults>("com.example.legacy", platform::Paths::from(f.home().environment()));
    // The replacement is a number where text is expected, so the list does not decode, while the
    // match still holds words that must not reach the log.
    legacy->setData("textReplacements", R"([{"match":"secret spoken words","replacement":1}])");
    auto store = DictionaryStore::create({.directory = f.folder(), .legacyDefaults = {legacy}});
    // Neither failure concerns the dictionary itself, so neither counts as a load error.
    EXPECT_FALSE(store->lastLoadError());
    auto lines = log.lines();
    // ASSERT, because the checks below index into the lines.
    ASSERT_EQ(lines.size(), 2u) << log.all();
    // Only the start is compared, since the system's reason follows the colon. The order of the
    // two lines also shows that clearing comes before the import.
    EXPECT_EQ(
        lines[0].rfind(
            "Cannot remove the stale temporary file " + (f.folder() / ".dictionary.json.tmp.STUCK").string() + ": ", 0),
        0u)
        << lines[0];
    EXPECT_EQ(lines[1], "The older replacement rules in " + legacy->filePath().string() + " do not decode; skipped");
    EXPECT_EQ(log.all().find("secret"), std::string::npos) << log.all();
}

TEST(DictionaryStore, DebounceIsClamped) {
    Fixture f;
    using namespace std::chrono_literals;
    // The interval is held between 1ms and 50ms. 0s and -3s rise to 1ms, 1s and 10s fall to 50ms,
    // and 20ms stays. 1500us comes back unchanged, so values in range are not rounded to whole
    // milliseconds, while 999us lies just under the floor and becomes 1ms.
    struct Case {
        platform::Duration given, expected;
    } cases[] = {{0s, 1ms}, {1s, 50ms}, {20ms, 20ms}, {10s, 50ms}, {-3s, 1ms}, {1500us, 1500us}, {999us, 1ms}};
    for (const auto& c : cases) {
        auto store = DictionaryStore::create({.directory = f.folder(), .reloadDebounceInterval = c.given});
        EXPECT_EQ(store->reloadDebounceInterval(), c.expected) << c.given.count();
    }
    // The value used when none is given.
    EXPECT_EQ(f.makeStore()->reloadDebounceInterval(), 15ms);
}

TEST(DictionaryStore, ChangesStartFromWhatAnotherWriterLeft) {
    Fixture f;
    auto store = f.makeStore();
    // Connected after creation, so it counts only what is announced from here on.
    Recorder recorder(*store);
    store->addVocabularyTerms({"mine"});
    // Another program replaces the file.
    auto other = DictionaryDocument::decode(R"({"vocabulary":["theirs"],"version":3})");
    test::writeFile(f.file(), other.encoded() + "\n");
    store->addVocabularyTerms({"again"});
    // "mine" is gone: the change starts from the file as found and does not merge it with the list
    // in memory.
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
    // Key order and spacing differ from what the store writes, but it decodes to the same empty
    // document. The comparison is between documents, not bytes.
    test::writeFile(f.file(), R"({"version":1,"vocabulary":[],"replacements":[],"pendingSuggestions":[]})");
    store->reload();  // same document, other bytes
    EXPECT_EQ(recorder.count(), 0);
    test::writeFile(f.file(), R"({"vocabulary":["new"]})");
    EXPECT_EQ(store->reload().vocabulary, std::vector<std::string>{"new"});
    EXPECT_EQ(recorder.count(), 1);
    test::writeFile(f.file(), "not json");
    // A failed reload throws to its caller and leaves the last good document in memory.
    EXPECT_THROW(store->reload(), DictionaryStoreError);
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"new"});
}

TEST(DictionaryStore, ObserversRunOnTheChangingThreadAndTheUiSignalOnTheMainThread) {
    Fixture f;
    // Ties the main queue to this thread before the store can post to it; drain() below then runs
    // the waiting calls here.
    platform::MainQueue::adoptCurrentThread();
    auto store = f.makeStore();
    // A default-constructed id belongs to no running thread, so it doubles as the mark for "not
    // called yet".
    std::thread::id onChangeThread, didChangeThread, willChangeThread;
    store->setOnChange([&](const DictionaryDocument&) { onChangeThread = std::this_thread::get_id(); });
    auto c1 = store->documentDidChange.connect(
        [&](const DictionaryDocument&) { didChangeThread = std::this_thread::get_id(); });
    auto c2 = store->objectWillChange.connect([&] { willChangeThread = std::this_thread::get_id(); });
    std::thread::id worker;
    // Joining at once puts the worker's writes before the reads below, so the plain variables need
    // no lock.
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
