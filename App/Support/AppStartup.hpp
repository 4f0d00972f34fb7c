#pragma once

namespace sayloom {

/// The first steps of the application, before any window, queue or platform
/// service starts.
struct AppStartup {
    AppStartup() = delete;

    /// Fixes the run's environment and folders (`AppEnvironment`) from the
    /// process environment, and makes the application's log the sink of the
    /// layers below (`Logger::installAsPlatformLogSink`), so that their
    /// failures land in "app.log", then removes the log's stale temporary
    /// files. Called once by `main` on the main thread.
    static void run();
};

}  // namespace sayloom
