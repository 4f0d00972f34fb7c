// One upload read by a multipart parser that is not ours (cpp-httplib's server),
// so that a fault shared by our body and our own test's reading of it shows.

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Cloud/GroqAPI.hpp"
#include "GroqTestSupport.hpp"

namespace sayloom {
namespace {

struct Part {
    std::string filename, contentType, content;
};

class GroqMultipartConformanceTest : public test::GroqClientTest {};

TEST_F(GroqMultipartConformanceTest, AnIndependentParserFindsTheFileModelAndPromptParts) {
    std::string audio = "ftypM4A \r\n--not-a-boundary\r\n";
    audio.push_back('\0');
    for (int i = 0; i < 300000; ++i) audio.push_back(static_cast<char>(i * 31 % 256));
    const auto file = home_.path() / "tmp" / "recording.m4a";
    test::writeFile(file, audio);

    std::mutex mutex;
    std::map<std::string, Part> parts;
    std::string path;
    httplib::Server server;
    server.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        path = request.path;
        for (const auto& [name, part] : request.files) parts[name] = {part.filename, part.content_type, part.content};
        response.set_content(R"({"text":"parsed"})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    auto groq = makeClient({.apiKey = test::groqKey('a'),
                            .serviceRoot = "http://127.0.0.1:" + std::to_string(port),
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
    serving.join();

    EXPECT_EQ(outcome->text(), "parsed");
    EXPECT_EQ(path, "/openai/v1/audio/transcriptions");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts["file"].filename, "audio.m4a");
    EXPECT_EQ(parts["file"].contentType, "audio/m4a");
    EXPECT_EQ(parts["file"].content, audio);
    EXPECT_EQ(parts["model"].content, "whisper-large-v3");
    EXPECT_EQ(parts["model"].filename, "");
    EXPECT_EQ(parts["prompt"].content, "Sayloom, Gr\u00fc\u00dfe");
}

}  // namespace
}  // namespace sayloom
