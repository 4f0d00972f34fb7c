/*
 * Runs RecordingsStorageManager::applyRetentionPolicy on real files in a temporary home and checks
 * both what stays on disk and what the log says. The table test creates a row's entries, backdates
 * them, sweeps once and compares the survivors with the row's expected removals. Two more tests
 * make the sweep fail, once while listing the folder and once while deleting. The app environment,
 * the standard user defaults and the log are shared by the process, so each test installs its own
 * home before using them and clears the log just before the sweep.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Audio/RecordingsStorageManager.hpp"
#include "Base/UserDefaults.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// The values hidden and fileInFolder are created exactly as file is; the leading dot or the
// subfolder in the entry's name makes the difference.
enum class Kind { file, hidden, folder, fileInFolder, link };

struct Entry {
    // Relative to the recordings folder, and may lead into a subfolder.
    std::string name;
    double ageHours;
    Kind kind = Kind::file;
};

// An empty enabled or days means the setting is not written at all, which is a different case from
// false or 0. Each entry not named in removed is expected to survive.
struct Row {
    std::string label;
    std::optional<bool> enabled;
    std::optional<int> days;
    std::vector<Entry> entries;
    std::set<std::string> removed;
};

// GoogleTest finds this by name and prints the label for a parameter instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }

// Sets both access and modification time to the given number of hours before now, in whole
// seconds.
void setAge(const fs::path& path, double hours) {
    const double when = static_cast<double>(std::time(nullptr)) - hours * 3600.0;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // The link itself is aged, not its target: the table's link points at nothing, so following it
    // would fail. A failed assertion leaves only this helper, and the calling test carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A log that cannot be read counts as empty, so the text searches below still work.
std::string log() { return Logger::viewLogFile().value_or(""); }

class RecordingsRetention : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        // Set before the environment is taken and installed, so that the recordings folder
        // resolves inside this test's home.
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        AppEnvironment::install(home_.environment());
    }
    test::TempHome home_;
};

TEST_P(RecordingsRetention, DeletesOnlyOldRegularFilesDirectlyInTheFolder) {
    const Row& row = GetParam();
    auto& defaults = platform::UserDefaults::standard();
    if (row.enabled) defaults.set("recordingsRetentionEnabled", *row.enabled);
    if (row.days) defaults.set("recordingsRetentionDays", *row.days);
    const auto folder = AppDirectories::recordingsDirectory();
    std::set<std::string> all;
    for (const auto& e : row.entries) {
        const auto path = folder / e.name;
        switch (e.kind) {
            case Kind::file:
            case Kind::hidden: test::writeFile(path, "audio"); break;
            case Kind::folder: fs::create_directories(path); break;
            case Kind::fileInFolder: test::writeFile(path, "audio"); break;
            case Kind::link: fs::create_symlink("/nonexistent-target", path); break;
        }
        // Creating a file inside a folder renews the folder's own time. That is why a row lists
        // "sub/recording_5.0.m4a" before "sub": the folder gets its age last and keeps it.
        setAge(path, e.ageHours);
        all.insert(e.name);
    }
    Logger::clearLog();

    RecordingsStorageManager::applyRetentionPolicy();

    std::set<std::string> left;
    // Looks at the link itself, as a plain existence check would follow the dangling link and
    // report it as deleted.
    for (const auto& name : all)
        if (fs::symlink_status(folder / name).type() != fs::file_type::not_found) left.insert(name);
    std::set<std::string> expectedLeft;
    for (const auto& name : all)
        if (!row.removed.contains(name)) expectedLeft.insert(name);
    EXPECT_EQ(left, expectedLeft);

    const auto text = log();
    // A setting that was never written counts as off.
    const bool enabled = row.enabled.value_or(false);
    // Compares two truth values, so the line must appear when retention is off and must not appear
    // when it is on.
    EXPECT_EQ(text.find("Recordings retention disabled; skipping cleanup") != std::string::npos, !enabled) << text;
    for (const auto& name : row.removed)
        EXPECT_NE(text.find("Removed expired recording: " + name), std::string::npos) << text;
    // A sweep that deletes nothing writes no summary, not one with a count of zero.
    if (row.removed.empty()) {
        EXPECT_EQ(text.find("Recordings cleanup removed"), std::string::npos) << text;
        EXPECT_EQ(text.find("Removed expired recording"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find("Recordings cleanup removed " + std::to_string(row.removed.size()) + " file(s)"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
}

const Entry ancient{"recording_1000.0.m4a", 24 * 400};
// These two lie one day either side of the 30-day default, at 744 and 696 hours.
const Entry old{"recording_2000.0.m4a", 24 * 31};
const Entry young{"recording_3000.0.m4a", 24 * 29};

INSTANTIATE_TEST_SUITE_P(
    Table, RecordingsRetention,
    ::testing::Values(
        Row{"off", false, 1, {ancient}, {}}, Row{"settingAbsent", std::nullopt, 1, {ancient}, {}},
        Row{"oneDay", true, 1, {{"recording_1.5.m4a", 25}, {"recording_2.5.m4a", 23}}, {"recording_1.5.m4a"}},
        Row{"zeroDaysMeansThirty", true, 0, {old, young}, {old.name}},
        Row{"negativeDaysMeansThirty", true, -4, {old, young}, {old.name}},
        Row{"absentDaysMeansThirty", true, std::nullopt, {old, young}, {old.name}},
        Row{"onlyRegularFilesDirectlyInTheFolder",
            true,
            2,
            {{"live_chunk_12.0.m4a", 72},
             {"notes.txt", 72},
             {".hidden.m4a", 72, Kind::hidden},
             {"sub/recording_5.0.m4a", 72, Kind::fileInFolder},
             {"sub", 72, Kind::folder},
             {"recording_6.0.m4a", 72, Kind::folder},
             {"recording_7.0.m4a", 72, Kind::link}},
            {"live_chunk_12.0.m4a"}},
        // The folder may be the user's documents: only the names the system
        // writes go, however old the rest.
        Row{"onlyTheNamesTheSystemWrites",
            true,
            1,
            {{"recording_1765862286.123456.m4a", 48},
             {"recording_1765862286.m4a", 48},
             {"live_chunk_7.25.m4a", 48},
             {"live_chunk_8.m4a", 48},
             {"notes.txt", 48},
             {"old.m4a", 48},
             {"recording_abc.m4a", 48},
             {"recording_1.m4a.bak", 48},
             {"Recording_1.m4a", 48},
             {"recording_1.M4A", 48},
             {"live_chunk_1.mp3", 48},
             {"live_chunk_1.wav", 48},
             {"speeded_1.0.m4a", 48},
             {"my recording_1.0.m4a", 48},
             {"recording_.m4a", 48},
             {"recording_1..m4a", 48},
             {"recording_.5.m4a", 48},
             {"recording_1.5.5.m4a", 48},
             {"recording_-1.0.m4a", 48},
             {"recording_+1.0.m4a", 48},
             {"recording_1e9.m4a", 48},
             {"recording_ 1.0.m4a", 48},
             {"recording_1.0 .m4a", 48},
             {"recording_\u0663.m4a", 48},
             {"recording_nan.m4a", 48},
             {"live_chunk_.m4a", 48},
             {"recording_live_chunk_1.m4a", 48}},
            {"recording_1765862286.123456.m4a", "recording_1765862286.m4a", "live_chunk_7.25.m4a", "live_chunk_8.m4a"}},
        Row{"nothingOld", true, 30, {{"recording_3.0.m4a", 1}, {"recording_4.0.m4a", 24 * 29}}, {}}),
    [](const auto& info) { return info.param.label; });

// The recordings path is pointed at a regular file, so listing it fails. The sweep must report
// that in the log, return normally and leave the file alone.
TEST(RecordingsRetentionFailures, AFolderThatCannotBeListedEndsTheSweepWithAnErrorLine) {
    test::TempHome home;
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    AppEnvironment::install(home.environment());
    const auto notAFolder = home.path() / "recordings-file";
    test::writeFile(notAFolder, "x");
    auto& defaults = platform::UserDefaults::standard();
    defaults.set("recordingsDirectoryPath", notAFolder.string());
    defaults.set("recordingsRetentionEnabled", true);
    Logger::clearLog();

    RecordingsStorageManager::applyRetentionPolicy();

    const auto text = log();
    EXPECT_NE(text.find("[ERROR]"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to apply recordings retention policy: "), std::string::npos) << text;
    EXPECT_TRUE(fs::is_regular_file(notAFolder));
}

// Makes a folder's entries undeletable for as long as it lives: a read-only
// folder for an ordinary user; for root, who ignores permissions, the
// immutable attribute where the file system and the capabilities allow it.
class UndeletableEntries {
public:
    explicit UndeletableEntries(fs::path folder) : folder_(std::move(folder)) {
        if (::geteuid() != 0) {
            // Removing a name needs write permission on the folder, not on the file, so taking it
            // from the folder is enough.
            active_ = ::chmod(folder_.c_str(), 0555) == 0;
            return;
        }
        // Counts as active only when the command exits with 0; without chattr or its support the
        // flag stays false and the test is skipped.
        active_ = std::system(("chattr +i '" + folder_.string() + "' >/dev/null 2>&1").c_str()) == 0;
    }
    ~UndeletableEntries() {
        // Undoes only what took effect. Without this the test's second sweep could delete nothing
        // either.
        if (!active_) return;
        if (::geteuid() != 0)
            ::chmod(folder_.c_str(), 0755);
        else
            (void)std::system(("chattr -i '" + folder_.string() + "' >/dev/null 2>&1").c_str());
    }
    bool active() const { return active_; }

private:
    fs::path folder_;
    bool active_ = false;
};

TEST(RecordingsRetentionFailures, AFileThatCannotBeDeletedEndsTheSweepWithoutASummary) {
    test::TempHome home;
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    AppEnvironment::install(home.environment());
    platform::UserDefaults::standard().set("recordingsRetentionEnabled", true);
    platform::UserDefaults::standard().set("recordingsRetentionDays", 1);
    const auto folder = AppDirectories::recordingsDirectory();
    const auto names = {"recording_1.0.m4a", "recording_2.0.m4a", "live_chunk_3.0.m4a"};
    for (const char* name : names) {
        test::writeFile(folder / name, "x");
        // 48 hours is past the one-day limit, so each of the three files is due for deletion.
        setAge(folder / name, 48);
    }
    // Declared outside the block so that the log is read while the guard holds and checked after
    // the folder is writable again.
    std::string text;
    {
        UndeletableEntries guard(folder);
        if (!guard.active()) GTEST_SKIP() << "cannot make a folder's entries undeletable here";
        Logger::clearLog();
        RecordingsStorageManager::applyRetentionPolicy();
        text = log();
    }
    EXPECT_NE(text.find("[ERROR]"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to apply recordings retention policy: "), std::string::npos) << text;
    EXPECT_EQ(text.find("Removed expired recording"), std::string::npos) << text;
    EXPECT_EQ(text.find("Recordings cleanup removed"), std::string::npos) << text;
    // The first failure ended the sweep: all three are still there.
    for (const char* name : names) EXPECT_TRUE(fs::exists(folder / name));

    // The next sweep starts over and gets through.
    Logger::clearLog();
    // Names and ages are unchanged, so the same three files are due again and the count must be 3.
    RecordingsStorageManager::applyRetentionPolicy();
    EXPECT_NE(log().find("Recordings cleanup removed 3 file(s)"), std::string::npos) << log();
}

}  // namespace
}  // namespace sayloom
