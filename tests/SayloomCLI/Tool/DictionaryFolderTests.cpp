// The tool's dictionary when no dictionary file is there: what it imports and
// what it says when the configuration folder cannot hold one.
#include "Base/Paths.hpp"
#include "Base/UserDefaults.hpp"
#include "ToolFixture.hpp"

namespace sayloom::test {
namespace {

// Rules and vocabulary as an older version kept them in a preferences domain.
void storeOlderPreferences(const TempHome& home, const std::string& domain, const std::string& match,
                           const std::string& term) {
    // The store is placed by the temporary home's environment, so calls with different domains
    // fill separate stores inside the same home.
    platform::UserDefaults defaults(domain, platform::Paths::from(home.environment()));
    // Rules are stored as data holding a JSON array, the vocabulary below as a plain string. The
    // match text is pasted in unescaped, so a caller must pass text without quotes or backslashes.
    defaults.setData("textReplacements", R"([{"id":")" + platform::Uuid::random().string() + R"(","match":")" + match +
                                             R"(","replacement":"x","preserveCase":false,"isEnabled":true}])");
    defaults.set("vocabulary", term);
}

// Keeps the order of the listing, so comparing the result checks the order of the rules as well as
// their presence.
std::vector<std::string> matches(const Json& listed) {
    std::vector<std::string> out;
    for (const auto& rule : listed["replacements"]) out.push_back(rule["match"]);
    return out;
}

TEST_F(Tool, TheImportReadsTheToolsOwnAndTheOlderDomainNeverTheApplications) {
    // The import expected below depends on this variable being absent from the tool's environment.
    home.setEnv("SAYLOOM_SKIP_LEGACY_MIGRATION", std::nullopt);
    storeOlderPreferences(home, "com.tollivar.Sayloom", "application rule", "ApplicationTerm");
    storeOlderPreferences(home, "com.velkorin.Sayloom", "older rule", "OlderTerm");
    storeOlderPreferences(home, "sayloom-cli", "tool rule", "ToolTerm");

    // Deleting the file imports again, from the same domains.
    for (int round = 0; round < 2; ++round) {
        auto listed = ok({"replacements", "list", "--json"}).json();
        // The older domain's rule comes before the tool's own, and the vocabulary is joined in the
        // same order. The application's domain is filled as well, so its absence here is a real
        // result.
        EXPECT_EQ(matches(listed), (std::vector<std::string>{"older rule", "tool rule"})) << round;
        for (const auto& rule : listed["replacements"]) EXPECT_EQ(rule["provenance"]["source"], "migrated:v1");
        EXPECT_EQ(ok({"vocab", "list"}).out, "OlderTerm\nToolTerm\n") << round;
        EXPECT_EQ(ok({"replacements", "list"}).out.find("application rule"), std::string::npos) << round;
        // The next round then starts without a dictionary. It can expect the same lists because
        // importing leaves the preferences in place.
        std::filesystem::remove(dictionary());
    }
}

TEST_F(Tool, AConfigurationFolderThatIsAFileListsNothingAndRefusesChanges) {
    const auto file = home.path() / "config-file";
    // With a regular file where the folder should be, opening a path below it fails with ENOTDIR,
    // whose text ends the expected message.
    writeFile(file, "not a folder");
    home.setEnv("SAYLOOM_CONFIG_DIR", file.string());
    const std::string message = file.string() + ": Not a directory";

    // Nothing can be there, so the lists are those of a missing dictionary.
    struct Listing {
        std::vector<std::string> args;
        std::string out;
    };
    for (const auto& row : std::vector<Listing>{
             {{"vocab", "list"}, "Vocabulary is empty.\n"},
             {{"vocab", "list", "--json"}, "{\n  \"vocabulary\" : []\n}\n"},
             {{"replacements", "list"}, "No replacement rules configured.\n"},
             {{"replacements", "list", "--pending"}, "No pending replacement suggestions.\n"},
         }) {
        auto result = run(row.args);
        EXPECT_EQ(result.status, 0) << row.args[0] << result.err;
        EXPECT_EQ(result.out, row.out) << row.args[0];
    }
    EXPECT_EQ(run({"replacements", "list", "--json"}).json(),
              (Json{{"replacements", Json::array()}, {"pendingSuggestions", Json::array()}}));

    // A change names the folder and the system's reason, as a plain error.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"vocab", "add", "Term"},
             {"vocab", "remove", "Term"},
             {"replacements", "propose", "--match", "teh", "--replace", "the"},
             {"replacements", "approve", "--all"},
         }) {
        auto text = run(args);
        EXPECT_EQ(text.status, 1) << args[1];
        EXPECT_EQ(text.out, "") << args[1];
        const std::string last = "Error (error): " + message + "\n";
        // Stops before the subtraction below, which would wrap around for a shorter text and make
        // substr throw. Comparing the end alone leaves room for other lines before the error.
        ASSERT_GE(text.err.size(), last.size()) << args[1];
        EXPECT_EQ(text.err.substr(text.err.size() - last.size()), last) << text.err;

        auto withJSON = args;
        withJSON.push_back("--json");
        auto json = run(withJSON);
        EXPECT_EQ(json.status, 1) << args[1];
        // With --json the error arrives on standard output as an object, with the same message and
        // exit status as the text form.
        EXPECT_EQ(json.json(), (Json{{"ok", false}, {"error", {{"code", "error"}, {"message", message}}}})) << args[1];
    }
    // A change must not clear the obstacle by replacing the file with a folder.
    EXPECT_EQ(readFile(file), "not a folder");
}

}  // namespace
}  // namespace sayloom::test
