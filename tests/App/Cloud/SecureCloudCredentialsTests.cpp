/*
 * Tests how a cloud token and an OpenRouter key are obtained, checked and kept, using shell
 * scripts in a temporary home in place of the real command-line tools. The first tests check error
 * texts and token validation alone, with no tool involved. The fixture tests then write a script
 * and its planned output, call the credentials class, and compare the result with what the script
 * recorded. Credentials state is shared by the whole process, so a test that needs an empty cache
 * resets it first. Later tests cover expiry, time limits, concurrent callers and leaks of secret
 * text.
 */
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/Base64.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Log.hpp"
#include "Cloud/SecureCloudCredentials.hpp"
#include "GatewayTokens.hpp"
#include "SecretCanary.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Credentials = SecureCloudCredentials;
using test::base64url;

// A fixed "now": tokens are made relative to it, and tests move it.
constexpr double base = 1900000000;

// Takes the payload as plain text, so a case can pass an array, a bare number or something that is
// not JSON at all. The signature can be varied without touching the claims.
std::string token(const std::string& payload, const std::string& signature = "c2lnbmF0dXJl") {
    return test::gatewayToken(payload, signature);
}

// Both arguments are pasted in as raw JSON, so strings must bring their own quotes. That is what
// lets a case write `claims("true")` or `claims("1900000300", "7")` to get a claim of the wrong
// type.
std::string claims(const std::string& exp, const std::string& space = "\"sayloom\"") {
    return R"({"namespace":)" + space + R"(,"exp":)" + exp + "}";
}

/// The outcome of a call, as one comparable text: the value, or the error.
template <typename Call>
std::string outcome(Call call) {
    // Just these two exception types become text. Anything else passes through and fails the
    // calling test, so an unexpected error cannot be mistaken for an expected outcome.
    try {
        return "value " + call();
    } catch (const CredentialError& error) {
        return error.description();
    } catch (const nlohmann::json::parse_error&) {
        return "parse error";
    }
}

// The wording is spelled out here instead of being taken from CredentialError, so a change to the
// message shows up as a failing test.
const std::string invalidText = "Credential receipt is invalid; no cloud request was sent.";
std::string unavailableText(const std::string& name) {
    return name + " is unavailable. Check Services in Settings. The OpenRouter key stays in Keyward.";
}

TEST(CredentialError, Texts) {
    EXPECT_EQ(CredentialError::unavailable("keyward").description(), unavailableText("keyward"));
    EXPECT_EQ(std::string(CredentialError::unavailable("Relvane access").what()), unavailableText("Relvane access"));
    EXPECT_EQ(CredentialError::invalid().description(), invalidText);
}

// The time left must be more than 60 s and at most 900 s. With now at 1900000000, an `exp` of
// 1900000061 and one of 1900000900 pass, while 1900000060 and 1900000900.5 are refused.
TEST(TokenCheck, AcceptsOnlyAWellFormedTokenWithinItsWindow) {
    const platform::Date now = platform::Date::fromUnix(base);
    const std::string good = base64url(claims("1900000300"));
    // Padded to a multiple of four by hand, as some issuers do.
    std::string padded = platform::base64Encode(claims("1900000300.25"));
    ASSERT_EQ(padded.back(), '=');
    // A payload whose Base64url length leaves 2 over: two "=" must be added.
    const std::string remainderTwo = base64url(claims("1900000300"));
    // The default claims are 40 bytes: 13 full groups of three give 52 characters and the last
    // byte gives 2 more, so 54 in total and 54 % 4 = 2. The extra space below makes 41 bytes,
    // hence 55 characters and a remainder of 3. The asserts stop the test if an edit to `claims`
    // shifts these lengths.
    ASSERT_EQ(remainderTwo.size() % 4, 2u);
    const std::string remainderThree = base64url(claims("1900000300", "\"sayloom\" "));
    ASSERT_EQ(remainderThree.size() % 4, 3u);
    struct Case {
        std::string name;
        std::string token;
        std::string expected;  // "value <exp>", an error text or "parse error"
    };
    // Empty pieces are dropped before the count, so two dots in a row still leave three pieces and
    // pass, while two or four real pieces fail. A remainder of one cannot be repaired with
    // padding, since a single Base64 character holds 6 bits and a byte needs 8. Valid JSON with
    // the wrong shape gives the invalid text, but a payload that does not parse keeps its parse
    // error.
    const std::vector<Case> cases{
        {"300 s left", token(claims("1900000300")), "value 1900000300"},
        {"exactly 900 s", token(claims("1900000900")), "value 1900000900"},
        {"900.5 s", token(claims("1900000900.5")), invalidText},
        {"exactly 60 s", token(claims("1900000060")), invalidText},
        {"61 s", token(claims("1900000061")), "value 1900000061"},
        {"a fraction", token(claims("1900000100.75")), "value 1900000100.75"},
        {"expired", token(claims("1899999000")), invalidText},
        {"an empty piece", "aGVhZGVy." + good + "..c2ln", "value 1900000300"},
        {"leading dots", "..aGVhZGVy." + good + ".c2ln", "value 1900000300"},
        {"two pieces", "aGVhZGVy." + good, invalidText},
        {"four pieces", "aGVhZGVy." + good + ".c2ln.more", invalidText},
        {"padding already there", "aGVhZGVy." + padded + ".c2ln", "value 1900000300.25"},
        {"remainder of two", "aGVhZGVy." + remainderTwo + ".c2ln", "value 1900000300"},
        {"remainder of three", "aGVhZGVy." + remainderThree + ".c2ln", "value 1900000300"},
        {"remainder of one", "aGVhZGVy.eyJhY.c2ln", invalidText},
        {"not Base64", "aGVhZGVy.!!!!.c2ln", invalidText},
        {"another namespace", token(claims("1900000300", "\"other\"")), invalidText},
        {"namespace not a string", token(claims("1900000300", "7")), invalidText},
        {"no namespace", token(R"({"exp":1900000300})"), invalidText},
        {"no exp", token(R"({"namespace":"sayloom"})"), invalidText},
        {"exp a string", token(claims("\"1900000300\"")), invalidText},
        {"exp a Boolean", token(claims("true")), invalidText},
        {"an array", token("[1,2]"), invalidText},
        {"a number", token("1900000300"), invalidText},
        {"a string", token("\"sayloom\""), invalidText},
        {"not JSON", token("{namespace: sayloom}"), "parse error"},
        {"blank payload", token(" "), "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome([&] {
                      std::ostringstream text;
                      // The default of 6 significant digits would print 1.9e+09 for every expiry
                      // here. Fifteen keep both whole seconds and fractions such as 1900000100.75
                      // exact.
                      text.precision(15);
                      text << Credentials::validateToken(c.token, now).timeIntervalSince1970();
                      return text.str();
                  }),
                  c.expected);
    }
}

TEST(TokenCheck, APayloadThatIsNotJSONKeepsTheParserErrorWithoutItsBytes) {
    const std::string secret = test::SecretCanary::make("tok", 32);
    const test::SecretCanary canary({secret}, {.shortestPiece = 6});
    const std::vector<std::string> payloads{
        R"({"namespace":"sayloom","exp":)" + secret,              // an invalid literal: the lexer quotes it
        R"({"namespace":"sayloom","exp":1900000300,")" + secret,  // an unterminated string
        "\"" + secret + "\xff\"",                                 // ill-formed UTF-8 in a string
        R"({"namespace":"sayloom"} )" + secret,                   // trailing garbage
        R"({"namespace":"sayloom"} '; expected end of input)",    // a payload that mimics the message
    };
    // Each payload breaks the parser at a different place, because the parser's own message can
    // quote the input it last read. The message must keep its usual start and the syntax error
    // part but lose that quotation.
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload);
        try {
            Credentials::validateToken(token(payload), platform::Date::fromUnix(base));
            // Reached if no exception was thrown. A CredentialError would not match the handler
            // below and would fail the test as an uncaught exception.
            ADD_FAILURE() << "accepted";
        } catch (const nlohmann::json::parse_error& error) {
            const std::string text = error.what();
            EXPECT_TRUE(text.starts_with("[json.exception.parse_error.101] parse error at byte ")) << text;
            EXPECT_NE(text.find("syntax error while parsing"), std::string::npos) << text;
            EXPECT_EQ(text.find("last read"), std::string::npos) << text;
            const auto findings = canary.scanText(text, "error");
            EXPECT_TRUE(findings.empty()) << test::SecretCanary::describe(findings);
        }
    }
}

/// A test HOME with stand-in tools in "~/.local/bin" that record their
/// arguments, their environment and how often they ran, and print what the
/// test put in "<name>.out", exiting with "<name>.status".
class CredentialTools : public ::testing::Test {
protected:
    // Gives each test an empty cache, a clock it can move and a log it can read. The configured
    // clock reads `now_` on every call, so assigning to that field moves time without another
    // reset, which would also drop the cached token.
    void SetUp() override {
        fs::create_directories(temporary());
        now_ = base;
        Credentials::resetForTesting(
            Credentials::Configuration{.home = home_.path(),
                                       .temporaryDirectory = temporary(),
                                       .toolTimeLimit = Credentials::toolTimeLimit,
                                       .now = [this] { return platform::Date::fromUnix(now_.load()); }});
        platform::setLogSink([this](platform::LogLevel, std::string_view message, const std::source_location&) {
            // Tests call the credentials class from several threads, so log lines may arrive on
            // any of them.
            std::lock_guard lock(logMutex_);
            logged_ += std::string(message) + "\n";
        });
    }
    // The log sink and the configured clock both hold a pointer to this fixture, so both must be
    // removed before it is destroyed.
    void TearDown() override {
        platform::setLogSink({});
        Credentials::resetForTesting(std::nullopt);
    }

    fs::path temporary() const { return home_.path() / "private-tmp"; }
    fs::path file(const std::string& name) const { return home_.path() / name; }

    /// Installs the stand-in `name` ("vantry" or "keyward"); `extra` runs
    /// before it prints.
    void install(const std::string& name, const std::string& extra = "") {
        // ToolOutcomes deletes `~/.local` before it calls this, so the write below has to create
        // the missing folders as well.
        const fs::path tool = home_.path() / ".local" / "bin" / name;
        // The script finds its files through `$HOME`, so it works only if the caller passes that
        // variable on. Arguments are written one per line, which shows where each one ends. The
        // environment comes from `/proc/$$/environ`, which holds what the process was started with
        // and not what the shell added later. The line on standard error is there to show that it
        // never ends up in a credential.
        test::writeFile(tool,
                        "#!/bin/sh\n"
                        "n=$(cat \"$HOME/" +
                            name +
                            ".count\" 2>/dev/null || echo 0)\n"
                            "echo $((n + 1)) > \"$HOME/" +
                            name +
                            ".count\"\n"
                            "printf '%s\\n' \"$@\" > \"$HOME/" +
                            name +
                            ".args\"\n"
                            "tr '\\0' '\\n' < /proc/$$/environ > \"$HOME/" +
                            name +
                            ".env\"\n"
                            "echo 'said on standard error' >&2\n" +
                            extra + "\ncat \"$HOME/" + name +
                            ".out\"\n"
                            "exit $(cat \"$HOME/" +
                            name + ".status\" 2>/dev/null || echo 0)\n");
        // Written files are not executable by themselves, and a tool without that permission
        // counts as missing.
        fs::permissions(tool, fs::perms::owner_all);
    }
    // Can be called again between requests to change what the installed script does next. The
    // status is written each time, so a call without one also clears an earlier failure.
    void prints(const std::string& name, const std::string& bytes, int status = 0) {
        test::writeFile(file(name + ".out"), bytes);
        test::writeFile(file(name + ".status"), std::to_string(status));
    }
    // The count file appears with the first run, so no file means the tool never ran. ToolOutcomes
    // leaves the file in place, as it lies outside `~/.local`.
    int runs(const std::string& name) const {
        return fs::exists(file(name + ".count")) ? std::stoi(test::readFile(file(name + ".count"))) : 0;
    }
    std::string logged() {
        std::lock_guard lock(logMutex_);
        return logged_;
    }

    test::TempHome home_;
    // Atomic because the clock callback may run on a caller's thread while the test thread owns
    // the value.
    std::atomic<double> now_{base};
    std::mutex logMutex_;
    std::string logged_;
};

TEST_F(CredentialTools, TheTokenToolRunsWithExactlyItsArgumentsAndThreeVariables) {
    install("vantry");
    const std::string issued = token(claims("1900000300"));
    // The white space around the token must be trimmed, at both ends and including the carriage
    // return.
    prints("vantry", "\n  " + issued + "\r\n\t");

    // An installed tool takes precedence, so the manual token must not be returned here.
    EXPECT_EQ(Credentials::authorization("ignored manual token"), issued);
    EXPECT_EQ(test::readFile(file("vantry.args")), "secrets\ninfra\ntoken\nsayloom\n--expires\n300\n");
    const std::string home = home_.path().string();
    // Comparing the whole file, and not searching it, proves that no other variable of the test
    // process reaches the tool.
    EXPECT_EQ(test::readFile(file("vantry.env")),
              "HOME=" + home + "\nPATH=" + home + "/.local/bin:" + home + "/.bun/bin:" + home +
                  "/.local/opt/node/current/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin\nTMPDIR=" +
                  temporary().string() + "\n");
}

TEST_F(CredentialTools, TheKeyToolRunsWithExactlyItsArgumentsAndTheKeyIsReadOnce) {
    install("keyward");
    prints("keyward", "sk-or-v1-abc\n");

    EXPECT_EQ(Credentials::openRouterKey(), "sk-or-v1-abc");
    EXPECT_EQ(test::readFile(file("keyward.args")), "keys\nread\nsayloom\nOPENROUTER_API_KEY\n");
    EXPECT_NE(test::readFile(file("keyward.env")).find("TMPDIR=" + temporary().string() + "\n"), std::string::npos);

    // Kept for the life of the process: neither a new key nor a failing tool
    // reaches the caller.
    prints("keyward", "another\n", 1);
    EXPECT_EQ(Credentials::openRouterKey(), "sk-or-v1-abc");
    EXPECT_EQ(runs("keyward"), 1);
}

TEST_F(CredentialTools, ToolOutcomes) {
    struct Case {
        std::string name;
        std::string tool;  // installed: "vantry", "keyward" or none
        std::string prints;
        int status;
        std::string manualToken;  // for the token cases
        std::string expected;
    };
    const std::string issued = token(claims("1900000300"));
    // The manual token stands in for a tool that is missing, not for one that fails: with the tool
    // installed, a bad exit status or bad output is an error even though "manual" was supplied. A
    // manual token is also returned unchecked, as "not-a-valid-token" shows. For the key, white
    // space at the ends is trimmed first, so a trailing line feed is fine while an inner one is
    // invalid, and " \n" becomes empty and is refused.
    const std::vector<Case> cases{
        {"token tool exits 1", "vantry", issued, 1, "manual", unavailableText("vantry")},
        {"token not UTF-8", "vantry", issued + "\xff", 0, "manual", unavailableText("vantry")},
        {"token malformed", "vantry", "not.a-token", 0, "manual", invalidText},
        {"token tool missing, manual token", "", "", 0, "not-a-valid-token", "value not-a-valid-token"},
        {"token tool missing, no manual token", "", "", 0, "", unavailableText("Relvane access")},
        {"key tool exits 1", "keyward", "sk-key", 1, "", unavailableText("keyward")},
        {"key not UTF-8", "keyward", "sk-\xc3\x28key", 0, "", unavailableText("keyward")},
        {"key with a trailing line break", "keyward", "sk-key\n", 0, "", "value sk-key"},
        {"key with an inner line feed", "keyward", "sk-\nkey", 0, "", invalidText},
        {"key with an inner carriage return", "keyward", "sk-\rkey", 0, "", invalidText},
        {"key empty", "keyward", " \n", 0, "", invalidText},
        {"key tool missing", "", "", 0, "", unavailableText("keyward")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing the current configuration back in keeps the home and the clock but forgets the
        // token and key that an earlier case may have cached.
        Credentials::resetForTesting(Credentials::configuration());
        fs::remove_all(home_.path() / ".local");
        if (!c.tool.empty()) {
            install(c.tool);
            prints(c.tool, c.prints, c.status);
        }
        // A case without a tool is told apart by its name alone, so the names of token cases must
        // start with "token" and those of key cases must not.
        const bool forToken = c.tool == "vantry" || c.name.starts_with("token");
        EXPECT_EQ(forToken ? outcome([&] { return Credentials::authorization(c.manualToken); })
                           : outcome([&] { return Credentials::openRouterKey(); }),
                  c.expected);
    }
}

TEST_F(CredentialTools, AToolThatIsNotExecutableCountsAsMissing) {
    install("vantry");
    prints("vantry", token(claims("1900000300")));
    // Leaves read and write permission, so the file exists but cannot be run.
    fs::permissions(home_.path() / ".local" / "bin" / "vantry", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Credentials::authorization("manual"), "manual");
    EXPECT_EQ(runs("vantry"), 0);
}

TEST_F(CredentialTools, ACachedTokenIsUsedWhileMoreThanAMinuteIsLeft) {
    install("vantry");
    const std::string first = token(claims("1900000300"), "Zmlyc3Q");
    prints("vantry", first);
    EXPECT_EQ(Credentials::authorization(""), first);

    now_ = base + 239;  // 61 s left
    EXPECT_EQ(Credentials::authorization(""), first);
    EXPECT_EQ(runs("vantry"), 1);

    now_ = base + 240;  // 60 s left: a failed fetch leaves the cache as it was
    // An empty output with status 1 makes this fetch fail. The manual token does not hide that,
    // because the tool is installed.
    prints("vantry", "", 1);
    EXPECT_EQ(outcome([] { return Credentials::authorization("manual"); }), unavailableText("vantry"));
    // Turning the clock back makes the first token usable again, which shows that the failed fetch
    // did not erase it.
    now_ = base + 239;
    EXPECT_EQ(Credentials::authorization(""), first);

    now_ = base + 240;
    const std::string second = token(claims("1900000540"), "c2Vjb25k");
    prints("vantry", second);
    EXPECT_EQ(Credentials::authorization(""), second);
    // One run for the first token, one for the failed fetch and one for the second token; the two
    // cached answers add none.
    EXPECT_EQ(runs("vantry"), 3);
}

// The call must return at the limit and leave neither the tool nor its helper running. `exec`
// replaces the shell without changing its pid, so the pid written just before it is also that of
// the endless sleep.
TEST_F(CredentialTools, AToolThatNeverEndsIsKilledAtTheLimit) {
    // It also starts a helper that keeps the output open. Each pid file is
    // put in place whole, the tool's own last: once that is there, the tool
    // has reached the part that never ends.
    install("vantry",
            "sleep 1000 &\n"
            "echo $! > \"$HOME/helper.pid.new\" && mv \"$HOME/helper.pid.new\" \"$HOME/helper.pid\"\n"
            "echo $$ > \"$HOME/vantry.pid.new\" && mv \"$HOME/vantry.pid.new\" \"$HOME/vantry.pid\"\n"
            "exec sleep 1000");
    prints("vantry", token(claims("1900000300")));
    // A loaded machine may not even get the tool that far within the limit,
    // and such a run says nothing of a tool that never ends: the limit
    // doubles until a run has. Every run ends unavailable all the same.
    for (std::chrono::milliseconds limit = 200ms; !fs::exists(file("vantry.pid")); limit *= 2) {
        // The limit runs through 200 ms, 400 ms and so on up to 51.2 s, the last value below 60 s,
        // so at most nine runs happen before the test gives up.
        ASSERT_LT(limit, 60s) << "the tool never wrote its pid";
        Credentials::resetForTesting(Credentials::Configuration{
            .home = home_.path(), .temporaryDirectory = temporary(), .toolTimeLimit = limit, .now = [] {
                return platform::Date::fromUnix(base);
            }});
        EXPECT_EQ(outcome([] { return Credentials::authorization("manual"); }), unavailableText("vantry"));
    }

    const int tool = std::stoi(test::readFile(file("vantry.pid")));
    // Signal 0 delivers nothing and just reports whether the pid exists.
    EXPECT_NE(::kill(tool, 0), 0);  // killed and reaped: not even a zombie is left
    EXPECT_EQ(errno, ESRCH);
    // The helper is no child of this process: its pidfd becomes readable once
    // it has ended, whoever reaps it. The limit is a safety net.
    const int helper = std::stoi(test::readFile(file("helper.pid")));
    const int helperHandle = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
    if (helperHandle >= 0) {
        pollfd ended{.fd = helperHandle, .events = POLLIN, .revents = 0};
        // The result is 1 once the helper has ended and 0 if a minute passes first.
        EXPECT_EQ(::poll(&ended, 1, 60'000), 1) << "the helper still runs";
        ::close(helperHandle);
    } else {
        EXPECT_EQ(errno, ESRCH) << "the helper is gone already";
    }

    // The lock is free again: the next request runs the tool afresh. Taking
    // the lock to set a limit that a loaded machine's start of the tool fits
    // in would block if the killed run still held it.
    Credentials::resetForTesting(Credentials::Configuration{
        .home = home_.path(), .temporaryDirectory = temporary(), .toolTimeLimit = 30s, .now = [] {
            return platform::Date::fromUnix(base);
        }});
    // Replaces the endless script with one that prints and exits. The output file from the start
    // of the test is still in place.
    install("vantry");
    EXPECT_EQ(Credentials::authorization("manual"), token(claims("1900000300")));
}

TEST_F(CredentialTools, TwoCallersAtOnceRunTheToolOnce) {
    // The pause keeps the first run going while the second caller arrives.
    install("vantry", "sleep 0.3");
    const std::string issued = token(claims("1900000300"));
    prints("vantry", issued);
    std::vector<std::string> results(4);
    std::vector<std::thread> callers;
    // The vector has its full size before any thread starts, so the references stay valid and each
    // thread writes to its own element.
    for (auto& result : results) {
        callers.emplace_back([&result] { result = Credentials::authorization(""); });
    }
    for (auto& caller : callers) caller.join();
    for (const auto& result : results) EXPECT_EQ(result, issued);
    EXPECT_EQ(runs("vantry"), 1);
}

TEST_F(CredentialTools, TheTokenAndTheKeyAreNeverFetchedAtTheSameTime) {
    // Each tool holds a shared marker while it runs; a second tool finding it
    // fails, which would surface as `unavailable`.
    const std::string exclusive = "mkdir \"$HOME/running\" || exit 9\nsleep 0.2\nrmdir \"$HOME/running\"";
    install("vantry", exclusive);
    install("keyward", exclusive);
    const std::string issued = token(claims("1900000300"));
    prints("vantry", issued);
    prints("keyward", "sk-key");
    std::string gotToken;
    std::string gotKey;
    // `outcome` turns a credential error into text inside the thread; an exception leaving a
    // thread would end the whole test program.
    std::thread tokenCaller([&] { gotToken = outcome([] { return Credentials::authorization(""); }); });
    std::thread keyCaller([&] { gotKey = outcome([] { return Credentials::openRouterKey(); }); });
    tokenCaller.join();
    keyCaller.join();
    EXPECT_EQ(gotToken, "value " + issued);
    EXPECT_EQ(gotKey, "value sk-key");
}

TEST_F(CredentialTools, TheManualTokenPathNeitherRunsAToolNorWaitsForTheLock) {
    // The key tool blocks on a FIFO until the test lets it go, holding the lock.
    const fs::path gate = file("gate");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until someone opens it for writing. The marker file is
    // created just before that, so once it exists the key tool is known to be running.
    install("keyward", "touch \"$HOME/keyward.started\"\nread line < \"$HOME/gate\"");
    prints("keyward", "sk-key");
    std::atomic<bool> keyDone{false};
    std::thread keyCaller([&] {
        Credentials::openRouterKey();
        keyDone = true;
    });
    while (!fs::exists(file("keyward.started"))) std::this_thread::sleep_for(1ms);

    // From here to the join the checks must not leave the test early: destroying a thread that was
    // not joined ends the program.
    EXPECT_EQ(Credentials::authorization("manual token"), "manual token");
    EXPECT_FALSE(keyDone.load());  // returned while the key tool still held the lock
    EXPECT_EQ(runs("vantry"), 0);

    // Opening the gate for writing releases the script's `read`, after which it prints the key and
    // exits.
    test::writeFile(gate, "go\n");
    keyCaller.join();
    EXPECT_TRUE(keyDone.load());
}

TEST_F(CredentialTools, WhatTheToolsPrintTurnsUpNowhere) {
    const std::string signature = test::SecretCanary::make("sig", 40);
    const std::string key = test::SecretCanary::make("sk-or-v1-", 48);
    const std::string secretPayload = test::SecretCanary::make("payload", 40);
    const test::SecretCanary canary({signature, key, secretPayload});
    std::vector<std::string> descriptions;
    // Collects the messages of failed calls; successful calls add nothing.
    auto note = [&](auto call) {
        try {
            call();
        } catch (const std::exception& error) {
            descriptions.push_back(error.what());
        }
    };

    // Capturing starts before the first tool runs, so whatever the tools or the credentials class
    // write to either stream is included in the scan.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    install("vantry");
    install("keyward");
    const std::vector<std::string> tokens{
        token(claims("1900000300"), signature),            // accepted
        token(claims("1900009999"), signature),            // outside the window
        token(claims(secretPayload)),                      // not JSON
        token(claims("1900000300")) + signature + "\xff",  // not UTF-8
    };
    for (const auto& printed : tokens) {
        Credentials::resetForTesting(Credentials::configuration());
        prints("vantry", printed);
        note([] { Credentials::authorization(""); });
    }
    for (const std::string& printed : {key + "\n" + key, key + "\xff", key}) {
        Credentials::resetForTesting(Credentials::configuration());
        prints("keyward", printed);
        note([] { Credentials::openRouterKey(); });
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    // Three of the four tokens fail and two of the three keys do, which makes 5. Without this
    // check, a call that wrongly succeeded would leave its error text untested.
    EXPECT_EQ(descriptions.size(), 5u);
    std::vector<test::SecretCanary::Finding> findings;
    for (const auto& description : descriptions) {
        auto found = canary.scanText(description, "error description");
        findings.insert(findings.end(), found.begin(), found.end());
    }
    for (const auto& [text, place] :
         {std::pair{out, "standard output"}, std::pair{err, "standard error"}, std::pair{logged(), "log"}}) {
        auto found = canary.scanText(text, place);
        findings.insert(findings.end(), found.begin(), found.end());
    }
    // Looks for tool output left behind in files in the folder that the tools receive as TMPDIR.
    auto found = canary.scanFolder(temporary());
    findings.insert(findings.end(), found.begin(), found.end());
    EXPECT_TRUE(findings.empty()) << test::SecretCanary::describe(findings);
}

}  // namespace
}  // namespace sayloom
