/*
 * Checks where the app support and recordings folders land, that asking for them makes them, which
 * mode they get, and how a listing picks and orders recordings by the time in their names. The
 * folder tests set variables on a temporary home and install its environment before they ask for a
 * path, so the order of those steps matters. The recordings setting travels another way, through
 * the standard user defaults. The listing tests need neither: they share a fixture that fills one
 * folder with empty files and hands that folder over directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Base/UserDefaults.hpp"
#include "CreationMask.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// An override counts only when it is absolute; an empty, relative or tilde one falls through to
// the data home, and a relative data home falls through to .local/share under the home. "Sayloom"
// is appended to a data home but not to an override, which is taken as it stands.
TEST(AppDirectories, AppSupportFolderFollowsTheOverrideAndTheDataHome) {
    struct Row {
        const char* what;
        std::optional<std::string> override;  // relative to the home when it starts with "{home}"
        std::optional<std::string> dataHome;
        std::string expected;  // "{home}" is replaced by the temporary home
    };
    const std::vector<Row> rows = {
        {"nothing set", std::nullopt, std::nullopt, "{home}/.local/share/Sayloom"},
        {"absolute data home", std::nullopt, "{home}/data", "{home}/data/Sayloom"},
        {"relative data home", std::nullopt, "data", "{home}/.local/share/Sayloom"},
        {"empty override", "", std::nullopt, "{home}/.local/share/Sayloom"},
        {"relative override", "rel/dir", std::nullopt, "{home}/.local/share/Sayloom"},
        {"tilde override", "~/custom", std::nullopt, "{home}/.local/share/Sayloom"},
        {"absolute override beats the data home", "{home}/custom", "{home}/data", "{home}/custom"},
        {"missing parents are made", "{home}/a/b/c", std::nullopt, "{home}/a/b/c"},
        {"a trailing space is part of the name", "{home}/spaced ", std::nullopt, "{home}/spaced "},
    };
    for (const auto& row : rows) {
        // A new home for each row keeps a folder made by one row from satisfying the directory
        // check of the next.
        test::TempHome home;
        // Replaces the first "{home}", six characters long, and returns other text unchanged, so
        // "rel/dir" reaches the code still relative.
        auto expand = [&](std::string text) {
            if (auto at = text.find("{home}"); at != std::string::npos) text.replace(at, 6, home.path().string());
            return text;
        };
        // The optional keeps an unset variable apart from an empty one, which are separate rows.
        // The explicit std::optional also gives both branches of the conditional a common type.
        home.setEnv("SAYLOOM_APP_SUPPORT_DIR", row.override ? std::optional(expand(*row.override)) : std::nullopt);
        home.setEnv("XDG_DATA_HOME", row.dataHome ? std::optional(expand(*row.dataHome)) : std::nullopt);
        // The home's environment is evaluated here, so both variables have to be set before this
        // line.
        AppEnvironment::install(home.environment());
        const fs::path folder = AppDirectories::appSupportDirectory();
        // Compared as strings because path equality would ignore a doubled separator.
        EXPECT_EQ(folder.string(), expand(row.expected)) << row.what;
        EXPECT_TRUE(fs::is_directory(folder)) << row.what;
    }
}

TEST(AppDirectories, AFolderRemovedWhileRunningComesBackAndAFileIsLeftAlone) {
    test::TempHome home;
    const fs::path support = home.path() / "support";
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", support.string());
    AppEnvironment::install(home.environment());

    ASSERT_EQ(AppDirectories::appSupportDirectory(), support);
    // The first call has already made the folder, so a version that creates it once and then only
    // remembers the path would fail the checks that follow.
    fs::remove_all(support);
    EXPECT_EQ(AppDirectories::appSupportDirectory(), support);
    EXPECT_TRUE(fs::is_directory(support));

    fs::remove_all(support);
    // With a plain file in the way the call still returns the path, without throwing and without
    // replacing the file. A returned path is therefore no proof that a folder is there.
    test::writeFile(support, "not a folder");
    EXPECT_EQ(AppDirectories::appSupportDirectory(), support);
    EXPECT_TRUE(fs::is_regular_file(support));
    EXPECT_EQ(test::readFile(support), "not a folder");
}

TEST(AppDirectories, RecordingsFolderFollowsTheSetting) {
    struct Row {
        const char* what;
        std::optional<std::string> setting;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"no setting", std::nullopt, "{support}/Recordings"},
        {"empty setting", "", "{support}/Recordings"},
        {"custom folder, made with its parents", "{home}/takes/2026", "{home}/takes/2026"},
    };
    for (const auto& row : rows) {
        test::TempHome home;
        const std::string support = (home.path() / "support").string();
        home.setEnv("SAYLOOM_APP_SUPPORT_DIR", support);
        AppEnvironment::install(home.environment());
        // Each token is replaced at most once, and its length is taken from the token itself,
        // since "{home}" has 6 characters and "{support}" has 9.
        auto expand = [&](std::string text) {
            for (auto [token, value] : {std::pair{"{home}", home.path().string()}, std::pair{"{support}", support}})
                if (auto at = text.find(token); at != std::string::npos)
                    text.replace(at, std::string(token).size(), value);
            return text;
        };
        // Skipped for the first row, so that the key is absent there and not merely empty; both
        // must lead to the default folder.
        if (row.setting) platform::UserDefaults::standard().set("recordingsDirectoryPath", expand(*row.setting));
        const fs::path folder = AppDirectories::recordingsDirectory();
        EXPECT_EQ(folder.string(), expand(row.expected)) << row.what;
        EXPECT_TRUE(fs::is_directory(folder)) << row.what;
    }
}

TEST(AppDirectories, FoldersItMakesAreOwnerOnlyWhateverTheMaskAndOnesAlreadyThereKeepTheirMode) {
    for (const mode_t mask : test::permissiveCreationMasks) {
        SCOPED_TRACE(mask);
        test::TempHome home;
        // The data home is missing too: it is made on the way, owner-only.
        home.setEnv("XDG_DATA_HOME", (home.path() / "data").string());
        AppEnvironment::install(home.environment());
        const fs::path chosen = home.path() / "chosen";
        fs::create_directory(chosen);
        // Set explicitly so that the mask of the process has no say in it: 0700 with group read
        // 0040 and group execute 0010 makes 0750.
        fs::permissions(chosen, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        // Put in place after the set-up, so that it is the folders made below that meet the
        // permissive mask.
        test::CreationMask creationMask(mask);

        const fs::path support = AppDirectories::appSupportDirectory();
        const fs::path recordings = AppDirectories::recordingsDirectory();
        AppDirectories::ensureDirectoryExists(support / "Logs");
        // Changing the setting between the two calls makes the second one leave the default folder
        // and create "takes" inside the folder that already exists.
        platform::UserDefaults::standard().set("recordingsDirectoryPath", (chosen / "takes").string());
        const fs::path chosenRecordings = AppDirectories::recordingsDirectory();

        for (const auto& folder : {home.path() / "data", support, recordings, support / "Logs", chosenRecordings})
            EXPECT_EQ(test::permissionBits(folder), 0700) << folder;
        // Making a child in it must not tighten the parent: only folders created on the way become
        // 0700.
        EXPECT_EQ(test::permissionBits(chosen), 0750) << "a folder already there keeps its mode";
    }
}

// Gives each listing test its own home with one folder, "recs". Nothing here creates that folder
// explicitly; it comes into being with the first file written to it.
class LatestRecordingsTest : public ::testing::Test {
protected:
    void touch(const std::string& name) { test::writeFile(home_.path() / "recs" / name, ""); }
    fs::path folder() const { return home_.path() / "recs"; }

    // Reduces entries to file names, so that one vector comparison checks both the selection and
    // the order.
    static std::vector<std::string> names(const std::vector<AppDirectories::RecordingEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.url.filename().string());
        return out;
    }

    test::TempHome home_;
};

TEST_F(LatestRecordingsTest, KeepsOnlyRecordingNamesNewestFirst) {
    for (const char* name :
         {"recording_100.m4a", "recording_200.5.m4a", "recording_abc.m4a", "Recording_300.m4a", "live_chunk_400.m4a",
          "recording_500.M4A", "recording_600.m4a.tmp", "recording_.m4a", "recording_ 700.m4a", "recording_nan.m4a",
          "recording_inf.m4a", "recording_-50.m4a", "recording_+150.m4a", "recording_+-1.m4a", "recording_1e2x.m4a"})
        touch(name);
    // Neither directory may be listed: the outer name ends in ".d", and the inner one, though its
    // name would fit, lies a level deeper than the listing goes.
    fs::create_directories(folder() / "recording_900.m4a.d" / "recording_950.m4a");

    auto entries = AppDirectories::latestRecordings(folder(), 8);
    // The order is that of the numbers, 200.5, 150, 100, -50, so a leading sign is accepted.
    // Empty, spaced, non-finite, doubly signed and trailing-letter times are dropped, as are names
    // whose prefix or extension differs in case.
    EXPECT_EQ(names(entries), (std::vector<std::string>{"recording_200.5.m4a", "recording_+150.m4a",
                                                        "recording_100.m4a", "recording_-50.m4a"}));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].url, folder() / "recording_200.5.m4a");
    EXPECT_DOUBLE_EQ(entries[0].date.timeIntervalSince1970(), 200.5);
    EXPECT_DOUBLE_EQ(entries.back().date.timeIntervalSince1970(), -50);
}

TEST_F(LatestRecordingsTest, LimitAndMissingFolder) {
    // Times run from 10 to 100. Sorted as text, "recording_90.m4a" would come first, so getting
    // 100 for a limit of 1 shows a numeric order.
    for (int i = 1; i <= 10; ++i) touch("recording_" + std::to_string(i * 10) + ".m4a");
    EXPECT_TRUE(AppDirectories::latestRecordings(folder(), 0).empty());
    EXPECT_EQ(names(AppDirectories::latestRecordings(folder(), 1)), std::vector<std::string>{"recording_100.m4a"});
    EXPECT_EQ(AppDirectories::latestRecordings(folder(), 8).size(), 8u);
    EXPECT_EQ(AppDirectories::latestRecordings(folder(), 50).size(), 10u);
    // A missing folder and a path that is a plain file both give an empty list instead of an
    // error.
    EXPECT_TRUE(AppDirectories::latestRecordings(home_.path() / "missing", 8).empty());
    test::writeFile(home_.path() / "plain-file", "x");
    EXPECT_TRUE(AppDirectories::latestRecordings(home_.path() / "plain-file", 8).empty());
}

TEST_F(LatestRecordingsTest, EqualTimesKeepTheListingOrder) {
    // Four spellings of the same time, 100, next to one newer file.
    for (const char* name : {"recording_100.m4a", "recording_100.0.m4a", "recording_1e2.m4a", "recording_100.000.m4a",
                             "recording_300.m4a"})
        touch(name);
    // The order of a directory iteration is unspecified, so it is read here and not assumed. The
    // comparison needs the sort to be stable and the folder to stay unchanged between the two
    // iterations.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folder())) {
        auto name = entry.path().filename().string();
        if (name != "recording_300.m4a") listed.push_back(name);
    }
    auto entries = AppDirectories::latestRecordings(folder(), 8);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].url.filename(), "recording_300.m4a");
    entries.erase(entries.begin());
    EXPECT_EQ(names(entries), listed);
}

}  // namespace
}  // namespace sayloom
