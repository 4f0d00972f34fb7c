/*
 * Keeps the bookkeeping that decides which key, model and HTTP session a request uses, and whether
 * it may be sent at all. Key choice prunes old request times, passes over keys refused for the
 * model and rotates when a key nears its budget; what callers record as requests, refusals,
 * successes and failures feeds the next choice. The changing state sits behind `mutex_`, which is
 * not recursive: public methods lock it and hand the `Lock` to private overloads, so code already
 * holding it must call those overloads. Choosing a key counts nothing by itself; `recordRequest`
 * must be called for that.
 */
#include "Cloud/GroqAPI.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Cloud/GroqKeyText.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Logging/Logger.hpp"
#include "Settings/FeatureFlags.hpp"
#include "Settings/SettingsConstants.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

namespace {

using Level = Logger::Level;
using TimePoint = platform::Scheduler::TimePoint;

// The prefix is part of the length: with a minimum of 32, at least 28 characters must follow the
// four of "gsk_". An empty candidate fails on the prefix.
bool hasKeyForm(const std::string& candidate) {
    return candidate.starts_with(GroqAPI::keyPrefix) &&
           platform::unicode::graphemeCount(candidate) >= GroqAPI::minimumKeyLength;
}

// A variable that is set but empty comes back as an empty string, not as nothing; `hasKeyForm`
// then drops it.
std::optional<std::string> variable(const platform::EnvironmentMap& environment, const char* name) {
    if (auto it = environment.find(name); it != environment.end()) return it->second;
    return std::nullopt;
}

// The pool in its fixed order; a repeated key takes a place of its own, so that
// the same key set twice counts twice against nothing but is reported twice.
std::vector<std::string> collectKeys(const platform::EnvironmentMap& environment, const std::string& argument) {
    struct Candidate {
        std::optional<std::string> key;
        const char* logText;
    };
    // The order here becomes the pool order, and index 0 is the key a new client tries first.
    const Candidate candidates[] = {
        {variable(environment, GroqAPI::primaryKeyVariable), "Added primary environment API key: "},
        {variable(environment, GroqAPI::secondaryKeyVariable), "Added secondary environment API key: "},
        {argument, "Added preferences UI API key: "},
    };
    std::vector<std::string> keys;
    for (const auto& candidate : candidates) {
        if (!candidate.key || !hasKeyForm(*candidate.key)) continue;
        Logger::log(candidate.logText + maskedKey(*candidate.key));
        keys.push_back(*candidate.key);
    }
    return keys;
}

}  // namespace

// The keys are collected before `options` is moved into the constructor, because both read from
// it. Throwing on an empty pool is what lets the rest of the class index `availableKeys_` without
// finding it empty.
std::shared_ptr<GroqAPI> GroqAPI::make(Options options) {
    const platform::EnvironmentMap environment =
        options.environment ? *options.environment : AppEnvironment::current()->environment();
    std::vector<std::string> keys = collectKeys(environment, options.apiKey.value_or(""));
    if (keys.empty()) throw GroqError(GroqError::Code::missingAPIKey);
    return std::shared_ptr<GroqAPI>(new GroqAPI(std::move(keys), std::move(options)));
}

// Members are initialised in the order the header declares them, so `scheduler_` must stay
// declared before `lastSessionCreation_`, which reads the time from it. Scheduler, flags and
// defaults are held as references and must outlive the client.
GroqAPI::GroqAPI(std::vector<std::string> keys, Options options)
    : baseURL_(options.serviceRoot + apiPath),
      availableKeys_(std::move(keys)),
      explicitKeywords_(std::move(options.keywords)),
      scheduler_(options.scheduler ? *options.scheduler : platform::Scheduler::system()),
      featureFlags_(options.featureFlags ? *options.featureFlags : FeatureFlags::shared()),
      userDefaults_(options.userDefaults ? *options.userDefaults : platform::UserDefaults::standard()),
      historyStore_(options.historyStore),
      offlineQueue_(std::move(options.offlineQueue)),
      urlSession_(createFreshURLSession()),
      lastSessionCreation_(scheduler_.now()),
      random_(std::random_device{}()) {
    Logger::log("GroqAPI initialized with " + std::to_string(availableKeys_.size()) +
                " API key(s) and baseURL: " + baseURL_);
}

// Requests still running hold their session and run to their end.
GroqAPI::~GroqAPI() = default;

std::string GroqAPI::primaryModel() const { return userDefaults_.string(selectedModelKey).value_or(fallbackModel); }

std::vector<std::string> GroqAPI::keywords() const {
    // A list given at construction wins even when it is empty: no terms are sent then, and the
    // stored vocabulary is not read.
    return explicitKeywords_ ? *explicitKeywords_ : PersonalVocabulary::storedKeywords(userDefaults_);
}

std::size_t GroqAPI::currentKeyIndex() const {
    Lock lock(mutex_);
    return currentKeyIndex_;
}

int GroqAPI::consecutiveFailures() const {
    Lock lock(mutex_);
    return consecutiveFailures_;
}

// "Connection: close" asks for a new connection per request instead of reuse of an idle one.
std::shared_ptr<platform::HttpSession> GroqAPI::createFreshURLSession() {
    return platform::HttpSession::make({
        .requestTimeout = requestTimeout,
        .resourceTimeout = resourceTimeout,
        .additionalHeaders = {{"Connection", "close"}, {"User-Agent", "Sayloom/1.0"}},
    });
}

void GroqAPI::ensureFreshSession() { freshSession(); }

std::shared_ptr<platform::HttpSession> GroqAPI::freshSession() {
    std::shared_ptr<platform::HttpSession> retired;
    std::shared_ptr<platform::HttpSession> current;
    {
        // Age check and swap share one lock, so of two threads finding an expired session only the
        // first replaces it; the second sees the new creation time. An age of exactly 1800 s still
        // counts as fresh.
        Lock lock(mutex_);
        const auto age = now() - lastSessionCreation_;
        if (age > sessionLifetime) {
            Logger::log("Creating fresh URLSession (age: " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + "s)");
            retired = std::exchange(urlSession_, createFreshURLSession());
            lastSessionCreation_ = now();
        }
        current = urlSession_;
    }
    // Cancelling completes the old session's tasks on its own queue; the lock is
    // not held meanwhile, so their replies may come back into this client.
    if (retired) retired->invalidateAndCancel();
    return current;
}

bool GroqAPI::isCircuitBreakerOpen() const {
    Lock lock(mutex_);
    return isCircuitBreakerOpen(lock);
}

// Openness is worked out from the count and the last failure, and passing time does not reset the
// count. After five failures ending at 0 s the breaker is open until 60 s; one more failure at 70
// s makes six and opens it again until 130 s. Only a success restores the full allowance of five.
bool GroqAPI::isCircuitBreakerOpen(const Lock& lock) const {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    return consecutiveFailures_ >= maxConsecutiveFailures && lastFailureTime_ &&
           now() - *lastFailureTime_ < circuitBreakerTimeout;
}

void GroqAPI::recordSuccess() {
    Lock lock(mutex_);
    consecutiveFailures_ = 0;
    lastFailureTime_.reset();
}

void GroqAPI::recordFailure() {
    Lock lock(mutex_);
    consecutiveFailures_ += 1;
    lastFailureTime_ = now();
    if (consecutiveFailures_ >= maxConsecutiveFailures)
        Logger::log("Circuit breaker OPENED after " + std::to_string(consecutiveFailures_) + " consecutive failures",
                    Level::error);
}

std::optional<std::string> GroqAPI::getCurrentAPIKey(const std::string& model) {
    Lock lock(mutex_);
    return getCurrentAPIKey(lock, model);
}

// With a budget of 20, a key with 17 recent requests is returned and one with 18 leads to
// rotation. Counts belong to a key across all models, while refusal marks belong to a key and
// model together. Since rotation ignores counts, a busy pool still yields a key; nothing is
// returned only when the keys are all marked for `model`.
std::optional<std::string> GroqAPI::getCurrentAPIKey(const Lock& lock, const std::string& model) {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    if (availableKeys_.empty()) return std::nullopt;
    cleanupRequestCounts(lock);
    const std::string& key = availableKeys_[currentKeyIndex_];
    if (isMarked(lock, key, model)) return rotateToNextAvailableKey(lock, model);
    const int count = getRequestCount(lock, key);
    if (count < maxRequestsPerMinute - 2) return key;
    Logger::log("Key " + maskedKey(key) + " approaching rate limit (" + std::to_string(count) + "/" +
                std::to_string(maxRequestsPerMinute) + " requests)");
    // The key rotation lands on is not weighed against its own count: with a
    // single key the request still goes out, and the service answers for it.
    return rotateToNextAvailableKey(lock, model);
}

void GroqAPI::cleanupRequestCounts() {
    Lock lock(mutex_);
    cleanupRequestCounts(lock);
}

void GroqAPI::cleanupRequestCounts(const Lock& lock) {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    const TimePoint cutoff = now() - requestWindow;
    // `recordRequest` only appends, so this pruning is what keeps the lists from growing without
    // end.
    for (auto& [key, times] : keyRequestCounts_) std::erase_if(times, [&](TimePoint time) { return time < cutoff; });
}

int GroqAPI::getRequestCount(const std::string& key) const {
    Lock lock(mutex_);
    return getRequestCount(lock, key);
}

int GroqAPI::getRequestCount(const Lock& lock, const std::string& key) const {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    const auto it = keyRequestCounts_.find(key);
    if (it == keyRequestCounts_.end()) return 0;
    // The window is applied again here, so the count is right even when no cleanup has run.
    const TimePoint cutoff = now() - requestWindow;
    return static_cast<int>(
        std::count_if(it->second.begin(), it->second.end(), [&](TimePoint t) { return t > cutoff; }));
}

void GroqAPI::recordRequest(const std::string& key) {
    Lock lock(mutex_);
    // Times are stored under the key's text, so a key that occupies two places in the pool has one
    // shared count.
    keyRequestCounts_[key].push_back(now());
}

std::optional<std::string> GroqAPI::rotateToNextAvailableKey(const std::string& model) {
    Lock lock(mutex_);
    return rotateToNextAvailableKey(lock, model);
}

std::optional<std::string> GroqAPI::rotateToNextAvailableKey(const Lock& lock, const std::string& model) {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    if (availableKeys_.empty()) return std::nullopt;
    const std::size_t start = currentKeyIndex_;
    // The search begins after the current key and ends with it: from index 1 of three keys it
    // tries 2, 0, then 1. A sole key can therefore be returned again if it is not marked.
    for (std::size_t step = 0; step < availableKeys_.size(); ++step) {
        currentKeyIndex_ = (currentKeyIndex_ + 1) % availableKeys_.size();
        const std::string& candidate = availableKeys_[currentKeyIndex_];
        if (isMarked(lock, candidate, model)) continue;
        Logger::log("Rotated to API key: " + maskedKey(candidate) + " for model " + model + " (index " +
                    std::to_string(currentKeyIndex_) + ")");
        return candidate;
    }
    currentKeyIndex_ = start;
    return std::nullopt;
}

bool GroqAPI::isMarked(const Lock& lock, const std::string& key, const std::string& model) const {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    const auto byModel = modelKeyRateLimits_.find(model);
    if (byModel == modelKeyRateLimits_.end()) return false;
    const auto mark = byModel->second.find(key);
    // Marks are not erased; they lapse by age, and a new refusal overwrites the old time. A key
    // marked at 0 s is usable again at 60 s.
    return mark != byModel->second.end() && now() - mark->second < rateLimitCooldown;
}

void GroqAPI::markKeyAsRateLimited(const std::string& key, const std::string& model) {
    Lock lock(mutex_);
    modelKeyRateLimits_[model][key] = now();
    Logger::log("Marked API key " + maskedKey(key) + " as rate limited for model " + model, Level::warn);
}

std::optional<GroqAPI::ModelAndKey> GroqAPI::getBestAvailableModelAndKey() {
    // The defaults are read before the lock is taken: they take a file lock of
    // their own.
    const std::string primary = primaryModel();
    // One lock covers both lookups, so no other thread can move the index between them. A failed
    // first lookup leaves the index unchanged, and the fallback search starts from the same key.
    Lock lock(mutex_);
    if (auto key = getCurrentAPIKey(lock, primary)) return ModelAndKey{primary, *key};
    auto key = getCurrentAPIKey(lock, fallbackModel);
    if (!key) return std::nullopt;
    Logger::log(std::string("Falling back to ") + fallbackModel + " model due to rate limits on " + primary);
    return ModelAndKey{fallbackModel, *key};
}

// A delay of 2 s becomes 1.8 to 2.2 s, and one of 0.05 s is raised to 0.1 s. `delay` must not be
// negative, or the distribution's bounds would be reversed.
std::chrono::duration<double> GroqAPI::addJitter(std::chrono::duration<double> delay) {
    const double spread = 0.1 * delay.count();
    double offset = 0;
    {
        Lock lock(mutex_);
        // The distribution excludes its upper bound, so `nextafter` moves it one step up to let
        // +10 % itself occur. The generator changes with each draw and so needs the lock.
        offset = std::uniform_real_distribution<double>(-spread, std::nextafter(spread, HUGE_VAL))(random_);
    }
    return std::chrono::duration<double>(std::max(delay.count() + offset, 0.1));
}

// Adds one complete part, from its delimiter to the final line break, so it must be called between
// parts and before the closing delimiter is written. Without a prompt `body` stays untouched.
void GroqAPI::appendVocabularyPrompt(std::string& body, std::string_view boundary) const {
    const std::vector<std::string> terms = keywords();
    const auto prompt = PersonalVocabulary::prompt(terms, maxPromptLength);
    if (!prompt) return;
    // The number logged is that of all terms, including those the length limit kept out of the
    // prompt.
    Logger::log("Groq request carries " + std::to_string(terms.size()) + " vocabulary keyword(s) as prompt");
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"prompt\"\r\n\r\n");
    body.append(*prompt).append("\r\n");
}

}  // namespace sayloom
