/*
 * Checks where the app looks for the mlx_whisper and ffmpeg programs, and in which order. Two
 * table tests compare the fixed candidate lists as plain paths, without touching the disk. The
 * others build small files in a temporary home, pass a context with its own environment, and check
 * which path is chosen. Real programs in the system folders could win over these files, so the
 * tests affected skip themselves or work out the expected answer from the machine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Local/LocalToolSearch.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using Search = LocalToolSearch;

// Gives the owner read, write and execute rights. The parent folders are not made here; the tests
// count on writeFile for that.
void makeExecutable(const fs::path& path) {
    test::writeFile(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, fs::perms::owner_all);
}

// Makes a file that exists but has no execute right, to tell lookups that test for existence from
// those that need a runnable program.
void makePlain(const fs::path& path) {
    test::writeFile(path, "not a program\n");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LocalToolSearchTables, MLXWhisperLocationsInOrder) {
    const Search::Context context{.environment = {}, .home = "/home/ada", .appSupportDirectory = "/data/Sayloom"};
    // The order is part of the check. The Python folders go by version number, so 3.9 stands
    // before 3.10, and the private runtime comes after all of them.
    const std::vector<fs::path> expected{
        "/opt/homebrew/bin/mlx_whisper",
        "/usr/local/bin/mlx_whisper",
        "/home/ada/.local/bin/mlx_whisper",
        "/home/ada/Library/Python/3.9/bin/mlx_whisper",
        "/home/ada/Library/Python/3.10/bin/mlx_whisper",
        "/home/ada/Library/Python/3.11/bin/mlx_whisper",
        "/home/ada/Library/Python/3.12/bin/mlx_whisper",
        "/home/ada/Library/Python/3.13/bin/mlx_whisper",
        "/home/ada/Library/Python/3.14/bin/mlx_whisper",
        "/data/Sayloom/local-runtime-venv/bin/mlx_whisper",
        "/Library/Frameworks/Python.framework/Versions/Current/bin/mlx_whisper",
    };
    EXPECT_EQ(Search::mlxWhisperCandidates(context), expected);
}

TEST(LocalToolSearchTables, FFmpegLocationsInOrder) {
    const Search::Context context{.environment = {}, .home = "/home/ada", .appSupportDirectory = "/data/Sayloom"};
    // Here the private runtime's copy comes first, unlike in the mlx_whisper table, where it is
    // next to last.
    const std::vector<fs::path> expected{"/data/Sayloom/local-runtime-venv/bin/ffmpeg", "/opt/homebrew/bin/ffmpeg",
                                         "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"};
    EXPECT_EQ(Search::ffmpegCandidates(context), expected);
    EXPECT_EQ(Search::privateRuntimeFolder(context), fs::path("/data/Sayloom/local-runtime-venv"));
}

class LocalToolSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(emptyFolder());
        // PATH names an empty folder, so a program installed on the machine cannot be found
        // through the real PATH.
        context_ = {.environment = {{"PATH", emptyFolder().string()}},
                    .home = home_.path(),
                    .appSupportDirectory = home_.path() / "support"};
    }

    fs::path emptyFolder() const { return home_.path() / "empty"; }
    fs::path runtimeBin() const { return home_.path() / "support" / "local-runtime-venv" / "bin"; }
    // Joins plain strings because `rest` starts with a slash: the path operator / would treat it
    // as absolute and drop the home folder.
    fs::path inHome(const std::string& rest) const { return fs::path(home_.path().string() + rest); }

    // The machine's own copies in the fixed system folders come before the
    // stand-ins of a test; such a test cannot say anything here.
    static bool systemHas(const std::vector<fs::path>& paths) {
        for (const auto& path : paths)
            if (fs::exists(path)) return true;
        return false;
    }

    test::TempHome home_;
    Search::Context context_;
};

TEST_F(LocalToolSearchTest, AnExplicitPathThatExistsWinsAndAMissingOneFallsThroughToTheVariable) {
    const fs::path explicitTool = home_.path() / "tools" / "mine";
    const fs::path fromVariable = home_.path() / "tools" / "from-variable";
    makeExecutable(explicitTool);
    // Existence alone counts for the variable: a file that cannot run is still the answer.
    makePlain(fromVariable);
    // A valid candidate from the table, which must lose as long as the explicit path or the
    // variable names an existing file.
    makeExecutable(inHome("/.local/bin/mlx_whisper"));
    context_.environment["MLX_WHISPER_PATH"] = fromVariable.string();

    EXPECT_EQ(Search::resolveMLXWhisperPath(explicitTool, context_), explicitTool);
    EXPECT_EQ(Search::resolveMLXWhisperPath(home_.path() / "missing", context_), fromVariable);
    EXPECT_EQ(Search::resolveMLXWhisperPath(std::nullopt, context_), fromVariable);

    // With both the explicit path and the variable missing, the search goes on to the table.
    context_.environment["MLX_WHISPER_PATH"] = (home_.path() / "missing-too").string();
    // Skips only now, because the expectations above are settled before the system folders are
    // looked at.
    if (systemHas({"/opt/homebrew/bin/mlx_whisper", "/usr/local/bin/mlx_whisper"})) GTEST_SKIP();
    EXPECT_EQ(Search::resolveMLXWhisperPath(home_.path() / "missing", context_), inHome("/.local/bin/mlx_whisper"));
}

TEST_F(LocalToolSearchTest, TheFirstCandidateInTableOrderWins) {
    if (systemHas({"/opt/homebrew/bin/mlx_whisper", "/usr/local/bin/mlx_whisper"})) GTEST_SKIP();
    struct Case {
        std::vector<std::string> present;  // relative to the home folder, or "runtime"
        std::string expected;
    };
    // Files are created in the order listed, so the second case makes 3.14 before 3.10 and still
    // expects 3.10: the table decides, not the age of the file. The third shows that a user's
    // Python folder beats the private runtime.
    const std::vector<Case> cases{
        {{"/.local/bin/mlx_whisper", "/Library/Python/3.12/bin/mlx_whisper"}, "/.local/bin/mlx_whisper"},
        {{"/Library/Python/3.14/bin/mlx_whisper", "/Library/Python/3.10/bin/mlx_whisper"},
         "/Library/Python/3.10/bin/mlx_whisper"},
        {{"runtime", "/Library/Python/3.13/bin/mlx_whisper"}, "/Library/Python/3.13/bin/mlx_whisper"},
        {{"runtime"}, "runtime"},
    };
    for (const auto& c : cases) {
        // Clears the previous case's files, which could otherwise win over the ones this case
        // creates.
        fs::remove_all(home_.path() / ".local");
        fs::remove_all(home_.path() / "Library");
        fs::remove_all(home_.path() / "support");
        for (const auto& where : c.present)
            makeExecutable(where == "runtime" ? runtimeBin() / "mlx_whisper" : inHome(where));
        const fs::path expected = c.expected == "runtime" ? runtimeBin() / "mlx_whisper" : inHome(c.expected);
        EXPECT_EQ(Search::resolveMLXWhisperPath(std::nullopt, context_), expected) << c.expected;
    }
}

TEST_F(LocalToolSearchTest, WithTheProgramNowhereTheAnswerIsTheUsersPython39Folder) {
    // The Python framework's copy matters here too: it is last in the table, and this test needs
    // every table entry to be absent.
    if (systemHas({"/opt/homebrew/bin/mlx_whisper", "/usr/local/bin/mlx_whisper",
                   "/Library/Frameworks/Python.framework/Versions/Current/bin/mlx_whisper"}))
        GTEST_SKIP();
    // The path returned does not exist. Callers get a path even when nothing was found, so getting
    // one is no proof that the program is there.
    EXPECT_EQ(Search::resolveMLXWhisperPath(std::nullopt, context_), inHome("/Library/Python/3.9/bin/mlx_whisper"));

    // The folders of PATH come last, and only an executable counts there.
    const fs::path plainFolder = home_.path() / "plain";
    const fs::path toolFolder = home_.path() / "bin";
    // Its folder comes first in PATH, so the search must pass over this file to reach the
    // executable one.
    makePlain(plainFolder / "mlx_whisper");
    makeExecutable(toolFolder / "mlx_whisper");
    context_.environment["PATH"] = plainFolder.string() + ":" + toolFolder.string();
    EXPECT_EQ(Search::resolveMLXWhisperPath(std::nullopt, context_), toolFolder / "mlx_whisper");
}

TEST_F(LocalToolSearchTest, ThePathSearchSkipsEmptyPiecesAndFindsNothingWithoutPath) {
    const fs::path toolFolder = home_.path() / "bin";
    makeExecutable(toolFolder / "tool");
    // A folder usually carries execute rights as well, so the rights alone would not rule it out.
    fs::create_directories(toolFolder / "folder-not-file");
    struct Case {
        std::optional<std::string> path;
        std::optional<fs::path> expected;
    };
    // Shells read an empty piece of PATH as the current folder; here it is skipped, so ":::" finds
    // nothing, just like an empty or unset PATH.
    const std::vector<Case> cases{
        {"::" + toolFolder.string(), toolFolder / "tool"},
        {":" + emptyFolder().string() + "::" + toolFolder.string() + ":", toolFolder / "tool"},
        {toolFolder.string() + ":", toolFolder / "tool"},
        {"", std::nullopt},
        {":::", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Works on a copy, so one case's PATH does not reach the next.
        Search::Context context = context_;
        context.environment.erase("PATH");
        if (c.path) context.environment["PATH"] = *c.path;
        EXPECT_EQ(Search::resolveFromProcessPath("tool", context), c.expected) << c.path.value_or("<unset>");
    }
    EXPECT_EQ(Search::resolveFromProcessPath("folder-not-file", {.environment = {{"PATH", toolFolder.string()}}}),
              std::nullopt);
}

TEST_F(LocalToolSearchTest, FFmpegTakesAnExecutableVariableThenThePrivateRuntimeCopy) {
    const fs::path runtimeCopy = runtimeBin() / "ffmpeg";
    const fs::path chosen = home_.path() / "tools" / "ffmpeg";
    const fs::path plain = home_.path() / "tools" / "ffmpeg-plain";
    makeExecutable(runtimeCopy);
    makeExecutable(chosen);
    makePlain(plain);

    context_.environment["FFMPEG_PATH"] = chosen.string();
    EXPECT_EQ(Search::resolveFFmpegPath(context_), chosen);
    // FFMPEG_PATH must name an executable file, a stricter rule than for MLX_WHISPER_PATH; a plain
    // file is passed over for the runtime's copy.
    context_.environment["FFMPEG_PATH"] = plain.string();
    EXPECT_EQ(Search::resolveFFmpegPath(context_), runtimeCopy);
    context_.environment.erase("FFMPEG_PATH");
    EXPECT_EQ(Search::resolveFFmpegPath(context_), runtimeCopy);
}

TEST_F(LocalToolSearchTest, WithoutARuntimeCopyFFmpegComesFromTheSystemFoldersOrPath) {
    const fs::path toolFolder = home_.path() / "bin";
    makeExecutable(toolFolder / "ffmpeg");
    // Present but not executable, so the search has to go past the private runtime.
    makePlain(runtimeBin() / "ffmpeg");
    context_.environment["PATH"] = toolFolder.string();

    std::optional<fs::path> expected = toolFolder / "ffmpeg";
    // Walks the system folders in table order and stops at the first executable, so the expected
    // answer fits the machine the test runs on.
    for (const char* system : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"})
        if (Search::isExecutableFile(system)) {
            expected = system;
            break;
        }
    EXPECT_EQ(Search::resolveFFmpegPath(context_), expected);

    // If a system copy answered, changing PATH would make no difference, and the last check would
    // not hold.
    if (expected != toolFolder / "ffmpeg") return;
    context_.environment["PATH"] = emptyFolder().string();
    // Unlike the mlx_whisper lookup, this one has no fallback path and returns nothing.
    EXPECT_EQ(Search::resolveFFmpegPath(context_), std::nullopt);
}

}  // namespace
}  // namespace sayloom
