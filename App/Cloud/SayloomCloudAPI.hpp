#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Environment.hpp"
#include "Base/Scheduler.hpp"
#include "Cloud/CloudAPIError.hpp"
#include "Net/HttpRequest.hpp"
#include "Net/HttpSession.hpp"
#include "Settings/CloudPreset.hpp"
#include "TranscriptionAPI/AudioTranscriptionAPI.hpp"

namespace sayloom::platform {
class UserDefaults;
class AudioFileServices;
}  // namespace sayloom::platform

namespace sayloom {

class SettingsStore;

/// What the client uploads for one recording: the files in upload order, the
/// files the preparation made (never the recording itself) and the speed factor
/// of the uploaded audio.
struct PreparedCloudAudio {
    std::vector<std::filesystem::path> chunkURLs{};
    std::vector<std::filesystem::path> temporaryURLs{};
    float sourceSpeed = 1.0f;

    friend bool operator==(const PreparedCloudAudio&, const PreparedCloudAudio&) = default;
};

/// What one transcription returns.
struct CloudTranscriptionResult {
    /// The chunk texts in order, each trimmed, empty ones dropped, joined by one space.
    std::string text{};
    /// The preset the transcription asked for (not one a reply may name).
    CloudPreset preset = CloudPreset::balanced;
    int chunkCount = 0;
    /// The sum of the durations the replies named; nothing when none did.
    std::optional<std::chrono::duration<double>> duration{};

    friend bool operator==(const CloudTranscriptionResult&, const CloudTranscriptionResult&) = default;
};

/// The client of the makers' own cloud transcription service ("Sayloom
/// Cloud"). One transcription takes the access token, has the recording
/// prepared (a copy 1.5 times as fast when asked; 16 kHz WAV chunks of at most
/// 50 seconds where the file needs them), uploads the chunks one after the
/// other as multipart requests, retries a chunk on gateway errors (502, 503,
/// 504) and on network failures while the machine is online, joins the texts
/// and deletes every file it made. Failures are `CloudAPIError`s, whose flags
/// tell the pipeline whether it may fall back to a local engine, or the
/// preparation's own errors.
///
/// The blocking calls (`transcribeAudio`, the transport, the preparer) hold
/// their thread while they wait for the network, the speed-up and the back-off;
/// run them on an `ElasticQueue`, never on `DispatchQueue::global()`. The
/// interface form `transcribe` does exactly that. Owned through
/// `std::shared_ptr`; a running transcription keeps its client alive. Every
/// field but `preset` is fixed at construction; calls may overlap.
class SayloomCloudAPI : public AudioTranscriptionAPI, public std::enable_shared_from_this<SayloomCloudAPI> {
public:
    /// The built-in service address.
    static constexpr std::string_view defaultBaseURL = "https://cloud.tollivar.com";
    /// The environment variable that moves the service (for loopback runs).
    static constexpr std::string_view baseURLVariable = "SAYLOOM_CLOUD_API_URL";
    /// The speed factor of the faster copy the preparer uploads.
    static constexpr float speedUpFactor = 1.5f;
    /// Limits of a single upload; everything else is cut into WAV chunks.
    static constexpr std::uintmax_t maxSingleUploadBytes = 20 * 1024 * 1024;
    static constexpr int maxChunkSeconds = 50;

    /// Yields the access token at the start of each transcription; nothing or
    /// an empty text means there is none. Called on the transcription's thread.
    using BearerTokenProvider = std::function<std::optional<std::string>()>;

    /// Sends one request and blocks until its reply. Throws `CloudAPIError`
    /// (passed on unchanged) or any other exception (mapped with
    /// `mapNetworkError`).
    using Transport = std::function<platform::HttpResponse(const platform::HttpRequest&)>;

    /// Prepares a recording for upload and blocks until it is done
    /// (`defaultAudioPreparer` has the contract). Its exceptions end the
    /// transcription unchanged.
    using AudioPreparer = std::function<PreparedCloudAudio(const std::filesystem::path& inputURL, bool speedUp)>;

    /// What all chunk uploads of one transcription share.
    struct MultipartRequestOptions {
        CloudPreset preset = CloudPreset::balanced;
        float sourceSpeed = 1.0f;
        /// The trimmed access token.
        std::string bearerToken{};
        std::vector<std::string> keywords{};
        bool improveGrammar = false;
    };

    struct Options {
        /// Absolute http or https address; the pipeline passes
        /// `resolvedDefaultBaseURL(environment)`.
        std::string baseURL = std::string(defaultBaseURL);
        /// Used when a call names no preset; `setPreset` changes it later.
        CloudPreset preset = CloudPreset::balanced;
        /// Empty: every transcription fails with `missingBearerToken`.
        BearerTokenProvider bearerTokenProvider{};
        /// Vocabulary terms for the prompt; nothing: the stored vocabulary,
        /// read at the start of each transcription.
        std::optional<std::vector<std::string>> keywords{};
        /// Empty: `defaultTransport(urlSession)`.
        Transport transport{};
        /// Null: `platform::HttpSession::shared()`. Only used by the default transport.
        std::shared_ptr<platform::HttpSession> urlSession{};
        /// Empty: `defaultAudioPreparer`.
        AudioPreparer audioPreparer{};
        /// Base wait between two attempts of one chunk; doubled per attempt,
        /// at most 8 times. Zero: no wait.
        std::chrono::nanoseconds retryDelay = std::chrono::milliseconds(250);
        /// Null: the system scheduler. The back-off waits on it.
        platform::Scheduler* scheduler = nullptr;
        /// Null: the application's standard user defaults (stored vocabulary).
        /// Must outlive the client's calls.
        platform::UserDefaults* userDefaults = nullptr;
    };

    /// Never fails; an address that does not parse fails each request instead.
    static std::shared_ptr<SayloomCloudAPI> make(Options options);

    SayloomCloudAPI(const SayloomCloudAPI&) = delete;
    SayloomCloudAPI& operator=(const SayloomCloudAPI&) = delete;
    ~SayloomCloudAPI() override;

    const std::string& baseURL() const { return baseURL_; }
    /// `endpointURL(baseURL, "v1/transcribe")`, fixed at construction.
    const std::string& transcribeEndpointURL() const { return transcribeEndpointURL_; }
    CloudPreset preset() const { return preset_.load(); }
    /// Safe on any thread; a call already running keeps the preset it read.
    void setPreset(CloudPreset preset) { preset_.store(preset); }
    const std::optional<std::vector<std::string>>& explicitKeywords() const { return explicitKeywords_; }
    std::chrono::nanoseconds retryDelay() const { return retryDelay_; }

    /// `SAYLOOM_CLOUD_API_URL` of `environment`, trimmed, when it parses as an
    /// absolute URL whose scheme is http or https (any case); otherwise
    /// `defaultBaseURL`. Logs nothing.
    static std::string resolvedDefaultBaseURL(const platform::EnvironmentMap& environment);

    /// `baseURL` with `path` (stripped of "/" at both ends) appended as path
    /// components: "https://h" and "https://h/" both give "https://h/v1/x";
    /// "https://h/api" gives "https://h/api/v1/x"; a query stays at the end.
    /// An address libcurl cannot parse gets the path appended as text.
    static std::string endpointURL(std::string_view baseURL, std::string_view path);

    /// A provider that yields the settings store's `relvaneAccessToken` as it
    /// was when this was made (call on the main thread, which owns the store;
    /// the pipeline builds a client, and so a provider, for each use). The
    /// store has already fallen back from the keychain to the older stored
    /// value and to `PARVOX_RELVANE_JWT`; the client trims the token.
    static BearerTokenProvider settingsTokenProvider(const SettingsStore& store);

    /// Transcribes a recording; blocks the calling thread until the end (see
    /// the class comment for where to call it). `preset` nothing: the client's.
    /// Each chunk gets `maxRetries` + 1 attempts (one when 0 or below). Throws
    /// `CloudAPIError` (`missingBearerToken` before any file is touched,
    /// `invalidAudioFile`, the refusals, `networkError`) or the preparer's
    /// error. Every file the preparation made is gone when this returns or
    /// throws; the recording itself is never deleted. Once `cancellation`
    /// (null: never) or the client (`cancel`) is cancelled, the request in
    /// flight is cancelled and nothing more is sent: the transcription
    /// throws the mapped `networkError` of the cancellation (−999).
    CloudTranscriptionResult transcribeAudio(const std::filesystem::path& audioFileURL,
                                             std::optional<CloudPreset> preset, bool improveGrammar, bool speedUp,
                                             int maxRetries,
                                             const std::shared_ptr<TranscriptionCancellation>& cancellation = nullptr);

    /// The interface form: returns at once; `transcribeAudio` with the client's
    /// current preset and `options.cancellation` runs on a process-wide
    /// `ElasticQueue`, and the completion runs exactly once there (never on
    /// the main thread) with the text or the error as thrown.
    void transcribe(const std::filesystem::path& audioFileURL, const TranscriptionOptions& options,
                    Completion completion) override;

    /// Gives up every transcription of this client: the request in flight is
    /// cancelled at once (with the default transport) and no later attempt is
    /// sent, so a running transcription ends soon with its network error.
    /// For a caller that has stopped waiting; any thread; not undone.
    void cancel();

    /// Uploads one chunk with its retries; blocks. Throws as `transcribeAudio`.
    /// `cancellation` null: the client's own (`cancel`).
    CloudTranscriptionResponse sendChunkWithRetries(
        const std::filesystem::path& fileURL, const MultipartRequestOptions& options, int maxRetries,
        const std::shared_ptr<TranscriptionCancellation>& cancellation = nullptr);

    /// The request of one chunk: POST to `transcribeEndpointURL()`, 60-second
    /// time-out, headers Authorization, Content-Type (multipart with
    /// `boundary`), Accept and User-Agent in this order, and the body with the
    /// parts preset, sourceSpeed, language, improveGrammar (only when set),
    /// prompt (only when a term fits 896 characters) and file. Reads the
    /// chunk file whole; throws `invalidAudioFile` when it cannot be read or
    /// is empty. Logs nothing.
    platform::HttpRequest makeMultipartRequest(const std::filesystem::path& fileURL,
                                               const MultipartRequestOptions& options, std::string_view boundary) const;

    /// Judges a reply: a 2xx body is decoded (an undecodable one logs ERROR and
    /// throws `invalidResponse`); any other status throws `rateLimited` (429),
    /// `unauthorized` (401, 403) or `serverError`, with its log line.
    static CloudTranscriptionResponse handleResponse(const platform::HttpResponse& response);

    /// Any transport failure as `networkError` (fallback allowed), offline for
    /// the HTTP layer's codes −1009, −1005, −1020, −1018, −1003, −1004 and
    /// −1006; logs WARN "Cloud network error (offline=…): <description>".
    static CloudAPIError mapNetworkError(const std::exception& error);

    /// A transport over `session` (null: the shared session): starts the
    /// request and blocks until its completion. A transport failure throws
    /// the mapped `networkError`, except a reply refused for its size, which
    /// throws `invalidResponse` (logged ERROR) and is not sent again.
    static Transport defaultTransport(std::shared_ptr<platform::HttpSession> session);

    /// The preparation the client uses unless given another; blocks. No file:
    /// `invalidAudioFile` "File does not exist at <name>"; an empty one:
    /// "Audio file is empty.". With `speedUp` a 1.5-times copy goes up instead
    /// (a failed speed-up is logged WARN and the recording goes at speed 1).
    /// A file that is neither WAV nor M4A, above 20 MiB or longer than 50
    /// seconds is cut into 50-second WAV chunks (`CloudAudioPreparer`), whose
    /// errors are thrown after the copy is deleted.
    static PreparedCloudAudio defaultAudioPreparer(const std::filesystem::path& inputURL, bool speedUp);
    /// The same with another media layer (tests put a failing one here).
    static PreparedCloudAudio defaultAudioPreparer(const std::filesystem::path& inputURL, bool speedUp,
                                                   platform::AudioFileServices& files);

    /// Removes each file in order; a removal that fails is ignored.
    static void cleanupTemporaryFiles(const std::vector<std::filesystem::path>& files);

private:
    explicit SayloomCloudAPI(Options options);

    /// Sends one request through the given transport, or else as
    /// `defaultTransport` does, cancelled by `cancellation`.
    platform::HttpResponse send(const platform::HttpRequest& request,
                                const std::shared_ptr<TranscriptionCancellation>& cancellation) const;
    /// Calls `start` with a completion and blocks until it runs; a transport
    /// failure throws the mapped `networkError`.
    static platform::HttpResponse waitForResponse(const std::function<void(platform::HttpCompletion)>& start);

    /// Blocks for `delay` on the client's scheduler.
    void sleep(std::chrono::nanoseconds delay) const;

    const std::string baseURL_;
    const std::string transcribeEndpointURL_;
    std::atomic<CloudPreset> preset_;
    const BearerTokenProvider bearerTokenProvider_;
    const std::optional<std::vector<std::string>> explicitKeywords_;
    /// Cancelled by `cancel`: every transcription of the client.
    const std::shared_ptr<TranscriptionCancellation> cancellation_;
    /// Empty: `send` uses `urlSession_`.
    const Transport transport_;
    const std::shared_ptr<platform::HttpSession> urlSession_;
    const AudioPreparer audioPreparer_;
    const std::chrono::nanoseconds retryDelay_;
    platform::Scheduler& scheduler_;
    platform::UserDefaults& userDefaults_;
};

}  // namespace sayloom
