#include <gtest/gtest.h>

#include <QDBusConnectionInterface>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/Environment.hpp"
#include "Base/FileIO.hpp"
#include "Base/PipeIO.hpp"
#include "DesktopSession.hpp"
#include "LogLines.hpp"
#include "PeerEnvironment.hpp"
#include "PeerRequirement.hpp"
#include "SecretCanary.hpp"

// What a new user meets first: the built programs answering --help and
// --version, scripts/run's build and desktop registration, a token put into
// the keychain with the README's command, and the alerts of a first
// near-silent take or fifty.

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopSession;

std::string firstRunText(const fs::path& file) {
    auto bytes = platform::readRegularFile(file);
    if (auto* text = std::get_if<std::string>(&bytes)) return *text;
    return {};
}

// Runs a program to its end; its standard output, or nothing when it failed.
std::optional<std::string> firstRunTool(const platform::ChildProcessOptions& options,
                                        std::chrono::seconds limit = 60s) {
    try {
        auto result = platform::ChildProcess::runToEnd(options, {.timeLimit = limit});
        if (!result.exit.succeeded()) return std::nullopt;
        return result.standardOutput;
    } catch (const platform::ChildProcessError&) {
        return std::nullopt;
    }
}

// Runs a program with `input` on its standard input; whether it succeeded.
bool firstRunFeed(const platform::ChildProcessOptions& given, const std::string& input) {
    auto options = given;
    options.standardInput = platform::ChildStream::pipe();
    try {
        auto child = platform::ChildProcess::launch(options);
        {
            auto stdinEnd = child->takeStandardInput();
            if (platform::writePipeBytes(stdinEnd, input) != 0) return false;
        }
        const auto exit = child->waitForExit(std::chrono::seconds(30));
        return exit && exit->succeeded();
    } catch (const platform::ChildProcessError&) {
        return false;
    }
}

// The value of `key` in a desktop entry's text.
std::string entryValue(const std::string& entry, const std::string& key) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

TEST(SayloomCommandLineTest, HelpAndVersionPrintAndExitWithoutStartingAnything) {
    const auto home = fs::temp_directory_path() / ("sayloom-options-" + test::SecretCanary::make("", 8));
    fs::create_directories(home);
    // No display and no bus: an application start would fail, not print.
    const platform::EnvironmentMap environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    const auto run = [&](const std::string& program, const std::string& argument) {
        return firstRunTool(
            {.program = DesktopSession::builtProgram(program), .arguments = {argument}, .environment = environment},
            20s);
    };
    const auto version = run("Sayloom", "--version");
    ASSERT_TRUE(version.has_value());
    const auto tool = run("sayloom-cli", "--version");
    ASSERT_TRUE(tool.has_value());
    // One version for both programs.
    EXPECT_EQ(*version, "Sayloom 2.0.0\n");
    EXPECT_EQ(*tool, "sayloom 2.0.0\n");
    for (const char* option : {"--help", "-h"}) {
        const auto help = run("Sayloom", option);
        ASSERT_TRUE(help.has_value()) << option;
        EXPECT_EQ(help->rfind("Usage: Sayloom ", 0), 0u) << *help;
        EXPECT_NE(help->find("--version"), std::string::npos) << *help;
    }
    EXPECT_FALSE(fs::exists(home / ".local")) << "nothing of the application was set up";
    fs::remove_all(home);
}

// A fresh clone's scripts/run configures its own optimised build of the two
// programs only, and registers the desktop entry and the link handler for
// the program it builds. The dry run configures and lists the build's
// commands without compiling, so the check costs a configure, not a build.
TEST(SayloomRunScriptTest, AFreshRunBuildsOnlyTheProgramsAndRegistersTheirDesktopEntry) {
    const auto folder = fs::temp_directory_path() / ("sayloom-run-" + test::SecretCanary::make("", 8));
    const auto build = folder / "build with space";
    fs::create_directories(folder / "home");
    platform::EnvironmentMap environment = test::peerEnvironment();
    for (auto it = environment.begin(); it != environment.end();)
        it = it->first.rfind("XDG_", 0) == 0 || it->first.rfind("SAYLOOM_", 0) == 0 ? environment.erase(it) : ++it;
    environment["HOME"] = (folder / "home").string();
    environment["BUILD_DIR"] = build.string();
    environment["SAYLOOM_RUN_DRY_RUN"] = "1";
    const auto commands = firstRunTool({.program = fs::path(SAYLOOM_SOURCE_DIR) / "scripts" / "run",
                                        .environment = environment,
                                        .standardError = platform::ChildStream::nullDevice()},
                                       200s);
    ASSERT_TRUE(commands.has_value()) << "scripts/run failed";

    // Every program the build links, and nothing of the tests or benchmarks.
    std::set<std::string> linked;
    const std::regex program(R"( -o (bin/[^ ]+))");
    for (auto it = std::sregex_iterator(commands->begin(), commands->end(), program); it != std::sregex_iterator();
         ++it)
        linked.insert((*it)[1]);
    EXPECT_EQ(linked, (std::set<std::string>{"bin/Sayloom", "bin/sayloom-cli"})) << *commands;
    for (const char* foreign : {"/tests/", "/bench/", "gtest", "benchmark"})
        EXPECT_EQ(commands->find(foreign), std::string::npos) << foreign;
    const auto cache = firstRunText(build / "CMakeCache.txt");
    EXPECT_NE(cache.find("CMAKE_BUILD_TYPE:STRING=Release\n"), std::string::npos);
    EXPECT_NE(cache.find("SAYLOOM_SANITIZE:BOOL=OFF\n"), std::string::npos);

    const auto entry =
        firstRunText(folder / "home" / ".local" / "share" / "applications" / "com.tollivar.Sayloom.desktop");
    EXPECT_EQ(entryValue(entry, "Exec"), "\"" + (build / "bin" / "Sayloom").string() + "\" %U") << entry;
    EXPECT_EQ(entryValue(entry, "StartupWMClass"), "Sayloom") << entry;
    EXPECT_EQ(entryValue(entry, "MimeType"), "x-scheme-handler/sayloom;") << entry;
    // The icon the entry names lies in the user's icon theme folder.
    EXPECT_EQ(entryValue(entry, "Icon"), "com.tollivar.Sayloom") << entry;
    for (const char* size : {"16x16", "48x48", "256x256"}) {
        EXPECT_TRUE(fs::is_regular_file(folder / "home" / ".local" / "share" / "icons" / "hicolor" / size / "apps" /
                                        "com.tollivar.Sayloom.png"))
            << size;
    }
    const auto handler = firstRunTool({.program = "/usr/bin/xdg-mime",
                                       .arguments = {"query", "default", "x-scheme-handler/sayloom"},
                                       .environment = environment});
    EXPECT_EQ(handler.value_or("<failed>"), "com.tollivar.Sayloom.desktop\n");

    // A second run leaves the packages and the configure alone: only the
    // build is asked again. Stand-ins for cmake and the package tools write
    // down how they are called; a stand-in tool answers for the build.
    const auto stand = folder / "stand-ins";
    const auto calls = folder / "calls";
    for (const char* name : {"cmake", "dpkg-query", "apt-get", "sudo"})
        test::writeFile(stand / name, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> '" + calls.string() + "'\n");
    // What ninja says on every run that has nothing to build.
    test::writeFile(stand / "cmake",
                    firstRunText(stand / "cmake") +
                        "echo '[0/2] Re-checking globbed directories...'\necho 'ninja: no work to do.'\n");
    test::writeFile(build / "bin" / "sayloom-cli", "#!/bin/sh\necho \"tool $*\"\n");
    for (const auto& file : fs::directory_iterator(stand)) fs::permissions(file.path(), fs::perms::owner_all);
    fs::permissions(build / "bin" / "sayloom-cli", fs::perms::owner_all);
    environment.erase("SAYLOOM_RUN_DRY_RUN");
    environment["PATH"] = stand.string() + ":" + environment["PATH"];
    environment["JOBS"] = "2";
    const auto again = firstRunTool({.program = fs::path(SAYLOOM_SOURCE_DIR) / "scripts" / "run",
                                     .arguments = {"sl", "--version"},
                                     .environment = environment,
                                     .standardError = platform::ChildStream::toFile(folder / "errors")});
    EXPECT_EQ(again.value_or("<failed>"), "tool --version\n");
    // A run of programs already built prints nothing of the build.
    EXPECT_EQ(firstRunText(folder / "errors"), "");
    EXPECT_EQ(firstRunText(calls), "cmake --build " + build.string() + " --target Sayloom sayloom-cli -- -j2\n");
    fs::remove_all(folder);
}

// The entry that scripts/run writes opens a link on a desktop without an
// opener of its own (XDG_CURRENT_DESKTOP unset: xdg-utils' generic path,
// which takes Exec's first word as it stands) and through GLib's `gio open`.
// A stub stands for the program and writes down its arguments. A plain path
// goes unquoted, so both openers start it; a path with characters the entry
// format reserves is quoted and escaped, which GLib reads back exactly.
TEST(SayloomDesktopEntryTest, TheWrittenEntryOpensALinkThroughTheGenericOpenerAndGio) {
    struct Case {
        std::string folder;
        std::string exec;
        bool genericOpener;
    };
    const auto root = fs::temp_directory_path() / ("sayloom-entry-" + test::SecretCanary::make("", 8));
    const std::vector<Case> cases = {
        {"plain-dir_1.0+x", (root / "plain-dir_1.0+x" / "Sayloom").string() + " %U", true},
        {"with space", "\"" + (root / "with space" / "Sayloom").string() + "\" %U", false},
        {"a$b`c\"d\\e'f", "\"" + root.string() + "/a\\\\$b\\\\`c\\\\\"d\\\\\\\\e'f/Sayloom\" %U", false},
    };
    const bool haveGio = fs::exists("/usr/bin/gio");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.folder);
        const auto program = root / row.folder / "Sayloom";
        const auto opened = root / row.folder / "opened";
        test::writeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened\"\n");
        fs::permissions(program, fs::perms::owner_all);
        // A display to open on, no desktop and no bus to ask for one.
        const platform::EnvironmentMap environment = {{"HOME", (root / "home").string()},
                                                      {"XDG_DATA_HOME", (root / "data").string()},
                                                      {"XDG_CONFIG_HOME", (root / "config").string()},
                                                      {"PATH", "/usr/bin:/bin"},
                                                      {"DISPLAY", ":99"},
                                                      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
        ASSERT_TRUE(firstRunTool({.program = fs::path(SAYLOOM_SOURCE_DIR) / "scripts" / "desktop-entry",
                                  .arguments = {program.string()},
                                  .environment = environment}));
        const auto entry = firstRunText(root / "data" / "applications" / "com.tollivar.Sayloom.desktop");
        EXPECT_EQ(entryValue(entry, "Exec"), row.exec) << entry;
        EXPECT_EQ(entryValue(entry, "MimeType"), "x-scheme-handler/sayloom;") << entry;

        using Opener = std::vector<std::string>;
        std::vector<Opener> openers;
        if (row.genericOpener) openers.push_back({"/usr/bin/xdg-open"});
        if (haveGio) openers.push_back({"/usr/bin/gio", "open"});
        for (const auto& opener : openers) {
            SCOPED_TRACE(opener.front());
            fs::remove(opened);
            auto arguments = Opener(opener.begin() + 1, opener.end());
            arguments.push_back("sayloom://settings");
            EXPECT_TRUE(firstRunTool({.program = opener.front(), .arguments = arguments, .environment = environment}));
            // gio starts the program and returns without waiting for it.
            for (int tries = 0; tries < 500 && firstRunText(opened).empty(); ++tries) std::this_thread::sleep_for(20ms);
            EXPECT_EQ(firstRunText(opened), "sayloom://settings\n");
        }
    }
    fs::remove_all(root);
}

class SayloomFirstRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = std::make_unique<DesktopSession>();
        if (!session_->running()) {
            SAYLOOM_PEER_MISSING() << session_->failure();
        }
    }

    std::string log() const { return firstRunText(session_->appSupportFolder() / "Logs" / "app.log"); }

    std::optional<std::string> tool(const std::string& program, const std::vector<std::string>& arguments) {
        return firstRunTool({.program = program, .arguments = arguments, .environment = session_->environment()}, 20s);
    }

    std::vector<std::string> shownWindows(const std::string& title) {
        const auto found = tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
        std::vector<std::string> ids;
        std::istringstream lines(found.value_or(""));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) ids.push_back(line);
        return ids;
    }

    bool badgeIs(const std::string& colour) {
        const auto item = session_->trayItem();
        if (!item) return false;
        const auto picture = session_->trayClient(*item).iconPixmap();
        return picture && test::colourName(test::badgeColour(picture->image)) == colour;
    }

    bool press(const std::string& keys) {
        return tool("/usr/bin/xdotool", {"key", "--clearmodifiers", keys}).has_value();
    }

    std::shared_ptr<platform::ChildProcess> launchAndWait(const platform::EnvironmentMap& overrides = {}) {
        auto app = session_->launch("Sayloom", {.environmentOverrides = overrides});
        EXPECT_TRUE(session_->waitFor([&] {
            return fs::exists(session_->appSupportFolder() / "ipc.sock") && session_->trayItem() &&
                   log().find("Microphone access granted") != std::string::npos;
        })) << log();
        return app;
    }

    std::unique_ptr<DesktopSession> session_;
};

// The README's command puts the gateway token into the Secret Service; the
// application started without the token in its environment sends it.
TEST_F(SayloomFirstRunTest, ATokenStoredWithSecretToolReachesTheCloud) {
    const auto runtime = session_->home().path() / "keyring-runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto environment = session_->environment({{"XDG_RUNTIME_DIR", runtime.string()}});
    auto keyring = platform::ChildProcess::launch({.program = "/usr/bin/gnome-keyring-daemon",
                                                   .arguments = {"--foreground", "--unlock", "--components=secrets"},
                                                   .environment = environment,
                                                   .standardInput = platform::ChildStream::pipe()});
    {
        auto password = keyring->takeStandardInput();
        ASSERT_EQ(platform::writePipeBytes(password, "sayloom-test-password"), 0);
    }
    if (!session_->waitFor([&] {
            return session_->connection()
                .interface()
                ->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))
                .value();
        })) {
        SAYLOOM_PEER_MISSING() << "gnome-keyring-daemon did not serve the Secret Service";
    }

    const auto token = test::SecretCanary::make("sayloom-keychain-token-", 48);
    ASSERT_TRUE(firstRunFeed(
        {.program = "/usr/bin/secret-tool",
         .arguments = {"store", "--label=Sayloom: relvaneAccessToken", "xdg:schema", "com.tollivar.Sayloom", "service",
                       "com.tollivar.Sayloom", "account", "relvaneAccessToken"},
         .environment = environment},
        token));

    auto app = launchAndWait({{"PARVOX_RELVANE_JWT", ""}, {"XDG_RUNTIME_DIR", runtime.string()}});
    ASSERT_TRUE(press("alt+v"));
    ASSERT_TRUE(session_->waitFor([&] { return badgeIs("red"); })) << log();
    ASSERT_TRUE(session_->speak("Dictated by say loom."));
    ASSERT_TRUE(press("alt+v"));
    ASSERT_TRUE(session_->waitFor([&] { return !session_->transcriptionRequests().empty(); })) << log();
    const auto request = session_->transcriptionRequests().front();
    EXPECT_EQ(request.header("Authorization").value_or("<none>"), "Bearer " + token);
    // With a Secret Service there is nothing to warn about, and the token
    // stays out of the log.
    EXPECT_EQ(log().find("no Secret Service answers"), std::string::npos) << log();
    EXPECT_EQ(log().find(token), std::string::npos);
}

// Near-silent takes in a row, each ending before the last alert was
// answered: one alert window at most, whatever the count; its window class
// is the one the desktop entry names, so docks match it.
TEST_F(SayloomFirstRunTest, FiftyNearSilentTakesLeaveAtMostOneAlertWindow) {
    auto app = launchAndWait();
    // The log keeps only its newest lines, so each step looks for its line
    // after the last line seen before it.
    const auto lastLine = [&] {
        const test::LogLines lines(session_->appSupportFolder());
        return lines.lines().empty() ? std::string() : lines.lines().back();
    };
    const auto loggedSince = [&](const std::string& mark, const std::string& text, const std::string& place = {}) {
        const test::LogLines lines(session_->appSupportFolder());
        const auto& all = lines.lines();
        auto from = std::find(all.rbegin(), all.rend(), mark);
        return std::any_of(all.rbegin(), from, [&](const std::string& line) {
            return line.find(text) != std::string::npos && line.find(place) != std::string::npos;
        });
    };
    constexpr int takes = 50;
    std::size_t most = 0;
    for (int take = 1; take <= takes; ++take) {
        SCOPED_TRACE(take);
        auto mark = lastLine();
        ASSERT_TRUE(press("alt+v"));
        // The take runs once the pipeline says so (the recorder logs the
        // same words a moment earlier).
        ASSERT_TRUE(session_->waitFor([&] {
            return loggedSince(mark, "Recording started successfully", "[TranscriptionOrchestratorPipeline.cpp:");
        })) << log();
        mark = lastLine();
        session_->playSilence(200ms);
        ASSERT_TRUE(press("alt+v"));
        ASSERT_TRUE(session_->waitFor([&] { return loggedSince(mark, "Near-silent recording from input"); })) << log();
        most = std::max(most, shownWindows("No speech detected").size());
    }
    ASSERT_TRUE(session_->waitFor([&] { return !shownWindows("No speech detected").empty(); })) << log();
    most = std::max(most, shownWindows("No speech detected").size());
    EXPECT_EQ(most, 1u);
    EXPECT_TRUE(session_->transcriptionRequests().empty());

    const auto window = shownWindows("No speech detected").front();
    const auto wmClass = tool("/usr/bin/xprop", {"-id", window, "WM_CLASS"});
    const auto entry = firstRunText(fs::path(SAYLOOM_SOURCE_DIR) / "data" / "com.tollivar.Sayloom.desktop");
    EXPECT_NE(wmClass.value_or("").find(", \"" + entryValue(entry, "StartupWMClass") + "\""), std::string::npos)
        << wmClass.value_or("xprop failed") << " against " << entryValue(entry, "StartupWMClass");
    EXPECT_FALSE(app->exitStatus());
}

}  // namespace
}  // namespace sayloom
