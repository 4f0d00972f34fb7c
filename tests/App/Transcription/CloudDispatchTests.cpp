// The orchestrator's cloud side against loopback services: which keys and
// token each client is built with, the upload of a take sped up once (by the
// pipeline or by the client), when a refusal of the makers' cloud falls back
// to the local engine, and where every outcome arrives.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Cloud/CloudAPIError.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Cloud/GroqError.hpp"
#include "Cloud/RelvaneAPI.hpp"
#include "Cloud/SayloomCloudAPI.hpp"
#include "DispatchHarness.hpp"
#include "GatedSecretStore.hpp"
#include "Local/LocalMLXTranscriber.hpp"
#include "Local/MLXWhisperInstaller.hpp"
#include "LoopbackHttpServer.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsConstants.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::DispatchHarness;
using test::DispatchOutcome;
using test::LoopbackHttpServer;

// Builds a 44-character key from one repeated letter, so that a failed comparison shows at once
// which source the key came from.
std::string cloudDispatchKey(char seed) { return "gsk_" + std::string(40, seed); }

/// The parts of a multipart body by name.
std::map<std::string, std::string> cloudDispatchParts(const LoopbackHttpServer::Request& request) {
    std::map<std::string, std::string> parts;
    const std::string type = request.header("Content-Type").value_or("");
    const auto at = type.find("boundary=");
    // Without a boundary there is nothing to split, and the empty map makes the caller's check for
    // the file part fail.
    if (at == std::string::npos) return parts;
    // The 9 is the length of "boundary=". All text after it is taken, so the boundary must be
    // unquoted and the last parameter of the header.
    const std::string delimiter = "--" + type.substr(at + 9);
    const std::string& body = request.body;
    // Walks from one delimiter to the next. The closing delimiter has no successor, which ends the
    // loop before it could be read as a part.
    for (auto start = body.find(delimiter); start != std::string::npos;) {
        const auto next = body.find(delimiter, start + delimiter.size());
        if (next == std::string::npos) break;
        // Skips the line break after the delimiter and drops the one before the next. With a
        // delimiter of 5 characters at 0 and the next at 30, the part starts at 7 and has 30 - 5 -
        // 4 = 21 characters, up to 27; the break takes 28 and 29.
        const std::string part = body.substr(start + delimiter.size() + 2, next - start - delimiter.size() - 4);
        const auto headEnd = part.find("\r\n\r\n");
        const auto nameAt = part.find("name=\"");
        // The name has to stand before the blank line, so that a matching text inside the content
        // isn't mistaken for it.
        if (headEnd != std::string::npos && nameAt != std::string::npos && nameAt < headEnd) {
            const auto nameEnd = part.find('"', nameAt + 6);
            // The content starts after the four characters of the blank line. A name that occurs
            // twice keeps the later content.
            parts[part.substr(nameAt + 6, nameEnd - nameAt - 6)] = part.substr(headEnd + 4);
        }
        // The delimiter that closed this part opens the following one.
        start = next;
    }
    return parts;
}

// One arrangement of key sources and the keys each client must end up with. The expectations for
// the gateway's DeepInfra key and token default to none, so a row names them only when it is about
// them.
struct KeyPrecedenceRow {
    std::string name;
    platform::EnvironmentMap variables = {};
    std::string settingsKey = {};
    std::optional<std::map<std::string, std::string>> apiKeys = std::nullopt;  // set after the key
    std::string accessToken = {};
    // What should follow; no pool: the hosted client is refused.
    std::optional<std::vector<std::string>> groqPool;
    std::optional<std::string> gatewayGroqKey;
    std::optional<std::string> gatewayDeepInfraKey = std::nullopt;
    std::optional<std::string> gatewayToken = std::nullopt;
};

// The pool lists the keys from the variables first and the key in effect last, without removing
// duplicates. That is why the environment's key appears twice when it wins, and why the second
// variable stands before the settings' key.
TEST(CloudDispatchTest, EachClientTakesTheFirstKeyFoundAndAnEmptyOneGoesAsNone) {
    const std::string env = cloudDispatchKey('e'), env2 = cloudDispatchKey('2'), stored = cloudDispatchKey('s'),
                      entry = cloudDispatchKey('a');
    const std::vector<KeyPrecedenceRow> rows = {
        {.name = "the settings' key alone",
         .settingsKey = stored,
         .groqPool = std::vector{stored},
         .gatewayGroqKey = stored},
        {.name = "the environment's key wins",
         .variables = {{"PARVOX_GROQ_API_KEY", env}},
         .settingsKey = stored,
         .groqPool = std::vector{env, env},
         .gatewayGroqKey = env},
        {.name = "a variable present but empty hides the settings' key",
         .variables = {{"PARVOX_GROQ_API_KEY", ""}},
         .settingsKey = stored,
         .groqPool = std::nullopt,
         .gatewayGroqKey = std::nullopt},
        {.name = "the second variable joins the pool itself",
         .variables = {{"PARVOX_GROQ_API_KEY_2", env2}},
         .settingsKey = stored,
         .groqPool = std::vector{env2, stored},
         .gatewayGroqKey = stored},
        {.name = "the gateway takes the Groq entry before the settings' key",
         .settingsKey = stored,
         .apiKeys = std::map<std::string, std::string>{{"Groq", entry}},
         .groqPool = std::vector{stored},
         .gatewayGroqKey = entry},
        {.name = "an empty Groq entry counts as found",
         .settingsKey = stored,
         .apiKeys = std::map<std::string, std::string>{{"Groq", ""}},
         .groqPool = std::vector{stored},
         .gatewayGroqKey = std::nullopt},
        {.name = "no key anywhere", .groqPool = std::nullopt, .gatewayGroqKey = std::nullopt},
        {.name = "the DeepInfra entry",
         .apiKeys = std::map<std::string, std::string>{{"DeepInfra", "entry-deepinfra"}},
         .groqPool = std::nullopt,
         .gatewayGroqKey = std::nullopt,
         .gatewayDeepInfraKey = "entry-deepinfra"},
        {.name = "DEEPINFRA_API_KEY wins over the entry",
         .variables = {{"DEEPINFRA_API_KEY", "second-deepinfra"}},
         .apiKeys = std::map<std::string, std::string>{{"DeepInfra", "entry-deepinfra"}},
         .groqPool = std::nullopt,
         .gatewayGroqKey = std::nullopt,
         .gatewayDeepInfraKey = "second-deepinfra"},
        {.name = "PARVOX_DEEPINFRA_API_KEY wins over both",
         .variables = {{"DEEPINFRA_API_KEY", "second-deepinfra"}, {"PARVOX_DEEPINFRA_API_KEY", "first-deepinfra"}},
         .apiKeys = std::map<std::string, std::string>{{"DeepInfra", "entry-deepinfra"}},
         .groqPool = std::nullopt,
         .gatewayGroqKey = std::nullopt,
         .gatewayDeepInfraKey = "first-deepinfra"},
        {.name = "an empty DeepInfra variable goes as none",
         .variables = {{"PARVOX_DEEPINFRA_API_KEY", ""}},
         .apiKeys = std::map<std::string, std::string>{{"DeepInfra", "entry-deepinfra"}},
         .groqPool = std::nullopt,
         .gatewayGroqKey = std::nullopt,
         .gatewayDeepInfraKey = std::nullopt},
        {.name = "the access token",
         .accessToken = "gateway-jwt",
         .groqPool = std::nullopt,
         .gatewayGroqKey = std::nullopt,
         .gatewayToken = "gateway-jwt"},
    };
    // One home for every row: the cloud catalogue's place is fixed for the process.
    DispatchHarness h;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The harness is shared by the rows, so every setting is assigned anew each time; a key
        // left from an earlier row would otherwise be found.
        h.settings().groqAPIKey = row.settingsKey;
        // Comes after the key so that the row's own entries have the last word. A row without
        // entries gets a Groq entry equal to the settings' key, as if the two were in step.
        h.settings().apiKeys = row.apiKeys.value_or(std::map<std::string, std::string>{{"Groq", row.settingsKey}});
        // With no key at all the entry has to go, not stay blank, because an empty Groq entry
        // counts as found.
        if (row.settingsKey.empty() && !row.apiKeys) h.settings().apiKeys = {};
        h.settings().relvaneAccessToken = row.accessToken;
        auto orchestrator = h.make(row.variables);

        const auto groq = orchestrator->refreshGroqAPI();
        // The refresh also stores the client it returns, or null when there is no key.
        EXPECT_EQ(groq, orchestrator->groqAPI);
        if (row.groqPool) {
            ASSERT_NE(groq, nullptr);
            EXPECT_EQ(groq->availableKeys(), *row.groqPool);
        } else {
            EXPECT_EQ(groq, nullptr);
        }

        const auto gateway = orchestrator->buildRelvaneAPI();
        ASSERT_NE(gateway, nullptr);
        EXPECT_EQ(gateway->groqAPIKey(), row.gatewayGroqKey);
        EXPECT_EQ(gateway->deepinfraAPIKey(), row.gatewayDeepInfraKey);
        EXPECT_EQ(gateway->accessToken(), row.gatewayToken);
        EXPECT_EQ(gateway->namespaceName(), "sayloom");
        EXPECT_TRUE(gateway->useKeyward());
        EXPECT_FALSE(gateway->explicitKeywords().has_value());
        EXPECT_EQ(gateway->selectedProvider(), h.settings().relvaneProvider.get());
        ASSERT_TRUE(gateway->cloudModel().has_value());
        EXPECT_EQ(gateway->cloudModel()->id, h.settings().relvaneModel.get());
        EXPECT_EQ(orchestrator->relvaneAPI, nullptr) << "building stores nothing";
    }
    const auto log = h.log();
    // The shared log covers all twelve rows: seven expect no pool and five expect one. A new row
    // changes one of these totals.
    EXPECT_EQ(log.count("GroqAPI unavailable: No Groq API key is configured.", "ERROR"), 7u);
    EXPECT_EQ(log.count("GroqAPI ready", "INFO"), 5u);
}

// The start waits for no keyring: the hosted client is made once the keyring
// has answered (or failed), from the key in effect then, the keyring's over
// an older copy in the preferences, and again whenever that key changes.
TEST(CloudDispatchTest, TheHostedClientFollowsTheKeyInEffectOnceTheKeyringAnswers) {
    using Code = platform::SecretStoreError::Code;
    const std::string keyring = cloudDispatchKey('k'), older = cloudDispatchKey('o'), entered = cloudDispatchKey('n');
    struct Row {
        std::string name;
        std::map<std::string, std::string> items;
        std::optional<std::string> olderCopy;
        std::optional<Code> failure;
        std::optional<std::string> inEffect;
    };
    const Row rows[] = {
        {"the key in the keyring only", {{"groqAPIKey", keyring}}, std::nullopt, std::nullopt, keyring},
        {"an older copy, another key in the keyring", {{"groqAPIKey", keyring}}, older, std::nullopt, keyring},
        {"an older copy, no keyring answers", {}, older, Code::unavailable, older},
        {"no key anywhere", {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The store holds its answers back until answer() is called, which lets the test look at
        // the state between the start and the keyring's reply.
        auto secrets = std::make_shared<test::GatedSecretStore>(row.items);
        if (row.failure) secrets->setFailure(row.failure);
        auto preferences = platform::Json::object();
        // Only the third row relies on this copy, because its keyring fails; in the second row the
        // keyring's key must win over it.
        if (row.olderCopy) preferences["groqAPIKey"] = *row.olderCopy;
        DispatchHarness h(secrets, preferences);
        auto orchestrator = h.make();
        orchestrator->start();
        EXPECT_EQ(orchestrator->groqAPI, nullptr);
        EXPECT_EQ(h.log().count("GroqAPI"), 0u) << "the start's line waits for the key";

        secrets->answer();
        if (row.inEffect) {
            ASSERT_NE(orchestrator->groqAPI, nullptr);
            EXPECT_EQ(orchestrator->groqAPI->availableKeys(), std::vector<std::string>{*row.inEffect});
            EXPECT_EQ(h.log().count("GroqAPI ready", "INFO"), 1u);
        } else {
            EXPECT_EQ(orchestrator->groqAPI, nullptr);
            EXPECT_EQ(h.log().count("GroqAPI unavailable: No Groq API key is configured.", "ERROR"), 1u);
        }

        // A key the user enters is the one in effect from then on.
        h.settings().groqAPIKey = entered;
        // Entering a key works through the gated store as well, so it has to be released before
        // the client is checked.
        secrets->answer();
        ASSERT_NE(orchestrator->groqAPI, nullptr);
        EXPECT_EQ(orchestrator->groqAPI->availableKeys(), std::vector<std::string>{entered});
        // A row that began with a key has logged twice by now, once for that key and once for the
        // entered one; the row without a key logs its first ready line here.
        EXPECT_EQ(h.log().count("GroqAPI ready", "INFO"), row.inEffect ? 2u : 1u);
    }
}

// A Groq key in a keyring whose unlock prompt was dismissed is not read, which
// is not "no key": the hosted client waits, without a line, until a read
// answers for the key (at the next press that may prompt, say), a key is
// entered, or the environment decides alone.
TEST(CloudDispatchTest, TheHostedClientWaitsForAGroqKeyTheKeyringHasNotGiven) {
    const std::string keyring = cloudDispatchKey('k'), entered = cloudDispatchKey('n'),
                      variable = cloudDispatchKey('v');
    // What happens after the dismissed prompt: a later read that may prompt and succeeds, a read
    // that finds the item gone, or a key typed in by the user.
    enum class Then { unlockedAtAPress, goneWhenRead, entered };
    struct Row {
        std::string name;
        platform::EnvironmentMap variables;
        Then then;
        std::optional<std::string> inEffect;  // after the start's answer, then after what follows
        std::optional<std::string> finally;
    };
    const Row rows[] = {
        {"unlocked at a later press", {}, Then::unlockedAtAPress, std::nullopt, keyring},
        {"the item gone when a read finds the keyring open", {}, Then::goneWhenRead, std::nullopt, std::nullopt},
        {"a key entered meanwhile", {}, Then::entered, std::nullopt, entered},
        {"the environment's key",
         {{GroqAPI::primaryKeyVariable, variable}},
         Then::unlockedAtAPress,
         variable,
         variable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The item exists but is locked along with the other two, so a read can't tell its value.
        // All three together must lead to a single prompt.
        auto secrets = std::make_shared<test::GatedSecretStore>(
            std::map<std::string, std::string>{{"groqAPIKey", keyring}},
            test::GatedSecretStoreOptions{.locked = {"apiKeys", "groqAPIKey", "relvaneAccessToken"}});
        DispatchHarness h(secrets);
        auto orchestrator = h.make(row.variables);
        orchestrator->start();
        secrets->answer();
        ASSERT_EQ(secrets->prompts(), 1);
        // Guards the premise of the test: the settings mark the key as unread instead of treating
        // it as absent.
        ASSERT_TRUE(h.settings().secretIsUnread("groqAPIKey"));
        // Only the row with the environment's key has a client at this point, since that key needs
        // nothing from the keyring.
        if (row.inEffect) {
            ASSERT_NE(orchestrator->groqAPI, nullptr);
            EXPECT_EQ(h.log().count("GroqAPI ready", "INFO"), 1u);
        } else {
            EXPECT_EQ(orchestrator->groqAPI, nullptr);
            EXPECT_EQ(h.log().count("GroqAPI"), 0u) << "the key is not read yet, which is not no key";
        }

        switch (row.then) {
            case Then::unlockedAtAPress:
                // From here a prompt succeeds, and the read that follows is allowed to show one.
                secrets->setUnlockAtPrompt(true);
                h.settings().readUnreadSecrets(Keychain::Prompt::allowed);
                break;
            case Then::goneWhenRead:
                // Removed and the keyring unlocked some other way (its manager).
                secrets->unlock();
                // Removes the item in the store itself, past the settings, which therefore still
                // regard the key as unread until the next read.
                secrets->remove({"groqAPIKey"}, {.prompt = Keychain::Prompt::never}, [](const auto&) {});
                // No prompt is needed, as the store is already unlocked; the read now learns that
                // there is no key.
                h.settings().readUnreadSecrets(Keychain::Prompt::never);
                break;
            case Then::entered: h.settings().groqAPIKey = entered; break;
        }
        // Releases the reply to whichever step was taken above.
        secrets->answer();
        if (row.finally) {
            ASSERT_NE(orchestrator->groqAPI, nullptr);
            // The last key of the pool is the one in effect. The environment's row may hold its
            // key more than once, so comparing the whole pool would tie this test to that detail.
            EXPECT_EQ(orchestrator->groqAPI->availableKeys().back(), *row.finally);
            // For the environment's row the line was already written at the start, and an
            // unchanged total shows that the keyring's late answer built no second client.
            EXPECT_EQ(h.log().count("GroqAPI ready", "INFO"), 1u);
        } else {
            EXPECT_EQ(orchestrator->groqAPI, nullptr);
            EXPECT_EQ(h.log().count("GroqAPI unavailable: No Groq API key is configured.", "ERROR"), 1u);
        }
        // Only a read that found the item gone may report a missing key; an unread one never does.
        EXPECT_EQ(h.log().count("GroqAPI unavailable"), row.finally ? 0u : 1u);
    }
}

// The chosen model is looked up while the client is built. A failed lookup ends as null and one
// error line, not as an exception for the caller.
TEST(CloudDispatchTest, AModelMissingFromTheCatalogueGivesNoGatewayClient) {
    DispatchHarness h;
    h.settings().relvaneModel = "no-such-model";
    auto orchestrator = h.make();
    EXPECT_EQ(orchestrator->buildRelvaneAPI(), nullptr);
    EXPECT_EQ(h.log().count("Failed to initialize Relvane API: selectionMissing", "ERROR"), 1u);
}

TEST(CloudDispatchTest, LiveDictationGetsAFreshCloudClientOrTheHostedOne) {
    DispatchHarness h;
    h.settings().proCloudPreset = CloudPreset::maxAccuracy;
    // The spaces around the address are deliberate: the client must end up with the trimmed one.
    // The test only builds clients and sends nothing.
    auto orchestrator = h.make({{"SAYLOOM_CLOUD_API_URL", " http://127.0.0.1:9/api "}});

    const auto first = orchestrator->activeLiveTranscriptionAPI(true);
    const auto second = orchestrator->activeLiveTranscriptionAPI(true);
    ASSERT_NE(first, nullptr);
    // With true, each call builds a new client, and the orchestrator keeps the latest.
    EXPECT_NE(first, second);
    EXPECT_EQ(orchestrator->sayloomCloudAPI, second);
    EXPECT_EQ(orchestrator->sayloomCloudAPI->baseURL(), "http://127.0.0.1:9/api");
    EXPECT_EQ(orchestrator->sayloomCloudAPI->preset(), CloudPreset::maxAccuracy);
    EXPECT_EQ(orchestrator->sayloomCloudAPI->retryDelay(), std::chrono::milliseconds(250));

    // With false and no key the caller gets null, and the attempt leaves one error line.
    EXPECT_EQ(orchestrator->activeLiveTranscriptionAPI(false), nullptr);
    EXPECT_EQ(h.log().count("GroqAPI unavailable: No Groq API key is configured.", "ERROR"), 1u);

    h.settings().groqAPIKey = cloudDispatchKey('s');
    // The orchestrator was not started here, so the hosted client is built by this request, from
    // the key just set.
    const auto hosted = orchestrator->activeLiveTranscriptionAPI(false);
    ASSERT_NE(hosted, nullptr);
    EXPECT_EQ(hosted, orchestrator->groqAPI);
    EXPECT_EQ(orchestrator->activeLiveTranscriptionAPI(false), hosted) << "a held client is not rebuilt";
    // Still one line after two requests, which confirms that the second reused the client.
    EXPECT_EQ(h.log().count("GroqAPI ready"), 1u);
}

// One way to send the take: which service receives it and who speeds it up.
struct UploadRow {
    std::string name;
    bool gateway;           // the makers' cloud, else the hosted API
    bool pipelineSpeedsUp;  // preprocessAudio first, else the recording itself at 1.0
    std::string target;
    std::string sourceSpeedPart;  // the makers' cloud only
};

// Speeding up by 1.5 shortens the audio to two thirds, so a take of 3 seconds uploads as 2. The
// length is measured on what the server received, which catches a take sent at its original speed
// as well as one sped up twice.
TEST(CloudDispatchTest, EveryUploadLastsTwoThirdsOfTheTakeAndEachOutcomeArrivesOnTheMainQueue) {
    const std::vector<UploadRow> rows = {
        {"makers' cloud, sped up by the pipeline", true, true, "/v1/transcribe", "1"},
        {"makers' cloud, sped up by the client", true, false, "/v1/transcribe", "1.5"},
        {"hosted API, sped up by the pipeline", false, true, "/openai/v1/audio/transcriptions", ""},
    };
    DispatchHarness h;
    const fs::path take = h.spokenTake();
    const double takeSeconds = test::dispatchDuration(take, h.environment());
    // Keeps the tolerance of 0.15 meaningful. At 2 seconds, one speed-up gives 1.33 and two give
    // 0.89, well over the tolerance apart; a much shorter take would blur them.
    ASSERT_GT(takeSeconds, 2.0);
    h.settings().relvaneAccessToken = "cloud-token";
    h.settings().proCloudPreset = CloudPreset::maxAccuracy;

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackHttpServer server(LoopbackHttpServer::Reply{.headers = {{"Content-Type", "application/json"}},
                                                            .body = R"({"text":"every word"})"});
        auto orchestrator =
            h.make({{"SAYLOOM_CLOUD_API_URL", server.url("/")}, {"PARVOX_GROQ_API_KEY", cloudDispatchKey('e')}},
                   server.url(""));

        // These starting values describe the recording itself at normal speed, and they are what
        // the client gets when the pipeline doesn't prepare it.
        fs::path processed = take;
        float speed = 1.0f;
        if (row.pipelineSpeedsUp) {
            std::optional<std::pair<fs::path, float>> prepared;
            // The speed-up answers on a background thread.
            orchestrator->preprocessAudio(take, [&](fs::path url, float sourceSpeed) {
                // Hands the answer to the main queue, so that the optional is written and polled
                // on one thread and needs no lock. The path and speed are captured by value
                // because the callback's parameters are gone by then.
                platform::MainQueue::shared().async([&, url, sourceSpeed] { prepared.emplace(url, sourceSpeed); });
            });
            ASSERT_TRUE(platform::MainQueue::runUntil([&] { return prepared.has_value(); }, std::chrono::seconds(60)));
            std::tie(processed, speed) = *prepared;
            // The pipeline writes a new file and leaves the take alone.
            EXPECT_NE(processed, take);
            EXPECT_EQ(speed, 1.5f);
            EXPECT_NEAR(test::dispatchDuration(processed, h.environment()), takeSeconds / 1.5, 0.15);
        }

        DispatchOutcome outcome;
        if (row.gateway)
            orchestrator->processAudioWithRelvane(take, processed, speed, outcome.completion());
        else
            orchestrator->processAudioWithGroq(take, processed, speed, outcome.completion());
        const auto& result = outcome.wait();
        ASSERT_TRUE(result.succeeded()) << result.errorDescription();
        EXPECT_EQ(result.text(), "every word");
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.offMainThread);

        // A single request also shows that the reply was accepted without a retry.
        ASSERT_EQ(server.requestCount(), 1u);
        const auto request = server.requests().front();
        EXPECT_EQ(request.target, row.target);
        auto parts = cloudDispatchParts(request);
        ASSERT_TRUE(parts.contains("file"));
        // The received part is written to a file so that its length can be measured like that of
        // any recording.
        const fs::path upload = h.temporaryFolder() / "upload.m4a";
        test::writeFile(upload, parts["file"]);
        EXPECT_NEAR(test::dispatchDuration(upload, h.environment()), takeSeconds / 1.5, 0.15);
        if (row.gateway) {
            EXPECT_EQ(parts["sourceSpeed"], row.sourceSpeedPart);
            EXPECT_EQ(parts["preset"], "max_accuracy");
            EXPECT_EQ(request.header("Authorization"), "Bearer cloud-token");
            EXPECT_EQ(orchestrator->sayloomCloudAPI->baseURL(), server.url("/"));
        } else {
            EXPECT_EQ(request.header("Authorization"), "Bearer " + cloudDispatchKey('e'));
            // The hosted route must not create a client for the makers' cloud along the way.
            EXPECT_EQ(orchestrator->sayloomCloudAPI, nullptr);
        }
        fs::remove(upload);
        // The take itself has to survive, since the following rows send it again; only a copy made
        // by the pipeline is deleted.
        if (processed != take) fs::remove(processed);
    }
    const auto log = h.log();
    // The harness logs all three rows together: two went to the makers' cloud and one to the
    // hosted API.
    EXPECT_EQ(log.count("Using Sayloom Cloud (ZDR preset=max_accuracy)", "INFO"), 2u);
    EXPECT_EQ(log.count("Transcription successful (Sayloom Cloud)", "INFO"), 2u);
    EXPECT_EQ(log.count("Using Groq API for transcription", "INFO"), 1u);
    EXPECT_EQ(log.count("Local preprocessing failed"), 0u);
}

// A failed speed-up still answers, with the original path and speed 1.0, so the dispatch can go on
// with what it has. The failure shows only in the log.
TEST(CloudDispatchTest, ARecordingThatCannotBeSpedUpGoesAsItIs) {
    DispatchHarness h;
    auto orchestrator = h.make();
    // Nothing is written to this path, which is what makes the speed-up fail.
    const fs::path missing = h.temporaryFolder() / "recording_2.m4a";
    std::optional<std::pair<fs::path, float>> prepared;
    orchestrator->preprocessAudio(missing, [&](fs::path url, float sourceSpeed) {
        platform::MainQueue::shared().async([&, url, sourceSpeed] { prepared.emplace(url, sourceSpeed); });
    });
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return prepared.has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(prepared->first, missing);
    EXPECT_EQ(prepared->second, 1.0f);
    EXPECT_EQ(h.log().count("Local preprocessing failed: ", "ERROR"), 1u);
}

TEST(CloudDispatchTest, WithoutAnyHostedKeyTheRouteFailsWithoutSending) {
    DispatchHarness h;
    // Runs only to prove that no request arrives.
    LoopbackHttpServer server;
    auto orchestrator = h.make({}, server.url(""));
    DispatchOutcome outcome;
    orchestrator->processAudioWithGroq("/nonexistent.m4a", "/nonexistent.m4a", 1.5f, outcome.completion());
    // Even an immediate failure is queued, so callers can rely on the completion not running
    // inside their own call.
    EXPECT_FALSE(outcome.result.has_value()) << "delivered before returning";
    const auto& result = outcome.wait();
    ASSERT_NE(result.errorAs<GroqError>(), nullptr);
    // The paths don't exist either, yet the missing key is what gets reported: the key is checked
    // before a file is read.
    EXPECT_EQ(result.errorAs<GroqError>()->code(), GroqError::Code::missingAPIKey);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.offMainThread);
    EXPECT_EQ(orchestrator->groqAPI, nullptr);
    EXPECT_EQ(server.requestCount(), 0u);
    const auto log = h.log();
    // Two lines belong to one failure: the attempt to build the client writes the first, the route
    // that finds none writes the second.
    EXPECT_EQ(log.count("GroqAPI unavailable: No Groq API key is configured.", "ERROR"), 1u);
    EXPECT_EQ(log.count("GroqAPI not initialized - no API key configured", "ERROR"), 1u);
}

/// How the makers' cloud is made to refuse.
enum class CloudRefusal { reply, unreachable, missingFile, noToken };

// One refusal of the makers' cloud: how it is brought about, the error code it must turn into, and
// whether that error lets the local engine take over.
struct FallbackRow {
    std::string name;
    CloudAPIError::Code code;
    bool permitted;  // outside "Cloud Only"
    CloudRefusal refusal = CloudRefusal::reply;
    LoopbackHttpServer::Reply reply = {};
};

// Ten refusals in three modes, with and without a local engine, make 60 runs. Six refusals permit
// the fallback and two modes allow it, so 12 runs, all with an engine, end with local words; the
// other 48 must deliver the cloud's own error.
TEST(CloudDispatchTest, ARefusalFallsBackToTheLocalEngineOnlyWhenItAndTheModePermit) {
    using Code = CloudAPIError::Code;
    auto refusal = [](int status, std::string body) {
        return LoopbackHttpServer::Reply{
            .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
    };
    const std::vector<FallbackRow> cases = {
        {"rate limited, fallback allowed", Code::rateLimited, true, CloudRefusal::reply,
         refusal(429, R"({"message":"slow down","fallbackAllowed":true})")},
        {"rate limited, fallback refused", Code::rateLimited, false, CloudRefusal::reply,
         refusal(429, R"({"message":"slow down","fallbackAllowed":false})")},
        {"unauthorized, nothing said", Code::unauthorized, true, CloudRefusal::reply, refusal(401, "{}")},
        {"unauthorized, fallback refused", Code::unauthorized, false, CloudRefusal::reply,
         refusal(403, R"({"fallbackAllowed":false})")},
        {"server error, fallback allowed", Code::serverError, true, CloudRefusal::reply,
         refusal(500, R"({"fallbackAllowed":true})")},
        {"server error, fallback refused", Code::serverError, false, CloudRefusal::reply,
         refusal(500, R"({"fallbackAllowed":false})")},
        {"offline", Code::networkError, true, CloudRefusal::unreachable},
        {"an unreadable file", Code::invalidAudioFile, false, CloudRefusal::missingFile},
        {"no access token", Code::missingBearerToken, true, CloudRefusal::noToken},
        {"an unreadable reply", Code::invalidResponse, true, CloudRefusal::reply, refusal(200, "not json")},
    };
    // The local mode is included because the cloud route is called directly here. It falls back
    // like the adaptive mode; only the cloud mode forbids it.
    const std::vector<std::string_view> modes = {FallbackMode::adaptiveDualMode, FallbackMode::cloudOnly,
                                                 FallbackMode::localOnly};
    DispatchHarness h;
    const fs::path take = h.temporaryFolder() / "recording_3.m4a";
    test::writeFile(take, "a take the cloud refuses");
    // Where no local engine runs (this machine), the cloud's own error is
    // what the user must see, whatever the error and the mode permit.
    for (const bool localEngineRuns : {true, false}) {
        for (const auto& row : cases) {
            for (const auto mode : modes) {
                SCOPED_TRACE(row.name + " in " + std::string(mode) +
                             (localEngineRuns ? ", local engines run" : ", no local engine runs"));
                h.settings().fallbackMode = std::string(mode);
                // An empty token stands for none, and the client then reports a missing token.
                h.settings().relvaneAccessToken = row.refusal == CloudRefusal::noToken ? "" : "cloud-token";
                LoopbackHttpServer server(row.reply);
                // For the offline case the address points at a port without a listener, so the
                // connection itself fails. The server made above is then simply not used.
                const std::string address = row.refusal == CloudRefusal::unreachable
                                                ? "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unusedPort())
                                                : server.url("/");
                const platform::EnvironmentMap cloudAddress = {{"SAYLOOM_CLOUD_API_URL", address}};
                auto orchestrator = localEngineRuns ? h.makeWithLocalEngine(cloudAddress) : h.make(cloudAddress);
                // The harness outlives the runs, so its records of badges and locally transcribed
                // files are emptied before each.
                h.badges.clear();
                h.localFiles.clear();
                // The log can't be emptied the same way, so its state is kept and the checks count
                // only what this run adds.
                const auto before = h.log();

                DispatchOutcome outcome;
                // For the unreadable file only the upload is missing; the take still exists, so
                // the error can't come from the recording.
                const fs::path processed =
                    row.refusal == CloudRefusal::missingFile ? h.temporaryFolder() / "speeded_gone.m4a" : take;
                orchestrator->processAudioWithRelvane(take, processed, 1.5f, outcome.completion());
                const auto& result = outcome.wait();
                EXPECT_EQ(outcome.calls, 1);
                EXPECT_FALSE(outcome.offMainThread);
                const auto after = h.log();
                auto added = [&](const std::string& text, const std::string& level = {}) {
                    return after.count(text, level) - before.count(text, level);
                };

                // All three have to hold. A rate limit that allows fallback goes to the local
                // engine in adaptive mode, but ends as the cloud's error in cloud mode or where no
                // engine runs.
                const bool fallsBack = localEngineRuns && row.permitted && mode != FallbackMode::cloudOnly;
                if (fallsBack) {
                    ASSERT_TRUE(result.succeeded()) << result.errorDescription();
                    EXPECT_EQ(result.text(), "local words");
                    // The local engine hears the recording, never the upload.
                    EXPECT_EQ(h.localFiles, std::vector<fs::path>{take});
                    EXPECT_EQ(added("); falling back to local", "WARN"), 1u);
                    EXPECT_EQ(added("LocalMLXTranscriber: starting localOnly transcription", "INFO"), 1u);
                    EXPECT_EQ(added("Local MLX finished in ", "INFO"), 1u);
                    // Exactly one badge update, to processing, is expected when the local engine
                    // takes over.
                    EXPECT_EQ(h.badges, std::vector<StatusBadgeState>{StatusBadgeState::processing});
                } else {
                    const auto* cloud = result.errorAs<CloudAPIError>();
                    ASSERT_NE(cloud, nullptr) << result.errorDescription();
                    // The code must come through unchanged, so the user sees the cloud's reason
                    // and not a complaint about a local engine that can't run.
                    EXPECT_EQ(cloud->code(), row.code);
                    if (row.code == Code::missingBearerToken) {
                        EXPECT_EQ(result.errorDescription(), "No active Sayloom Cloud access token is available.");
                    }
                    EXPECT_TRUE(h.localFiles.empty());
                    EXPECT_EQ(added("falling back to local"), 0u);
                    EXPECT_EQ(added("LocalMLXTranscriber"), 0u);
                    EXPECT_TRUE(h.badges.empty());
                    // A refusal without fallback must not even build the local transcriber.
                    EXPECT_EQ(orchestrator->localTranscriber, nullptr);
                }
            }
        }
    }
}

// Asks the predicate directly. For a network error the last argument decides, whatever the one
// before it says; errors of other types never permit the fallback.
TEST(CloudDispatchTest, OnlyTheMakersCloudErrorsPermitTheLocalEngine) {
    struct Row {
        std::string name;
        // A callable for each row, because the error types differ and could not share one field by
        // value.
        std::function<bool()> permits;
        bool expected;
    };
    using O = TranscriptionOrchestrator;
    const std::vector<Row> rows = {
        {"network error, fallback refused",
         [] { return O::permitsLocalFallback(CloudAPIError::networkError("gone", true, false)); }, false},
        {"network error online, fallback allowed",
         [] { return O::permitsLocalFallback(CloudAPIError::networkError("gone", false, true)); }, true},
        {"the hosted API's error", [] { return O::permitsLocalFallback(GroqError(GroqError::Code::missingAPIKey)); },
         false},
        {"any other error", [] { return O::permitsLocalFallback(std::runtime_error("disk full")); }, false},
    };
    for (const auto& row : rows) EXPECT_EQ(row.permits(), row.expected) << row.name;
}

TEST(CloudDispatchTest, AReleasedOrchestratorGetsTheCloudsErrorWithoutFallback) {
    DispatchHarness h;
    LoopbackHttpServer server(LoopbackHttpServer::Reply{.status = 500, .body = "{}"});
    h.settings().relvaneAccessToken = "cloud-token";
    auto orchestrator = h.make({{"SAYLOOM_CLOUD_API_URL", server.url("/")}});
    const fs::path take = h.temporaryFolder() / "recording_4.m4a";
    test::writeFile(take, "a take the cloud refuses");
    DispatchOutcome outcome;
    orchestrator->processAudioWithRelvane(take, take, 1.5f, outcome.completion());
    // A weak pointer observes the orchestrator without keeping it alive.
    std::weak_ptr<TranscriptionOrchestrator> watched = orchestrator;
    // Drops the test's only owning pointer while the upload may still be pending. The upload must
    // hold no owning pointer of its own, or the check that follows fails.
    orchestrator.reset();
    EXPECT_TRUE(watched.expired()) << "a pending upload kept the orchestrator";
    // The completion still has to run, exactly once, although the object that started the upload
    // is gone.
    const auto& result = outcome.wait();
    ASSERT_NE(result.errorAs<CloudAPIError>(), nullptr);
    EXPECT_EQ(result.errorAs<CloudAPIError>()->code(), CloudAPIError::Code::serverError);
    EXPECT_EQ(outcome.calls, 1);
    // The log confirms that no local attempt was begun after the release.
    EXPECT_EQ(h.log().count("falling back to local"), 0u);
}

}  // namespace
}  // namespace sayloom
