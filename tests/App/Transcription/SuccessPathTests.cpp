/*
 * Feeds finished transcripts to the orchestrator and checks what follows: copy and paste calls,
 * callbacks, history entries, log lines and status badges. The harness builds the orchestrator on
 * temporary stores and a hand-moved clock, with lambdas that note what reaches the clipboard, the
 * trust check and the correction. A test changes settings if it needs to, hands over a text,
 * drains the main queue, then advances the clock to see the badge reset two seconds later. One
 * test checks only the log line for a progressive completion, which needs no harness.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/GroqAPI.hpp"
#include "DetachedSettingsStore.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "LogLines.hpp"
#include "MemorySecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/FeatureFlags.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/ClipboardManager.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"

namespace sayloom {
namespace {

// The rows below show what the two flags decide. With the first false the replacement rules are
// skipped, so "teh" stays. With the second also false the text is neither corrected, pasted nor
// recorded, only copied. The last value is the reason that the log names.
const InputContextPolicy successPathAllowed{true, true, std::nullopt};
const InputContextPolicy successPathSecure{false, false, InputContextSkipReason::secureInputActive};
const InputContextPolicy successPathTerminal{false, true, InputContextSkipReason::terminalAppExcluded};

// Everything one success-path run works with: settings with one rule
// ("teh" → "the"), admin mode with the history flag (or not), time that
// moves only when told, a recording clipboard and a correction stand-in
// that answers "<text> (corrected)", or holds its answer back.
class SuccessPathHarness {
public:
    // The order matters: the environment is installed before the defaults derive their paths from
    // it, the history flag is written before FeatureFlags is built over those defaults, and the
    // orchestrator comes last because it is given pointers to the other members.
    SuccessPathHarness(bool admin, InputContextPolicy policy, bool trusted) : policy_(policy), trusted_(trusted) {
        platform::MainQueue::adoptCurrentThread();
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        // Only the environment differs between admin and non-admin runs. The history flag is set
        // in both, so the row without admin mode shows that the flag alone records nothing.
        environment_ =
            home_.environment(admin ? platform::EnvironmentMap{{"SAYLOOM_ADMIN", "true"}} : platform::EnvironmentMap{});
        AppEnvironment::install(environment_);
        defaults_ = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                             platform::Paths::from(environment_));
        defaults_->set(FeatureFlags::userDefaultsKey, platform::Json::array({"transcriptionHistory"}));
        flags_ = std::make_unique<FeatureFlags>(*defaults_, environment_);
        history_ = TranscriptionHistoryStore::create(
            {.userDefaults = *defaults_, .appSupportDirectory = support(), .scheduler = scheduler_});
        settings_ = test::makeDetachedSettingsStore(*defaults_, keychain_, environment_, center_);
        settings_->replacements = std::vector<Replacement>{
            {.id = platform::Uuid::random(), .match = "teh", .replacement = "the", .provenance = std::nullopt}};
        // Copy and paste write to the same list, so a comparison with {"copy ...", "paste"} also
        // checks that the text is on the clipboard before the paste is sent.
        clipboard_ = std::make_unique<ClipboardManager>(
            [] { return false; }, [this](const std::string& text) { clipboardCalls.push_back("copy " + text); },
            [this] { clipboardCalls.push_back("paste"); });
        makeOrchestrator();
    }

    // Members are destroyed in reverse order of declaration, which would leave the orchestrator
    // until last, after the clipboard, history and flags it has raw pointers to. Resetting it here
    // lets go of it while they still exist.
    ~SuccessPathHarness() { orchestrator.reset(); }

    // Several lambdas capture `this`, and the options carry raw pointers to members, so the
    // harness has to outlive the orchestrator and stay at one address. Its unique_ptr members and
    // its own destructor already rule out copying and moving.
    void makeOrchestrator() {
        orchestrator = TranscriptionOrchestrator::make(
            settings_, {.scheduler = &scheduler_,
                        .featureFlags = flags_.get(),
                        .historyStore = history_.get(),
                        .inputContextPolicy = [this](bool) { return policy_; },
                        .clipboard = clipboard_.get(),
                        .accessibilityCheck =
                            [this] {
                                // The count lets a test tell "trust was refused" from "trust was
                                // never asked", which the clipboard calls alone can't show when
                                // the text is only copied.
                                ++accessibilityChecks;
                                return trusted_;
                            },
                        .grammarCorrection =
                            [this](const std::string& text, int, AudioTranscriptionAPI::Completion completion) {
                                // The text is noted before any answer is given, so a held
                                // correction still counts as requested.
                                corrections.push_back(text);
                                // The closure keeps its own copies of the completion and the text,
                                // because both must still be there when a test answers after this
                                // call has returned.
                                pendingCorrection = [completion, text] {
                                    completion(TranscriptionResult::success(text + " (corrected)"));
                                };
                                // Without a hold the answer arrives inside the request itself. The
                                // exchange empties the member before the call, so the harness
                                // doesn't keep the completion, or anything it captured, once it
                                // has run.
                                if (!holdCorrections) std::exchange(pendingCorrection, {})();
                            }});
        // The client has to exist for a correction to be asked for, although the text then goes to
        // the lambda above. The row "no hosted client" resets it and gets the original text with
        // no request.
        orchestrator->groqAPI = GroqAPI::make({.apiKey = "gsk_" + std::string(52, 'k'),
                                               .serviceRoot = "http://127.0.0.1:9",
                                               .environment = environment_,
                                               .scheduler = &scheduler_,
                                               .featureFlags = flags_.get(),
                                               .userDefaults = defaults_.get(),
                                               .historyStore = history_.get()});
        // States are appended without merging repeats, so two resets in a row show up as two
        // `none` entries.
        orchestrator->onBadgeStateChanged = [this](StatusBadgeState state) { badges.push_back(state); };
        orchestrator->onAccessibilityPermissionMissing = [this] { callbacks.push_back("accessibility missing"); };
        orchestrator->onSecureInputBlockedPaste = [this] { callbacks.push_back("secure input blocked paste"); };
    }

    std::filesystem::path support() const { return home_.path() / "support"; }
    SettingsStore& settings() { return *settings_; }
    const TranscriptionHistoryStore& history() const { return *history_; }
    test::LogLines log() const { return test::LogLines(support()); }
    // Moving the clock comes first and draining second, so main-queue work posted by a timer that
    // has just come due is finished before the caller looks at the results.
    void advance(std::chrono::seconds by) {
        scheduler_.advance(by);
        platform::MainQueue::drain();
    }

    std::shared_ptr<TranscriptionOrchestrator> orchestrator;
    std::vector<StatusBadgeState> badges;
    std::vector<std::string> clipboardCalls;
    std::vector<std::string> callbacks;
    std::vector<std::string> corrections;
    int accessibilityChecks = 0;
    // Set it before handing over a transcript: the flag is read when the correction is requested,
    // not when it is answered.
    bool holdCorrections = false;
    // Holds one unanswered correction at a time; a second request under a hold would replace the
    // first.
    std::function<void()> pendingCorrection;

private:
    InputContextPolicy policy_;
    bool trusted_;
    // The temporary home is declared ahead of the stores that work inside it, so it is destroyed
    // after them. The same goes for the scheduler and the history store that was created with it.
    test::TempHome home_;
    platform::EnvironmentMap environment_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    Keychain keychain_{std::make_shared<test::MemorySecretStore>()};
    platform::NotificationCenter center_;
    platform::ManualScheduler scheduler_;
    std::unique_ptr<FeatureFlags> flags_;
    std::shared_ptr<TranscriptionHistoryStore> history_;
    std::shared_ptr<SettingsStore> settings_;
    std::unique_ptr<ClipboardManager> clipboard_;
};

// The defaults describe the ordinary run: input allowed, admin mode on, trust granted, one
// correction requested and the text delivered. A row names only what departs from that. Designated
// initialisers must follow the order of declaration, so a new field has to be placed where the
// rows can name it in turn.
struct SuccessPathRow {
    std::string name;
    std::string text;
    InputContextPolicy policy = successPathAllowed;
    std::function<void(SuccessPathHarness&)> setUp = {};
    bool admin = true;
    bool trusted = true;
    // What should follow.
    std::vector<std::string> clipboardCalls;
    std::vector<std::string> callbacks = {};
    // Counts requests for a correction, not changes to the text.
    std::size_t corrections = 1;
    std::vector<std::string> history = {};
    // Each of these must appear exactly once, so a step that runs twice fails the row as surely as
    // one that doesn't run.
    std::vector<std::string> logged = {};
    std::vector<std::string> notLogged = {};
    bool delivered = true;  // success badge, then none after two seconds
};

using SuccessBadge = StatusBadgeState;
// At 120 characters it is well past the fifty that the log shows, while the clipboard and the
// history must still get all of it.
const std::string successPathLong(120, 'x');

TEST(SuccessPathTest, EachTranscriptEndsAsItsSettingsAndTheGuardSay) {
    const std::vector<SuccessPathRow> rows = {
        {.name = "pasted with the rule and the correction",
         .text = "I saw teh cat",
         .clipboardCalls = {"copy I saw the cat (corrected)", "paste"},
         .history = {"I saw the cat (corrected)"},
         .logged = {"Applied text replacements to transcription",
                    "Applying grammar corrections to text: 'I saw the cat...'", "Grammar correction successful",
                    "Auto-inserting transcription"}},
        {.name = "a hallucinated ending only",
         .text = "Thank you for watching.",
         .clipboardCalls = {},
         .corrections = 0,
         .delivered = false},
        {.name = "whitespace only", .text = " \n\t ", .clipboardCalls = {}, .corrections = 0, .delivered = false},
        {.name = "secure input: copied, not corrected, not recorded",
         .text = "my teh password",
         .policy = successPathSecure,
         .clipboardCalls = {"copy my teh password"},
         .callbacks = {"secure input blocked paste"},
         .corrections = 0,
         .history = {},
         .logged = {"Skipped replacements due to input context guard: secureInputActive"},
         .notLogged = {"Applied text replacements", "Applying grammar corrections"}},
        {.name = "an excluded terminal: no rules, but corrected and pasted",
         .text = "git teh log",
         .policy = successPathTerminal,
         .clipboardCalls = {"copy git teh log (corrected)", "paste"},
         .history = {"git teh log (corrected)"},
         .logged = {"Skipped replacements due to input context guard: terminalAppExcluded"}},
        {.name = "rules that match nothing",
         .text = "nothing to replace",
         .clipboardCalls = {"copy nothing to replace (corrected)", "paste"},
         .history = {"nothing to replace (corrected)"},
         .notLogged = {"Applied text replacements"}},
        {.name = "two characters are too short to correct",
         .text = "Hi",
         .clipboardCalls = {"copy Hi", "paste"},
         .corrections = 0,
         .history = {"Hi"},
         .logged = {"Text too short for grammar correction (2 chars), using original"}},
        {.name = "no hosted client",
         .text = "no client here",
         .setUp = [](SuccessPathHarness& h) { h.orchestrator->groqAPI.reset(); },
         .clipboardCalls = {"copy no client here", "paste"},
         .corrections = 0,
         .history = {"no client here"},
         .logged = {"No API configured for grammar correction, using original text"}},
        {.name = "a long text shows its first fifty characters",
         .text = successPathLong,
         .clipboardCalls = {"copy " + successPathLong + " (corrected)", "paste"},
         .history = {successPathLong + " (corrected)"},
         .logged = {"Applying grammar corrections to text: '" + std::string(50, 'x') + "...'"}},
        {.name = "every correction off",
         .text = "leave me be",
         .setUp =
             [](SuccessPathHarness& h) {
                 h.settings().correctSpelling = false;
                 h.settings().correctGrammar = false;
                 h.settings().correctContext = false;
                 // Turned on to show that it asks for no correction by itself: with the other
                 // three off, the text goes through unchanged.
                 h.settings().improveGrammar = true;
             },
         .clipboardCalls = {"copy leave me be", "paste"},
         .corrections = 0,
         .history = {"leave me be"},
         .logged = {"No corrections enabled, using original text"}},
        {.name = "autoInsert off: copied, trust not asked",
         .text = "copy only please",
         .setUp = [](SuccessPathHarness& h) { h.settings().autoInsert = false; },
         .clipboardCalls = {"copy copy only please (corrected)"},
         .history = {"copy only please (corrected)"},
         .logged = {"autoInsert is off; transcription copied to clipboard, not pasted"}},
        {.name = "no trust: copied and the shell is told",
         .text = "untrusted text",
         .trusted = false,
         .clipboardCalls = {"copy untrusted text (corrected)"},
         .callbacks = {"accessibility missing"},
         .history = {"untrusted text (corrected)"},
         .logged = {"Accessibility permissions not granted, prompting user"}},
        {.name = "admin mode off: no history",
         .text = "not recorded",
         .admin = false,
         .clipboardCalls = {"copy not recorded (corrected)", "paste"},
         .history = {}},
        {.name = "repetition removed last, after the correction",
         .text = "we need to go now we need to go now",
         .setUp =
             [](SuccessPathHarness& h) {
                 // With these two off no correction is requested, so no suffix gets between the
                 // text and the repetition step. The doubled "we need to go now" comes out once,
                 // with a full stop.
                 h.settings().correctSpelling = false;
                 h.settings().correctContext = false;
             },
         .clipboardCalls = {"copy we need to go now.", "paste"},
         .corrections = 0,
         .history = {"we need to go now."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new harness for each row starts with empty lists, history and log, which is why the
        // checks below can compare whole lists and exact counts.
        SuccessPathHarness h(row.admin, row.policy, row.trusted);
        // Runs after the orchestrator has been built, so these changes take effect only because
        // the settings and the client are consulted when the transcript is handled.
        if (row.setUp) row.setUp(h);

        h.orchestrator->handleSuccessfulTranscription(row.text, "Groq");
        platform::MainQueue::drain();

        EXPECT_EQ(h.clipboardCalls, row.clipboardCalls);
        EXPECT_EQ(h.callbacks, row.callbacks);
        EXPECT_EQ(h.corrections.size(), row.corrections);
        std::vector<std::string> recorded;
        for (const auto& entry : h.history().entries()) recorded.push_back(entry.text);
        EXPECT_EQ(recorded, row.history);
        // Calling front() on an empty list is undefined, so the service name is checked only where
        // an entry is expected.
        if (!row.history.empty()) {
            EXPECT_EQ(h.history().entries().front().service, "Groq");
        }
        // The condition groups as (two calls or not trusted) ? 1 : 0. Two calls mean copy and
        // paste, which need trust, and an untrusted row asked and was refused. A trusted row that
        // only copies, or does nothing, must not ask at all.
        EXPECT_EQ(h.accessibilityChecks, row.clipboardCalls.size() == 2 || !row.trusted ? 1 : 0);
        const auto log = h.log();
        for (const auto& line : row.logged) EXPECT_EQ(log.count(line), 1u) << line;
        for (const auto& line : row.notLogged) EXPECT_EQ(log.count(line), 0u) << line;

        if (row.delivered) {
            // The badge turns to success at once, is unchanged after one second and is cleared at
            // two. Checking at one second catches a reset that comes too early.
            EXPECT_EQ(h.badges, std::vector<SuccessBadge>{SuccessBadge::success});
            h.advance(std::chrono::seconds(1));
            EXPECT_EQ(h.badges, std::vector<SuccessBadge>{SuccessBadge::success});
            h.advance(std::chrono::seconds(1));
            EXPECT_EQ(h.badges, (std::vector<SuccessBadge>{SuccessBadge::success, SuccessBadge::none}));
        } else {
            // A dropped transcript goes straight to `none`, and the line saying that handling
            // began is the last one logged, so no later step wrote anything.
            EXPECT_EQ(h.badges, std::vector<SuccessBadge>{SuccessBadge::none});
            ASSERT_FALSE(log.lines().empty());
            EXPECT_NE(log.lines().back().find("Handling successful transcription"), std::string::npos);
            // Five seconds is well past the two-second reset; a reset scheduled by mistake would
            // add a second `none`.
            h.advance(std::chrono::seconds(5));
            EXPECT_EQ(h.badges, std::vector<SuccessBadge>{SuccessBadge::none});
        }
    }
}

// The count is of characters as a reader sees them. "cafe" with a combining accent is five code
// points but counts as 4, and the family emoji, three people joined by two joiners, counts as 1,
// which with " ok" makes 4. The wait is rounded to two decimals: 0.004 gives 0.00 and 1.235 gives
// 1.24.
TEST(SuccessPathTest, TheProgressiveLineCountsCharactersNotBytes) {
    struct Row {
        std::string text;
        double wait;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"hello", 0.004, "waitAfterStop=0.00s chars=5"},
        {"caf\u00e9", 1.235, "waitAfterStop=1.24s chars=4"},
        {"cafe\u0301", 0.5, "waitAfterStop=0.50s chars=4"},  // e with a combining accent
        {"\u65e5\u672c\u8a9e", 12.0, "waitAfterStop=12.00s chars=3"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467 ok", 0.0, "waitAfterStop=0.00s chars=4"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(progressiveCompletionLine(std::chrono::duration<double>(row.wait), row.text),
                  "Progressive local transcription complete " + row.expected)
            << row.text;
}

TEST(SuccessPathTest, AnOrchestratorReleasedDuringTheCorrectionDeliversNothing) {
    SuccessPathHarness h(true, successPathAllowed, true);
    h.holdCorrections = true;
    h.orchestrator->handleSuccessfulTranscription("a pending correction", "Groq");
    ASSERT_EQ(h.corrections.size(), 1u);
    // A weak pointer can watch the orchestrator without keeping it alive, so after the reset it
    // shows whether the held completion still owns it.
    std::weak_ptr<TranscriptionOrchestrator> watched = h.orchestrator;
    h.orchestrator.reset();
    EXPECT_TRUE(watched.expired()) << "the pending correction kept the orchestrator";

    // The answer arrives with the orchestrator gone. The completion still runs, as the log line
    // checked at the end shows, but there is nothing left to deliver to.
    h.pendingCorrection();
    platform::MainQueue::drain();
    // Three seconds would also bring out a late badge reset, not only an immediate delivery.
    h.advance(std::chrono::seconds(3));
    EXPECT_TRUE(h.badges.empty());
    EXPECT_TRUE(h.clipboardCalls.empty());
    EXPECT_TRUE(h.history().entries().empty());
    EXPECT_EQ(h.log().count("Grammar correction successful"), 1u);
}

// The resets are independent. Successes at 0 s and 1 s bring `none` at 2 s and again at 3 s, so
// the first transcript's reset clears the second one's badge after a single second.
TEST(SuccessPathTest, TwoTranscriptsEachScheduleTheirOwnReset) {
    SuccessPathHarness h(true, successPathAllowed, true);
    h.orchestrator->handleSuccessfulTranscription("first text here", "Groq");
    platform::MainQueue::drain();
    h.advance(std::chrono::seconds(1));
    h.orchestrator->handleSuccessfulTranscription("second text here", "Local MLX");
    platform::MainQueue::drain();
    h.advance(std::chrono::seconds(1));
    EXPECT_EQ(h.badges, (std::vector<SuccessBadge>{SuccessBadge::success, SuccessBadge::success, SuccessBadge::none}));
    h.advance(std::chrono::seconds(1));
    EXPECT_EQ(h.badges, (std::vector<SuccessBadge>{SuccessBadge::success, SuccessBadge::success, SuccessBadge::none,
                                                   SuccessBadge::none}));
    ASSERT_EQ(h.history().entries().size(), 2u);
    // The newest entry comes first, so the front one carries the second transcript's service.
    EXPECT_EQ(h.history().entries().front().service, "Local MLX");
}

}  // namespace
}  // namespace sayloom
