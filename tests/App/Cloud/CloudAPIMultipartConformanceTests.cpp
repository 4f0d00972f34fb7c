// One cloud API upload read by a multipart parser that is not ours
// (cpp-httplib's server), so that a fault shared by our body and our own
// test's reading of it shows.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Cloud/SayloomCloudAPI.hpp"
#include "GroqTestSupport.hpp"
#include "MultipartConformanceServer.hpp"

namespace sayloom {
namespace {

// Sends one chunk, with keywords, a speed and the grammar option set, through the client's whole
// sending path to a loopback server, then compares the parts its parser found with what went in.
// The server starts first because its port belongs in the client's base URL, and it is stopped
// before its recorded path and parts are read. The fixture adds nothing to its base, which
// supplies the scheduler, the defaults and the home directory.
class CloudAPIMultipartConformanceTest : public test::GroqClientTest {};

TEST_F(CloudAPIMultipartConformanceTest, AnIndependentParserFindsEveryPart) {
    std::string audio = "RIFF\r\n--Sayloom-\r\n";
    audio.push_back('\0');
    // 29 is odd, so each run of 256 bytes holds every byte value once, and the part cannot survive
    // any text conversion unnoticed.
    for (int i = 0; i < 200000; ++i) audio.push_back(static_cast<char>(i * 29 % 256));
    const auto chunk = home_.path() / "chunks" / "cloud-1.wav";
    test::writeFile(chunk, audio);

    test::MultipartConformanceServer server(R"({"text":"parsed","durationSeconds":4})");
    ASSERT_GT(server.port(), 0);

    auto api = SayloomCloudAPI::make({.baseURL = "http://127.0.0.1:" + std::to_string(server.port()) + "/api",
                                      .scheduler = &scheduler_,
                                      .userDefaults = defaults_.get()});
    CloudTranscriptionResponse reply;
    EXPECT_NO_THROW(reply = api->sendChunkWithRetries(chunk,
                                                      {.preset = CloudPreset::maxAccuracy,
                                                       .sourceSpeed = 1.5f,
                                                       .bearerToken = "token",
                                                       .keywords = {"Sayloom", "Gr\u00fc\u00dfe"},
                                                       .improveGrammar = true},
                                                      0));
    server.stop();
    const std::string path = server.path();
    auto parts = server.parts();

    // The reply's whole number 4 must decode to 4.0, and the preset it leaves out must stay unset.
    EXPECT_EQ(reply, (CloudTranscriptionResponse{.text = "parsed", .durationSeconds = 4.0}));
    EXPECT_EQ(path, "/api/v1/transcribe");
    const std::map<std::string, std::string> texts{{"preset", "max_accuracy"},
                                                   {"sourceSpeed", "1.5"},
                                                   {"language", "en"},
                                                   {"improveGrammar", "true"},
                                                   {"prompt", "Sayloom, Gr\u00fc\u00dfe"}};
    // Five text fields and the file make six parts; a field sent beyond those would fail here.
    ASSERT_EQ(parts.size(), texts.size() + 1);
    for (const auto& [name, value] : texts) {
        EXPECT_EQ(parts[name].content, value) << name;
        EXPECT_EQ(parts[name].filename, "") << name;
    }
    EXPECT_EQ(parts["file"].filename, "audio.wav");
    EXPECT_EQ(parts["file"].contentType, "audio/wav");
    EXPECT_EQ(parts["file"].content, audio);
}

}  // namespace
}  // namespace sayloom
