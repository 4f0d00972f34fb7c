/*
 * Checks the diagnostics report's text, its copy to the clipboard and its export through the file
 * panel, inside a temporary home. The fixture installs an environment that points at that home
 * before each test, and the reporter gets its tool lookups as functions, so the expected text can
 * be written out in full. The log file is both input and output: the report quotes its tail, while
 * copying and saving add lines to it, so the moment a report is taken matters. Saving blocks in
 * modal windows, so a timer-driven driver has to be started before the call and works the panels
 * from inside it.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Base/SystemInformation.hpp"
#include "CreationMask.hpp"
#include "Diagnostics/DiagnosticsReporter.hpp"
#include "Local/LocalSetupController.hpp"
#include "Local/LocalToolSearch.hpp"
#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "Support/AppInformation.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// Stands under the log heading in the expected reports, so its length has to equal the rule that
// the reporter draws.
const std::string diagnosticsHyphens(40, '-');

// The report with its time stamp replaced by "<now>", after checking its form.
std::string diagnosticsWithoutTime(const std::string& report) {
    // Both line breaks belong to the pattern, so the stamp must fill its line, in UTC with a
    // closing Z and no fractions of a second.
    static const std::regex generated(R"(\nGenerated: \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\n)");
    std::smatch match;
    // A report without a valid stamp comes back with a leading message, so the caller's comparison
    // fails and prints the whole report instead of throwing.
    if (!std::regex_search(report, match, generated)) return "no time stamp in:\n" + report;
    return match.prefix().str() + "\nGenerated: <now>\n" + match.suffix().str();
}

// Gives each test its own home with the support folder inside it, and puts the process-wide
// environment and application information back to nothing afterwards.
class DiagnosticsReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is set before the environment is taken from the home and installed, so the
        // reporter finds its folder there from the first call.
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        AppEnvironment::install(home_.environment());
        // Without application information the report has to say "unknown" for the version, the
        // build and the bundle.
        AppInformation::install(std::nullopt);
    }
    void TearDown() override {
        AppInformation::install(std::nullopt);
        // The installed environment belongs to the whole process, so it is taken out before the
        // home it describes goes away.
        AppEnvironment::install(nullptr);
    }

    fs::path support() const { return home_.path() / "support"; }
    fs::path logFile() const { return support() / "Logs" / "app.log"; }
    // A fixed interpreter and no local tools, unless a test asks for the
    // real search.
    DiagnosticsSources sources(std::optional<fs::path> python = fs::path("/opt/test/bin/python3")) const {
        // The lookup holds its own copy of the path, so the returned sources stay usable after
        // this call. Leaving the argument out gives the fixed interpreter, while passing
        // std::nullopt means that none is found.
        return {.findPython3 = [python] { return python; },
                .findMLXWhisper = [] { return std::optional<fs::path>(); },
                .findFFmpeg = [] { return std::optional<fs::path>(); }};
    }

    test::TempHome home_;
};

std::string diagnosticsLogOfLines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "log line " + std::to_string(i) + "\n";
    return text;
}

TEST_F(DiagnosticsReporterTest, ReportHoldsEveryPartInOrder) {
    test::writeFile(logFile(), diagnosticsLogOfLines(3));
    const auto kernel = platform::kernelIdentity();
    // The whole report is compared at once, so an added, missing or moved line fails here. The
    // system version and the architecture come from the same platform calls on the running
    // machine, and so the text holds on different hosts.
    const std::string expected =
        "Sayloom Diagnostics\nGenerated: <now>\nApp: unknown (unknown)\nBundle: unknown\nOS: " +
        platform::operatingSystemVersionText() + "\nArchitecture: " + kernel.machine +
        "\nLocal setup: Local setup has not been checked yet.\nRuntime source: not ready"
        "\nmlx_whisper: not found\nffmpeg: not found\nPython 3: /opt/test/bin/python3"
        "\nApp Support: " +
        support().string() + "\nLogs: " + logFile().string() + "\n\nRecent Logs (last 250 lines)\n" +
        diagnosticsHyphens + "\nlog line 0\nlog line 1\nlog line 2\n";
    EXPECT_EQ(diagnosticsWithoutTime(DiagnosticsReporter::report(sources())), expected);
    // An empty machine name would make the comparison above pass with an empty architecture line.
    EXPECT_NE(kernel.machine, "");

    // The second report is taken with the compiled-in values installed, which must replace the
    // three "unknown" entries.
    AppInformation::install(AppInformation::compiledValues());
    const auto installed = DiagnosticsReporter::report(sources());
    const auto values = AppInformation::compiledValues();
    EXPECT_NE(installed.find("\nApp: " + values.shortVersion + " (" + values.build + ")\n"), std::string::npos);
    EXPECT_NE(installed.find("\nBundle: com.tollivar.Sayloom\n"), std::string::npos);
}

TEST_F(DiagnosticsReporterTest, LogTailAndInterpreterLines) {
    std::string newest249;
    for (int i = 51; i < 300; ++i) newest249 += "log line " + std::to_string(i) + "\n";
    const std::string heading = "\n\nRecent Logs (last 250 lines)\n" + diagnosticsHyphens + "\n";
    const struct {
        const char* name;
        std::optional<std::string> log;  // nothing: no file
        std::optional<fs::path> python;
        std::string tail;
        std::string pythonLine;
    } rows[] = {
        {"300 lines", diagnosticsLogOfLines(300), fs::path("/usr/bin/python3"), newest249,
         "Python 3: /usr/bin/python3"},
        {"249 lines", diagnosticsLogOfLines(249), std::nullopt, diagnosticsLogOfLines(249), "Python 3: not found"},
        {"empty log", std::string(), std::nullopt, "No log entries yet.", "Python 3: not found"},
        {"no log file", std::nullopt, std::nullopt, "No log entries yet.", "Python 3: not found"},
        {"last line without its end", std::string("one\ntwo"), std::nullopt, "one\ntwo", "Python 3: not found"},
        {"carriage returns and U+2028 break lines as in the trim", "a\r" + diagnosticsLogOfLines(249) + "\xE2\x80\xA8z",
         std::nullopt, diagnosticsLogOfLines(249).substr(std::string("log line 0\n").size()) + "\nz",
         "Python 3: not found"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the previous row's log, so that the row without a file really starts without
        // one.
        fs::remove_all(support() / "Logs");
        if (row.log) test::writeFile(logFile(), *row.log);
        const auto report = DiagnosticsReporter::report(sources(row.python));
        const auto at = report.find(heading);
        // Stops here when the heading is missing, because the offset computed next would be
        // meaningless.
        ASSERT_NE(at, std::string::npos) << report;
        // Compares up to the end of the report, so nothing may follow the log's tail.
        EXPECT_EQ(report.substr(at + heading.size()), row.tail);
        EXPECT_NE(report.find("\n" + row.pythonLine + "\n"), std::string::npos) << report;
        // In the row without a file nothing but the report call can have made this folder.
        EXPECT_TRUE(fs::is_directory(support() / "Logs"));
    }
}

// The tool lines name what the local engines' own search finds: an override,
// Debian's ffmpeg in /usr/bin, or nothing.
TEST_F(DiagnosticsReporterTest, ToolLinesNameWhatTheLocalToolSearchFinds) {
    // Writes a small script, gives its owner the execute permission and returns its path, which
    // serves both as the override's value and as the expected line.
    const auto stub = [&](const std::string& name) {
        const auto path = home_.path() / "tools" / name;
        test::writeFile(path, "#!/bin/sh\n");
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    // The second row looks at the real system folders, so its expected ffmpeg line is worked out
    // from the machine the test runs on.
    const bool debianFFmpeg =
        LocalToolSearch::isExecutableFile("/usr/bin/ffmpeg") && !fs::exists("/usr/local/bin/ffmpeg");
    // An empty folder as the whole PATH keeps a tool installed elsewhere on the developer's PATH
    // out of the result.
    const auto empty = home_.path() / "empty";
    fs::create_directories(empty);
    const struct {
        const char* name;
        std::map<std::string, std::optional<std::string>> environment;
        std::string mlxWhisper;
        std::string ffmpeg;
    } rows[] = {
        {"overrides",
         {{"MLX_WHISPER_PATH", stub("mlx_whisper")}, {"FFMPEG_PATH", stub("ffmpeg")}},
         (home_.path() / "tools" / "mlx_whisper").string(),
         (home_.path() / "tools" / "ffmpeg").string()},
        {"the system's", {{"PATH", empty.string()}}, "not found", debianFFmpeg ? "/usr/bin/ffmpeg" : "not found"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& [name, value] : row.environment) home_.setEnv(name, value);
        // The row's variables are set first and the environment is installed again after them, so
        // this report is made with the row's values.
        AppEnvironment::install(home_.environment());
        // Only the Python lookup is given; the two tool lookups keep their defaults, which is what
        // brings in the real search.
        const auto report = DiagnosticsReporter::report({.findPython3 = [] { return std::optional<fs::path>(); }});
        EXPECT_NE(report.find("\nmlx_whisper: " + row.mlxWhisper + "\nffmpeg: " + row.ffmpeg + "\n"), std::string::npos)
            << report;
        // Unsets what the row set, so the overrides of the first row cannot answer for the second.
        for (const auto& [name, value] : row.environment) home_.setEnv(name, std::nullopt);
    }
}

TEST_F(DiagnosticsReporterTest, AppSupportFolderFollowsTheEnvironment) {
    const struct {
        const char* name;
        // An empty optional removes the variable that the fixture set, which leads to the default
        // folder below the home.
        std::optional<std::string> value;
        fs::path expected;
    } rows[] = {
        {"set", (home_.path() / "elsewhere").string(), home_.path() / "elsewhere"},
        {"unset", std::nullopt, home_.path() / ".local" / "share" / "Sayloom"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", row.value);
        AppEnvironment::install(home_.environment());
        const auto report = DiagnosticsReporter::report(sources());
        EXPECT_NE(report.find("\nApp Support: " + row.expected.string() + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\nLogs: " + (row.expected / "Logs" / "app.log").string() + "\n"), std::string::npos)
            << report;
    }
}

TEST_F(DiagnosticsReporterTest, EachLocalSetupStateGivesItsText) {
    using State = LocalSetupController::State;
    const struct {
        State state;
        // The installing state is shown by its message alone; its phase and its fraction of 0.5 do
        // not appear in the line.
        std::string text;
    } rows[] = {
        {State::idle(), "Local setup has not been checked yet."},
        {State::checking(), "Checking your Mac\u2026"},
        {State::cancelled(), "Setup was cancelled. You can retry whenever you are ready."},
        {State::needsSetup("Install the runtime"), "Install the runtime"},
        {State::installing(
             {.phase = MLXInstallPhase::installingPackages, .message = "Installing packages…", .fraction = 0.5}),
         "Installing packages…"},
        {State::verifyingModel("Verifying the model"), "Verifying the model"},
        {State::ready("Local transcription is ready"), "Local transcription is ready"},
        {State::testing("Testing with a short clip"), "Testing with a short clip"},
        {State::failed("Local transcription requires an Apple Silicon Mac. Choose Cloud instead."),
         "Local transcription requires an Apple Silicon Mac. Choose Cloud instead."},
    };
    auto& controller = LocalSetupController::shared();
    // The controller is shared by the whole process and other tests expect its unchecked text, so
    // the state is kept here and put back after the loop. The loop uses only non-fatal checks,
    // which lets a failing row still reach that step.
    const State before = controller.state.get();
    for (const auto& row : rows) {
        controller.state = row.state;
        const auto report = DiagnosticsReporter::report(sources());
        // The search runs on through the next line, so the state's text must end exactly where
        // expected, and even the ready state leaves the runtime source at "not ready".
        EXPECT_NE(report.find("\nLocal setup: " + row.text + "\nRuntime source: not ready\n"), std::string::npos)
            << report;
    }
    controller.state = before;
}

TEST_F(DiagnosticsReporterTest, CopyPutsTheReportOnTheClipboard) {
    test::writeFile(logFile(), diagnosticsLogOfLines(5));
    // Known earlier content makes sure that a copy that does nothing cannot pass.
    QGuiApplication::clipboard()->setText(QStringLiteral("earlier text"));
    DiagnosticsReporter::copyToPasteboard(sources());
    const std::string copied = QGuiApplication::clipboard()->text().toStdString();
    // A report made now holds what was copied, and after it the one line that
    // the copy logged.
    const std::string fresh = diagnosticsWithoutTime(DiagnosticsReporter::report(sources()));
    const std::string before = diagnosticsWithoutTime(copied);
    // Must hold before the added part is cut out: substr throws when the start lies beyond the
    // end. The log has 5 lines, so the extra one pushes nothing out of the 250-line tail.
    ASSERT_EQ(fresh.substr(0, before.size()), before);
    const std::string added = fresh.substr(before.size());
    EXPECT_NE(added.find("Diagnostics copied to pasteboard"), std::string::npos) << added;
    // The only line break is the last character, which means exactly one line was added.
    EXPECT_EQ(added.find('\n'), added.size() - 1) << added;
    EXPECT_NE(before.find("\nlog line 4\n"), std::string::npos) << copied;
    EXPECT_EQ(test::LogLines(support()).count("Diagnostics copied to pasteboard", "INFO"), 1u);
}

// Drives the modal panels of one save: each step acts on the window that is
// modal when its turn comes.
class DiagnosticsPanelDriver {
public:
    using Step = std::function<bool(QWidget* modal)>;

    // The timer starts before the caller opens a panel and fires in the panel's own event loop. A
    // step returns false while the wrong window is modal and is tried again 10 ms later; on true
    // the next step gets its turn.
    explicit DiagnosticsPanelDriver(std::vector<Step> steps) : steps_(std::move(steps)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The timer goes on firing after the last step, for as long as the driver lives.
            if (next_ >= steps_.size()) return;
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && modal->isVisible() && steps_[next_](modal)) ++next_;
        });
        timer_.start();
    }
    bool finished() const { return next_ == steps_.size(); }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    // Declared last and so destroyed first, before the steps that its callback uses.
    QTimer timer_;
};

// Receives what a panel offered. The read-only flag starts as true, so a step that never ran
// cannot pass for a writable panel.
struct DiagnosticsPanelSeen {
    QString title;
    QStringList filters;
    QString suggested;
    QString directory;
    bool readOnly = true;
};

// Builds a step that records the panel and then accepts it with the given file, or cancels it when
// there is none. The record is held by reference and must outlive the driver that runs the step.
DiagnosticsPanelDriver::Step diagnosticsChoose(DiagnosticsPanelSeen& seen, std::optional<fs::path> file,
                                               std::function<void()> onChosen = {}) {
    return [&seen, file, onChosen](QWidget* modal) {
        auto* panel = qobject_cast<QFileDialog*>(modal);
        if (!panel) return false;
        // Everything offered is read before the folder and the name are changed below; otherwise
        // the record would show the test's own choice.
        seen.title = panel->windowTitle();
        seen.filters = panel->nameFilters();
        // This is the object name of the field in Qt's own file panel. If it is not found, the
        // suggested name stays empty and the comparison fails.
        if (auto* name = panel->findChild<QLineEdit*>("fileNameEdit")) seen.suggested = name->text();
        seen.directory = panel->directory().absolutePath();
        seen.readOnly = panel->testOption(QFileDialog::ReadOnly);
        if (!file) {
            panel->reject();
            return true;
        }
        panel->setDirectory(QString::fromStdString(file->parent_path().string()));
        panel->selectFile(QString::fromStdString(file->filename().string()));
        // Connected before the panel is accepted, because accepting is what emits the signal.
        if (onChosen) QObject::connect(panel, &QFileDialog::fileSelected, onChosen);
        // QFileDialog declares accept as protected, so the call goes through the base class, where
        // it is public, and still reaches the panel's override.
        static_cast<QDialog*>(panel)->accept();  // the panel's own checks run
        return true;
    };
}

TEST_F(DiagnosticsReporterTest, SaveWritesTheReportChosenInThePanel) {
    test::writeFile(logFile(), diagnosticsLogOfLines(4));
    const fs::path target = home_.path() / "exports" / "Sayloom-Diagnostics.txt";
    fs::create_directories(target.parent_path());
    DiagnosticsPanelSeen seen;
    // Taken before the save, which logs a line of its own that the written report does not hold.
    const std::string expected = diagnosticsWithoutTime(DiagnosticsReporter::report(sources()));
    DiagnosticsPanelDriver driver({diagnosticsChoose(seen, target)});
    {
        // With this mask an ordinary new file would end up as 0644, so the 0600 checked below has
        // to come from the save itself.
        test::CreationMask usualMask(022);
        DiagnosticsReporter::saveInteractively(nullptr, sources());
    }
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(test::permissionBits(target), 0600) << "the report holds the log's lines";

    EXPECT_EQ(seen.title, "Export Sayloom Diagnostics");
    EXPECT_EQ(seen.filters, QStringList{"Plain text (*.txt)"});
    EXPECT_EQ(seen.suggested, "Sayloom-Diagnostics.txt");
    EXPECT_FALSE(seen.readOnly);

    const std::string written = test::readFile(target);
    EXPECT_EQ(diagnosticsWithoutTime(written), expected);
    const test::LogLines log(support());
    EXPECT_EQ(log.count("Diagnostics exported to " + target.string(), "INFO"), 1u);
    EXPECT_EQ(log.count("Diagnostics export failed"), 0u);
}

TEST_F(DiagnosticsReporterTest, CancelWritesAndLogsNothing) {
    test::writeFile(logFile(), diagnosticsLogOfLines(2));
    DiagnosticsPanelSeen seen;
    DiagnosticsPanelDriver driver({diagnosticsChoose(seen, std::nullopt)});
    DiagnosticsReporter::saveInteractively(nullptr, sources());
    EXPECT_TRUE(driver.finished());
    // The log is unchanged to the byte, so cancelling leaves no line behind.
    EXPECT_EQ(test::readFile(logFile()), diagnosticsLogOfLines(2));
    std::vector<fs::path> files;
    // Qt's file panel keeps its own settings (the last folder visited).
    const fs::path panelSettings = home_.path() / ".config" / "QtProject.conf";
    for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
        if (entry.is_regular_file() && entry.path() != panelSettings) files.push_back(entry.path());
    // The walk covers the whole home, so a partly written file in any folder would show up here.
    EXPECT_EQ(files, std::vector<fs::path>{logFile()});
}

TEST_F(DiagnosticsReporterTest, ThePanelOpensInTheHomeFolderWithTheNameWhateverTheWorkingFolder) {
    const fs::path clone = home_.path() / "src" / "sayloom";
    fs::create_directories(clone);
    const fs::path before = fs::current_path();
    // One working folder lies inside the home and the other is the root; neither may turn up as
    // the panel's folder.
    for (const fs::path& working : {clone, fs::path("/")}) {
        SCOPED_TRACE(working.string());
        fs::current_path(working);
        DiagnosticsPanelSeen seen;
        DiagnosticsPanelDriver driver({diagnosticsChoose(seen, std::nullopt)});
        DiagnosticsReporter::saveInteractively(nullptr, sources());
        // Goes back before the checks, so later tests, and the removal of the temporary home, do
        // not run from the row's folder.
        fs::current_path(before);
        EXPECT_TRUE(driver.finished());
        EXPECT_EQ(seen.directory.toStdString(), home_.path().string());
        EXPECT_EQ(seen.suggested, "Sayloom-Diagnostics.txt");
    }
}

TEST_F(DiagnosticsReporterTest, AFolderAtTheChosenPathFailsWithTheAlertAndStaysAsItWas) {
    const fs::path target = home_.path() / "exports" / "Sayloom-Diagnostics.txt";
    fs::create_directories(target.parent_path());
    DiagnosticsPanelSeen seen;
    QString alertText, alertDetail;
    QMessageBox::Icon alertIcon = QMessageBox::NoIcon;
    // Two steps for two windows: the second returns false while the file panel is still the modal
    // window and acts once the alert has replaced it.
    DiagnosticsPanelDriver driver({
        // The folder appears once the panel has taken the name, as when another
        // program makes it meanwhile (given a folder, the panel opens it).
        diagnosticsChoose(seen, target, [&] { fs::create_directories(target / "kept"); }),
        [&](QWidget* modal) {
            auto* alert = qobject_cast<QMessageBox*>(modal);
            if (!alert) return false;
            alertText = alert->text();
            alertDetail = alert->informativeText();
            alertIcon = alert->icon();
            alert->button(QMessageBox::Ok)->click();
            return true;
        },
    });
    DiagnosticsReporter::saveInteractively(nullptr, sources());
    EXPECT_TRUE(driver.finished());

    EXPECT_EQ(alertText, "Could Not Export Diagnostics");
    EXPECT_EQ(alertIcon, QMessageBox::Warning);
    // Renaming a file onto an existing folder fails with this system error, and the alert passes
    // the text on unchanged.
    EXPECT_EQ(alertDetail, "rename failed: Is a directory");
    EXPECT_TRUE(fs::is_directory(target / "kept"));
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    // The target folder is the only entry beside itself, so the failed save leaves no temporary
    // file there.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    const test::LogLines log(support());
    EXPECT_EQ(log.count("Diagnostics export failed: rename failed: Is a directory", "ERROR"), 1u);
    EXPECT_EQ(log.count("Diagnostics exported to"), 0u);
}

}  // namespace
}  // namespace sayloom
