// The diagnostics report and the log viewer's refresh against the work that
// bounds each, measured in the same run:
// - "Report": `DiagnosticsReporter::report()` with the application's own
//   sources, against "VersionQuery", one run of the found interpreter's
//   version question (the interpreter search asks it once per candidate);
// - "UpdateLogContent": the log viewer showing a full log of 999 lines,
//   against "SetPlainText", the bare text view given the same text.
// Run bench/run-diagnostics-bench for the figures and the ratios.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QString>
#include <QtGlobal>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Base/AtomicFile.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Environment.hpp"
#include "Base/FileIO.hpp"
#include "Diagnostics/DiagnosticsReporter.hpp"
#include "Local/MLXWhisperInstaller.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"
#include "Windows/LogViewer/LogViewerWindow.hpp"

using namespace sayloom;

namespace {

constexpr int fullLog = 999;

std::filesystem::path benchFolder() {
    static const std::filesystem::path folder = [] {
        auto made = platform::makeUniqueFolder("/tmp", "sayloom-diagnostics-bench-");
        return made ? *made : std::filesystem::path("/tmp/sayloom-diagnostics-bench");
    }();
    return folder;
}

// A full log as the logger leaves it, written directly so that the set-up
// prints nothing.
std::string writeFullLog() {
    std::string text;
    for (int i = 0; i < fullLog; ++i)
        text +=
            "2026-03-01 13:05:09.123 [INFO] [AudioRecorder.cpp:214] startRecording: Recording started with "
            "device default, line " +
            std::to_string(i) + "\n";
    const auto folder = benchFolder() / "support" / "Logs";
    std::filesystem::create_directories(folder);
    platform::writeFileAtomically(folder / "app.log", text);
    return text;
}

void BM_Report(benchmark::State& state) {
    writeFullLog();
    for (auto _ : state) benchmark::DoNotOptimize(DiagnosticsReporter::report());
}

void BM_VersionQuery(benchmark::State& state) {
    const auto search = MLXWhisperInstaller::PythonSearch::current();
    const auto interpreter = MLXWhisperInstaller::findPython3(search);
    if (!interpreter) {
        state.SkipWithError("no Python 3 interpreter");
        return;
    }
    for (auto _ : state) {
        auto run =
            platform::ChildProcess::runToEnd({.program = *interpreter,
                                              .arguments = {"-c", "import sys;print('%d.%d' % sys.version_info[:2])"},
                                              .environment = search.environment},
                                             {});
        benchmark::DoNotOptimize(run.standardOutput);
    }
}

void BM_UpdateLogContent(benchmark::State& state) {
    writeFullLog();
    LogViewerWindow window;
    window.show();
    for (auto _ : state) {
        window.updateLogContent();
        QCoreApplication::processEvents();
    }
}

void BM_SetPlainText(benchmark::State& state) {
    const QString text = QString::fromStdString(writeFullLog());
    LogViewerWindow window;
    window.show();
    for (auto _ : state) {
        window.textView()->setPlainText(text);
        QCoreApplication::processEvents();
    }
}

}  // namespace

BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VersionQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateLogContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetPlainText)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    auto environment = platform::processEnvironment();
    environment["SAYLOOM_APP_SUPPORT_DIR"] = (benchFolder() / "support").string();
    AppEnvironment::install(environment);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(benchFolder(), ignored);
    return 0;
}
