// Installing the command-line tool's two links in a temporary home folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Shell/CommandLineToolInstaller.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// One starting state of the home folder or tool, with the outcome expected from it. The name is
// used only to label a failure.
struct ToolInstallRow {
    const char* name;
    /// Prepares the home folder before the run; may make the tool unusable.
    std::function<void(const fs::path& home, const fs::path& tool)> prepare;
    /// 0 for success, else the expected error code.
    int errorCode;
};

// Writes a small script and gives its owner all rights, so the execute bit is set until a row
// takes it away.
void toolInstallerMakeTool(const fs::path& tool) {
    test::writeFile(tool, "#!/bin/sh\necho tool\n");
    fs::permissions(tool, fs::perms::owner_all);
}

TEST(CommandLineToolInstallerTest, InstallsBothLinksOrReportsWhyNot) {
    const std::vector<ToolInstallRow> rows{
        {"nothing there", [](const fs::path&, const fs::path&) {}, 0},
        {"a regular file",
         [](const fs::path& home, const fs::path&) { test::writeFile(home / ".local/bin/sayloom", "old"); }, 0},
        {"a dangling link",
         [](const fs::path& home, const fs::path&) {
             fs::create_directories(home / ".local/bin");
             // The target is never created, so fs::exists on this link is false although the name
             // is taken. Installing has to replace the link itself, not what it points to.
             fs::create_symlink(home / "Moved.app/sayloom-cli", home / ".local/bin/sl");
         },
         0},
        {"a folder",
         [](const fs::path& home, const fs::path&) { test::writeFile(home / ".local/bin/sl/keep.txt", "mine"); },
         EISDIR},
        {"no tool", [](const fs::path&, const fs::path& tool) { fs::remove(tool); },
         CommandLineToolInstallError::toolMissingCode},
        {"a tool that cannot run",
         [](const fs::path&, const fs::path& tool) {
             // fs::permissions replaces the whole mode by default, so this leaves 0600 and drops
             // the execute bit.
             fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
         },
         CommandLineToolInstallError::toolMissingCode},
        {"a folder as the tool",
         [](const fs::path&, const fs::path& tool) {
             // The file has to go first, because create_directories cannot make a folder where a
             // regular file stands. A folder normally has execute bits too, so this row needs more
             // than a permission check to be refused.
             fs::remove(tool);
             fs::create_directories(tool);
         },
         CommandLineToolInstallError::toolMissingCode},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh folder for each row, so links made by one row cannot affect the next.
        test::TempHome temp;
        const auto home = temp.path() / "home";
        const auto tool = temp.path() / "bin" / "sayloom-cli";
        fs::create_directories(home);
        toolInstallerMakeTool(tool);
        // Runs after the tool is made, because some rows delete or change it.
        row.prepare(home, tool);
        // Taken after prepare and before install, so a difference later can come only from
        // install. The missing-tool rows leave .local absent, so it must still be absent
        // afterwards.
        const bool hadLocal = fs::exists(home / ".local");

        auto result = CommandLineToolInstaller::install({.homeDirectory = home, .toolPath = tool});
        if (row.errorCode == 0) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<1>(result).description();
            EXPECT_EQ(std::get<std::string>(result), (home / ".local/bin/sayloom").string());
            for (const char* name : {"sayloom", "sl"}) {
                EXPECT_TRUE(fs::is_symlink(home / ".local/bin" / name)) << name;
                // read_symlink returns the stored target without resolving it, so the link must
                // hold the very path passed in.
                EXPECT_EQ(fs::read_symlink(home / ".local/bin" / name), tool) << name;
            }
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<CommandLineToolInstallError>(result));
        const auto& error = std::get<CommandLineToolInstallError>(result);
        EXPECT_EQ(error.code(), row.errorCode);
        // The other branch expects the folder row's keep.txt, so a new row with a third error code
        // needs its own branch.
        if (row.errorCode == CommandLineToolInstallError::toolMissingCode) {
            EXPECT_EQ(error.errorDomain(), "Sayloom");
            EXPECT_EQ(error.description(), "Bundled sayloom-cli was not found in app bundle.");
            EXPECT_EQ(fs::exists(home / ".local"), hadLocal);  // nothing created
        } else {
            // The folder and what it holds stay; the link before it was made.
            EXPECT_EQ(test::readFile(home / ".local/bin/sl/keep.txt"), "mine");
            EXPECT_TRUE(fs::is_symlink(home / ".local/bin/sayloom"));
        }
    }
}

TEST(CommandLineToolInstallerTest, RunningTwiceLeavesExactlyTwoLinks) {
    test::TempHome temp;
    const auto tool = temp.path() / "bin" / "sayloom-cli";
    toolInstallerMakeTool(tool);
    for (int run = 0; run < 2; ++run)
        ASSERT_TRUE(std::holds_alternative<std::string>(
            CommandLineToolInstaller::install({.homeDirectory = temp.path(), .toolPath = tool})));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.path() / ".local/bin"))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order. Comparing the full sorted list also catches any
    // leftover temporary name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sayloom", "sl"}));
}

TEST(CommandLineToolInstallerTest, TheToolIsBesideTheRunningProgram) {
    auto path = CommandLineToolInstaller::bundledToolPath();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->filename(), "sayloom-cli");
    // Identifies the folder by the test program's own file name, so renaming that binary breaks
    // this check.
    EXPECT_TRUE(fs::exists(path->parent_path() / "AppIPCTests"));
}

}  // namespace
}  // namespace sayloom
