#include "Support/AppStartup.hpp"

#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

void AppStartup::run() {
    AppEnvironment::current();
    Logger::installAsPlatformLogSink();
}

}  // namespace sayloom
