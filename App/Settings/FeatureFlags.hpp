#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/Environment.hpp"
#include "Base/Signal.hpp"
#include "Base/UserDefaults.hpp"
#include "RawValueEnum.hpp"

namespace sayloom {

/// The experimental features that admin mode can switch on; the raw value is
/// the case name.
enum class FeatureFlag {
    transcriptionHistory,
    offlineQueue,
    intelligentCache,
    debugLogging,
    appleSpeechTranscription,
    hideAppleSpeech,
    hideLiveDictation,
    hideBenchmark,
};

template <>
struct RawValues<FeatureFlag> {
    static constexpr std::array cases{
        std::pair{FeatureFlag::transcriptionHistory, std::string_view("transcriptionHistory")},
        std::pair{FeatureFlag::offlineQueue, std::string_view("offlineQueue")},
        std::pair{FeatureFlag::intelligentCache, std::string_view("intelligentCache")},
        std::pair{FeatureFlag::debugLogging, std::string_view("debugLogging")},
        std::pair{FeatureFlag::appleSpeechTranscription, std::string_view("appleSpeechTranscription")},
        std::pair{FeatureFlag::hideAppleSpeech, std::string_view("hideAppleSpeech")},
        std::pair{FeatureFlag::hideLiveDictation, std::string_view("hideLiveDictation")},
        std::pair{FeatureFlag::hideBenchmark, std::string_view("hideBenchmark")},
    };
};

/// Admin mode and its feature flags. Admin mode holds when `SAYLOOM_ADMIN` is
/// exactly "true" in the environment the instance was made with, when the
/// account is in the built-in admin list, or when the user-defaults Boolean
/// "com.sayloom.adminMode" is true; the list and the defaults are asked afresh
/// on every query. The flags are loaded once, when the instance is made, and
/// stored under "com.sayloom.featureFlags" as an array of raw values.
class FeatureFlags {
public:
    static constexpr const char* userDefaultsKey = "com.sayloom.featureFlags";
    static constexpr const char* adminModeKey = "com.sayloom.adminMode";
    static constexpr const char* adminEnvironmentVariable = "SAYLOOM_ADMIN";

    /// The application's instance, over its standard user defaults and the
    /// run's environment (`AppEnvironment`); made once, safely, by whichever
    /// thread asks first.
    static FeatureFlags& shared();

    /// An instance over the given defaults (which must outlive it), reading
    /// the admin variable from `environment`; loads the flags at once.
    FeatureFlags(platform::UserDefaults& userDefaults, const platform::EnvironmentMap& environment);

    FeatureFlags(const FeatureFlags&) = delete;
    FeatureFlags& operator=(const FeatureFlags&) = delete;

    /// True when admin mode holds now and the flag is on.
    bool isEnabled(FeatureFlag flag) const;

    /// Called on every change of the set of enabled flags, with the new set.
    platform::Signal<const std::set<FeatureFlag>&> enabledFlagsChanged;

    /// The accounts that are always in admin mode. None are built in.
    static const std::vector<std::string>& adminAccounts();

private:
    bool isAdminUser() const;
    void loadFlags();
    void saveFlags();
    void setEnabledFlags(std::set<FeatureFlag> flags);

    // Written only while the instance is being made; read without a lock after.
    std::set<FeatureFlag> enabledFlags_;
    platform::UserDefaults& userDefaults_;
    bool adminByEnvironment_ = false;
};

}  // namespace sayloom
