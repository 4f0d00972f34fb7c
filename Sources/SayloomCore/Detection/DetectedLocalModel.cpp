/*
 * Gives a detected model its identity text and carries it to and from JSON. Both directions use
 * the same member names, raw values and file URL form, so a change to one needs the same change in
 * the other. Reading checks members one after another and throws at the first bad one, so no
 * half-filled model is returned.
 */
#include "Detection/DetectedLocalModel.hpp"

#include "Base/FileURL.hpp"

namespace sayloom {

// For example "mlxWhisper:hf-mlx:/m/a". The path comes last because it may hold colons itself,
// while the two raw values hold none. Size and tool paths take no part, so a model that grows
// keeps its id although `==` then differs.
std::string DetectedLocalModel::id() const {
    std::string out(rawValue(engineKind));
    out += ':';
    out += rawValue(source);
    out += ':';
    out += path.string();
    return out;
}

Json toJson(const DetectedLocalModel& model) {
    Json json = Json::object();
    json["modelName"] = model.modelName;
    json["variant"] = model.variant;
    json["engineKind"] = std::string(rawValue(model.engineKind));
    json["source"] = std::string(rawValue(model.source));
    json["path"] = platform::fileURLString(model.path, true);
    json["sizeBytes"] = model.sizeBytes;
    if (model.executablePath) json["executablePath"] = *model.executablePath;
    if (model.ffmpegPath) json["ffmpegPath"] = *model.ffmpegPath;
    return json;
}

DetectedLocalModel detectedLocalModelFromJson(const Json& json) {
    using DecodingKind = DecodingError::Kind;
    const Json& object = json_read::object(json, "DetectedLocalModel");
    auto text = [&](const char* key) { return json_read::string(json_read::requiredMember(object, key), key); };
    auto optionalText = [&](const char* key) -> std::optional<std::string> {
        // A null pointer from the lookup means no value, while a member that is present must still
        // be a string.
        const Json* member = json_read::optionalMember(object, key);
        if (!member) return std::nullopt;
        return json_read::string(*member, key);
    };

    DetectedLocalModel model;
    model.modelName = text("modelName");
    model.variant = text("variant");

    auto kindText = text("engineKind");
    // The match is exact, so "MLXWhisper" is refused rather than falling back to the field's
    // default kind.
    auto kind = localEngineKindFromRawValue(kindText);
    if (!kind)
        throw DecodingError(DecodingKind::dataCorrupted,
                            "Cannot initialize LocalEngineKind from invalid String value " + kindText);
    model.engineKind = *kind;

    auto sourceText = text("source");
    auto source = localModelSourceFromRawValue(sourceText);
    if (!source)
        throw DecodingError(DecodingKind::dataCorrupted,
                            "Cannot initialize LocalModelSource from invalid String value " + sourceText);
    model.source = *source;

    auto pathText = text("path");
    auto path = platform::pathFromFileURLString(pathText);
    if (!path) throw DecodingError(DecodingKind::dataCorrupted, "Invalid file URL for key \"path\": " + pathText);
    model.path = *path;

    model.sizeBytes = json_read::integer(json_read::requiredMember(object, "sizeBytes"), "sizeBytes");
    model.executablePath = optionalText("executablePath");
    model.ffmpegPath = optionalText("ffmpegPath");
    return model;
}

}  // namespace sayloom
