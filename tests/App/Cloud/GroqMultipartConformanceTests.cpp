// One upload read by a multipart parser that is not ours (cpp-httplib's server),
// so that a fault shared by our body and our own test's reading of it shows.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Cloud/GroqAPI.hpp"
#include "GroqTestSupport.hpp"
#include "MultipartConformanceServer.hpp"

namespace sayloom {
namespace {

// Sends a recording through the client to a local server and compares the path and parts that
// server parsed with what went in. The client's completion fills an optional under a mutex while
// the test thread waits on a condition variable.
class GroqMultipartConformanceTest : public test::GroqClientTest {};

TEST_F(GroqMultipartConformanceTest, AnIndependentParserFindsTheFileModelAndPromptParts) {
    // The bytes are chosen to trip a careless multipart writer or reader: a line that begins like
    // a delimiter, a NUL, then a long run in which the odd step 31 passes through all 256 byte
    // values.
    std::string audio = "ftypM4A \r\n--not-a-boundary\r\n";
    audio.push_back('\0');
    for (int i = 0; i < 300000; ++i) audio.push_back(static_cast<char>(i * 31 % 256));
    const auto file = home_.path() / "tmp" / "recording.m4a";
    test::writeFile(file, audio);

    test::MultipartConformanceServer server(R"({"text":"parsed"})");
    ASSERT_GT(server.port(), 0);

    std::mutex mutex;
    auto groq = makeClient({.apiKey = test::groqKey('a'),
                            .serviceRoot = "http://127.0.0.1:" + std::to_string(server.port()),
                            .keywords = std::vector<std::string>{"Sayloom", "Gr\u00fc\u00dfe"}});
    std::condition_variable arrived;
    std::optional<TranscriptionResult> outcome;
    groq->transcribeAudio(file, "whisper-large-v3", [&](TranscriptionResult result) {
        std::lock_guard lock(mutex);
        outcome.emplace(std::move(result));
        arrived.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.has_value(); }));
    }
    server.stop();
    const std::string path = server.path();
    auto parts = server.parts();

    EXPECT_EQ(outcome->text(), "parsed");
    EXPECT_EQ(path, "/openai/v1/audio/transcriptions");
    // With exactly three parts, the lookups by name below leave no room for an extra one.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts["file"].filename, "audio.m4a");
    EXPECT_EQ(parts["file"].contentType, "audio/m4a");
    EXPECT_EQ(parts["file"].content, audio);
    EXPECT_EQ(parts["model"].content, "whisper-large-v3");
    EXPECT_EQ(parts["model"].filename, "");
    // The keywords are joined with a comma and a space, and their non-ASCII letters must arrive
    // unchanged.
    EXPECT_EQ(parts["prompt"].content, "Sayloom, Gr\u00fc\u00dfe");
}

}  // namespace
}  // namespace sayloom
