// The tool's files as other processes and other accounts leave them: a lock
// held by a stopped program, a FIFO where a file belongs, a configuration file
// that does not decode, several tools at once, a creation mask of 000.
#include <sys/stat.h>

#include "Base/FileLock.hpp"
#include "ToolFixture.hpp"

namespace sayloom::test {
namespace {

unsigned permissions(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

/// Sets the creation mask of this process (and so of the tools it starts) for a scope.
class CreationMask {
public:
    explicit CreationMask(mode_t mask) : saved_(::umask(mask)) {}
    ~CreationMask() { ::umask(saved_); }

private:
    mode_t saved_;
};

std::string timedOut(const std::filesystem::path& lock) {
    return "Timed out waiting for the lock " + lock.string() + "; another Sayloom process is holding it.";
}

TEST_F(Tool, AHeldDictionaryLockDelaysNoReadingAndTimesOutAChange) {
    ok({"vocab", "add", "Term"});
    const auto before = readFile(dictionary());
    const auto lock = configDir() / ".dictionary.json.lock";
    // Held by another process, as by an application stopped in the middle of a change.
    auto held = platform::FileLock::acquire(lock);
    ASSERT_TRUE(held.isHeld());

    EXPECT_EQ(ok({"vocab", "list"}).out, "Term\n");
    EXPECT_EQ(ok({"replacements", "list"}).out, "No replacement rules configured.\n");
    EXPECT_EQ(ok({"status", "--json"}).json()["vocabularyCount"], 1);
    fails({"replacements", "propose", "--match", "teh", "--replace", "the"}, "error", timedOut(lock));
    EXPECT_EQ(readFile(dictionary()), before);

    // With no file yet, nothing is written while the lock is held, and nothing waits.
    std::filesystem::remove(dictionary());
    EXPECT_EQ(ok({"status", "--json"}).json()["vocabularyCount"], 0);
    EXPECT_FALSE(std::filesystem::exists(dictionary()));
}

TEST_F(Tool, AHeldConfigurationLockTimesOutASetting) {
    ok({"config", "set", "model", "base"});
    const auto lock = configDir() / ".cli-config.json.lock";
    auto held = platform::FileLock::acquire(lock);
    ASSERT_TRUE(held.isHeld());
    EXPECT_EQ(ok({"config", "get", "model"}).out, "model = base\n");
    fails({"config", "set", "model", "large"}, "error", timedOut(lock));
    EXPECT_EQ(ok({"config", "get", "model"}).out, "model = base\n");
}

TEST_F(Tool, AFIFOWhereAFileBelongsIsRefusedNotWaitedFor) {
    std::filesystem::create_directories(configDir());
    ASSERT_EQ(::mkfifo(dictionary().c_str(), 0600), 0);
    fails({"replacements", "list"}, "invalid_dictionary_file", "Failed to read dictionary.json: not a regular file");
    fails({"vocab", "list"}, "invalid_dictionary_file", "Failed to read dictionary.json: not a regular file");
    fails({"replacements", "propose", "--match", "teh", "--replace", "the"}, "invalid_dictionary_file",
          "Failed to read dictionary.json: " + dictionary().string() +
              " is not a valid dictionary file (not a regular file); repair or remove it, then try again.");
    EXPECT_EQ(ok({"status", "--json"}).json()["replacementsCount"], 0);
    EXPECT_TRUE(std::filesystem::is_fifo(dictionary()));

    // An installed skill file: the status and the installation go on.
    const auto skill = home.path() / ".codex/skills/sayloom/SKILL.md";
    std::filesystem::create_directories(skill.parent_path());
    ASSERT_EQ(::mkfifo(skill.c_str(), 0600), 0);
    EXPECT_EQ(ok({"status", "--json"}).json()["skillStatus"][1]["state"], "notInstalled");
    EXPECT_EQ(ok({"skill", "install", "--target", "codex"}).out, "[installed] Codex: " + skill.string() + "\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(skill));
}

TEST_F(Tool, AnUndecodableConfigurationIsMovedAsideBeforeItIsReplaced) {
    const std::string broken = R"({"engine":"cloud","hotkey":"F5","model":"mine",})";
    writeFile(cliConfig(), broken);
    // Reading still counts it as absent, and leaves it alone.
    EXPECT_EQ(ok({"config", "get", "engine"}).out, "engine = local\n");
    // So does a setting that is refused.
    fails({"config", "set", "cleanup", "maybe"}, "invalid_arguments");
    EXPECT_EQ(readFile(cliConfig()), broken);

    auto set = run({"config", "set", "cleanup", "on"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, "Updated cleanup = on\n");
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(configDir()))
        if (entry.path().filename().string().rfind("cli-config.json.unreadable-", 0) == 0) aside.push_back(entry);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), broken);
    EXPECT_EQ(set.err, "Warning: " + cliConfig().string() + " could not be read; it was moved to " + aside[0].string() +
                           " and the defaults were used.\n");
    auto stored = Json::parse(readFile(cliConfig()));
    EXPECT_EQ(stored["cleanup"], true);
    EXPECT_EQ(stored["engine"], "local");

    // With --json the note stays on standard error, the document on standard output.
    writeFile(cliConfig(), "{}");
    auto json = run({"config", "set", "model", "base", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.json()["ok"], true);
    EXPECT_EQ(json.err.rfind("Warning: " + cliConfig().string() + " could not be read; it was moved to ", 0), 0u)
        << json.err;
}

TEST_F(Tool, SettingsMadeAtOnceAreAllKept) {
    ok({"config", "set", "cleanup", "true"});
    const std::vector<std::string> keys{"engine", "model", "hotkey"};
    for (int round = 0; round < 25; ++round) {
        std::vector<pid_t> tools;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto value = keys[i] + "-" + std::to_string(round);
            tools.push_back(spawnTool({"config", "set", keys[i], value}, home.path() / ("out" + std::to_string(i)),
                                      home.path() / ("err" + std::to_string(i))));
            ASSERT_GT(tools.back(), 0);
        }
        for (pid_t tool : tools) EXPECT_EQ(waitForTool(tool), 0);
        auto stored = Json::parse(readFile(cliConfig()));
        for (const auto& key : keys) EXPECT_EQ(stored[key], key + "-" + std::to_string(round)) << round;
        EXPECT_EQ(stored["cleanup"], true) << round;
    }
}

TEST_F(Tool, FoldersItCreatesAreOwnerOnlyWhateverTheCreationMask) {
    CreationMask open(0);
    ok({"vocab", "add", "Term"});
    ok({"config", "set", "model", "base"});
    ok({"skill", "install", "--target", "codex"});
    ok({"skill", "install", "--target", "antigravity"});
    for (const char* folder : {".config", ".config/sayloom", ".codex", ".codex/skills", ".codex/skills/sayloom",
                               ".gemini", ".gemini/config", ".gemini/config/skills", ".gemini/config/skills/sayloom"})
        EXPECT_EQ(permissions(home.path() / folder), 0700u) << folder;
    // Files keep the modes they always had.
    EXPECT_EQ(permissions(dictionary()), 0644u);
    EXPECT_EQ(permissions(cliConfig()), 0644u);
    EXPECT_EQ(permissions(home.path() / ".codex/skills/sayloom/SKILL.md"), 0644u);
}

}  // namespace
}  // namespace sayloom::test
