/*
 * Derives the folders from small environment maps and compares each with a literal path, so the
 * rows do not depend on the variables of the machine running them. Only the last test reaches
 * outside its map, for the account's home.
 */
#include <gtest/gtest.h>

#include "Base/Paths.hpp"

using namespace sayloom::platform;
namespace fs = std::filesystem;

TEST(Paths, EveryFolderComesFromTheOneEnvironmentGiven) {
    struct Row {
        const char* name;
        EnvironmentMap environment;
        // `appSupport` and `appSupportAsSet` come from the same variable but differ in how it is
        // read: for "/as " the first is trimmed to "/as", while the second keeps the blank. A
        // "~/as" is expanded for the first; the second does not count it as absolute and stays at
        // the default.
        fs::path config, appSupport, appSupportAsSet, preferences, temporary;
    };
    // An override is trimmed, then its tilde expanded, then used if absolute: " ~/cfg\n" becomes
    // "~/cfg" and then "/h/cfg", while "cfg" is ignored. XDG_CONFIG_HOME moves only the
    // preferences; the configuration folder stays under the home.
    const Row rows[] = {
        {"defaults",
         {{"HOME", "/h"}},
         "/h/.config/sayloom",
         "/h/.local/share/Sayloom",
         "/h/.local/share/Sayloom",
         "/h/.config/sayloom/preferences",
         "/tmp"},
        {"XDG folders",
         {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"TMPDIR", "/t"}},
         "/h/.config/sayloom",
         "/d/Sayloom",
         "/d/Sayloom",
         "/c/sayloom/preferences",
         "/t"},
        {"relative XDG folders are ignored",
         {{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "c"}, {"TMPDIR", "t"}},
         "/h/.config/sayloom",
         "/h/.local/share/Sayloom",
         "/h/.local/share/Sayloom",
         "/h/.config/sayloom/preferences",
         "/tmp"},
        {"overrides with a tilde and white space",
         {{"HOME", "/h"}, {"SAYLOOM_CONFIG_DIR", " ~/cfg\n"}, {"SAYLOOM_APP_SUPPORT_DIR", "~/as"}},
         "/h/cfg",
         "/h/as",
         "/h/.local/share/Sayloom",
         "/h/.config/sayloom/preferences",
         "/tmp"},
        // The application's own files take the variable only exactly as set.
        {"absolute override used as it stands",
         {{"HOME", "/h"}, {"SAYLOOM_APP_SUPPORT_DIR", "/as "}},
         "/h/.config/sayloom",
         "/as",
         "/as ",
         "/h/.config/sayloom/preferences",
         "/tmp"},
        {"relative overrides are ignored",
         {{"HOME", "/h"}, {"SAYLOOM_CONFIG_DIR", "cfg"}, {"SAYLOOM_APP_SUPPORT_DIR", "as"}},
         "/h/.config/sayloom",
         "/h/.local/share/Sayloom",
         "/h/.local/share/Sayloom",
         "/h/.config/sayloom/preferences",
         "/tmp"},
    };
    for (const auto& row : rows) {
        const auto paths = Paths::from(row.environment);
        EXPECT_EQ(paths.home, "/h") << row.name;
        EXPECT_EQ(paths.configDirectory, row.config) << row.name;
        EXPECT_EQ(paths.appSupportDirectory, row.appSupport) << row.name;
        EXPECT_EQ(paths.appSupportDirectoryAsSet, row.appSupportAsSet) << row.name;
        EXPECT_EQ(paths.preferencesDirectory, row.preferences) << row.name;
        EXPECT_EQ(paths.temporaryDirectory, row.temporary) << row.name;
    }
}

// The real home differs between machines, so the test checks that it is absolute and builds the
// other expectations from it.
TEST(Paths, ARelativeHomeFallsBackToTheAccountsHome) {
    const auto paths = Paths::from({{"HOME", "relative"}});
    EXPECT_TRUE(paths.home.is_absolute());
    EXPECT_NE(paths.home, "relative");
    EXPECT_EQ(paths.expandingTilde("~"), paths.home.string());
    EXPECT_EQ(paths.expandingTilde("~/x"), (paths.home / "x").string());
    // A tilde stands for the home only when alone or followed by a slash; another user's form is
    // returned unchanged.
    EXPECT_EQ(paths.expandingTilde("~user/x"), "~user/x");
}
