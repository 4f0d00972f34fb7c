/*
 * Checks the value types that carry a scan's outcome: their raw strings, identifiers, JSON form
 * and computed members. Two sample records, one for each engine, feed the tests; they differ in
 * whether the tool paths are present, which decides what the JSON contains. Strings and JSON are
 * compared literally, since a changed spelling would make stored or exchanged records unreadable.
 */
#include <gtest/gtest.h>

#include "Base/JsonWriter.hpp"
#include "Detection/LocalModelDetectionResult.hpp"

using namespace sayloom;

namespace {

DetectedLocalModel mlxModel() {
    return {"mlx-community/whisper-small",
            "whisper-small",
            LocalEngineKind::mlxWhisper,
            LocalModelSource::huggingFaceMLX,
            "/h/snap",
            42,
            "/bin/mlx_whisper",
            "/usr/bin/ffmpeg"};
}

// The space in the path is there to exercise the percent-encoding of the JSON form, and the two
// absent tool paths to show that their keys are left out.
DetectedLocalModel coreMLModel() {
    return {"openai_whisper-base",
            "base",
            LocalEngineKind::onDeviceWhisper,
            LocalModelSource::sharedHuggingFaceOnDeviceWhisper,
            "/home/u/My Models/openai_whisper-base",
            7,
            std::nullopt,
            std::nullopt};
}

}  // namespace

TEST(DetectionRecords, RawValuesAreExactAndRoundTrip) {
    EXPECT_EQ(rawValue(LocalEngineKind::mlxWhisper), "mlxWhisper");
    EXPECT_EQ(rawValue(LocalModelSource::huggingFaceMLX), "hf-mlx");
    EXPECT_EQ(rawValue(LocalModelSource::appSupportOnDeviceWhisper).substr(0, 12), "app-support-");
    EXPECT_EQ(rawValue(LocalModelSource::sharedHuggingFaceOnDeviceWhisper).substr(0, 10), "shared-hf-");
    for (auto kind : {LocalEngineKind::onDeviceWhisper, LocalEngineKind::mlxWhisper})
        EXPECT_EQ(localEngineKindFromRawValue(rawValue(kind)), kind);
    for (auto source : {LocalModelSource::appSupportOnDeviceWhisper, LocalModelSource::sharedHuggingFaceOnDeviceWhisper,
                        LocalModelSource::huggingFaceMLX})
        EXPECT_EQ(localModelSourceFromRawValue(rawValue(source)), source);
    // Parsing neither folds case nor trims; a near miss yields no value instead of a default.
    for (const char* wrong : {"MLXWhisper", "mlxwhisper", " mlxWhisper", ""})
        EXPECT_FALSE(localEngineKindFromRawValue(wrong)) << wrong;
    EXPECT_FALSE(localModelSourceFromRawValue("HF-MLX"));
}

TEST(DetectionRecords, IdentifierUsesThePathAsWritten) {
    EXPECT_EQ(mlxModel().id(), "mlxWhisper:hf-mlx:/h/snap");
    auto model = coreMLModel();
    // The dots stay in the identifier. If it were normalised to "/a/c", two spellings of one
    // folder would share an identifier.
    model.path = "/a/./b/../c";
    EXPECT_EQ(model.id(), "onDeviceWhisper:shared-hf-ondevicewhisper:/a/./b/../c");
}

TEST(DetectionRecords, ModelJSONLeavesOutAbsentToolPaths) {
    // In compact form the keys come out in alphabetical order, and the path is written as a file
    // URL: the space becomes "%20" and a trailing slash marks a folder.
    EXPECT_EQ(platform::writeJson(toJson(coreMLModel()), {.pretty = false}),
              "{\"engineKind\":\"onDeviceWhisper\",\"modelName\":\"openai_whisper-base\","
              "\"path\":\"file:///home/u/My%20Models/openai_whisper-base/\",\"sizeBytes\":7,"
              "\"source\":\"shared-hf-ondevicewhisper\",\"variant\":\"base\"}");
    auto json = toJson(mlxModel());
    EXPECT_EQ(json["executablePath"], "/bin/mlx_whisper");
    EXPECT_EQ(json["ffmpegPath"], "/usr/bin/ffmpeg");
    // The identifier is computed from other members, so it is not stored.
    EXPECT_FALSE(json.contains("id"));
}

TEST(DetectionRecords, ResultRoundTripsThroughJSON) {
    LocalModelDetectionResult result{{coreMLModel(), mlxModel()}, "/bin/mlx_whisper", std::nullopt};
    auto json = toJson(result);
    EXPECT_FALSE(json.contains("ffmpegPath"));
    // Goes through text and back, so the escaping and the URL form of the path are covered as well
    // as the object mapping.
    EXPECT_EQ(localModelDetectionResultFromJson(Json::parse(platform::writeJson(json))), result);

    LocalModelDetectionResult empty;
    EXPECT_EQ(platform::writeJson(toJson(empty), {.pretty = false}), "{\"models\":[]}");
    EXPECT_EQ(localModelDetectionResultFromJson(toJson(empty)), empty);
}

TEST(DetectionRecords, DecodingRejectsBrokenRecords) {
    // Each case spoils one key of a record that is otherwise valid, so the error can only come
    // from that key. A bare path is refused just like an "http" URL, and a number in quotes is not
    // converted.
    auto valid = toJson(mlxModel());
    struct Case {
        const char* key;
        Json value;
    } cases[] = {
        {"engineKind", "coreml"}, {"source", "hf"},       {"path", "/h/snap"}, {"path", "http://h/snap"},
        {"sizeBytes", "42"},      {"modelName", nullptr}, {"variant", 3},      {"executablePath", true},
    };
    for (const auto& c : cases) {
        auto broken = valid;
        broken[c.key] = c.value;
        EXPECT_THROW(detectedLocalModelFromJson(broken), DecodingError) << c.key << " = " << c.value.dump();
    }
    auto missing = valid;
    missing.erase("path");
    EXPECT_THROW(detectedLocalModelFromJson(missing), DecodingError);
    // "models" is required even when there are none: an empty result writes it as an empty array.
    EXPECT_THROW(localModelDetectionResultFromJson(Json::object()), DecodingError);
}

TEST(DetectionRecords, ComputedMembersSplitByEngine) {
    LocalModelDetectionResult result{{mlxModel(), coreMLModel()}, std::nullopt, std::nullopt};
    // The preferred model is the first in the list, whichever engine it belongs to. Ranking is the
    // scan's work, not this type's.
    EXPECT_EQ(result.preferredModel(), mlxModel());
    EXPECT_EQ(result.mlxModels(), std::vector<DetectedLocalModel>{mlxModel()});
    EXPECT_EQ(result.onDeviceWhisperModels(), std::vector<DetectedLocalModel>{coreMLModel()});
    EXPECT_TRUE(result.hasReadyMLXModel());
    EXPECT_TRUE(result.hasReadyOnDeviceWhisperModel());

    // Equality covers the size too, although both records have the same identifier, which is made
    // of engine, source and path.
    auto other = mlxModel();
    other.sizeBytes = 43;
    EXPECT_NE(other, mlxModel());
}
