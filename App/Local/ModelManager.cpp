/*
 * Loads a catalogue of models from JSON and answers which models belong to a given service. The
 * constructor tries the installed file and then the development copy, and the first one that
 * decodes completely is used alone; the two are never merged. Decoding is strict, so one malformed
 * entry rejects its whole file, which loadFile turns into "nothing" so that the next source gets
 * its turn. The lookups read the stored result, and when neither source loaded they answer with
 * empty lists, apart from a small built-in transcription list.
 */
#include "Local/ModelManager.hpp"

#include <algorithm>
#include <utility>

#include "Base/FileIO.hpp"
#include "Base/ProgramLocation.hpp"
#include "Base/Unicode.hpp"
#include "JSON/JSONCoding.hpp"
#include "Logging/Logger.hpp"

#ifndef SAYLOOM_DEVELOPMENT_MODELS_JSON
#error "The build names the development copy of models.json (SAYLOOM_DEVELOPMENT_MODELS_JSON)"
#endif

namespace sayloom {

namespace {

// The key serves twice: to find the member and to name it in the error if the value has the wrong
// type.
std::string modelReadString(const Json& object, const char* key) {
    return json_read::string(json_read::requiredMember(object, key), key);
}

// An absent flag stays distinct from false. A flag that is present must still be a boolean.
std::optional<bool> readOptionalBoolean(const Json& object, const char* key) {
    if (const Json* value = json_read::optionalMember(object, key)) return json_read::boolean(*value, key);
    return std::nullopt;
}

// Elements keep their order in the file. An exception from `read` leaves the function, so no
// partly filled list is ever returned.
template <class T, class Read>
std::vector<T> modelReadArray(const Json& value, const char* key, Read&& read) {
    if (!value.is_array()) throw DecodingError::typeMismatch(key, "an array");
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& element : value) out.push_back(read(element));
    return out;
}

ModelInfo readModelInfo(const Json& json) {
    const Json& object = json_read::object(json, "ModelInfo");
    // The two flags at the end may be missing; the other members are required.
    return {
        .id = modelReadString(object, "id"),
        .name = modelReadString(object, "name"),
        .provider = modelReadString(object, "provider"),
        .capabilities = modelReadArray<std::string>(json_read::requiredMember(object, "capabilities"), "capabilities",
                                                    [](const Json& c) { return json_read::string(c, "capabilities"); }),
        .contextWindow = json_read::integer(json_read::requiredMember(object, "contextWindow"), "contextWindow"),
        .recommendedForAutoCorrect = readOptionalBoolean(object, "recommendedForAutoCorrect"),
        .costEfficient = readOptionalBoolean(object, "costEfficient"),
    };
}

TranscriptionModel readTranscriptionModel(const Json& json) {
    const Json& object = json_read::object(json, "TranscriptionModel");
    return {
        .id = modelReadString(object, "id"),
        .name = modelReadString(object, "name"),
        .provider = modelReadString(object, "provider"),
        .type = modelReadString(object, "type"),
        .language = modelReadString(object, "language"),
    };
}

// The list at `file`, or nothing when it cannot be read or is no model list.
std::optional<ModelsData> loadFile(const std::filesystem::path& file) {
    auto bytes = platform::readFileBytes(file);
    // An unreadable file and a malformed one give the same result, so the caller simply moves on
    // to its next source.
    if (!bytes) return std::nullopt;
    try {
        return ModelManager::decode(*bytes);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

bool sameService(std::string_view a, std::string_view b) {
    // Both sides are lowercased, so "groq" finds models whose provider is written "Groq".
    return platform::unicode::lowercased(a) == platform::unicode::lowercased(b);
}

}  // namespace

ModelManager& ModelManager::shared() {
    // Built on the first call, which is therefore the one that reads the files. C++ makes this
    // initialisation happen once even when several threads arrive together.
    static ModelManager instance(applicationSources());
    return instance;
}

ModelManager::Sources ModelManager::applicationSources() {
    // Stays empty when the program's own path is unknown; loadModels skips an empty source.
    std::filesystem::path bundleResource;
    // The path is worked out as text, without touching the disk: a program at /opt/app/bin/sayloom
    // gives /opt/app/share/sayloom/models.json.
    if (auto program = platform::runningProgramPath())
        bundleResource = (program->parent_path() / ".." / "share" / "sayloom" / "models.json").lexically_normal();
    return {.bundleResource = std::move(bundleResource), .developmentCopy = SAYLOOM_DEVELOPMENT_MODELS_JSON};
}

// The sources must be stored first, because loadModels reads them from the member.
ModelManager::ModelManager(Sources sources) : sources_(std::move(sources)) { loadModels(); }

void ModelManager::loadModels() {
    if (!sources_.bundleResource.empty()) {
        // Any file that decodes counts as loaded, even one with no models in it, and the
        // development copy is then not consulted.
        if (auto loaded = loadFile(sources_.bundleResource)) {
            modelsData = std::move(loaded);
            Logger::log("Loaded models from bundle: " + std::to_string(modelsData->models.size()) + " models");
            return;
        }
    }
    if (!sources_.developmentCopy.empty()) {
        if (auto loaded = loadFile(sources_.developmentCopy)) {
            modelsData = std::move(loaded);
            Logger::log("Loaded models from file system: " + std::to_string(modelsData->models.size()) + " models");
            return;
        }
    }
    // `modelsData` is not assigned on this path; its being unset is what the lookups take as the
    // sign to fall back.
    Logger::log("Failed to load models.json, using fallback models", Logger::Level::warn);
}

std::vector<ModelManager::ModelName> ModelManager::transcriptionModelsForService(std::string_view service) const {
    if (!modelsData) {
        // Keeps transcription with this service selectable when no list could be loaded; other
        // services get nothing.
        if (service == "Groq")
            return {{"whisper-large-v3-turbo", "Whisper Large v3 Turbo"}, {"whisper-large-v3", "Whisper Large v3"}};
        return {};
    }
    std::vector<ModelName> out;
    for (const auto& model : modelsData->transcriptionModels)
        if (sameService(model.provider, service)) out.push_back({model.id, model.name});
    return out;
}

std::vector<ModelManager::ModelName> ModelManager::modelsForService(std::string_view service) const {
    // Unlike the transcription lookup, this one has no built-in substitute.
    if (!modelsData) return {};
    std::vector<ModelName> out;
    for (const auto& model : modelsData->models)
        if (sameService(model.provider, service)) out.push_back({model.id, model.name});
    return out;
}

std::vector<std::string> ModelManager::availableServices() const {
    if (!modelsData) return {};
    std::vector<std::string> out;
    // Collects each provider once, in order of first appearance: A, B, A gives A, B. Only `models`
    // is searched, so a provider found solely among the transcription models is not listed.
    for (const auto& model : modelsData->models)
        if (std::find(out.begin(), out.end(), model.provider) == out.end()) out.push_back(model.provider);
    return out;
}

ModelsData ModelManager::decode(std::string_view bytes) {
    const Json json = JSONDecoder().parse(bytes);
    const Json& object = json_read::object(json, "ModelsData");
    // Both arrays must be present, though either may be empty. An error in one entry of either
    // array abandons the whole result.
    return {
        .models = modelReadArray<ModelInfo>(json_read::requiredMember(object, "models"), "models", readModelInfo),
        .transcriptionModels = modelReadArray<TranscriptionModel>(
            json_read::requiredMember(object, "transcriptionModels"), "transcriptionModels", readTranscriptionModel),
    };
}

}  // namespace sayloom
