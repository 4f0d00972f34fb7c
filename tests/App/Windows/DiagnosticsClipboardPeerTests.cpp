#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Base/ChildProcess.hpp"
#include "Base/ProgramLocation.hpp"
#include "Diagnostics/DiagnosticsReporter.hpp"
#include "DisplayPeer.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "XvfbDisplay.hpp"

// The clipboard serves other programs only through a real display and only
// while the event loop runs. The test program itself runs offscreen, so the
// copy is made by a second run of it on a private Xvfb (the peer below, with
// the xcb platform), whose clipboard `xclip` then reads as any other client.

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// Where the peer writes what it copied and what xclip read; set only in the
// peer's run.
constexpr const char* clipboardPeerVariable = "DIAGNOSTICS_CLIPBOARD_PEER_OUTPUT";

TEST(DiagnosticsClipboardTest, AnotherXClientPastesTheSameBytes) {
    test::TempHome home;
    test::XvfbDisplay display;
    ASSERT_TRUE(display.running()) << display.failure();
    const fs::path output = home.path() / "clipboard";
    const auto program = platform::runningProgramPath();
    ASSERT_TRUE(program);
    const auto run = test::runDisplayPeer(*program, home, display,
                                          {.testFilter = "DiagnosticsClipboardPeer.*",
                                           .environment = {{clipboardPeerVariable, output.string()}},
                                           .timeLimit = std::chrono::seconds(120)});
    ASSERT_TRUE(run.exit.succeeded()) << run.standardOutput << test::readFile(test::peerErrorsFile(home));
    ASSERT_NE(run.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run.standardOutput;

    const std::string copied = test::readFile(fs::path(output.string() + ".copied"));
    const std::string pasted = test::readFile(fs::path(output.string() + ".pasted"));
    EXPECT_TRUE(copied.starts_with("Sayloom Diagnostics\nGenerated: ")) << copied;
    EXPECT_TRUE(copied.ends_with("No log entries yet.")) << copied;
    EXPECT_EQ(pasted, copied);
}

// Runs only as the peer of the test above.
TEST(DiagnosticsClipboardPeer, CopiesAndLetsXclipRead) {
    const char* output = std::getenv(clipboardPeerVariable);
    if (output == nullptr) GTEST_SKIP() << "runs as another test's peer only";
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    test::TempHome home;
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    AppEnvironment::install(home.environment());

    DiagnosticsReporter::copyToPasteboard({.findPython3 = [] { return std::nullopt; }});
    const std::string copied = QGuiApplication::clipboard()->text().toStdString();
    test::writeFile(std::string(output) + ".copied", copied);

    std::atomic<bool> done = false;
    auto xclip = platform::ChildProcess::launch(
        {.program = "/usr/bin/xclip",
         .arguments = {"-o", "-selection", "clipboard"},
         .environment = {{"DISPLAY", display}},
         .standardOutput = platform::ChildStream::toFile(std::string(output) + ".pasted")},
        [&done](const platform::ChildExit&) { done = true; });
    // The clipboard answers xclip from this loop; the bound only keeps a
    // broken display from hanging the run.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < giveUp)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(done);
    EXPECT_TRUE(xclip->exitStatus()->succeeded());
    AppEnvironment::install(nullptr);
}

}  // namespace
}  // namespace sayloom
