#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sayloom {

/// One model that the gateway may use: its id as the gateway and the provider
/// know it, a display name, whether the provider needs the audio as 16 kHz mono
/// 16-bit PCM WAV chunks, and the longest chunk in seconds (1 to 110).
struct CloudTranscriptionModel {
    std::string id;
    std::string name;
    bool pcmWAV = false;
    std::int64_t maxChunkSeconds = 0;

    friend bool operator==(const CloudTranscriptionModel&, const CloudTranscriptionModel&) = default;
};

/// One provider of the catalogue ("groq", "deepinfra" or "openrouter") with its
/// models in file order.
struct CloudTranscriptionProvider {
    std::string id;
    std::string name;
    std::vector<CloudTranscriptionModel> models;

    friend bool operator==(const CloudTranscriptionProvider&, const CloudTranscriptionProvider&) = default;
};

/// The catalogue of providers and models of the gateway route: the file
/// "cloud-transcription.json" in the application-support folder, which belongs
/// to the user. The catalogue is never cached: every lookup reads and checks
/// the file afresh, so an edit counts at the next lookup. A file that exists is
/// never rewritten, even when it is invalid. Every call is safe on any thread
/// and blocks for the disk; there is no lock, each call works on its own copy
/// of the file's bytes.
class CloudTranscriptionCatalog {
public:
    /// The whole file.
    struct Document {
        std::int64_t version = 0;
        std::string defaultProvider;
        std::vector<CloudTranscriptionProvider> providers;

        friend bool operator==(const Document&, const Document&) = default;
    };

    /// A catalogue that fails its checks, or a choice that it does not hold.
    /// Both cases share one description, which tells the user what to do.
    class CatalogError : public std::exception {
    public:
        enum class Code { invalid, selectionMissing };

        explicit CatalogError(Code code) : code_(code) {}
        Code code() const { return code_; }
        std::string description() const;
        const char* what() const noexcept override;

        friend bool operator==(const CatalogError& a, const CatalogError& b) { return a.code_ == b.code_; }

    private:
        Code code_;
    };

    /// The file could not be written (the seed) or read: the system's error
    /// number and its text.
    class FileError : public std::exception {
    public:
        FileError(int errorNumber, std::string description);
        int errorNumber() const { return errorNumber_; }
        std::string description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        int errorNumber_;
        std::string description_;
    };

    CloudTranscriptionCatalog() = delete;

    /// "cloud-transcription.json" in the run's application-support folder
    /// (`AppDirectories`), worked out anew at each call from the application
    /// environment installed then. Safe on any thread.
    static std::filesystem::path fileURL();

    /// The built-in catalogue as JSON text, laid out for reading; written when
    /// the file is missing.
    static std::string_view seed();

    /// Reads and checks a catalogue. Bytes that are not a well-formed document
    /// (not JSON, a missing member, a member of the wrong type) throw the JSON
    /// reader's own `DecodingError`; a document that breaks a rule of the
    /// catalogue throws `CatalogError` (`invalid`).
    static Document decode(std::string_view bytes);

    /// The model `id` of provider `provider` (both compared exactly) in the file
    /// at `fileURL()`; the seed is written there first when nothing is there.
    /// Throws `FileError` when the seed cannot be written or the file cannot be
    /// read, what `decode` throws, and `CatalogError` (`selectionMissing`) when
    /// the provider or its model is not listed.
    static CloudTranscriptionModel model(std::string_view provider, std::string_view id);

    /// The same lookup in the catalogue file at `file`, for a caller (a test)
    /// that keeps its catalogue elsewhere.
    static CloudTranscriptionModel model(std::string_view provider, std::string_view id,
                                         const std::filesystem::path& file);
};

}  // namespace sayloom
