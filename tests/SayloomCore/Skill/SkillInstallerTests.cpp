/*
 * Checks the installer that puts the skill document into each assistant's folder, comparing what
 * it reports with what is on disk under a temporary home. The fixture's cases arrange folders and
 * files there, call install, installDetected or status, and then look at the returned records and
 * the files side by side. SkillTemplate's text and digest are the measure of a current copy.
 * Several cases make a step fail on purpose and check that an earlier file stays whole and that no
 * partial file remains. The plain tests cover the target table, the home folder choice, name
 * parsing, error texts and the JSON records without installing anything.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

#include "Base/JsonWriter.hpp"
#include "Base/Paths.hpp"
#include "Skill/SkillInstaller.hpp"
#include "Skill/SkillTemplate.hpp"
#include "TempHome.hpp"

using namespace sayloom;
using namespace sayloom::test;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for every test, so each case starts with its own home_
// and cannot see files another case wrote.
class SkillInstallerFixture : public ::testing::Test {
protected:
    const fs::path& home() const { return home_.path(); }
    // A new installer on each call: no object carries anything over, so a second install has to
    // judge by what the first left on disk.
    SkillInstaller installer() const { return SkillInstaller(home()); }
    fs::path skillFile(SkillTarget target) const { return target.skillFileURL(home()); }

    /// Everything in the folder except the skill file itself.
    static std::vector<std::string> strayFiles(const fs::path& folder) {
        std::vector<std::string> out;
        // The error code makes a folder that cannot be opened end the loop instead of throwing.
        // Such a folder gives the same empty list as one holding just SKILL.md, so the cases check
        // the skill file itself as well.
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() != "SKILL.md") out.push_back(it->path().filename().string());
        return out;
    }

    // Capitalises the first "sayloom" of the document. The copy differs in one byte and keeps its
    // length, so a comparison by size alone would take it for current. The document has to contain
    // the word for this to work.
    static std::string outdatedCopy() {
        std::string copy = SkillTemplate::canonicalData();
        copy[copy.find("sayloom")] = 'S';
        return copy;
    }

    TempHome home_;
};

// Pins the raw names, shown names and paths as literals, so that a change to a path, which would
// strand copies already installed, cannot pass unnoticed.
TEST(SkillTarget, Table) {
    struct Row {
        SkillTarget target;
        const char* raw;
        const char* display;
        const char* file;
        std::vector<std::string_view> roots;
    } rows[] = {
        {SkillTarget::claude, "claude", "Claude Code", ".claude/skills/sayloom/SKILL.md", {".claude"}},
        {SkillTarget::codex, "codex", "Codex", ".codex/skills/sayloom/SKILL.md", {".codex"}},
        {SkillTarget::cursor, "cursor", "Cursor", ".cursor/skills/sayloom/SKILL.md", {".cursor"}},
        {SkillTarget::antigravity,
         "antigravity",
         "Antigravity",
         ".gemini/config/skills/sayloom/SKILL.md",
         {".gemini/config", ".gemini"}},
    };
    // Stops the test on a different count, because the loop below uses one index for both lists.
    ASSERT_EQ(SkillTarget::allCases().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        // Compared place by place: reordering the cases fails here even if each target is right by
        // itself.
        EXPECT_EQ(SkillTarget::allCases()[i], row.target);
        EXPECT_EQ(row.target.rawValue(), row.raw);
        EXPECT_EQ(row.target.id(), row.raw);
        EXPECT_EQ(row.target.displayName(), row.display);
        EXPECT_EQ(row.target.relativeSkillFilePath(), row.file);
        // The order of the roots counts too. Antigravity has two, the config folder before its
        // parent .gemini.
        EXPECT_EQ(row.target.relativeDetectionRoots(), row.roots);
        EXPECT_EQ(row.target.skillFileURL("/home/u"), fs::path("/home/u") / row.file);
        EXPECT_EQ(SkillTarget::fromRawValue(row.raw), row.target);
    }
    // Raw values are matched with their exact case, unlike the names given to resolveTargets,
    // where "Claude" is accepted.
    EXPECT_FALSE(SkillTarget::fromRawValue("Claude"));
}

// Pins which HOME values are taken: surrounding white space is trimmed and the rest must be an
// absolute path. "~/x" is not expanded but passed over like a relative path, and the account's
// folder is used.
TEST(SkillInstaller, HomeFolderFromTheEnvironment) {
    TempHome home;
    // Without a usable HOME in the environment handed over, the account's own folder.
    const fs::path accountHome = platform::Paths::from({}).home;
    // The second row keeps its final slash. Paths compare element by element and a trailing slash
    // adds an empty last element, so "/Users/me/" and "/Users/me" would not be equal here.
    struct Case {
        std::optional<std::string> value;
        fs::path expected;
    } cases[] = {
        {"  /Users/me\n", "/Users/me"},
        {"/Users/me/", "/Users/me/"},
        {"~/x", accountHome},
        {"relative/path", accountHome},
        {"", accountHome},
        {" \t\n", accountHome},
        {std::nullopt, accountHome},
    };
    for (const auto& c : cases) {
        platform::EnvironmentMap environment;
        // An absent HOME and an empty one are separate cases; leaving the key out for nullopt is
        // what tells them apart.
        if (c.value) environment["HOME"] = *c.value;
        EXPECT_EQ(SkillInstaller::defaultHomeDirectory(environment), c.expected) << c.value.value_or("(absent)");
    }
    EXPECT_EQ(SkillInstaller::defaultHomeDirectory(home.environment()), home.path());
}

// Names are trimmed and compared without regard to case, and "all" gives the targets in the order
// of allCases().
TEST(SkillInstaller, ResolveTargets) {
    using Targets = std::vector<SkillTarget>;
    const Targets all(SkillTarget::allCases().begin(), SkillTarget::allCases().end());
    EXPECT_EQ(SkillInstaller::resolveTargets(" ALL "), all);
    EXPECT_EQ(SkillInstaller::resolveTargets("all"), all);
    EXPECT_EQ(SkillInstaller::resolveTargets("Claude"), Targets{SkillTarget::claude});
    EXPECT_EQ(SkillInstaller::resolveTargets("\tcodex\n"), Targets{SkillTarget::codex});
    EXPECT_EQ(SkillInstaller::resolveTargets("ANTIGRAVITY"), Targets{SkillTarget::antigravity});

    // One name is expected, not a list: "claude,codex" is refused as a whole. "gemini" is refused
    // too, although Antigravity's files live under .gemini.
    for (const char* wrong : {"claude code", "", "  ", "gemini", "claude,codex"}) {
        try {
            SkillInstaller::resolveTargets(wrong);
            ADD_FAILURE() << "accepted '" << wrong << "'";
        } catch (const SkillInstallerError& error) {
            EXPECT_EQ(error.kind(), SkillInstallerError::Kind::unknownTarget);
            // The error carries the argument as it was typed, so the blank "  " comes back with
            // its two spaces and is not trimmed to nothing.
            EXPECT_EQ(error.argument(), wrong);
            EXPECT_EQ(std::string(error.what()), std::string("Unknown skill target '") + wrong +
                                                     "'. Expected one of: claude, codex, cursor, antigravity, all.");
        }
    }
}

// The error is built directly, which checks its wording without having to damage a file between
// the write and the verification.
TEST(SkillInstaller, IntegrityErrorDescription) {
    auto error = SkillInstallerError::integrityCheckFailed(SkillTarget::antigravity, "/h/.gemini/x/SKILL.md");
    EXPECT_EQ(error.description(),
              "Installed SKILL.md for Antigravity failed SHA-256 verification at /h/.gemini/x/SKILL.md.");
    EXPECT_EQ(error.errorDescription(), error.description());
    EXPECT_EQ(error.target(), SkillTarget::antigravity);
}

// A target counts as detected when one of its roots is a folder, links followed. Here .codex is a
// plain file and .claude a dangling link, so both are left out; .cursor links to a real folder and
// .gemini is Antigravity's second root, so both are in.
TEST_F(SkillInstallerFixture, DetectionNeedsAFolder) {
    EXPECT_TRUE(installer().detectInstalledHarnesses().empty());

    writeFile(home() / ".codex", "a plain file");
    fs::create_directories(home() / ".gemini");
    fs::create_directories(home() / "elsewhere/cursor");
    fs::create_symlink(home() / "elsewhere/cursor", home() / ".cursor");
    fs::create_symlink(home() / "missing", home() / ".claude");

    EXPECT_EQ(installer().detectInstalledHarnesses(),
              (std::vector<SkillTarget>{SkillTarget::cursor, SkillTarget::antigravity}));
}

// The second install has to see that the bytes already match and leave the file unwritten, not
// rewrite it with equal content.
TEST_F(SkillInstallerFixture, InstallThenInstallAgainLeavesTheFileAlone) {
    fs::create_directories(home() / ".claude");
    auto first = installer().install(SkillTarget::claude);
    EXPECT_EQ(first, (SkillInstallResult{SkillTarget::claude, "Claude Code", skillFile(SkillTarget::claude),
                                         SkillInstallAction::installed, SkillTemplate::sha256Hex()}));
    EXPECT_EQ(readFile(skillFile(SkillTarget::claude)), SkillTemplate::canonicalData());

    // Moves the file's time back 30 days. Without this, a rewrite moments after the first install
    // could carry a time too close to the old one to tell the two apart.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(skillFile(SkillTarget::claude), past);
    auto second = installer().install(SkillTarget::claude);
    EXPECT_EQ(second.action, SkillInstallAction::unchanged);
    EXPECT_EQ(fs::last_write_time(skillFile(SkillTarget::claude)), past);
    EXPECT_EQ(strayFiles(skillFile(SkillTarget::claude).parent_path()), std::vector<std::string>{});

    auto status = installer().status(SkillTarget::claude);
    EXPECT_EQ(status.state, SkillInstallState::installedUpToDate);
    EXPECT_EQ(status.installedSHA256, SkillTemplate::sha256Hex());
    EXPECT_TRUE(status.isHarnessDetected);
}

// Follows one old copy through status, install and status again: needsUpdate, then updated, then
// installedUpToDate.
TEST_F(SkillInstallerFixture, OutdatedCopyIsReportedThenUpdated) {
    const std::string outdated = outdatedCopy();
    writeFile(skillFile(SkillTarget::codex), outdated);

    auto before = installer().status(SkillTarget::codex);
    EXPECT_EQ(before.state, SkillInstallState::needsUpdate);
    // The digest reported is that of the bytes found on disk, not of the document that would
    // replace them.
    EXPECT_EQ(before.installedSHA256, SkillTemplate::sha256Hex(outdated));
    EXPECT_TRUE(before.isHarnessDetected) << "the copy's own folders make .codex exist";

    EXPECT_EQ(installer().install(SkillTarget::codex).action, SkillInstallAction::updated);
    EXPECT_EQ(readFile(skillFile(SkillTarget::codex)), SkillTemplate::canonicalData());
    auto after = installer().status(SkillTarget::codex);
    EXPECT_EQ(after.state, SkillInstallState::installedUpToDate);
    EXPECT_EQ(after.installedSHA256, SkillTemplate::sha256Hex());
}

// Mixes four situations in one home: nothing at all, a folder in the file's place, a current copy,
// and an assistant's folder without a copy. Detection and installation are judged separately, so
// codex is detected and still notInstalled.
TEST_F(SkillInstallerFixture, StatusOfEveryTarget) {
    writeFile(skillFile(SkillTarget::cursor), SkillTemplate::canonicalData());
    fs::create_directories(skillFile(SkillTarget::codex));  // a folder where the file belongs
    fs::create_directories(home() / ".gemini");

    auto statuses = installer().statusForAllTargets();
    // Guards the loop below, which indexes expected by the position in statuses.
    ASSERT_EQ(statuses.size(), 4u);
    struct Expected {
        SkillTarget target;
        bool detected;
        SkillInstallState state;
    } expected[] = {
        {SkillTarget::claude, false, SkillInstallState::notInstalled},
        {SkillTarget::codex, true, SkillInstallState::notInstalled},
        {SkillTarget::cursor, true, SkillInstallState::installedUpToDate},
        {SkillTarget::antigravity, true, SkillInstallState::notInstalled},
    };
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(expected[i].target.rawValue());
        EXPECT_EQ(statuses[i].target, expected[i].target);
        EXPECT_EQ(statuses[i].id(), expected[i].target.rawValue());
        EXPECT_EQ(statuses[i].displayName, expected[i].target.displayName());
        EXPECT_EQ(statuses[i].skillFileURL, skillFile(expected[i].target));
        EXPECT_EQ(statuses[i].isHarnessDetected, expected[i].detected);
        EXPECT_EQ(statuses[i].state, expected[i].state);
        // A digest is present exactly when there is a file to hash. The folder named SKILL.md at
        // codex therefore gives none.
        EXPECT_EQ(statuses[i].installedSHA256.has_value(), expected[i].state != SkillInstallState::notInstalled);
    }
}

// Only .gemini exists beforehand. Detection through that root must still install under
// .gemini/config, which the installer has to create.
TEST_F(SkillInstallerFixture, AntigravityGoesUnderGeminiConfig) {
    fs::create_directories(home() / ".gemini");
    auto results = installer().installDetected();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].target, SkillTarget::antigravity);
    EXPECT_EQ(results[0].fileURL, home() / ".gemini/config/skills/sayloom/SKILL.md");
    EXPECT_TRUE(SkillTemplate::verifyIntegrity(home() / ".gemini/config/skills/sayloom/SKILL.md"));
}

// An empty home must stay empty: no assistant's folder may be created just by looking for one.
TEST_F(SkillInstallerFixture, NoDetectedAssistantWritesNothing) {
    EXPECT_TRUE(installer().installDetected().empty());
    // The type is spelled out so that the overload taking a list is called, not the one for a
    // single target.
    EXPECT_TRUE(installer().install(std::vector<SkillTarget>{}).empty());
    EXPECT_TRUE(fs::is_empty(home()));
}

// The list codex, claude, codex gives two results. A repeated pass over codex would add a third,
// reported as unchanged.
TEST_F(SkillInstallerFixture, EachTargetInstalledOnceInFirstSeenOrder) {
    auto results =
        installer().install(std::vector<SkillTarget>{SkillTarget::codex, SkillTarget::claude, SkillTarget::codex});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].target, SkillTarget::codex);
    EXPECT_EQ(results[0].action, SkillInstallAction::installed);
    EXPECT_EQ(results[1].target, SkillTarget::claude);
    EXPECT_EQ(results[1].action, SkillInstallAction::installed);
}

// Targets are handled in the order given. Claude is finished before codex throws, its copy is not
// rolled back, and cursor is never reached, so .cursor does not appear.
TEST_F(SkillInstallerFixture, BlockedFolderStopsTheWalkAndKeepsEarlierTargets) {
    writeFile(home() / ".codex/skills", "a file where the folder belongs");
    EXPECT_THROW(
        installer().install(std::vector<SkillTarget>{SkillTarget::claude, SkillTarget::codex, SkillTarget::cursor}),
        fs::filesystem_error);
    EXPECT_TRUE(SkillTemplate::verifyIntegrity(skillFile(SkillTarget::claude)));
    EXPECT_EQ(readFile(home() / ".codex/skills"), "a file where the folder belongs");
    EXPECT_FALSE(fs::exists(home() / ".cursor"));
}

// The failure comes at the last step, when the finished file is renamed into place. The error must
// name the skill file, and the file waiting to be renamed must be gone afterwards.
TEST_F(SkillInstallerFixture, FailedReplaceLeavesNoPartialFile) {
    // A folder in the file's place cannot be replaced by a file.
    fs::create_directories(skillFile(SkillTarget::claude));
    try {
        installer().install(SkillTarget::claude);
        ADD_FAILURE() << "installed over a folder";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.path1(), skillFile(SkillTarget::claude));
        EXPECT_NE(std::string(error.what()).find("rename failed"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(fs::is_directory(skillFile(SkillTarget::claude)));
    EXPECT_EQ(strayFiles(skillFile(SkillTarget::claude).parent_path()), std::vector<std::string>{});
}

// An update that fails while writing must not touch the copy in use. This holds as long as the new
// bytes go to another file first; writing over SKILL.md directly would leave it cut short.
TEST_F(SkillInstallerFixture, FailedWriteKeepsTheOldCopyWhole) {
    const std::string outdated = outdatedCopy();
    writeFile(skillFile(SkillTarget::cursor), outdated);

    // A file-size limit below the document's length makes the write itself fail
    // part-way, for any user, root included.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
    // the write returns an error that the installer can report.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Just the soft limit is lowered. The hard limit stays as it was, so an ordinary user may
    // raise the soft one again afterwards.
    limited.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::optional<std::string> failure;
    try {
        installer().install(SkillTarget::cursor);
    } catch (const fs::filesystem_error& error) {
        failure = error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler go back before any assertion below, because both belong to the whole
    // process and a failed ASSERT returns from the test at once.
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_TRUE(failure) << "the write did not fail";
    EXPECT_NE(failure->find("write failed"), std::string::npos) << *failure;
    EXPECT_EQ(readFile(skillFile(SkillTarget::cursor)), outdated);
    EXPECT_EQ(strayFiles(skillFile(SkillTarget::cursor).parent_path()), std::vector<std::string>{});
    // The status still says needsUpdate, so a later install will try again.
    EXPECT_EQ(installer().status(SkillTarget::cursor).state, SkillInstallState::needsUpdate);
}

TEST_F(SkillInstallerFixture, ReadOnlyFolderReportsTheError) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    fs::create_directories(skillFile(SkillTarget::claude).parent_path());
    // Read and execute without write: the folder can be listed and entered, but no new file can be
    // made in it.
    fs::permissions(skillFile(SkillTarget::claude).parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(installer().install(SkillTarget::claude), fs::filesystem_error);
    fs::permissions(skillFile(SkillTarget::claude).parent_path(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(skillFile(SkillTarget::claude).parent_path()));
}

// Pins the exact text of the records, then reads them back and expects an equal value, so that
// writer and reader cannot drift apart together.
TEST(SkillInstallerRecords, JSONMembersAndFileURLs) {
    SkillTargetStatus status{
        SkillTarget::antigravity,       "Antigravity", "/home/u/.gemini/config/skills/sayloom/SKILL.md", true,
        SkillInstallState::needsUpdate, std::nullopt};
    // installedSHA256 is nullopt here and its member is left out rather than written as null.
    // Paths are written as file URLs.
    EXPECT_EQ(platform::writeJson(toJson(status), {.pretty = false}),
              "{\"displayName\":\"Antigravity\",\"isHarnessDetected\":true,"
              "\"skillFileURL\":\"file:///home/u/.gemini/config/skills/sayloom/SKILL.md\","
              "\"state\":\"needsUpdate\",\"target\":\"antigravity\"}");
    EXPECT_EQ(skillTargetStatusFromJson(toJson(status)), status);
    status.installedSHA256 = std::string(64, 'a');
    EXPECT_EQ(toJson(status)["installedSHA256"], std::string(64, 'a'));
    EXPECT_EQ(skillTargetStatusFromJson(toJson(status)), status);

    // The folder "a b" shows the escaping: the space becomes %20 in the URL and must be a space
    // again after reading.
    SkillInstallResult result{SkillTarget::claude, "Claude Code", "/home/a b/.claude/skills/sayloom/SKILL.md",
                              SkillInstallAction::unchanged, SkillTemplate::sha256Hex()};
    EXPECT_EQ(platform::writeJson(toJson(result), {.pretty = false}),
              "{\"action\":\"unchanged\",\"displayName\":\"Claude Code\","
              "\"fileURL\":\"file:///home/a%20b/.claude/skills/sayloom/SKILL.md\","
              "\"sha256\":\"" +
                  SkillTemplate::sha256Hex() + "\",\"target\":\"claude\"}");
    EXPECT_EQ(skillInstallResultFromJson(toJson(result)), result);

    // Each broken record spoils one member of a valid one, so the refusal can only come from that
    // member. "Claude" fails because of its capital.
    auto broken = toJson(result);
    broken["action"] = "replaced";
    EXPECT_THROW(skillInstallResultFromJson(broken), DecodingError);
    broken = toJson(result);
    broken["target"] = "Claude";
    EXPECT_THROW(skillInstallResultFromJson(broken), DecodingError);
}

}  // namespace
