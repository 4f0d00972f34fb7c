/*
 * Gives command-line tests a temporary home for each test, the paths below it where the tool's
 * files are looked up, and helpers that run the tool through runTool and check its status and both
 * output streams. A test can run a command, then read the dictionary from disk to see what was
 * stored.
 */
#pragma once

#include "ToolHarness.hpp"

namespace sayloom::test {

class Tool : public ::testing::Test {
protected:
    TempHome home;

    std::filesystem::path configDir() const { return home.path() / ".config/sayloom"; }
    std::filesystem::path dictionary() const { return configDir() / "dictionary.json"; }
    std::filesystem::path cliConfig() const { return configDir() / "cli-config.json"; }
    std::filesystem::path appSupport() const { return home.path() / ".local/share/Sayloom"; }
    std::filesystem::path socket() const { return appSupport() / "ipc.sock"; }

    ToolRun run(const std::vector<std::string>& args) const { return runTool(home, args); }
    DictionaryDocument document() const { return DictionaryDocument::decode(readFile(dictionary())); }

    /// Runs and expects success with nothing on standard error.
    ToolRun ok(const std::vector<std::string>& args) const {
        auto result = run(args);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        return result;
    }
    /// Runs and expects the text error line with status 1.
    void fails(const std::vector<std::string>& args, const std::string& code, const std::string& message = {}) const {
        auto result = run(args);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_EQ(result.out, "");
        // Position 0 makes rfind match at the start or not at all, so without a message only the
        // prefix is compared. With one, the whole output must match, final newline included.
        if (message.empty())
            EXPECT_EQ(result.err.rfind("Error (" + code + "): ", 0), 0u) << result.err;
        else
            EXPECT_EQ(result.err, "Error (" + code + "): " + message + "\n");
    }
};

}  // namespace sayloom::test
