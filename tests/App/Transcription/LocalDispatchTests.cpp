// The orchestrator's local side on this machine, which has no Apple silicon:
// both engines are made on first use and kept, their refusals reach the
// caller unchanged on the main queue, and the on-device engine is given the
// user's vocabulary.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Dictionary/PersonalVocabulary.hpp"
#include "DispatchHarness.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Local/LocalMLXTranscriber.hpp"
#include "Local/MLXWhisperInstaller.hpp"
#include "Local/OnDeviceWhisperTranscriber.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::DispatchHarness;
using test::DispatchOutcome;

// Gives the index of the first line containing the text, or the line count when there is none. A
// missing text therefore sorts after every real line, which makes a "comes before" check on it
// fail.
std::size_t localDispatchLineIndex(const test::LogLines& log, const std::string& text) {
    for (std::size_t i = 0; i < log.lines().size(); ++i)
        if (log.lines()[i].find(text) != std::string::npos) return i;
    return log.lines().size();
}

// Runs the same take through one orchestrator in three contexts, so that creation on first use,
// reuse afterwards and the refusal can be seen in each.
TEST(LocalDispatchTest, TheMLXEngineIsMadeOnceForTheSelectedEngineAndItsRefusalArrivesUnchanged) {
    DispatchHarness h;
    // An id the catalogue does not know; the log check near the end shows which model is used in
    // its place.
    h.settings().selectedLocalEngine = "no-such-engine";
    auto orchestrator = h.make();
    const fs::path take = h.temporaryFolder() / "recording_5.m4a";
    test::writeFile(take, "a take");

    const std::vector<LocalMLXContext> contexts = {LocalMLXContext::rescueAfterTimeout, LocalMLXContext::dualModeRace,
                                                   LocalMLXContext::localOnly};
    // Holding the first engine keeps it alive, so a second one could not reuse its address and
    // pass the pointer comparison by accident.
    std::shared_ptr<LocalMLXTranscriber> first;
    for (const auto context : contexts) {
        SCOPED_TRACE(std::string(rawValue(context)));
        const auto start = std::chrono::steady_clock::now();
        DispatchOutcome outcome;
        orchestrator->processAudioWithLocalMLX(take, take, start, start, context, outcome.completion());
        // Checked before waiting for the outcome: the engine must already exist when the call
        // returns, not only once the completion has run.
        ASSERT_NE(orchestrator->localTranscriber, nullptr);
        if (!first) first = orchestrator->localTranscriber;
        EXPECT_EQ(orchestrator->localTranscriber, first) << "made again";

        const auto& result = outcome.wait();
        const auto* error = result.errorAs<MLXWhisperInstallerError>();
        ASSERT_NE(error, nullptr) << result.errorDescription();
        EXPECT_EQ(error->kind(), MLXWhisperInstallerError::Kind::unsupportedArchitecture);
        EXPECT_STREQ(error->what(), "Local transcription requires an Apple Silicon Mac. Choose Cloud instead.");
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.offMainThread);
        // Each context has its own start line, so an absolute count of one is enough although the
        // log grows over the three runs.
        EXPECT_EQ(
            h.log().count("LocalMLXTranscriber: starting " + std::string(rawValue(context)) + " transcription", "INFO"),
            1u);
    }
    // One processing badge per run and nothing else: a refusal goes to the completion without
    // setting a further badge here.
    EXPECT_EQ(h.badges, std::vector<StatusBadgeState>(3, StatusBadgeState::processing));

    const auto log = h.log();
    EXPECT_EQ(log.count("LocalMLXTranscriber lazily initialized", "INFO"), 1u);
    // Only the first context's line matters, because later runs find the engine already made. That
    // line is known to exist from the count in the loop, so the comparison cannot pass merely
    // because it is missing.
    EXPECT_LT(localDispatchLineIndex(log, "LocalMLXTranscriber lazily initialized"),
              localDispatchLineIndex(log, "LocalMLXTranscriber: starting rescueAfterTimeout transcription"));
    EXPECT_EQ(log.count("LocalMLXTranscriber initialized model=" + LocalEngineCatalog::engine(std::nullopt).repo), 1u)
        << "an unknown engine id takes the catalogue's default";
    // The finishing line is written for failed runs too; all three of these were refused.
    EXPECT_EQ(log.count("Local MLX finished in ", "INFO"), 3u);
}

// One engine serves three runs while the requested variant changes, and whether a run is refused
// depends on the clip: speech is refused, silence succeeds with empty text.
TEST(LocalDispatchTest, TheOnDeviceEngineRefusesSpeechHereAndSwitchesVariantsInPlace) {
    DispatchHarness h;
    auto orchestrator = h.make();
    const fs::path speech = h.spokenTake();
    const fs::path silence = h.temporaryFolder() / "silence.m4a";
    // Two seconds of digital silence, mono at 16 kHz and encoded as AAC, so the clip is a valid
    // audio file with nothing to transcribe.
    test::dispatchRun("/usr/bin/ffmpeg",
                      {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t",
                       "2", "-c:a", "aac", silence.string()},
                      h.environment());

    struct Run {
        fs::path clip;
        std::string variant;
        std::string resolved;
        bool refused;  // else an empty transcript
    };
    // An empty variant resolves to the large turbo model, a short name gains the "openai_whisper-"
    // prefix, and a full name stays as it is. The last two runs therefore resolve to the same
    // variant.
    const std::vector<Run> runs = {
        {speech, "", "openai_whisper-large-v3_turbo", true},
        {speech, "base", "openai_whisper-base", true},
        {silence, "openai_whisper-base", "openai_whisper-base", false},
    };
    std::shared_ptr<OnDeviceWhisperTranscriber> first;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.clip.filename().string() + " with '" + run.variant + "'");
        // The second and third runs write identical start lines, so counts are taken as
        // differences: after the third run the total is 2, less the 1 counted here.
        const auto before = h.log();
        const auto start = std::chrono::steady_clock::now();
        DispatchOutcome outcome;
        orchestrator->processAudioWithOnDeviceWhisper(run.clip, run.variant, start, LocalMLXContext::localOnly,
                                                      outcome.completion());
        ASSERT_NE(orchestrator->onDeviceWhisperTranscriber, nullptr);
        if (!first) first = orchestrator->onDeviceWhisperTranscriber;
        EXPECT_EQ(orchestrator->onDeviceWhisperTranscriber, first) << "made again";
        // Read before the outcome arrives: the engine's variant and the orchestrator's record of
        // it must both have changed by the time the call returns.
        EXPECT_EQ(orchestrator->onDeviceWhisperTranscriber->selectedVariant(), run.resolved);
        EXPECT_EQ(orchestrator->initializedOnDeviceWhisperVariant, run.resolved);

        const auto& result = outcome.wait();
        if (run.refused) {
            const auto* error = result.errorAs<OnDeviceWhisperTranscriberError>();
            ASSERT_NE(error, nullptr) << result.errorDescription();
            EXPECT_EQ(error->kind(), OnDeviceWhisperTranscriberError::Kind::unsupportedHardware);
        } else {
            // Success is asserted first, so that the text is read only from a result that has one.
            ASSERT_TRUE(result.succeeded()) << result.errorDescription();
            EXPECT_EQ(result.text(), "");
        }
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.offMainThread);
        const auto after = h.log();
        const std::string startLine =
            "OnDeviceWhisperTranscriber: starting localOnly transcription (variant=" + run.resolved + ")";
        EXPECT_EQ(after.count(startLine, "INFO") - before.count(startLine, "INFO"), 1u);
        EXPECT_EQ(after.count("OnDeviceWhisperTranscriber finished in ") -
                      before.count("OnDeviceWhisperTranscriber finished in "),
                  1u);
    }
    EXPECT_EQ(h.badges, std::vector<StatusBadgeState>(3, StatusBadgeState::processing));
}

TEST(LocalDispatchTest, TheVocabularyComesFromTheSettingsWhileTheOrchestratorLives) {
    DispatchHarness h;
    auto orchestrator = h.make();
    // Taken before the vocabulary is set, so the terms below show that the provider reads the
    // settings at each call rather than when it is made.
    const auto provider = orchestrator->keywordsProvider();
    // Commas and line breaks both separate terms, and the space after the comma is trimmed, giving
    // three terms in their written order.
    h.settings().vocabulary = "Sayloom, Tollivar\nRelvane";
    EXPECT_EQ(provider(), (std::vector<std::string>{"Sayloom", "Tollivar", "Relvane"}));

    // The provider may outlive the orchestrator. Once that is gone it falls back to the stored
    // defaults, and the different term written there shows which source answered. A space inside a
    // term does not split it.
    orchestrator.reset();
    platform::UserDefaults::standard().set(PersonalVocabulary::defaultsKey, "stored term");
    EXPECT_EQ(provider(), std::vector<std::string>{"stored term"});
}

}  // namespace
}  // namespace sayloom
