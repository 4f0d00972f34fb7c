/*
 * Feeds a finished transcript to a TranscriptionOrchestrator and checks where the text ends up: in
 * the focused window, on the clipboard, in the history and in the callbacks. Each row builds its
 * own home, settings, history store and orchestrator, while the shared test display serves them
 * all. The window is opened before the transcript is handed over, because the outcome depends on
 * what has the focus. After that the test pumps Qt's events, reads the results and moves a manual
 * scheduler forward to see the success badge disappear.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/GroqAPI.hpp"
#include "DesktopTestSession.hpp"
#include "DetachedSettingsStore.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "MemorySecretStore.hpp"
#include "PeerRequirement.hpp"
#include "Security/Keychain.hpp"
#include "Settings/FeatureFlags.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"

namespace sayloom {
namespace {

struct DeliveryRow {
    std::string name;
    test::TextWindowOptions window;
    // The defaults describe the plain case, in which the text is corrected once and stored once; a
    // row names only what differs.
    bool skipReplacementsInTerminals = false;
    bool autoInsert = true;
    // Starts a second X display without XTEST for the row and names it in the application's
    // environment. The text window and the clipboard check stay on the shared display.
    bool untrustedDisplay = false;
    // What should follow.
    std::optional<std::string> pasted;  // nothing: the window receives no paste
    std::string clipboard;
    std::vector<std::string> callbacks = {};
    std::size_t corrections = 1;
    std::size_t historyEntries = 1;
};

// The success path end to end: the real guard, clipboard and trust check on
// a private X display, with settings that hold one rule ("teh" → "the"),
// admin mode with the history flag, and a correction stand-in that counts
// requests and gives the text back.
TEST(DictationDeliveryTest, TheTranscriptArrivesWhereTheDesktopLetsIt) {
    auto* display = test::desktopTestDisplay();
    if (!display) SAYLOOM_PEER_MISSING() << test::desktopTestFailure();
    const test::EventPump pump = [] { test::pumpQtEvents(); };
    // Two rows keep "teh" for different reasons. The password prompt skips everything: no rule, no
    // correction request, no history entry. The terminal kept out of the rules skips only the
    // replacement, so it still counts one correction and one entry.
    const std::vector<DeliveryRow> rows = {
        {.name = "the focused field", .window = {}, .pasted = "I saw the cat", .clipboard = "I saw the cat"},
        {.name = "a password prompt",
         .window = {.grabKeyboard = true},
         .pasted = std::nullopt,
         .clipboard = "I saw teh cat",
         .callbacks = {"secure input blocked paste"},
         .corrections = 0,
         .historyEntries = 0},
        {.name = "a terminal kept out of the rules",
         .window = {.windowClass = "kitty", .terminal = true},
         .skipReplacementsInTerminals = true,
         .pasted = "I saw teh cat",
         .clipboard = "I saw teh cat"},
        {.name = "a terminal with the rules",
         .window = {.windowClass = "kitty", .terminal = true},
         .pasted = "I saw the cat",
         .clipboard = "I saw the cat"},
        {.name = "autoInsert off",
         .window = {},
         .autoInsert = false,
         .pasted = std::nullopt,
         .clipboard = "I saw the cat"},
        {.name = "a display without XTEST",
         .window = {},
         .untrustedDisplay = true,
         .pasted = std::nullopt,
         .clipboard = "I saw the cat",
         .callbacks = {"accessibility missing"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempHome home;
        home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
        // Declared outside the branch so that the second display keeps running until the end of
        // the row.
        std::unique_ptr<test::XvfbDisplay> untrusted;
        platform::EnvironmentMap overrides{{"SAYLOOM_ADMIN", "true"}};
        if (row.untrustedDisplay) {
            untrusted = std::make_unique<test::XvfbDisplay>(test::XvfbOptions{.withXTest = false});
            ASSERT_TRUE(untrusted->running()) << untrusted->failure();
            overrides["DISPLAY"] = untrusted->name();
        }
        const auto environment = home.environment(overrides);
        AppEnvironment::install(environment);
        platform::UserDefaults defaults(platform::UserDefaults::applicationDomain, platform::Paths::from(environment));
        // Written before FeatureFlags is built on the same defaults. Without the flag the rows
        // that expect one history entry could not be told from those that expect none.
        defaults.set(FeatureFlags::userDefaultsKey, platform::Json::array({"transcriptionHistory"}));
        FeatureFlags flags(defaults, environment);
        // Time moves only when the test advances it, so the badge cannot expire while the window
        // is still waiting for its text.
        platform::ManualScheduler scheduler;
        auto history = TranscriptionHistoryStore::create(
            {.userDefaults = defaults, .appSupportDirectory = home.path() / "support", .scheduler = scheduler});
        // Keeps secrets in memory, so the test does not touch the desktop's own keyring.
        Keychain keychain(std::make_shared<test::MemorySecretStore>());
        platform::NotificationCenter center;
        auto settings = test::makeDetachedSettingsStore(defaults, keychain, environment, center);
        settings->replacements = std::vector<Replacement>{
            {.id = platform::Uuid::random(), .match = "teh", .replacement = "the", .provenance = std::nullopt}};
        settings->skipReplacementsInTerminals = row.skipReplacementsInTerminals;
        settings->autoInsert = row.autoInsert;

        // The callbacks below hold references to these three, so they are declared before the
        // orchestrator and outlive it.
        std::size_t corrections = 0;
        std::vector<std::string> callbacks;
        std::vector<StatusBadgeState> badges;
        auto orchestrator = TranscriptionOrchestrator::make(
            settings,
            {.scheduler = &scheduler,
             .featureFlags = &flags,
             .historyStore = history.get(),
             .grammarCorrection = [&](const std::string& text, int, AudioTranscriptionAPI::Completion completion) {
                 ++corrections;
                 // Completes at once with the text unchanged, so any difference between transcript
                 // and result comes from the replacement rule alone.
                 completion(TranscriptionResult::success(text));
             }});
        // The service root is on the loopback interface, so even an unexpected request would stay
        // on this machine.
        orchestrator->groqAPI = GroqAPI::make({.apiKey = "gsk_" + std::string(52, 'k'),
                                               .serviceRoot = "http://127.0.0.1:9",
                                               .environment = environment,
                                               .scheduler = &scheduler,
                                               .featureFlags = &flags,
                                               .userDefaults = &defaults,
                                               .historyStore = history.get()});
        orchestrator->onBadgeStateChanged = [&](StatusBadgeState state) { badges.push_back(state); };
        orchestrator->onAccessibilityPermissionMissing = [&] { callbacks.push_back("accessibility missing"); };
        orchestrator->onSecureInputBlockedPaste = [&] { callbacks.push_back("secure input blocked paste"); };

        test::TextWindow window(*display, row.window);
        ASSERT_EQ(window.failure(), "");
        // Enters after the transcription step, with the transcript and the provider's name, so no
        // audio or network reply is needed.
        orchestrator->handleSuccessfulTranscription("I saw teh cat", "Groq");
        test::pumpQtEvents();

        if (row.pasted) {
            EXPECT_TRUE(window.waitForText(*row.pasted, std::chrono::seconds(10), pump)) << window.text();
        } else {
            // Keys arrive in order: a paste sent before this key would be in
            // the field by the time the key is.
            ASSERT_TRUE(display->runTool("xdotool", {"type", "z"}, pump));
            EXPECT_TRUE(window.waitForText("z", std::chrono::seconds(10), pump)) << window.text();
        }
        EXPECT_EQ(display->clipboardText(pump), row.clipboard);
        // Compares the whole list, so an unexpected callback fails a row just as a missing one
        // does.
        EXPECT_EQ(callbacks, row.callbacks);
        EXPECT_EQ(corrections, row.corrections);
        EXPECT_EQ(history->entries().size(), row.historyEntries);
        // Jumps to the moment the success badge is due to go, without any real waiting.
        scheduler.advance(TranscriptionOrchestrator::successBadgeDuration);
        // The change may still need a turn of Qt's loop to arrive. The limit of 100 rounds lets a
        // missing second badge fail the comparison below instead of hanging the test.
        for (int i = 0; i < 100 && badges.size() < 2; ++i) test::pumpQtEvents();
        // Holds for every row: the badge reports success even where the text was only copied.
        EXPECT_EQ(badges, (std::vector<StatusBadgeState>{StatusBadgeState::success, StatusBadgeState::none}));
        // Drops the orchestrator while the window, the stores and the captured variables are all
        // still alive.
        orchestrator.reset();
    }
}

}  // namespace
}  // namespace sayloom
