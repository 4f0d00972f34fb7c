#include <gtest/gtest.h>

#include <sys/stat.h>
#include <mutex>
#include <thread>

#include "Base/AtomicFile.hpp"
#include "Base/Log.hpp"
#include "Base/UserDefaults.hpp"
#include "TempHome.hpp"

using namespace sayloom;
using namespace sayloom::platform;

namespace {

// Collects what is logged while it lives.
class LogCapture {
public:
    LogCapture() {
        setLogSink([this](LogLevel, std::string_view message, const std::source_location&) {
            std::lock_guard guard(mutex_);
            lines_.emplace_back(message);
        });
    }
    ~LogCapture() { setLogSink({}); }
    std::vector<std::string> lines() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    test::TempHome home;
    auto target = home.path() / "file.json";
    test::writeFile(target, "old");
    ASSERT_FALSE(writeFileAtomically(target, "new content"));
    EXPECT_EQ(test::readFile(target), "new content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST(AtomicFile, FailuresNameTheirStepAndLeaveTheTargetAlone) {
    test::TempHome home;
    // The target is a folder that is not empty: the rename fails.
    auto folder = home.path() / "busy";
    test::writeFile(folder / "inside", "x");
    auto error = writeFileAtomically(folder, "bytes", {.temporaryName = ".t.tmp"});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->step, AtomicWriteError::Step::rename);
    EXPECT_EQ(error->description().rfind("rename failed: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".t.tmp"));

    auto missing = writeFileAtomically(home.path() / "no" / "such" / "f", "bytes");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(), "open failed: No such file or directory");
}

TEST(UserDefaults, StoresPlainTaggedAndTypedValues) {
    test::TempHome home;
    UserDefaults defaults("com.example.test", Paths::from(home.environment()));
    EXPECT_EQ(defaults.filePath(), home.path() / ".config/sayloom/preferences/com.example.test.json");
    EXPECT_FALSE(defaults.has("x"));
    EXPECT_FALSE(defaults.boolValue("x"));
    EXPECT_EQ(defaults.integer("x"), 0);

    defaults.set("flag", true);
    defaults.set("count", 3);
    defaults.set("ratio", 1.5);
    defaults.set("name", "Zo\u00EB");
    defaults.set("list", Json::array({"a", "b"}));
    defaults.setData("blob", std::string("\0\xFF", 2));
    defaults.setDate("when", Date{12.5});

    UserDefaults other("com.example.test", Paths::from(home.environment()));  // another reader sees the same file
    EXPECT_TRUE(other.boolValue("flag"));
    EXPECT_EQ(other.integer("count"), 3);
    EXPECT_DOUBLE_EQ(other.doubleValue("ratio"), 1.5);
    EXPECT_EQ(other.string("name"), "Zo\u00EB");
    EXPECT_EQ(other.stringArray("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(other.data("blob"), std::string("\0\xFF", 2));
    EXPECT_EQ(other.date("when"), Date{12.5});
    EXPECT_EQ(*other.object("blob"), (Json{{"$data", "AP8="}}));
    EXPECT_EQ(*other.object("when"), (Json{{"$date", 12.5}}));

    other.remove(std::vector<std::string>{"flag", "count"});
    EXPECT_FALSE(defaults.has("flag"));
    EXPECT_FALSE(defaults.has("count"));
    EXPECT_TRUE(defaults.has("ratio"));

    struct stat st {};
    ::stat(defaults.filePath().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
    test::TempHome home;
    constexpr int threads = 8, perThread = 25;
    const auto paths = Paths::from(home.environment());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &paths] {
            // Separate objects stand for separate processes sharing one file.
            UserDefaults defaults("com.example.race", paths);
            for (int i = 0; i < perThread; ++i) defaults.set("k" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(UserDefaults("com.example.race", paths).dictionary().size(),
              static_cast<std::size_t>(threads * perThread));
}

TEST(UserDefaults, CorruptFileReadsAsEmptyWithOneLogLinePerVersion) {
    test::TempHome home;
    UserDefaults defaults("com.example.bad", Paths::from(home.environment()));
    LogCapture log;
    test::writeFile(defaults.filePath(), "{\"secret words\": ");
    EXPECT_FALSE(defaults.has("x"));
    EXPECT_FALSE(defaults.has("y"));  // the same file again: no second line
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], defaults.filePath().string() + " is no JSON object; its preferences read as empty");
    defaults.set("x", 1);
    EXPECT_EQ(defaults.integer("x"), 1);
    EXPECT_EQ(log.lines().size(), 2u);  // the change re-read the broken file before replacing it
}

TEST(UserDefaults, TheFolderComesFromItsCreatorNotFromTheProcess) {
    test::TempHome home;
    auto given = Paths::from(home.environment({{"XDG_CONFIG_HOME", (home.path() / "given").string()}}));
    UserDefaults defaults("com.example.where", given);
    defaults.set("k", "v");
    EXPECT_EQ(Json::parse(test::readFile(home.path() / "given/sayloom/preferences/com.example.where.json")),
              (Json{{"k", "v"}}));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/sayloom/preferences"));

    // The application's standard domain follows the process environment at each
    // call, and keeps one object per folder.
    auto& before = UserDefaults::standard();
    EXPECT_EQ(before.filePath(), home.path() / ".config/sayloom/preferences/com.tollivar.Sayloom.json");
    home.setEnv("XDG_CONFIG_HOME", (home.path() / "moved").string());
    auto& after = UserDefaults::standard();
    EXPECT_EQ(after.filePath(), home.path() / "moved/sayloom/preferences/com.tollivar.Sayloom.json");
    EXPECT_NE(&before, &after);
    EXPECT_EQ(&after, &UserDefaults::standard());
}

TEST(UserDefaults, AChangeThatCannotBeWrittenIsLoggedAndLost) {
    test::TempHome home;
    // A regular file where the preferences folder should be.
    test::writeFile(home.path() / "blocked", "x");
    UserDefaults defaults("com.example.lost", home.path() / "blocked" / "com.example.lost.json");
    LogCapture log;
    defaults.set("k", 1);
    EXPECT_FALSE(defaults.has("k"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Cannot lock " + (home.path() / "blocked/.com.example.lost.json.lock").string() +
                            " (Not a directory); changing the preferences without the lock between processes");
    EXPECT_EQ(lines[1],
              "Cannot write " + defaults.filePath().string() + " (open failed: Not a directory); the change is lost");
}
