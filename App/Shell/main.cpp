// The Sayloom program: the tray application.
#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Desktop/QtMainQueue.hpp"
#include "Logging/Logger.hpp"
#include "Shell/AppDelegate.hpp"
#include "Shell/ApplicationBusService.hpp"
#include "Shell/TerminationSignals.hpp"
#include "Support/AppInformation.hpp"
#include "Support/AppStartup.hpp"
#include "Windows/AppearanceSource.hpp"

namespace {

// How long a second start waits for the running instance to take its links.
constexpr std::chrono::milliseconds handOverLimit{5000};

}  // namespace

int main(int argc, char** argv) {
    using namespace sayloom;
    const std::vector<std::string> arguments(argv, argv + argc);
    const bool selfTest = std::find(arguments.begin(), arguments.end(), "--smoke-test-local") != arguments.end();
    // The self-test's report is all its standard output.
    Logger::setEchoesToStandardOutput(!selfTest);
    AppStartup::run();
    AppInformation::install(AppInformation::compiledValues());

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    platform::installQtMainQueue();

    const auto links = ApplicationBusService::linksAmong(arguments);
    // Another instance runs: it takes the links, and this start is done.
    if (!selfTest && !links.empty() && ApplicationBusService::handOver(links, handOverLimit)) {
        return 0;
    }

    // The desktop's light or dark setting is asked for once, before any
    // window opens; every window follows its changes from then on.
    AppearanceSource::shared();

    auto delegate = AppDelegate::make({
        .arguments = arguments,
        .exitEventLoop = [](int code) { QApplication::exit(code); },
    });
    const std::weak_ptr<AppDelegate> weak = delegate;
    ApplicationBusService bus({
        .open =
            [weak](const std::vector<std::string>& uris) {
                if (auto app = weak.lock()) {
                    app->openURLs(uris);
                }
            },
        .activate = [] {},
    });
    TerminationSignals signals([weak](int) {
        if (auto app = weak.lock()) {
            app->requestTermination();
        }
    });

    QTimer::singleShot(0, [&] {
        delegate->applicationDidFinishLaunching();
        if (selfTest) {
            return;
        }
        bus.registerOnSessionBus();
        delegate->openURLs(links);
    });
    const int code = QApplication::exec();
    delegate.reset();
    return code;
}
