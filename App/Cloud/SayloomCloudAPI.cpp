/*
 * Uploads a recording to the cloud transcription service and joins the replies into one text.
 * `transcribe` hands the blocking `transcribeAudio` to a queue; that call takes the token, has the
 * audio prepared and passes the chunks in order to `sendChunkWithRetries`, which builds one
 * request and repeats it while the failure may be passing. A cancellation object made per call
 * links the caller's and the client's, and is checked between the slow steps. Once the preparer
 * has returned, its temporary files are `transcribeAudio`'s to delete, on success, failure and
 * cancellation alike.
 */
#include "Cloud/SayloomCloudAPI.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Audio/CloudAudioPreparer.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/ElasticQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Base/UserDefaults.hpp"
#include "Base/Uuid.hpp"
#include "Cloud/CancellableRequest.hpp"
#include "Cloud/RelvaneWireFormat.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Logging/Logger.hpp"
#include "Media/MediaError.hpp"
#include "Net/Curl/CurlLibrary.hpp"
#include "Settings/SettingsStore.hpp"

namespace sayloom {

namespace {

namespace fs = std::filesystem;

/// Where the interface form's transcriptions block: on the network, the
/// speed-up and the back-off. Its threads grow with the work, so a stalled
/// upload holds back nobody else. Never destroyed: a thread that outlives
/// `main` may still send it work.
platform::ElasticQueue& transcriptionQueue() {
    static auto* queue = new platform::ElasticQueue("com.tollivar.Sayloom.cloudapi");
    return *queue;
}

// ASCII blanks only: a no-break space in a token or a reply survives the trimming.
constexpr std::string_view whitespace = " \t\n\r\v\f";

// Returns a view into `text`, so the text behind it must outlive the result. For " ab\n" `first`
// is 1 and `last` is 2, which gives the 2 characters "ab"; blank input gives an empty view.
std::string_view cloudAPITrimmed(std::string_view text) {
    const auto first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

// "/v1/x/" becomes "v1/x"; slashes in the middle stay, and a path of slashes alone becomes empty.
// The result is a view into `path`.
std::string_view withoutSlashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

/// A URL handle of libcurl's URL API that frees itself.
class ParsedURL {
public:
    /// Not valid when the address cannot be parsed, or libcurl cannot be
    /// loaded (which its loader logs).
    explicit ParsedURL(std::string_view text) {
        try {
            // When loading throws, `handle_` stays null, which also keeps the destructor from
            // calling into a library that is not there.
            handle_ = platform::curl::api().curl_url();
        } catch (const platform::HttpError&) {
            return;
        }
        // A string view need not end in a null character, which libcurl's C interface requires.
        const std::string owned(text);
        // The flag lets through schemes libcurl cannot transfer, so a valid address is not yet an
        // http one: `resolvedDefaultBaseURL` checks the scheme itself.
        valid_ = handle_ != nullptr && platform::curl::api().curl_url_set(handle_, CURLUPART_URL, owned.c_str(),
                                                                          CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }
    ~ParsedURL() {
        if (handle_ != nullptr) platform::curl::api().curl_url_cleanup(handle_);
    }
    // A copy would free the same handle twice.
    ParsedURL(const ParsedURL&) = delete;
    ParsedURL& operator=(const ParsedURL&) = delete;

    bool valid() const { return valid_; }
    // Call on a valid URL only. libcurl allocates the text it hands out, so it is copied and then
    // given back with `curl_free`. A part the address lacks may come back as nothing.
    std::optional<std::string> get(CURLUPart part) const {
        char* value = nullptr;
        if (platform::curl::api().curl_url_get(handle_, part, &value, 0) != CURLUE_OK) return std::nullopt;
        std::string text(value);
        platform::curl::api().curl_free(value);
        return text;
    }
    bool set(CURLUPart part, const std::string& value) {
        return platform::curl::api().curl_url_set(handle_, part, value.c_str(), 0) == CURLUE_OK;
    }

private:
    CURLU* handle_ = nullptr;
    bool valid_ = false;
};

/// While it lives, cancelling `from` (null: nothing) cancels `to` as well.
class CancellationTie {
public:
    CancellationTie(std::shared_ptr<TranscriptionCancellation> from,
                    const std::shared_ptr<TranscriptionCancellation>& to)
        : from_(std::move(from)) {
        // The callback holds its own reference to `to`, so the target exists for as long as the
        // registration does.
        if (from_) registration_ = from_->onCancel([to] { to->cancel(); });
    }
    ~CancellationTie() {
        // The client's cancellation outlives single transcriptions; without this it would gather
        // one dead callback per call.
        if (from_) from_->forget(registration_);
    }
    CancellationTie(const CancellationTie&) = delete;
    CancellationTie& operator=(const CancellationTie&) = delete;

private:
    std::shared_ptr<TranscriptionCancellation> from_;
    TranscriptionCancellation::Registration registration_ = 0;
};

/// The error being handled, kept with its type so that callers can ask for it.
TranscriptionResult currentCloudAPIFailure() {
    try {
        // Works only inside a catch block: a bare `throw` with no exception being handled ends the
        // process. The specific types must stand before `std::exception`, or `filesystem_error`,
        // which derives from it, would lose its type.
        throw;
    } catch (const CloudAPIError& e) {
        return TranscriptionResult::failure(e);
    } catch (const CloudAudioPreparer::PreparationError& e) {
        return TranscriptionResult::failure(e);
    } catch (const platform::MediaException& e) {
        return TranscriptionResult::failure(e);
    } catch (const fs::filesystem_error& e) {
        return TranscriptionResult::failure(e);
    } catch (const std::exception& e) {
        // Of any other standard exception only the message is kept.
        return TranscriptionResult::failure(std::runtime_error(e.what()));
    }
}

}  // namespace

std::shared_ptr<SayloomCloudAPI> SayloomCloudAPI::make(Options options) {
    // The constructor is private, so `std::make_shared` cannot reach it. Shared ownership is
    // needed because `transcribe` calls `shared_from_this`.
    return std::shared_ptr<SayloomCloudAPI>(new SayloomCloudAPI(std::move(options)));
}

// Members are initialised in the order the class declares them, so `baseURL_` is ready when the
// endpoint is built from it; `options.baseURL` has been moved from by then. The scheduler and the
// user defaults are held by reference and not owned.
SayloomCloudAPI::SayloomCloudAPI(Options options)
    : baseURL_(std::move(options.baseURL)),
      transcribeEndpointURL_(endpointURL(baseURL_, "v1/transcribe")),
      preset_(options.preset),
      bearerTokenProvider_(std::move(options.bearerTokenProvider)),
      explicitKeywords_(std::move(options.keywords)),
      cancellation_(TranscriptionCancellation::make()),
      transport_(std::move(options.transport)),
      urlSession_(options.urlSession ? std::move(options.urlSession) : platform::HttpSession::shared()),
      audioPreparer_(options.audioPreparer ? std::move(options.audioPreparer)
                                           : AudioPreparer([](const fs::path& input, bool speedUp) {
                                                 // The lambda picks the two-argument form of the
                                                 // overloaded `defaultAudioPreparer`.
                                                 return defaultAudioPreparer(input, speedUp);
                                             })),
      retryDelay_(options.retryDelay),
      scheduler_(options.scheduler ? *options.scheduler : platform::Scheduler::system()),
      userDefaults_(options.userDefaults ? *options.userDefaults : platform::UserDefaults::standard()) {}

SayloomCloudAPI::~SayloomCloudAPI() = default;

std::string SayloomCloudAPI::resolvedDefaultBaseURL(const platform::EnvironmentMap& environment) {
    const auto found = environment.find(std::string(baseURLVariable));
    if (found == environment.end()) return std::string(defaultBaseURL);
    const std::string value(cloudAPITrimmed(found->second));
    if (value.empty()) return std::string(defaultBaseURL);
    const ParsedURL url(value);
    if (!url.valid()) return std::string(defaultBaseURL);
    const auto scheme = url.get(CURLUPART_SCHEME);
    if (!scheme) return std::string(defaultBaseURL);
    const std::string lower = platform::unicode::lowercased(*scheme);
    if (lower != "https" && lower != "http") return std::string(defaultBaseURL);
    // The trimmed text as it was given, not libcurl's rewritten form.
    return value;
}

std::string SayloomCloudAPI::endpointURL(std::string_view baseURL, std::string_view path) {
    const std::string components(withoutSlashes(path));
    ParsedURL url(baseURL);
    if (url.valid()) {
        // A bare "/" shrinks to nothing here, so the slash added below is not doubled.
        std::string basePath = url.get(CURLUPART_PATH).value_or("/");
        while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
        if (url.set(CURLUPART_PATH, basePath + "/" + components))
            if (auto joined = url.get(CURLUPART_URL)) return *joined;
    }
    // Also reached when libcurl parsed the address but refused the new path or could not write the
    // result.
    std::string joined(baseURL);
    while (!joined.empty() && joined.back() == '/') joined.pop_back();
    return joined + "/" + components;
}

SayloomCloudAPI::BearerTokenProvider SayloomCloudAPI::settingsTokenProvider(const SettingsStore& store) {
    // The token is copied into the provider, which keeps no reference to the store and can
    // therefore run on a transcription's thread.
    return [token = store.relvaneAccessToken.get()]() -> std::optional<std::string> { return token; };
}

CloudTranscriptionResult SayloomCloudAPI::transcribeAudio(
    const fs::path& audioFileURL, std::optional<CloudPreset> preset, bool improveGrammar, bool speedUp, int maxRetries,
    const std::shared_ptr<TranscriptionCancellation>& cancellation) {
    // Read once, so that a `setPreset` during the upload cannot give the chunks of one recording
    // different presets.
    const CloudPreset effectivePreset = preset.value_or(preset_.load());
    // This transcription's own cancellation, which the caller's and the
    // client's both set off; the ties go when it ends.
    const auto call = TranscriptionCancellation::make();
    const CancellationTie byClient(cancellation_, call);
    const CancellationTie byCaller(cancellation, call);

    // Calling an empty `std::function` would throw `bad_function_call`; the check turns a missing
    // provider into a missing token.
    const std::optional<std::string> provided = bearerTokenProvider_ ? bearerTokenProvider_() : std::nullopt;
    const std::string token(cloudAPITrimmed(provided.value_or("")));
    if (token.empty()) {
        // Worded so that the log's mask for bearer tokens leaves it readable.
        Logger::log("Cloud access token missing; local fallback permitted", Logger::Level::warn);
        throw CloudAPIError::missingBearerToken();
    }

    // Checked before the preparation to spare its work. The cancellation is reported as a network
    // error, like one that strikes during an upload.
    if (call->isCancelled()) throw mapNetworkError(callerGaveUpError());
    // If this throws, no file list has reached this function, so a preparer must delete its own
    // files before it fails.
    const PreparedCloudAudio prepared = audioPreparer_(audioFileURL, speedUp);
    // The preparation may take a while: the caller may have gone meanwhile.
    if (call->isCancelled()) {
        cleanupTemporaryFiles(prepared.temporaryURLs);
        throw mapNetworkError(callerGaveUpError());
    }
    if (prepared.chunkURLs.empty()) {
        cleanupTemporaryFiles(prepared.temporaryURLs);
        throw CloudAPIError::invalidAudioFile("No audio chunks produced for upload.");
    }

    // Built once for the whole recording, so a vocabulary edit halfway does not reach later
    // chunks. An explicit but empty keyword list counts as given and does not fall back to the
    // stored one.
    const MultipartRequestOptions options{
        .preset = effectivePreset,
        .sourceSpeed = prepared.sourceSpeed,
        .bearerToken = token,
        .keywords = explicitKeywords_ ? *explicitKeywords_ : PersonalVocabulary::storedKeywords(userDefaults_),
        .improveGrammar = improveGrammar,
    };

    std::vector<std::string> texts;
    // Stays empty until a reply names a duration: replies of 50, none and 12.5 seconds give 62.5,
    // and no named duration gives nothing rather than 0.
    std::optional<double> durationSum;
    const std::size_t count = prepared.chunkURLs.size();
    for (std::size_t i = 0; i < count; ++i) {
        Logger::log("Uploading Cloud STT chunk " + std::to_string(i + 1) + "/" + std::to_string(count) + " preset=" +
                    std::string(rawValue(effectivePreset)) + " speed=" + decimalText(prepared.sourceSpeed) + "x");
        CloudTranscriptionResponse reply;
        try {
            reply = sendChunkWithRetries(prepared.chunkURLs[i], options, maxRetries, call);
        } catch (...) {
            // One chunk that fails for good ends the transcription; the texts already received are
            // dropped, not returned in part.
            cleanupTemporaryFiles(prepared.temporaryURLs);
            throw;
        }
        // The view points into `reply`, so the text is copied into `texts` before the next round
        // replaces it.
        if (const auto text = cloudAPITrimmed(reply.text); !text.empty()) texts.emplace_back(text);
        if (reply.durationSeconds) durationSum = durationSum.value_or(0) + *reply.durationSeconds;
    }

    std::string joined;
    for (const auto& text : texts) {
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    cleanupTemporaryFiles(prepared.temporaryURLs);
    CloudTranscriptionResult result{
        .text = std::move(joined),
        .preset = effectivePreset,
        .chunkCount = static_cast<int>(count),
    };
    if (durationSum) result.duration = std::chrono::duration<double>(*durationSum);
    return result;
}

CloudTranscriptionResponse SayloomCloudAPI::sendChunkWithRetries(
    const fs::path& fileURL, const MultipartRequestOptions& options, int maxRetries,
    const std::shared_ptr<TranscriptionCancellation>& given) {
    // Binds to one of two pointers that both outlive this call; nothing is copied.
    const std::shared_ptr<TranscriptionCancellation>& cancellation = given ? given : cancellation_;
    const std::string boundary = "Sayloom-" + platform::unicode::uppercased(platform::Uuid::random().string());
    // Built outside the loop and its `try`: the file is read once, the attempts send identical
    // bytes, and an unreadable chunk fails at once instead of being retried.
    const platform::HttpRequest request = makeMultipartRequest(fileURL, options, boundary);
    // `maxRetries` 2 gives 3 attempts; 0 and -1 both give 1.
    const int attempts = std::max(maxRetries, 0) + 1;
    for (int attempt = 0;; ++attempt) {
        std::optional<CloudAPIError> failure;
        try {
            // Thrown inside the `try` on purpose: the second handler maps it to a network error,
            // and the check below then ends the loop because the cancellation is set.
            if (cancellation->isCancelled()) throw callerGaveUpError();
            return handleResponse(send(request, cancellation));
        } catch (const CloudAPIError& error) {
            // Kept unmapped, since the retry decision below reads its code and status.
            failure = error;
        } catch (const std::exception& error) {
            failure = mapNetworkError(error);
        }
        // Other server statuses, such as 500, are not retried.
        const bool gateway =
            failure->code() == CloudAPIError::Code::serverError &&
            (failure->statusCode() == 502 || failure->statusCode() == 503 || failure->statusCode() == 504);
        const bool transient = failure->code() == CloudAPIError::Code::networkError && !failure->isOffline();
        // The loop's only way out besides a good reply. A cancellation ends it even when the
        // failure itself could be retried.
        if (attempt + 1 >= attempts || !(gateway || transient) || cancellation->isCancelled()) throw *failure;
        // The factor runs 1, 2, 4, 8 and stays at 8: with a base of 250 ms the waits are 250, 500,
        // 1000, 2000 and again 2000 ms. A cancellation does not shorten the wait; it is noticed at
        // the start of the next attempt.
        if (retryDelay_ > std::chrono::nanoseconds::zero()) sleep(retryDelay_ * (1 << std::min(attempt, 3)));
    }
}

void SayloomCloudAPI::sleep(std::chrono::nanoseconds delay) const {
    struct Alarm {
        std::mutex mutex;
        std::condition_variable rang;
        bool done = false;
    };
    // Shared with the callback, which may still be releasing the mutex when the waiting thread
    // wakes and returns.
    auto alarm = std::make_shared<Alarm>();
    scheduler_.schedule(std::chrono::duration_cast<platform::Duration>(delay), platform::DispatchQueue::global(),
                        [alarm] {
                            std::lock_guard lock(alarm->mutex);
                            alarm->done = true;
                            alarm->rang.notify_all();
                        });
    std::unique_lock lock(alarm->mutex);
    // The flag covers an alarm that rings before the wait begins, as well as wake-ups without a
    // cause.
    alarm->rang.wait(lock, [&] { return alarm->done; });
}

void SayloomCloudAPI::transcribe(const fs::path& audioFileURL, const TranscriptionOptions& options,
                                 Completion completion) {
    // The work outlives this call, so it holds copies of the path and the options and a reference
    // that keeps the client alive.
    transcriptionQueue().async([self = shared_from_this(), audioFileURL, options, completion = std::move(completion)] {
        SAYLOOM_ASSERT_ON(transcriptionQueue());
        // A placeholder; both branches below replace it.
        TranscriptionResult outcome = TranscriptionResult::success({});
        try {
            // The preset is read when the work starts, so a `setPreset` made after `transcribe`
            // returned may still count. Of the result only the text is passed on.
            outcome = TranscriptionResult::success(self->transcribeAudio(audioFileURL, self->preset(),
                                                                         options.improveGrammar, options.speedUp,
                                                                         options.maxRetries, options.cancellation)
                                                       .text);
        } catch (...) {
            outcome = currentCloudAPIFailure();
        }
        // Outside the `try`, so an exception from the completion cannot make it run a second time.
        completion(std::move(outcome));
    });
}

}  // namespace sayloom
