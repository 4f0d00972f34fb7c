/*
 * Finds one transcription model in a JSON catalogue on disk, first creating the file from built-in
 * text when nothing is there. A lookup runs in a fixed order: install the seed, read the bytes,
 * parse them into a Document, check the whole document, then search the provider and its model.
 * Parsing goes down through one reader per level and finishes before any rule is checked, so a
 * wrong type surfaces as a decoding error and a broken rule as CatalogError. Nothing is kept
 * between calls; the functions share only constants.
 */
#include "Settings/CloudTranscriptionCatalog.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <variant>

#include "Base/AtomicFile.hpp"
#include "Base/FileIO.hpp"
#include "JSON/JSONCoding.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

namespace {

constexpr const char* fileName = "cloud-transcription.json";

// A constant with static lifetime, so what() can hand out the pointer without allocating, and the
// pointer outlives the exception object.
constexpr const char* catalogErrorText =
    "Cloud model catalog is invalid or the selected model is missing. Check cloud-transcription.json and reload it "
    "in Settings.";

// The first lookup writes this text and then reads it back through decode, so it has to pass
// isValid itself: version 1, a listed default provider, unique ids and chunk lengths from 1 to
// 110. A seed that broke a rule would make every lookup on a fresh installation throw.
constexpr std::string_view seedText = R"({
  "version": 1,
  "defaultProvider": "groq",
  "providers": [
    {
      "id": "groq",
      "name": "Groq",
      "models": [
        {
          "id": "whisper-large-v3-turbo",
          "name": "Whisper Large v3 Turbo",
          "pcmWAV": false,
          "maxChunkSeconds": 110
        },
        {
          "id": "whisper-large-v3",
          "name": "Whisper Large v3",
          "pcmWAV": false,
          "maxChunkSeconds": 110
        }
      ]
    },
    {
      "id": "deepinfra",
      "name": "DeepInfra",
      "models": [
        {
          "id": "openai/whisper-large-v3-turbo",
          "name": "Whisper Large v3 Turbo",
          "pcmWAV": false,
          "maxChunkSeconds": 110
        }
      ]
    },
    {
      "id": "openrouter",
      "name": "OpenRouter",
      "models": [
        {
          "id": "assemblyai/universal-3-6-pro",
          "name": "AssemblyAI Universal-3.6 Pro",
          "pcmWAV": true,
          "maxChunkSeconds": 110
        }
      ]
    }
  ]
})";

// A closed list: a provider with any other id makes the whole catalogue invalid, not just its own
// entry.
constexpr std::array<std::string_view, 3> knownProviders{"groq", "deepinfra", "openrouter"};
// Inclusive limit: a model with 110 passes, one with 111 fails the document.
constexpr std::int64_t longestChunkSeconds = 110;

// Applies `read` to each element and keeps the file's order. An exception from `read` ends the
// parse, so no partial list gets out. An empty array is accepted here and refused later by the
// validity checks.
template <class T, class Read>
std::vector<T> readArray(const Json& object, const char* key, Read&& read) {
    const Json& value = json_read::requiredMember(object, key);
    if (!value.is_array()) throw DecodingError::typeMismatch(key, "an array");
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& element : value) out.push_back(read(element));
    return out;
}

std::string readString(const Json& object, const char* key) {
    return json_read::string(json_read::requiredMember(object, key), key);
}

// The braced initialisers run in the order written, so the first faulty member decides which error
// is thrown. Values are only checked for type here; isValidModel checks their range.
CloudTranscriptionModel readModel(const Json& json) {
    const Json& object = json_read::object(json, "CloudTranscriptionModel");
    return {
        .id = readString(object, "id"),
        .name = readString(object, "name"),
        .pcmWAV = json_read::boolean(json_read::requiredMember(object, "pcmWAV"), "pcmWAV"),
        .maxChunkSeconds = json_read::integer(json_read::requiredMember(object, "maxChunkSeconds"), "maxChunkSeconds"),
    };
}

CloudTranscriptionProvider readProvider(const Json& json) {
    const Json& object = json_read::object(json, "CloudTranscriptionProvider");
    return {
        .id = readString(object, "id"),
        .name = readString(object, "name"),
        .models = readArray<CloudTranscriptionModel>(object, "models", readModel),
    };
}

// Only an empty id or name fails; text made of blanks passes.
bool isValidModel(const CloudTranscriptionModel& model) {
    return !model.id.empty() && !model.name.empty() && model.maxChunkSeconds >= 1 &&
           model.maxChunkSeconds <= longestChunkSeconds;
}

bool isValidProvider(const CloudTranscriptionProvider& provider) {
    if (std::find(knownProviders.begin(), knownProviders.end(), provider.id) == knownProviders.end()) return false;
    if (provider.models.empty()) return false;
    // The set holds views into the provider's models rather than copies, which works because the
    // models stay unchanged while it lives. Two models with the same id under one provider fail,
    // but the same id may appear under two providers.
    std::set<std::string_view> ids;
    for (const auto& model : provider.models)
        if (!ids.insert(model.id).second) return false;
    return std::all_of(provider.models.begin(), provider.models.end(), isValidModel);
}

bool isValid(const CloudTranscriptionCatalog::Document& document) {
    if (document.version != 1 || document.providers.empty()) return false;
    std::set<std::string_view> ids;
    for (const auto& provider : document.providers)
        if (!ids.insert(provider.id).second) return false;
    // The default has to name a listed provider: "groq" fails when only "deepinfra" is present.
    // The lookup below never falls back to it.
    if (!ids.contains(document.defaultProvider)) return false;
    return std::all_of(document.providers.begin(), document.providers.end(), isValidProvider);
}

// Writes the seed when nothing is at `file` (a link that leads nowhere counts
// as nothing, and is replaced).
void installSeedIfMissing(const std::filesystem::path& file) {
    if (platform::fileStatus(file)) return;
    // The write returns a value only on failure; an empty result means the seed is in place.
    if (auto failure = platform::writeFileAtomically(file, seedText))
        throw CloudTranscriptionCatalog::FileError(failure->errorNumber,
                                                   "Could not write " + file.string() + ": " + failure->description());
}

std::string readCatalogFile(const std::filesystem::path& file) {
    auto read = platform::readRegularFile(file);
    // The result holds either an error or the bytes. Ruling out the error first is what lets
    // std::get below succeed, and the move avoids copying the text.
    if (auto* failure = std::get_if<platform::FileReadError>(&read))
        throw CloudTranscriptionCatalog::FileError(failure->errorNumber,
                                                   "Could not read " + file.string() + ": " + failure->description());
    return std::get<std::string>(std::move(read));
}

}  // namespace

std::string CloudTranscriptionCatalog::CatalogError::description() const { return catalogErrorText; }

const char* CloudTranscriptionCatalog::CatalogError::what() const noexcept { return catalogErrorText; }

CloudTranscriptionCatalog::FileError::FileError(int errorNumber, std::string description)
    : errorNumber_(errorNumber), description_(std::move(description)) {}

std::filesystem::path CloudTranscriptionCatalog::fileURL() {
    // Not kept: the folder follows the environment the application installs.
    return AppDirectories::appSupportDirectory() / fileName;
}

std::string_view CloudTranscriptionCatalog::seed() { return seedText; }

CloudTranscriptionCatalog::Document CloudTranscriptionCatalog::decode(std::string_view bytes) {
    const Json json = JSONDecoder().parse(bytes);
    const Json& object = json_read::object(json, "Document");
    Document document{
        .version = json_read::integer(json_read::requiredMember(object, "version"), "version"),
        .defaultProvider = readString(object, "defaultProvider"),
        .providers = readArray<CloudTranscriptionProvider>(object, "providers", readProvider),
    };
    // The check covers the complete document, so one bad model makes lookups under every other
    // provider fail too.
    if (!isValid(document)) throw CatalogError(CatalogError::Code::invalid);
    return document;
}

CloudTranscriptionModel CloudTranscriptionCatalog::model(std::string_view provider, std::string_view id) {
    return model(provider, id, fileURL());
}

CloudTranscriptionModel CloudTranscriptionCatalog::model(std::string_view provider, std::string_view id,
                                                         const std::filesystem::path& file) {
    // Has to come before the read, which would otherwise fail on a fresh installation where the
    // file does not exist yet.
    installSeedIfMissing(file);
    const Document document = decode(readCatalogFile(file));
    auto found = std::find_if(document.providers.begin(), document.providers.end(),
                              [&](const CloudTranscriptionProvider& p) { return p.id == provider; });
    // An unknown provider and an unknown model give the same code, so a caller cannot tell from
    // the exception which half of the choice was missing.
    if (found == document.providers.end()) throw CatalogError(CatalogError::Code::selectionMissing);
    auto model = std::find_if(found->models.begin(), found->models.end(),
                              [&](const CloudTranscriptionModel& m) { return m.id == id; });
    if (model == found->models.end()) throw CatalogError(CatalogError::Code::selectionMissing);
    // Returned as a copy, since the document that holds the model ends with this call.
    return *model;
}

}  // namespace sayloom
