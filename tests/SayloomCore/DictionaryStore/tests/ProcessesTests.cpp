/*
 * Checks locking and whole-file replacement between real processes. Each test starts copies of a
 * peer program on the fixture's dictionary folder and judges the outcome by their exit codes and
 * by the file they leave. Tests and peers meet through files and signals: a stop file ends the
 * reader, a ready file tells that the lock is held, and SIGSTOP or SIGKILL freezes or ends a peer
 * in the middle of its work. A killed peer is reaped before its traces are looked at, so that it
 * can no longer write or hold the lock.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
#include <functional>
#include <sstream>
#include <thread>

#include "Dictionary/DictionaryStore.hpp"
#include "StoreTestSupport.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn() so that a peer
// starts with the environment of the test.
extern char** environ;

using namespace sayloom;
using namespace sayloom::testing_store;
using namespace std::chrono_literals;

namespace {

// Runs the peer program with its output in `out`.
pid_t spawnPeer(const std::vector<std::string>& args, const std::filesystem::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is redirected; errors still go where the test's own go. O_TRUNC lets
    // several peers in turn use the same output name.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{PEER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so that list must be complete before any pointer is
    // taken and must outlive the spawn call. The loop goes by reference, as pointers into copies
    // would dangle.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, PEER_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns its error instead of setting errno. The tests assert a pid above 0
    // before going on, which matters for kill(): a pid of -1 there addresses every process the
    // user may signal.
    return rc == 0 ? pid : -1;
}

// Waits (at most a few seconds) until `path` exists.
bool waitForFile(const std::filesystem::path& path) {
    // Up to 1000 naps of 10ms, so about ten seconds at most. The check after the loop decides, and
    // so also counts a file that appeared during the last nap.
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(path);
}

// Blocks until the peer ends, starting over when a signal interrupts the wait. Gives the exit
// code, or -1 for a peer that was ended by a signal.
int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(DictionaryStoreProcesses, TwoWritersLoseNothingAndReadersNeverSeeAPartialFile) {
    Fixture f;
    auto store = f.makeStore();  // creates the file
    auto stop = f.home().path() / "stop";
    // Started before the writers so that its reads overlap theirs; the stop file is written only
    // once both writers are done.
    auto reader = spawnPeer({"read", f.folder().string(), stop.string()}, f.home().path() / "reader.out");
    auto a = spawnPeer({"propose", f.folder().string(), "alpha", "200"}, f.home().path() / "a.out");
    auto b = spawnPeer({"propose", f.folder().string(), "bravo", "200"}, f.home().path() / "b.out");
    ASSERT_GT(reader, 0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(waitExit(a), 0);
    EXPECT_EQ(waitExit(b), 0);
    test::writeFile(stop, "");
    EXPECT_EQ(waitExit(reader), 0);

    auto document = DictionaryDocument::decode(test::readFile(f.file()));
    // 200 proposals from each writer under its own prefix. If one writer saved over a state it had
    // not read, the total would fall short of 400.
    EXPECT_EQ(document.pendingSuggestions.size(), 400u);
    // The reader prints two numbers. `bad` starts at -1 so that output which ends early fails the
    // check below instead of passing for zero bad reads.
    long reads = 0, bad = -1;
    std::istringstream(test::readFile(f.home().path() / "reader.out")) >> reads >> bad;
    EXPECT_GT(reads, 0);
    EXPECT_EQ(bad, 0);
}

TEST(DictionaryStoreProcesses, AWriterKilledMidStreamLeavesAWholeFile) {
    Fixture f;
    f.makeStore();
    for (int round = 0; round < 3; ++round) {
        // The prefix changes with the round (r0x, r1x, r2x), so a later writer's proposals differ
        // from those already in the file.
        auto writer =
            spawnPeer({"stream", f.folder().string(), "r" + std::to_string(round) + "x"}, f.home().path() / "w.out");
        ASSERT_GT(writer, 0);
        // 150, 220 and 290ms, to hit the writer at different points of its work.
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
        ::kill(writer, SIGKILL);
        // The result is not checked, as a killed peer gives -1. The call makes sure that the
        // writer is gone before the file is read.
        waitExit(writer);
        // Whatever moment it died at, the file is one whole document.
        auto bytes = test::readFile(f.file());
        EXPECT_NO_THROW(DictionaryDocument::decode(bytes)) << bytes.substr(0, 200);
    }
    // The next start clears what a dead writer may have left and works on.
    auto store = f.makeStore();
    EXPECT_FALSE(store->lastLoadError());
    for (const auto& entry : std::filesystem::directory_iterator(f.folder()))
        EXPECT_EQ(entry.path().filename().string().rfind(".dictionary.json.tmp.", 0), std::string::npos)
            << entry.path();
    // How many proposals got through before the kills depends on timing, so the last check counts
    // from here.
    auto count = store->pendingSuggestions().size();
    store->proposeReplacement("after kill", "ok", {.source = "test"});
    EXPECT_EQ(store->pendingSuggestions().size(), count + 1);
}

TEST(DictionaryStoreProcesses, ALockFileThatCanOnlyBeReadStillKeepsEveryWritersProposals) {
    struct Row {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        // Whether the obstacle also stops root, which ignores permission bits but cannot open a
        // folder as a lock file for writing.
        bool bindsTheSuperuser;
    };
    const std::vector<Row> rows{
        {"a folder in its place", [](const auto& lock) { std::filesystem::create_directories(lock / "inside"); }, true},
        // As a run under sudo with HOME kept leaves it: read access for everyone else.
        {"a file that cannot be written",
         [](const auto& lock) {
             test::writeFile(lock, "");
             // Replaces the mode with 0444, so opening for writing fails for ordinary users while
             // opening for reading works.
             std::filesystem::permissions(lock, std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::others_read);
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.bindsTheSuperuser && ::geteuid() == 0) continue;  // permissions do not bind the superuser
        Fixture f;
        f.makeStore();
        // The store above left an ordinary lock file, which must make way for the obstacle.
        std::filesystem::remove(f.folder() / ".dictionary.json.lock");
        row.make(f.folder() / ".dictionary.json.lock");
        constexpr int writers = 6, proposals = 15;
        std::vector<pid_t> peers;
        for (int i = 0; i < writers; ++i) {
            peers.push_back(
                spawnPeer({"propose", f.folder().string(), "w" + std::to_string(i) + "x", std::to_string(proposals)},
                          f.home().path() / ("peer" + std::to_string(i) + ".out")));
            ASSERT_GT(peers.back(), 0);
        }
        for (pid_t peer : peers) EXPECT_EQ(waitExit(peer), 0);
        // 6 writers with 15 proposals each make 90. The peers were all started before the first
        // wait, so they compete, and any lost update would lower the count.
        EXPECT_EQ(DictionaryDocument::decode(test::readFile(f.file())).pendingSuggestions.size(),
                  static_cast<std::size_t>(writers * proposals));
    }
}

TEST(DictionaryStoreProcesses, AStoppedHolderOfTheLockDelaysNoReadingAndTimesOutAChange) {
    Fixture f;
    f.makeStore()->addVocabularyTerms({"kept"});
    const auto before = test::readFile(f.file());
    const auto ready = f.home().path() / "ready";
    auto holder = spawnPeer({"hold", f.folder().string(), ready.string()}, f.home().path() / "holder.out");
    ASSERT_GT(holder, 0);
    // Waiting for the sign comes first: stopped too early, the holder might not have the lock yet.
    // A stopped process keeps its locks, unlike a killed one.
    ASSERT_TRUE(waitForFile(ready));
    ::kill(holder, SIGSTOP);  // an application stopped in the middle of a change

    // The short timeout keeps the test quick, since the refused change waits it out in full.
    auto store = DictionaryStore::create({.directory = f.folder(), .lockTimeout = 100ms});
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"kept"});
    EXPECT_EQ(store->reload().vocabulary, std::vector<std::string>{"kept"});
    const auto lock = f.folder() / ".dictionary.json.lock";
    try {
        store->proposeReplacement("teh", "the", {.source = "test"});
        ADD_FAILURE() << "a change went through without the lock";
    } catch (const DictionaryStoreError& e) {
        EXPECT_EQ(e.kind(), DictionaryStoreError::Kind::lockTimedOut);
        EXPECT_EQ(e.description(),
                  "Timed out waiting for the lock " + lock.string() + "; another Sayloom process is holding it.");
    }
    // The proposal must not linger in memory after the refusal, or it would seem saved when it is
    // not.
    EXPECT_TRUE(store->pendingSuggestions().empty());
    EXPECT_EQ(test::readFile(f.file()), before);

    // A missing file is not written at creation while the lock is held; the first change writes it.
    std::filesystem::remove(f.file());
    // Creation does not throw when it cannot get the lock; it just leaves the file unwritten.
    auto fresh = DictionaryStore::create({.directory = f.folder(), .lockTimeout = 100ms});
    EXPECT_FALSE(std::filesystem::exists(f.file()));

    ::kill(holder, SIGKILL);
    // Once the holder is reaped its lock is released, so the next change does not have to race the
    // 100ms timeout.
    waitExit(holder);
    fresh->addVocabularyTerms({"after"});
    // "kept" was lost with the removed file, and this store started from nothing, so its own term
    // stands alone.
    EXPECT_EQ(DictionaryDocument::decode(test::readFile(f.file())).vocabulary, std::vector<std::string>{"after"});
    // The store that timed out earlier is still usable, and the same proposal now goes through.
    store->proposeReplacement("teh", "the", {.source = "test"});
    EXPECT_EQ(DictionaryDocument::decode(test::readFile(f.file())).pendingSuggestions.size(), 1u);
}
