#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
#include <sstream>
#include <thread>

#include "Dictionary/DictionaryStore.hpp"
#include "StoreTestSupport.hpp"

extern char** environ;

using namespace sayloom;
using namespace sayloom::testing_store;
using namespace std::chrono_literals;

namespace {

// Runs the peer program with its output in `out`.
pid_t spawnPeer(const std::vector<std::string>& args, const std::filesystem::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{PEER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, PEER_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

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
    EXPECT_EQ(document.pendingSuggestions.size(), 400u);
    long reads = 0, bad = -1;
    std::istringstream(test::readFile(f.home().path() / "reader.out")) >> reads >> bad;
    EXPECT_GT(reads, 0);
    EXPECT_EQ(bad, 0);
}

TEST(DictionaryStoreProcesses, AWriterKilledMidStreamLeavesAWholeFile) {
    Fixture f;
    f.makeStore();
    for (int round = 0; round < 3; ++round) {
        auto writer =
            spawnPeer({"stream", f.folder().string(), "r" + std::to_string(round) + "x"}, f.home().path() / "w.out");
        ASSERT_GT(writer, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
        ::kill(writer, SIGKILL);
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
    auto count = store->pendingSuggestions().size();
    store->proposeReplacement("after kill", "ok", {.source = "test"});
    EXPECT_EQ(store->pendingSuggestions().size(), count + 1);
}
