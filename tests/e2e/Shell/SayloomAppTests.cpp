/*
 * Drives the built Sayloom program from outside and judges it by what a user or another program
 * could see. Key presses, tray clicks, notification actions and tool commands go in; badge
 * colours, log text, window titles, pasted text, uploads and files are read back. A fixture gives
 * a test its own desktop session, and its launch helper waits for the tray item, the IPC socket
 * and the microphone before any key is sent. The program works at its own pace, so conditions are
 * mostly handed to the session's waitFor and checked again until they hold. The first-launch test
 * builds its session itself, because it must start with onboarding still to do.
 */
#include <gtest/gtest.h>

#include <QColor>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "Base/Paths.hpp"
#include "Base/PipeIO.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/GlobalHotkeys.hpp"
#include "DesktopSession.hpp"
#include "PeerRequirement.hpp"
#include "SessionTest.hpp"

// The real Sayloom program on a private desktop: an X server, a session bus
// with a tray host and a notification server, a sound server whose
// microphone speaks, and the cloud API on a loopback.

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopSession;

// The takes are spoken as "Dictated by say loom.", so finding this text shows that the replacement
// rules ran on the transcript. The password prompt test expects the spoken form instead, because
// there the raw transcript is copied.
constexpr const char* shellDictatedText = "Dictated by Sayloom.";

// Searches the whole log of the session for a piece of text, so a match from an earlier step
// counts too. Where a repeated event must be told from its first occurrence, use logCount.
bool shellLogHas(DesktopSession& session, const std::string& line) {
    return sessionLog(session).find(line) != std::string::npos;
}

// The running Sayloom has set up every component once its IPC socket exists
// (the server starts after the tray item and the hotkeys).
bool shellWaitForComponents(DesktopSession& session) {
    // Both halves matter to the callers: several tests dereference trayItem() right after
    // launching, which needs an item to be there. A session whose tray takes no item would wait
    // here until the timeout.
    return session.waitFor([&] { return fs::exists(session.appSupportFolder() / "ipc.sock") && session.trayItem(); });
}

// Takes one look at the tray icon and names its badge colour. A missing item or icon comes back as
// a word of its own, different from "none", the name for an icon without a badge, so that a
// vanished tray item cannot pass for an idle program.
std::string shellBadge(DesktopSession& session) {
    const auto item = session.trayItem();
    if (!item) {
        return "no item";
    }
    const auto picture = session.trayClient(*item).iconPixmap();
    if (!picture) {
        return "no icon";
    }
    return test::colourName(test::badgeColour(picture->image));
}

// The badge colours in the order seen, each change once.
struct ShellBadgeTrail {
    // Neighbouring entries differ: samples of none, none, red, red, green leave none, red, green.
    // A colour that returns later is entered again.
    std::vector<std::string> colours;
    // Call this inside the wait conditions. The trail knows just the moments it was sampled, so a
    // badge that comes and goes between two calls leaves no entry.
    void sample(DesktopSession& session) {
        const auto colour = shellBadge(session);
        if (colours.empty() || colours.back() != colour) {
            colours.push_back(colour);
        }
    }
};

// The command-line tool against the running application.
std::optional<nlohmann::json> shellTool(DesktopSession& session, const std::vector<std::string>& arguments) {
    // A failed command and output that is not JSON both end as nullopt, so callers have one thing
    // to assert. Parsing runs with exceptions off and yields a discarded value for bad input,
    // which would otherwise throw through the test body.
    auto output = sessionRun(session, DesktopSession::builtProgram("sayloom-cli").string(), arguments);
    if (!output) {
        return std::nullopt;
    }
    auto json = nlohmann::json::parse(*output, nullptr, false);
    if (json.is_discarded()) {
        return std::nullopt;
    }
    return json;
}

// GoogleTest makes a new fixture object for each test, so the log, preferences, dictionary and
// recordings of one test are not seen by the next. Counts such as "one upload" or "one rule" rest
// on that.
class SayloomAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = std::make_unique<DesktopSession>();
        if (!session_->running()) {
            SAYLOOM_PEER_MISSING() << session_->failure();
        }
    }
    // The test body has returned by now, so its local handles on the program and on text windows
    // are released before the desktop they ran on is taken down.
    void TearDown() override { session_.reset(); }

    // Started, every component set up and the microphone ready for a take.
    std::shared_ptr<platform::ChildProcess> launchSayloom() {
        auto app = session_->launch("Sayloom");
        // EXPECT, not ASSERT: an ASSERT macro returns without a value, which does not compile in a
        // function that returns the process. After a failure here the test body therefore goes on,
        // with the log already printed.
        EXPECT_TRUE(shellWaitForComponents(*session_)) << sessionLog(*session_);
        EXPECT_TRUE(session_->waitFor([&] { return shellLogHas(*session_, "Microphone access granted"); }))
            << sessionLog(*session_);
        return app;
    }

    // Looks once and does not wait, so wrap it in waitFor when the window is still to come. The
    // title lands in a regular expression anchored at both ends: "Settings" does not match a
    // longer title, and characters special to a pattern would need escaping.
    bool windowShown(const std::string& title) {
        const auto found =
            sessionRun(*session_, "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
        return found && !found->empty();
    }

    // Focuses the shown window with this title and presses Return in it.
    void answerWithReturn(const std::string& title) {
        // A failed ASSERT leaves this helper and not the calling test, which is why callers go on
        // to wait for the effect of the key press rather than rely on the call itself.
        const auto found =
            sessionRun(*session_, "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
        ASSERT_TRUE(found && !found->empty()) << title;
        // xdotool prints one window id per line; the first is taken. Without a line break, find
        // gives npos and substr keeps the whole output.
        const auto id = found->substr(0, found->find('\n'));
        // With --sync the command returns once the focus has moved, so the Return that follows
        // goes to this window and not to the one focused before.
        ASSERT_TRUE(sessionRun(*session_, "/usr/bin/xdotool", {"windowfocus", "--sync", id}));
        press("Return");
    }

    // Counts occurrences that do not overlap, resuming behind each match. The text must not be
    // empty: an empty string matches at the same position again and the loop would not end.
    std::size_t logCount(const std::string& line) {
        const auto log = sessionLog(*session_);
        std::size_t count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) {
            ++count;
        }
        return count;
    }

    // --clearmodifiers lifts modifiers that are held down while the keys are sent, so a chord such
    // as alt+v arrives with just its own modifier.
    void press(const std::string& keys) {
        ASSERT_TRUE(sessionRun(*session_, "/usr/bin/xdotool", {"key", "--clearmodifiers", keys}));
    }

    // Lists the streams now recording from the sound server; an empty string means that there are
    // none. A failed pactl run gives a text instead, so it cannot satisfy a check for an empty
    // list.
    std::string sourceOutputs() {
        return sessionRun(*session_, "/usr/bin/pactl", {"list", "short", "source-outputs"}).value_or("pactl failed");
    }

    // Set before the test body and reset after it, so the helpers dereference it without a check.
    // They must not be called outside that span.
    std::unique_ptr<DesktopSession> session_;
};

// One whole take: the first Alt+V starts recording, the second stops it and sends it off, and the
// text comes back into the window that has the focus. The badge trail is sampled inside the wait
// conditions, so the changes are collected while the test waits for something else.
TEST_F(SayloomAppTest, OneHotkeyDictationLandsInTheFocusedWindowAndTheClipboard) {
    auto window = session_->openTextWindow();
    ASSERT_TRUE(window->failure().empty()) << window->failure();
    auto app = launchSayloom();

    // The first sample is taken before the press: on a loaded machine the
    // badge may already be red when the first wait looks.
    ShellBadgeTrail trail;
    trail.sample(*session_);
    ASSERT_EQ(trail.colours, std::vector<std::string>{"none"});
    press("alt+v");
    ASSERT_TRUE(session_->waitFor([&] {
        trail.sample(*session_);
        return trail.colours.back() == "red";
    })) << sessionLog(*session_);
    ASSERT_TRUE(session_->speak("Dictated by say loom."));
    press("alt+v");
    ASSERT_TRUE(session_->waitFor([&] {
        trail.sample(*session_);
        // The inner wait is kept to 50 ms so that control returns to the outer condition often and
        // the badge is sampled again. A long wait here would miss the short success badge.
        return window->waitForText(shellDictatedText, 50ms, DesktopSession::pump);
    })) << "text: "
        << window->text() << "\n"
        << sessionLog(*session_);
    ASSERT_TRUE(session_->waitFor([&] {
        trail.sample(*session_);
        return trail.colours.back() == "none";
    }));

    EXPECT_EQ(window->text(), shellDictatedText);
    EXPECT_EQ(session_->clipboardText(), shellDictatedText);
    ASSERT_EQ(session_->transcriptionRequests().size(), 1u);
    // The success badge shows before it clears; the processing one may pass
    // between two samples when the loopback answers at once.
    auto seen = trail.colours;
    // Drops the processing badge wherever it was caught, so both outcomes compare equal: none,
    // red, orange, green, none becomes none, red, green, none, the same as a trail that missed the
    // orange.
    seen.erase(std::remove(seen.begin(), seen.end(), "orange"), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"none", "red", "green", "none"}));
    // The program used the token for its upload; it must not have written it to the log while
    // doing so.
    EXPECT_FALSE(shellLogHas(*session_, session_->accessToken()));
}

TEST_F(SayloomAppTest, QuitBySignalDuringATakeEndsPromptlyAndLeavesNoMicrophoneHeld) {
    auto app = launchSayloom();
    press("alt+v");
    ASSERT_TRUE(session_->waitFor([&] { return shellBadge(*session_) == "red"; })) << sessionLog(*session_);
    // Shows that a stream was open before the quit. Without this, the empty list at the end would
    // say nothing about the microphone having been released.
    ASSERT_NE(sourceOutputs(), "");
    app->terminate();
    const auto exit = app->waitForExit(std::chrono::seconds(20));
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->succeeded()) << exit->description();
    // A quit can end with success and still have given up waiting for the microphone; the absence
    // of this line rules that out.
    EXPECT_FALSE(shellLogHas(*session_, "Microphone release timed out"));
    EXPECT_EQ(sourceOutputs(), "");
}

TEST_F(SayloomAppTest, TheTrayMenuListsItsItemsAndQuitsFromIt) {
    auto app = launchSayloom();
    auto client = session_->trayClient(*session_->trayItem());
    const auto menu = client.menu();
    ASSERT_TRUE(menu.has_value());
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& entry : *menu) {
        if (entry.visible) {
            // A literal "&" travels as the mnemonic mark before it.
            auto label = entry.label;
            // The label "Dictionary _& Replacements…" becomes "Dictionary & Replacements…", the
            // text the user reads.
            label.replace(QStringLiteral("_&"), QStringLiteral("&"));
            seen.emplace_back(entry.isSeparator() ? "---" : label.toStdString(), entry.enabled);
        }
    }
    // Asserted before the entries are read by index. The visible entries 1 and 6 are not compared
    // below; the others are checked by text and by whether they can be chosen.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_TRUE(seen.at(0).first.starts_with("Sayloom "));
    EXPECT_FALSE(seen.at(0).second);
    EXPECT_EQ(seen.at(2), std::make_pair(std::string("Dictionary & Replacements…"), true));
    EXPECT_EQ(seen.at(3), std::make_pair(std::string("Settings…"), true));
    EXPECT_EQ(seen.at(4), std::make_pair(std::string("Re-transcribe Recording"), true));
    EXPECT_EQ(seen.at(5), std::make_pair(std::string("History…"), true));
    EXPECT_EQ(seen.at(7), std::make_pair(std::string("Quit Sayloom"), true));

    // Searches the menu as received and not the copied list, because the click needs the entry's
    // id. The iterator points into menu, which has to stay unchanged until the click.
    const auto quit = std::find_if(menu->begin(), menu->end(),
                                   [](const auto& entry) { return entry.label == QStringLiteral("Quit Sayloom"); });
    ASSERT_NE(quit, menu->end());
    ASSERT_TRUE(client.click(quit->id));
    const auto exit = app->waitForExit(std::chrono::seconds(20));
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->succeeded()) << exit->description();
}

// Starts the program again with a link while the first instance runs. The second process must end
// by itself with success, and the effect must show in the session of the first.
TEST_F(SayloomAppTest, LinksFromASecondStartReachTheRunningInstance) {
    auto app = launchSayloom();
    struct ShellLinkRow {
        std::string link;
        std::string logged;
        bool opensSettings;
    };
    const std::vector<ShellLinkRow> rows = {
        {"sayloom://open/history", "Handling deep link: sayloom://open/history", false},
        {"SAYLOOM://Settings/x", "Handling deep link: sayloom://settings/x", true},
        // A link from another program cannot write a line of its own into the log.
        {"sayloom://settings/x\n2026-12-17 00:00:00.000 [ERROR] [Fake.cpp:1] forged: \x1b[31m", "forged", true},
    };
    for (const auto& row : rows) {
        auto second = session_->launch("Sayloom", {.arguments = {row.link}});
        const auto exit = second->waitForExit(std::chrono::seconds(20));
        ASSERT_TRUE(exit.has_value()) << row.link;
        EXPECT_TRUE(exit->succeeded()) << row.link << ": " << exit->description();
        EXPECT_TRUE(session_->waitFor([&] { return shellLogHas(*session_, row.logged); })) << row.link;
        // The window is mapped a moment after the link's line is logged.
        const auto settingsShown = [&] {
            const auto found =
                sessionRun(*session_, "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Settings$"});
            return found.has_value() && !found->empty();
        };
        if (row.opensSettings) {
            EXPECT_TRUE(session_->waitFor(settingsShown)) << row.link;
        } else {
            EXPECT_FALSE(settingsShown()) << row.link;
        }
    }
    // The leading line break is the point of the search: the forged time stamp may appear inside
    // the logged link, but not at the start of a line, where it would read as an entry of its own.
    EXPECT_EQ(sessionLog(*session_).find("\n2026-12-17 00:00:00.000"), std::string::npos) << sessionLog(*session_);
    EXPECT_EQ(app->exitStatus(), std::nullopt) << "the first instance runs on";
}

TEST_F(SayloomAppTest, TheSelfTestPrintsOnlyItsReportAndFails) {
    auto app = session_->launch("Sayloom", {.arguments = {"--smoke-test-local"}, .pipeOutput = true});
    auto output = app->takeStandardOutput();
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    // Reads until the program closes its output, and before waiting for the exit: a report larger
    // than the pipe holds would otherwise block the program in its write while the test waits for
    // it to end.
    while ((count = ::read(output.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    const auto exit = app->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 1) << exit->description();
    // The entire output is parsed as one JSON document, so a stray log line or greeting on
    // standard output makes this fail.
    const auto report = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << text;
    // The default is true, so a report that lacks "success" fails the check as well as one that
    // claims success.
    EXPECT_EQ(report.value("success", true), false);
    // The self-test must stay apart from the normal start; this line in the log would mean that
    // the application itself had come up.
    EXPECT_FALSE(shellLogHas(*session_, "Application did finish launching")) << sessionLog(*session_);
}

TEST_F(SayloomAppTest, TheToolTalksToTheRunningApplication) {
    auto app = launchSayloom();
    const auto status = shellTool(*session_, {"status", "--json"});
    ASSERT_TRUE(status.has_value());
    // Searches the serialised answer for the quoted key, which finds an error at any depth of the
    // object.
    EXPECT_EQ(status->dump().find("\"error\""), std::string::npos) << status->dump();

    ASSERT_TRUE(sessionRun(*session_, DesktopSession::builtProgram("sayloom-cli").string(),
                           {"config", "set", "agentPolicy", "ask"}));
    const auto policy =
        sessionRun(*session_, DesktopSession::builtProgram("sayloom-cli").string(), {"config", "get", "agentPolicy"});
    ASSERT_TRUE(policy.has_value());
    EXPECT_NE(policy->find("ask"), std::string::npos) << *policy;

    // A proposal under "ask" is announced, and the server's approval applies it.
    ASSERT_TRUE(sessionRun(*session_, DesktopSession::builtProgram("sayloom-cli").string(),
                           {"replacements", "propose", "--match", "kubernetes", "--replacement", "Kubernetes",
                            "--source", "claude-code"}));
    ASSERT_TRUE(session_->waitFor([&] { return !session_->notifications().notifications.empty(); }));
    const auto notice = session_->notifications().notifications.front();
    EXPECT_EQ(notice.summary.toStdString(), "Sayloom · Claude Code suggested a fix");
    EXPECT_NE(notice.body.toStdString().find("→"), std::string::npos);
    EXPECT_TRUE(notice.actions.contains(QStringLiteral("APPROVE_RULE")));
    auto client = session_->trayClient(*session_->trayItem());
    // The menu is fetched anew for each try, since the count changes after the notification is
    // sent. The size is checked first because at(2) throws on a shorter menu, and the label is
    // compared in its raw form, with the mnemonic mark before "&".
    EXPECT_TRUE(session_->waitFor([&] {
        const auto menu = client.menu();
        return menu && menu->size() > 2 &&
               menu->at(2).label.startsWith(QStringLiteral("Dictionary _& Replacements (1 new)"));
    })) << "the menu counts the waiting proposal";
    session_->notifications().invokeAction(notice.id, QStringLiteral("APPROVE_RULE"));
    // Reads the dictionary file itself, so the approval must have reached the disk. The pattern
    // includes the space before the colon and therefore depends on how the file is formatted.
    EXPECT_TRUE(session_->waitFor([&] {
        auto bytes = platform::readRegularFile(session_->dictionaryFile());
        auto* text = std::get_if<std::string>(&bytes);
        return text && text->find("\"Kubernetes\"") != std::string::npos &&
               text->find("\"approvedBy\" : \"user\"") != std::string::npos;
    })) << "dictionary after approval";
}

TEST_F(SayloomAppTest, ACloudFailureShowsTheErrorAlertWhoseReturnOpensSettings) {
    auto app = launchSayloom();
    // Set before the take, so that its upload meets the 500 reply.
    session_->setCloudReply(DesktopSession::cloudErrorReply(500, "The service is down", false));
    press("alt+v");
    ASSERT_TRUE(session_->waitFor([&] { return shellBadge(*session_) == "red"; })) << sessionLog(*session_);
    ASSERT_TRUE(session_->speak("Dictated by say loom."));
    press("alt+v");
    ASSERT_TRUE(session_->waitFor([&] { return windowShown("Transcription Failed"); })) << sessionLog(*session_);
    // Red marks a recording as well as an error. The alert is already shown at this point and the
    // take has been stopped, which tells the two apart.
    EXPECT_EQ(shellBadge(*session_), "red") << "the error badge shows while the alert does";
    answerWithReturn("Transcription Failed");
    EXPECT_TRUE(session_->waitFor([&] { return windowShown("Settings"); })) << sessionLog(*session_);
}

TEST_F(SayloomAppTest, ASilentTakeTellsThatNoSpeechWasDetected) {
    auto app = launchSayloom();
    press("alt+v");
    ASSERT_TRUE(session_->waitFor([&] { return shellBadge(*session_) == "red"; })) << sessionLog(*session_);
    session_->playSilence(1500ms);
    press("alt+v");
    EXPECT_TRUE(session_->waitFor([&] { return windowShown("No speech detected"); })) << sessionLog(*session_);
    EXPECT_TRUE(shellLogHas(*session_, DesktopSession::microphoneDescription)) << sessionLog(*session_);
    // The silent take is turned away before any upload: the cloud saw no request at all.
    EXPECT_TRUE(session_->transcriptionRequests().empty());
}

// One xdotool call holds the chord, sleeps and lets go, so no second process start falls inside
// the hold. With auto-repeat counted as presses, the take would be stopped and started again, and
// the count below would exceed one.
TEST_F(SayloomAppTest, AHeldChordTogglesOnceAndNumLockDoesNotHideIt) {
    auto app = launchSayloom();
    // Held for 1.5 s the server repeats the press; one take starts.
    ASSERT_TRUE(sessionRun(*session_, "/usr/bin/xdotool",
                           {"keydown", "--clearmodifiers", "alt+v", "sleep", "1.5", "keyup", "alt+v"}));
    ASSERT_TRUE(session_->waitFor([&] { return shellLogHas(*session_, "Recording started successfully"); }));
    EXPECT_EQ(logCount("Record hotkey triggered"), 1u) << sessionLog(*session_);
    EXPECT_EQ(shellBadge(*session_), "red");

    // To the X server Num Lock is a modifier of its own, so a grab for Alt alone does not match
    // while it is on. The count rising from 1 to 2 shows that the chord is recognised in that
    // state too.
    ASSERT_TRUE(sessionRun(*session_, "/usr/bin/xdotool", {"key", "Num_Lock"}));
    press("alt+v");
    EXPECT_TRUE(session_->waitFor([&] { return logCount("Record hotkey triggered") == 2; })) << sessionLog(*session_);
    // Toggles the lock back, leaving the keyboard as it was found.
    ASSERT_TRUE(sessionRun(*session_, "/usr/bin/xdotool", {"key", "Num_Lock"}));
}

TEST_F(SayloomAppTest, TheToolReprocessesTheNewestRecording) {
    auto window = session_->openTextWindow();
    auto app = launchSayloom();
    press("alt+v");
    ASSERT_TRUE(session_->waitFor([&] { return shellBadge(*session_) == "red"; })) << sessionLog(*session_);
    ASSERT_TRUE(session_->speak("Dictated by say loom."));
    press("alt+v");
    // The first upload must be counted before the tool asks for another, so that the count of 2
    // below can come from the reprocessing alone.
    ASSERT_TRUE(session_->waitFor([&] { return session_->transcriptionRequests().size() == 1; }));

    const auto answer = shellTool(*session_, {"reprocess", "--json"});
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->dump().find("started"), std::string::npos) << answer->dump();
    EXPECT_TRUE(session_->waitFor([&] { return session_->transcriptionRequests().size() == 2; }))
        << sessionLog(*session_);

    const auto missing = sessionRun(*session_, DesktopSession::builtProgram("sayloom-cli").string(),
                                    {"reprocess", "--target", "/nonexistent/recording.m4a", "--json"});
    EXPECT_FALSE(missing.has_value()) << "a missing recording fails the command";
}

// Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here. A
// program that opened it would hang, so the test refuses it by two routes and then starts a take
// to show that the program still responds.
TEST_F(SayloomAppTest, AFifoHandedToReprocessIsRefusedAndTheHotkeyStillWorks) {
    auto app = launchSayloom();
    // Named as a take of now, so that no clean-up of old takes removes it.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto fifo = session_->appSupportFolder() / "Recordings" / ("recording_" + std::to_string(now) + ".m4a");
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // By its path and as the newest "recording": refused, nothing opened.
    for (const auto& target : {fifo.string(), std::string("last")}) {
        const auto answer = sessionRun(*session_, DesktopSession::builtProgram("sayloom-cli").string(),
                                       {"reprocess", "--target", target, "--json"});
        EXPECT_FALSE(answer.has_value()) << target << ": " << answer.value_or("");
    }
    press("alt+v");
    EXPECT_TRUE(session_->waitFor([&] { return shellLogHas(*session_, "Recording started successfully"); }))
        << sessionLog(*session_);
    EXPECT_EQ(app->exitStatus(), std::nullopt);
}

TEST_F(SayloomAppTest, TheReprocessSubmenuListsTheNewestEightAndReTranscribesOne) {
    const auto recordings = session_->appSupportFolder() / "Recordings";
    fs::create_directories(recordings);
    // Makes ten files, ending in 1700000000 to 1700000009. With eight listed, newest first, the
    // two oldest drop out and entry 0 is recording_1700000009.m4a, the name the log checks expect.
    for (long seconds = 1700000000; seconds < 1700000010; ++seconds) {
        // Any regular file with content serves here, as the test follows the choice to the start
        // of reprocessing and does not look at a transcript.
        fs::copy_file(DesktopSession::builtProgram("Sayloom"),
                      recordings / ("recording_" + std::to_string(seconds) + ".m4a"));
    }
    auto app = launchSayloom();
    auto client = session_->trayClient(*session_->trayItem());
    auto menu = client.menu();
    ASSERT_TRUE(menu.has_value());
    const auto isSubmenu = [](const test::TrayMenuEntry& entry) {
        return entry.label == QStringLiteral("Re-transcribe Recording");
    };
    const auto submenu = std::find_if(menu->begin(), menu->end(), isSubmenu);
    ASSERT_NE(submenu, menu->end());
    // Announces that the submenu is about to open, upon which the program fills it. The menu is
    // then fetched again, and the entry searched again, because assigning the new menu invalidates
    // the old iterator.
    ASSERT_TRUE(client.aboutToShow(submenu->id));
    menu = client.menu();
    ASSERT_TRUE(menu.has_value());
    const auto filled = std::find_if(menu->begin(), menu->end(), isSubmenu);
    ASSERT_NE(filled, menu->end());
    const auto& entries = filled->children;
    // Eight recordings and three fixed entries: the separator at index 8, "Choose File…" at 9 and
    // one more at 10.
    ASSERT_EQ(entries.size(), 8u + 3u);
    EXPECT_TRUE(entries.at(8).isSeparator());
    EXPECT_EQ(entries.at(9).label.toStdString(), "Choose File…");
    ASSERT_TRUE(client.click(entries.at(0).id));
    EXPECT_TRUE(session_->waitFor([&] {
        return shellLogHas(*session_, "Reprocess recording picked from menu: recording_1700000009.m4a");
    })) << sessionLog(*session_);
    EXPECT_TRUE(session_->waitFor([&] {
        return shellLogHas(*session_, "Reprocessing recording: recording_1700000009.m4a");
    })) << sessionLog(*session_);
}

TEST_F(SayloomAppTest, APreferencesValueNestedTwoHundredThousandDeepDoesNotStopTheStart) {
    // 400 KB of nesting: copying it recursed past the stack at every start.
    test::writeFile(session_->preferencesFile(),
                    R"({"hotkey":)" + std::string(200000, '[') + std::string(200000, ']') + "}");
    auto app = session_->launch("Sayloom");
    EXPECT_TRUE(session_->waitFor([&] { return shellLogHas(*session_, "Application did finish launching"); }))
        << sessionLog(*session_);
    EXPECT_TRUE(shellLogHas(*session_, "is no JSON object; its preferences read as empty")) << sessionLog(*session_);
    EXPECT_EQ(app->exitStatus(), std::nullopt);
}

TEST_F(SayloomAppTest, UnderAutoApplyTheUndoActionRemovesTheAppliedRule) {
    // The running settings store reads the policy at start, so it is stored
    // before the launch.
    platform::UserDefaults(platform::UserDefaults::applicationDomain,
                           platform::Paths::from(session_->home().environment()))
        .set("agentTrustPolicy", std::string("auto-apply"));
    auto app = launchSayloom();
    const auto policy = shellTool(*session_, {"config", "get", "agentPolicy", "--json"});
    ASSERT_TRUE(policy.has_value());
    EXPECT_NE(policy->dump().find("auto-apply"), std::string::npos) << policy->dump();

    // The ids of the rules in the dictionary file, in file order.
    auto ruleIDs = [&] {
        std::vector<std::string> ids;
        auto bytes = platform::readRegularFile(session_->dictionaryFile());
        auto* text = std::get_if<std::string>(&bytes);
        if (!text) return ids;
        auto json = nlohmann::json::parse(*text, nullptr, false);
        if (json.is_discarded() || !json.contains("replacements")) return ids;
        for (const auto& rule : json["replacements"]) ids.push_back(rule.value("id", ""));
        return ids;
    };
    const auto before = ruleIDs();
    ASSERT_EQ(before.size(), 1u);

    const auto proposed = shellTool(*session_, {"replacements", "propose", "--match", "kubernetes", "--replacement",
                                                "Kubernetes", "--source", "claude-code", "--json"});
    ASSERT_TRUE(proposed.has_value());
    ASSERT_EQ(proposed->value("status", ""), "applied") << proposed->dump();
    const auto applied = (*proposed)["rule"].value("id", "");
    // The new rule must stand behind the existing one, so the comparison covers order as well as
    // content.
    EXPECT_EQ(ruleIDs(), (std::vector<std::string>{before.front(), applied}));

    ASSERT_TRUE(session_->waitFor([&] { return !session_->notifications().notifications.empty(); }));
    const auto notice = session_->notifications().notifications.front();
    EXPECT_EQ(notice.summary.toStdString(), "Sayloom · Rule added by Claude Code");
    EXPECT_EQ(notice.body.toStdString(), "\"kubernetes\" → \"Kubernetes\"");
    EXPECT_EQ(notice.actions.value(0), QStringLiteral("UNDO_RULE"));
    EXPECT_FALSE(notice.actions.contains(QStringLiteral("APPROVE_RULE")));

    // Only the applied rule goes; the fixture's own rule stays.
    session_->notifications().invokeAction(notice.id, QStringLiteral("UNDO_RULE"));
    // The file must be back to the same ids in the same order, which fails if the undo removes the
    // wrong rule or both.
    EXPECT_TRUE(session_->waitFor([&] { return ruleIDs() == before; })) << sessionLog(*session_);
}

TEST_F(SayloomAppTest, ALinkGivenToTheFirstStartIsRoutedAfterLaunch) {
    auto app = session_->launch("Sayloom", {.arguments = {"sayloom://open/settings"}});
    EXPECT_TRUE(shellWaitForComponents(*session_)) << sessionLog(*session_);
    EXPECT_TRUE(session_->waitFor([&] { return windowShown("Settings"); })) << sessionLog(*session_);
    const auto log = sessionLog(*session_);
    // Compares positions in the log: a smaller offset was written earlier. The link must wait
    // until the components it acts on are being set up.
    EXPECT_LT(log.find("Setting up components"), log.find("Handling deep link: sayloom://open/settings"));
    // The window carries the application's icon for the window manager and
    // docks to show, from 16 pixels to 128 (Qt hands the X server none larger).
    const auto found = sessionRun(*session_, "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Settings$"});
    ASSERT_TRUE(found.has_value() && !found->empty());
    const auto icon =
        sessionRun(*session_, "/usr/bin/xprop", {"-id", found->substr(0, found->find('\n')), "_NET_WM_ICON"});
    ASSERT_TRUE(icon.has_value());
    EXPECT_NE(icon->find("Icon (16 x 16)"), std::string::npos) << icon->substr(0, 200);
    EXPECT_NE(icon->find("Icon (128 x 128)"), std::string::npos) << icon->substr(0, 200);
}

TEST_F(SayloomAppTest, SetupLocalThroughTheToolPicksTheNamedModel) {
    auto app = launchSayloom();
    // The model is named in capitals while the preferences are expected to hold whisper-base, so
    // the name is matched regardless of case.
    const auto setup = shellTool(*session_, {"setup", "local", "--model", "BASE", "--json"});
    ASSERT_TRUE(setup.has_value());
    EXPECT_NE(setup->dump().find("started"), std::string::npos) << setup->dump();
    EXPECT_TRUE(session_->waitFor([&] {
        auto bytes = platform::readRegularFile(session_->preferencesFile());
        auto* text = std::get_if<std::string>(&bytes);
        return text && text->find("whisper-base") != std::string::npos;
    }));
}

TEST_F(SayloomAppTest, LiveDictationPastesEachChunkWithOneSpaceAndDropsOnesAfterTheStop) {
    auto window = session_->openTextWindow();
    ASSERT_TRUE(window->failure().empty()) << window->failure();
    auto app = launchSayloom();
    // A speaker's pace: chunks are cut by the clock, after a pause.
    const auto speakAndPause = [&] {
        // With realTime set, speech and silence take as long as they would from a person. Played
        // faster, the pause might not be long enough by the clock for the chunk to be cut.
        if (!session_->speak("Dictated by say loom.", {.realTime = true})) {
            return false;
        }
        session_->playSilence(1500ms, {.realTime = true});
        return true;
    };
    const auto waitForWindowText = [&](const std::string& text) {
        return session_->waitFor([&] { return window->waitForText(text, 50ms, DesktopSession::pump); });
    };

    session_->setTranscript("First part.");
    press("alt+l");
    ASSERT_TRUE(session_->waitFor([&] { return shellBadge(*session_) == "purple"; })) << sessionLog(*session_);
    ASSERT_TRUE(speakAndPause());
    // The trailing space belongs to the pasted chunk. It is what separates "First part." from the
    // next chunk without either run knowing about the other.
    ASSERT_TRUE(waitForWindowText("First part. ")) << "text: " << window->text() << "\n" << sessionLog(*session_);

    // A chunk still being transcribed when the live hotkey ends the run.
    session_->holdTranscriptions();
    session_->setTranscript("Too late.");
    const auto uploads = session_->transcriptionRequests().size();
    ASSERT_TRUE(speakAndPause());
    ASSERT_TRUE(session_->waitFor([&] { return session_->heldTranscriptions() > 0; })) << sessionLog(*session_);
    press("alt+l");
    ASSERT_TRUE(session_->waitFor([&] { return shellBadge(*session_) == "none"; })) << sessionLog(*session_);
    session_->releaseTranscriptions();
    ASSERT_TRUE(session_->waitFor([&] { return session_->heldTranscriptions() == 0; }));
    // Confirms that the late chunk really was uploaded; otherwise its absence from the window
    // would prove nothing.
    EXPECT_GT(session_->transcriptionRequests().size(), uploads);

    // The next run pastes its own chunks after the first run's, and nothing
    // of the one that was stopped.
    session_->setTranscript("Second part.");
    press("alt+l");
    ASSERT_TRUE(session_->waitFor([&] { return shellBadge(*session_) == "purple"; })) << sessionLog(*session_);
    ASSERT_TRUE(speakAndPause());
    ASSERT_TRUE(waitForWindowText("First part. Second part. ")) << "text: " << window->text() << "\n"
                                                                << sessionLog(*session_);
    // The clipboard holds the last chunk alone, while the window has gathered both.
    EXPECT_EQ(session_->clipboardText(), "Second part. ");
    EXPECT_FALSE(shellLogHas(*session_, "Too late."));
}

// Another program on the desktop tries to take the record chord (Alt+V):
// nothing while nobody holds it (given back at once), else why not.
std::optional<platform::HotkeyGrabFailure> shellGrabRecordChord(DesktopSession& session) {
    // The kernel's key code for V. X key codes are 8 higher, so the same key is 55 to the X
    // server.
    constexpr std::uint32_t shellEvdevV = 47;
    // Opens a connection of its own, since the X server decides about grabs by client: a second
    // client asking for a chord that is already held is refused. If the connection fails,
    // displayRefused is returned, which equals neither result the tests expect.
    auto other = platform::GlobalHotkeys::open(session.display().name(), [](std::uint32_t) {});
    if (!other) {
        return platform::HotkeyGrabFailure::displayRefused;
    }
    const auto failure = other->grab(1, {.evdevCode = shellEvdevV, .modifiers = {platform::KeyModifier::alt}});
    // Must follow at once, or the probe itself would keep Sayloom from registering the chord.
    other->ungrab(1);
    return failure;
}

// Not a fixture test, as the session has to be created with onboarding still undone. It walks the
// pages by keyboard, dictates into the live test's field, and checks at each stage that the tray
// item and socket have not yet appeared; they come once onboarding is completed.
TEST(SayloomFirstLaunchTest, OnboardingComesFirstAndItsLiveTestDictatesBeforeTheTrayItemShows) {
    DesktopSession session({.onboardingDone = false});
    if (!session.running()) {
        SAYLOOM_PEER_MISSING() << session.failure();
    }
    auto app = session.launch("Sayloom");
    ASSERT_TRUE(session.waitFor([&] { return shellLogHas(session, "Showing onboarding window"); }));
    std::optional<std::string> window;
    ASSERT_TRUE(session.waitFor([&] {
        // The result is kept outside the condition because the window id is needed after the wait,
        // to give that window the focus.
        window = sessionRun(session, "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Welcome to Sayloom$"});
        return window && !window->empty();
    }));
    const auto id = window->substr(0, window->find('\n'));
    ASSERT_TRUE(sessionRun(session, "/usr/bin/xdotool", {"windowfocus", "--sync", id}));
    const auto key = [&](const std::vector<std::string>& keys) {
        auto arguments = keys;
        arguments.insert(arguments.begin(), "key");
        return sessionRun(session, "/usr/bin/xdotool", arguments).has_value();
    };

    // Welcome, engine (the cloud is taken), its setup, permissions: Return
    // presses the primary button of each. Before each press nothing of the
    // running application exists yet.
    for (int press = 0; press < 4; ++press) {
        SCOPED_TRACE(press);
        EXPECT_FALSE(session.trayItem().has_value());
        EXPECT_FALSE(fs::exists(session.appSupportFolder() / "ipc.sock"));
        EXPECT_EQ(shellGrabRecordChord(session), std::nullopt) << "nobody holds Alt+V yet";
        ASSERT_TRUE(key({"Return"}));
    }

    // The live test says "press Alt+V and speak": its hotkey is ours once its
    // field has taken the focus by itself, and a take dictates there. The
    // wait reads the log: a probe grab of the chord while Sayloom grabs it
    // would take it from under Sayloom.
    ASSERT_TRUE(session.waitFor([&] {
        return shellLogHas(session, "Hotkey registered successfully for action: recordToggle");
    })) << sessionLog(session);
    EXPECT_EQ(shellGrabRecordChord(session), platform::HotkeyGrabFailure::takenByAnotherClient);
    // The recorder is made once the microphone answered.
    ASSERT_TRUE(session.waitFor([&] { return shellLogHas(session, "AudioRecorder initialized"); }))
        << sessionLog(session);
    ASSERT_TRUE(key({"alt+v"}));
    ASSERT_TRUE(session.waitFor([&] { return shellLogHas(session, "Recording started successfully"); }))
        << sessionLog(session);
    ASSERT_TRUE(session.speak("Dictated by say loom."));
    ASSERT_TRUE(key({"alt+v"}));
    ASSERT_TRUE(session.waitFor([&] { return session.clipboardText() == shellDictatedText; })) << sessionLog(session);
    EXPECT_EQ(session.transcriptionRequests().size(), 1u);
    EXPECT_FALSE(session.trayItem().has_value());
    EXPECT_FALSE(shellLogHas(session, "Onboarding completed"));
    // What the field holds, copied out of it: the dictated text after a
    // marker the user typed, so it is not the take's own clipboard text.
    ASSERT_TRUE(key({"ctrl+Home"}));
    ASSERT_TRUE(sessionRun(session, "/usr/bin/xdotool", {"type", "Typed. "}));
    ASSERT_TRUE(session.waitFor([&] {
        // Copying is repeated until the clipboard changes, because the typed marker may not have
        // reached the field at the first try. As the marker is part of the copy, the new content
        // must differ from the take's own text.
        key({"ctrl+a", "ctrl+c"});
        return session.clipboardText() != shellDictatedText;
    })) << sessionLog(session);
    EXPECT_EQ(session.clipboardText(), std::string("Typed. ") + shellDictatedText) << sessionLog(session);

    // Leaving the field with Tab, Return completes onboarding.
    ASSERT_TRUE(session.waitFor([&] {
        // The keys are sent again if the completion has not been logged within 500 ms, so one
        // press that comes too early does not fail the test.
        key({"Tab", "Return"});
        return session.waitFor([&] { return shellLogHas(session, "Onboarding completed"); }, 500ms);
    })) << sessionLog(session);
    EXPECT_TRUE(shellWaitForComponents(session)) << sessionLog(session);
    EXPECT_EQ(shellGrabRecordChord(session), platform::HotkeyGrabFailure::takenByAnotherClient);
    const auto shown =
        sessionRun(session, "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Welcome to Sayloom$"});
    EXPECT_FALSE(shown && !shown->empty()) << "the onboarding window has gone";
    EXPECT_FALSE(app->exitStatus());
}

// A password prompt takes the keyboard while the take is being
// transcribed: the raw transcript is only copied, and a quiet notice says so.
TEST_F(SayloomAppTest, UnderAnotherClientsKeyboardGrabTheTextIsOnlyCopiedWithAQuietNotice) {
    auto window = session_->openTextWindow();
    ASSERT_TRUE(window->failure().empty()) << window->failure();
    auto app = launchSayloom();
    // Keeps the transcript back until the prompt has the keyboard, so the paste decision falls
    // under the grab. Without it, a quick reply could be pasted into the first window before the
    // prompt opens.
    session_->holdTranscriptions();
    press("alt+v");
    ASSERT_TRUE(session_->waitFor([&] { return shellBadge(*session_) == "red"; })) << sessionLog(*session_);
    ASSERT_TRUE(session_->speak("Dictated by say loom."));
    press("alt+v");
    ASSERT_TRUE(session_->waitFor([&] { return session_->heldTranscriptions() == 1; })) << sessionLog(*session_);

    auto prompt = session_->openTextWindow({.windowClass = "SayloomPasswordPrompt", .grabKeyboard = true});
    ASSERT_TRUE(prompt->failure().empty()) << prompt->failure();
    session_->releaseTranscriptions();
    // Returns a pointer into the server's list, which may move when another notification is added.
    // It is therefore looked up anew at each use and not stored.
    const auto notice = [&]() -> const test::RecordedNotification* {
        for (const auto& shown : session_->notifications().notifications)
            if (shown.summary == QStringLiteral("Auto-paste paused in password field")) return &shown;
        return nullptr;
    };
    ASSERT_TRUE(session_->waitFor([&] { return notice() != nullptr; })) << sessionLog(*session_);
    EXPECT_EQ(notice()->body, QStringLiteral("Copied raw transcript to clipboard without applying replacements."));
    EXPECT_TRUE(notice()->actions.isEmpty());
    EXPECT_EQ(session_->clipboardText(), "Dictated by say loom.");
    // Neither window may receive the text: not the prompt that holds the keyboard, nor the window
    // that had the focus when the take began.
    EXPECT_EQ(prompt->text(), "");
    EXPECT_EQ(window->text(), "");
    EXPECT_FALSE(app->exitStatus());
}

// Another program holds Alt+V before the application starts: the failure is
// logged with its status, Alt+V stays the other program's, and the rest of
// the application runs on.
TEST_F(SayloomAppTest, ARecordChordHeldElsewhereIsLoggedAndTheLiveHotkeyStillWorks) {
    constexpr std::uint32_t evdevV = 47;
    // Has to stay alive to the end of the test: the X server drops a client's grabs when its
    // connection closes, and Alt+V would be free again.
    auto other = platform::GlobalHotkeys::open(session_->display().name(), [](std::uint32_t) {});
    ASSERT_TRUE(other);
    ASSERT_EQ(other->grab(1, {.evdevCode = evdevV, .modifiers = {platform::KeyModifier::alt}}), std::nullopt);
    auto window = session_->openTextWindow();
    ASSERT_TRUE(window->failure().empty()) << window->failure();
    auto app = launchSayloom();
    ASSERT_TRUE(session_->waitFor([&] {
        return shellLogHas(*session_,
                           "Failed to register hotkey 'Option+V'. Status: -9878 "
                           "(hotkey already registered by another process)");
    })) << sessionLog(*session_);

    press("alt+v");
    press("alt+l");
    ASSERT_TRUE(session_->waitFor([&] { return shellBadge(*session_) == "purple"; })) << sessionLog(*session_);
    press("alt+l");
    ASSERT_TRUE(session_->waitFor([&] { return shellBadge(*session_) == "none"; })) << sessionLog(*session_);
    // Checked after a live run has started and ended, both by keys pressed later than Alt+V, so
    // the program has had time to react to the chord if it had received it.
    EXPECT_FALSE(shellLogHas(*session_, "Starting recording to file")) << "Alt+V went to the other program";
    EXPECT_FALSE(app->exitStatus());
}

}  // namespace
}  // namespace sayloom
