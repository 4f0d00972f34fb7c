#pragma once

#include <functional>
#include <source_location>
#include <string_view>

namespace sayloom::platform {

enum class LogLevel { info, warning, error };

/// Receives every line logged below the application. Called on the logging
/// thread, possibly from several threads at once; it must not log through
/// `platform::log` itself.
using LogSink = std::function<void(LogLevel level, std::string_view message, const std::source_location& location)>;

/// The one logging entry point of the layers below the application: every
/// failure they swallow is reported here, where it happens. The line goes to
/// the installed sink, or to standard error while none is installed. Never
/// fails towards the caller. Safe on any thread.
void log(LogLevel level, std::string_view message, std::source_location location = std::source_location::current());

/// Installs the sink (the application installs its log at start-up); an empty
/// sink restores standard error. Lines being logged meanwhile reach either sink.
void setLogSink(LogSink sink);

}  // namespace sayloom::platform
