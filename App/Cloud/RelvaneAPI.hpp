#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Audio/AudioSpeedProcessor.hpp"
#include "Cloud/RelvaneWireFormat.hpp"
#include "Settings/CloudTranscriptionCatalog.hpp"
#include "TranscriptionAPI/AudioTranscriptionAPI.hpp"

namespace sayloom::platform {
class UserDefaults;
}

namespace sayloom {

/// The client of the makers' transcription gateway, which forwards a recording
/// to Groq, DeepInfra or OpenRouter with the provider keys that travel inside
/// the request. A transcription sends the recording whole, or, for a model
/// that takes only PCM WAV, as WAV chunks one after another; the texts are
/// joined by single spaces. Nothing is retried and no text is corrected here:
/// retries and fallbacks are the pipeline's business.
///
/// The gateway token and the OpenRouter key come from the makers' credential
/// tools (`SecureCloudCredentials`) when `useKeyward` is set.
///
/// Owned through `std::shared_ptr`; a run keeps its client alive until it has
/// completed. Every field but `receipts` is fixed at construction, and runs of
/// one client may overlap. Every entry returns at once: the blocking work
/// (credential tool runs, the speed-up, chunk preparation, file reads and the
/// clean-up of temporary files) runs on one process-wide `ElasticQueue`, never
/// on the fixed global pool, where tool runs waiting on the credentials lock
/// would starve everything else. Every completion runs exactly once on that
/// queue, never on the main thread.
class RelvaneAPI : public AudioTranscriptionAPI, public std::enable_shared_from_this<RelvaneAPI> {
public:
    /// The gateway's origin: the one place that names it. Not a setting; only
    /// tests hand in another address.
    static constexpr const char* defaultBaseURL = "https://relvane.tollivar.com";
    /// The tenant the pipeline names in every request.
    static constexpr const char* defaultNamespace = "sayloom";
    /// The factor by which `transcribe` speeds a recording up when asked to.
    static constexpr float speedUpFactor = 1.5f;

    /// Writes a faster copy of a recording, as `AudioSpeedProcessor` does.
    using SpeedUp = std::function<void(const std::filesystem::path& source, float speed,
                                       AudioSpeedProcessor::Completion completion)>;

    /// What the pipeline builds a client from. Empty keys and an empty token
    /// count as absent.
    struct Options {
        std::string namespaceName = defaultNamespace;
        std::optional<std::string> groqAPIKey = std::nullopt;
        std::optional<std::string> deepinfraAPIKey = std::nullopt;
        std::optional<std::string> accessToken = std::nullopt;
        /// Vocabulary terms for every request; nothing: the stored vocabulary,
        /// read afresh for each request.
        std::optional<std::vector<std::string>> keywords = std::nullopt;
        /// The provider chosen in the settings, kept as given ("groq",
        /// "deepinfra", "openrouter"; anything else finds no key).
        std::optional<std::string> provider = std::nullopt;
        std::optional<CloudTranscriptionModel> model = std::nullopt;
        /// Fetch the gateway token (and the OpenRouter key) through the makers'
        /// credential tools.
        bool useKeyward = false;
        /// The gateway's origin; tests give a loopback address.
        std::string baseURL = defaultBaseURL;
    };

    /// Every field as it is to be, for a caller that has them all at hand (the
    /// live transcription view). Nothing is checked or changed: an address
    /// that is no valid one fails each transcription with `invalidBaseURL`
    /// instead.
    struct Fields {
        std::string namespaceName = defaultNamespace;
        std::optional<std::string> groqAPIKey = std::nullopt;
        std::optional<std::string> deepinfraAPIKey = std::nullopt;
        std::optional<std::string> accessToken = std::nullopt;
        std::optional<std::vector<std::string>> explicitKeywords = std::nullopt;
        std::optional<std::string> selectedProvider = std::nullopt;
        std::optional<CloudTranscriptionModel> cloudModel = std::nullopt;
        bool useKeyward = false;
        std::string baseURL = defaultBaseURL;
    };

    /// What a client works with besides its fields. Tests put their own
    /// preferences and speed-up here.
    struct Collaborators {
        /// Null: the application's standard user defaults, for the stored
        /// vocabulary. Must outlive the client's runs.
        platform::UserDefaults* userDefaults = nullptr;
        /// Empty: `AudioSpeedProcessor::processAudioWithSpeed`.
        SpeedUp speedUp{};
    };

    /// A client with no receipts. Empty keys and token become absent. Throws
    /// `RelvaneError::invalidBaseURL()` when `options.baseURL` is not an
    /// absolute address with a scheme and a host.
    static std::shared_ptr<RelvaneAPI> make(Options options, Collaborators collaborators);
    static std::shared_ptr<RelvaneAPI> make(Options options);

    /// A client with exactly these fields and no receipts. Cannot fail.
    static std::shared_ptr<RelvaneAPI> withFields(Fields fields, Collaborators collaborators);
    static std::shared_ptr<RelvaneAPI> withFields(Fields fields);

    RelvaneAPI(const RelvaneAPI&) = delete;
    RelvaneAPI& operator=(const RelvaneAPI&) = delete;
    ~RelvaneAPI() override;

    /// One receipt per accepted chunk reply, in the order they were accepted.
    /// Safe on any thread.
    std::vector<CloudTranscriptionReceipt> receipts() const;

    const std::string& namespaceName() const { return fields_.namespaceName; }
    const std::optional<std::string>& groqAPIKey() const { return fields_.groqAPIKey; }
    const std::optional<std::string>& deepinfraAPIKey() const { return fields_.deepinfraAPIKey; }
    const std::optional<std::string>& accessToken() const { return fields_.accessToken; }
    const std::optional<std::vector<std::string>>& explicitKeywords() const { return fields_.explicitKeywords; }
    const std::optional<std::string>& selectedProvider() const { return fields_.selectedProvider; }
    const std::optional<CloudTranscriptionModel>& cloudModel() const { return fields_.cloudModel; }
    bool useKeyward() const { return fields_.useKeyward; }
    const std::string& baseURL() const { return fields_.baseURL; }

    /// The terms given at construction, else the stored vocabulary, read now.
    std::vector<std::string> keywords() const;

    /// Sends the recording as it is, declaring speed 1.0; or, with
    /// `options.speedUp`, first makes a copy 1.5 times as fast and sends that,
    /// declaring 1.5, then deletes the copy whatever the outcome. A speed-up
    /// that fails is logged and the recording goes as it is; one that answers
    /// the recording itself declares 1.0 and deletes nothing. `improveGrammar`
    /// and `maxRetries` are ignored. The completion receives the joined text,
    /// or the first error: `RelvaneError`, `CredentialError`, the credential
    /// tool's launch error (`platform::ChildProcessError`) or the JSON parser's
    /// error for a token, the chunk preparation's error, `AudioFileReadError`,
    /// or `RequestEncodingError`. Once `options.cancellation` is cancelled, the
    /// request in flight is cancelled and no later chunk is sent: the run
    /// ends with `RelvaneError::networkError` of the cancellation (−999).
    void transcribe(const std::filesystem::path& audioFileURL, const TranscriptionOptions& options,
                    Completion completion) override;

    /// How audio that the caller has sped up itself is sent.
    struct PreprocessedOptions {
        /// Ignored: the gateway client never corrects text.
        bool improveGrammar = false;
        /// The factor by which the caller sped the audio up; sent only above 1.0.
        float sourceSpeed = 1.0f;
        /// Ignored: the gateway client never retries.
        int maxRetries = 3;
        /// As `TranscriptionOptions::cancellation`.
        std::shared_ptr<TranscriptionCancellation> cancellation = nullptr;
    };

    /// Sends the file (the caller's own, which it deletes itself), declaring
    /// `options.sourceSpeed`; otherwise as `transcribe` without speed-up.
    void transcribePreprocessed(const std::filesystem::path& audioFileURL, const PreprocessedOptions& options,
                                Completion completion);

    /// With `useKeyward`, fills the credential caches before a take ends, so
    /// that the request rarely waits for a credential tool: the OpenRouter key
    /// when the provider is "openrouter", then the gateway token. The values
    /// are dropped; the first failure is logged ERROR "Cloud credentials need
    /// attention: <description>" and ends the warm-up. Without `useKeyward`
    /// does nothing. Returns at once.
    void prepareCredentials();

    /// The JSON body of one chunk: this client's namespace, model and keywords
    /// (read now) with the given audio, provider, speed and keys. Throws
    /// `RequestEncodingError`.
    std::string makeRequestBody(std::string audioBase64, std::string audioFormat, std::string service,
                                float sourceSpeed, ApiKeys apiKeys) const;

private:
    struct Run;

    RelvaneAPI(Fields fields, Collaborators collaborators);

    /// The whole transcription of one file; the work starts on the work queue.
    void sendRequest(const std::filesystem::path& fileURL, float sourceSpeed,
                     std::shared_ptr<TranscriptionCancellation> cancellation, Completion completion);
    /// Steps up to the first chunk's request, on the work queue.
    void startRun(const std::filesystem::path& fileURL, float sourceSpeed,
                  std::shared_ptr<TranscriptionCancellation> cancellation, Completion completion);
    /// Sends chunk `index` of `run`, on the work queue.
    void sendSingle(const std::shared_ptr<Run>& run, std::size_t index);
    /// Judges chunk `index`'s reply and goes on with the next chunk or ends the
    /// run, on the work queue.
    void finishChunk(const std::shared_ptr<Run>& run, std::size_t index, const platform::HttpResult& result);

    const Fields fields_;
    platform::UserDefaults& userDefaults_;
    const SpeedUp speedUp_;

    mutable std::mutex receiptsMutex_;
    std::vector<CloudTranscriptionReceipt> receipts_;
};

}  // namespace sayloom
