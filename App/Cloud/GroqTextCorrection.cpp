// The language-model correction of `GroqAPI`: the system prompts, one
// chat-completion request per attempt, its retries, and the cache that live
// dictation corrects its chunks through.

#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/JsonParsing.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Cloud/CancellableRequest.hpp"
#include "Cloud/CloudReplyLimits.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Cloud/GroqKeyText.hpp"
#include "Cloud/GroqLogText.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "JSON/JSONCoding.hpp"
#include "Logging/Logger.hpp"
#include "Settings/FeatureFlags.hpp"

namespace sayloom {

namespace {

using Level = Logger::Level;
using Seconds = std::chrono::duration<double>;

// Replies and their retries log under the attempt's name, wherever in this
// file the line is written.
void correctionLog(std::string_view message, Level level = Level::info,
                   std::source_location location = std::source_location::current()) {
    // Default arguments are evaluated at the call, so `location` names the line that logged;
    // passing it on keeps the record from pointing here.
    Logger::logAs("attemptGrammarImprovement", message, level, location);
}

// Counts characters as a reader sees them, not bytes: an "e" followed by a combining accent is 1
// here but 3 bytes in UTF-8.
std::string characterCount(const std::string& text) { return std::to_string(platform::unicode::graphemeCount(text)); }

std::string outOfTimeText() {
    return "Grammar improvement did not finish within " + std::to_string(GroqAPI::correctionTimeLimit.count()) +
           " seconds. Falling back to original text.";
}

std::string joinedLines(std::initializer_list<std::string_view> lines) {
    std::string joined;
    // A flag rather than a test for empty `joined`: a leading blank line would otherwise lose its
    // newline. {"a", "", "b"} becomes "a\n\nb".
    bool first = true;
    for (std::string_view line : lines) {
        if (!first) joined += '\n';
        joined += line;
        first = false;
    }
    return joined;
}

const std::string& spellingOnlyPrompt() {
    // Built on first use and kept until the program ends, so the returned reference stays valid;
    // initialization of a local static is thread-safe.
    static const std::string prompt = joinedLines({
        "Fix ONLY spelling mistakes.",
        "",
        "Examples:",
        "\"their\" \u2192 \"there\" (when appropriate)",
        "\"grammer\" \u2192 \"grammar\"",
        "\"definately\" \u2192 \"definitely\"",
        "",
        "Do NOT fix punctuation, capitalization, or phonetic errors. Keep everything else exactly as spoken.",
    });
    return prompt;
}

const std::string& grammarOnlyPrompt() {
    static const std::string prompt = joinedLines({
        "Fix ONLY grammar, punctuation, and capitalization. Remove meaningless filler words (um, uh).",
        "",
        "Do NOT fix spelling mistakes or phonetic errors (keep \"sauna\" as \"sauna\", \"grammer\" as \"grammer\").",
        "",
        "Make it readable but keep the conversational tone.",
    });
    return prompt;
}

const std::string& phoneticOnlyPrompt() {
    static const std::string prompt = joinedLines({
        "Fix ONLY phonetic errors where the speech recognition heard the wrong word.",
        "",
        "Examples:",
        "\"sauna correction\" \u2192 \"auto-correction\"",
        "\"for the phone\" \u2192 \"default\"",
        "\"ice cream\" \u2192 \"I scream\" (when contextually appropriate)",
        "",
        "Do NOT fix spelling, grammar, or punctuation. Return only the text with phonetic errors corrected.",
    });
    return prompt;
}

const std::string& allCorrectionsPrompt() {
    static const std::string prompt = joinedLines({
        "Fix voice transcription errors. Here are examples of what to fix:",
        "",
        "\"sauna correction\" \u2192 \"auto-correction\" (phonetic error)",
        "\"for the phone\" \u2192 \"default\" (phonetic error)",
        "\"their going\" \u2192 \"they're going\" (spelling)",
        "\"i think its good\" \u2192 \"I think it's good\" (capitalization & punctuation)",
        "",
        "Remove filler words (um, uh) but keep conversational markers (like, you know) when they add to the natural "
        "flow.",
        "",
        "Return only the corrected text, preserving the speaker's conversational style.",
    });
    return prompt;
}

// The corrected text of a reply, or the description of what makes it
// unusable. A reply the model broke off at its token limit would hand the
// user a cut-off version of their words, so it counts as unusable too.
struct CorrectionReading {
    // Set exactly when the reply was usable; `error` then stays empty.
    std::optional<std::string> content;
    std::string error;
};

// Walks choices[0].message.content and copies the string out. {"choices": [{"message": {"content":
// "Hi."}, "finish_reason": "stop"}]} gives "Hi."; a wrong type or a missing step on the way gives
// an error text instead of an exception.
CorrectionReading readCorrection(const std::string& body) {
    nlohmann::json reply;
    try {
        reply = platform::parseJson(body);
    } catch (const nlohmann::json::exception&) {
        return {std::nullopt, DecodingError::unreadableData().description()};
    }
    // Shared by every exit below: the body was JSON, but not a usable answer.
    const std::string unusable = GroqError(GroqError::Code::invalidResponse).description();
    if (!reply.is_object()) return {std::nullopt, unusable};
    const auto choices = reply.find("choices");
    // The order of these tests matters: indexing a JSON value that is not an array throws, outside
    // the try above, and element 0 of an empty constant array is undefined behaviour.
    if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        return {std::nullopt, unusable};
    const nlohmann::json& first = (*choices)[0];
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return {std::nullopt, unusable};
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return {std::nullopt, unusable};
    // Only the exact string "length" rejects the text. A missing, null or different finish reason
    // lets it through, since comparing JSON of another type is simply unequal.
    if (const auto finish = first.find("finish_reason"); finish != first.end() && *finish == "length")
        return {std::nullopt, unusable};
    return {content->get<std::string>(), {}};
}

}  // namespace

// The state of one correction, shared by its request callbacks and retry timers. It has no lock:
// its steps follow one another, and none touches the call after handing it to the next.
struct GroqAPI::CorrectionCall {
    // Held until the call has ended, so that an owner may let go meanwhile.
    std::shared_ptr<GroqAPI> client;
    // Stays unchanged until the end, because each attempt sends it anew and `fallBack` returns it.
    std::string text;
    // Counts attempts in all, the first included, not the repeats after it.
    int maxRetries = 3;
    // Read once at the start, so that a retry uses the same prompt even if the user changes a
    // setting meanwhile.
    CorrectionSettings settings;
    Completion completion;
    // Its flags pointer comes from the client, so it is read before `complete` lets the client go.
    HistoryHandOff history;
    std::shared_ptr<TranscriptionCancellation> cancellation;
    // On the client's clock: the attempts share `correctionTimeLimit` from here.
    platform::Scheduler::TimePoint started;

    // Ends the call with `result`, which is the input text after any failure.
    void complete(std::string result) {
        // Taken out of the call first, so that whatever the completion captured is freed when this
        // function returns and not when the last timer or callback drops the call.
        Completion done = std::move(completion);
        // Success in every case: the caller gets text it can use, corrected or as it was, and
        // learns of a failure only from the log.
        done(TranscriptionResult::success(std::move(result)));
        client.reset();
    }
    void fallBack() { complete(text); }
};

GroqAPI::CorrectionSettings GroqAPI::correctionSettings() const {
    const CorrectionSettings defaults;
    auto flag = [&](const char* key, bool fallback) {
        // The presence test comes first so that a stored false is kept; only a key that was never
        // set takes the default.
        return userDefaults_.has(key) ? userDefaults_.boolValue(key) : fallback;
    };
    return {
        .spelling = flag(correctSpellingKey, defaults.spelling),
        .grammar = flag(correctGrammarKey, defaults.grammar),
        .context = flag(correctContextKey, defaults.context),
    };
}

std::optional<std::string> GroqAPI::correctionPrompt(const CorrectionSettings& settings) {
    // Each switch counts 0 or 1, so the sum runs from 0 to 3 and picks between no prompt, a
    // single-purpose one, a composed one and the full one.
    const int on = int{settings.spelling} + int{settings.grammar} + int{settings.context};
    // Nothing to correct: the attempt then returns the text without sending a request.
    if (on == 0) return std::nullopt;
    if (on == 3) return allCorrectionsPrompt();
    if (on == 1) {
        if (settings.spelling) return spellingOnlyPrompt();
        if (settings.grammar) return grammarOnlyPrompt();
        // One switch is on and it is neither of the two above, so it must be context.
        return phoneticOnlyPrompt();
    }
    // Exactly two switches are on here, so items[0] and items[1] both exist. Context and spelling
    // give "Fix phonetic errors (words that sound similar but are wrong) and spelling mistakes in
    // this voice transcription. ..."
    std::vector<std::string_view> items;
    if (settings.context) items.push_back("phonetic errors (words that sound similar but are wrong)");
    if (settings.spelling) items.push_back("spelling mistakes");
    if (settings.grammar) items.push_back("grammar, punctuation, capitalization, and remove filler words (um, uh)");
    std::string prompt = "Fix ";
    prompt.append(items[0]).append(" and ").append(items[1]);
    prompt += " in this voice transcription. Keep the conversational style. Return only the corrected text.";
    return prompt;
}

void GroqAPI::improveGrammar(std::string text, int maxRetries, Completion completion,
                             std::shared_ptr<TranscriptionCancellation> cancellation) {
    Logger::log("Starting text correction for text of length: " + characterCount(text));
    const CorrectionSettings settings = correctionSettings();
    // With the breaker open the completion runs right here, on the caller's thread and before this
    // function returns; otherwise it usually comes later from another queue.
    if (isCircuitBreakerOpen()) {
        Logger::log("Circuit breaker is OPEN - skipping grammar improvement", Level::warn);
        completion(TranscriptionResult::success(std::move(text)));
        return;
    }
    // Comes before the first attempt, which fetches the session through `currentSession`.
    ensureFreshSession();

    auto call = std::make_shared<CorrectionCall>();
    call->client = shared_from_this();
    call->text = std::move(text);
    call->maxRetries = maxRetries;
    call->settings = settings;
    call->completion = std::move(completion);
    call->history = {.flags = &featureFlags_, .store = historyStore_};
    call->cancellation = std::move(cancellation);
    // Set once, not per attempt, so that back-offs and re-sends all count against the same limit.
    call->started = now();
    // The delay is doubled before it is used, so the first back-off is about twice
    // `initialRetryDelay`.
    attemptGrammarImprovement(call, 0, initialRetryDelay);
}

platform::HttpRequest GroqAPI::correctionRequest(const std::string& prompt, const std::string& text,
                                                 const std::string& key) const {
    // The instructions travel as the system message and the dictated words as a separate user
    // message. Braced pairs that begin with a string become object members; the explicit array
    // keeps the two messages a list.
    const nlohmann::json body = {
        {"messages",
         nlohmann::json::array({{{"role", "system"}, {"content", prompt}}, {{"role", "user"}, {"content", text}}})},
        {"model", correctionModel},
        {"temperature", 0.1},
        {"max_tokens", correctionMaxTokens},
        {"top_p", 1},
        {"stream", false},
        {"stop", nullptr},
    };
    // Text that is not UTF-8 cannot be sent as JSON: the request then goes
    // without a body and the service's refusal ends the correction.
    std::string bytes;
    // Only `dump` checks the encoding; building the object above accepts any bytes. If it throws,
    // `bytes` stays empty.
    try {
        bytes = body.dump();
    } catch (const nlohmann::json::exception& error) {
        Logger::log(std::string("Error serializing grammar improvement request: ") + error.what(), Level::error);
    }
    // The limit on the whole request is not set here: it depends on the time left, so the attempt
    // adds it.
    return {
        .method = "POST",
        .url = baseURL_ + "/chat/completions",
        .headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
        .body = platform::HttpBody(std::move(bytes)),
        .timeout = requestTimeout,
        .maximumReplyBytes = CloudReplyLimits::correction,
    };
}

// Runs for the first attempt, after each back-off and after a key change. Each run checks
// cancellation, time and key again, since any of them may have changed during the wait, and
// returns once the request is started.
void GroqAPI::attemptGrammarImprovement(const std::shared_ptr<CorrectionCall>& call, int retryCount, Seconds delay) {
    if (isCancelled(call->cancellation)) return call->fallBack();
    // What is left of the correction's time: a back-off may have used it up.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(correctionTimeLimit - (now() - call->started));
    // The cast drops fractions, so 0.4 ms counts as nothing left. With a 10-second limit and 7.25
    // seconds gone, 2750 ms would remain for this attempt.
    if (left <= std::chrono::milliseconds::zero()) {
        correctionLog(outOfTimeText(), Level::warn);
        return call->fallBack();
    }
    // Keys are drawn, counted and marked for the transcription model: the
    // service's limits for a key are what this client keeps track of.
    const std::string model = primaryModel();
    const auto key = getCurrentAPIKey(model);
    if (!key) {
        Logger::log("No available API keys for grammar improvement (all rate limited)", Level::error);
        call->fallBack();
        return;
    }
    const auto prompt = correctionPrompt(call->settings);
    // Leaves before `recordRequest`, so a correction with every switch off is not counted against
    // the key.
    if (!prompt) {
        call->fallBack();
        return;
    }
    auto flag = [](bool on) { return on ? "true" : "false"; };
    Logger::log(std::string("Correction settings - Spelling: ") + flag(call->settings.spelling) +
                ", Grammar: " + flag(call->settings.grammar) + ", Context: " + flag(call->settings.context));
    platform::HttpRequest request = correctionRequest(*prompt, call->text, *key);
    // Caps the whole request at what is left, so a later attempt gets less time than an earlier
    // one and the attempts together keep to one limit.
    request.resourceTimeout = left;
    Logger::log("Sending grammar improvement request to Groq API (attempt " + std::to_string(retryCount + 1) + "/" +
                std::to_string(call->maxRetries) + ")");
    // Counted before the request goes out, so one that fails or is refused has been counted as
    // well.
    recordRequest(*key);

    // Fetched for each attempt, so a retry uses the session that is current by then; the
    // callback's copy keeps this one alive until the reply is in.
    const std::shared_ptr<platform::HttpSession> session = currentSession();
    startCancellableRequest(
        *session, std::move(request), call->cancellation,
        [call, session, choice = ModelAndKey{model, *key}, retryCount, delay](platform::HttpResult result) {
            SAYLOOM_ASSERT_ON(session->callbackQueue());
            // `complete` drops the call's own hold on the client. Without this second one the
            // client could be destroyed while its member function is still running.
            const std::shared_ptr<GroqAPI> client = call->client;
            client->handleCorrectionReply(call, result, choice, retryCount, delay);
        });
}

// Sorts a reply three ways: try again after a back-off (lost connection or server error, while
// attempts remain), re-send at once with another key (429), or end the call with the corrected or
// the original text.
void GroqAPI::handleCorrectionReply(const std::shared_ptr<CorrectionCall>& call, const platform::HttpResult& result,
                                    const ModelAndKey& choice, int retryCount, Seconds delay) {
    // Comes before everything else, so that the error of a cancelled request is neither recorded
    // as a failure nor retried. A good reply that arrives too late is dropped as well.
    if (isCancelled(call->cancellation)) {
        correctionLog("Grammar improvement abandoned: its caller stopped waiting");
        return call->fallBack();
    }
    // With `maxRetries` 3, counts 0 and 1 may retry and count 2 may not, which makes three
    // attempts.
    const bool mayRetry = retryCount < call->maxRetries - 1;
    auto retryLater = [&](const std::string& reason) {
        // The wait, jitter included, becomes the next attempt's delay, so back-offs roughly
        // double: from a delay of 1 second, about 2 and then about 4.
        const Seconds wait = addJitter(2 * delay);
        correctionLog(reason + "Retrying in " + oneDecimal(wait) + " seconds...", Level::warn);
        // The timer holds the call, and through it the client. A cancellation or the end of the
        // time limit during the wait is noticed only when the timer fires, by the attempt's own
        // checks.
        scheduler_.schedule(std::chrono::duration_cast<platform::Duration>(wait), platform::DispatchQueue::global(),
                            [call, retryCount, wait] {
                                // Held for the same reason as in the reply callback: the attempt
                                // may end the call at once.
                                const std::shared_ptr<GroqAPI> client = call->client;
                                client->attemptGrammarImprovement(call, retryCount + 1, wait);
                            });
    };
    if (!result) {
        correctionLog("Error during API request: " + result.error().description(), Level::error);
        recordFailure();
        // Only the correction's own limit is shorter than the request's
        // silence limit: the time is used up, and the user is waiting.
        if (result.error().code() == platform::HttpErrorCode::timedOut) {
            correctionLog(outOfTimeText(), Level::warn);
            // Leaves before `mayRetry` is looked at: attempts may remain, but no time for them.
            return call->fallBack();
        }
        if (mayRetry) return retryLater("");
        correctionLog("Max retries reached. Giving up on grammar improvement.", Level::error);
        call->fallBack();
        return;
    }
    const platform::HttpResponse& response = result.value();
    const int status = response.statusCode;
    // Any status below 400 is judged by its body alone.
    if (status >= 400) {
        correctionLog("HTTP error in grammar improvement: " + std::to_string(status), Level::error);
        if (status == 429) {
            correctionLog("Rate limit exceeded for API key in grammar improvement: " + maskedKey(choice.key),
                          Level::warn);
            // Marked before the rotation below, so that the search for another key already knows
            // of this refusal.
            markKeyAsRateLimited(choice.key, choice.model);
            if (!rotateToNextAvailableKey(choice.model)) {
                correctionLog("All API keys are rate limited for grammar improvement. Falling back to original text.",
                              Level::warn);
                call->fallBack();
                return;
            }
            // No back-off here, because the refusal concerned one key and not the service. The
            // time limit still runs and is checked again by the attempt.
            correctionLog("Retrying grammar improvement with different API key");
            // The attempt takes the key rotated to; the refusal uses up no retry.
            attemptGrammarImprovement(call, retryCount, delay);
            return;
        }
        // With three attempts, a 503 at count 0 or 1 is retried; at count 2 it falls through to
        // the ending below, as a 400 does at once.
        if (status >= 500 && mayRetry) {
            recordFailure();
            return retryLater("Server error " + std::to_string(status) + ". ");
        }
        correctionLog("API error: " + std::to_string(status) + ". Falling back to original text.", Level::error);
        call->fallBack();
        return;
    }
    // Tested before parsing, so that the log tells an empty reply from an unreadable one.
    if (response.body.empty()) {
        correctionLog("No data received from API. Falling back to original text.", Level::error);
        call->fallBack();
        return;
    }
    CorrectionReading reading = readCorrection(response.body);
    // A malformed or cut-off answer is not asked for again, even when attempts remain.
    if (!reading.content) {
        correctionLog("Error parsing API response: " + reading.error + ". Falling back to original text.",
                      Level::error);
        call->fallBack();
        return;
    }
    // A reference, not a copy. The history closure takes its own copy, and the last line moves the
    // text away, so nothing may read it after that.
    std::string& corrected = *reading.content;
    correctionLog("Grammar improvement successful. Received improved text of length: " + characterCount(corrected));
    // Only a usable text counts as success; a 200 with an unreadable body never gets here.
    recordSuccess();
    // Handed over before the completion runs, so that the caller's own
    // main-queue reaction comes after the record.
    if (call->history.flags->isEnabled(FeatureFlag::transcriptionHistory))
        platform::MainQueue::shared().async(
            [store = call->history.store, corrected, prefix = apiKeyPrefix(choice.key)]() mutable {
                // May run after the call has ended, so the closure owns the store, text and key
                // prefix and does not touch the call.
                SAYLOOM_ASSERT_MAIN_THREAD();
                (store ? *store : TranscriptionHistoryStore::shared())
                    .addEntry(std::move(corrected), TranscriptionStatus::success,
                              {.service = "Groq", .model = correctionHistoryModel, .apiKeyPrefix = std::move(prefix)});
            });
    call->complete(std::move(corrected));
}

// The chunk's exact text is the cache key, so a chunk that differs by one space is corrected anew.
// The chunk alone is looked up and sent.
void GroqAPI::progressiveAutoCorrect(const std::string& fullText, std::string newChunk, Completion completion) {
    Logger::log("Progressive auto-correction - Full text: " + characterCount(fullText) +
                " chars, New chunk: " + characterCount(newChunk) + " chars");
    std::optional<std::string> cached;
    {
        // The result is copied out under the lock and the completion runs after its release, so a
        // completion that calls back into the client does not meet a held lock.
        Lock lock(mutex_);
        if (auto it = correctedTextCache_.find(newChunk); it != correctedTextCache_.end()) cached = it->second;
    }
    if (cached) {
        Logger::log("Using cached correction for chunk");
        completion(TranscriptionResult::success(std::move(*cached)));
        return;
    }
    auto self = shared_from_this();
    // Copied before the move below: the callback needs the original chunk as its cache key.
    std::string chunk = newChunk;
    improveGrammar(std::move(newChunk), 3,
                   [self, chunk = std::move(chunk), completion = std::move(completion)](TranscriptionResult result) {
                       if (!result.succeeded()) {
                           Logger::log("Progressive correction failed: " + result.errorDescription(), Level::error);
                           completion(TranscriptionResult::success(chunk));
                           return;
                       }
                       {
                           // The callback runs on whichever thread ends the correction, hence the
                           // lock. Its block closes before the completion is called.
                           Lock lock(self->mutex_);
                           // Two equal chunks may be corrected at the same time; the later result
                           // then replaces the earlier one.
                           self->correctedTextCache_.insert_or_assign(chunk, result.text());
                           // An insertion adds at most one entry, so removing one is enough to
                           // return to the limit. The entry that goes is the one the container
                           // lists first.
                           if (self->correctedTextCache_.size() > maxCacheSize)
                               self->correctedTextCache_.erase(self->correctedTextCache_.begin());
                       }
                       // Moved only now, after the cache has taken its copy of the text.
                       completion(std::move(result));
                   });
}

// A correction still under way is not stopped and stores its result afterwards, so the cache may
// fill again right after this.
void GroqAPI::clearCorrectionCache() {
    {
        Lock lock(mutex_);
        correctedTextCache_ = {};
    }
    Logger::log("Cleared correction cache");
}

std::size_t GroqAPI::correctionCacheCount() const {
    // Needed for reading too, because callbacks insert from other threads; the count may be out of
    // date once it is returned.
    Lock lock(mutex_);
    return correctedTextCache_.size();
}

}  // namespace sayloom
