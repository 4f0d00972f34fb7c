// The hosted client's books: the key pool, the request window, the limit marks,
// the breaker and the jitter, on a manual clock, with the log lines they leave.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Cloud/GroqAPI.hpp"
#include "Cloud/GroqError.hpp"
#include "GroqTestSupport.hpp"
#include "Settings/SettingsConstants.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;
using test::groqKey;
using test::LogLine;

// A loopback address for tests that only look at the client's own state. The client appends
// /openai/v1 to it, as the expected base URLs show.
const std::string root = "http://127.0.0.1:9";
const std::string primary = "whisper-large-v3";
// Taken from the client, but the expected log line further down spells the model name out, so a
// new fallback model needs a change there as well.
const std::string fallback = GroqAPI::fallbackModel;

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Adds nothing of its own; it gives these tests a suite name, while the client factory, the manual
// clock, the preferences and the log helpers come from the base fixture.
class GroqBookkeepingTest : public test::GroqClientTest {};

// The pool is filled in a fixed order: primary variable, secondary variable, argument. Each
// candidate is judged by itself, needs the prefix "gsk_" and at least 32 characters, and is left
// out without a log line if it fails.
TEST_F(GroqBookkeepingTest, KeyPoolTakesTheVariablesThenTheArgumentWhenOfTheKeyForm) {
    const std::string k1 = groqKey('a'), k2 = groqKey('h'), k3 = groqKey('p');
    struct Row {
        const char* what;
        // An absent value leaves the variable unset, while an empty string sets it to nothing.
        // Neither may put a key into the pool.
        std::optional<std::string> first, second;
        std::string argument;
        std::vector<std::string> pool;   // empty: construction fails
        std::vector<std::string> added;  // the "Added … API key: " lines, in order
    };
    const std::string init = "GroqAPI initialized with ";
    // The two length rows separate ways of counting. "gsk_" plus 28 accented letters is 32
    // characters but 60 bytes. "gsk_" plus 27 letters with combining marks is 31 characters but 58
    // code points, so a count of code points would wrongly let it in. Equal keys are not merged:
    // the same key given twice fills two places.
    const std::vector<Row> rows = {
        {"all three, in pool order",
         k1,
         k2,
         k3,
         {k1, k2, k3},
         {"Added primary environment API key: gsk_****", "Added secondary environment API key: gsk_****",
          "Added preferences UI API key: gsk_****"}},
        {"only the second variable", std::nullopt, k2, "", {k2}, {"Added secondary environment API key: gsk_****"}},
        {"the same key twice takes two places",
         k1,
         std::nullopt,
         k1,
         {k1, k1},
         {"Added primary environment API key: gsk_****", "Added preferences UI API key: gsk_****"}},
        {"31 characters are too few",
         groqKey('a', 31),
         std::nullopt,
         groqKey('b', 32),
         {groqKey('b', 32)},
         {"Added preferences UI API key: gsk_****"}},
        {"characters, not bytes: 32 accented letters",
         "gsk_" + repeated("\u00e9", 28),
         std::nullopt,
         "",
         {"gsk_" + repeated("\u00e9", 28)},
         {"Added primary environment API key: gsk_****"}},
        {"characters, not code points: 31 with combining marks",
         "gsk_" + repeated("e\u0301", 27),
         std::nullopt,
         "",
         {},
         {}},
        {"wrong prefixes",
         "GSK_" + groqKey('a').substr(4),
         "gsk-" + groqKey('a').substr(4),
         "sk_" + groqKey('a').substr(3),
         {},
         {}},
        {"empty variables and argument", "", "", "", {}, {}},
        {"nothing at all", std::nullopt, std::nullopt, "", {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        platform::EnvironmentMap environment;
        if (row.first) environment[GroqAPI::primaryKeyVariable] = *row.first;
        if (row.second) environment[GroqAPI::secondaryKeyVariable] = *row.second;
        // Set before the client is built, because the lines under test are written during
        // construction.
        const auto mark = logMark();
        std::vector<LogLine> expected;
        for (const auto& line : row.added) expected.push_back({"INFO", line});
        // An empty pool makes construction throw, so there is no client to ask and the error
        // itself is examined.
        if (row.pool.empty()) {
            try {
                makeClient({.apiKey = row.argument, .serviceRoot = root, .environment = environment});
                ADD_FAILURE() << "a client without keys";
            } catch (const GroqError& error) {
                EXPECT_EQ(error.code(), GroqError::Code::missingAPIKey);
                EXPECT_STREQ(error.what(), "No Groq API key is configured.");
            }
        } else {
            auto client = makeClient({.apiKey = row.argument, .serviceRoot = root, .environment = environment});
            EXPECT_EQ(client->availableKeys(), row.pool);
            EXPECT_EQ(client->currentKeyIndex(), 0u);
            // The summary line comes after the lines for the single keys, and only when
            // construction succeeds.
            expected.push_back({"INFO", init + std::to_string(row.pool.size()) +
                                            " API key(s) and baseURL: http://127.0.0.1:9/openai/v1"});
        }
        // The whole list is compared, so an extra line for a rejected key would fail the row as
        // surely as a missing one.
        EXPECT_EQ(logSince(mark), expected);
    }
}

// The client never asks the keyring: the caller hands in the key it holds.
TEST_F(GroqBookkeepingTest, WithoutAnArgumentOnlyTheEnvironmentsKeysCount) {
    // Names no apiKey, so the pool can only come from the environment map given here.
    auto client = makeClient(
        {.serviceRoot = root, .environment = platform::EnvironmentMap{{GroqAPI::primaryKeyVariable, groqKey('a')}}});
    EXPECT_EQ(client->availableKeys(), (std::vector<std::string>{groqKey('a')}));
    EXPECT_EQ(client->baseURL(), "http://127.0.0.1:9/openai/v1");
}

TEST_F(GroqBookkeepingTest, DefaultServiceIsTheProvidersHost) {
    // Without a serviceRoot the client falls back to its built-in host, and the path /openai/v1 is
    // added in the same way as for a root that was passed in.
    auto client = makeClient({.apiKey = groqKey('a')});
    EXPECT_EQ(client->baseURL(), "https://api.groq.com/openai/v1");
}

// A key is left before it is used up: at 18 of 20 requests within a minute the client rotates.
// With a single key the rotation wraps round to the same key, so the request can still go out.
TEST_F(GroqBookkeepingTest, EighteenRequestsInAMinuteRotateAndASingleKeyComesBackToItself) {
    struct Row {
        const char* what;
        int keys;
        int requests;               // recorded on the current key, one second apart
        std::chrono::seconds then;  // the clock moves on before the key is asked for
        int counted;                // requests of the key within the last minute then
        std::size_t expectedIndex;
        std::vector<LogLine> expectedLog;
    };
    // Logged before the rotation line and with the key masked, so both keys look alike in the log
    // and only the index tells them apart.
    const LogLine approaching{"INFO", "Key gsk_**** approaching rate limit (18/20 requests)"};
    // In the last row the requests fall at seconds 0 to 17 and the clock then moves 43 s on to
    // second 60. The request from second 0 is 60 s old and drops out, which leaves 17, one below
    // the threshold, so nothing rotates.
    const std::vector<Row> rows = {
        {"17 requests stay on the key", 1, 17, 0s, 17, 0, {}},
        {"18 requests, one key: rotation wraps to index 0",
         1,
         18,
         0s,
         18,
         0,
         {approaching, {"INFO", "Rotated to API key: gsk_**** for model whisper-large-v3 (index 0)"}}},
        {"18 requests, two keys: the second key",
         2,
         18,
         0s,
         18,
         1,
         {approaching, {"INFO", "Rotated to API key: gsk_**** for model whisper-large-v3 (index 1)"}}},
        // The first request is then exactly 60 s old and no longer counts.
        {"the oldest request leaves the window", 2, 18, 43s, 17, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::optional<std::string> argument = groqKey('a');
        platform::EnvironmentMap environment;
        // The variable comes before the argument in the pool, so with two keys the one made from
        // 'q' has index 0 and the one made from 'a' has index 1.
        if (row.keys == 2) environment[GroqAPI::primaryKeyVariable] = groqKey('q');
        auto client = makeClient({.apiKey = argument, .serviceRoot = root, .environment = environment});
        const std::string current = client->availableKeys()[0];
        for (int i = 0; i < row.requests; ++i) {
            // The clock moves between requests but not after the last, so 18 requests span 17
            // seconds and the newest has age zero.
            if (i > 0) scheduler_.advance(1s);
            client->recordRequest(current);
        }
        scheduler_.advance(row.then);
        EXPECT_EQ(client->getRequestCount(current), row.counted);
        // Taken after the requests are recorded, so that just the lines written while choosing the
        // key are compared.
        const auto mark = logMark();
        auto key = client->getCurrentAPIKey(primary);
        // Fatal, because the next line reads the value of the optional.
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(*key, client->availableKeys()[row.expectedIndex]);
        EXPECT_EQ(client->currentKeyIndex(), row.expectedIndex);
        EXPECT_EQ(logSince(mark), row.expectedLog);
    }
}

// Requests are made at 0 s and 30 s. At 60 s the first has left the window and one remains; at 91
// s the second is 61 s old and none is left.
TEST_F(GroqBookkeepingTest, RequestTimesOlderThanTheWindowAreForgotten) {
    auto client = makeClient({.apiKey = groqKey('a'), .serviceRoot = root});
    const std::string key = client->availableKeys()[0];
    client->recordRequest(key);
    scheduler_.advance(30s);
    client->recordRequest(key);
    EXPECT_EQ(client->getRequestCount(key), 2);
    scheduler_.advance(30s);  // the first is exactly 60 s old
    // The count is already right here, before any cleanup has been called, so reading it takes the
    // age of the entries into account.
    EXPECT_EQ(client->getRequestCount(key), 1);
    scheduler_.advance(31s);
    client->cleanupRequestCounts();
    EXPECT_EQ(client->getRequestCount(key), 0);
    // A key that was never recorded has a count of zero; asking about it is not an error.
    EXPECT_EQ(client->getRequestCount("gsk_never_used"), 0);
}

// The choice runs in steps: the current key for the selected model, then another key for the same
// model, then the fallback model, and finally nothing. A mark belongs to one key and one model and
// stops counting after 60 s.
TEST_F(GroqBookkeepingTest, LimitMarksChooseTheKeyAndTheModel) {
    struct Mark {
        std::size_t key;
        std::string model;
        std::chrono::seconds age;
    };
    // One scenario: the marks are set with the ages given, then a single choice is made and
    // compared together with the index and the log.
    struct Row {
        const char* what;
        std::optional<std::string> selectedModel;  // nothing: the fallback model is the primary
        std::vector<Mark> marks;
        struct Choice {
            std::string model;
            std::size_t key;  // index in the pool
        };
        // Empty when the client is expected to find no usable pair of model and key.
        std::optional<Choice> expected;
        std::size_t expectedIndex;
        std::vector<LogLine> expectedLog;
    };
    // With both keys marked for the primary model, the fallback is used with key 0, and neither
    // the index moves nor a rotation is logged. If the selected model already is the fallback, no
    // second model is left to try, so the result is empty and no line is written.
    const std::vector<Row> rows = {
        {"no marks", primary, {}, Row::Choice{primary, 0}, 0, {}},
        {"current key marked 30 s ago: the other key",
         primary,
         {{0, primary, 30s}},
         Row::Choice{primary, 1},
         1,
         {{"INFO", "Rotated to API key: gsk_**** for model whisper-large-v3 (index 1)"}}},
        {"a mark exactly 60 s old no longer counts", primary, {{0, primary, 60s}}, Row::Choice{primary, 0}, 0, {}},
        {"a mark for another model does not count",
         primary,
         {{0, "distil-whisper", 1s}},
         Row::Choice{primary, 0},
         0,
         {}},
        {"both keys marked: the fallback model",
         primary,
         {{0, primary, 30s}, {1, primary, 10s}},
         Row::Choice{fallback, 0},
         0,
         {{"INFO", "Falling back to whisper-large-v3-turbo model due to rate limits on whisper-large-v3"}}},
        {"primary is the fallback and every key is marked",
         std::nullopt,
         {{0, fallback, 30s}, {1, fallback, 10s}},
         std::nullopt,
         0,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The preference is removed explicitly in the other case, since a model stored by an
        // earlier row would otherwise still be selected.
        if (row.selectedModel)
            defaults_->set(GroqAPI::selectedModelKey, *row.selectedModel);
        else
            defaults_->remove(GroqAPI::selectedModelKey);
        // Two keys: the one from the variable is index 0 and the argument is index 1, which is
        // what the key numbers in the marks refer to.
        auto client =
            makeClient({.apiKey = groqKey('a'),
                        .serviceRoot = root,
                        .environment = platform::EnvironmentMap{{GroqAPI::primaryKeyVariable, groqKey('q')}}});
        auto marks = row.marks;
        // The clock only moves forward, so the oldest mark has to be set first whatever order the
        // row lists them in.
        std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.age > b.age; });
        for (std::size_t i = 0; i < marks.size(); ++i) {
            client->markKeyAsRateLimited(client->availableKeys()[marks[i].key], marks[i].model);
            // Moves on by the gap to the next mark, and after the last one by its own age. Ages of
            // 30 s and 10 s give: mark, advance 20 s, mark, advance 10 s, so at the end both have
            // the age the row asks for.
            scheduler_.advance(marks[i].age - (i + 1 < marks.size() ? marks[i + 1].age : 0s));
        }
        // Marking a key writes a warning of its own, so the log is read only from this point on.
        const auto mark = logMark();
        auto choice = client->getBestAvailableModelAndKey();
        if (row.expected) {
            ASSERT_TRUE(choice.has_value());
            EXPECT_EQ(choice->model, row.expected->model);
            EXPECT_EQ(choice->key, client->availableKeys()[row.expected->key]);
        } else {
            EXPECT_FALSE(choice.has_value());
        }
        EXPECT_EQ(client->currentKeyIndex(), row.expectedIndex);
        EXPECT_EQ(logSince(mark), row.expectedLog);
    }
}

// Marks are made under the full key but logged under its masked form, so the secret part does not
// reach the log.
TEST_F(GroqBookkeepingTest, MarkingLogsTheMaskedKeyAndTheModel) {
    auto client = makeClient({.apiKey = groqKey('a'), .serviceRoot = root});
    const auto mark = logMark();
    client->markKeyAsRateLimited(client->availableKeys()[0], primary);
    EXPECT_EQ(logSince(mark),
              (std::vector<LogLine>{{"WARN", "Marked API key gsk_**** as rate limited for model whisper-large-v3"}}));
    // The single key is marked for this model, so rotation finds nothing, unlike the rotation for
    // a high request count, which may return to the same key.
    EXPECT_FALSE(client->rotateToNextAvailableKey(primary).has_value());
    // The same key is still offered for the other model, because marks are kept for each pair of
    // key and model.
    EXPECT_EQ(client->rotateToNextAvailableKey(fallback), client->availableKeys()[0]);
}

// The steps share one client and build on each other, so their order is part of the test and each
// expectation includes what came before.
TEST_F(GroqBookkeepingTest, BreakerOpensAtTheFifthFailureForSixtySecondsAfterTheLatest) {
    auto client = makeClient({.apiKey = groqKey('a'), .serviceRoot = root});
    struct Step {
        const char* what;
        // wait moves the clock by the step's duration; fail and succeed happen at the current time
        // and do not use it.
        enum { fail, succeed, wait } action;
        std::chrono::seconds by;
        bool open;
        int failures;
        std::vector<LogLine> log;
    };
    // Waiting and succeeding differ: after 60 s the breaker lets requests through but keeps its
    // count of 5, so one more failure opens it at once with 6. Only the success sets the count
    // back to 0, after which a failure is the first again. The 60 s run from the latest failure,
    // so the sixth starts a full new period.
    const std::vector<Step> steps = {
        {"1st", Step::fail, 0s, false, 1, {}},
        {"2nd", Step::fail, 0s, false, 2, {}},
        {"3rd", Step::fail, 0s, false, 3, {}},
        {"4th failure leaves it closed", Step::fail, 0s, false, 4, {}},
        {"5th failure opens it",
         Step::fail,
         0s,
         true,
         5,
         {{"ERROR", "Circuit breaker OPENED after 5 consecutive failures"}}},
        {"59 s later it is still open", Step::wait, 59s, true, 5, {}},
        {"60 s later requests go out", Step::wait, 1s, false, 5, {}},
        {"a sixth failure opens it again",
         Step::fail,
         0s,
         true,
         6,
         {{"ERROR", "Circuit breaker OPENED after 6 consecutive failures"}}},
        {"for another 59 s", Step::wait, 59s, true, 6, {}},
        {"and no longer", Step::wait, 1s, false, 6, {}},
        {"a success closes it", Step::succeed, 0s, false, 0, {}},
        {"and the count starts again", Step::fail, 0s, false, 1, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const auto mark = logMark();
        switch (step.action) {
            case Step::fail: client->recordFailure(); break;
            case Step::succeed: client->recordSuccess(); break;
            case Step::wait: scheduler_.advance(step.by); break;
        }
        EXPECT_EQ(client->isCircuitBreakerOpen(), step.open);
        EXPECT_EQ(client->consecutiveFailures(), step.failures);
        // Compared after the state has been read, so a line written by merely asking whether the
        // breaker is open would fail the step as well.
        EXPECT_EQ(logSince(mark), step.log);
    }
}

// The delay is spread by up to a tenth either way and then raised to 0.1 s if it falls below that.
TEST_F(GroqBookkeepingTest, JitterSpreadsByATenthAndNeverGoesBelowATenthOfASecond) {
    auto client = makeClient({.apiKey = groqKey('a'), .serviceRoot = root});
    struct Row {
        double delay, low, high;
    };
    // A delay of 8.0 may become 7.2 to 8.8. For 0.05 the spread would give 0.045 to 0.055, which
    // lies wholly below the floor, so each draw must be exactly 0.1; the same goes for 0.0.
    for (const Row& row : std::vector<Row>{{1.0, 0.9, 1.1}, {8.0, 7.2, 8.8}, {0.05, 0.1, 0.1}, {0.0, 0.1, 0.1}}) {
        SCOPED_TRACE(row.delay);
        // Starting values far outside the possible range, so the first draw replaces both.
        double least = 1e9, most = -1e9;
        for (int i = 0; i < 2000; ++i) {
            const double value = client->addJitter(std::chrono::duration<double>(row.delay)).count();
            least = std::min(least, value);
            most = std::max(most, value);
        }
        EXPECT_GE(least, row.low);
        EXPECT_LE(most, row.high);
        // The spread is used, not just allowed: 2000 draws come near both ends.
        if (row.high > row.low) {
            // For a delay of 1.0 the smallest draw must be under 0.91 and the largest over 1.09.
            // With 2000 even draws, missing the outer twentieth at either end is practically
            // impossible, so this does not fail by chance.
            EXPECT_LT(least, row.low + (row.high - row.low) * 0.05);
            EXPECT_GT(most, row.high - (row.high - row.low) * 0.05);
        }
    }
}

// The prompt holds whole terms from the start of the list, joined by ", ", up to 896 characters.
// The log line counts the full vocabulary, not just the terms that were sent.
TEST_F(GroqBookkeepingTest, VocabularyPromptTakesTheLeadingTermsThatFitAndCountsThemAll) {
    // 12 characters each (14 bytes), so ", " and a term add 14 characters: 64
    // terms make 894, a 65th would make 908 (counted in bytes, 56 would fit).
    std::vector<std::string> terms;
    // The numbers start at 10 so that the terms which matter here all have two digits and the same
    // length; the longer ones from 100 on lie far beyond the cut.
    for (int i = 0; i < 120; ++i) terms.push_back("W\u00f6rterb\u00fcch" + std::to_string(10 + i));
    std::string fitting;
    // 64 terms of 12 characters and 63 separators of 2 make 768 + 126 = 894, the longest whole
    // number of terms under the limit.
    for (int i = 0; i < 64; ++i) fitting += (i ? ", " : "") + terms[i];

    struct Row {
        const char* what;
        // When absent, the client takes its terms from the stored preference instead.
        std::optional<std::vector<std::string>> keywords;
        std::optional<std::string> stored;  // the "vocabulary" text in the preferences
        std::string expectedPart;           // without the boundary line
        std::vector<LogLine> expectedLog;
    };
    // The stored text is split at commas and line breaks, trimmed, and freed of empty and repeated
    // entries, which leaves 3 terms. A term of exactly 896 characters fits, and "b" is then left
    // out. At 897 the first term fails and the shorter one after it is not tried, so no part is
    // written.
    const std::vector<Row> rows = {
        {"896 characters at most",
         terms,
         std::nullopt,
         "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n" + fitting + "\r\n",
         {{"INFO", "Groq request carries 120 vocabulary keyword(s) as prompt"}}},
        {"stored vocabulary, read afresh",
         std::nullopt,
         "Sayloom, Tollivar\nlibcurl,  ,Sayloom",
         "Content-Disposition: form-data; name=\"prompt\"\r\n\r\nSayloom, Tollivar, libcurl\r\n",
         {{"INFO", "Groq request carries 3 vocabulary keyword(s) as prompt"}}},
        {"no vocabulary: no part, no line", std::nullopt, std::nullopt, "", {}},
        {"a single term of exactly 896 characters",
         std::vector<std::string>{repeated("\u00e9", 896), "b"},
         std::nullopt,
         "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n" + repeated("\u00e9", 896) + "\r\n",
         {{"INFO", "Groq request carries 2 vocabulary keyword(s) as prompt"}}},
        {"a first term that is too long gives no prompt",
         std::vector<std::string>{std::string(897, 'x'), "b"},
         std::nullopt,
         "",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Set or cleared for each row, so that the vocabulary of one row is not still there for
        // the next.
        if (row.stored)
            defaults_->set("vocabulary", *row.stored);
        else
            defaults_->remove("vocabulary");
        auto client = makeClient({.apiKey = groqKey('a'), .serviceRoot = root, .keywords = row.keywords});
        const auto mark = logMark();
        // Some text is already in the body, which shows that the part is appended and that a
        // request without a prompt leaves the body untouched.
        std::string body = "before";
        client->appendVocabularyPrompt(body, "B0UNDARY");
        // An empty expectation means that not even the boundary line may be added.
        EXPECT_EQ(body, row.expectedPart.empty() ? "before" : "before--B0UNDARY\r\n" + row.expectedPart);
        EXPECT_EQ(logSince(mark), row.expectedLog);
    }
}

// Several cases share a suggestion, so the four common ones are named once and a change of wording
// is made in one place.
TEST(GroqError, EveryCaseHasItsDescriptionAndSuggestion) {
    using C = GroqError::Code;
    const std::string connection = "Check your internet connection, then try the recording again.";
    const std::string wait = "Wait briefly and try again. If it continues, export diagnostics.";
    const std::string settings = "Open Settings and check your Groq API key.";
    const std::string another = "Wait a minute or configure another Groq API key, then try again.";
    struct Row {
        GroqError error;
        std::string description, suggestion;
    };
    // The status of a server error appears in its text, while the number of a network error does
    // not: -1001 is passed in, and only the message that comes with it is shown.
    const std::vector<Row> rows = {
        {GroqError::networkError(-1001, "The request timed out."), "Groq could not be reached: The request timed out.",
         connection},
        {GroqError::serverError(503), "Groq returned a server error (HTTP 503).", wait},
        {GroqError(C::missingAPIKey), "No Groq API key is configured.", settings},
        {GroqError(C::unauthorized), "Groq rejected the configured API key.", settings},
        {GroqError(C::invalidResponse), "Groq returned a response Sayloom could not read.",
         "Try again. If it continues, export diagnostics so the response can be traced."},
        {GroqError(C::circuitBreakerOpen), "Groq requests are paused after several consecutive failures.", wait},
        {GroqError(C::rateLimitExceeded), "The Groq API key has reached its rate limit.", another},
        {GroqError(C::allKeysRateLimited), "All configured Groq API keys have reached their rate limit.", another},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.description(), row.description);
        // what() has to carry the same text as description(), so a handler that knows only the one
        // loses nothing against the other.
        EXPECT_STREQ(row.error.what(), row.description.c_str());
        EXPECT_EQ(row.error.recoverySuggestion(), row.suggestion);
    }
}

}  // namespace
}  // namespace sayloom
