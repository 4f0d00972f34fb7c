// The built command-line tool, with the application not running, reads the
// history that the store wrote into the application's preferences.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Base/Date.hpp"
#include "HistoryTestSupport.hpp"

// Spawns the tool once per question and checks its exit status and JSON against the entries of a
// store living in the test process. The test adds entries through the store, `runTool` starts the
// child with the current environment and collects its standard output in a file under the
// temporary home, and the test parses that text. The store must have saved before the tool starts,
// because the preferences are all the two share. Without SAYLOOM_CLI_PATH at build time, neither
// the helper nor the test is compiled.
extern char** environ;

namespace sayloom {
namespace {

#ifdef SAYLOOM_CLI_PATH

// The status stays -1 when the spawn fails or the child ends by a signal, so a check for 0 catches
// both.
struct ToolRun {
    int status = -1;
    std::string out;
};

/// The tool from the build's bin folder, with this test's HOME and XDG
/// variables (the process environment as `TempHome` set it).
ToolRun runTool(const test::TempHome& home, std::vector<std::string> args) {
    const auto out = home.path() / ".tool.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The test reuses this file for three runs: without O_TRUNC a short answer would keep the tail
    // of a longer one and fail to parse.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), SAYLOOM_CLI_PATH);
    // These pointers lead into the strings of `args`, so the tool's path has to be inserted before
    // they are taken; a later insertion could move the strings.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ToolRun run;
    const int spawned = posix_spawn(&pid, SAYLOOM_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = test::readFile(out);
    return run;
}

using HistoryToolTest = test::HistoryTest;

TEST_F(HistoryToolTest, HistoryListReadsWhatTheStoreWrote) {
    now = platform::Date::now();
    auto store = makeStore();
    store->addEntry("first words", TranscriptionStatus::success, {.service = "Groq", .model = "whisper-large-v3"});
    now = now.adding(1.5);
    store->addEntry("[Queued: offline] see /tmp/a.m4a", TranscriptionStatus::queued,
                    {.queuedWhileOffline = true, .audioFilePath = "/tmp/a.m4a"});
    now = now.adding(1.25);
    store->addEntry("caf\xC3\xA9 \"quoted\"\nsecond line", TranscriptionStatus::failed,
                    {.service = "Groq", .apiKeyPrefix = "gsk_", .reprocessedFromID = store->entries().back().id});
    const auto& entries = store->entries();

    auto run = runTool(home, {"history", "list", "--json"});
    ASSERT_EQ(run.status, 0) << run.out;
    const auto listed = Json::parse(run.out).at("entries");
    ASSERT_EQ(listed.size(), entries.size()) << run.out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& entry = entries[i];
        // The whole object is compared, so the tool may print neither the other stored members,
        // such as `apiKeyPrefix`, nor a null for an absent service or model.
        Json expected{{"id", entry.id.string()},
                      {"timestamp", platform::formatISO8601(entry.timestamp)},
                      {"status", std::string(rawValue(entry.status))},
                      {"transcript", {{"kind", "untrusted_transcript"}, {"text", entry.text}}}};
        if (entry.service) expected["service"] = *entry.service;
        if (entry.model) expected["model"] = *entry.model;
        EXPECT_EQ(listed[i], expected);
    }

    // The newest one, and after clearing none.
    run = runTool(home, {"history", "last", "--json"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Json::parse(run.out).at("entry").at("id"), entries.front().id.string());
    store->clearHistory();
    run = runTool(home, {"history", "list", "--json"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Json::parse(run.out), Json({{"entries", Json::array()}}));
}

#endif

}  // namespace
}  // namespace sayloom
