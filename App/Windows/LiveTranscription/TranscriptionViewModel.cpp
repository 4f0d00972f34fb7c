/*
 * Turns captured audio into an edited transcript. startTranscription builds a transcriber and
 * starts capture; each buffer goes to that transcriber on the capture side, and its texts come
 * back through the delegate methods, which hop to the main queue before touching the model.
 * updateTranscription joins a text to the transcript and, depending on mode and settings,
 * schedules a later correction pass. Changes to the transcript go through assign, which stores,
 * announces and logs them. The progressive pass also keeps lastCorrectedIndex_, a count of
 * user-perceived characters that marks how far the transcript had been corrected.
 */
#include "Windows/LiveTranscription/TranscriptionViewModel.hpp"

#include <unicode/regex.h>

#include "Audio/AudioRecorder.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Cloud/RelvaneAPI.hpp"
#include "Desktop/Pasteboard.hpp"
#include "Logging/Logger.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TranscriptionAPI/TextDeduplicator.hpp"

namespace sayloom {
namespace {

// A missing variable and one set to nothing both give an empty string, so callers fall back in the
// same way for either.
std::string viewModelVariable(const platform::EnvironmentMap& environment, const char* name) {
    auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
}

// The table's patterns, compiled once; a pattern ICU refuses is left out.
struct CompiledCorrection {
    std::unique_ptr<icu::RegexPattern> pattern;
    icu::UnicodeString replacement;
};

// Built on first use and kept for the life of the process, in table order. The matchers made later
// refer to these patterns, so the patterns must outlive them.
const std::vector<CompiledCorrection>& compiledCorrections() {
    static const std::vector<CompiledCorrection> compiled = [] {
        std::vector<CompiledCorrection> list;
        for (const auto& [word, replacement] : TranscriptionViewModel::corrections()) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError{};
            // The word goes into the pattern unescaped, so a table entry with regular-expression
            // characters would act as a pattern. The word boundaries let "Dont" match but not
            // "dontx".
            std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
                platform::unicode::toUTF16("\\b" + word + "\\b"), UREGEX_CASE_INSENSITIVE, parseError, status));
            if (U_FAILURE(status) || !pattern) continue;
            list.push_back({std::move(pattern), platform::unicode::toUTF16(replacement)});
        }
        return list;
    }();
    return compiled;
}

// Replaces one pass of "  " by " ", left to right: three spaces become two.
std::string halveDoubleSpaces(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') {
            result += ' ';
            // Skipping the second space uses up the pair, so a run of four becomes two and a run
            // of five becomes three.
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

// The number of non-empty pieces of `text` cut at any of `separators`.
std::size_t countPieces(std::string_view text, std::string_view separators) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find_first_of(separators, start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > start) ++count;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return count;
}

// Drops the first `count` user-perceived characters of `text`.
std::string dropGraphemes(const std::string& text, std::size_t count) {
    const auto pieces = platform::unicode::graphemes(text);
    std::string rest;
    for (std::size_t i = count; i < pieces.size(); ++i) rest += pieces[i];
    return rest;
}

}  // namespace

// No replacement contains a word of this table as a whole word, so running the corrections again
// over corrected text changes nothing. Keep that true when adding entries, because each run covers
// the whole transcript. A "$" or a backslash in a replacement would be read by ICU as a group
// reference or an escape.
const std::vector<std::pair<std::string, std::string>>& TranscriptionViewModel::corrections() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"dont", "don't"},       {"wont", "won't"},        {"cant", "can't"},
        {"wouldnt", "wouldn't"}, {"couldnt", "couldn't"},  {"shouldnt", "shouldn't"},
        {"didnt", "didn't"},     {"doesnt", "doesn't"},    {"wasnt", "wasn't"},
        {"werent", "weren't"},   {"arent", "aren't"},      {"isnt", "isn't"},
        {"hasnt", "hasn't"},     {"havent", "haven't"},    {"hadnt", "hadn't"},
        {"youre", "you're"},     {"theyre", "they're"},    {"were", "we're"},
        {"its", "it's"},         {"ive", "I've"},          {"im", "I'm"},
        {"id", "I'd"},           {"thats", "that's"},      {"whats", "what's"},
        {"heres", "here's"},     {"theres", "there's"},    {"wheres", "where's"},
        {"lets", "let's"},       {"teh", "the"},           {"recieve", "receive"},
        {"occured", "occurred"}, {"seperate", "separate"}, {"definately", "definitely"},
        {"untill", "until"},     {"wich", "which"},        {"alot", "a lot"},
        {"gonna", "going to"},   {"wanna", "want to"},     {"gotta", "got to"},
    };
    return table;
}

TranscriptionViewModel::Dependencies TranscriptionViewModel::Dependencies::application(SettingsStore& store) {
    return {.store = &store,
            .audioRecorder = AudioRecorder::create(),
            .userDefaults = nullptr,
            .environment = AppEnvironment::current()->environment()};
}

// The constructor is private, so std::make_shared cannot be used here. Without a shared owner,
// weak_from_this would give an empty reference and the queued steps would quietly do nothing.
std::shared_ptr<TranscriptionViewModel> TranscriptionViewModel::make(Dependencies dependencies) {
    return std::shared_ptr<TranscriptionViewModel>(new TranscriptionViewModel(std::move(dependencies)));
}

// Fills in what the caller left out, so the other methods use these pointers unchecked. The
// settings store has no fallback and must be given; a null recorder is allowed and is checked
// where it is used.
TranscriptionViewModel::TranscriptionViewModel(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    if (!dependencies_.scheduler) dependencies_.scheduler = &platform::Scheduler::system();
    if (!dependencies_.userDefaults) dependencies_.userDefaults = &platform::UserDefaults::standard();
    if (!dependencies_.pasteboard) dependencies_.pasteboard = &platform::Pasteboard::general();
    if (dependencies_.groqServiceRoot.empty()) dependencies_.groqServiceRoot = GroqAPI::defaultServiceRoot;
    if (dependencies_.relvaneBaseURL.empty()) dependencies_.relvaneBaseURL = RelvaneAPI::defaultBaseURL;
}

// Only the progressive timer has a handle to cancel. Simple corrections still waiting find their
// weak reference expired and end.
TranscriptionViewModel::~TranscriptionViewModel() { correctionTimer_.cancel(); }

void TranscriptionViewModel::setTranscribedText(std::string text) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    assign(std::move(text));
}

// transcribedTextChanged fires at once, after the new text is stored, while objectChanged waits
// for a later turn of the main queue. Several assignments in a row therefore announce each
// intermediate text directly and queue one objectChanged each.
void TranscriptionViewModel::assign(std::string text) {
    transcribedText_ = std::move(text);
    transcribedTextChanged(transcribedText_);
    Logger::log("TranscriptionViewModel transcribedText didSet: '" + transcribedText_ + "'");
    std::weak_ptr<TranscriptionViewModel> weak = weak_from_this();
    platform::MainQueue::shared().async([weak] {
        if (auto model = weak.lock()) model->objectChanged();
    });
}

// Chooses the service by the stored transcription method, not by currentMode_. Keys from the
// environment win over the one in the settings. On failure the stored transcriber becomes null, so
// that buffers do not go on reaching one from an earlier start.
void TranscriptionViewModel::configureCloudTranscriber() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const auto& environment = dependencies_.environment;
    std::string groqKey = viewModelVariable(environment, "PARVOX_GROQ_API_KEY");
    if (groqKey.empty()) groqKey = dependencies_.store->groqAPIKey.get();
    std::string deepinfraKey = viewModelVariable(environment, "PARVOX_DEEPINFRA_API_KEY");
    if (deepinfraKey.empty()) deepinfraKey = viewModelVariable(environment, "DEEPINFRA_API_KEY");
    // Turns an empty key into no value, so the gateway client can tell a key that is absent from
    // one that is given.
    const auto present = [](const std::string& text) {
        return text.empty() ? std::nullopt : std::optional<std::string>(text);
    };

    std::shared_ptr<AudioTranscriptionAPI> api;
    // This branch runs even without a Groq key, which is passed on as absent; the hosted API below
    // cannot be built without one.
    if (dependencies_.store->transcriptionMethod.get() == "Relvane") {
        api = RelvaneAPI::withFields({.namespaceName = "sayloom",
                                      .groqAPIKey = present(groqKey),
                                      .deepinfraAPIKey = present(deepinfraKey),
                                      .accessToken = present(dependencies_.store->relvaneAccessToken.get()),
                                      .useKeyward = false,
                                      .baseURL = dependencies_.relvaneBaseURL},
                                     {.userDefaults = dependencies_.userDefaults});
    } else if (groqKey.empty()) {
        Logger::log("No Groq API key found in UserDefaults or environment", Logger::Level::error);
        liveTranscriber_.store(nullptr);
        return;
    } else {
        try {
            api = GroqAPI::make({.apiKey = groqKey,
                                 .serviceRoot = dependencies_.groqServiceRoot,
                                 .environment = environment,
                                 .scheduler = dependencies_.scheduler,
                                 .userDefaults = dependencies_.userDefaults});
        } catch (const std::exception& error) {
            Logger::log(std::string("Failed to initialize live transcriber: ") + error.what(), Logger::Level::error);
            // Building the client reports failure by throwing; the error ends here, and
            // startTranscription carries on without a transcriber.
            liveTranscriber_.store(nullptr);
            return;
        }
    }
    auto transcriber = GroqLiveTranscriber::create(std::move(api), dependencies_.transcriberOptions);
    // The delegate is set before the transcriber is published to the capture queue, so no buffer
    // can reach it while its results have nowhere to go. The model is handed over as a weak
    // reference.
    transcriber->setDelegate(weak_from_this());
    liveTranscriber_.store(std::move(transcriber));
    Logger::log("Live transcriber initialized successfully");
}

void TranscriptionViewModel::startTranscription(const std::string& mode) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Starting live transcription with mode: " + mode);
    currentMode_ = mode;
    // Must come before capture starts; otherwise the first buffers would go to the previous
    // transcriber or be dropped.
    configureCloudTranscriber();
    if (!dependencies_.audioRecorder) return;
    std::weak_ptr<TranscriptionViewModel> weak = weak_from_this();
    dependencies_.audioRecorder->startLiveCapture([weak](const platform::SampleBufferRef& buffer) {
        auto model = weak.lock();
        if (!model) return;
        // Loaded anew for each buffer, so a replacement takes effect with the next one. The local
        // reference keeps the transcriber alive during the call even if the main thread swaps it
        // meanwhile. With none stored, the buffer is dropped.
        if (auto transcriber = model->liveTranscriber_.load()) transcriber->processAudioBuffer(buffer);
    });
}

void TranscriptionViewModel::stopTranscription() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Stopping live transcription");
    // Capture is stopped before the reset, since later buffers would otherwise add to a
    // transcriber just emptied. The transcriber stays stored, and corrections already scheduled
    // still run.
    if (dependencies_.audioRecorder) dependencies_.audioRecorder->stopLiveCapture();
    if (auto transcriber = liveTranscriber_.load()) transcriber->reset();
}

void TranscriptionViewModel::groqLiveTranscriber(GroqLiveTranscriber&, const std::string& didReceiveTranscript) {
    std::weak_ptr<TranscriptionViewModel> weak = weak_from_this();
    // The text is copied into the task because the reference need not outlive this call. The model
    // may be gone by the time the task runs, so it is held weakly.
    platform::MainQueue::shared().async([weak, chunk = didReceiveTranscript] {
        auto model = weak.lock();
        if (!model) return;
        Logger::log("GroqLiveTranscriberDelegate received transcript, calling updateTranscription");
        model->updateTranscription(chunk);
        model->objectChanged();
    });
}

void TranscriptionViewModel::groqLiveTranscriber(GroqLiveTranscriber&, const std::exception& didFailWithError) {
    // Only the message is kept, as the exception may not outlive the call. An error is logged and
    // changes neither the transcript nor the capture.
    platform::MainQueue::shared().async([message = std::string(didFailWithError.what())] {
        Logger::log("Live transcription error: " + message, Logger::Level::error);
    });
}

void TranscriptionViewModel::updateTranscription(const std::string& chunk) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Received transcript: " + chunk);
    Logger::log("Current transcribedText before update: '" + transcribedText_ + "'");
    // "Hello" followed by "stop" first becomes "Hello " and then "Hello stop". An empty
    // transcript, or a space already on either side of the join, needs no separator.
    if (!transcribedText_.empty() && transcribedText_.back() != ' ' && !(chunk.starts_with(' '))) {
        assign(transcribedText_ + " ");
    }
    assign(transcribedText_ + chunk);
    // Each step works on the text the one before has stored. When both sides of the join bring a
    // space, this pass makes one of the two.
    assign(halveDoubleSpaces(transcribedText_));
    assign(TextDeduplicator::cleanRepetitions(transcribedText_));
    Logger::log("Updated transcribedText: '" + transcribedText_ + "'");
    // The settings are read when the chunk arrives, not when the correction runs, so switching
    // them off does not stop a pass already scheduled. A mode other than these three schedules
    // nothing.
    if (currentMode_ == "Apple Speech" && shouldApplyCorrections()) {
        scheduleProgressiveCorrection();
    } else if ((currentMode_ == "Groq" || currentMode_ == "Relvane") && shouldApplyCorrections()) {
        // Each chunk has its own run; none replaces another.
        std::weak_ptr<TranscriptionViewModel> weak = weak_from_this();
        dependencies_.scheduler->schedule(simpleCorrectionDelay, platform::MainQueue::shared(), [weak] {
            if (auto model = weak.lock()) model->applySimpleCorrections();
        });
    }
}

// False only when all three settings are stored as false. With two stored as false and the third
// missing, the answer is still true.
bool TranscriptionViewModel::shouldApplyCorrections() const {
    for (const char* key : {"correctSpelling", "correctGrammar", "correctContext"}) {
        const auto value = dependencies_.userDefaults->object(key);
        // Missing, or not a Boolean: on.
        if (!value || !value->is_boolean() || value->get<bool>()) return true;
    }
    return false;
}

void TranscriptionViewModel::scheduleProgressiveCorrection() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Each chunk pushes the pass back: chunks at 0, 1 and 2.5 seconds lead to a single pass at 4.5
    // seconds.
    correctionTimer_.cancel();
    correctionTimerActive_ = true;
    std::weak_ptr<TranscriptionViewModel> weak = weak_from_this();
    correctionTimer_ =
        dependencies_.scheduler->schedule(progressiveCorrectionDelay, platform::MainQueue::shared(), [weak] {
            auto model = weak.lock();
            if (!model) return;
            // Cleared before the pass starts, so observers told during it no longer see a pending
            // correction.
            model->correctionTimerActive_ = false;
            model->processProgressiveCorrection(false);
        });
}

// Looks at the text past lastCorrectedIndex_ to decide whether to run, but the corrections then
// cover the whole transcript. force skips the word and sentence test, not the check for new text.
void TranscriptionViewModel::processProgressiveCorrection(bool force) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const std::size_t characters = platform::unicode::graphemeCount(transcribedText_);
    // The transcript can also have shrunk since the last pass, through an edit or removed
    // repetitions; the mark then lies at or past the end and nothing is done.
    if (lastCorrectedIndex_ >= characters) return;
    const std::string newText = dropGraphemes(transcribedText_, lastCorrectedIndex_);
    const std::size_t words = countPieces(newText, " ");
    // A remainder after the last mark counts as a sentence, blank or not.
    const std::size_t sentences = countPieces(newText, ".!?");
    // "ok then" has two words and counts as one sentence, so the pass runs.
    if (!force && words <= 9 && sentences == 0) return;
    Logger::log("Processing progressive correction: " + std::to_string(words) + " words, " + std::to_string(sentences) +
                " sentences");
    applySimpleCorrections();
    // Counted again because corrections change the length: "i dont" has 6 characters and becomes
    // "i don't" with 7.
    lastCorrectedIndex_ = platform::unicode::graphemeCount(transcribedText_);
}

// Applies the table entries one after another, each to the result of the one before. An entry that
// fails in ICU is passed over and leaves the text as it was. The whole transcript is covered, and
// lastCorrectedIndex_ is not touched.
void TranscriptionViewModel::applySimpleCorrections() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    icu::UnicodeString text = platform::unicode::toUTF16(transcribedText_);
    for (const auto& correction : compiledCorrections()) {
        UErrorCode status = U_ZERO_ERROR;
        // The matcher refers to text instead of holding a copy, so text is overwritten only after
        // replaceAll has returned.
        std::unique_ptr<icu::RegexMatcher> matcher(correction.pattern->matcher(text, status));
        if (U_FAILURE(status)) continue;
        icu::UnicodeString replaced = matcher->replaceAll(correction.replacement, status);
        if (U_SUCCESS(status)) text = replaced;
    }
    std::string corrected = platform::unicode::toUTF8(text);
    // An unchanged text is not assigned, which spares listeners an announcement without a change.
    if (corrected == transcribedText_) return;
    Logger::log("Applied corrections: '" + transcribedText_ + "' -> '" + corrected + "'");
    assign(std::move(corrected));
}

void TranscriptionViewModel::clearText() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    assign("");
    // Left at its old value, the mark would hide new text from the progressive pass until the
    // transcript grew past it.
    lastCorrectedIndex_ = 0;
    correctionBuffer_.clear();
    // Only the progressive pass is cancelled. Simple corrections already scheduled still run, and
    // on an empty transcript they find nothing to change.
    correctionTimer_.cancel();
    correctionTimer_ = {};
    correctionTimerActive_ = false;
}

void TranscriptionViewModel::copyToClipboard() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    dependencies_.pasteboard->clearContents();
    dependencies_.pasteboard->setString(transcribedText_);
    Logger::log("Copied transcription to clipboard");
}

void TranscriptionViewModel::updateTranscriptionMode(const std::string& mode) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Updating transcription mode to: " + mode);
    // Returns before anything is stopped, so choosing the current mode again does not interrupt a
    // running capture.
    if (mode == currentMode_) return;
    stopTranscription();
    currentMode_ = mode;
    // configureCloudTranscriber reads this setting, so the new choice takes effect at the next
    // start. Choosing "Apple Speech" stores "Relvane", while currentMode_ keeps the mode itself
    // and decides which correction follows a chunk.
    dependencies_.store->transcriptionMethod = mode == "Groq" ? std::string("Groq") : std::string("Relvane");
}

}  // namespace sayloom
