#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom::test {

/// A log whose application-support folder is a private home's "support".
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        AppEnvironment::install(home_.environment());
    }

    std::filesystem::path support() const { return home_.path() / "support"; }
    std::filesystem::path logFile() const { return support() / "Logs" / "app.log"; }

    // The log as its readers see it: its newest 999 lines at most.
    std::vector<std::string> fileLines() const { return linesOf(Logger::viewLogFile().value_or("")); }
    // The file as it is on the disk, lines beyond the bound included.
    std::vector<std::string> rawFileLines() const { return linesOf(test::readFile(logFile())); }

    static std::vector<std::string> linesOf(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Logs with standard output captured; returns what was printed.
    template <typename F>
    std::string captured(F&& body) {
        ::testing::internal::CaptureStdout();
        body();
        return ::testing::internal::GetCapturedStdout();
    }

    test::TempHome home_;
};

inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace sayloom::test
