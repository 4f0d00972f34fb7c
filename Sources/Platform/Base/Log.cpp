#include "Base/Log.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "Base/FileIO.hpp"

namespace sayloom::platform {

namespace {

// Both made once and never destroyed: a thread may still log while the
// process ends, after `exit` has destroyed the statics it would otherwise find.
std::mutex& sinkMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<const LogSink>& currentSink() {
    static auto* sink = new std::shared_ptr<const LogSink>;
    return *sink;
}

std::string_view levelTag(LogLevel level) {
    switch (level) {
        case LogLevel::info: return "INFO";
        case LogLevel::warning: return "WARN";
        case LogLevel::error: return "ERROR";
    }
    return "INFO";
}

void writeToStandardError(LogLevel level, std::string_view message, const std::source_location& location) {
    std::string line = "[";
    line += levelTag(level);
    line += "] [";
    line += std::filesystem::path(location.file_name()).filename().string();
    line += ':';
    line += std::to_string(location.line());
    line += "] ";
    line += message;
    line += '\n';
    // One write per line, so lines from several threads do not interleave.
    writeAllBytes(STDERR_FILENO, line);
}

}  // namespace

void log(LogLevel level, std::string_view message, std::source_location location) {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    try {
        if (sink) {
            (*sink)(level, message, location);
            return;
        }
        writeToStandardError(level, message, location);
    } catch (...) {
        // Logging never fails towards its caller.
    }
}

void setLogSink(LogSink sink) {
    auto installed = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(installed);
}

}  // namespace sayloom::platform
