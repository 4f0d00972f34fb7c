#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sayloom {

/// A general language model of the shipped model list.
struct ModelInfo {
    std::string id;
    std::string name;
    std::string provider;
    std::vector<std::string> capabilities;
    std::int64_t contextWindow = 0;
    std::optional<bool> recommendedForAutoCorrect;
    std::optional<bool> costEfficient;

    friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

/// A speech-to-text model of the shipped model list.
struct TranscriptionModel {
    std::string id;
    std::string name;
    std::string provider;
    std::string type;
    std::string language;

    friend bool operator==(const TranscriptionModel&, const TranscriptionModel&) = default;
};

/// The whole model list, "models.json".
struct ModelsData {
    std::vector<ModelInfo> models;
    std::vector<TranscriptionModel> transcriptionModels;

    friend bool operator==(const ModelsData&, const ModelsData&) = default;
};

/// The list of cloud models that ships with the application, loaded once when
/// the instance is made, and the transcription models each provider offers.
/// When no list can be loaded the provider "Groq" is still answered with two
/// built-in Whisper models.
///
/// Not locked: the instance is made once and then read on the main thread.
class ModelManager {
public:
    /// Where the list is looked for, in this order.
    struct Sources {
        /// The shipped copy; the application's is "../share/sayloom/models.json"
        /// from the program's folder (the build and the install put it there).
        std::filesystem::path bundleResource;
        /// The copy in the source checkout, for runs from a build folder; on a
        /// user's machine it does not exist.
        std::filesystem::path developmentCopy;
    };

    /// One model offered by a provider: its id and display name.
    struct ModelName {
        std::string id;
        std::string displayName;

        friend bool operator==(const ModelName&, const ModelName&) = default;
    };

    /// The application's instance, made and loaded by the first call (on that
    /// caller's thread, once, whichever thread asks first); it lives for the
    /// whole process.
    static ModelManager& shared();

    /// The application's sources: the bundle resource beside the running
    /// program and the development copy fixed when the program was built.
    static Sources applicationSources();

    /// An instance over `sources`; loads the list at once.
    explicit ModelManager(Sources sources);

    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    /// The loaded list; nothing until a load succeeds. A failed load never
    /// clears a list that is there.
    std::optional<ModelsData> modelsData;

    /// The transcription models whose provider equals `service` ignoring
    /// letter case, in list order. Without a list: the two built-in models for
    /// exactly "Groq", none for anything else.
    std::vector<ModelName> transcriptionModelsForService(std::string_view service) const;

    /// The general models whose provider equals `service` ignoring letter case,
    /// in list order; none without a list.
    std::vector<ModelName> modelsForService(std::string_view service) const;

    /// The providers of the general models, each once, in list order; none
    /// without a list.
    std::vector<std::string> availableServices() const;

    /// Reads a model list; a document that is not one (not JSON, a missing
    /// required member, a member of the wrong type) throws `DecodingError`.
    static ModelsData decode(std::string_view bytes);

private:
    /// Loads the bundle resource, else the development copy, and logs which;
    /// when neither loads, logs a warning and keeps what was there.
    void loadModels();

    Sources sources_;
};

}  // namespace sayloom
