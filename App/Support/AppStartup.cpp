#include "Support/AppStartup.hpp"

#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

void AppStartup::run() {
    AppEnvironment::current();
    Logger::installAsPlatformLogSink();
    // A trim cut short by a kill leaves its temporary file behind; no later
    // trim would remove it.
    Logger::removeStaleTemporaryFiles();
}

}  // namespace sayloom
