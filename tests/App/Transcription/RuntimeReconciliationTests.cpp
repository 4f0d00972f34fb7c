// Which local runtimes the orchestrator keeps for each configuration, that the
// configuration observer is registered once whatever the number of starts,
// and what a start without a sound server leaves.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Local/OnDeviceWhisperTranscriber.hpp"
#include "Local/ProgressiveLocalTranscriber.hpp"
#include "Media/AudioCapture.hpp"
#include "PipelineHarness.hpp"
#include "Settings/SettingsConstants.hpp"
#include "Settings/SettingsStore.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::PipelineHarness;

/// Two engines: the seed's whisper engine and a transducer one.
constexpr const char* reconcileCatalogue = R"({
  "version": 1,
  "defaultEngine": "whisper-large-v3-turbo",
  "engines": [
    {"id": "whisper-large-v3-turbo", "name": "Whisper Large v3 Turbo",
     "repo": "mlx-community/whisper-large-v3-turbo", "runtime": "whisper",
     "packages": ["mlx-whisper==0.4.3"], "minimumPython": "3.9"},
    {"id": "parakeet-small", "name": "Parakeet Small", "repo": "mlx-community/parakeet-small",
     "runtime": "parakeet", "packages": ["parakeet-mlx==0.3.0"], "minimumPython": "3.10"}
  ]
})";

// One row: the settings to write, then what the orchestrator should hold. The rows run on the same
// orchestrator, so `rebuilt` depends on what the row before left behind; moving or inserting a row
// can change the right value for the next.
struct ReconcileStep {
    std::string name;
    std::string method;
    std::string mode;
    bool localFallback;
    std::string engine = "whisper-large-v3-turbo";
    // What should follow.
    std::optional<std::string> mlxEngine;
    // The full model name, not the short one that is stored: the test stores "base" and expects
    // "openai_whisper-base".
    std::optional<std::string> onDeviceVariant;
    /// The MLX runtime was built afresh by this step.
    bool rebuilt = false;
    // When empty, the wording is not checked, but the number of ready lines still is.
    std::string readyLine = {};
};

TEST(RuntimeReconciliationTest, EachConfigurationKeepsTheRuntimesItNeedsAndReleasesTheRest) {
    const std::string mlx(TranscriptionMethod::mlxWhisper), onDevice(TranscriptionMethod::onDeviceWhisper),
        relvane(TranscriptionMethod::relvane);
    const std::string adaptive(FallbackMode::adaptiveDualMode), cloudOnly(FallbackMode::cloudOnly),
        localOnly(FallbackMode::localOnly);
    const std::string whisperReady =
        "LocalMLXTranscriber ready (engine=whisper-large-v3-turbo runtime=whisper "
        "repo=mlx-community/whisper-large-v3-turbo)";
    const std::string parakeetReady =
        "LocalMLXTranscriber ready (engine=parakeet-small runtime=parakeet repo=mlx-community/parakeet-small)";
    const std::string whisper = "whisper-large-v3-turbo", parakeet = "parakeet-small";
    // The third row builds parakeet and the fourth releases it, so the fifth must build it again
    // although the engine setting is the same in all three. The rows after it separate the mode
    // from the switch: adaptive with the switch off keeps nothing, Local Only keeps the stand-by
    // with the switch off, and an empty mode with the switch on keeps it too.
    const std::vector<ReconcileStep> steps = {
        {"the MLX method builds the runtime", mlx, adaptive, true, whisper, whisper, std::nullopt, true, whisperReady},
        {"the same settings again keep it", mlx, adaptive, true, whisper, whisper, std::nullopt, false},
        {"another engine rebuilds it", mlx, adaptive, true, parakeet, parakeet, std::nullopt, true, parakeetReady},
        {"the on-device method releases it", onDevice, localOnly, true, parakeet, std::nullopt, "openai_whisper-base"},
        {"a cloud method with a local stand-by", relvane, adaptive, true, parakeet, parakeet, std::nullopt, true,
         parakeetReady},
        {"Cloud Only releases both", relvane, cloudOnly, true, parakeet, std::nullopt, std::nullopt},
        {"adaptive without the local fallback", relvane, adaptive, false, parakeet, std::nullopt, std::nullopt},
        {"Local Only wants the stand-by", relvane, localOnly, false, parakeet, parakeet, std::nullopt, true,
         parakeetReady},
        {"any other mode follows the switch", "Groq", "", true, parakeet, parakeet, std::nullopt, false},
        {"a local route never takes the on-device engine back", mlx, localOnly, false, parakeet, parakeet, std::nullopt,
         false},
    };
    PipelineHarness h;
    // Written before the reload, so that the catalogue knows parakeet-small when the rows select
    // it by its id.
    test::writeFile(h.support() / "local-engines.json", reconcileCatalogue);
    LocalEngineCatalog::reload();
    h.defaults().set(SettingsStore::onDeviceWhisperModelVariantKey, std::string("base"));
    auto& orchestrator = *h.orchestrator;
    // Holds a share in the last step's transcriber. Besides serving the comparison, this keeps the
    // old object alive, so a new one cannot be given the same address and pass for it.
    std::shared_ptr<ProgressiveLocalTranscriber> previous;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t readyBefore = h.log().count("LocalMLXTranscriber ready");
        // All four settings are in place before the explicit call, so the orchestrator sees a row
        // as a whole and not a mixture of two.
        h.settings().transcriptionMethod = step.method;
        h.settings().fallbackMode = step.mode;
        h.settings().enableLocalFallback = step.localFallback;
        h.settings().selectedLocalEngine = step.engine;
        orchestrator.setupHealthTracker();

        // The remembered id and the two pointers have to agree: a released runtime that left its
        // id behind would look as if it were still there, and an id without its runtime likewise.
        EXPECT_EQ(orchestrator.initializedLocalEngineID, step.mlxEngine);
        EXPECT_EQ(orchestrator.localTranscriber != nullptr, step.mlxEngine.has_value());
        EXPECT_EQ(orchestrator.progressiveTranscriber != nullptr, step.mlxEngine.has_value());
        EXPECT_EQ(orchestrator.initializedOnDeviceWhisperVariant, step.onDeviceVariant);
        EXPECT_EQ(orchestrator.onDeviceWhisperTranscriber != nullptr, step.onDeviceVariant.has_value());
        if (step.onDeviceVariant && orchestrator.onDeviceWhisperTranscriber) {
            EXPECT_EQ(orchestrator.onDeviceWhisperTranscriber->selectedVariant(), *step.onDeviceVariant);
        }
        // Compared just where a runtime is expected. In a releasing step the pointer goes from set
        // to null, which differs from the previous one without anything having been rebuilt.
        if (step.mlxEngine) {
            EXPECT_EQ(orchestrator.progressiveTranscriber != previous, step.rebuilt);
        }
        const auto log = h.log();
        // Counted relative to the start of the step because the steps share a log. An unchanged
        // count shows that a kept runtime was not quietly built a second time.
        EXPECT_EQ(log.count("LocalMLXTranscriber ready"), readyBefore + (step.rebuilt ? 1 : 0));
        if (!step.readyLine.empty()) {
            // At least once and not exactly once: the parakeet line is written by several steps.
            EXPECT_GE(log.count(step.readyLine, "INFO"), 1u);
        }
        // Off Apple silicon the worker never becomes ready: no take is fed to it.
        EXPECT_FALSE(orchestrator.shouldRunProgressively());
        previous = orchestrator.progressiveTranscriber;
    }
    // Building a runtime, the on-device one included, must not by itself begin a download.
    EXPECT_EQ(h.log().count("Downloading"), 0u);
}

TEST(RuntimeReconciliationTest, TheThresholdIsCopiedAtLeastOne) {
    PipelineHarness h;
    // Values from 1 up are copied as they are; 0 and -3 are raised to 1. The setting is a 64-bit
    // integer while the tracker's value is compared as an int.
    for (const auto& [stored, expected] : std::vector<std::pair<std::int64_t, int>>{{5, 5}, {1, 1}, {0, 1}, {-3, 1}}) {
        h.settings().dualModeRecoveryThreshold = stored;
        h.orchestrator->setupHealthTracker();
        EXPECT_EQ(h.orchestrator->healthTracker.recoveryThreshold, expected) << stored;
    }
}

/// Where nobody serves sound: every access request is refused.
std::shared_ptr<platform::AudioCaptureSystem> reconcileSilentSystem(test::TempHome& home) {
    // Points the sound client at a socket path in the temporary home that does not exist. The
    // variable is set before the system is made, and the connect timeout of two seconds bounds
    // each attempt.
    home.setEnv("PULSE_SERVER", "unix:" + (home.path() / "no-such-socket").string());
    platform::AudioCaptureClientInfo info;
    info.connectTimeout = std::chrono::seconds(2);
    return platform::AudioCaptureSystem::make(info);
}

// Traces the number of observers through a side effect, as registrations cannot be counted
// directly from here.
TEST(RecordingStartTest, TwoStartsObserveTheConfigurationOnceAndWithoutASoundServerNothingIsRecorded) {
    // A home of its own for the sound settings, declared before the harness so that it is still
    // there while the harness is torn down.
    test::TempHome serverless;
    PipelineHarness h({.captureSystem = reconcileSilentSystem(serverless)});
    // This pair needs no local runtime, so the transcriber found further down can be put down to
    // the observer's work.
    h.settings().transcriptionMethod = std::string(TranscriptionMethod::relvane);
    h.settings().fallbackMode = std::string(FallbackMode::cloudOnly);

    h.orchestrator->start();
    // The refusal is awaited before the second observer is added, so that the first start's
    // registration comes ahead of it.
    ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return h.microphoneDenials == 1; }));
    // An observer between the two starts' registrations would see a second
    // one run after it: it changes the threshold the second would copy.
    auto between =
        h.center.addObserver(SettingsStore::transcriptionConfigurationChanged, &platform::MainQueue::shared(),
                             [&](const platform::Notification&) { h.settings().dualModeRecoveryThreshold = 9; });
    h.orchestrator->start();
    ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return h.microphoneDenials == 2; }));
    EXPECT_EQ(h.orchestrator->audioRecorder, nullptr);

    // With a single registration the first observer copies 4 and the one in between then stores 9.
    // Had the second start registered again, its observer would run last and copy 9 into the
    // tracker.
    h.settings().dualModeRecoveryThreshold = 4;
    h.settings().enableLocalFallback = false;  // posts the configuration change
    platform::MainQueue::drain();
    EXPECT_EQ(h.orchestrator->healthTracker.recoveryThreshold, 4);
    // Proves that the observer in between did run; without that, the 4 above would say nothing
    // about a second registration.
    EXPECT_EQ(h.settings().dualModeRecoveryThreshold.get(), 9);

    // The observer reconciles the runtimes: Local Only wants the stand-by.
    h.settings().fallbackMode = std::string(FallbackMode::localOnly);
    // The change is delivered through the main queue, so nothing has been reconciled until it is
    // drained.
    platform::MainQueue::drain();
    EXPECT_NE(h.orchestrator->progressiveTranscriber, nullptr);

    // Presses record nothing and leave the badge alone.
    h.orchestrator->toggleRecording();
    // Two presses, so that both turns of the toggle are tried; the short run after them gives any
    // delayed work a chance to show itself.
    h.orchestrator->toggleRecording();
    platform::MainQueue::runFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(h.badges.empty());
    const auto log = h.log();
    EXPECT_EQ(log.count("Microphone access denied", "INFO"), 2u);
    EXPECT_EQ(log.count("Microphone access granted"), 0u);
    EXPECT_EQ(log.count("Recording started successfully"), 0u);
    // Still the two refusals of the two starts: a press does not report another one.
    EXPECT_EQ(h.microphoneDenials, 2);

    // Once the orchestrator is gone, the configuration reaches nobody.
    h.orchestrator.reset();
    // Another change is posted and delivered after the orchestrator is destroyed. An observer that
    // outlived it would be called in this drain and touch freed memory.
    h.settings().fallbackMode = std::string(FallbackMode::cloudOnly);
    platform::MainQueue::drain();
}

}  // namespace
}  // namespace sayloom
