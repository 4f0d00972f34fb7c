/*
 * Drives the alerts of AppDelegateHelpers as real message boxes and checks their texts, buttons,
 * symbol and window flags and what the calls return. Such a call blocks in the alert's own event
 * loop, so a timer started beforehand has to find the box, copy it into a ShownAlert and click a
 * button; only then can the test go on and compare. The fixture gives each test a fresh home for
 * the log and the search path, because the texts depend on which programs are found there. Other
 * tests cover repeated alerts of one kind, a search path that does hold a sound settings program,
 * and the check for the microphone usage text.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Cloud/GroqError.hpp"
#include "DesktopTestSession.hpp"
#include "LogLines.hpp"
#include "Shell/AppDelegateHelpers.hpp"
#include "Support/AppEnvironment.hpp"
#include "Support/AppInformation.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

// What an alert showed, read from the active modal widget before it was
// answered.
struct ShownAlert {
    // The table below fills these fields by position, so their order must match its rows.
    std::string title;
    std::string informativeText;
    std::vector<std::string> buttons;  // default first
    std::string symbol;                // the application's symbol it draws
    // The table's loop expects true here whatever the row says, so the value in a row has no
    // effect.
    bool applicationModal = false;
    bool staysOnTop = false;
};

// Gives the UTF-8 bytes, to compare with expected texts that contain curly quotes and dashes.
std::string alertText(const QString& text) { return text.toUtf8().toStdString(); }

// Answers the next alert with its first (default) button or its second, and
// records what it showed.
class AlertAnswerer {
public:
    // The record is kept by reference, so it must outlive the answerer: declare it first. The
    // answerer has to exist before the alert is shown, because the showing call does not return
    // until a button is clicked.
    AlertAnswerer(bool chooseFirst, ShownAlert& shown) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this, chooseFirst, &shown] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The timer may tick before the alert is up. It then keeps running and looks again 5
            // ms later.
            if (!box || !box->isVisible()) return;
            // Stopped before the click, so one answerer answers one alert; a further alert needs a
            // new one.
            timer_.stop();
            shown.title = alertText(box->text());
            shown.informativeText = alertText(box->informativeText());
            QPushButton* first = box->defaultButton();
            // With a single button the default and the escape button are the same object. The
            // comparison below then keeps it from being listed twice.
            QAbstractButton* second = box->escapeButton();
            if (first) shown.buttons.push_back(alertText(first->text()));
            if (second && second != first) shown.buttons.push_back(alertText(second->text()));
            // Only the default and the escape button are read. If the box has a third, 3 differs
            // from the 2 collected, and the extra entry makes the comparison with the expected
            // list fail.
            if (box->buttons().size() != qsizetype(shown.buttons.size())) shown.buttons.push_back("(more buttons)");
            shown.symbol = box->property("symbolName").toString().toStdString();
            // The style's stock bitmap is gone: the symbol stands in its place.
            if (box->icon() != QMessageBox::NoIcon) shown.symbol += " (and a stock icon)";
            shown.applicationModal = box->windowModality() == Qt::ApplicationModal;
            shown.staysOnTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            (chooseFirst ? static_cast<QAbstractButton*>(first) : second)->click();
        });
        timer_.start();
    }

private:
    // A member, so the timer and its connection end with the object and the callback cannot run on
    // a destroyed one.
    QTimer timer_;
};

struct AlertRow {
    std::string name;
    // Alerts without an answer are wrapped to return true, which lets one loop compare each row in
    // the same way.
    std::function<bool()> show;  // shows the alert; its answer where it has one
    ShownAlert expected;
    // False presses the escape button, which in an alert with one button is the default button
    // too.
    bool chooseFirst;
    bool expectedAnswer;
};

class AppDelegateAlertsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No settings program may start from a test: the search path is empty.
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        // The folder named here is not created, so the search for a program finds nothing. The
        // support folder is set before, so that the environment made here includes it.
        AppEnvironment::install(home_.environment({{"PATH", (home_.path() / "no-programs").string()}}));
    }

    test::TempHome home_;
};

const std::string alertKeptNote = "Your recording was kept and can be reprocessed after the issue is fixed.";
// The search path of these tests holds no sound settings program.
const std::string noSoundSettings =
    "\n\nNo sound settings program was found. Install pavucontrol (or your desktop's sound settings) to choose the "
    "microphone.";

TEST_F(AppDelegateAlertsTest, EachAlertShowsItsTextsAndButtonsAndReportsTheAnswer) {
    const GroqError groq(GroqError::Code::missingAPIKey);
    // One row has to show that the suggestion reaches the alert's text, which an empty suggestion
    // could not prove.
    ASSERT_FALSE(groq.recoverySuggestion().empty());
    // Begins with the closing quote, so a row puts the device name in front of it: "USB Camera"
    // ends up between the quotes, and an empty name leaves the pair of quotes with nothing in
    // between.
    const std::string lowSignal =
        "\u201d, so nothing was transcribed.\n\nThis usually means the wrong input is selected \u2014 a camera or "
        "capture device instead of a microphone. Choose a real microphone as the input device in your desktop's "
        "sound settings, then try again." +
        noSoundSettings;
    const std::vector<AlertRow> rows = {
        {"transcription error, first button",
         [] { return AppDelegateHelpers::showTranscriptionErrorAlert(std::runtime_error("The file was empty.")); },
         {"Transcription Failed",
          "The file was empty.\n\n" + alertKeptNote,
          {"Open Settings", "Dismiss"},
          "xmark.octagon.fill",
          true,
          true},
         true,
         true},
        {"transcription error, dismissed",
         [] { return AppDelegateHelpers::showTranscriptionErrorAlert(std::runtime_error("The file was empty.")); },
         {"Transcription Failed",
          "The file was empty.\n\n" + alertKeptNote,
          {"Open Settings", "Dismiss"},
          "xmark.octagon.fill",
          true,
          true},
         false,
         false},
        {"Groq error with its suggestion",
         [&] { return AppDelegateHelpers::showTranscriptionErrorAlert(groq); },
         {"Groq Transcription Failed",
          groq.description() + "\n\n" + groq.recoverySuggestion() + "\n\n" + alertKeptNote,
          {"Open Settings", "Dismiss"},
          "xmark.octagon.fill",
          true,
          true},
         true,
         true},
        {"low signal, empty device name",
         [] {
             AppDelegateHelpers::showLowMicSignalAlert("");
             return true;
         },
         {"No speech detected",
          "Sayloom didn't hear any audio from \u201c" + lowSignal,
          {"Dismiss"},
          "exclamationmark.triangle.fill",
          true,
          true},
         true,
         true},
        {"low signal, named device",
         [] {
             // This row presses the escape button where the row before presses the default.
             // "Dismiss" is the only button, so both ways must close the alert.
             AppDelegateHelpers::showLowMicSignalAlert("USB Camera");
             return true;
         },
         {"No speech detected",
          "Sayloom didn't hear any audio from \u201cUSB Camera" + lowSignal,
          {"Dismiss"},
          "exclamationmark.triangle.fill",
          true,
          true},
         false,
         true},
        {"microphone denied",
         [] {
             // Unlike the alerts above, this one and the accessibility prompt are not expected to
             // stay on top of other windows.
             AppDelegateHelpers::showMicrophoneAccessDeniedAlert();
             return true;
         },
         {"Microphone Access Denied",
          "Sayloom could not open the default microphone. Check in the sound settings that a microphone is "
          "connected and chosen as the default input, then try again." +
              noSoundSettings,
          {"OK"},
          "exclamationmark.triangle.fill",
          true,
          false},
         true,
         true},
        {"accessibility prompt",
         [] {
             // The default button is pressed here, so the helper goes on to the step that opens
             // the settings. The warning it logs there is counted after the loop.
             AppDelegateHelpers::promptForAccessibilityPermissions();
             return true;
         },
         {"Accessibility Permissions Required",
          "To auto-insert text, this app needs accessibility permissions. Would you like to open your desktop's "
          "accessibility settings to grant these permissions?",
          {"Open Accessibility Settings", "Cancel"},
          "exclamationmark.triangle.fill",
          true,
          false},
         true,
         true},
        {"audio libraries missing: one button, which Escape takes too",
         [] {
             // The package in the expected hint follows from the library's name: libavformat.so.59
             // becomes libavformat59. The error's text has no full stop of its own; the alert adds
             // it.
             AppDelegateHelpers::showMediaLibrariesMissingAlert(
                 {.library = "libavformat.so.59",
                  .error = platform::MediaError(
                      platform::MediaErrorCode::librariesUnavailable,
                      "Cannot load the library libavformat.so.59: /opt/libavformat.so.59: file too short")});
             return true;
         },
         {"Audio Libraries Missing",
          "Sayloom cannot record or read audio: the FFmpeg library libavformat.so.59 could not be loaded.\n\nCannot "
          "load the library libavformat.so.59: /opt/libavformat.so.59: file too short.\n\nInstall it (on Debian: sudo "
          "apt install libavformat59), then quit and start Sayloom again.",
          {"OK"},
          "xmark.octagon.fill",
          true,
          true},
         false,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ShownAlert shown;
        // Made anew for each row, after the record it writes to and before the alert it answers.
        AlertAnswerer answerer(row.chooseFirst, shown);
        // When this returns the button has been clicked and the record is filled. An alert that
        // never appeared would leave it empty and fail the checks below.
        EXPECT_EQ(row.show(), row.expectedAnswer);
        EXPECT_EQ(shown.title, row.expected.title);
        EXPECT_EQ(shown.informativeText, row.expected.informativeText);
        EXPECT_EQ(shown.buttons, row.expected.buttons);
        EXPECT_EQ(shown.symbol, row.expected.symbol);
        EXPECT_TRUE(shown.applicationModal);
        EXPECT_EQ(shown.staysOnTop, row.expected.staysOnTop);
    }
    // No sound-settings button was offered, so none went looking.
    const test::LogLines log(home_.path() / "support");
    EXPECT_EQ(log.count("No sound settings program found", "WARN"), 0u);
    // Exactly one, from the only row that accepts the accessibility prompt.
    EXPECT_EQ(log.count("X11 has no setting that grants synthetic input", "WARN"), 1u);
}

// Near-silent takes keep coming while the first alert is open (the hotkeys
// work in its event loop): each later alert of that kind updates the shown
// one and returns at once instead of stacking a window.
TEST_F(AppDelegateAlertsTest, AnAlertOfAKindAlreadyShownIsReplacedNotStacked) {
    // Goes through all top-level windows and not just the active modal one, since a stacked alert
    // would hide the one beneath it from that query.
    const auto visibleAlerts = [] {
        std::vector<QMessageBox*> boxes;
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) boxes.push_back(box);
        return boxes;
    };
    std::vector<std::size_t> seen;
    std::string finalText;
    QTimer driver;
    driver.setInterval(5);
    int step = 0;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        const auto boxes = visibleAlerts();
        // Waits until the first alert is up; the calls below are meant to come from inside its
        // event loop.
        if (boxes.empty()) return;
        if (step < 20) {
            // The number goes up before the call is made, so even if the call blocked, later ticks
            // would move on. Twenty ticks show "Take 0" to "Take 19".
            AppDelegateHelpers::showLowMicSignalAlert("Take " + std::to_string(step++));
            // Reached only once the call has returned, so each entry counts the windows left after
            // one later alert.
            seen.push_back(visibleAlerts().size());
            return;
        }
        driver.stop();
        finalText = alertText(boxes.front()->informativeText());
        // Closes the one alert and so ends the event loop in which the first call below is
        // waiting.
        boxes.front()->escapeButton()->click();
    });
    // Stacked alerts would hold the driver in a nested loop: this one
    // notices and closes them all, so the test ends either way.
    bool stacked = false;
    QTimer rescuer;
    // Slower than the driver, but it also fires inside nested loops, where the driver's own
    // callback would be stuck waiting for its alert to close.
    rescuer.setInterval(20);
    QObject::connect(&rescuer, &QTimer::timeout, [&] {
        const auto boxes = visibleAlerts();
        // One visible alert is the expected state; only a second one means stacking.
        if (boxes.size() < 2) return;
        stacked = true;
        driver.stop();
        for (auto* box : boxes) box->escapeButton()->click();
    });
    driver.start();
    rescuer.start();
    // Blocks until one of the timers closes the alert, which is why both are started first.
    AppDelegateHelpers::showLowMicSignalAlert("Take first");
    rescuer.stop();
    EXPECT_FALSE(stacked) << "a second alert window of the same kind";
    ASSERT_EQ(step, 20);
    EXPECT_EQ(seen, std::vector<std::size_t>(20, 1u)) << "one alert window, never more";
    // The window was opened for "Take first", so finding the last take in it shows that its text
    // was replaced.
    EXPECT_NE(finalText.find("\u201cTake 19\u201d"), std::string::npos) << finalText;
    EXPECT_TRUE(visibleAlerts().empty());
    const test::LogLines log(home_.path() / "support");
    // The first call opened the window and logs no such line; each of the twenty later ones does.
    EXPECT_EQ(log.count("Alert already shown, brought forward: No speech detected"), 20u);

    // Once answered, the next alert of that kind shows again.
    ShownAlert shown;
    // The driver has been stopped by now, so something else has to press the button of this new
    // alert.
    AlertAnswerer answerer(false, shown);
    AppDelegateHelpers::showLowMicSignalAlert("Take after");
    EXPECT_NE(shown.informativeText.find("\u201cTake after\u201d"), std::string::npos) << shown.informativeText;
}

// With a sound settings program on the search path, the microphone alerts
// offer it as their default and say nothing of a missing one.
TEST_F(AppDelegateAlertsTest, WithASoundSettingsProgramTheMicrophoneAlertsOfferIt) {
    const auto programs = home_.path() / "programs";
    std::filesystem::create_directories(programs);
    test::writeFile(programs / "pavucontrol", "#!/bin/sh\nexit 0\n");
    // The owner's rights include the right to execute, without which the file could not run as a
    // program from the search path.
    std::filesystem::permissions(programs / "pavucontrol", std::filesystem::perms::owner_all);
    // Takes the place of the environment from SetUp, whose search path leads nowhere. The support
    // folder stays the same, as it is set in the home itself.
    AppEnvironment::install(home_.environment({{"PATH", programs.string()}}));
    for (const auto& show :
         std::vector<std::function<void()>>{[] { AppDelegateHelpers::showLowMicSignalAlert("USB Camera"); },
                                            [] { AppDelegateHelpers::showMicrophoneAccessDeniedAlert(); }}) {
        ShownAlert shown;
        // Presses the escape button, so the offered program is not asked for.
        AlertAnswerer answerer(false, shown);
        show();
        // Fatal, because front() on an empty list is undefined.
        ASSERT_FALSE(shown.buttons.empty());
        EXPECT_EQ(shown.buttons.front(), "Open Sound Settings");
        EXPECT_EQ(shown.buttons.size(), 2u);
        EXPECT_EQ(shown.informativeText.find("No sound settings program"), std::string::npos);
    }
}

TEST_F(AppDelegateAlertsTest, MicrophoneUsageTextIsCheckedWithoutARawLine) {
    // A bare program declares no text: one WARN line in the log, and nothing
    // on standard output but that log line.
    ::testing::internal::CaptureStdout();
    AppDelegateHelpers::checkMicrophoneUsageDescription();
    const auto bare = ::testing::internal::GetCapturedStdout();
    // The old wording must not be printed directly; the text of the warning is looked up in the
    // log file below.
    EXPECT_EQ(bare.find("Microphone Usage Description"), std::string::npos) << bare;
    EXPECT_EQ(test::LogLines(home_.path() / "support").count("declares no microphone usage text", "WARN"), 1u);

    // The compiled values do declare a usage text, so the second check has nothing to report.
    AppInformation::install(AppInformation::compiledValues());
    ::testing::internal::CaptureStdout();
    AppDelegateHelpers::checkMicrophoneUsageDescription();
    const auto printed = ::testing::internal::GetCapturedStdout();
    // This fixture does not clear the application information itself, so the test does it by hand.
    AppInformation::install(std::nullopt);
    EXPECT_EQ(printed, "");
    // Both checks write to the same log, so a count still at one means that the second added no
    // warning.
    EXPECT_EQ(test::LogLines(home_.path() / "support").count("declares no microphone usage text", "WARN"), 1u);
}

}  // namespace
}  // namespace sayloom
