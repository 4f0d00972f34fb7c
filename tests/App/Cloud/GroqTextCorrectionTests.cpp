// The language-model correction of the hosted client against a loopback
// server on a manual clock: the system prompt each choice of settings sends,
// the request body, how each reply ends the correction (always with a text),
// and the cache that live dictation corrects its chunks through.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Cloud/GroqAPI.hpp"
#include "GroqTestSupport.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "JSON/JSONCoding.hpp"
#include "LoopbackHttpServer.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;
using CorrectionServer = test::LoopbackHttpServer;
using test::LogLine;
using test::Outcome;

// Wraps `content` in a chat completion with a single choice. Going through Json escapes quotes and
// line breaks in it. A `finish` of "length" stands for an answer cut off at the token limit.
CorrectionServer::Reply correctionReply(const std::string& content, const std::string& finish = "stop") {
    const Json body = {
        {"id", "chatcmpl-1"},
        {"choices",
         Json::array(
             {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finish}}})}};
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// Sends `json` as it stands, even when it does not parse. The status stays 200, so the client gets
// as far as reading the body.
CorrectionServer::Reply correctionJson(const std::string& json) {
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = json};
}

// The client sees this as a transport error, not as an HTTP status, and logs it as a lost
// connection.
const CorrectionServer::Reply correctionLost{.fault = CorrectionServer::Fault::closeWithoutReply};

// The logged waits vary; the lines are compared without them.
std::vector<LogLine> correctionLinesWithoutWaits(std::vector<LogLine> log) {
    // Only the matched part is replaced: "Server error 503. Retrying in 1.5 seconds..." keeps its
    // first sentence and loses just the number.
    static const std::regex wait(R"(Retrying in \d+\.\d seconds\.\.\.)");
    for (LogLine& line : log) line.message = std::regex_replace(line.message, wait, "Retrying in <wait> seconds...");
    return log;
}

// The expected prompts are spelled out here instead of being taken from the client, so a changed
// word on either side fails the comparison.
const std::string spellingPrompt =
    "Fix ONLY spelling mistakes.\n\nExamples:\n\"their\" \u2192 \"there\" (when appropriate)\n\"grammer\" \u2192 "
    "\"grammar\"\n\"definately\" \u2192 \"definitely\"\n\nDo NOT fix punctuation, capitalization, or phonetic "
    "errors. Keep everything else exactly as spoken.";
const std::string grammarPrompt =
    "Fix ONLY grammar, punctuation, and capitalization. Remove meaningless filler words (um, uh).\n\nDo NOT fix "
    "spelling mistakes or phonetic errors (keep \"sauna\" as \"sauna\", \"grammer\" as \"grammer\").\n\nMake it "
    "readable but keep the conversational tone.";
const std::string phoneticPrompt =
    "Fix ONLY phonetic errors where the speech recognition heard the wrong word.\n\nExamples:\n\"sauna "
    "correction\" \u2192 \"auto-correction\"\n\"for the phone\" \u2192 \"default\"\n\"ice cream\" \u2192 \"I "
    "scream\" (when contextually appropriate)\n\nDo NOT fix spelling, grammar, or punctuation. Return only the "
    "text with phonetic errors corrected.";
// With the three settings on, this separate text is sent; it is not put together from the items
// below.
const std::string allPrompt =
    "Fix voice transcription errors. Here are examples of what to fix:\n\n\"sauna correction\" \u2192 "
    "\"auto-correction\" (phonetic error)\n\"for the phone\" \u2192 \"default\" (phonetic error)\n\"their going\" "
    "\u2192 \"they're going\" (spelling)\n\"i think its good\" \u2192 \"I think it's good\" (capitalization & "
    "punctuation)\n\nRemove filler words (um, uh) but keep conversational markers (like, you know) when they add "
    "to the natural flow.\n\nReturn only the corrected text, preserving the speaker's conversational style.";
// The prompt for exactly two settings. The order of the items is fixed: phonetic before spelling,
// and both before grammar. Phonetic and spelling together give "Fix phonetic errors (...) and
// spelling mistakes in this voice transcription. ..."
std::string composedPrompt(const std::string& first, const std::string& second) {
    return "Fix " + first + " and " + second +
           " in this voice transcription. Keep the conversational style. Return only the corrected text.";
}
const std::string phoneticItem = "phonetic errors (words that sound similar but are wrong)";
const std::string spellingItem = "spelling mistakes";
const std::string grammarItem = "grammar, punctuation, capitalization, and remove filler words (um, uh)";

// Adds to the client fixture a client bound to a loopback server, control over the three
// correction settings, and a way to step the manual clock through back-offs while real network
// traffic runs on other threads.
class GroqTextCorrectionTest : public test::GroqClientTest {
protected:
    // The members of the base fixture are destroyed after this body, so blocks still waiting on
    // the main queue run while the home, preferences and flags exist.
    ~GroqTextCorrectionTest() override { platform::MainQueue::drain(); }

    // The service root is replaced whatever `options` says, so requests go to `server`. The key
    // and the keywords are filled in only where the test gave none.
    std::shared_ptr<GroqAPI> client(const CorrectionServer& server, GroqAPI::Options options = {}) {
        options.serviceRoot = server.url("");
        if (!options.apiKey) options.apiKey = test::groqKey('a');
        if (!options.keywords) options.keywords = std::vector<std::string>{};
        return makeClient(std::move(options));
    }

    // An empty value removes the key instead of writing false, so the client falls back on its own
    // default. Removal matters when one test runs several rows, since they share the same
    // preferences.
    void setCorrections(std::optional<bool> spelling, std::optional<bool> grammar, std::optional<bool> context) {
        const std::pair<const char*, std::optional<bool>> keys[] = {{GroqAPI::correctSpellingKey, spelling},
                                                                    {GroqAPI::correctGrammarKey, grammar},
                                                                    {GroqAPI::correctContextKey, context}};
        for (const auto& [key, value] : keys) {
            if (value)
                defaults_->set(key, *value);
            else
                defaults_->remove(key);
        }
    }

    /// Lets the correction run to its end, stepping the clock through each
    /// back-off; returns how many waits there were.
    std::size_t runCorrection(Outcome& outcome) {
        std::size_t waits = 0;
        for (;;) {
            // The reply comes in real time while the back-off waits on the manual clock, so this
            // polls for whichever shows first: an outcome or a scheduled wait. 6000 steps of 10 ms
            // bound it to about a minute.
            for (int i = 0; i < 6000 && !outcome.arrived() && scheduler_.pendingCount() == 0; ++i)
                std::this_thread::sleep_for(10ms);
            // Nothing pending and no outcome means the minute ran out; the caller's wait() then
            // reports the missing completion.
            if (outcome.arrived() || scheduler_.pendingCount() == 0) return waits;
            ++waits;
            // Small steps let the clock stop close to the moment the back-off fires, whatever its
            // length. The 60 s of manual time keep the loop finite if something stays scheduled.
            for (auto waited = 0ms; scheduler_.pendingCount() > 0 && waited < 60s; waited += 10ms)
                scheduler_.advance(10ms);
        }
    }
};

// Sends one correction for each of the eight on and off combinations, and one with nothing
// written, and compares the request that arrives. The row with nothing written expects the prompt
// of spelling and context on, grammar off: those are the defaults.
TEST_F(GroqTextCorrectionTest, EachChoiceOfSettingsSendsItsSystemPromptByteForByte) {
    // These sizes are in bytes, so an arrow counts three in UTF-8. They guard the expected texts
    // above against an accidental edit.
    EXPECT_EQ(spellingPrompt.size(), 232u);
    EXPECT_EQ(grammarPrompt.size(), 244u);
    EXPECT_EQ(phoneticPrompt.size(), 316u);
    EXPECT_EQ(allPrompt.size(), 484u);

    struct Row {
        std::optional<bool> spelling, grammar, context;  // nothing: never written
        std::optional<std::string> prompt;               // nothing: no request
    };
    const std::vector<Row> rows = {
        {false, false, false, std::nullopt},
        {true, false, false, spellingPrompt},
        {false, true, false, grammarPrompt},
        {false, false, true, phoneticPrompt},
        {true, true, false, composedPrompt(spellingItem, grammarItem)},
        {true, false, true, composedPrompt(phoneticItem, spellingItem)},
        {false, true, true, composedPrompt(phoneticItem, grammarItem)},
        {true, true, true, allPrompt},
        {std::nullopt, std::nullopt, std::nullopt, composedPrompt(phoneticItem, spellingItem)},
    };
    const std::string key = test::groqKey('p');
    // The quotes, the line break and the accented letter have to survive JSON encoding and come
    // back unchanged. The line break also gives the compactness check below something to catch.
    const std::string text = "their going to the sauna correction \"now\"\n\u00e9";
    for (const Row& row : rows) {
        auto shown = [](std::optional<bool> value) { return value ? (*value ? "on " : "off ") : "unset "; };
        SCOPED_TRACE(std::string(shown(row.spelling)) + shown(row.grammar) + shown(row.context));
        setCorrections(row.spelling, row.grammar, row.context);
        // A server and a client per row start the request count at zero.
        CorrectionServer server(correctionReply("Corrected."));
        auto groq = client(server, {.apiKey = key});
        Outcome outcome;
        groq->improveGrammar(text, 3, outcome.completion());
        const TranscriptionResult result = outcome.wait();
        ASSERT_TRUE(result.succeeded());
        EXPECT_EQ(outcome.calls(), 1);
        // With the settings off, the input is handed back inside the call. wait() does not pump
        // the main queue, so a completion on this very thread can only have run within
        // improveGrammar.
        if (!row.prompt) {
            EXPECT_TRUE(outcome.arrived()) << "completed before returning";
            EXPECT_EQ(outcome.thread(), std::this_thread::get_id());
            EXPECT_EQ(result.text(), text);
            EXPECT_EQ(server.requestCount(), 0u);
            continue;
        }
        EXPECT_EQ(result.text(), "Corrected.");
        ASSERT_EQ(server.requestCount(), 1u);
        const auto request = server.requests()[0];
        EXPECT_EQ(request.requestLine(), "POST /openai/v1/chat/completions HTTP/1.1");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        const Json body = Json::parse(request.body);
        // The seven fields are the ones checked below; the count catches an extra one.
        EXPECT_EQ(body.size(), 7u) << body.dump();
        EXPECT_EQ(body["messages"],
                  Json::array({{{"role", "system"}, {"content", *row.prompt}}, {{"role", "user"}, {"content", text}}}));
        EXPECT_EQ(body["model"], "meta-llama/llama-4-scout-17b-16e-instruct");
        EXPECT_EQ(body["temperature"], 0.1);
        // Comparing values alone would let 500.0 pass for 500, so the type is checked apart. The
        // same goes for top_p.
        EXPECT_TRUE(body["max_tokens"].is_number_integer());
        EXPECT_EQ(body["max_tokens"], 500);
        EXPECT_TRUE(body["top_p"].is_number_integer());
        EXPECT_EQ(body["top_p"], 1);
        EXPECT_EQ(body["stream"], false);
        // `stop` has to be sent as an explicit null. Its presence is asserted first because a
        // missing key must not be read from a const object.
        ASSERT_TRUE(body.contains("stop"));
        EXPECT_TRUE(body["stop"].is_null());
        // The line break in the text is escaped inside its JSON string, so a raw one could only
        // come from indented output.
        EXPECT_EQ(request.body.find('\n'), std::string::npos) << "serialised compactly";
    }
}

// Runs one correction per row to its end and compares the text, the requests, the waits, the
// failure count and the log. Whatever the server does, the result is a success: either the
// corrected text or the input itself.
TEST_F(GroqTextCorrectionTest, EveryReplyEndsWithExactlyOneTextAndItsLogLines) {
    const std::string input = "i think its good";
    const LogLine start{"INFO", "Starting text correction for text of length: 16"};
    // The settings are not written in this test, so these are the defaults. The line is logged
    // again with each attempt, which is why the longer rows repeat it.
    const LogLine settings{"INFO", "Correction settings - Spelling: true, Grammar: false, Context: true"};
    // `attempt` counts tries after a failure. Turning to another key does not raise it, so the row
    // with a second key logs attempt 1/3 twice.
    auto sending = [](int attempt, int of) {
        return LogLine{"INFO", "Sending grammar improvement request to Groq API (attempt " + std::to_string(attempt) +
                                   "/" + std::to_string(of) + ")"};
    };
    auto success = [](int length) {
        return LogLine{"INFO",
                       "Grammar improvement successful. Received improved text of length: " + std::to_string(length)};
    };
    const LogLine lostLine{"ERROR", "Error during API request: The network connection was lost."};
    const LogLine retrying{"WARN", "Retrying in <wait> seconds..."};
    const LogLine http503{"ERROR", "HTTP error in grammar improvement: 503"};
    const LogLine http429{"ERROR", "HTTP error in grammar improvement: 429"};
    const LogLine limited{"WARN", "Rate limit exceeded for API key in grammar improvement: gsk_****"};
    // A limit met by a correction is booked under this model's name, although the request itself
    // names another model.
    const LogLine marked{"WARN", "Marked API key gsk_**** as rate limited for model whisper-large-v3-turbo"};
    // The two full stops are expected: the error's description ends with one and the log line adds
    // its own.
    const std::string unreadable =
        "Error parsing API response: Groq returned a response Sayloom could not read.. "
        "Falling back to original text.";

    // `waits` counts the back-offs that runCorrection stepped through, and `failuresAfter` is the
    // client's count of consecutive failures at the end. With `keys` 2, a second key comes from
    // the environment. An empty `keysUsed` leaves the keys unchecked.
    struct Row {
        const char* what;
        std::vector<CorrectionServer::Reply> replies;
        int maxRetries;
        int keys;
        std::string text;
        std::size_t requests;
        std::size_t waits;
        int failuresAfter;
        std::vector<LogLine> log;  // after the start line
        std::vector<char> keysUsed = {};
    };
    // An unusable 200 and a 404 end the correction at once and leave the failure count at 0. A 503
    // or a lost connection is tried again up to `maxRetries`, so three attempts have two waits
    // between them. Three 503s leave the count at 2, three lost connections at 3. A 429 turns to
    // another key without a wait and is not counted. Where a row lists one reply for three
    // requests, that reply serves them all.
    const std::vector<Row> rows = {
        {"content with white space kept",
         {correctionReply("  I think it's good.\n\n")},
         3,
         1,
         "  I think it's good.\n\n",
         1,
         0,
         0,
         {settings, sending(1, 3), success(22)}},
        {"empty choices",
         {correctionJson(R"({"choices":[]})")},
         3,
         1,
         input,
         1,
         0,
         0,
         {settings, sending(1, 3), {"ERROR", unreadable}}},
        {"null content",
         {correctionJson(R"({"choices":[{"message":{"role":"assistant","content":null}}]})")},
         3,
         1,
         input,
         1,
         0,
         0,
         {settings, sending(1, 3), {"ERROR", unreadable}}},
        {"cut off at the token limit",
         {correctionReply("I think it's", "length")},
         3,
         1,
         input,
         1,
         0,
         0,
         {settings, sending(1, 3), {"ERROR", unreadable}}},
        {"not JSON",
         {correctionJson("<html>busy</html>")},
         3,
         1,
         input,
         1,
         0,
         0,
         {settings,
          sending(1, 3),
          {"ERROR",
           "Error parsing API response: The data couldn't be read because it isn't in the correct format.. "
           "Falling back to original text."}}},
        {"zero bytes",
         {{.status = 200}},
         3,
         1,
         input,
         1,
         0,
         0,
         {settings, sending(1, 3), {"ERROR", "No data received from API. Falling back to original text."}}},
        {"503 three times",
         {{.status = 503}},
         3,
         1,
         input,
         3,
         2,
         2,
         {settings,
          sending(1, 3),
          http503,
          {"WARN", "Server error 503. Retrying in <wait> seconds..."},
          settings,
          sending(2, 3),
          http503,
          {"WARN", "Server error 503. Retrying in <wait> seconds..."},
          settings,
          sending(3, 3),
          http503,
          {"ERROR", "API error: 503. Falling back to original text."}}},
        {"transport errors three times",
         {correctionLost},
         3,
         1,
         input,
         3,
         2,
         3,
         {settings,
          sending(1, 3),
          lostLine,
          retrying,
          settings,
          sending(2, 3),
          lostLine,
          retrying,
          settings,
          sending(3, 3),
          lostLine,
          {"ERROR", "Max retries reached. Giving up on grammar improvement."}}},
        {"maxRetries 1 and a transport error",
         {correctionLost},
         1,
         1,
         input,
         1,
         0,
         1,
         {settings, sending(1, 1), lostLine, {"ERROR", "Max retries reached. Giving up on grammar improvement."}}},
        {"a 404",
         {{.status = 404}},
         3,
         1,
         input,
         1,
         0,
         0,
         {settings,
          sending(1, 3),
          {"ERROR", "HTTP error in grammar improvement: 404"},
          {"ERROR", "API error: 404. Falling back to original text."}}},
        {"429 with a second key",
         {{.status = 429}, correctionReply("I think it's good.")},
         3,
         2,
         "I think it's good.",
         2,
         0,
         0,
         {settings,
          sending(1, 3),
          http429,
          limited,
          marked,
          {"INFO", "Rotated to API key: gsk_**** for model whisper-large-v3-turbo (index 1)"},
          {"INFO", "Retrying grammar improvement with different API key"},
          settings,
          sending(1, 3),
          success(18)},
         {'k', 'a'}},
        {"429 and no other key",
         {{.status = 429}},
         3,
         1,
         input,
         1,
         0,
         0,
         {settings,
          sending(1, 3),
          http429,
          limited,
          marked,
          {"WARN", "All API keys are rate limited for grammar improvement. Falling back to original text."}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CorrectionServer server(CorrectionServer::inOrder(row.replies));
        // This key comes second when the environment gives one too: the pool starts with the
        // primary variable, so the requests carry 'k' and then 'a'.
        GroqAPI::Options options{.apiKey = test::groqKey('a')};
        if (row.keys == 2)
            options.environment = platform::EnvironmentMap{{GroqAPI::primaryKeyVariable, test::groqKey('k')}};
        auto groq = client(server, std::move(options));
        // Taken after the client is made, so the lines logged while its keys are gathered stay out
        // of the comparison.
        const auto mark = logMark();
        Outcome outcome;
        groq->improveGrammar(input, row.maxRetries, outcome.completion());
        // Has to come before wait(), which does not move the manual clock: a correction in its
        // back-off would otherwise hang until the limit.
        EXPECT_EQ(runCorrection(outcome), row.waits);
        const TranscriptionResult result = outcome.wait();
        ASSERT_TRUE(result.succeeded());
        EXPECT_EQ(result.text(), row.text);
        EXPECT_EQ(outcome.calls(), 1);
        // The fixture made the test's thread the main one, so this also shows that the completion
        // did not run on the calling thread.
        EXPECT_FALSE(outcome.onMainThread());
        EXPECT_EQ(server.requestCount(), row.requests);
        EXPECT_EQ(groq->consecutiveFailures(), row.failuresAfter);

        std::vector<LogLine> log = correctionLinesWithoutWaits(logSince(mark));
        // Stops here on an empty log, because front() and begin() below need a line.
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), start);
        // The start line is the same in each row and was checked just above, so the rows leave it
        // out.
        log.erase(log.begin());
        EXPECT_EQ(log, row.log);
        // The request count is asserted first, since the loop indexes requests by the position of
        // the expected keys.
        if (!row.keysUsed.empty()) {
            ASSERT_EQ(server.requestCount(), row.keysUsed.size());
            for (std::size_t i = 0; i < row.keysUsed.size(); ++i)
                EXPECT_EQ(server.requests()[i].header("Authorization"), "Bearer " + test::groqKey(row.keysUsed[i]));
        }
    }
}

// Covers the cases that end without a request: the settings off, the only key limited, and the
// circuit breaker open. The completion then runs on the caller's thread, before improveGrammar
// returns.
TEST_F(GroqTextCorrectionTest, WithoutARequestTheInputComesBackBeforeTheCallReturns) {
    struct Row {
        const char* what;
        bool allOff;
        bool keyLimited;
        bool breakerOpen;
        std::vector<LogLine> log;
    };
    const LogLine start{"INFO", "Starting text correction for text of length: 5"};
    const LogLine noKey{"ERROR", "No available API keys for grammar improvement (all rate limited)"};
    // The second row fixes an order: the key is looked for before the settings decide that there
    // is nothing to do, so a missing key is logged even with the settings off.
    const std::vector<Row> rows = {
        {"all settings off", true, false, false, {start}},
        {"all settings off and no usable key", true, true, false, {start, noKey}},
        {"no usable key", false, true, false, {start, noKey}},
        {"the breaker open",
         false,
         false,
         true,
         {start, {"WARN", "Circuit breaker is OPEN - skipping grammar improvement"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Either everything is off, or spelling and context are on, as they are by default.
        setCorrections(!row.allOff, false, !row.allOff);
        CorrectionServer server(correctionReply("changed"));
        auto groq = client(server);
        // The fixture's empty environment leaves one key in the pool, so limiting it leaves none.
        // Corrections look up their limits under the fallback model.
        if (row.keyLimited) groq->markKeyAsRateLimited(groq->availableKeys()[0], GroqAPI::fallbackModel);
        // That many failures in a row, with no success between them, open the breaker.
        if (row.breakerOpen)
            for (int i = 0; i < GroqAPI::maxConsecutiveFailures; ++i) groq->recordFailure();
        const auto mark = logMark();
        Outcome outcome;
        groq->improveGrammar("as is", 3, outcome.completion());
        // Checked before wait() is called, so an outcome that came later would fail here.
        ASSERT_TRUE(outcome.arrived());
        EXPECT_EQ(outcome.thread(), std::this_thread::get_id());
        EXPECT_EQ(outcome.wait().text(), "as is");
        EXPECT_EQ(outcome.calls(), 1);
        EXPECT_EQ(server.requestCount(), 0u);
        std::vector<LogLine> log = logSince(mark);
        // Limiting the key logs a line of its own. It belongs to the setup of the row and is
        // dropped should it fall after the mark.
        std::erase_if(log, [](const LogLine& line) { return line.message.starts_with("Marked API key"); });
        EXPECT_EQ(log, row.log);
    }
}

// Reads the history from the moment the completion runs, once with the history flag and once
// without it.
TEST_F(GroqTextCorrectionTest, ACorrectionIsRecordedBeforeTheCallerHearsOfItAndOnlyWithTheHistoryFlag) {
    for (bool historyFlag : {true, false}) {
        SCOPED_TRACE(historyFlag);
        // Each run has its own preferences file, history-1.json or history-0.json, so the second
        // does not start with what the first one stored there.
        platform::UserDefaults historyDefaults("history",
                                               home_.path() / ("history-" + std::to_string(historyFlag) + ".json"));
        auto store = TranscriptionHistoryStore::create({.userDefaults = historyDefaults,
                                                        .appSupportDirectory = home_.path() / "support",
                                                        .scheduler = scheduler_});
        defaults_->set(FeatureFlags::adminModeKey, true);
        // The run without history still lists a feature, so it is the missing name that turns
        // recording off and not an empty list.
        defaults_->set(FeatureFlags::userDefaultsKey,
                       Json(historyFlag ? std::vector<std::string>{"transcriptionHistory"}
                                        : std::vector<std::string>{"offlineQueue"}));
        // Made after the preferences are written, and declared before the client, which gets a
        // pointer to it and is destroyed first.
        FeatureFlags flags(*defaults_, home_.environment());
        CorrectionServer server(correctionReply(" Better. "));
        auto groq = client(server, {.apiKey = test::groqKey('h'), .featureFlags = &flags, .historyStore = store.get()});
        // Stays empty until the block below has run; an empty list, in contrast, means that it ran
        // and found no entries.
        std::optional<std::vector<TranscriptionEntry>> seen;
        // The completion does not run on the main thread, so it queues the reading there. The
        // block sees the entry only if recording was done or queued before the caller was told.
        groq->improveGrammar("better", 3, [&](TranscriptionResult) {
            platform::MainQueue::shared().async([&] { seen = store->entries(); });
        });
        // Pumps the main queue on this thread; without that, neither the recording nor the block
        // above would run.
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return seen.has_value(); }, 60s));
        if (!historyFlag) {
            EXPECT_TRUE(seen->empty());
            continue;
        }
        ASSERT_EQ(seen->size(), 1u);
        const TranscriptionEntry& entry = seen->front();
        // The text is stored as it was received, with its outer spaces.
        EXPECT_EQ(entry.text, " Better. ");
        EXPECT_EQ(entry.status, TranscriptionStatus::success);
        EXPECT_FALSE(entry.queuedWhileOffline);
        EXPECT_EQ(entry.service, "Groq");
        EXPECT_EQ(entry.model, "LLaMA (Grammar)");
        // Only the first four characters of the key reach the history.
        EXPECT_EQ(entry.apiKeyPrefix, "gsk_");
        // A correction works on text, so its entry names no recording.
        EXPECT_EQ(entry.audioFilePath, std::nullopt);
        EXPECT_EQ(entry.reprocessedFromID, std::nullopt);
    }
}

// One call leads to two requests, a transcription and then a correction of its text, but to a
// single completion that carries the corrected text.
TEST_F(GroqTextCorrectionTest, ATranscriptAskedToBeImprovedComesBackCorrected) {
    const auto recording = home_.path() / "tmp" / "recording.m4a";
    test::writeFile(recording, "audio bytes");
    // One server plays both services and tells them apart by the end of the path.
    CorrectionServer server([](const CorrectionServer::Request& request) {
        if (request.target.ends_with("/audio/transcriptions")) return correctionJson(R"({"text":"their going"})");
        return correctionReply("They're going.");
    });
    auto groq = client(server);
    Outcome outcome;
    groq->transcribe(recording, {.improveGrammar = true}, outcome.completion());
    EXPECT_EQ(outcome.wait().text(), "They're going.");
    ASSERT_EQ(server.requestCount(), 2u);
    // The message at index 1 is the user's, after the system prompt; it has to hold the raw
    // transcript.
    EXPECT_EQ(Json::parse(server.requests()[1].body)["messages"][1]["content"], "their going");
    EXPECT_EQ(outcome.calls(), 1);
}

// A correction service that never answers: the transcript comes as it was
// once the correction's own time is up, long before the route's limit, and
// the correction was sent once.
TEST_F(GroqTextCorrectionTest, AStalledCorrectionGivesBackTheTranscriptAsItWasAfterOneRequest) {
    const auto recording = home_.path() / "tmp" / "recording.m4a";
    test::writeFile(recording, "audio bytes");
    CorrectionServer server([](const CorrectionServer::Request& request) {
        if (request.target.ends_with("/audio/transcriptions")) return correctionJson(R"({"text":"their going"})");
        return CorrectionServer::Reply{.fault = CorrectionServer::Fault::stall};
    });
    auto groq = client(server);
    const std::size_t mark = logMark();
    Outcome outcome;
    groq->transcribe(recording, {.improveGrammar = true, .maxRetries = 3}, outcome.completion());
    // Nothing has moved the manual clock, so the limit that ends the stalled correction runs in
    // real time, well within the minute that wait() allows.
    const TranscriptionResult result = outcome.wait();
    ASSERT_TRUE(result.succeeded()) << result.errorDescription();
    EXPECT_EQ(result.text(), "their going");
    EXPECT_EQ(outcome.calls(), 1);
    // No second attempt follows, even once every back-off would have passed.
    scheduler_.advance(std::chrono::minutes(5));
    EXPECT_EQ(server.requestCount(), 2u) << "one transcription, one correction";
    // Two requests mean two connections. The second closes only if the client gives up the stalled
    // request instead of leaving it open.
    EXPECT_TRUE(server.waitForClosedConnections(2, 20s)) << "the stalled correction's connection is closed";
    const auto log = logSince(mark);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        LogLine{"WARN",
                                "Grammar improvement did not finish within 10 seconds. Falling back to "
                                "original text."}),
              log.end());
}

// The caller may drop its client during a back-off: the waiting correction keeps the client alive,
// finishes, and then releases it.
TEST_F(GroqTextCorrectionTest, ACorrectionOutlivesItsOwnersHold) {
    // The lost connection puts the correction into a back-off, and the second reply ends it.
    CorrectionServer server(CorrectionServer::inOrder({correctionLost, correctionReply("kept")}));
    auto groq = client(server);
    // Watches the client's lifetime without prolonging it.
    std::weak_ptr<GroqAPI> weak = groq;
    Outcome outcome;
    groq->improveGrammar("kept?", 3, outcome.completion());
    // Waits until the back-off is scheduled, so that the owner lets go between two attempts and
    // not during the first.
    for (int i = 0; i < 6000 && scheduler_.pendingCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    groq.reset();
    EXPECT_FALSE(weak.expired()) << "the waiting correction holds the client";
    // Enough manual time to pass the first back-off and send the second attempt.
    scheduler_.advance(3s);
    EXPECT_EQ(outcome.wait().text(), "kept");
    // The last hold may be released on another thread shortly after the completion has run, so the
    // check polls instead of looking once.
    for (int i = 0; i < 6000 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired()) << "and lets go of it once done";
}

// MARK: The cache of chunk corrections

class GroqChunkCorrectionTest : public GroqTextCorrectionTest {
protected:
    /// Corrects `chunk` and returns the text with whether it came before the call returned.
    std::pair<std::string, bool> correctChunk(GroqAPI& groq, const std::string& chunk) {
        Outcome outcome;
        groq.progressiveAutoCorrect("the whole text so far", chunk, outcome.completion());
        // Read before wait(), which would hide the difference. The thread is compared too, because
        // a quick reply could arrive from another thread before this line.
        const bool atOnce = outcome.arrived() && outcome.thread() == std::this_thread::get_id();
        const TranscriptionResult result = outcome.wait();
        EXPECT_TRUE(result.succeeded());
        EXPECT_EQ(outcome.calls(), 1);
        return {result.text(), atOnce};
    }
};

// Follows one chunk through a miss, a hit, a near match and a cleared cache. The request count
// tells which answers came from the server.
TEST_F(GroqChunkCorrectionTest, AChunkSeenBeforeIsAnsweredFromTheCacheUntilItIsCleared) {
    // The brackets mark a text that went through the server, and their content shows which chunk
    // was sent.
    CorrectionServer server([](const CorrectionServer::Request& request) {
        const std::string chunk = Json::parse(request.body)["messages"][1]["content"];
        return correctionReply("[" + chunk + "]");
    });
    auto groq = client(server);
    auto mark = logMark();
    EXPECT_EQ(correctChunk(*groq, "hello there").first, "[hello there]");
    EXPECT_EQ(server.requestCount(), 1u);
    // Only the first line is compared, because the lines of the correction itself follow it on a
    // miss. "hello there" has 11 characters.
    EXPECT_EQ(logSince(mark).front(),
              (LogLine{"INFO", "Progressive auto-correction - Full text: 21 chars, New chunk: 11 chars"}));

    mark = logMark();
    EXPECT_EQ(correctChunk(*groq, "hello there"), std::make_pair(std::string("[hello there]"), true));
    EXPECT_EQ(server.requestCount(), 1u);
    // On a hit the whole log is compared: two lines and no start of a correction.
    EXPECT_EQ(logSince(mark), (std::vector<LogLine>{
                                  {"INFO", "Progressive auto-correction - Full text: 21 chars, New chunk: 11 chars"},
                                  {"INFO", "Using cached correction for chunk"},
                              }));

    // A trailing space makes another chunk.
    EXPECT_EQ(correctChunk(*groq, "hello there ").first, "[hello there ]");
    // The cache matches the exact text, so the untrimmed chunk costs a second request and takes a
    // second entry.
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(groq->correctionCacheCount(), 2u);

    mark = logMark();
    groq->clearCorrectionCache();
    EXPECT_EQ(logSince(mark), (std::vector<LogLine>{{"INFO", "Cleared correction cache"}}));
    EXPECT_EQ(groq->correctionCacheCount(), 0u);
    // The same chunk goes to the server again, which shows that clearing dropped the stored texts
    // and not just the count.
    EXPECT_EQ(correctChunk(*groq, "hello there").first, "[hello there]");
    EXPECT_EQ(server.requestCount(), 3u);
}

// A fallback is cached like a correction, so a chunk that was refused once is not sent again while
// its entry lasts.
TEST_F(GroqChunkCorrectionTest, AChunkWhoseCorrectionFellBackIsKeptAsItself) {
    // The second reply would change the text; it is there to show up if the chunk were sent twice.
    CorrectionServer server(CorrectionServer::inOrder({{.status = 401}, correctionReply("changed")}));
    auto groq = client(server);
    EXPECT_EQ(correctChunk(*groq, "um so yes").first, "um so yes");
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(correctChunk(*groq, "um so yes"), std::make_pair(std::string("um so yes"), true));
    EXPECT_EQ(server.requestCount(), 1u);
}

// Fills the cache one entry past its limit. Which entry gives way is left open; the test fixes
// only the size.
TEST_F(GroqChunkCorrectionTest, TheCacheHoldsAtMostAHundredChunks) {
    CorrectionServer server(correctionReply("fixed"));
    auto groq = client(server);
    // Runs from 0 to 100, so 101 different chunks make 101 requests, and the last one forces an
    // entry out.
    for (int i = 0; i <= 100; ++i) correctChunk(*groq, "chunk " + std::to_string(i));
    EXPECT_EQ(server.requestCount(), 101u);
    EXPECT_EQ(groq->correctionCacheCount(), GroqAPI::maxCacheSize);
    // The newest is answered from the cache unless it was the one let go.
    const auto [text, atOnce] = correctChunk(*groq, "chunk 100");
    EXPECT_EQ(text, "fixed");
    // A hit leaves the count at 101, while a chunk that was let go costs request 102.
    EXPECT_EQ(server.requestCount(), atOnce ? 101u : 102u);
    // Holds in both cases: a chunk fetched again has to push out another one.
    EXPECT_EQ(groq->correctionCacheCount(), GroqAPI::maxCacheSize);
}

}  // namespace
}  // namespace sayloom
