/*
 * Checks how the application support folder and the socket path inside it are derived from the
 * environment, and that asking for them leaves the disk alone unless creation is requested. The
 * first test runs a table of variable settings through both functions, so that the socket is
 * expected in the same folder in each row. The second covers creation and its failure.
 */
#include <gtest/gtest.h>

#include "AppSupportDirectory.hpp"
#include "IPC/IPCProtocol.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

TEST(AppSupportDirectoryTest, OverrideDataHomeAndDefault) {
    test::TempHome home;
    const auto h = home.path();
    struct Row {
        std::string name;
        std::optional<std::string> xdgDataHome;
        std::optional<std::string> override;
        std::filesystem::path expected;
    };
    // An override is the final folder, while a data home gets "Sayloom" appended: "data" below the
    // home gives "data/Sayloom". Overrides are trimmed and a leading tilde expanded; a value that
    // is relative or blank after that counts as unset.
    const std::vector<Row> rows = {
        {"nothing set", std::nullopt, std::nullopt, h / ".local/share/Sayloom"},
        {"absolute data home", (h / "data").string(), std::nullopt, h / "data/Sayloom"},
        {"relative data home", "data", std::nullopt, h / ".local/share/Sayloom"},
        {"absolute override", (h / "data").string(), (h / "custom").string(), h / "custom"},
        {"override with blanks around", std::nullopt, " \t" + (h / "custom").string() + "\n", h / "custom"},
        {"tilde override", std::nullopt, "~/custom", h / "custom"},
        {"relative override", std::nullopt, "custom", h / ".local/share/Sayloom"},
        {"blank override", std::nullopt, "  \n", h / ".local/share/Sayloom"},
        {"empty override", std::nullopt, "", h / ".local/share/Sayloom"},
    };
    for (const auto& row : rows) {
        // Both variables are set for each row, so no value carries over from the row before.
        home.setEnv("XDG_DATA_HOME", row.xdgDataHome);
        home.setEnv("SAYLOOM_APP_SUPPORT_DIR", row.override);
        EXPECT_EQ(appSupportDirectory(home.environment()), row.expected) << row.name;
        EXPECT_EQ(IPCProtocol::defaultSocketURL(home.environment()), row.expected / "ipc.sock")
            << row.name;
        EXPECT_FALSE(std::filesystem::exists(row.expected)) << row.name;  // nothing created without asking
    }
}

TEST(AppSupportDirectoryTest, CreatesTheFolderOnlyWhenAsked) {
    test::TempHome home;
    platform::EnvironmentMap environment{{"SAYLOOM_APP_SUPPORT_DIR", (home.path() / "a/b").string()}};
    EXPECT_EQ(appSupportDirectory(environment, false), home.path() / "a/b");
    // Looks at the outermost missing parent, so a half-made path would be noticed too.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "a"));
    EXPECT_EQ(IPCProtocol::defaultSocketURL(environment, {.createParentDirectory = true}), home.path() / "a/b/ipc.sock");
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "a/b"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "a/b/ipc.sock"));

    // A folder that cannot be made is still returned; the failure shows on use.
    test::writeFile(home.path() / "file", "x");
    // The parent is a regular file, so no folder can be made below it.
    environment["SAYLOOM_APP_SUPPORT_DIR"] = (home.path() / "file/sub").string();
    EXPECT_EQ(appSupportDirectory(environment, true), home.path() / "file/sub");
}

}  // namespace
}  // namespace sayloom
