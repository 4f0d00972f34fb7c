// The settings store against the work it cannot avoid, in one run:
// - a `vocabulary` assignment of 1,000 terms (compare, count, log, write)
//   against the named baseline "WritesAlone": one `UserDefaults::set` of the
//   same text and one `Logger::log` of the same line;
// - the store's construction against the baseline "ReadsAlone": its reads,
//   that is the preferences domain, the three keychain items, the microphone
//   list and the two catalogues.
// The keychain answers through the main loop once the construction has
// returned: both sides wait for its answer, as the secrets are part of what
// the store loads.
// The keychain is a real Secret Service (a private D-Bus session with
// gnome-keyring-daemon) and the microphones come from a private PulseAudio
// daemon, when they can run here. Run bench/run-settings-bench for the figures
// and the ratios.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Environment.hpp"
#include "Base/FileIO.hpp"
#include "Base/NotificationCenter.hpp"
#include "BenchSupport.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Logging/Logger.hpp"
#include "PulseAudioDaemon.hpp"
#include "SecretServiceSession.hpp"
#include "Security/Keychain.hpp"
#include "Settings/CloudTranscriptionCatalog.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"

using namespace sayloom;
using bench::QuietStandardOutput;

namespace {

// Whether the keychain has answered every call made of it, within a minute.
// The main loop turns without a pause, as the application's wakes the moment
// an answer arrives: the pumped loop's own wait would add its ticks of
// 10 ms to every call.
bool settled(const Keychain& keychain) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (keychain.isBusy()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::MainQueue::drain();
    }
    return true;
}

// One home folder, application-support folder, keychain and sound server for
// the whole run.
struct World {
    std::filesystem::path root;
    std::unique_ptr<test::SecretServiceSession> secrets;
    std::unique_ptr<test::PulseAudioDaemon> pulse;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<Keychain> keychain;
    platform::NotificationCenter center;

    World() {
        char pattern[] = "/tmp/sayloom-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("HOME", root.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::setenv("SAYLOOM_APP_SUPPORT_DIR", (root / "support").c_str(), 1);
        AppEnvironment::install(platform::processEnvironment());
        platform::MainQueue::adoptCurrentThread();
        secrets = std::make_unique<test::SecretServiceSession>();
        pulse = std::make_unique<test::PulseAudioDaemon>(
            std::vector<std::string>{test::PulseAudioDaemon::pipeSource("mic", "Bench Microphone", "s16le", 16000, 1)},
            "mic");
        defaults = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                            platform::Paths::from(platform::processEnvironment()));
        keychain = std::make_unique<Keychain>(platform::SecretStore::make("com.tollivar.Sayloom.bench"));
        keychain->save("groqAPIKey", "gsk_benchkey");
        keychain->save("apiKeys", R"({"Groq":"gsk_benchkey","OpenAI":"sk-benchkey"})");
        keychain->save("relvaneAccessToken", "jwt-bench");
        if (!settled(*keychain)) throw std::runtime_error("the keyring did not take the bench's secrets");
        defaults->set("hotkey", "Ctrl+D");
        defaults->set("selectedInputDeviceID", "mic");
        defaults->set("transcriptionMethod", "Relvane");
    }
    ~World() {
        pulse.reset();
        secrets.reset();
        std::filesystem::remove_all(root);
    }

    SettingsStore::Dependencies dependencies() {
        return {.userDefaults = defaults.get(),
                .keychain = keychain.get(),
                .environment = AppEnvironment::current(),
                .loginItem = platform::LoginItem::make({.autostartDirectory = root / ".config/autostart",
                                                        .identifier = "com.tollivar.Sayloom",
                                                        .name = "Sayloom",
                                                        .executable = "/opt/Sayloom/bin/Sayloom"}),
                .availableInputDevices = {},
                .canRunLocalEngines = {},
                .notificationCenter = &center};
    }
};

World& world() {
    static World instance;
    return instance;
}

std::string vocabularyOf(int terms, const std::string& tag) {
    std::string text;
    for (int i = 0; i < terms; ++i) text += "term " + tag + std::to_string(i) + "\n";
    return text;
}

void BM_VocabularyAssignment_Store(benchmark::State& state) {
    auto& w = world();
    QuietStandardOutput quiet;
    SettingsStore store(w.dependencies());
    if (!settled(*w.keychain)) return state.SkipWithError("the keyring did not answer");
    const std::string texts[2] = {vocabularyOf(1000, "a"), vocabularyOf(1000, "b")};
    long i = 0;
    for (auto _ : state) store.vocabulary = texts[i++ % 2];
}

void BM_VocabularyAssignment_WritesAlone(benchmark::State& state) {
    auto& w = world();
    QuietStandardOutput quiet;
    const std::string texts[2] = {vocabularyOf(1000, "a"), vocabularyOf(1000, "b")};
    long i = 0;
    for (auto _ : state) {
        w.defaults->set(PersonalVocabulary::defaultsKey, texts[i++ % 2]);
        Logger::log("Setting changed: vocabulary updated (1000 terms)");
    }
}

void BM_Construction_Store(benchmark::State& state) {
    auto& w = world();
    QuietStandardOutput quiet;
    for (auto _ : state) {
        SettingsStore store(w.dependencies());
        if (!settled(*w.keychain)) {
            state.SkipWithError("the keyring did not answer");
            break;
        }
        benchmark::DoNotOptimize(store.hotkey.get());
    }
}

void BM_Construction_ReadsAlone(benchmark::State& state) {
    auto& w = world();
    QuietStandardOutput quiet;
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.defaults->dictionary());
        // The one read the store makes, of its three items.
        std::optional<Keychain::Answers> answers;
        w.keychain->read({"apiKeys", "groqAPIKey", "relvaneAccessToken"}, Keychain::Prompt::allowed,
                         [&](const Keychain::Answers& given) { answers = given; });
        if (!settled(*w.keychain) || !answers) {
            state.SkipWithError("the keyring did not answer");
            break;
        }
        benchmark::DoNotOptimize(answers);
        benchmark::DoNotOptimize(AudioInputDevice::availableDevices());
        benchmark::DoNotOptimize(LocalEngineCatalog::engine(std::nullopt));
        auto bytes = platform::readFileBytes(CloudTranscriptionCatalog::fileURL());
        if (bytes) benchmark::DoNotOptimize(CloudTranscriptionCatalog::decode(*bytes));
    }
}

}  // namespace

BENCHMARK(BM_VocabularyAssignment_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VocabularyAssignment_WritesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Construction_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Construction_ReadsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
