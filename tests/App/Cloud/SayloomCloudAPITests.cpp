// The makers' cloud API client against a loopback service: its base address
// and endpoint, the retries of one chunk on a manual clock, chunked
// transcriptions with their texts, durations and temporary files, the access
// token, the interface form, and where the token may travel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/SayloomCloudAPI.hpp"
#include "GroqTestSupport.hpp"
#include "LoopbackHttpServer.hpp"
#include "MemorySecretStore.hpp"
#include "Net/HttpError.hpp"
#include "SecretCanary.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::LoopbackHttpServer;
using CloudReply = LoopbackHttpServer::Reply;

/// A manual clock that also keeps every wait it was asked for.
class CloudRetryScheduler : public platform::Scheduler {
public:
    // Time stands still here until drive() advances the manual clock, so a test can cover long
    // waits without spending them.
    TimePoint now() const override { return manual_.now(); }
    // The delay is recorded before the task is handed on. drive() relies on that order: once it
    // sees a pending task, the list already holds that task's delay and back() is valid.
    Handle schedule(platform::Duration delay, platform::Executor& executor, platform::Task task) override {
        {
            // The lock covers just the list and is released before the manual clock is called, so
            // the two locks are not nested.
            std::lock_guard lock(mutex_);
            delays_.push_back(delay);
        }
        return manual_.schedule(delay, executor, std::move(task));
    }
    // Returns a copy made under the lock, because the driving thread reads the list while the
    // worker may be appending to it.
    std::vector<platform::Duration> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }

    /// Runs `work` on its own thread and moves the clock on by each wait the
    /// work asks for, until the work is done.
    void drive(const std::function<void()>& work) {
        // Set by the worker and polled by the caller, hence atomic. `work` must catch its own
        // exceptions: one that leaves a std::thread function ends the whole process, and `done`
        // would not be set.
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        while (!done) {
            // Moves on by the newest recorded wait, which suits work that waits for one delay at a
            // time. For a chunk that fails twice this advances 250 ms, then 500 ms, with no real
            // waiting for either.
            if (manual_.pendingCount() > 0)
                manual_.advance(delays().back());
            else
                std::this_thread::sleep_for(1ms);
        }
        // Joining also makes what `work` wrote to captured variables visible to the caller, which
        // reads them without a lock.
        worker.join();
    }

private:
    platform::ManualScheduler manual_;
    // Mutable so that the const delays() can lock it.
    mutable std::mutex mutex_;
    std::vector<platform::Duration> delays_;
};

// Goes through the product's own response type, so the served body has the form that type encodes.
// Without a duration the field is left as nullopt, not zero.
std::string cloudReplyBody(const std::string& text, std::optional<double> duration = std::nullopt) {
    CloudTranscriptionResponse reply{.text = text, .durationSeconds = duration};
    return reply.encoded();
}

// Adds cloud clients and fake audio preparation to the Groq fixture. Clients keep a pointer to the
// clock and may call back into the fixture, so they must not outlive it.
class CloudAPIClientTest : public test::GroqClientTest {
protected:
    /// A client of `baseURL` on this fixture's clock and preferences, with the
    /// token "token" unless `options` gives another provider.
    std::shared_ptr<SayloomCloudAPI> cloudClient(const std::string& baseURL, SayloomCloudAPI::Options options = {}) {
        // The address argument replaces any baseURL set in `options`. The fields below are filled
        // in just where the test left them empty.
        options.baseURL = baseURL;
        if (!options.bearerTokenProvider) options.bearerTokenProvider = [] { return std::string("token"); };
        // No test drives `clock_`, so its time stands still. A test that uses it and expects a
        // retry must set the retry delay to zero, or pass a clock of its own and drive that.
        if (!options.scheduler) options.scheduler = &clock_;
        if (!options.userDefaults) options.userDefaults = defaults_.get();
        return SayloomCloudAPI::make(std::move(options));
    }

    /// A preparer that hands out `count` WAV chunk files it made, and counts its calls.
    SayloomCloudAPI::AudioPreparer chunkPreparer(int count, float speed = 1.0f) {
        // Ignores the recording and the flag it is given, so no audio is decoded. `speed` is
        // merely reported as the source speed; the chunk files are the same whatever its value.
        // The lambda captures `this` and needs the fixture alive.
        return [this, count, speed](const fs::path&, bool) {
            // Lets a test prove that a call failed before preparation began.
            ++preparations_;
            PreparedCloudAudio prepared{.sourceSpeed = speed};
            for (int i = 0; i < count; ++i) {
                // The names depend on the index alone, so a second preparation writes cloud-0.wav
                // again. One client can therefore be used for several runs, as long as they do not
                // overlap.
                const fs::path chunk = home_.path() / "tmp" / ("cloud-" + std::to_string(i) + ".wav");
                test::writeFile(chunk, "RIFF chunk " + std::to_string(i));
                // Each file goes in both lists: the first says what to upload, the second what to
                // delete afterwards. A file missing from the second would stay behind and show up
                // in temporaryFiles().
                prepared.chunkURLs.push_back(chunk);
                prepared.temporaryURLs.push_back(chunk);
            }
            return prepared;
        };
    }

    /// A recording the client must never delete.
    fs::path recording() {
        // Kept outside "tmp", so temporaryFiles() does not count it. The content need not be real
        // audio, since the tests that upload use a fake preparer.
        const fs::path file = home_.path() / "recordings" / "recording_1.m4a";
        if (!fs::exists(file)) test::writeFile(file, "not really audio");
        return file;
    }

    // Looks into subfolders too and skips the folders themselves. "tmp" must exist, because the
    // directory iterator throws when it cannot open its start folder.
    std::vector<fs::path> temporaryFiles() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(home_.path() / "tmp"))
            if (entry.is_regular_file()) files.push_back(entry.path());
        return files;
    }

    CloudRetryScheduler clock_;
    // Atomic because the interface form prepares its audio away from the main thread.
    std::atomic<int> preparations_{0};
};

TEST(CloudAPIAddressTest, TheEnvironmentMovesTheServiceOnlyToAnHttpAddress) {
    const std::string builtIn(SayloomCloudAPI::defaultBaseURL);
    struct Row {
        std::optional<std::string> value;
        std::string expected;
    };
    // Outer white space is trimmed, but letter case and a trailing slash are kept as given;
    // endpointURL() deals with those later. Another scheme, a space inside the address, or a blank
    // value falls back to the built-in address.
    const std::vector<Row> rows{
        {"  https://cloud.example.test/api \n", "https://cloud.example.test/api"},
        {"HTTP://127.0.0.1:8080", "HTTP://127.0.0.1:8080"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"ftp://cloud.example.test", builtIn},
        {"not an address", builtIn},
        {"https://exa mple.test", builtIn},
        {"", builtIn},
        {" \t\n", builtIn},
        {std::nullopt, builtIn},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("<unset>"));
        // Another variable is always present, so the unset row also shows that a filled
        // environment without the address changes nothing.
        platform::EnvironmentMap environment{{"PARVOX_RELVANE_JWT", "ignored"}};
        // An empty value and an unset variable are separate rows: "" is stored as an empty string,
        // while nullopt leaves the key out.
        if (row.value) environment["SAYLOOM_CLOUD_API_URL"] = *row.value;
        EXPECT_EQ(SayloomCloudAPI::resolvedDefaultBaseURL(environment), row.expected);
    }
    // rfind with position 0 can match at the start alone, so this is a test for the prefix.
    EXPECT_EQ(builtIn.rfind("https://", 0), 0u);
}

TEST(CloudAPIAddressTest, TheTranscribePathGoesOnceBehindTheBaseAddress) {
    // Trailing slashes of the base collapse, so "/api//" still gives "/api/v1/transcribe". The
    // scheme becomes lower case, and a query stays behind the added path instead of ending up in
    // the middle.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"https://cloud.example.test", "https://cloud.example.test/v1/transcribe"},
        {"https://cloud.example.test/", "https://cloud.example.test/v1/transcribe"},
        {"https://cloud.example.test/api", "https://cloud.example.test/api/v1/transcribe"},
        {"https://cloud.example.test/api//", "https://cloud.example.test/api/v1/transcribe"},
        {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080/v1/transcribe"},
        {"https://cloud.example.test/api?region=eu", "https://cloud.example.test/api/v1/transcribe?region=eu"},
    };
    for (const auto& [base, expected] : rows) {
        EXPECT_EQ(SayloomCloudAPI::endpointURL(base, "v1/transcribe"), expected) << base;
        // Slashes around the path argument make no difference to the result.
        EXPECT_EQ(SayloomCloudAPI::endpointURL(base, "/v1/transcribe/"), expected) << base;
    }
    EXPECT_EQ(SayloomCloudAPI::make({.baseURL = "https://cloud.example.test/"})->transcribeEndpointURL(),
              "https://cloud.example.test/v1/transcribe");
}

// One case of the retry table: what the server answers, how the client is set up, and the
// attempts, waits and outcome that must follow.
struct CloudRetryRow {
    std::string name;
    std::vector<CloudReply> replies;  // the last one answers every later request
    // Counts the tries after the first, so 3 allows up to 4 attempts. A negative number acts like
    // 0 and still allows the first attempt.
    int maxRetries;
    std::chrono::nanoseconds base;
    int attempts;
    // The waits asked of the scheduler, in order. A zero delay is not scheduled at all, so the row
    // without a base delay expects an empty list in spite of its two retries.
    std::vector<std::chrono::milliseconds> waits;
    std::optional<CloudAPIError> error;  // nothing: the chunk's text "ok"
    // Sends the client to a port where nothing listens. The row's replies are then not used.
    bool refusedPort = false;
};

TEST_F(CloudAPIClientTest, AChunkIsRetriedOnlyOnGatewayErrorsAndOnlineNetworkFailures) {
    using platform::HttpError;
    using platform::HttpErrorCode;
    const CloudReply ok{.body = cloudReplyBody("ok")};
    const CloudReply unavailable{.status = 503};
    const CloudReply stall{.fault = LoopbackHttpServer::Fault::stall};
    // The expected texts are taken from HttpError itself, so this test does not repeat their
    // wording.
    const auto lost = HttpError(HttpErrorCode::networkConnectionLost).description();
    const auto timedOut = HttpError(HttpErrorCode::timedOut).description();
    const auto refused = HttpError(HttpErrorCode::cannotConnectToHost).description();
    const auto gone = CloudAPIError::serverError(503, "service unavailable", true);
    // Waits double from the base and stop at 8 times it: with 250 ms and 5 retries they are 250,
    // 500, 1000, 2000 and 2000 ms. For network errors the flag marks offline: the time-out has
    // false and is tried again, while the lost connection has true and ends after one attempt.
    const std::vector<CloudRetryRow> rows{
        {"503 four times", {unavailable}, 3, 250ms, 4, {250ms, 500ms, 1000ms}, gone},
        {"the wait stops doubling at 8 times the base",
         {unavailable},
         5,
         250ms,
         6,
         {250ms, 500ms, 1000ms, 2000ms, 2000ms},
         gone},
        {"no retries allowed", {unavailable}, 0, 250ms, 1, {}, gone},
        {"fewer than none", {unavailable}, -2, 250ms, 1, {}, gone},
        {"502 then success", {{.status = 502}, ok}, 3, 250ms, 2, {250ms}, std::nullopt},
        {"504 twice without a base delay", {{.status = 504}, {.status = 504}, ok}, 3, 0ns, 3, {}, std::nullopt},
        {"500 is final",
         {{.status = 500}},
         3,
         250ms,
         1,
         {},
         CloudAPIError::serverError(500, "internal server error", true)},
        {"429 is final",
         {{.status = 429}},
         3,
         250ms,
         1,
         {},
         CloudAPIError::rateLimited(std::nullopt, "too many requests", true)},
        {"401 is final", {{.status = 401}}, 3, 250ms, 1, {}, CloudAPIError::unauthorized("unauthorized", true)},
        {"a stall times out and is retried",
         {stall},
         1,
         250ms,
         2,
         {250ms},
         CloudAPIError::networkError(timedOut, false)},
        {"a closed connection counts as offline",
         {{.fault = LoopbackHttpServer::Fault::closeWithoutReply}},
         3,
         250ms,
         1,
         {},
         CloudAPIError::networkError(lost, true)},
        {"a refused port is offline", {ok}, 3, 250ms, 1, {}, CloudAPIError::networkError(refused, true), true},
    };
    // Written once for all rows, so sendChunkWithRetries() has to leave the chunk in place.
    // Deleting temporary files belongs to transcribeAudio().
    const fs::path chunk = home_.path() / "chunks" / "cloud-1.wav";
    test::writeFile(chunk, "RIFF audio");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<std::size_t> served{0};
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
            // The index is capped at the last reply. With {502, ok} the first request gets 502 and
            // each later one gets ok.
            const std::size_t index = served++;
            return row.replies[std::min(index, row.replies.size() - 1)];
        });
        // A new clock for each row, so the recorded delays belong to that row alone.
        CloudRetryScheduler clock;
        std::atomic<int> attempts{0};
        // The request's own 60-second time-out, shortened so that a stall ends soon.
        const auto transport = SayloomCloudAPI::defaultTransport(nullptr);
        // Attempts are counted in the transport, not at the server, because a refused connection
        // is an attempt that the server does not see. The real transport still does the sending,
        // so time-outs and lost connections are genuine.
        auto api = cloudClient(
            row.refusedPort ? "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unusedPort()) : server.url(""),
            {.transport =
                 [&](const platform::HttpRequest& request) {
                     ++attempts;
                     auto shortened = request;
                     shortened.timeout = 300ms;
                     return transport(shortened);
                 },
             .retryDelay = row.base,
             .scheduler = &clock});
        std::optional<CloudAPIError> failure;
        std::optional<CloudTranscriptionResponse> reply;
        // The call blocks through its waits, so it needs a worker while this thread moves the
        // clock. The error is caught inside the worker, since it may not leave that thread.
        clock.drive([&] {
            try {
                reply = api->sendChunkWithRetries(chunk, {.bearerToken = "token"}, row.maxRetries);
            } catch (const CloudAPIError& error) {
                failure = error;
            }
        });
        EXPECT_EQ(attempts, row.attempts);
        std::vector<std::chrono::milliseconds> waits;
        for (auto delay : clock.delays()) waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
        EXPECT_EQ(waits, row.waits);
        // Comparing the optionals covers both outcomes: a success row holds nothing, so an
        // unexpected error fails here too.
        EXPECT_EQ(failure, row.error);
        if (!row.error) {
            EXPECT_EQ(reply, CloudTranscriptionResponse{.text = "ok"});
        }
        // Every attempt sends the same bytes, boundary included.
        const auto requests = server.requests();
        // With the refused port the list is empty, so the loop does not run and front() is not
        // reached.
        for (const auto& request : requests) EXPECT_EQ(request.raw(), requests.front().raw());
    }
}

TEST_F(CloudAPIClientTest, ChunkTextsAreTrimmedAndJoinedAndTheirDurationsAdded) {
    struct Row {
        std::string name;
        std::vector<std::string> bodies;
        std::string text;
        std::optional<double> duration;
    };
    // A blank text is dropped before joining, so "Hello", "   " and "world\n" give one space, not
    // two. Durations are summed over the chunks that report one: 10 + 12.5 = 22.5. If none does,
    // the result has no duration rather than zero.
    const std::vector<Row> rows{
        {"three texts",
         {cloudReplyBody("Hello"), cloudReplyBody("   "), cloudReplyBody("world\n")},
         "Hello world",
         std::nullopt},
        {"two durations", {cloudReplyBody(" a", 10), cloudReplyBody("", 12.5), cloudReplyBody("\tb ")}, "a b", 22.5},
        {"one duration",
         {cloudReplyBody("a", 10), cloudReplyBody("b"), R"({"text":"c","preset":"balanced"})"},
         "a b c",
         10.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<std::size_t> served{0};
        // The replies are not capped here, so each row needs one body for each of the three
        // chunks.
        LoopbackHttpServer server(
            [&](const LoopbackHttpServer::Request&) { return CloudReply{.body = row.bodies[served++]}; });
        // The client is set to balanced while the call below asks for max_accuracy. The result and
        // the log must show the preset of the call, and the "balanced" in the last row's reply
        // must not replace it either.
        auto api =
            cloudClient(server.url(""), {.preset = CloudPreset::balanced, .audioPreparer = chunkPreparer(3, 1.5f)});
        const auto mark = logMark();
        const auto result = api->transcribeAudio(recording(), CloudPreset::maxAccuracy, false, true, 3);

        // The reply carries plain seconds and the result a chrono duration, so the expected value
        // is converted first. A missing one stays missing.
        std::optional<std::chrono::duration<double>> duration;
        if (row.duration) duration = std::chrono::duration<double>(*row.duration);
        EXPECT_EQ(result,
                  (CloudTranscriptionResult{
                      .text = row.text, .preset = CloudPreset::maxAccuracy, .chunkCount = 3, .duration = duration}));
        EXPECT_EQ(server.requestCount(), 3u);
        EXPECT_TRUE(temporaryFiles().empty());
        EXPECT_TRUE(fs::exists(recording()));
        std::vector<test::LogLine> uploads;
        // Other log lines are left out, so the comparison checks just the upload lines, their
        // order, their numbering and the speed reported by the preparer.
        for (const auto& line : logSince(mark))
            if (line.message.rfind("Uploading", 0) == 0) uploads.push_back(line);
        EXPECT_EQ(uploads, (std::vector<test::LogLine>{
                               {"INFO", "Uploading Cloud STT chunk 1/3 preset=max_accuracy speed=1.5x"},
                               {"INFO", "Uploading Cloud STT chunk 2/3 preset=max_accuracy speed=1.5x"},
                               {"INFO", "Uploading Cloud STT chunk 3/3 preset=max_accuracy speed=1.5x"}}));
        // Each chunk has a boundary of its own.
        const auto requests = server.requests();
        // This differs from the retries of one chunk, which repeat the same bytes and so the same
        // boundary.
        EXPECT_NE(requests[0].header("Content-Type"), requests[1].header("Content-Type"));
        EXPECT_NE(requests[0].header("Content-Type")->find("boundary=Sayloom-"), std::string::npos);
    }
}

TEST_F(CloudAPIClientTest, TheTokenIsSentTrimmedAndABlankOneFailsBeforeAnyFileIsTouched) {
    LoopbackHttpServer server(CloudReply{.body = cloudReplyBody("fine")});
    auto trimmed = cloudClient(server.url(""), {.bearerTokenProvider = [] { return std::string("  tok.en \n"); },
                                                .audioPreparer = chunkPreparer(1)});
    EXPECT_EQ(trimmed->transcribeAudio(recording(), std::nullopt, false, false, 0).text, "fine");
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().front().header("Authorization"), "Bearer tok.en");

    // Three ways of having no token: white space that trims to nothing, an empty string, and no
    // value. They must all end in the same error.
    const std::vector<std::pair<std::string, SayloomCloudAPI::BearerTokenProvider>> blanks{
        {"spaces", [] { return std::string(" \t\n "); }},
        {"empty", [] { return std::string(); }},
        {"nothing", [] { return std::nullopt; }},
    };
    for (const auto& [name, provider] : blanks) {
        SCOPED_TRACE(name);
        // Set back for each case, so the zero expected below speaks for this case alone.
        preparations_ = 0;
        auto api = cloudClient(server.url(""), {.bearerTokenProvider = provider, .audioPreparer = chunkPreparer(1)});
        const auto mark = logMark();
        try {
            // The recording does not exist. If the client looked at the file before the token, a
            // different error would come out.
            api->transcribeAudio(home_.path() / "no-such-recording.m4a", std::nullopt, false, true, 3);
            ADD_FAILURE() << "no error";
        } catch (const CloudAPIError& error) {
            EXPECT_EQ(error, CloudAPIError::missingBearerToken());
            EXPECT_TRUE(error.fallbackAllowed());
        }
        EXPECT_EQ(preparations_, 0);
        // Readable as written: the log's mask for bearer tokens (any case,
        // followed by a word) leaves no part of it out.
        EXPECT_EQ(logSince(mark),
                  (std::vector<test::LogLine>{{"WARN", "Cloud access token missing; local fallback permitted"}}));
    }
    // A client built without any provider has no token either.
    auto none = SayloomCloudAPI::make({.baseURL = server.url(""), .audioPreparer = chunkPreparer(1)});
    EXPECT_THROW(none->transcribeAudio(recording(), std::nullopt, false, false, 0), CloudAPIError);
    // Still the one request from the trimmed token at the start, so none of the clients without a
    // token reached the server.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(CloudAPIClientTest, ARefusedChunkEndsTheTranscriptionAndEveryTemporaryFileGoes) {
    std::atomic<int> served{0};
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        // The counter is raised first, so 2 means the second chunk. Its 401 is not retried
        // although three retries are allowed, and the third chunk is not sent, which makes two
        // requests in all.
        if (++served == 2) return CloudReply{.status = 401, .body = R"({"message":"Session expired"})"};
        return CloudReply{.body = cloudReplyBody("first")};
    });
    auto api = cloudClient(server.url(""), {.audioPreparer = chunkPreparer(3)});
    try {
        api->transcribeAudio(recording(), std::nullopt, false, false, 3);
        ADD_FAILURE() << "no error";
    } catch (const CloudAPIError& error) {
        EXPECT_EQ(error, CloudAPIError::unauthorized("Session expired", true));
    }
    EXPECT_EQ(server.requestCount(), 2u);
    // Three chunk files were made and two were sent, so the clean-up must also cover the one that
    // was not reached.
    EXPECT_TRUE(temporaryFiles().empty());
    EXPECT_TRUE(fs::exists(recording()));
}

TEST_F(CloudAPIClientTest, APreparationWithoutChunksFailsAndLeavesNoFile) {
    LoopbackHttpServer server;
    // Reports a temporary file but no chunks. The client must refuse this before sending anything
    // and still delete the listed copy.
    auto api = cloudClient(server.url(""), {.audioPreparer = [this](const fs::path&, bool) {
                               const fs::path copy = home_.path() / "tmp" / "speeded_1.m4a";
                               test::writeFile(copy, "copy");
                               return PreparedCloudAudio{.temporaryURLs = {copy}, .sourceSpeed = 1.5f};
                           }});
    try {
        api->transcribeAudio(recording(), std::nullopt, false, true, 3);
        ADD_FAILURE() << "no error";
    } catch (const CloudAPIError& error) {
        EXPECT_EQ(error.description(), "Audio file could not be read for upload: No audio chunks produced for upload.");
    }
    EXPECT_TRUE(temporaryFiles().empty());
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(CloudAPIClientTest, TheStoredVocabularyIsReadUnlessTheClientHasItsOwnTerms) {
    // Mixes both separators and repeats a term. Line breaks and commas split the list and the
    // duplicate is dropped, which gives "Sayloom, Tollivar" in the request.
    defaults_->set("vocabulary", std::string("Sayloom\nTollivar, Sayloom"));
    LoopbackHttpServer server(CloudReply{.body = cloudReplyBody("x")});
    auto stored = cloudClient(server.url(""), {.audioPreparer = chunkPreparer(1)});
    auto own = cloudClient(server.url(""),
                           {.keywords = std::vector<std::string>{"Parvox"}, .audioPreparer = chunkPreparer(1)});
    stored->transcribeAudio(recording(), std::nullopt, false, false, 0);
    own->transcribeAudio(recording(), std::nullopt, false, false, 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // In a multipart body a blank line parts the field's header from its value, so the search text
    // pins the complete value up to its line end.
    EXPECT_NE(requests[0].body.find("name=\"prompt\"\r\n\r\nSayloom, Tollivar\r\n"), std::string::npos);
    // The client's own terms replace the stored ones. Had they been added together, the value
    // would not be just "Parvox".
    EXPECT_NE(requests[1].body.find("name=\"prompt\"\r\n\r\nParvox\r\n"), std::string::npos);
}

TEST_F(CloudAPIClientTest, TheInterfaceFormCompletesOnceOffTheMainThreadWithTheClientsPreset) {
    std::atomic<int> served{0};
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        // The first request serves the successful call and the second the failing one; both go
        // through the same client.
        if (++served == 1) return CloudReply{.body = cloudReplyBody(" done ")};
        return CloudReply{.status = 500, .body = R"({"error":"Model crashed","fallbackAllowed":false})"};
    });
    auto api = cloudClient(server.url(""), {.audioPreparer = chunkPreparer(1)});
    // The interface options below name no preset, so the request must carry the one set here.
    api->setPreset(CloudPreset::maxAccuracy);

    test::Outcome succeeded;
    api->transcribe(recording(), {.improveGrammar = true, .speedUp = false, .maxRetries = 3}, succeeded.completion());
    // Blocks until the completion has run. The checks on its calls and thread make sense only
    // after that.
    const auto text = succeeded.wait();
    EXPECT_EQ(text.text(), "done");
    EXPECT_EQ(succeeded.calls(), 1);
    EXPECT_FALSE(succeeded.onMainThread());
    ASSERT_EQ(server.requestCount(), 1u);
    const std::string body = server.requests().front().body;
    EXPECT_NE(body.find("name=\"preset\"\r\n\r\nmax_accuracy\r\n"), std::string::npos);
    EXPECT_NE(body.find("name=\"improveGrammar\"\r\n\r\ntrue\r\n"), std::string::npos);

    test::Outcome failed;
    api->transcribe(recording(), {.maxRetries = 3}, failed.completion());
    const auto failure = failed.wait();
    // Stops the test if the failure is of another type, because the next lines dereference the
    // pointer.
    ASSERT_NE(failure.errorAs<CloudAPIError>(), nullptr);
    EXPECT_EQ(*failure.errorAs<CloudAPIError>(), CloudAPIError::serverError(500, "Model crashed", false));
    // The server's own "fallbackAllowed": false is kept. A plain 500 without a body allows the
    // fallback, as the retry table shows.
    EXPECT_FALSE(failure.errorAs<CloudAPIError>()->fallbackAllowed());
    EXPECT_EQ(failed.calls(), 1);
    EXPECT_FALSE(failed.onMainThread());
    // One request for each call: the 500 is final even with three retries allowed.
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(CloudAPIClientTest, ThePipelinesTokenIsTheSettingsAccessTokenWhereverItIsKept) {
    struct Row {
        std::string name;
        std::optional<std::string> keychain, olderStoredValue, environment;
        std::optional<std::string> authorization;  // nothing: missingBearerToken
    };
    // The keychain comes first, then the older stored value, then the environment. A blank
    // keychain entry still counts as found: it hides "env.token" and ends in the missing-token
    // error.
    const std::vector<Row> rows{
        {"keychain", " kc.token \n", "old.token", "env.token", "Bearer kc.token"},
        {"older stored value", std::nullopt, "old.token", "env.token", "Bearer old.token"},
        {"environment", std::nullopt, std::nullopt, "env.token", "Bearer env.token"},
        {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"blank", "   ", std::nullopt, "env.token", std::nullopt},
    };
    LoopbackHttpServer server(CloudReply{.body = cloudReplyBody("fine")});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A preferences file and a keychain for each row, so a token stored for one row cannot
        // answer for the next.
        const auto preferences = home_.path() / (row.name + ".json");
        platform::UserDefaults defaults(platform::UserDefaults::applicationDomain, preferences);
        Keychain keychain{std::make_shared<test::MemorySecretStore>()};
        // Values are saved only where the row has them, so an absent entry really is absent and
        // not an empty string.
        if (row.keychain) keychain.save("relvaneAccessToken", *row.keychain);
        if (row.olderStoredValue) defaults.set("relvaneAccessToken", *row.olderStoredValue);
        platform::EnvironmentMap environment = home_.environment();
        if (row.environment) environment["PARVOX_RELVANE_JWT"] = *row.environment;
        platform::NotificationCenter center;
        const SettingsStore store({.userDefaults = &defaults,
                                   .keychain = &keychain,
                                   .environment = std::make_shared<const AppEnvironment>(environment),
                                   .loginItem = nullptr,
                                   .availableInputDevices = [] { return std::vector<AudioInputDevice>{}; },
                                   .canRunLocalEngines = [] { return false; },
                                   .notificationCenter = &center});
        auto api = cloudClient(server.url(""), {.bearerTokenProvider = SayloomCloudAPI::settingsTokenProvider(store),
                                                .audioPreparer = chunkPreparer(1)});
        // All rows share one server, so the number of requests is compared with the count before
        // this row.
        const std::size_t before = server.requestCount();
        try {
            EXPECT_EQ(api->transcribeAudio(recording(), std::nullopt, false, false, 0).text, "fine");
        } catch (const CloudAPIError& error) {
            EXPECT_EQ(error, CloudAPIError::missingBearerToken());
        }
        // The request count settles the rows that the try block leaves open: a missing-token error
        // where a token was expected fails the first branch, and a success where none was expected
        // fails the second.
        if (row.authorization) {
            ASSERT_EQ(server.requestCount(), before + 1);
            EXPECT_EQ(server.requests().back().header("Authorization"), *row.authorization);
        } else {
            EXPECT_EQ(server.requestCount(), before);
        }
    }
}

TEST_F(CloudAPIClientTest, TheTokenTravelsOnlyInTheAuthorizationHeader) {
    const std::string token = test::SecretCanary::make("eyJ", 64);
    std::atomic<int> served{0};
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        // The first four runs use one reply each. The fifth gets 503, retries once and gets 503
        // again, so five runs make 4 + 2 = 6 requests.
        switch (served++) {
            case 0: return CloudReply{.body = cloudReplyBody("fine", 3)};
            case 1: return CloudReply{.status = 401, .body = R"({"message":"Token rejected"})"};
            case 2: return CloudReply{.status = 403};
            case 3: return CloudReply{.status = 429, .headers = {{"Retry-After", "7"}}};
            default: return CloudReply{.status = 503};
        }
    });
    // The token is padded with spaces, so the header check below also shows it trimmed. The zero
    // retry delay lets the retry after 503 go ahead on a clock that nobody moves.
    auto api = cloudClient(server.url(""), {.bearerTokenProvider = [token] { return " " + token + " "; },
                                            .audioPreparer = chunkPreparer(1),
                                            .retryDelay = 0ns});
    std::vector<std::string> texts;
    // Capturing must be ended by GetCapturedStdout(). The loop catches the client's errors, so a
    // failed run does not skip that call.
    testing::internal::CaptureStdout();
    for (int run = 0; run < 5; ++run) {
        try {
            texts.push_back(api->transcribeAudio(recording(), std::nullopt, false, false, 1).text);
        } catch (const CloudAPIError& error) {
            // The error texts are collected with the successful ones, because a message shown to
            // the user is another place where the token could appear.
            texts.push_back(error.description());
        }
    }
    const std::string standardOutput = testing::internal::GetCapturedStdout();
    EXPECT_EQ(texts, (std::vector<std::string>{"fine", "Token rejected", "forbidden", "too many requests",
                                               "Sayloom Cloud returned HTTP 503: service unavailable"}));

    const test::SecretCanary canary({token});
    std::vector<test::SecretCanary::Finding> findings;
    auto add = [&](std::vector<test::SecretCanary::Finding> more) {
        findings.insert(findings.end(), more.begin(), more.end());
    };
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    // The expected header is cut out once and the rest is scanned, so a second copy of the token
    // in the address, another header or the body would be found.
    for (const auto& request : requests) {
        std::string raw = request.raw();
        const std::string header = "\r\nAuthorization: Bearer " + token + "\r\n";
        const auto at = raw.find(header);
        // Must hold before the replacement, since replace() throws when given npos as its
        // position.
        ASSERT_NE(at, std::string::npos);
        // One line break is put back, so the headers before and after the cut stay on separate
        // lines.
        raw.replace(at, header.size(), "\r\n");
        add(canary.scanText(raw, "request"));
    }
    for (const auto& text : texts) add(canary.scanText(text, "error"));
    add(canary.scanText(standardOutput, "standard output"));
    // HOME holds the temporary folder, the preferences and app.log.
    add(canary.scanFolder(home_.path()));
    EXPECT_TRUE(findings.empty()) << test::SecretCanary::describe(findings);
    // Without a log file the folder scan would say nothing about logging, so its existence is
    // checked as well.
    EXPECT_TRUE(fs::exists(logFile()));
}

}  // namespace
}  // namespace sayloom
