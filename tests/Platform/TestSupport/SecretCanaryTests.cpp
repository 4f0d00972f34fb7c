/*
 * Tests a scanner that looks for known secrets in text and in the files of a folder. A secret is
 * made or written out, placed whole, in part or encoded, and the findings are compared with what
 * should leak. Harmless look-alikes must give no findings.
 */
#include "SecretCanary.hpp"

#include <gtest/gtest.h>

#include "Base/Base64.hpp"
#include "TempHome.hpp"

using namespace sayloom;
using test::SecretCanary;

namespace {

TEST(SecretCanary, MadeSecretsHaveTheirFormAndDiffer) {
    const auto first = SecretCanary::make("gsk_", 56);
    const auto second = SecretCanary::make("gsk_", 56);
    EXPECT_EQ(first.size(), 56u);
    EXPECT_TRUE(first.starts_with("gsk_"));
    // The underscore is allowed because the prefix contains one.
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
              std::string::npos);
    EXPECT_NE(first, second);
}

TEST(SecretCanary, FindsTheSecretInEveryFormThatLeaksIt) {
    // A fixed secret of 52 characters, so that the pieces cut from it below are the same on each
    // run.
    const std::string secret = "gsk_" + std::string("Q7kM0nY2zS7kH2sS7sL3xI5eA7zW9hZ6gQ5wP5eK0pG6wM7f");
    const SecretCanary canary({secret});
    struct Case {
        std::string name;
        std::string text;
        bool leaks;
    };
    // The pieces are 20 characters from the start and the last 22, so neither end is needed for a
    // match. The prefix by itself must not count, since a masked key and an unrelated key share
    // it.
    const std::vector<Case> cases = {
        {"the whole secret in a log line", "Authorization: Bearer " + secret + "\n", true},
        {"the secret cut short", "key=" + secret.substr(0, 20) + "...", true},
        {"the secret's tail after a mask", "gsk_***" + secret.substr(30), true},
        {"in a stored data value, first alignment", platform::base64Encode(secret), true},
        {"in a stored data value, second alignment", platform::base64Encode("{\"k\":\"" + secret + "\"}"), true},
        {"in a stored data value, third alignment", platform::base64Encode("[\"" + secret + "\"]"), true},
        {"the logger's mark", "Using key gsk_*** with Bearer ***", false},
        {"the first four characters", "with API key: gsk_****", false},
        {"another key", "gsk_" + std::string(48, 'A'), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto findings = canary.scanText(row.text, "text");
        EXPECT_EQ(!findings.empty(), row.leaks) << SecretCanary::describe(findings);
    }
}

TEST(SecretCanary, ScansEveryFileUnderAFolder) {
    test::TempHome home;
    const auto secret = SecretCanary::make("gsk_", 56);
    test::writeFile(home.path() / "clean.txt", "nothing here");
    test::writeFile(home.path() / ".config/sayloom/preferences/deep/app.log", "line\nkey " + secret + "\n");
    // Twenty characters from the middle, without the prefix, must be enough to name this file.
    test::writeFile(home.path() / "other.json", "{\"key\":\"" + secret.substr(10, 20) + "\"}");

    const auto findings = SecretCanary({secret}).scanFolder(home.path());
    // A set, as one file may give several findings and their order does not matter here.
    std::set<std::string> places;
    for (const auto& finding : findings) places.insert(finding.place);
    EXPECT_EQ(places, (std::set<std::string>{(home.path() / ".config/sayloom/preferences/deep/app.log").string(),
                                             (home.path() / "other.json").string()}))
        << SecretCanary::describe(findings);
}

}  // namespace
