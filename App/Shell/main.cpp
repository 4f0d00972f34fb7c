// The Sayloom program: the tray application.
#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Base/StandardStreams.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/QtMainQueue.hpp"
#include "Desktop/WindowColormap.hpp"
#include "Logging/Logger.hpp"
#include "OfflineQueue/OfflineTranscriptionQueue.hpp"
#include "Security/Keychain.hpp"
#include "Shell/AppDelegate.hpp"
#include "Shell/ApplicationBusService.hpp"
#include "Shell/CommandLineOptions.hpp"
#include "Shell/DesktopLimits.hpp"
#include "Shell/TerminationSignals.hpp"
#include "Support/AppEnvironment.hpp"
#include "Support/AppInformation.hpp"
#include "Support/AppStartup.hpp"
#include "TranscriptionAPI/FailedRecordingQueue.hpp"
#include "Windows/Theme/AppearanceSource.hpp"
#include "Windows/Theme/ApplicationIcon.hpp"

namespace {

// How long a second start waits for the running instance to take its links.
constexpr std::chrono::milliseconds handOverLimit{5000};

}  // namespace

int main(int argc, char** argv) {
    using namespace sayloom;
    // Before anything opens a file: a closed standard output would hand its
    // number to the session bus's socket, and the log's lines would go there.
    platform::openNullDeviceOnClosedStandardStreams();
    const std::vector<std::string> arguments(argv, argv + argc);
    // Help and version need no display, no log and no running instance.
    if (const auto output =
            CommandLineOptions::immediateOutput(arguments, AppInformation::compiledValues().shortVersion)) {
        std::fputs(output->c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (const auto unknown = CommandLineOptions::unknownOption(arguments)) {
        std::fputs(CommandLineOptions::unknownOptionMessage(*unknown).c_str(), stderr);
        return CommandLineOptions::badArgumentsStatus;
    }
    // From here on SIGTERM and SIGINT quit: the handler ends the start by
    // itself until the event loop runs, which then quits as the menu's Quit
    // does.
    TerminationSignals signals;
    const bool selfTest = std::find(arguments.begin(), arguments.end(), "--smoke-test-local") != arguments.end();
    // The self-test's report is all its standard output. Any other start
    // keeps its lines off the terminal until it knows whether it only hands
    // over to the running instance, which it does in silence (the log file
    // gets them all the same).
    if (selfTest) {
        Logger::setEchoesToStandardOutput(false);
    } else {
        Logger::holdStandardOutput();
    }
    AppStartup::run();
    signals.quitLinesGoTo(Logger::filePath());
    AppInformation::install(AppInformation::compiledValues());

    // The windows go where the hot keys and the paste reach: X11, through
    // XWayland in a Wayland session.
    std::string platformFlag = "-platform";
    std::string platformName = DesktopLimits::windowPlatform(AppEnvironment::current()->environment()).value_or("");
    std::vector<char*> qtArguments(argv, argv + argc);
    if (!platformName.empty()) {
        Logger::log("Windows run on the Qt platform " + platformName);
        qtArguments.push_back(platformFlag.data());
        qtArguments.push_back(platformName.data());
    }
    int qtArgumentCount = static_cast<int>(qtArguments.size());
    qtArguments.push_back(nullptr);

    QApplication application(qtArgumentCount, qtArguments.data());
    QApplication::setQuitOnLastWindowClosed(false);
    // Every window carries the application's icon, which the window manager
    // and docks show, as the desktop entry names it.
    QApplication::setWindowIcon(ApplicationIcon::icon());
    platform::installQtMainQueue();
    platform::useScreenColormapForWindows();
    // A recording that failed for want of a network waits in the offline
    // queue, made by the first hand-off.
    FailedRecordingQueue::setShared(
        []() -> FailedRecordingQueue& { return OfflineTranscriptionQueue::shared(); },
        [](const std::filesystem::path& recording) {
            return OfflineTranscriptionQueue::copyIntoQueue(
                recording, OfflineTranscriptionQueue::defaultFolder(AppEnvironment::current()->paths()) / "Audio");
        });

    const auto links = ApplicationBusService::linksAmong(arguments);
    std::weak_ptr<AppDelegate> weak;
    ApplicationBusService bus({
        .open =
            [&weak](const std::vector<std::string>& uris) {
                if (auto app = weak.lock()) {
                    app->openURLs(uris);
                }
            },
        .activate =
            [&weak] {
                if (auto app = weak.lock()) {
                    app->activateApplication();
                }
            },
    });
    // The bus name is the one-instance lock: when another instance owns it,
    // that instance takes the links (or is activated), and this start is done.
    if (!selfTest) {
        if (bus.registerOnSessionBus() == ApplicationBusService::Registration::heldByAnotherProcess) {
            if (ApplicationBusService::handOver(links, handOverLimit)) {
                Logger::log("Sayloom already runs: handed over to it");
                Logger::setEchoesToStandardOutput(false);
                return 0;
            }
            Logger::log("Sayloom already runs but did not answer; this start ends", Logger::Level::error);
            Logger::setEchoesToStandardOutput(true);
            std::fputs("Sayloom is already running but does not answer.\n", stderr);
            return 1;
        }
        Logger::setEchoesToStandardOutput(true);
    }

    // The desktop's light or dark setting is asked for once, before any
    // window opens; every window follows its changes from then on.
    AppearanceSource::shared();

    auto delegate = AppDelegate::make({
        .arguments = arguments,
        .exitEventLoop = [](int code) { QApplication::exit(code); },
    });
    weak = delegate;
    signals.deliverTo([weak](int) {
        if (auto app = weak.lock()) {
            app->requestTermination();
        }
    });

    QTimer::singleShot(0, [&] {
        signals.eventLoopRuns();
        // A signal that came just before the loop took over quits before
        // anything is set up: it waits in the pipe for the loop that runs now.
        if (signals.received()) {
            return;
        }
        delegate->applicationDidFinishLaunching();
        if (selfTest) {
            return;
        }
        delegate->openURLs(links);
    });
    const int code = QApplication::exec();
    // A call to the keyring still running (one behind its unlock prompt) is
    // given up; its prompt stays on screen, and answering it only unlocks
    // the keyring: asking the keyring to take it down makes GNOME Keyring 42
    // abort.
    Keychain::shared().close();
    delegate.reset();
    // The windows saved their places as they went: a change that waits for
    // another process's preferences lock is written now, or logged as lost,
    // before the process ends and takes the background writer with it.
    platform::UserDefaults::finishPendingWrites();
    return code;
}
