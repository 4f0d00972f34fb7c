#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/Log.hpp"
#include "CreationMask.hpp"
#include "LoggerTestSupport.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

using test::LoggerTest;

const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

void logFromHelper(const std::string& message) { Logger::log(message, Logger::Level::error); }

void logFromNestedLambdas(const std::string& message) {
    [&] { [&](int) { Logger::log(message); }(0); }();
}

void logFromBelow(const std::string& message) { platform::log(platform::LogLevel::warning, message); }

TEST_F(LoggerTest, FirstLineCreatesTheFileWithTheExactLineAndTheSameLineOnStandardOutput) {
    ASSERT_FALSE(fs::exists(support()));
    int line = 0;
    std::string out = captured([&] {
        line = __LINE__ + 1;
        Logger::log("Recording started", Logger::Level::warn);
    });
    const std::string content = readFile(logFile());
    const std::regex expected(stamp + R"( \[WARN\] \[LoggerTests\.cpp:)" + std::to_string(line) +
                              R"(\] TestBody: Recording started\n)");
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
    EXPECT_EQ(out, content);
}

TEST_F(LoggerTest, EachLevelHasItsTagAndTheFunctionIsTheCaller) {
    captured([&] {
        Logger::log("a");
        Logger::log("b", Logger::Level::warn);
        logFromHelper("c");
        [] { Logger::log("d", Logger::Level::info); }();
        logFromNestedLambdas("e");
    });
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {R"(\[INFO\] \[LoggerTests\.cpp:\d+\] TestBody: a)", "a"},
        {R"(\[WARN\] \[LoggerTests\.cpp:\d+\] TestBody: b)", "b"},
        {R"(\[ERROR\] \[LoggerTests\.cpp:\d+\] logFromHelper: c)", "c"},
        {R"(\[INFO\] \[LoggerTests\.cpp:\d+\] TestBody: d)", "d"},
        {R"(\[INFO\] \[LoggerTests\.cpp:\d+\] logFromNestedLambdas: e)", "e"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + " " + expected[i].first))) << lines[i];
}

TEST_F(LoggerTest, ANamedFunctionFieldReplacesTheCallersAndTheRestOfTheLineStays) {
    int line = 0;
    std::string out = captured([&] {
        line = __LINE__ + 1;
        Logger::logAs("hotkey", "Setting changed: hotkey = Option+K gsk_secretvalue");
    });
    const std::string content = readFile(logFile());
    const std::regex expected(stamp + R"( \[INFO\] \[LoggerTests\.cpp:)" + std::to_string(line) +
                              R"(\] hotkey: Setting changed: hotkey = Option\+K gsk_\*\*\*\n)");
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
    EXPECT_EQ(out, content);
}

TEST(LoggerFunctionName, ReducesCompilerSignaturesToTheBareName) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"void sayloom::Foo::bar(int) const", "bar"},
        {"int main()", "main"},
        {"static std::optional<std::string> sayloom::Logger::viewLogFile()", "viewLogFile"},
        {"sayloom::Foo::bar()::<lambda()>", "bar"},
        {"void sayloom::Box<T>::put(const T&) [with T = std::pair<int, int>]", "put"},
        {"std::map<int, std::vector<int> > sayloom::load(std::string_view)", "load"},
        {"bool sayloom::Foo::operator()(int) const", "operator()"},
        {"virtual void LoggerTest_X_Test::TestBody()", "TestBody"},
        // The same functions as clang++ spells them.
        {"auto sayloom::Foo::bar()::(anonymous class)::operator()() const", "bar"},
        {"void sayloom::Box<std::pair<int, int>>::put(const T &) [T = std::pair<int, int>]", "put"},
        {"std::map<int, std::vector<int>> sayloom::load(std::string_view)", "load"},
        // Anonymous namespaces, lambdas within lambdas, generic lambdas.
        {"std::vector<std::__cxx11::basic_string<char> > sayloom::{anonymous}::collectKeys(const "
         "platform::EnvironmentMap&, const std::string&)",
         "collectKeys"},
        {"std::vector<std::string> sayloom::(anonymous namespace)::collectKeys(const platform::EnvironmentMap &, "
         "const std::string &)",
         "collectKeys"},
        {"sayloom::{anonymous}::Hidden::run() const::<lambda()>", "run"},
        {"auto sayloom::(anonymous namespace)::Hidden::run()::(anonymous class)::operator()() const", "run"},
        {"sayloom::Foo::bar(int) const::<lambda(int)>::<lambda()>", "bar"},
        {"auto sayloom::Foo::bar(int)::(anonymous class)::operator()(int)::(anonymous class)::operator()() const",
         "bar"},
        {"sayloom::Foo::bar(int) const::<lambda(auto:11)> [with auto:11 = int]", "bar"},
        {"auto sayloom::Foo::bar(int)::(anonymous class)::operator()(auto) const [x:auto = int]", "bar"},
        // A lambda outside any function is named as g++ names it.
        {"sayloom::{anonymous}::<lambda()>", "<lambda()>"},
        {"auto sayloom::(anonymous namespace)::(anonymous class)::operator()() const", "<lambda()>"},
        {"void sayloom::(anonymous namespace)::(anonymous struct)::m()", "m"},
        // Operators whose names hold brackets, and a function returning a function pointer.
        {"bool sayloom::Foo::operator<(const sayloom::Foo&) const", "operator<"},
        {"Foo &sayloom::Foo::operator<<(int)", "operator<<"},
        {"sayloom::Foo::operator bool() const", "operator bool"},
        {"bool sayloom::Foo::operator bool() const", "operator bool"},
        {"int (* sayloom::Foo::pick())(int)", "pick"},
        {"int (*sayloom::Foo::pick())(int)", "pick"},
    };
    for (const auto& [signature, name] : rows) EXPECT_EQ(Logger::functionName(signature), name) << signature;
}

TEST(LoggerRedaction, MasksSecretsAndLeavesLookAlikes) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        // Credentials in web addresses.
        {"GET https://user:pa55@api.example.com/v1", "GET https://***:***@api.example.com/v1"},
        {"HTTP://Admin:S3cret@host/x and http://a:b@c", "HTTP://***:***@host/x and http://***:***@c"},
        {"https://api.example.com/v1?x=1", "https://api.example.com/v1?x=1"},
        {"https://user@example.com/", "https://user@example.com/"},
        {"write to someone:else@example.com", "write to someone:else@example.com"},
        {"ftp://user:pass@host", "ftp://user:pass@host"},
        // The hosted speech API's key form.
        {"key gsk_abcDEF123_-xyz end", "key gsk_*** end"},
        {"(gsk_A)", "(gsk_***)"},
        {"gsk_", "gsk_"},
        {"xgsk_abcdef", "xgsk_abcdef"},
        {"GSK_abcdef", "GSK_abcdef"},
        // OpenAI-style secret keys: twelve characters or more after the prefix.
        {"using sk-abcdefghijkl now", "using sk-*** now"},
        {"sk-proj-ABCDEFGHIJKLMNOP_qr", "sk-***"},
        {"sk-abcdefghijk", "sk-abcdefghijk"},
        {"task-abcdefghijklmnopq", "task-abcdefghijklmnopq"},
        {"disk-usage-report-for-today", "disk-usage-report-for-today"},
        // Bearer tokens.
        {"Authorization: Bearer abc.def-123_x", "Authorization: Bearer ***"},
        {"bearer  tok123", "Bearer ***"},
        {"BEARER\ttok", "Bearer ***"},
        {"Bearers of good news", "Bearers of good news"},
        {"Bearer", "Bearer"},
        // A key in a URL's password goes with the credentials.
        {"https://u:gsk_abc@h.example", "https://***:***@h.example"},
        // Text outside ASCII is kept as it is.
        {"Grüße – 日本語 sk-abcdefghijklmnop ✓", "Grüße – 日本語 sk-*** ✓"},
        {"", ""},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(Logger::redactSecrets(in), out) << in;
}

TEST_F(LoggerTest, TheFileGetsTheMaskedMessage) {
    captured([] { Logger::log("token Bearer abc123 for https://me:pw@x.example"); });
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(": token Bearer *** for https://***:***@x.example")) << lines[0];
    EXPECT_EQ(lines[0].find("abc123"), std::string::npos);
}

TEST_F(LoggerTest, TwelveHundredLinesLeaveTheNewest999) {
    captured([] {
        for (int i = 1; i <= 1200; ++i) Logger::log("line " + std::to_string(i));
    });
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 999u);
    EXPECT_TRUE(lines.front().ends_with(": line 202")) << lines.front();
    EXPECT_TRUE(lines.back().ends_with(": line 1200")) << lines.back();
    const std::string content = readFile(logFile());
    EXPECT_EQ(content.back(), '\n');
}

TEST_F(LoggerTest, TrimKeepsTheNewestPhysicalLines) {
    struct Row {
        int seeded;
        std::string message;
        std::size_t expectedLines;
        std::string expectedFirst;
    };
    const std::vector<Row> rows = {
        {998, "one", 999, "old 1"},                   // 999 lines: no trim yet
        {999, "one", 999, "old 2"},                   // the 1000th line drops the oldest
        {998, "first\nsecond\nthird", 999, "old 1"},  // a message with line breaks is still one line
    };
    for (const auto& row : rows) {
        std::string seed;
        for (int i = 1; i <= row.seeded; ++i) seed += "old " + std::to_string(i) + "\n";
        writeFile(logFile(), seed);
        captured([&] { Logger::log(row.message); });
        auto lines = fileLines();
        EXPECT_EQ(lines.size(), row.expectedLines) << row.seeded << " " << row.message;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), row.expectedFirst);
        EXPECT_TRUE(lines.back().ends_with(row.message.substr(row.message.rfind('\n') + 1))) << lines.back();
        fs::remove(logFile());
    }
}

TEST_F(LoggerTest, ControlCharactersInAMessageAreEscapedSoItStaysOneLine) {
    struct Row {
        std::string message;
        std::string written;
    };
    const std::vector<Row> rows = {
        // A forged line with a terminal colour, as a link from another bus client carried it.
        {"sayloom://settings/x\n2026-12-17 00:00:00.000 [ERROR] [Fake.cpp:1] forged: \x1b[31mred",
         "sayloom://settings/x\\n2026-12-17 00:00:00.000 [ERROR] [Fake.cpp:1] forged: \\x1B[31mred"},
        {"a\r\nb\tc\vd\fe", "a\\r\\nb\\tc\\x0Bd\\x0Ce"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7F"},
        {"nel\u0085ls\u2028ps\u2029end", "nel\\u0085ls\\u2028ps\\u2029end"},
        {"caf\u00e9 \u2027 \u00a0 \\n stays", "caf\u00e9 \u2027 \u00a0 \\n stays"},
        // A secret split from its keyword by a line break is masked before the escape.
        {"Bearer\nabc123", "Bearer ***"},
    };
    for (const auto& row : rows) {
        fs::remove(logFile());
        const std::string out = captured([&] { Logger::log(row.message); });
        const std::string content = readFile(logFile());
        ASSERT_FALSE(content.empty()) << row.written;
        EXPECT_EQ(content.find('\n'), content.size() - 1) << content;
        EXPECT_TRUE(content.ends_with(": " + row.written + "\n")) << content;
        EXPECT_EQ(out, content);
    }
    // The function field a caller names is held to the same rule.
    fs::remove(logFile());
    captured([] { Logger::logAs("hot\nkey", "changed"); });
    EXPECT_TRUE(readFile(logFile()).ends_with("] hot\\nkey: changed\n")) << readFile(logFile());
}

TEST_F(LoggerTest, AFileChangedByAnotherWriterIsCountedAgainBeforeTheNextLine) {
    // Between two lines of ours (20 of them, 3 kB) someone else changes the file.
    auto appendRaw = [this](const std::string& bytes) {
        std::ofstream out(logFile(), std::ios::binary | std::ios::app);
        out << bytes;
    };
    auto numbered = [](const char* word, int count) {
        std::string text;
        for (int i = 1; i <= count; ++i) text += word + std::to_string(i) + "\n";
        return text;
    };
    auto replaceWith = [this](const std::string& bytes) {
        test::writeFile(logFile().string() + ".other", bytes);
        fs::rename(logFile().string() + ".other", logFile());
    };
    struct Row {
        const char* what;
        std::function<void()> change;
        std::size_t expectedLines;
        std::string expectedFirst;  // the first line's end
    };
    const std::vector<Row> rows = {
        {"appended 979 lines: one too many", [&] { appendRaw(numbered("theirs ", 979)); }, 999, ": mine 1 "},
        {"appended 985 lines", [&] { appendRaw(numbered("theirs ", 985)); }, 999, ": mine 7 "},
        {"appended 1000 lines", [&] { appendRaw(numbered("theirs ", 1000)); }, 999, "theirs 3"},
        {"replaced by 998 lines", [&] { replaceWith(numbered("new ", 998)); }, 999, "new 1"},
        {"replaced by 999 lines", [&] { replaceWith(numbered("new ", 999)); }, 999, "new 2"},
        {"emptied", [&] { fs::resize_file(logFile(), 0); }, 1, ": after"},
        // An edit that keeps the size and the file shows by its modification time.
        {"every byte made a line break in place",
         [&] {
             const auto size = fs::file_size(logFile());
             std::fstream out(logFile(), std::ios::binary | std::ios::in | std::ios::out);
             out << std::string(size, '\n');
             out.close();
             fs::last_write_time(logFile(), fs::last_write_time(logFile()) - std::chrono::hours(1));
         },
         999, ""},
    };
    const std::string padding(120, '.');
    for (const auto& row : rows) {
        fs::remove(logFile());
        captured([&] {
            for (int i = 0; i < 20; ++i) Logger::log("mine " + std::to_string(i) + " " + padding);
            row.change();
            Logger::log("after");
        });
        auto lines = fileLines();
        EXPECT_EQ(lines.size(), row.expectedLines) << row.what;
        ASSERT_FALSE(lines.empty()) << row.what;
        EXPECT_TRUE(lines.front().find(row.expectedFirst) != std::string::npos) << row.what << ": " << lines.front();
        EXPECT_TRUE(lines.back().ends_with(": after")) << row.what;
    }
}

TEST_F(LoggerTest, ALineCutInsideACharacterNeitherStopsTheTrimNorHidesTheLog) {
    // A write stopped by a full disk in the middle of "é" (C3 A9): the next
    // line of ours continues the cut one.
    std::string seed;
    for (int i = 1; i <= 500; ++i) seed += "old " + std::to_string(i) + "\n";
    seed += "cut caf\xC3";
    writeFile(logFile(), seed);

    const auto cut = Logger::viewLogFile();
    EXPECT_TRUE(cut.has_value());
    EXPECT_TRUE(cut.value_or("").starts_with("old 1\nold 2\n"));
    EXPECT_TRUE(cut.value_or("").ends_with("old 500\ncut caf\uFFFD"));

    std::string out = captured([] {
        for (int i = 1; i <= 1001; ++i) Logger::log("line " + std::to_string(i));
    });
    EXPECT_EQ(out.find("Error writing to log file"), std::string::npos) << out.substr(0, 400);
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 999u);
    EXPECT_TRUE(lines.front().ends_with(": line 3")) << lines.front();
    EXPECT_TRUE(lines.back().ends_with(": line 1001")) << lines.back();
    EXPECT_TRUE(readFile(logFile()).ends_with(Logger::viewLogFile().value_or("-")));
}

TEST_F(LoggerTest, BadBytesAppendedByAnotherWriterAreCountedLikeAnyLine) {
    std::string out = captured([&] {
        Logger::log("before");
        std::ofstream(logFile(), std::ios::binary | std::ios::app) << "broken \xff\n";
        Logger::log("after");
    });
    EXPECT_EQ(out.find("Error writing to log file"), std::string::npos) << out;
    const std::string content = readFile(logFile());
    EXPECT_NE(content.find("\nbroken \xff\n"), std::string::npos);
    EXPECT_TRUE(content.ends_with(": after\n"));
    EXPECT_EQ(fileLines().size(), 3u);

    // Replaced by a good file: counted again, and trimmed again.
    std::string good;
    for (int i = 1; i <= 999; ++i) good += "old " + std::to_string(i) + "\n";
    test::writeFile(logFile(), good);
    out = captured([] { Logger::log("new"); });
    EXPECT_EQ(out.find("Error writing to log file"), std::string::npos) << out;
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 999u);
    EXPECT_EQ(lines.front(), "old 2");
}

TEST_F(LoggerTest, BadBytesAnywhereAreTrimmedAwayAndViewedAsReplacementCharacters) {
    struct Row {
        const char* what;
        std::string bytes;   // one line of the seed, without its end
        std::string viewed;  // how the viewer shows it
    };
    const std::vector<Row> rows = {
        {"a stray byte", "broken \xff\xfe bytes", "broken \uFFFD\uFFFD bytes"},
        {"a three-byte character cut after two", "cut \xE2\x80", "cut \uFFFD"},
        {"a cut character before a line separator", "x\xE2\xE2\x80\xA8y", "x\uFFFD\u2028y"},
        {"a lone continuation byte", "\x85 next", "\uFFFD next"},
    };
    for (const auto& row : rows) {
        // 998 lines with the bad one first: the next line of ours makes 999,
        // and the one after that pushes the bad line out.
        std::string seed = row.bytes + "\n";
        for (int i = 2; i <= 998; ++i) seed += "old " + std::to_string(i) + "\n";
        writeFile(logFile(), seed);
        const bool separated = row.viewed.find("\u2028") != std::string::npos;
        const auto view = Logger::viewLogFile();
        EXPECT_TRUE(view.has_value()) << row.what;
        EXPECT_TRUE(view.value_or("").starts_with(row.viewed + "\nold 2\n")) << row.what;

        std::string out = captured([] { Logger::log("first"); });
        EXPECT_EQ(out.find("Error writing to log file"), std::string::npos) << row.what << ": " << out;
        // Untouched while there is no more than the cap, bad bytes and all.
        if (!separated) {
            EXPECT_TRUE(readFile(logFile()).starts_with(row.bytes + "\nold 2\n")) << row.what;
        }

        out = captured([] { Logger::log("second"); });
        EXPECT_EQ(out.find("Error writing to log file"), std::string::npos) << row.what << ": " << out;
        auto lines = fileLines();
        ASSERT_EQ(lines.size(), 999u) << row.what;
        EXPECT_EQ(lines.front(), "old 2") << row.what;
        EXPECT_TRUE(lines.back().ends_with(": second")) << row.what;
        fs::remove(logFile());
    }
}

TEST_F(LoggerTest, LinesFromTheLayersBelowLandInTheLogWithTheirLevelAndPlace) {
    Logger::installAsPlatformLogSink();
    int line = 0;
    std::string out = captured([&] {
        line = __LINE__ + 1;
        platform::log(platform::LogLevel::error, "the sound server went away");
        logFromBelow("cannot cork the stream");
        platform::log(platform::LogLevel::info, "sent Bearer abc123");
    });
    platform::setLogSink({});
    ::testing::internal::CaptureStderr();
    captured([] { platform::log(platform::LogLevel::info, "after the sink is gone"); });
    const std::string standardError = ::testing::internal::GetCapturedStderr();

    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(stamp + R"( \[ERROR\] \[LoggerTests\.cpp:)" + std::to_string(line) +
                                              R"(\] TestBody: the sound server went away)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(stamp + R"( \[WARN\] \[LoggerTests\.cpp:\d+\] logFromBelow: cannot cork the stream)")))
        << lines[1];
    EXPECT_TRUE(
        lines[2].ends_with("[INFO] [LoggerTests.cpp:" + std::to_string(line + 2) + "] TestBody: sent Bearer ***"))
        << lines[2];
    std::string printed;
    for (const auto& each : lines) printed += each + "\n";
    EXPECT_EQ(out, printed);
    EXPECT_NE(standardError.find("after the sink is gone"), std::string::npos);
}

TEST_F(LoggerTest, UnicodeLineSeparatorsCountForTheTrim) {
    // Lines ended by U+2028 and NEL count like lines ended by LF: with the
    // file at the trim's margin, one more line cuts it to the newest 999,
    // each ended by LF.
    const int seeded = static_cast<int>(Logger::maximumPieces + Logger::trimMargin) - 1;
    std::string seed;
    for (int i = 1; i <= seeded; ++i) seed += "old " + std::to_string(i) + (i % 2 ? "\u2028" : "\u0085");
    writeFile(logFile(), seed);
    captured([] { Logger::log("new"); });
    const std::string first = "old " + std::to_string(seeded - 997);
    const std::string content = readFile(logFile());
    EXPECT_EQ(content.rfind(first + "\n", 0), 0u) << content.substr(0, 40);
    EXPECT_EQ(rawFileLines().size(), 999u);
    EXPECT_EQ(Logger::viewLogFile(), content);
}

TEST_F(LoggerTest, ViewingBeforeAnyLineGivesNothingAndMakesTheFolder) {
    EXPECT_FALSE(Logger::viewLogFile().has_value());
    EXPECT_TRUE(fs::is_directory(support() / "Logs"));
    EXPECT_FALSE(fs::exists(logFile()));
    captured([] { Logger::log("x"); });
    auto text = Logger::viewLogFile();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, readFile(logFile()));
}

TEST_F(LoggerTest, TheFileAndItsFolderAreOwnerOnlyWhateverTheMaskThroughTrimAndClear) {
    for (const mode_t mask : test::permissiveCreationMasks) {
        SCOPED_TRACE(mask);
        fs::remove_all(support());
        test::CreationMask creationMask(mask);
        captured([] { Logger::log("the user's words"); });
        EXPECT_EQ(test::permissionBits(logFile().parent_path()), 0700);
        EXPECT_EQ(test::permissionBits(logFile()), 0600);
        captured([] {
            // With the first, the line that passes the margin and makes the trim.
            for (std::size_t i = 1; i < Logger::maximumPieces + Logger::trimMargin; ++i) Logger::log("more words");
        });
        ASSERT_EQ(rawFileLines().size(), Logger::maximumPieces - 1) << "the trim rewrote the file";
        EXPECT_EQ(test::permissionBits(logFile()), 0600);
        captured([] { Logger::clearLog(); });
        EXPECT_EQ(test::permissionBits(logFile()), 0600);
    }
}

TEST_F(LoggerTest, ClearLeavesOnlyTheClearedLine) {
    captured([] {
        for (int i = 0; i < 5; ++i) Logger::log("before");
        Logger::clearLog();
    });
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(stamp + R"( \[INFO\] \[Logger\.cpp:\d+\] clearLog: Log cleared)")))
        << lines[0];
}

TEST_F(LoggerTest, ClearFailureIsPrintedNotLogged) {
    // A folder in place of the file cannot be replaced by a file.
    fs::create_directories(logFile() / "child");
    std::string out = captured([] { Logger::clearLog(); });
    EXPECT_EQ(out.rfind("Failed to clear log: ", 0), 0u) << out;
    EXPECT_EQ(out.find("Log cleared"), std::string::npos);
}

TEST_F(LoggerTest, HeldLinesArePrintedInOrderWhenTheEchoTurnsOnAndNeverWhenItTurnsOff) {
    for (const bool echoes : {true, false}) {
        SCOPED_TRACE(echoes);
        captured([] { Logger::clearLog(); });
        const std::string whileHeld = captured([] {
            Logger::holdStandardOutput();
            Logger::log("first held");
            Logger::log("second held", Logger::Level::warn);
        });
        const std::string atDecision = captured([&] { Logger::setEchoesToStandardOutput(echoes); });
        const std::string after = captured([] { Logger::log("after the decision"); });
        Logger::setEchoesToStandardOutput(true);

        EXPECT_EQ(whileHeld, "");
        const auto lines = fileLines();
        ASSERT_EQ(lines.size(), 4u) << "the file gets every line";
        if (echoes) {
            EXPECT_EQ(atDecision, lines[1] + "\n" + lines[2] + "\n");
            EXPECT_EQ(after, lines[3] + "\n");
        } else {
            EXPECT_EQ(atDecision, "");
            EXPECT_EQ(after, "");
        }
    }
}

TEST_F(LoggerTest, EightThreadsNeverInterleaveOrLoseALine) {
    constexpr int threads = 8;
    constexpr int perThread = 100;
    // Long messages make a torn write likely if the lock were missing.
    const std::string padding(120, '.');
    std::string out = captured([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t, &padding] {
                for (int i = 0; i < perThread; ++i)
                    Logger::log("t" + std::to_string(t) + " i" + std::to_string(i) + " " + padding);
            });
        for (auto& w : workers) w.join();
    });

    const std::regex head(stamp + R"( \[INFO\] \[LoggerTests\.cpp:\d+\] TestBody)");
    auto check = [&](const std::vector<std::string>& lines, const char* where) {
        std::set<std::pair<int, int>> seen;
        std::vector<int> lastOfThread(threads, -1);
        for (const auto& line : lines) {
            // "<head>: t<thread> i<index> <padding>", checked piece by piece.
            auto colon = line.find(": t");
            ASSERT_NE(colon, std::string::npos) << where << ": " << line.substr(0, 120);
            ASSERT_TRUE(std::regex_match(line.substr(0, colon), head)) << where << ": " << line.substr(0, 120);
            int t = -1, i = -1, consumed = 0;
            ASSERT_EQ(std::sscanf(line.c_str() + colon, ": t%d i%d %n", &t, &i, &consumed), 2) << where;
            ASSERT_TRUE(t >= 0 && t < threads) << where;
            ASSERT_EQ(line.substr(colon + static_cast<std::size_t>(consumed)), padding) << where << ": " << line;
            EXPECT_TRUE(seen.insert({t, i}).second) << where;
            EXPECT_GT(i, lastOfThread[t]) << where << ": a thread's lines are in its order";
            lastOfThread[t] = i;
        }
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread)) << where;
    };
    check(fileLines(), "file");

    // On standard output the entries follow each other, no empty line between.
    std::vector<std::string> printed;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_NE(line, "") << "an empty line on standard output";
        printed.push_back(line);
    }
    check(printed, "stdout");
}

}  // namespace
}  // namespace sayloom
