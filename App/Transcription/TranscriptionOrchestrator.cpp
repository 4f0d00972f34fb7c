/*
 * Takes a finished transcript from raw text to the focused window, the clipboard and the history.
 * handleSuccessfulTranscription cleans the text, asks the input-context guard for one policy and
 * applies the replacement rules; applyPostProcessing may then send the text to the language model,
 * and deliver ends the path. The steps are joined by a completion callback, so deliver runs within
 * the first call when no correction is requested and in a later main-queue turn otherwise. The
 * policy travels with that callback, so both halves act on the same answer.
 */
#include "Transcription/TranscriptionOrchestrator.hpp"

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Dictionary/DictationTextFilter.hpp"
#include "Dictionary/HallucinationFilter.hpp"
#include "Dictionary/ReplacementEngine.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Logging/Logger.hpp"
#include "Settings/FeatureFlags.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/DesktopConnection.hpp"
#include "Transcription/ClipboardManager.hpp"
#include "TranscriptionAPI/TextDeduplicator.hpp"

namespace sayloom {

namespace {

namespace unicode = platform::unicode;

// The limit is exclusive: "ok" (2) stays uncorrected, "yes" (3) may be sent.
constexpr std::size_t shortestCorrectedText = 3;  // in characters
constexpr std::size_t correctionPreviewLength = 50;

using platform::unicode::trimmed;

// Cuts between grapheme clusters, so a multi-byte character is not split in the log line. With a
// count of 2, "abc" gives "ab": a and b lower the count to 0, and c ends the loop. Text shorter
// than the count comes back whole.
std::string previewCharacters(const std::string& text, std::size_t count) {
    std::string out;
    for (const auto& character : unicode::graphemes(text)) {
        if (count-- == 0) break;
        out += character;
    }
    return out;
}

}  // namespace

std::shared_ptr<TranscriptionOrchestrator> TranscriptionOrchestrator::make(
    std::shared_ptr<SettingsStore> settingsStore) {
    return make(std::move(settingsStore), Dependencies{});
}

std::shared_ptr<TranscriptionOrchestrator> TranscriptionOrchestrator::make(std::shared_ptr<SettingsStore> settingsStore,
                                                                           Dependencies dependencies) {
    // std::make_shared cannot reach the private constructor, hence the plain new. Shared ownership
    // is required: weak_from_this and shared_from_this below depend on it.
    return std::shared_ptr<TranscriptionOrchestrator>(
        new TranscriptionOrchestrator(std::move(settingsStore), std::move(dependencies)));
}

TranscriptionOrchestrator::TranscriptionOrchestrator(std::shared_ptr<SettingsStore> store, Dependencies dependencies)
    : settingsStore(std::move(store)), dependencies_(std::move(dependencies)) {
    // These three are filled in here, so later code calls them without a null check. The flags,
    // history and clipboard pointers may stay null, and deliver picks the shared instance when it
    // needs one.
    if (!dependencies_.scheduler) dependencies_.scheduler = &platform::Scheduler::system();
    if (!dependencies_.inputContextPolicy) dependencies_.inputContextPolicy = InputContextGuard::currentSystemPolicy;
    if (!dependencies_.accessibilityCheck) dependencies_.accessibilityCheck = [] { return mayTypeIntoOtherWindows(); };
}

void TranscriptionOrchestrator::reportBadge(StatusBadgeState state) const {
    if (onBadgeStateChanged) onBadgeStateChanged(state);
}

// The disfluency filter runs last and its result is not tested here, so callers must check for
// blank text themselves.
std::string TranscriptionOrchestrator::sanitizeTranscript(std::string_view text, bool cleanDisfluencies) {
    std::string cleaned = HallucinationFilter::clean(text, false);
    if (trimmed(cleaned).empty()) return "";
    return cleanDisfluencies ? DictationTextFilter::clean(cleaned) : cleaned;
}

void TranscriptionOrchestrator::handleSuccessfulTranscription(const std::string& text, const std::string& service) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Handling successful transcription");
    std::string cleaned = sanitizeTranscript(text, settingsStore->cleanDictationDisfluencies.get());
    // Tested again although sanitizeTranscript checks for blanks, because the disfluency filter
    // may have removed all that was left.
    if (trimmed(cleaned).empty()) {
        reportBadge(StatusBadgeState::none);
        return;
    }

    // Asked once: a change of focus during the correction does not change
    // where the text goes.
    const InputContextPolicy policy =
        dependencies_.inputContextPolicy(settingsStore->skipReplacementsInTerminals.get());
    if (policy.shouldApplyReplacements) {
        std::string replaced = ReplacementEngine::apply(settingsStore->replacements.get(), cleaned);
        if (replaced != cleaned) {
            Logger::log("Applied text replacements to transcription");
            cleaned = std::move(replaced);
        }
    } else if (policy.skipReason) {
        Logger::log("Skipped replacements due to input context guard: " + std::string(rawValue(*policy.skipReason)));
    }

    std::weak_ptr<TranscriptionOrchestrator> weakSelf = weak_from_this();
    // The service name is captured by copy: the caller's string may be gone by the time a
    // correction is answered.
    auto delivery = [weakSelf, policy, service](std::string corrected) {
        if (auto self = weakSelf.lock()) self->deliver(corrected, service, policy);
    };
    // Text typed while another program holds the keyboard is never sent out
    // for correction.
    if (policy.shouldAutoPaste)
        applyPostProcessing(cleaned, delivery);
    else
        delivery(cleaned);
}

void TranscriptionOrchestrator::deliver(const std::string& text, const std::string& service,
                                        const InputContextPolicy& policy) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Runs after the correction, so repetitions in the model's answer are removed too. History and
    // clipboard both receive this text.
    const std::string finalText = TextDeduplicator::cleanRepetitions(text);
    reportBadge(StatusBadgeState::success);

    // The history is plain JSON that other programs read over IPC: what was
    // typed into a password prompt stays out of it.
    const bool secureInput = policy.skipReason == InputContextSkipReason::secureInputActive;
    auto& flags = dependencies_.featureFlags ? *dependencies_.featureFlags : FeatureFlags::shared();
    if (!secureInput && flags.isEnabled(FeatureFlag::transcriptionHistory)) {
        auto& history = dependencies_.historyStore ? *dependencies_.historyStore : TranscriptionHistoryStore::shared();
        history.addEntry(finalText, TranscriptionStatus::success, {.service = service});
    }

    auto& clipboard = dependencies_.clipboard ? *dependencies_.clipboard : ClipboardManager::shared();
    // The order of the branches matters. A policy against pasting comes before the user's
    // autoInsert setting, so its callback fires even with autoInsert off. The accessibility check
    // comes last, so a user who only wants the clipboard is not prompted for a permission that is
    // not needed.
    if (!policy.shouldAutoPaste) {
        clipboard.insertTextSafely(finalText, {.allowPaste = false});
        if (onSecureInputBlockedPaste) onSecureInputBlockedPaste();
    } else if (!settingsStore->autoInsert.get()) {
        clipboard.copyToClipboard(finalText);
        Logger::log("autoInsert is off; transcription copied to clipboard, not pasted");
    } else if (dependencies_.accessibilityCheck()) {
        Logger::log("Auto-inserting transcription");
        clipboard.insertTextSafely(finalText, {.allowPaste = true});
    } else {
        clipboard.copyToClipboard(finalText);
        Logger::log("Accessibility permissions not granted, prompting user");
        if (onAccessibilityPermissionMissing) onAccessibilityPermissionMissing();
    }

    // Holds the orchestrator strongly, unlike the correction callback, so a pending timer keeps it
    // alive until the badge is cleared.
    dependencies_.scheduler->schedule(successBadgeDuration, platform::MainQueue::shared(),
                                      [self = shared_from_this()] { self->reportBadge(StatusBadgeState::none); });
}

// Each early exit calls the completion before this function returns, so callers must not rely on
// it running later. Trimming serves only the length check and the log preview: " ok " counts as 2
// characters, yet is passed on with its spaces.
void TranscriptionOrchestrator::applyPostProcessing(const std::string& text,
                                                    std::function<void(std::string)> completion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const std::string trimmedText = trimmed(text);
    const std::size_t characters = unicode::graphemeCount(trimmedText);
    if (characters < shortestCorrectedText) {
        Logger::log("Text too short for grammar correction (" + std::to_string(characters) + " chars), using original");
        completion(text);
        return;
    }
    // One enabled correction is enough to send the request.
    if (!settingsStore->correctSpelling.get() && !settingsStore->correctGrammar.get() &&
        !settingsStore->correctContext.get()) {
        Logger::log("No corrections enabled, using original text");
        completion(text);
        return;
    }
    // Checked before the injected grammarCorrection too, so that replacement is not called without
    // a client.
    if (!groqAPI) {
        Logger::log("No API configured for grammar correction, using original text", Logger::Level::warn);
        completion(text);
        return;
    }
    Logger::log("Applying grammar corrections to text: '" + previewCharacters(trimmedText, correctionPreviewLength) +
                "...'");
    // The answer holds only the completion, which holds the orchestrator
    // weakly: a pending correction keeps nothing alive.
    auto answer = [text, completion](TranscriptionResult result) {
        platform::MainQueue::shared().async([text, completion, result = std::move(result)] {
            if (result.succeeded()) {
                Logger::log("Grammar correction successful");
                completion(result.text());
            } else {
                Logger::log("Grammar correction failed: " + result.errorDescription() + ", using original text",
                            Logger::Level::warn);
                // A failed correction costs only the correction: the uncorrected text is still
                // delivered.
                completion(text);
            }
        });
    };
    if (dependencies_.grammarCorrection)
        dependencies_.grammarCorrection(text, correctionRetries, std::move(answer));
    else
        groqAPI->improveGrammar(text, correctionRetries, std::move(answer));
}

}  // namespace sayloom
