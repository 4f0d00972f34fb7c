// Starts the self-test as the application does when it is launched with
// "--smoke-test-local", so that tests can run it as a black box.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Local/SayloomSmokeRunner.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppInformation.hpp"

int main(int argc, char** argv) {
    using namespace sayloom;
    platform::MainQueue::adoptCurrentThread();
    AppInformation::install(AppInformation::compiledValues());
    Logger::installAsPlatformLogSink();
    std::vector<std::string> arguments(argv, argv + argc);
    if (std::find(arguments.begin(), arguments.end(), "--smoke-test-local") == arguments.end()) return 2;
    SayloomSmokeRunner::runAndExit(arguments);
    // The route ends the process.
    for (;;) platform::MainQueue::runFor(std::chrono::hours(1));
}
