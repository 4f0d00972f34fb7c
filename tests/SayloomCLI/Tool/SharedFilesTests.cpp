// The tool's files as other processes and other accounts leave them: a lock
// held by a stopped program, a FIFO where a file belongs, a creation mask of 000.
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
