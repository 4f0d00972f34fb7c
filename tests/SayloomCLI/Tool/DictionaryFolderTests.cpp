// The tool's dictionary when no dictionary file is there.
#include "Base/Paths.hpp"
#include "Base/UserDefaults.hpp"
#include "ToolFixture.hpp"

namespace sayloom::test {
namespace {

// Rules and vocabulary as an older version kept them in a preferences domain.
void storeOlderPreferences(const TempHome& home, const std::string& domain, const std::string& match,
                           const std::string& term) {
    platform::UserDefaults defaults(domain, platform::Paths::from(home.environment()));
    defaults.setData("textReplacements", R"([{"id":")" + platform::Uuid::random().string() + R"(","match":")" + match +
                                             R"(","replacement":"x","preserveCase":false,"isEnabled":true}])");
    defaults.set("vocabulary", term);
}

std::vector<std::string> matches(const Json& listed) {
    std::vector<std::string> out;
    for (const auto& rule : listed["replacements"]) out.push_back(rule["match"]);
    return out;
}

TEST_F(Tool, TheImportReadsTheToolsOwnAndTheOlderDomainNeverTheApplications) {
    home.setEnv("SAYLOOM_SKIP_LEGACY_MIGRATION", std::nullopt);
    storeOlderPreferences(home, "com.tollivar.Sayloom", "application rule", "ApplicationTerm");
    storeOlderPreferences(home, "com.velkorin.Sayloom", "older rule", "OlderTerm");
    storeOlderPreferences(home, "sayloom-cli", "tool rule", "ToolTerm");

    // Deleting the file imports again, from the same domains.
    for (int round = 0; round < 2; ++round) {
        auto listed = ok({"replacements", "list", "--json"}).json();
        EXPECT_EQ(matches(listed), (std::vector<std::string>{"older rule", "tool rule"})) << round;
        for (const auto& rule : listed["replacements"]) EXPECT_EQ(rule["provenance"]["source"], "migrated:v1");
        EXPECT_EQ(ok({"vocab", "list"}).out, "OlderTerm\nToolTerm\n") << round;
        EXPECT_EQ(ok({"replacements", "list"}).out.find("application rule"), std::string::npos) << round;
        std::filesystem::remove(dictionary());
    }
}

}  // namespace
}  // namespace sayloom::test
