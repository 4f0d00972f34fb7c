/*
 * Puts each modal alert of AppDelegateHelpers on screen and checks what it displayed and which
 * answer came back. A call that shows an alert returns only after the alert is answered, so an
 * AlertAnswerer is set up first: its timer fires while the alert waits, copies the box into a
 * ShownAlert and clicks a button. A table pairs each call with the content it should show. The
 * fixture gives the application a temporary home, and the log written there is checked once all
 * rows have run. A second test compares the microphone usage text printed without and with
 * installed application information.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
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
    std::string title;
    std::string informativeText;
    std::vector<std::string> buttons;  // default first
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool applicationModal = false;
    // Expected for the transcription and low signal alerts, but not for the two permission alerts.
    bool staysOnTop = false;
};

// Goes through UTF-8 so that the curly quotes and the dash in the expected texts compare byte for
// byte.
std::string alertText(const QString& text) { return text.toUtf8().toStdString(); }

// Answers the next alert with its first (default) button or its second, and
// records what it showed.
class AlertAnswerer {
public:
    // Must be constructed before the alert is shown, on the same thread, because nothing else can
    // run there once the alert waits. The callback keeps a reference to `shown`, which therefore
    // has to outlive this object.
    AlertAnswerer(bool chooseFirst, ShownAlert& shown) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this, chooseFirst, &shown] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A tick may come before the alert is up, or while another kind of modal widget is
            // active. The timer then keeps running and looks again 5 ms later.
            if (!box || !box->isVisible()) return;
            // Stopped before anything is recorded, so a later tick cannot append the button texts
            // a second time.
            timer_.stop();
            shown.title = alertText(box->text());
            shown.informativeText = alertText(box->informativeText());
            // The buttons are found by role, not by position, since Qt orders a box's buttons
            // differently from one desktop style to another.
            QPushButton* first = box->defaultButton();
            QAbstractButton* second = box->escapeButton();
            if (first) shown.buttons.push_back(alertText(first->text()));
            if (second) shown.buttons.push_back(alertText(second->text()));
            // With any count other than two, fewer included, this extra entry makes the comparison
            // with the expected pair fail.
            if (box->buttons().size() != 2) shown.buttons.push_back("(more buttons)");
            shown.icon = box->icon();
            shown.applicationModal = box->windowModality() == Qt::ApplicationModal;
            shown.staysOnTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            (chooseFirst ? static_cast<QAbstractButton*>(first) : second)->click();
        });
        timer_.start();
    }

private:
    QTimer timer_;
};

struct AlertRow {
    std::string name;
    std::function<bool()> show;  // shows the alert; its answer where it has one
    ShownAlert expected;
    bool chooseFirst;
    // Alerts without an answer are wrapped to return true, so this is true for them even when the
    // second button is clicked, as in the row with the named device.
    bool expectedAnswer;
};

class AppDelegateAlertsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No settings program may start from a test: the search path is empty.
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        AppEnvironment::install(home_.environment({{"PATH", (home_.path() / "no-programs").string()}}));
    }

    test::TempHome home_;
};

// Ends the text of both kinds of transcription error, after a blank line.
const std::string alertKeptNote = "Your recording was kept and can be reprocessed after the issue is fixed.";

TEST_F(AppDelegateAlertsTest, EachAlertShowsItsTextsAndButtonsAndReportsTheAnswer) {
    const GroqError groq(GroqError::Code::missingAPIKey);
    // With an empty suggestion the Groq row would still build an expected text, but would no
    // longer show that a suggestion is included.
    ASSERT_FALSE(groq.recoverySuggestion().empty());
    // Starts at the closing quote, so each row supplies the opening quote and the device name. An
    // empty name leaves the two quotes side by side; "USB Camera" stands between them.
    const std::string lowSignal =
        "\u201d, so nothing was transcribed.\n\nThis usually means the wrong input is selected \u2014 a camera or "
        "capture device instead of a microphone. Choose a real microphone as the input device in your desktop's "
        "sound settings, then try again.";
    const std::vector<AlertRow> rows = {
        {"transcription error, first button",
         [] { return AppDelegateHelpers::showTranscriptionErrorAlert(std::runtime_error("The file was empty.")); },
         {"Transcription Failed",
          "The file was empty.\n\n" + alertKeptNote,
          {"Open Settings", "Dismiss"},
          QMessageBox::Critical,
          true,
          true},
         true,
         true},
        {"transcription error, dismissed",
         [] { return AppDelegateHelpers::showTranscriptionErrorAlert(std::runtime_error("The file was empty.")); },
         {"Transcription Failed",
          "The file was empty.\n\n" + alertKeptNote,
          {"Open Settings", "Dismiss"},
          QMessageBox::Critical,
          true,
          true},
         false,
         false},
        {"Groq error with its suggestion",
         [&] { return AppDelegateHelpers::showTranscriptionErrorAlert(groq); },
         {"Groq Transcription Failed",
          groq.description() + "\n\n" + groq.recoverySuggestion() + "\n\n" + alertKeptNote,
          {"Open Settings", "Dismiss"},
          QMessageBox::Critical,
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
          {"Open Sound Settings", "Dismiss"},
          QMessageBox::Warning,
          true,
          true},
         true,
         true},
        {"low signal, named device",
         [] {
             AppDelegateHelpers::showLowMicSignalAlert("USB Camera");
             return true;
         },
         {"No speech detected",
          "Sayloom didn't hear any audio from \u201cUSB Camera" + lowSignal,
          {"Open Sound Settings", "Dismiss"},
          QMessageBox::Warning,
          true,
          true},
         false,
         true},
        {"microphone denied",
         [] {
             AppDelegateHelpers::showMicrophoneAccessDeniedAlert();
             return true;
         },
         {"Microphone Access Denied",
          "Sayloom needs access to your microphone to function properly. Please grant microphone access in System "
          "Preferences > Security & Privacy > Privacy > Microphone.",
          {"Open System Preferences", "OK"},
          QMessageBox::Warning,
          true,
          false},
         true,
         true},
        {"accessibility prompt",
         [] {
             AppDelegateHelpers::promptForAccessibilityPermissions();
             return true;
         },
         {"Accessibility Permissions Required",
          "To auto-insert text, this app needs accessibility permissions. Would you like to open your desktop's "
          "accessibility settings to grant these permissions?",
          {"Open Accessibility Settings", "Cancel"},
          QMessageBox::Warning,
          true,
          false},
         true,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ShownAlert shown;
        // Declared after `shown`, so it is destroyed first and its timer can never write to a dead
        // record. Each row needs a new one because the timer stops after one alert.
        AlertAnswerer answerer(row.chooseFirst, shown);
        // This call fills `shown` while it waits for the answer, so it has to come before the
        // comparisons below.
        EXPECT_EQ(row.show(), row.expectedAnswer);
        EXPECT_EQ(shown.title, row.expected.title);
        EXPECT_EQ(shown.informativeText, row.expected.informativeText);
        EXPECT_EQ(shown.buttons, row.expected.buttons);
        EXPECT_EQ(shown.icon, row.expected.icon);
        EXPECT_TRUE(shown.applicationModal);
        EXPECT_EQ(shown.staysOnTop, row.expected.staysOnTop);
    }
    // Both sound-settings buttons found no program to open, and said so.
    const test::LogLines log(home_.path() / "support");
    // The two warnings come from the low signal row with the empty name and the microphone row,
    // both answered with the first button. The row with the named device is dismissed and adds
    // none.
    EXPECT_EQ(log.count("No sound settings program found", "WARN"), 2u);
    // Comes from the accessibility prompt, whose first button is clicked once.
    EXPECT_EQ(log.count("X11 has no setting that grants synthetic input", "WARN"), 1u);
}

TEST_F(AppDelegateAlertsTest, MicrophoneUsageTextIsPrintedOrWarnedAbout) {
    ::testing::internal::CaptureStdout();
    // Nothing has been installed in AppInformation at this point, which is the case that prints
    // the warning.
    AppDelegateHelpers::checkMicrophoneUsageDescription();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "WARNING: NSMicrophoneUsageDescription not found in Info.plist\n");

    AppInformation::install(AppInformation::compiledValues());
    ::testing::internal::CaptureStdout();
    AppDelegateHelpers::checkMicrophoneUsageDescription();
    const auto printed = ::testing::internal::GetCapturedStdout();
    // Cleared before the comparison, so that later tests again start without installed
    // information, as the first half of this test requires.
    AppInformation::install(std::nullopt);
    EXPECT_EQ(printed,
              "Microphone Usage Description: " + AppInformation::compiledValues().microphoneUsageDescription + "\n");
}

}  // namespace
}  // namespace sayloom
