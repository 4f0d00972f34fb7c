#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "Base/AtomicFile.hpp"
#include "Base/UserDefaults.hpp"
#include "TempHome.hpp"

using namespace sayloom;
using namespace sayloom::platform;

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
    UserDefaults defaults("com.example.test");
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

    UserDefaults other("com.example.test");  // another reader sees the same file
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
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            // Separate objects stand for separate processes sharing one file.
            UserDefaults defaults("com.example.race");
            for (int i = 0; i < perThread; ++i) defaults.set("k" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(UserDefaults("com.example.race").dictionary().size(), static_cast<std::size_t>(threads * perThread));
}

TEST(UserDefaults, CorruptFileReadsAsEmpty) {
    test::TempHome home;
    UserDefaults defaults("com.example.bad");
    test::writeFile(defaults.filePath(), "{not json");
    EXPECT_FALSE(defaults.has("x"));
    defaults.set("x", 1);
    EXPECT_EQ(defaults.integer("x"), 1);
}
