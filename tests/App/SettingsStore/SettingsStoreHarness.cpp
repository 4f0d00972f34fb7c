#include "SettingsStoreHarness.hpp"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <sstream>

#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom::test {

namespace {

class ProgramSupportFolder : public ::testing::Environment {
public:
    void TearDown() override {
        // The support folder sits in a unique folder of its own: remove that.
        std::error_code ec;
        fs::remove_all(programSupportFolder().parent_path(), ec);
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new ProgramSupportFolder);

}  // namespace

const fs::path& programSupportFolder() {
    static const fs::path folder = [] {
        auto made = platform::makeUniqueFolder(fs::temp_directory_path(), "sayloom-settings-");
        return (made ? *made : fs::temp_directory_path() / "sayloom-settings-fallback") / "support";
    }();
    return folder;
}

SettingsStoreHarness::SettingsStoreHarness(std::shared_ptr<platform::SecretStore> secrets)
    : keychain(secrets), secrets_(std::move(secrets)) {
    platform::MainQueue::adoptCurrentThread();
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", programSupportFolder().string());
    AppEnvironment::install(home.environment());
    defaults_ = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                         platform::Paths::from(home.environment()));
    observation_ = center.addObserver("", nullptr, [this](const platform::Notification& n) {
        std::optional<int> count;
        if (auto* value = std::any_cast<int>(&n.object)) count = *value;
        posted.push_back({n.name, count});
    });
    clearLog();
}

SettingsStoreHarness::~SettingsStoreHarness() { store_.reset(); }

std::string SettingsStoreHarness::uniqueService() {
    static std::atomic<int> next{0};
    return "com.tollivar.Sayloom.tests." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "." +
           std::to_string(++next);
}

fs::path SettingsStoreHarness::preferencesFile() const { return defaults_->filePath(); }

void SettingsStoreHarness::writePreferences(const Json& values) const { writeFile(preferencesFile(), values.dump()); }

Json SettingsStoreHarness::storedPreferences() const {
    platform::UserDefaults reader(platform::UserDefaults::applicationDomain, preferencesFile());
    return reader.dictionary();
}

SettingsStore& SettingsStoreHarness::makeStore(bool settle) {
    store_.reset();
    SettingsStore::Dependencies dependencies{
        .userDefaults = defaults_.get(),
        .keychain = restarted_ ? restarted_.get() : &keychain,
        .environment = std::make_shared<const AppEnvironment>(home.environment(environment)),
        .loginItem = loginItem,
        .availableInputDevices = {},
        .canRunLocalEngines = [this] { return localEnginesCanRun; },
        .notificationCenter = &center,
    };
    if (devices) dependencies.availableInputDevices = [this] { return *devices; };
    store_ = std::make_unique<SettingsStore>(std::move(dependencies));
    if (settle) this->settle();
    return *store_;
}

void SettingsStoreHarness::settle() {
    SecretStoreCalls::await([this] { return !(restarted_ ? *restarted_ : keychain).isBusy(); });
}

SettingsStore& SettingsStoreHarness::restart(bool settle) {
    store_.reset();
    (restarted_ ? *restarted_ : keychain).close();
    restarted_ = std::make_unique<Keychain>(secrets_);
    return makeStore(settle);
}

std::vector<std::string> SettingsStoreHarness::logLines() const {
    std::vector<std::string> lines;
    auto bytes = platform::readFileBytes(logFile());
    if (!bytes) return lines;
    std::istringstream in(*bytes);
    for (std::string line; std::getline(in, line);) {
        // "<stamp> [LEVEL] [File.cpp:12] function: message"
        auto level = line.find(" [");
        auto place = line.find("] [", level);
        auto rest = line.find("] ", place + 3);
        if (level == std::string::npos || place == std::string::npos || rest == std::string::npos) continue;
        lines.push_back(line.substr(level + 2, place - level - 2) + " " + line.substr(rest + 2));
    }
    return lines;
}

std::vector<std::string> SettingsStoreHarness::logLines(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (auto& line : logLines()) {
        auto colon = line.find(": ");
        if (colon != std::string::npos && line.compare(colon + 2, prefix.size(), prefix) == 0) matching.push_back(line);
    }
    return matching;
}

void SettingsStoreHarness::clearLog() const {
    std::error_code ec;
    fs::remove(logFile(), ec);
}

bool anyFileContains(const fs::path& folder, const std::string& needle) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && readFile(it->path()).find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace sayloom::test
