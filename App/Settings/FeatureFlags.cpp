/*
 * Decides which experimental features are on, and only for a user in admin mode. Construction
 * settles the environment's answer, then loads the stored flags, fills in defaults, forces some
 * flags on, saves the result and finally drops one flag from memory. Later queries combine that
 * fixed set with a fresh admin check, so losing admin mode turns every flag off without touching
 * the set.
 */
#include "Settings/FeatureFlags.hpp"

#include <algorithm>

#include "Base/FileIO.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

FeatureFlags& FeatureFlags::shared() {
    static FeatureFlags instance(platform::UserDefaults::standard(), AppEnvironment::current()->environment());
    return instance;
}

const std::vector<std::string>& FeatureFlags::adminAccounts() {
    static const std::vector<std::string> accounts;
    return accounts;
}

FeatureFlags::FeatureFlags(platform::UserDefaults& userDefaults, const platform::EnvironmentMap& environment)
    : userDefaults_(userDefaults) {
    auto it = environment.find(adminEnvironmentVariable);
    // Must be set before loadFlags, which asks isAdminUser at once. The comparison is exact:
    // "TRUE" or "1" does not count.
    adminByEnvironment_ = it != environment.end() && it->second == "true";
    loadFlags();
}

bool FeatureFlags::isAdminUser() const {
    if (adminByEnvironment_) return true;
    const auto& accounts = adminAccounts();
    // The empty check comes first so that the user name is not looked up for nothing.
    if (!accounts.empty() &&
        std::find(accounts.begin(), accounts.end(), platform::currentUserName().value_or("")) != accounts.end())
        return true;
    return userDefaults_.boolValue(adminModeKey);
}

bool FeatureFlags::isEnabled(FeatureFlag flag) const { return isAdminUser() && enabledFlags_.count(flag) > 0; }

void FeatureFlags::setEnabledFlags(std::set<FeatureFlag> flags) {
    enabledFlags_ = std::move(flags);
    enabledFlagsChanged.emit(enabledFlags_);
}

void FeatureFlags::loadFlags() {
    // Without admin mode nothing is saved, so a stored choice survives until a later start in
    // admin mode.
    if (!isAdminUser()) {
        setEnabledFlags({});
        return;
    }

    // The stored array counts only when every element is a text; names of no
    // flag are skipped.
    std::set<FeatureFlag> loaded;
    if (auto stored = userDefaults_.object(userDefaultsKey);
        stored && stored->is_array() &&
        std::all_of(stored->begin(), stored->end(), [](const Json& e) { return e.is_string(); })) {
        for (const auto& element : *stored)
            if (auto flag = fromRawValue<FeatureFlag>(element.get_ref<const std::string&>())) loaded.insert(*flag);
    }
    setEnabledFlags(std::move(loaded));

    // Reached when nothing usable was stored, and also when the stored array is empty or holds
    // only unknown names; an empty choice therefore does not last past the next load.
    if (enabledFlags_.empty()) {
        setEnabledFlags({FeatureFlag::transcriptionHistory, FeatureFlag::offlineQueue, FeatureFlag::hideAppleSpeech,
                         FeatureFlag::hideLiveDictation, FeatureFlag::hideBenchmark});
        saveFlags();
    }

    for (FeatureFlag always :
         {FeatureFlag::hideAppleSpeech, FeatureFlag::hideLiveDictation, FeatureFlag::hideBenchmark}) {
        auto flags = enabledFlags_;
        flags.insert(always);
        setEnabledFlags(std::move(flags));
    }
    saveFlags();

    // Never on, though a stored value stays stored.
    auto flags = enabledFlags_;
    // Runs after the save on purpose: erasing earlier would remove the flag from the stored array
    // as well.
    flags.erase(FeatureFlag::appleSpeechTranscription);
    setEnabledFlags(std::move(flags));
}

void FeatureFlags::saveFlags() {
    Json array = Json::array();
    for (FeatureFlag flag : enabledFlags_) array.push_back(std::string(rawValue(flag)));
    userDefaults_.set(userDefaultsKey, array);
}

}  // namespace sayloom
