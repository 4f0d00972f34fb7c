/*
 * Answers questions about a finished scan and carries it to and from JSON. Everything rests on the
 * order of `models`: the detector puts the best first, the queries filter without reordering, and
 * JSON arrays keep the sequence, so the preferred model survives a round trip.
 */
#include "Detection/LocalModelDetectionResult.hpp"

namespace sayloom {

namespace {

// Copies matches in list order, so the first element is also the best ranked of its kind.
std::vector<DetectedLocalModel> modelsOfKind(const std::vector<DetectedLocalModel>& models, LocalEngineKind kind) {
    std::vector<DetectedLocalModel> out;
    for (const auto& model : models) {
        if (model.engineKind == kind) out.push_back(model);
    }
    return out;
}

bool hasModelOfKind(const std::vector<DetectedLocalModel>& models, LocalEngineKind kind) {
    for (const auto& model : models) {
        if (model.engineKind == kind) return true;
    }
    return false;
}

}  // namespace

std::optional<DetectedLocalModel> LocalModelDetectionResult::preferredModel() const {
    // `front()` on an empty vector is undefined, so this check must come first.
    if (models.empty()) return std::nullopt;
    return models.front();
}

std::vector<DetectedLocalModel> LocalModelDetectionResult::onDeviceWhisperModels() const {
    return modelsOfKind(models, LocalEngineKind::onDeviceWhisper);
}

std::vector<DetectedLocalModel> LocalModelDetectionResult::mlxModels() const {
    return modelsOfKind(models, LocalEngineKind::mlxWhisper);
}

bool LocalModelDetectionResult::hasReadyOnDeviceWhisperModel() const {
    return hasModelOfKind(models, LocalEngineKind::onDeviceWhisper);
}

bool LocalModelDetectionResult::hasReadyMLXModel() const { return hasModelOfKind(models, LocalEngineKind::mlxWhisper); }

Json toJson(const LocalModelDetectionResult& result) {
    Json json = Json::object();
    // Written even when empty, since the reader requires the member; a scan that found nothing
    // gives "models": [].
    Json models = Json::array();
    for (const auto& model : result.models) models.push_back(toJson(model));
    json["models"] = std::move(models);
    if (result.mlxWhisperPath) json["mlxWhisperPath"] = *result.mlxWhisperPath;
    if (result.ffmpegPath) json["ffmpegPath"] = *result.ffmpegPath;
    return json;
}

LocalModelDetectionResult localModelDetectionResultFromJson(const Json& json) {
    const Json& object = json_read::object(json, "LocalModelDetectionResult");
    const Json& models = json_read::requiredMember(object, "models");
    if (!models.is_array())
        throw DecodingError(DecodingError::Kind::typeMismatch, "Expected an array for key \"models\".");
    LocalModelDetectionResult result;
    // One model that does not decode throws out of the whole call, so a shortened list is never
    // returned.
    for (const auto& model : models) result.models.push_back(detectedLocalModelFromJson(model));
    // Pairs each key with a pointer to its field so both paths follow one rule: an absent member
    // leaves the field without a value.
    for (auto [key, field] :
         {std::pair{"mlxWhisperPath", &result.mlxWhisperPath}, {"ffmpegPath", &result.ffmpegPath}}) {
        if (const Json* member = json_read::optionalMember(object, key)) *field = json_read::string(*member, key);
    }
    return result;
}

}  // namespace sayloom
