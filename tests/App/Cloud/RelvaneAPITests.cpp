// The gateway client against a loopback gateway: which provider, keys and
// token a run sends, whole recordings and WAV chunks one after another, the
// speed-up and its copy, failures found before anything is sent, runs that
// overlap, the credential warm-up with stand-in credential tools, and where
// the secrets may travel.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Audio/CloudAudioPreparer.hpp"
#include "Base/Base64.hpp"
#include "Base/Date.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/RelvaneAPI.hpp"
#include "Cloud/SecureCloudCredentials.hpp"
#include "GatewayTokens.hpp"
#include "GroqTestSupport.hpp"
#include "LogLines.hpp"
#include "LoopbackHttpServer.hpp"
#include "Media/MediaError.hpp"
#include "SecretCanary.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "TranscriptionAPI/AudioFileReadError.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Server = test::LoopbackHttpServer;
using test::SecretCanary;

const std::string missingKeyText = "The selected cloud provider has no configured API key.";
const std::string invalidResponseText = "Relvane returned an invalid transcription response.";

std::string unavailableText(const std::string& name) {
    return name + " is unavailable. Check Services in Settings. The OpenRouter key stays in Keyward.";
}

/// The one outcome of a run, which must arrive once and off the main thread.
class Outcome : public test::Outcome {
public:
    // Hides the base class's wait, so a test that waits through this type makes both checks as
    // well. They are not fatal: the result is returned even when one of them fails.
    TranscriptionResult wait() {
        auto result = test::Outcome::wait();
        EXPECT_EQ(calls(), 1);
        EXPECT_FALSE(onMainThread()) << "completed on the main thread";
        return result;
    }
};

/// What a run ended with, as one comparable text.
std::string described(const TranscriptionResult& result) {
    // The prefix keeps a transcript from being taken for an error of the same wording: the text ok
    // becomes text "ok", and an empty transcript still shows as text "".
    return result.succeeded() ? "text \"" + result.text() + "\"" : "error " + result.errorDescription();
}

std::string gatewayReply(const std::string& text, const std::string& service,
                         const std::optional<std::string>& model = std::nullopt,
                         const std::optional<double>& cost = std::nullopt) {
    // A model or cost that was not given is left out of the object instead of being sent as null.
    // gatewayReply("ok", "groq") gives {"service":"groq","text":"ok"}.
    Json body{{"text", text}, {"service", service}};
    if (model) body["model"] = *model;
    if (cost) body["cost"] = *cost;
    return body.dump();
}

/// Answers each request with "ok" from the provider it named, and the model it named.
Server::Reply echoingGateway(const Server::Request& request) {
    // A request that is not JSON makes the parse throw inside the server's handler. The model is
    // echoed only if the request had one, so a client that names none also gets a reply without
    // one.
    const Json body = Json::parse(request.body);
    std::optional<std::string> model;
    if (body.contains("model")) model = body["model"].get<std::string>();
    return {.status = 200, .body = gatewayReply("ok", body.value("service", ""), model)};
}

/// A 16 kHz mono 16-bit WAV file of a 440 Hz tone.
fs::path writeToneWav(const fs::path& path, double seconds) {
    // The cast drops a fraction of a frame. At 16000 frames a second, 2.5 seconds make 40000
    // frames, or 80000 bytes of samples.
    const auto frames = static_cast<std::size_t>(seconds * CloudAudioPreparer::sampleRate);
    std::string samples;
    for (std::size_t i = 0; i < frames; ++i) {
        // The peak of 8000 lies well inside the 16-bit range, so the narrowing cast cannot
        // overflow.
        const auto value = static_cast<std::int16_t>(
            8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / CloudAudioPreparer::sampleRate));
        // WAV samples are little-endian, so the low byte goes first: 8000, which is 0x1F40, is
        // written as 0x40 and then 0x1F.
        samples.push_back(static_cast<char>(value & 0xff));
        samples.push_back(static_cast<char>((value >> 8) & 0xff));
    }
    // The header states the length of the sample data, so it can be made only once all samples are
    // there.
    test::writeFile(path, CloudAudioPreparer::wavHeader(static_cast<std::uint32_t>(samples.size())) + samples);
    return path;
}

/// A gateway token of the namespace "sayloom" with five minutes to live.
std::string freshToken(const std::string& signature = "c2lnbmF0dXJl") {
    // The expiry is written as a plain JSON number of seconds since 1970. Callers that look for
    // the token elsewhere pass a signature of their own, which makes the whole token recognisable.
    const double expires = platform::Date::now().timeIntervalSince1970() + 300;
    return test::gatewayToken(R"({"namespace":"sayloom","exp":)" + std::to_string(expires) + "}", signature);
}

// Gives each test a home of its own with settings, temporary folder, credential configuration and
// one recording in it. The home is declared before the settings whose file lies inside it, so it
// is destroyed after them.
class RelvaneClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::MainQueue::adoptCurrentThread();
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        fs::create_directories(temporary());
        home_.setEnv("TMPDIR", temporary().string());
        // Both variables are set before this call, so the environment installed here already names
        // the test's own support and temporary folders.
        AppEnvironment::install(home_.environment());
        defaults_ = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                             home_.path() / "preferences.json");
        SecureCloudCredentials::resetForTesting(
            SecureCloudCredentials::Configuration{.home = home_.path(),
                                                  .temporaryDirectory = temporary(),
                                                  .toolTimeLimit = SecureCloudCredentials::toolTimeLimit,
                                                  .now = [] { return platform::Date::now(); }});
        recording_ = home_.path() / "recordings" / "take.m4a";
        // These bytes are not playable audio, which is enough for models that take the file as it
        // is. The line break and the bytes 1, 2 and 255 show that the content travels as binary
        // data. A model that needs WAV chunks has to fail on it.
        test::writeFile(recording_, "ftypM4A \r\n audio bytes \x01\x02\xff");
    }
    void TearDown() override { SecureCloudCredentials::resetForTesting(std::nullopt); }

    fs::path support() const { return home_.path() / "support"; }
    fs::path temporary() const { return home_.path() / "tmp"; }
    /// Where the stand-in tools keep what they print and what they saw.
    fs::path records() const { return home_.path() / "tool-records"; }
    test::LogLines log() const { return test::LogLines(support()); }

    std::shared_ptr<RelvaneAPI> client(const Server& server, RelvaneAPI::Options options,
                                       RelvaneAPI::Collaborators collaborators = {}) {
        // The loopback address replaces whatever base address the options hold, so a test of a bad
        // address has to build its client another way. The test's settings are filled in only when
        // the caller brought none.
        options.baseURL = server.url("");
        if (!collaborators.userDefaults) collaborators.userDefaults = defaults_.get();
        return RelvaneAPI::make(std::move(options), std::move(collaborators));
    }

    static TranscriptionResult run(RelvaneAPI& api, const fs::path& file, TranscriptionOptions options = {}) {
        // The outcome lives in this frame, and wait() holds the frame until the completion has
        // arrived.
        Outcome outcome;
        api.transcribe(file, options, outcome.completion());
        return outcome.wait();
    }

    /// Every regular file under the temporary folder.
    std::vector<fs::path> temporaryFiles() const {
        // Server handlers call this too, to see which files exist while a request is under way.
        // The order of the entries is unspecified, and the iteration throws if the folder does not
        // exist.
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(temporary()))
            if (entry.is_regular_file()) files.push_back(entry.path());
        return files;
    }

    /// Installs the stand-in credential tool `name` ("vantry" or "keyward"):
    /// it counts its runs and prints `output`, exiting with `status`.
    void installTool(const std::string& name, const std::string& output, int status = 0) {
        // The output goes into a file that the script prints with cat, so quotes or line breaks in
        // it need no shell escaping.
        test::writeFile(records() / (name + ".out"), output);
        const std::string record = (records() / name).string();
        const fs::path tool = home_.path() / ".local" / "bin" / name;
        // The first run finds no count file, takes 0 and stores 1. The new count is written beside
        // the old one and moved over it, so toolRuns never reads a half-written number. Counting
        // comes before printing and exiting, so a failing run is counted too, and a run can be
        // counted while its output is still on its way.
        test::writeFile(tool,
                        "#!/bin/sh\n"
                        "n=$(cat '" +
                            record +
                            ".count' 2>/dev/null || echo 0)\n"
                            "echo $((n + 1)) > '" +
                            record +
                            ".count.new'\n"
                            "mv '" +
                            record + ".count.new' '" + record +
                            ".count'\n"
                            "cat '" +
                            record +
                            ".out'\n"
                            "exit " +
                            std::to_string(status) + "\n");
        // The file is written without the execute bit the tool needs to be started.
        fs::permissions(tool, fs::perms::owner_all);
    }
    int toolRuns(const std::string& name) const {
        // A tool that never ran has no count file, which reads as 0. The line break that echo
        // leaves after the number ends the parse and does no harm.
        const fs::path count = records() / (name + ".count");
        return fs::exists(count) ? std::stoi(test::readFile(count)) : 0;
    }

    /// Waits until `ready` holds; the limit is a safety net, not a measurement.
    static bool eventually(const std::function<bool()>& ready) {
        // Returns as soon as the condition holds, looking every 10 ms for up to 30 seconds. The
        // check after the loop catches a condition that came true during the last sleep.
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (ready()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return ready();
    }

    test::TempHome home_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    fs::path recording_;
};

// Each row is one run of a new client. No credential tool is installed here, so the rows with
// useKeyward show what happens without the tools: a token from the settings stands in for the
// token tool, while nothing stands in for the OpenRouter key.
TEST_F(RelvaneClientTest, TheProviderItsKeyAndTheTokenComeFromWhatTheClientHolds) {
    struct Case {
        std::string name;
        RelvaneAPI::Options options;
        std::string expected;                 // the outcome, as `described` gives it
        std::string service{};                // the provider the request named; none: nothing sent
        Json apiKeys{};                       // the keys the request carried
        std::optional<std::string> bearer{};  // the Authorization header
    };
    // A row that stops after the expected outcome leaves the service empty and thereby states that
    // nothing is sent. With both keys and no provider Groq is chosen; with an empty Groq key the
    // choice falls to DeepInfra, and the empty key is not sent along.
    const std::vector<Case> cases{
        {"a DeepInfra key alone", {.deepinfraAPIKey = "di-1"}, "text \"ok\"", "deepinfra", {{"deepinfra", "di-1"}}},
        {"no key and no provider", {}, "error " + missingKeyText},
        {"OpenRouter without the credential tools",
         {.groqAPIKey = "gsk-1", .provider = "openrouter"},
         "error " + missingKeyText},
        {"a provider spelt with a capital", {.groqAPIKey = "gsk-1", .provider = "Groq"}, "error " + missingKeyText},
        {"a provider the client does not know",
         {.groqAPIKey = "gsk-1", .provider = "azure"},
         "error " + missingKeyText},
        {"an empty Groq key counts as none",
         {.groqAPIKey = "", .deepinfraAPIKey = "di-1"},
         "text \"ok\"",
         "deepinfra",
         {{"deepinfra", "di-1"}}},
        {"an empty DeepInfra key counts as none", {.deepinfraAPIKey = ""}, "error " + missingKeyText},
        {"both keys travel, Groq serves",
         {.groqAPIKey = "gsk-1", .deepinfraAPIKey = "di-1"},
         "text \"ok\"",
         "groq",
         {{"groq", "gsk-1"}, {"deepinfra", "di-1"}}},
        {"both keys travel, DeepInfra chosen",
         {.groqAPIKey = "gsk-1", .deepinfraAPIKey = "di-1", .provider = "deepinfra"},
         "text \"ok\"",
         "deepinfra",
         {{"groq", "gsk-1"}, {"deepinfra", "di-1"}}},
        {"a token from the settings",
         {.groqAPIKey = "gsk-1", .accessToken = "user-token"},
         "text \"ok\"",
         "groq",
         {{"groq", "gsk-1"}},
         "Bearer user-token"},
        {"an empty token sends no header",
         {.groqAPIKey = "gsk-1", .accessToken = ""},
         "text \"ok\"",
         "groq",
         {{"groq", "gsk-1"}}},
        {"no token tool falls back to the settings' token",
         {.groqAPIKey = "gsk-1", .accessToken = "user-token", .useKeyward = true},
         "text \"ok\"",
         "groq",
         {{"groq", "gsk-1"}},
         "Bearer user-token"},
        {"no token tool and no token",
         {.groqAPIKey = "gsk-1", .useKeyward = true},
         "error " + unavailableText("Relvane access")},
        {"OpenRouter without the key tool",
         {.groqAPIKey = "gsk-1", .provider = "openrouter", .useKeyward = true},
         "error " + unavailableText("keyward")},
    };
    Server server(echoingGateway);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server serves all rows and keeps their requests, so each row counts from where the
        // last one ended.
        const std::size_t before = server.requestCount();
        auto api = client(server, c.options);
        EXPECT_EQ(described(run(*api, recording_)), c.expected);
        const auto requests = server.requests();
        // A run refused before sending must leave neither a request nor a receipt.
        if (c.service.empty()) {
            EXPECT_EQ(requests.size(), before);
            EXPECT_TRUE(api->receipts().empty());
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1);
        const auto& request = requests.back();
        const Json body = Json::parse(request.body);
        EXPECT_EQ(body["service"], c.service);
        EXPECT_EQ(body["apiKeys"], c.apiKeys);
        EXPECT_EQ(request.header("Authorization"), c.bearer);
        // The comparison above also covers the rows without a token, where both sides are empty.
        // The count adds that the header is not sent twice.
        EXPECT_EQ(request.headerCount("Authorization"), c.bearer ? 1u : 0u);
        // No row names a model, so the echoed reply has none either and the receipt falls back to
        // "default".
        EXPECT_EQ(api->receipts(),
                  (std::vector<CloudTranscriptionReceipt>{{.service = c.service, .model = "default"}}));
    }
}

// The model does not ask for WAV, so its chunk length of one second plays no part and the file's
// bytes go out unchanged in a single request.
TEST_F(RelvaneClientTest, AWholeRecordingGoesInOneRequestWithItsOwnExtensionAndTheStoredVocabulary) {
    // The client gets no keywords of its own and therefore reads the stored vocabulary. The comma,
    // the space after it and the line break must all disappear, leaving three words.
    defaults_->set("vocabulary", "Sayloom, Relvane\nTollivar");
    const CloudTranscriptionModel turbo{
        .id = "whisper-large-v3-turbo", .name = "Turbo", .pcmWAV = false, .maxChunkSeconds = 1};
    const fs::path upper = home_.path() / "recordings" / "Take.M4A";
    const std::string audio(200000, '\x7f');  // far longer than a chunk, and sent whole anyway
    test::writeFile(upper, audio);
    Server server(Server::Reply{.body = gatewayReply("  Hello there. ", "groq", "whisper-large-v3-turbo", 0.00125)});
    auto api = client(server, {.groqAPIKey = "gsk-1", .provider = "groq", .model = turbo});

    // The spaces around the gateway's text are kept; the client does not trim them.
    EXPECT_EQ(described(run(*api, upper)), "text \"  Hello there. \"");

    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.requests().front();
    EXPECT_EQ(request.requestLine(), "POST /v1/transcribe HTTP/1.1");
    const Json body = Json::parse(request.body);
    EXPECT_EQ(platform::base64Decode(body["audioBase64"].get<std::string>()), audio);
    // The format comes from the file's extension in lower case: Take.M4A gives m4a.
    EXPECT_EQ(body["audioFormat"], "m4a");
    EXPECT_EQ(body["model"], "whisper-large-v3-turbo");
    EXPECT_EQ(body["language"], "en");
    // A recording at normal speed is sent without the field, although the log line checked below
    // gives the speed as 1.0.
    EXPECT_FALSE(body.contains("sourceSpeed"));
    EXPECT_EQ(body["keywords"], Json::array({"Sayloom", "Relvane", "Tollivar"}));
    EXPECT_TRUE(fs::exists(upper));
    EXPECT_EQ(api->receipts(), (std::vector<CloudTranscriptionReceipt>{
                                   {.service = "groq", .model = "whisper-large-v3-turbo", .cost = 0.00125}}));
    const auto lines = log();
    EXPECT_EQ(lines.count("Relvane transcription provider=groq model=whisper-large-v3-turbo sourceSpeed=1.0", "INFO"),
              1u);
    EXPECT_EQ(lines.count("Relvane completed provider=groq model=whisper-large-v3-turbo cost=0.00125", "INFO"), 1u);
}

// Here the caller made the faster audio, so the client only passes the speed on. It must not
// delete the file, which the next case sends again.
TEST_F(RelvaneClientTest, AudioTheCallerSpedUpDeclaresItsSpeedAndStaysWithTheCaller) {
    struct Case {
        float sourceSpeed;
        std::optional<double> declared;
        std::string logged;
    };
    // Only a speed above 1 is declared to the gateway. 1.0 and 0.5 go without the field, yet the
    // log gives each speed as it was handed in.
    const std::vector<Case> cases{{1.5f, 1.5, "sourceSpeed=1.5"},
                                  {1.0f, std::nullopt, "sourceSpeed=1.0"},
                                  {0.5f, std::nullopt, "sourceSpeed=0.5"}};
    Server server(echoingGateway);
    auto api = client(server, {.deepinfraAPIKey = "di-1", .keywords = std::vector<std::string>{}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sourceSpeed);
        Outcome outcome;
        api->transcribePreprocessed(recording_, {.sourceSpeed = c.sourceSpeed}, outcome.completion());
        EXPECT_EQ(described(outcome.wait()), "text \"ok\"");
        const Json body = Json::parse(server.requests().back().body);
        // A missing field becomes an empty optional, so one comparison covers both kinds of case.
        // 1.5 has an exact binary form, so float and double agree without a tolerance.
        EXPECT_EQ(
            body.contains("sourceSpeed") ? std::optional<double>(body["sourceSpeed"].get<double>()) : std::nullopt,
            c.declared);
        // An empty keyword list leaves the field out instead of sending an empty array.
        EXPECT_FALSE(body.contains("keywords"));
        EXPECT_EQ(log().count("Relvane transcription provider=deepinfra model=default " + c.logged), 1u);
        EXPECT_TRUE(fs::exists(recording_));
    }
}

// The tone of 2.5 seconds holds 80000 bytes of samples. Chunks of one second take 32000 bytes
// each, which makes two full chunks and a last one of 16000.
TEST_F(RelvaneClientTest, ChunksGoOneAfterAnotherAndTheirTextsJoinInOrder) {
    const CloudTranscriptionModel wavModel{.id = "voxtral", .name = "Voxtral", .pcmWAV = true, .maxChunkSeconds = 1};
    const fs::path source = writeToneWav(home_.path() / "recordings" / "take.wav", 2.5);
    const std::vector<std::string> texts{"one", "", "three"};
    std::mutex mutex;
    std::vector<std::size_t> chunkFilesSeen;
    Server server([&](const Server::Request&) {
        std::lock_guard lock(mutex);
        // The list also serves as the request counter: the first request makes its size 1 and so
        // gets texts[0]. The handler runs outside the test's thread, hence the lock.
        chunkFilesSeen.push_back(temporaryFiles().size());
        return Server::Reply{.body = gatewayReply(texts[chunkFilesSeen.size() - 1], "groq", "voxtral")};
    });
    auto api = client(server, {.groqAPIKey = "gsk-1", .model = wavModel});

    // An empty chunk text is kept as it came: two spaces in a row.
    EXPECT_EQ(described(run(*api, source)), "text \"one  three\"");

    ASSERT_EQ(server.requestCount(), 3u);
    // All three chunk files exist at each of the three requests. They are therefore cut before the
    // first one is sent and stay until the last one has been answered.
    EXPECT_EQ(chunkFilesSeen, (std::vector<std::size_t>{3, 3, 3}));
    const std::vector<std::size_t> sampleBytes{32000, 32000, 16000};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Json body = Json::parse(server.requests()[i].body);
        EXPECT_EQ(body["audioFormat"], "wav");
        EXPECT_EQ(body["model"], "voxtral");
        // Audio that does not decode becomes an empty string, which fails the checks below without
        // throwing.
        const std::string wav = platform::base64Decode(body["audioBase64"].get<std::string>()).value_or("");
        // Each chunk must be a complete WAV file whose 44-byte header states its own length, not
        // that of the whole recording.
        EXPECT_EQ(wav.substr(0, 44), CloudAudioPreparer::wavHeader(static_cast<std::uint32_t>(sampleBytes[i])));
        EXPECT_EQ(wav.size(), 44 + sampleBytes[i]);
    }
    EXPECT_TRUE(temporaryFiles().empty());
    EXPECT_TRUE(fs::exists(source));
    EXPECT_EQ(api->receipts().size(), 3u);
}

// Three chunks are cut, and the second is refused. The third must not be sent, the text of the
// first is not delivered as a partial result, and the chunk files are removed all the same.
TEST_F(RelvaneClientTest, ARefusedChunkEndsTheRunUnsentAndLeavesNoChunkFile) {
    const CloudTranscriptionModel wavModel{.id = "voxtral", .name = "Voxtral", .pcmWAV = true, .maxChunkSeconds = 1};
    const fs::path source = writeToneWav(home_.path() / "recordings" / "take.wav", 2.5);
    std::atomic<int> seen{0};
    Server server([&](const Server::Request&) {
        // The body is that of a proper reply, so the status alone has to make the client refuse
        // it.
        if (++seen == 2) return Server::Reply{.status = 500, .body = gatewayReply("refused", "groq", "voxtral")};
        return Server::Reply{.body = gatewayReply("text", "groq", "voxtral")};
    });
    auto api = client(server, {.groqAPIKey = "gsk-1", .model = wavModel});

    Outcome outcome;
    api->transcribe(source, {}, outcome.completion());
    const TranscriptionResult result = outcome.wait();

    // The lines below dereference this pointer, so the test has to stop here if the error is of
    // another type.
    ASSERT_NE(result.errorAs<RelvaneError>(), nullptr) << described(result);
    EXPECT_EQ(*result.errorAs<RelvaneError>(), RelvaneError::serverError(500));
    EXPECT_EQ(result.errorDescription(), "Relvane rejected this request (HTTP 500).");
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_TRUE(temporaryFiles().empty());
    EXPECT_TRUE(fs::exists(source));
    // The receipt of the accepted first chunk stays, although the run as a whole failed.
    EXPECT_EQ(api->receipts().size(), 1u);
}

// The client makes the faster copy itself here and so has to remove it, unlike a file that the
// caller had already sped up.
TEST_F(RelvaneClientTest, ASpedUpCopyIsDeclaredAndDeletedOnceItsRequestEnds) {
    const fs::path source = writeToneWav(home_.path() / "recordings" / "take.wav", 2.0);
    std::mutex mutex;
    std::vector<std::string> presentAtRequest;
    Server server([&](const Server::Request&) {
        std::lock_guard lock(mutex);
        // The names are taken while the request is open, which proves that the copy exists then;
        // the check after the run proves that it is gone.
        for (const auto& file : temporaryFiles()) presentAtRequest.push_back(file.filename().string());
        return Server::Reply{.status = 503};
    });
    auto api = client(server, {.groqAPIKey = "gsk-1"});

    // The copy goes whatever the outcome: here the gateway refuses it.
    const TranscriptionResult result = run(*api, source, {.speedUp = true});
    EXPECT_EQ(result.errorDescription(), "Relvane rejected this request (HTTP 503).");

    ASSERT_EQ(server.requestCount(), 1u);
    const Json body = Json::parse(server.requests().front().body);
    EXPECT_EQ(body["sourceSpeed"], 1.5);
    // The source is a WAV file, so m4a shows that the copy was sent and not the recording.
    EXPECT_EQ(body["audioFormat"], "m4a");
    ASSERT_EQ(presentAtRequest.size(), 1u);
    EXPECT_TRUE(presentAtRequest.front().starts_with("speeded_")) << presentAtRequest.front();
    EXPECT_TRUE(temporaryFiles().empty());
    EXPECT_TRUE(fs::exists(source));
    EXPECT_EQ(log().count("Relvane transcription provider=groq model=default sourceSpeed=1.5"), 1u);
}

// The speed-up step is replaced by functions that answer at once. Either way the recording goes
// out byte for byte, without a declared speed, and must still exist afterwards.
TEST_F(RelvaneClientTest, ASpeedUpThatMakesNoCopySendsTheRecordingAtItsOwnSpeed) {
    struct Case {
        std::string name;
        RelvaneAPI::SpeedUp speedUp;
        std::size_t errorLines;
    };
    // In the first case the returned path is the recording itself. Treating it as a copy would
    // declare a wrong speed and delete the user's file. In the second case the error is logged
    // once and the run goes on with the recording.
    const std::vector<Case> cases{
        {"answers the recording itself",
         [](const fs::path& source, float, AudioSpeedProcessor::Completion done) {
             done({source, std::nullopt});
         },
         0},
        {"fails",
         [](const fs::path&, float, AudioSpeedProcessor::Completion done) {
             done({std::nullopt, AudioSpeedProcessorError(AudioSpeedProcessorError::Code::noAudioTrack)});
         },
         1},
    };
    Server server(echoingGateway);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.requestCount();
        // The log grows across the cases, so each case compares with the count before it: 0 stays
        // 0 in the first, and 0 becomes 1 in the second.
        const std::size_t failuresBefore = log().count("Audio speed processing failed: ", "ERROR");
        auto api = client(server, {.groqAPIKey = "gsk-1"}, {.speedUp = c.speedUp});

        EXPECT_EQ(described(run(*api, recording_, {.speedUp = true})), "text \"ok\"");

        ASSERT_EQ(server.requestCount(), before + 1);
        const Json body = Json::parse(server.requests().back().body);
        EXPECT_FALSE(body.contains("sourceSpeed"));
        EXPECT_EQ(platform::base64Decode(body["audioBase64"].get<std::string>()), test::readFile(recording_));
        EXPECT_TRUE(fs::exists(recording_));
        EXPECT_EQ(log().count("Audio speed processing failed: Audio file contains no audio track", "ERROR"),
                  failuresBefore + c.errorLines);
    }
}

// Each case breaks at a different step: choosing a key, forming the address, reading the file,
// decoding it and cutting it into chunks. The run helper also checks that these early failures
// complete once and away from the main thread.
TEST_F(RelvaneClientTest, FailuresFoundBeforeSendingCompleteOffTheMainThreadWithTheirOwnError) {
    Server server(echoingGateway);
    const CloudTranscriptionModel wavModel{.id = "voxtral", .name = "Voxtral", .pcmWAV = true, .maxChunkSeconds = 30};
    const CloudTranscriptionModel noLength{.id = "voxtral", .name = "Voxtral", .pcmWAV = true, .maxChunkSeconds = 0};
    struct Case {
        std::string name;
        std::shared_ptr<RelvaneAPI> api;
        fs::path file;
        std::string expected;
        // Two of the errors below share a type family or have no fixed text, so the type is
        // checked apart from the wording.
        std::function<bool(const TranscriptionResult&)> hasType;
    };
    // withFields takes the address that make would refuse, which lets the fault surface in the run
    // itself. The fixture's recording cannot be decoded, so the WAV model fails on it, while the
    // model with a chunk length of 0 gets a real tone and fails only when it is cut.
    const std::vector<Case> cases{
        {"no key", client(server, {}), recording_, "error " + missingKeyText,
         [](const auto& r) { return r.template errorAs<RelvaneError>() != nullptr; }},
        {"a base address set directly that is none",
         RelvaneAPI::withFields({.groqAPIKey = "gsk-1", .baseURL = "gateway without scheme"},
                                {.userDefaults = defaults_.get()}),
         recording_, "error " + invalidResponseText,
         [](const auto& r) {
             const auto* e = r.template errorAs<RelvaneError>();
             return e && e->code() == RelvaneError::Code::invalidBaseURL;
         }},
        {"a file that is not there", client(server, {.groqAPIKey = "gsk-1"}), home_.path() / "gone.m4a",
         "error No such file or directory",
         [](const auto& r) { return r.template errorAs<AudioFileReadError>() != nullptr; }},
        {"a WAV model and no audio in the file", client(server, {.groqAPIKey = "gsk-1", .model = wavModel}), recording_,
         "", [](const auto& r) { return r.template errorAs<platform::MediaException>() != nullptr; }},
        {"a WAV model without a chunk length", client(server, {.groqAPIKey = "gsk-1", .model = noLength}),
         writeToneWav(home_.path() / "tone.wav", 1.0), "error Could not prepare audio for the selected cloud model.",
         [](const auto& r) { return r.template errorAs<CloudAudioPreparer::PreparationError>() != nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TranscriptionResult result = run(*c.api, c.file);
        // An empty expectation means that the wording is not compared, only the type.
        if (!c.expected.empty()) {
            EXPECT_EQ(described(result), c.expected);
        }
        EXPECT_TRUE(c.hasType(result)) << described(result);
        EXPECT_TRUE(temporaryFiles().empty());
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// The address is checked when the client is made, so a caller learns of a bad one before there is
// anything to run.
TEST_F(RelvaneClientTest, TheThrowingInitializerRefusesABaseAddressThatIsNone) {
    // In turn: nothing at all, a host without a scheme, a scheme without a host, a path where the
    // host should be, and a host with a space in it.
    for (const std::string address : {"", "relvane.example", "https://", "https:///v1", "http://exa mple.com"}) {
        SCOPED_TRACE(address);
        try {
            RelvaneAPI::make({.groqAPIKey = "gsk-1", .baseURL = address});
            ADD_FAILURE() << "accepted";
        } catch (const RelvaneError& error) {
            EXPECT_EQ(error.code(), RelvaneError::Code::invalidBaseURL);
            EXPECT_EQ(error.description(), invalidResponseText);
        }
    }
    // With no address given the default applies. Empty strings for a key or token are turned into
    // no value on construction, so later steps need not tell the two apart.
    const auto api = RelvaneAPI::make({.groqAPIKey = "", .deepinfraAPIKey = "di-1", .accessToken = ""});
    EXPECT_EQ(api->baseURL(), RelvaneAPI::defaultBaseURL);
    EXPECT_TRUE(std::string(RelvaneAPI::defaultBaseURL).starts_with("https://"));
    EXPECT_EQ(api->groqAPIKey(), std::nullopt);
    EXPECT_EQ(api->accessToken(), std::nullopt);
    EXPECT_EQ(api->namespaceName(), "sayloom");
    EXPECT_TRUE(api->receipts().empty());
}

TEST_F(RelvaneClientTest, TwoRunsOfOneClientAtOnceEachAddTheirReceipt) {
    // The gateway answers neither until both requests are in, so both replies
    // are judged at about the same time.
    std::mutex mutex;
    std::condition_variable bothIn;
    int arrived = 0;
    Server server([&](const Server::Request& request) {
        std::unique_lock lock(mutex);
        ++arrived;
        bothIn.notify_all();
        // Waiting releases the mutex, which lets the second request's handler in to raise the
        // count. The time limit keeps the first from blocking for good if the second never
        // arrives.
        bothIn.wait_for(lock, 30s, [&] { return arrived == 2; });
        const std::string audio =
            platform::base64Decode(Json::parse(request.body)["audioBase64"].get<std::string>()).value_or("");
        // The audio comes back as the text and within the model's name: the file holding A yields
        // the text A and model-A. Each outcome can thus be matched to its own run.
        return Server::Reply{.body = gatewayReply(audio, "groq", "model-" + audio)};
    });
    auto api = client(server, {.groqAPIKey = "gsk-1"});
    const fs::path a = home_.path() / "a.m4a";
    const fs::path b = home_.path() / "b.m4a";
    test::writeFile(a, "A");
    test::writeFile(b, "B");

    Outcome first;
    Outcome second;
    api->transcribe(a, {}, first.completion());
    api->transcribe(b, {}, second.completion());
    EXPECT_EQ(described(first.wait()), "text \"A\"");
    EXPECT_EQ(described(second.wait()), "text \"B\"");

    // Either run may finish first, so the receipts are compared as a set. If one overwrote the
    // other's entry, a model would be absent here.
    std::set<std::string> models;
    for (const auto& receipt : api->receipts()) models.insert(receipt.model);
    EXPECT_EQ(models, (std::set<std::string>{"model-A", "model-B"}));
}

// The warm-up has no completion to report through, so its failure is visible only in the log. Each
// case installs just the tool that is to fail.
TEST_F(RelvaneClientTest, AFailingWarmUpIsLoggedWithTheCredentialsText) {
    struct Case {
        std::string name;
        std::optional<std::string> provider;
        std::string failingTool;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"the token tool fails", "groq", "vantry", unavailableText("vantry")},
        {"the key tool fails", "openrouter", "keyward", unavailableText("keyward")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts afresh with the configuration SetUp made, and removing the folder takes
        // away the tool of the case before.
        SecureCloudCredentials::resetForTesting(SecureCloudCredentials::configuration());
        fs::remove_all(home_.path() / ".local");
        installTool(c.failingTool, "what the tool said", 1);
        auto api = RelvaneAPI::make({.groqAPIKey = "gsk-1", .provider = c.provider, .useKeyward = true},
                                    {.userDefaults = defaults_.get()});
        api->prepareCredentials();
        EXPECT_TRUE(
            eventually([&] { return log().count("Cloud credentials need attention: " + c.logged, "ERROR") == 1; }));
        // The tool's own output might hold a credential, so the log names the tool but does not
        // quote it.
        EXPECT_EQ(log().count("what the tool said"), 0u);
    }
    // The counts lie outside the removed folder and so cover both cases. Each tool ran once in its
    // own case, without a second attempt.
    EXPECT_EQ(toolRuns("vantry"), 1);
    EXPECT_EQ(toolRuns("keyward"), 1);
}

// A warm-up is worth having only if the request after it uses what the tools gave. The run counts
// show this, since asking a tool again would raise them to 2.
TEST_F(RelvaneClientTest, AfterAWarmUpTheNextRequestRunsNoTool) {
    const std::string token = freshToken();
    // Both outputs end in a line break, as command-line tools print them. It must be gone from the
    // header and from the key, which are compared below without it.
    installTool("vantry", token + "\n");
    installTool("keyward", "sk-or-v1-key\n");
    Server server(echoingGateway);
    // The token tool answers here, so its token has to win over the one from the settings.
    auto api = client(
        server, {.groqAPIKey = "gsk-1", .accessToken = "never used", .provider = "openrouter", .useKeyward = true});

    api->prepareCredentials();
    // The key tool is expected to have run by the time the token tool is counted. The token tool
    // counts itself before it prints, so the next request may begin while the warm-up is still
    // under way, and even then no tool may run a second time.
    ASSERT_TRUE(eventually([&] { return toolRuns("vantry") == 1; }));
    EXPECT_EQ(toolRuns("keyward"), 1);

    EXPECT_EQ(described(run(*api, recording_)), "text \"ok\"");
    const auto request = server.requests().back();
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(Json::parse(request.body)["apiKeys"], (Json{{"groq", "gsk-1"}, {"openrouter", "sk-or-v1-key"}}));
    EXPECT_EQ(toolRuns("vantry"), 1);
    EXPECT_EQ(toolRuns("keyward"), 1);
    EXPECT_EQ(log().count("Cloud credentials need attention"), 0u);
}

// Recognisable made-up secrets are sent through a failing and a succeeding run. Their one proper
// place is then cut out of each request, and everything the runs left behind is searched for
// further copies.
TEST_F(RelvaneClientTest, SecretsTravelOnlyWhereTheGatewayExpectsThem) {
    const std::string groq = SecretCanary::make("gsk_", 56);
    const std::string deepinfra = SecretCanary::make("di_", 32);
    const std::string openrouter = SecretCanary::make("sk-or-v1-", 64);
    const std::string token = freshToken(SecretCanary::make("sig", 43));
    installTool("vantry", token);
    installTool("keyward", openrouter);
    const CloudTranscriptionModel wavModel{.id = "voxtral", .name = "Voxtral", .pcmWAV = true, .maxChunkSeconds = 1};
    const fs::path source = writeToneWav(home_.path() / "recordings" / "take.wav", 2.0);
    std::atomic<int> seen{0};
    Server server([&](const Server::Request&) {
        // The refusal quotes the token back, so an error text or log line that repeated the
        // gateway's body would give it away.
        if (++seen == 2) return Server::Reply{.status = 401, .body = R"({"error":"bad token )" + token + "\"}"};
        return Server::Reply{.body = gatewayReply("fine", "openrouter", "voxtral")};
    });
    auto api = client(server, {.groqAPIKey = groq,
                               .deepinfraAPIKey = deepinfra,
                               .provider = "openrouter",
                               .model = wavModel,
                               .useKeyward = true});

    // Capturing starts before the warm-up, so output from the credential tools' runs is searched
    // as well.
    testing::internal::CaptureStdout();
    api->prepareCredentials();
    // A braced list is evaluated from left to right, so the plain run comes first and gets the
    // refused second request. The faster copy of the 2-second tone lasts about 1.33 seconds and
    // again makes two chunks.
    std::vector<TranscriptionResult> results{run(*api, source), run(*api, source, {.speedUp = true})};
    const std::string standardOutput = testing::internal::GetCapturedStdout();

    const SecretCanary canary({groq, deepinfra, openrouter, token});
    std::vector<SecretCanary::Finding> findings;
    auto add = [&](std::vector<SecretCanary::Finding> more) {
        findings.insert(findings.end(), more.begin(), more.end());
    };
    // Two chunks refused at the second, then two chunks of the faster copy.
    ASSERT_EQ(server.requestCount(), 4u);
    for (const auto& request : server.requests()) {
        std::string raw = request.raw();
        // Only the first match is replaced, so a second copy of a secret anywhere in the request
        // remains for the scan to find. The assertion leaves just this lambda, and the test goes
        // on with the other places.
        auto cutOnce = [&](const std::string& placed, const std::string& emptied) {
            const auto at = raw.find(placed);
            ASSERT_NE(at, std::string::npos) << placed;
            raw.replace(at, placed.size(), emptied);
        };
        // The line breaks on both sides are part of the match, so the token counts as properly
        // placed only when it stands in a header line of its own.
        cutOnce("\r\nAuthorization: Bearer " + token + "\r\n", "\r\nAuthorization: Bearer \r\n");
        cutOnce(R"("groq":")" + groq + '"', R"("groq":"")");
        cutOnce(R"("deepinfra":")" + deepinfra + '"', R"("deepinfra":"")");
        cutOnce(R"("openrouter":")" + openrouter + '"', R"("openrouter":"")");
        add(canary.scanText(raw, "request"));
    }
    for (const auto& result : results) add(canary.scanText(result.errorDescription(), "error"));
    add(canary.scanText(standardOutput, "standard output"));
    // Everything under HOME but the stand-in tools and their records (which
    // the test itself wrote), the temporary folder and app.log included.
    for (const auto& entry : fs::directory_iterator(home_.path())) {
        if (entry.path() == records() || entry.path() == home_.path() / ".local") continue;
        // The settings file lies directly in the home, while the log, recordings and temporary
        // files are in folders, so both kinds of entry have to be searched.
        add(entry.is_directory() ? canary.scanFolder(entry.path()) : canary.scanFile(entry.path()));
    }
    EXPECT_TRUE(findings.empty()) << SecretCanary::describe(findings);
    // The message gives the status and nothing of the gateway's own words.
    EXPECT_EQ(described(results[0]), "error Relvane rejected this request (HTTP 401).");
    EXPECT_EQ(described(results[1]), "text \"fine fine\"");
    // This shows that the searched log did contain lines about these runs. The replies state no
    // cost, which is logged as 0.0.
    EXPECT_GT(log().count("Relvane completed provider=openrouter model=voxtral cost=0.0"), 0u);
}

}  // namespace
}  // namespace sayloom
