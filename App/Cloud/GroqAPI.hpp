#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Base/Environment.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/GroqError.hpp"
#include "Net/HttpSession.hpp"
#include "TranscriptionAPI/AudioTranscriptionAPI.hpp"

namespace sayloom {

class FailedRecordingQueue;
class FeatureFlags;
class TranscriptionHistoryStore;

/// The client of the hosted speech-to-text service (Groq, an OpenAI-compatible
/// API). It spreads requests over up to three API keys, keeps clear of the
/// service's rate limits (a sliding minute of requests per key, a minute's
/// pause per key and model after a refusal), stops sending after a run of
/// failures (the circuit breaker) and renews its HTTP session every half hour.
///
/// Owned through `std::shared_ptr`: the pipeline, the live transcriber and the
/// offline queue hold one client together, and replies refer to it weakly.
/// Every operation may be called from any thread. All bookkeeping is guarded by
/// one lock; no operation holds it while a request is under way or while it
/// calls a completion.
///
/// As an `AudioTranscriptionAPI` it transcribes with retries (`transcribe`);
/// it also has a language model correct transcripts (`improveGrammar`) and
/// keeps the corrections of live dictation's chunks (`progressiveAutoCorrect`).
class GroqAPI : public AudioTranscriptionAPI, public std::enable_shared_from_this<GroqAPI> {
public:
    /// The provider's published API host: the one place that names it.
    static constexpr const char* defaultServiceRoot = "https://api.groq.com";
    /// Appended to the service root to give `baseURL()`.
    static constexpr const char* apiPath = "/openai/v1";
    static constexpr const char* primaryKeyVariable = "PARVOX_GROQ_API_KEY";
    static constexpr const char* secondaryKeyVariable = "PARVOX_GROQ_API_KEY_2";
    /// The provider's key form: this prefix and at least this many characters
    /// (user-perceived characters, not bytes).
    static constexpr std::string_view keyPrefix = "gsk_";
    static constexpr std::size_t minimumKeyLength = 32;

    static constexpr const char* fallbackModel = "whisper-large-v3-turbo";
    /// The user-defaults text that chooses the primary model.
    static constexpr const char* selectedModelKey = "selectedTranscriptionModel";
    /// A key's budget per `requestWindow`; the client moves on at two below it.
    static constexpr int maxRequestsPerMinute = 20;
    static constexpr std::chrono::seconds requestWindow{60};
    /// How long a key stays unusable for a model after the service refused it.
    static constexpr std::chrono::seconds rateLimitCooldown{60};
    static constexpr int maxConsecutiveFailures = 5;
    static constexpr std::chrono::seconds circuitBreakerTimeout{60};
    /// A session older than this is replaced by the next request.
    static constexpr std::chrono::seconds sessionLifetime{1800};
    /// The session every request goes through: 30 s of silence or 45 s in all.
    static constexpr std::chrono::seconds requestTimeout{30};
    static constexpr std::chrono::seconds resourceTimeout{45};
    /// The longest vocabulary prompt, in characters.
    static constexpr std::size_t maxPromptLength = 896;
    /// How much faster than the recording the copy that `transcribe` uploads
    /// plays when asked to speed up.
    static constexpr float speedUpFactor = 2.4f;
    /// The back-off before the second attempt is this, doubled and jittered;
    /// each later one doubles the wait before it.
    static constexpr std::chrono::duration<double> initialRetryDelay{1.0};

    /// What a client is made from. Everything but the key has a default that
    /// the application uses; tests hand in their own time, flags, folders and
    /// loopback address.
    struct Options {
        /// The candidate key chosen by the caller (may be empty), such as the
        /// settings store's `groqAPIKey`; nothing: none, only the environment's.
        std::optional<std::string> apiKey = std::nullopt;
        /// The service's root address; requests go to root + `apiPath` + path.
        std::string serviceRoot = defaultServiceRoot;
        /// Vocabulary terms for every request; nothing reads the stored
        /// vocabulary afresh for each request.
        std::optional<std::vector<std::string>> keywords = std::nullopt;
        /// Nothing: the run's environment (`AppEnvironment`), for the two key
        /// variables.
        std::optional<platform::EnvironmentMap> environment = std::nullopt;
        /// Null: the system's time.
        platform::Scheduler* scheduler = nullptr;
        /// Null: the application's flags, which decide whether successes are
        /// recorded in the history.
        FeatureFlags* featureFlags = nullptr;
        /// Null: the application's standard user defaults (model choice and
        /// vocabulary).
        platform::UserDefaults* userDefaults = nullptr;
        /// Null: the application's transcription history, which receives a
        /// record of each success in admin mode with the history flag. Used
        /// only on the main queue; must outlive the client's requests.
        TranscriptionHistoryStore* historyStore = nullptr;
        /// Null: the application's offline queue (`FailedRecordingQueue::shared`),
        /// which, in admin mode with the offline-queue flag and while its probe
        /// finds no network, takes the recording of a call that lost its
        /// connection on every attempt. Used only on the main queue.
        std::shared_ptr<FailedRecordingQueue> offlineQueue = nullptr;
    };

    /// A client with fresh bookkeeping. The pool takes, in this order and each
    /// only when of the key form: `PARVOX_GROQ_API_KEY`, `PARVOX_GROQ_API_KEY_2`,
    /// then the caller's key; each accepted key is logged masked, repeats
    /// included. Throws `GroqError` (`missingAPIKey`) when none is accepted.
    static std::shared_ptr<GroqAPI> make(Options options);

    GroqAPI(const GroqAPI&) = delete;
    GroqAPI& operator=(const GroqAPI&) = delete;
    ~GroqAPI();

    struct ModelAndKey {
        std::string model;
        std::string key;
        friend bool operator==(const ModelAndKey&, const ModelAndKey&) = default;
    };

    /// The service root followed by `apiPath`; request paths are appended as text.
    const std::string& baseURL() const { return baseURL_; }
    /// The model chosen in the settings, read afresh; `fallbackModel` when none.
    std::string primaryModel() const;
    /// The terms given at construction, else the stored vocabulary, read afresh.
    std::vector<std::string> keywords() const;
    /// The key pool in pool order; never empty.
    const std::vector<std::string>& availableKeys() const { return availableKeys_; }
    std::size_t currentKeyIndex() const;
    int consecutiveFailures() const;

    /// Replaces the HTTP session when it is more than `sessionLifetime` old;
    /// requests still running on the old one end with the transport's
    /// cancellation (−999). Every request calls it before it picks a key.
    void ensureFreshSession();

    /// True from the fifth failure in a row until `circuitBreakerTimeout` after
    /// the latest one.
    bool isCircuitBreakerOpen() const;
    /// The service answered with usable content: closes the breaker.
    void recordSuccess();
    /// One failed attempt that counts against the service.
    void recordFailure();

    /// The key to use for `model`, or nothing when no key is usable for it;
    /// moves to the next key when the current one is marked for the model or
    /// has used `maxRequestsPerMinute` − 2 requests of the last minute.
    std::optional<std::string> getCurrentAPIKey(const std::string& model);
    /// Forgets request times older than `requestWindow`.
    void cleanupRequestCounts();
    /// Requests recorded for `key` within the last `requestWindow`.
    int getRequestCount(const std::string& key) const;
    /// Records one request of `key` now.
    void recordRequest(const std::string& key);
    /// Moves to the next key not marked for `model` within `rateLimitCooldown`
    /// and returns it; nothing (index unchanged) after a full turn.
    std::optional<std::string> rotateToNextAvailableKey(const std::string& model);
    /// The service refused `key` for `model` now (HTTP 429).
    void markKeyAsRateLimited(const std::string& key, const std::string& model);
    /// The primary model with its key, else the fallback model with its key,
    /// else nothing.
    std::optional<ModelAndKey> getBestAvailableModelAndKey();

    /// `delay` spread by up to 10 % either way, at least 0.1 s.
    std::chrono::duration<double> addJitter(std::chrono::duration<double> delay);

    /// Appends the multipart "prompt" part when the vocabulary gives a prompt
    /// (the leading terms that fit in `maxPromptLength` characters).
    void appendVocabularyPrompt(std::string& body, std::string_view boundary) const;

    /// Sends `fileURL` once to "/audio/transcriptions" with `modelOverride`, or
    /// with the best available model and key, and reports the transcript or a
    /// `GroqError` (an unreadable file: `AudioFileReadError`). The file is
    /// read while the request is sent, not held in memory; one that cannot be
    /// opened when the call is made fails at once. No retry, no
    /// request counted against the key, no failure counted by the breaker; a
    /// success closes the breaker and, in admin mode with the history flag, is
    /// added to the history store on the main queue (handed over before
    /// the completion runs). The completion runs exactly once: on the caller's
    /// thread before this returns when nothing is sent (breaker open, no usable
    /// key, unreadable file), otherwise on the HTTP session's callback queue.
    void transcribeAudio(const std::filesystem::path& fileURL, const std::optional<std::string>& modelOverride,
                         AudioTranscriptionAPI::Completion completion);

    /// Transcribes `audioFileURL` with retries and reports the transcript or
    /// the error exactly once.
    ///
    /// A call refused by the open breaker completes at once, before this
    /// returns, having done nothing else. Otherwise, with `speedUp`, a copy
    /// playing `speedUpFactor` times faster is made first (a failed speed-up
    /// is logged and the recording itself is sent); every attempt uploads the
    /// same file, with the best model and key chosen afresh. A transport
    /// error or a status of 500 or more is retried after a back-off on the
    /// client's scheduler, the attempt then starting on
    /// `DispatchQueue::global()`, until `maxRetries` attempts (at least one)
    /// have failed that way; a 429 marks the pair and re-sends at once with
    /// another one, using up no attempt. Each failed attempt but a 429 or an
    /// empty reply counts against the breaker; a transcript closes it.
    ///
    /// Errors: `GroqError` (breaker open, no usable key, 401, other statuses,
    /// a JSON object without text, the last transport error),
    /// `AudioFileReadError`, `GroqNoDataError` for a reply without a byte,
    /// `DecodingError` for a reply that is not JSON. With `improveGrammar`
    /// the transcript is handed to `improveGrammar`, which always delivers a
    /// text.
    ///
    /// The sped-up copy is removed once, at the end; the caller's recording is
    /// never removed. In admin mode with the history flag, the transcript
    /// (before correction) and a final transport failure are recorded in the
    /// history on the main queue, handed over before the completion runs or
    /// the correction starts. After a final transport failure, in admin mode
    /// with the offline-queue flag and while the offline queue finds no
    /// network, the recording itself (never the copy) is queued there too,
    /// after the record and before the completion. The call holds the client
    /// until then, so an owner may let go of it meanwhile.
    ///
    /// The completion runs on the caller's thread for a refusal or a failure
    /// found before sending the first request (without a speed-up, or when
    /// the speed-up reports at once), on the speed-up's thread, on the
    /// session's callback queue for every reply and re-send, or on the global
    /// queue for a retry that fails before sending. No lock is held while it
    /// runs, so it may start another call.
    ///
    /// Once `options.cancellation` is cancelled, the request in flight is
    /// cancelled, the correction too, and the call ends at its next step
    /// with `GroqError.networkError` of the cancellation (−999): no retry,
    /// no failure counted by the breaker, no history record, no offline
    /// hand-off; the sped-up copy is removed.
    void transcribe(const std::filesystem::path& audioFileURL, const TranscriptionOptions& options,
                    Completion completion) override;

    /// Which corrections the language model is asked for; read from the
    /// user defaults at the start of each correction.
    struct CorrectionSettings {
        bool spelling = true;
        bool grammar = false;
        bool context = true;
        friend bool operator==(const CorrectionSettings&, const CorrectionSettings&) = default;
    };
    static constexpr const char* correctSpellingKey = "correctSpelling";
    static constexpr const char* correctGrammarKey = "correctGrammar";
    static constexpr const char* correctContextKey = "correctContext";
    /// The chat model that corrects text. Its requests are counted and
    /// limited under `primaryModel()`, the bucket the keys are chosen for.
    static constexpr const char* correctionModel = "meta-llama/llama-4-scout-17b-16e-instruct";
    /// The model name the history shows for a correction.
    static constexpr const char* correctionHistoryModel = "LLaMA (Grammar)";
    static constexpr int correctionMaxTokens = 500;
    /// A correction ends within this, all its attempts together, and then
    /// delivers the text it was given: well inside a route's 45-second limit,
    /// so that a stalled correction never costs the transcript it was to
    /// improve. An attempt that runs out of it is not repeated.
    static constexpr std::chrono::seconds correctionTimeLimit{10};
    /// How many chunk corrections `progressiveAutoCorrect` remembers.
    static constexpr std::size_t maxCacheSize = 100;

    /// The stored settings; a key never written counts as its default above.
    CorrectionSettings correctionSettings() const;
    /// The system prompt for `settings`: one of four fixed prompts for one or
    /// all three corrections, a composed one-line prompt for two, nothing when
    /// all are off.
    static std::optional<std::string> correctionPrompt(const CorrectionSettings& settings);

    /// Corrects `text` with a language model through "/chat/completions" and
    /// delivers the model's text exactly as received, or `text` unchanged
    /// when the correction cannot be had (breaker open, no usable key, all
    /// settings off, transport or HTTP errors after `maxRetries` attempts, a
    /// reply without text or cut short at the token limit, no reply within
    /// `correctionTimeLimit`). Never an error: failures show only in the log.
    ///
    /// Transport errors and statuses of 500 or more are retried after the
    /// same back-off as `transcribe`, on the client's scheduler; a 429 marks
    /// the key and re-sends at once with the next one, using up no attempt.
    /// Transport errors and retried server errors count against the breaker;
    /// a correction closes it. In admin mode with the history flag a
    /// correction is recorded in the history on the main queue, handed over
    /// before the completion runs.
    ///
    /// The completion runs exactly once: on the caller's thread before this
    /// returns when nothing is sent, else on the session's callback queue (or
    /// the global queue for a retry that finds no key). The correction holds
    /// the client until then.
    ///
    /// Once `cancellation` (null: never) is cancelled, the request in flight
    /// is cancelled and nothing more is sent: `text` is delivered unchanged.
    void improveGrammar(std::string text, int maxRetries, Completion completion,
                        std::shared_ptr<TranscriptionCancellation> cancellation = nullptr);

    /// Corrects one chunk of live dictation with `improveGrammar` (3
    /// attempts) and remembers the result under the chunk's exact text, so
    /// that the same chunk again completes at once, on the caller's thread,
    /// without a request. The fallback of a failed correction is remembered
    /// too. At most `maxCacheSize` chunks are kept; storing one more drops an
    /// arbitrary entry. `fullText` only shows in the log. Always a success.
    void progressiveAutoCorrect(const std::string& fullText, std::string newChunk, Completion completion);
    /// Forgets every remembered chunk correction.
    void clearCorrectionCache();
    /// How many chunk corrections are remembered.
    std::size_t correctionCacheCount() const;

    /// A session as every request of the client uses it.
    static std::shared_ptr<platform::HttpSession> createFreshURLSession();

private:
    /// One call of `transcribe`, shared by its attempts and their replies.
    struct TranscriptionCall;
    /// One call of `improveGrammar`, shared by its attempts and their replies.
    struct CorrectionCall;
    using Lock = std::unique_lock<std::mutex>;

    GroqAPI(std::vector<std::string> keys, Options options);

    platform::Scheduler::TimePoint now() const { return scheduler_.now(); }
    bool isCircuitBreakerOpen(const Lock& lock) const;
    std::optional<std::string> getCurrentAPIKey(const Lock& lock, const std::string& model);
    void cleanupRequestCounts(const Lock& lock);
    int getRequestCount(const Lock& lock, const std::string& key) const;
    std::optional<std::string> rotateToNextAvailableKey(const Lock& lock, const std::string& model);
    bool isMarked(const Lock& lock, const std::string& key, const std::string& model) const;
    /// The current session, after renewing it when it is too old.
    std::shared_ptr<platform::HttpSession> freshSession();
    /// What a reply needs to record a success in the history, also when the
    /// client is gone by then (the flags outlive every client).
    struct HistoryHandOff {
        FeatureFlags* flags = nullptr;
        TranscriptionHistoryStore* store = nullptr;                    // null: the shared one
        std::shared_ptr<FailedRecordingQueue> offlineQueue = nullptr;  // null: the shared one
    };
    /// The multipart upload of `file` for `choice`, with a new boundary.
    platform::HttpRequest transcriptionRequest(const std::filesystem::path& file, const ModelAndKey& choice) const;
    /// The session in use, without renewing it.
    std::shared_ptr<platform::HttpSession> currentSession() const;
    /// One attempt of `call`, on whatever thread starts it; see `transcribe`.
    void attemptTranscription(const std::shared_ptr<TranscriptionCall>& call, int retryCount,
                              std::chrono::duration<double> delay, const std::filesystem::path& processedFileURL);
    /// The reply to one attempt, on the session's callback queue.
    void handleAttemptReply(const std::shared_ptr<TranscriptionCall>& call, const platform::HttpResult& result,
                            const ModelAndKey& choice, int retryCount, std::chrono::duration<double> delay,
                            const std::filesystem::path& processedFileURL);
    /// Schedules the attempt after `retryCount` once `addJitter(2 × delay)` has
    /// passed; `reason` begins its WARN line.
    void scheduleRetry(const std::shared_ptr<TranscriptionCall>& call, const std::string& reason, int retryCount,
                       std::chrono::duration<double> delay, const std::filesystem::path& processedFileURL);
    /// One attempt of a correction; see `improveGrammar`.
    void attemptGrammarImprovement(const std::shared_ptr<CorrectionCall>& call, int retryCount,
                                   std::chrono::duration<double> delay);
    /// The reply to one correction attempt, on the session's callback queue.
    void handleCorrectionReply(const std::shared_ptr<CorrectionCall>& call, const platform::HttpResult& result,
                               const ModelAndKey& choice, int retryCount, std::chrono::duration<double> delay);
    platform::HttpRequest correctionRequest(const std::string& prompt, const std::string& text,
                                            const std::string& key) const;
    /// Runs on the session's callback queue; `self` is empty when the client is gone.
    static void handleReply(const std::shared_ptr<GroqAPI>& self, const platform::HttpResult& result,
                            const ModelAndKey& choice, const HistoryHandOff& history,
                            const AudioTranscriptionAPI::Completion& completion);

    const std::string baseURL_;
    const std::vector<std::string> availableKeys_;
    const std::optional<std::vector<std::string>> explicitKeywords_;
    platform::Scheduler& scheduler_;
    FeatureFlags& featureFlags_;
    platform::UserDefaults& userDefaults_;
    TranscriptionHistoryStore* const historyStore_;
    const std::shared_ptr<FailedRecordingQueue> offlineQueue_;

    mutable std::mutex mutex_;
    std::size_t currentKeyIndex_ = 0;
    std::map<std::string, std::vector<platform::Scheduler::TimePoint>> keyRequestCounts_;
    std::map<std::string, std::map<std::string, platform::Scheduler::TimePoint>> modelKeyRateLimits_;
    std::shared_ptr<platform::HttpSession> urlSession_;
    platform::Scheduler::TimePoint lastSessionCreation_;
    int consecutiveFailures_ = 0;
    std::optional<platform::Scheduler::TimePoint> lastFailureTime_;
    std::mt19937_64 random_;
    // Chunk text → its correction; order-free, so any entry may be dropped.
    std::unordered_map<std::string, std::string> correctedTextCache_;
};

}  // namespace sayloom
