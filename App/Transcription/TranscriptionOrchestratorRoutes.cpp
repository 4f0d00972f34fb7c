/*
 * Turns the stored settings into the route a dictation takes, leaving the choice itself to the
 * free `resolvePrimaryRoute`. No route is kept here, so each call reads the settings afresh.
 */
#include "Base/ThreadChecks.hpp"
#include "Base/UserDefaults.hpp"
#include "Settings/SettingsStore.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"

namespace sayloom {

namespace {
// The key under which the settings store keeps the adapter's stored text.
constexpr const char* orchestratorLocalAdapterKey = "localEngineAdapter";
}  // namespace

TranscriptionRoute TranscriptionOrchestrator::resolvePrimaryRoute(std::string_view transcriptionMethod,
                                                                  std::optional<std::string_view> localAdapter,
                                                                  std::optional<std::string_view> variant) {
    // The `sayloom::` is needed: the bare name would find this member, which would call itself
    // without end.
    return sayloom::resolvePrimaryRoute(transcriptionMethod, localAdapter, variant);
}

TranscriptionRoute TranscriptionOrchestrator::currentPrimaryRoute() const {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto& defaults = dependencies_.userDefaults ? *dependencies_.userDefaults : platform::UserDefaults::standard();
    const auto adapter = defaults.string(orchestratorLocalAdapterKey);
    const auto variant = defaults.string(SettingsStore::onDeviceWhisperModelVariantKey);
    // The views point into `adapter` and `variant`, which outlive the call; the route holds its
    // own string. A value not stored is passed as nothing, not as "".
    return sayloom::resolvePrimaryRoute(settingsStore->transcriptionMethod.get(),
                                        adapter ? std::optional<std::string_view>(*adapter) : std::nullopt,
                                        variant ? std::optional<std::string_view>(*variant) : std::nullopt);
}

// Reads no setting, so the answer is the MLX route even when the primary route is MLX too.
TranscriptionRoute TranscriptionOrchestrator::currentLocalFallbackRoute() const {
    SAYLOOM_ASSERT_MAIN_THREAD();
    return TranscriptionRoute::mlxWhisper();
}

}  // namespace sayloom
