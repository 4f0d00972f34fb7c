/*
 * Checks how a stored method name, a local engine adapter and an on-device model variant become a
 * transcription route. The table test hands plain strings to the static resolver, and a second
 * test pins the service name of each route. The last one builds a settings store and an
 * orchestrator over a temporary home, then changes the stored values between calls to show that
 * the route is worked out afresh at each call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/UserDefaults.hpp"
#include "Local/OnDeviceWhisperModelVariant.hpp"
#include "MemorySecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsConstants.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"
#include "Transcription/TranscriptionRoute.hpp"

namespace sayloom {
namespace {

using RouteKind = TranscriptionRoute::Kind;

TEST(RouteTable, MethodAdapterAndVariantChooseTheRoute) {
    const std::string turbo(OnDeviceWhisperModelVariant::largeV3Turbo);
    const std::string onDeviceMethod(TranscriptionMethod::onDeviceWhisper);
    // Case and surrounding white space do not matter: "GROQ" and the padded MLX name both resolve.
    // Words are matched whole, though, so "groq cloud" falls through to the cloud route. An
    // on-device row without a variant expects the turbo model, and the short name "base" expects
    // the full constant. Other kinds expect no variant, even when one is passed in, as in the row
    // with adapter "mlx" and variant "base".
    const struct {
        std::string method;
        std::optional<std::string> adapter;
        std::optional<std::string> variant;
        RouteKind kind;
        std::optional<std::string> expectedVariant;
    } rows[] = {
        // The stored method values.
        {"Relvane", std::nullopt, std::nullopt, RouteKind::relvane, std::nullopt},
        {"Groq", std::nullopt, std::nullopt, RouteKind::groq, std::nullopt},
        {"  MLX Whisper (Local)\n", std::nullopt, std::nullopt, RouteKind::mlxWhisper, std::nullopt},
        {onDeviceMethod, std::nullopt, std::nullopt, RouteKind::onDeviceWhisper, turbo},
        {"GROQ", std::nullopt, std::nullopt, RouteKind::groq, std::nullopt},
        // Anything outside the table is the cloud.
        {"", std::nullopt, std::nullopt, RouteKind::relvane, std::nullopt},
        {"Apple Speech", std::nullopt, std::nullopt, RouteKind::relvane, std::nullopt},
        {"groq cloud", std::nullopt, std::nullopt, RouteKind::relvane, std::nullopt},
        {"Sayloom Cloud (Pro)", std::nullopt, std::nullopt, RouteKind::relvane, std::nullopt},
        // The on-device words follow the adapter.
        {"Local", "mlx-whisper", std::nullopt, RouteKind::mlxWhisper, std::nullopt},
        {"local", "MLX", std::nullopt, RouteKind::mlxWhisper, std::nullopt},
        {"Local", "ondevice", std::nullopt, RouteKind::onDeviceWhisper, turbo},
        {"This Mac (Private & Free)", std::nullopt, std::nullopt, RouteKind::onDeviceWhisper, turbo},
        {"on-device whisper", std::nullopt, "base", RouteKind::onDeviceWhisper,
         std::string(OnDeviceWhisperModelVariant::base)},
        {onDeviceMethod, std::nullopt, "turbo", RouteKind::onDeviceWhisper, turbo},
        {onDeviceMethod, "mlx", "base", RouteKind::mlxWhisper, std::nullopt},
        // The MLX words ignore the adapter.
        {"mlx-whisper", "ondevice", std::nullopt, RouteKind::mlxWhisper, std::nullopt},
        {"MLX", std::nullopt, std::nullopt, RouteKind::mlxWhisper, std::nullopt},
    };
    for (const auto& row : rows) {
        // The views borrow the strings of row, which live until the end of this pass. An absent
        // value stays absent and is not turned into an empty string.
        const auto route = TranscriptionOrchestrator::resolvePrimaryRoute(
            row.method, row.adapter ? std::optional<std::string_view>(*row.adapter) : std::nullopt,
            row.variant ? std::optional<std::string_view>(*row.variant) : std::nullopt);
        EXPECT_EQ(route.kind(), row.kind) << "\"" << row.method << "\"";
        EXPECT_EQ(route.onDeviceVariant(), row.expectedVariant) << "\"" << row.method << "\"";
        EXPECT_EQ(route.isLocal(), row.kind == RouteKind::mlxWhisper || row.kind == RouteKind::onDeviceWhisper);
    }
}

TEST(RouteTable, EachRouteHasItsServiceName) {
    EXPECT_EQ(routeServiceName(TranscriptionRoute::mlxWhisper()), "Local MLX");
    EXPECT_EQ(routeServiceName(TranscriptionRoute::relvane()), "Relvane");
    EXPECT_EQ(routeServiceName(TranscriptionRoute::groq()), "Groq");
    // The variant in the route leaves no trace in the name: the service is called by its method.
    EXPECT_EQ(routeServiceName(TranscriptionRoute::onDeviceWhisper("openai_whisper-base")),
              std::string(TranscriptionMethod::onDeviceWhisper));
}

TEST(RouteTable, TheCurrentRouteReadsTheSettingsAtEveryCall) {
    // This thread takes the part of the main queue before the settings store and the orchestrator
    // are built.
    platform::MainQueue::adoptCurrentThread();
    test::TempHome home;
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    // Taken after setEnv so that it carries the override. The installed environment, the defaults'
    // paths and the store's own copy all come from this one value and so point to the same
    // temporary home.
    const auto environment = home.environment({});
    AppEnvironment::install(environment);
    platform::UserDefaults defaults(platform::UserDefaults::applicationDomain, platform::Paths::from(environment));
    // Secrets are kept in memory, so the test leaves the system's secret store alone.
    Keychain keychain{std::make_shared<test::MemorySecretStore>()};
    platform::NotificationCenter center;
    // The store is given plain pointers to defaults, keychain and center. They are declared before
    // it and therefore destroyed after it and after the orchestrator; keep that order.
    // canRunLocalEngines answers false, yet local routes are expected below: choosing a route does
    // not depend on it.
    auto settings = std::make_shared<SettingsStore>(SettingsStore::Dependencies{
        .userDefaults = &defaults,
        .keychain = &keychain,
        .environment = std::make_shared<const AppEnvironment>(environment),
        .loginItem = nullptr,
        .availableInputDevices = [] { return std::vector<AudioInputDevice>{}; },
        .canRunLocalEngines = [] { return false; },
        .notificationCenter = &center,
    });
    auto orchestrator = TranscriptionOrchestrator::make(settings, {.userDefaults = &defaults});

    // "Local" names no engine by itself, so the adapter decides. With "mlx" stored the route is
    // MLX; once the key is removed the same method means the on-device engine, with the stored
    // variant "base".
    settings->transcriptionMethod = std::string("Local");
    defaults.set("localEngineAdapter", platform::Json("mlx"));
    EXPECT_EQ(orchestrator->currentPrimaryRoute().kind(), RouteKind::mlxWhisper);
    defaults.remove("localEngineAdapter");
    defaults.set(SettingsStore::onDeviceWhisperModelVariantKey, platform::Json("base"));
    const auto onDevice = orchestrator->currentPrimaryRoute();
    EXPECT_EQ(onDevice.kind(), RouteKind::onDeviceWhisper);
    EXPECT_EQ(onDevice.onDeviceVariant(), std::string(OnDeviceWhisperModelVariant::base));
    // Asked while the primary route is the on-device engine, so a fallback that merely copied the
    // primary would fail here.
    EXPECT_EQ(orchestrator->currentLocalFallbackRoute().kind(), RouteKind::mlxWhisper)
        << "the fallback is the MLX engine whatever the settings name";
    settings->transcriptionMethod = std::string("Groq");
    EXPECT_EQ(orchestrator->currentPrimaryRoute().kind(), RouteKind::groq);
}

}  // namespace
}  // namespace sayloom
