/*
 * Checks which feature flags are on after loading, and what loading writes back to the
 * preferences. Constructing FeatureFlags reads the admin setting and the stored names, so each
 * case fills the store and the environment first, then constructs the flags and queries them.
 * Outside admin mode no flag is on and the stored value stays as it was; in admin mode the
 * resulting set is saved. Further tests cover admin mode changing after loading, an unreadable
 * preferences file and the shared instance.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Base/UserDefaults.hpp"
#include "Settings/FeatureFlags.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using F = FeatureFlag;

const std::set<F> defaults = {F::transcriptionHistory, F::offlineQueue, F::hideAppleSpeech, F::hideLiveDictation,
                              F::hideBenchmark};
// These three are on in every admin row of the loading table, even when the stored list lacks
// them.
const std::set<F> hideFlags = {F::hideAppleSpeech, F::hideLiveDictation, F::hideBenchmark};

// Asks isEnabled for each case instead of reading the store, so the result includes the admin
// check made at query time.
std::set<F> enabled(const FeatureFlags& flags) {
    std::set<F> out;
    for (F flag : allCases<F>())
        if (flags.isEnabled(flag)) out.insert(flag);
    return out;
}

// Turns flags into the texts kept in the preferences, so that an expected stored value can be
// built from the same constants as the expected flags.
std::set<std::string> names(const std::set<F>& flags) {
    std::set<std::string> out;
    for (F flag : flags) out.insert(std::string(rawValue(flag)));
    return out;
}

TEST(FeatureFlag, CasesAndRawValues) {
    const std::vector<std::string> expected = {
        "transcriptionHistory",     "offlineQueue",    "intelligentCache",  "debugLogging",
        "appleSpeechTranscription", "hideAppleSpeech", "hideLiveDictation", "hideBenchmark"};
    auto cases = allCases<F>();
    // Stops the test on a wrong count, since the loop below indexes expected by the position in
    // cases.
    ASSERT_EQ(cases.size(), expected.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rawValue(cases[i]), expected[i]);
    EXPECT_FALSE(fromRawValue<F>("TranscriptionHistory").has_value());
}

TEST(FeatureFlags, LoadingAndAdminMode) {
    // One case of the loading table: the two sources of admin mode, the stored value before
    // loading, and the flags and stored value expected after it. An absent optional means that the
    // variable or key is not set at all, which differs from a false or empty value.
    struct Row {
        const char* what;
        std::optional<std::string> environment;  // SAYLOOM_ADMIN
        std::optional<Json> adminMode;           // "com.sayloom.adminMode"
        std::optional<Json> stored;              // "com.sayloom.featureFlags" before loading
        std::set<F> expectedOn;
        std::optional<Json> expectedStored;  // after loading; same as before when not admin
    };
    const Json history = Json::array({"transcriptionHistory"});
    // The admin rows show two outcomes. A usable list is kept and the hide flags are added: stored
    // transcriptionHistory gives four flags, without offlineQueue. A value with no usable list
    // falls back to the full defaults: offlineQueue beside the number 3 also turns
    // transcriptionHistory on, so the whole array is refused, not just the number. Admin mode by
    // environment needs the exact text "true"; "TRUE" and "1" do not count.
    const std::vector<Row> rows = {
        {"no admin mode", std::nullopt, std::nullopt, history, {}, history},
        {"no admin mode, nothing stored", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt},
        {"upper-case TRUE", "TRUE", std::nullopt, history, {}, history},
        {"the value 1", "1", std::nullopt, history, {}, history},
        {"admin mode off in the defaults", std::nullopt, false, history, {}, history},
        {"admin, nothing stored", "true", std::nullopt, std::nullopt, defaults, Json(names(defaults))},
        {"admin by the defaults value", std::nullopt, true, std::nullopt, defaults, Json(names(defaults))},
        {"admin, history stored",
         "true",
         std::nullopt,
         history,
         {F::transcriptionHistory, F::hideAppleSpeech, F::hideLiveDictation, F::hideBenchmark},
         Json(std::set<std::string>{"transcriptionHistory", "hideAppleSpeech", "hideLiveDictation", "hideBenchmark"})},
        {"admin, Apple speech stored: stays stored, never on", "true", std::nullopt,
         Json::array({"appleSpeechTranscription"}), hideFlags,
         Json(std::set<std::string>{"appleSpeechTranscription", "hideAppleSpeech", "hideLiveDictation",
                                    "hideBenchmark"})},
        {"admin, only unknown names", "true", std::nullopt, Json::array({"nope", "TranscriptionHistory"}), defaults,
         Json(names(defaults))},
        {"admin, a number among the names", "true", std::nullopt, Json::array({"offlineQueue", 3}), defaults,
         Json(names(defaults))},
        {"admin, a text instead of an array", "true", std::nullopt, Json("offlineQueue"), defaults,
         Json(names(defaults))},
        {"admin, every flag stored",
         "true",
         std::nullopt,
         Json(names({F::intelligentCache, F::debugLogging, F::offlineQueue})),
         {F::intelligentCache, F::debugLogging, F::offlineQueue, F::hideAppleSpeech, F::hideLiveDictation,
          F::hideBenchmark},
         Json(names({F::intelligentCache, F::debugLogging, F::offlineQueue, F::hideAppleSpeech, F::hideLiveDictation,
                     F::hideBenchmark}))},
    };
    for (const auto& row : rows) {
        // A new home and store for each row, because loading in admin mode writes to the store and
        // would otherwise change the next row's start.
        test::TempHome home;
        auto environment = home.environment();
        if (row.environment) environment["SAYLOOM_ADMIN"] = *row.environment;
        platform::UserDefaults store("test", home.path() / "prefs.json");
        // Both keys must be set before the flags are constructed, since the stored list is read at
        // that point.
        if (row.adminMode) store.set(FeatureFlags::adminModeKey, *row.adminMode);
        if (row.stored) store.set(FeatureFlags::userDefaultsKey, *row.stored);

        FeatureFlags flags(store, environment);
        EXPECT_EQ(enabled(flags), row.expectedOn) << row.what;
        auto stored = store.object(FeatureFlags::userDefaultsKey);
        if (!row.expectedStored) {
            EXPECT_FALSE(stored.has_value()) << row.what;
            continue;
        }
        ASSERT_TRUE(stored.has_value()) << row.what;
        // A multiset ignores order but keeps duplicates, so a name saved twice fails here where a
        // set would hide it. If either side is no array, the plain comparison below reports the
        // mismatch.
        if (row.expectedStored->is_array() && stored->is_array()) {
            // Stored in no particular order.
            EXPECT_EQ(stored->get<std::multiset<std::string>>(), row.expectedStored->get<std::multiset<std::string>>())
                << row.what;
        } else {
            EXPECT_EQ(*stored, *row.expectedStored) << row.what;
        }
    }
}

TEST(FeatureFlags, AdminModeIsAskedAgainAtEveryQuery) {
    test::TempHome home;
    platform::UserDefaults store("test", home.path() / "prefs.json");
    const auto asAdmin = home.environment({{"SAYLOOM_ADMIN", "true"}});
    const auto asUser = home.environment();

    // This load also saves the default flags in the store, which the later parts of the test
    // share.
    FeatureFlags loadedAsAdmin(store, asAdmin);
    EXPECT_TRUE(loadedAsAdmin.isEnabled(F::transcriptionHistory));
    // The environment it was made with holds for its whole life.
    store.set(FeatureFlags::adminModeKey, false);
    // The false in the defaults does not overrule the environment's "true": either source is
    // enough for admin mode.
    EXPECT_TRUE(loadedAsAdmin.isEnabled(F::transcriptionHistory));

    // Admin by the defaults' value: asked at every query.
    store.set(FeatureFlags::adminModeKey, true);
    FeatureFlags loadedByDefaults(store, asUser);
    EXPECT_TRUE(loadedByDefaults.isEnabled(F::offlineQueue));
    store.set(FeatureFlags::adminModeKey, false);
    EXPECT_FALSE(loadedByDefaults.isEnabled(F::offlineQueue));
    store.set(FeatureFlags::adminModeKey, true);
    EXPECT_TRUE(loadedByDefaults.isEnabled(F::offlineQueue));

    // Loaded without admin mode: turning it on later changes nothing until the next start.
    store.remove(FeatureFlags::adminModeKey);
    // The key is removed first so that this load happens outside admin mode. The store still holds
    // the names saved by the earlier loads, yet none of them is taken up, which is why the set
    // stays empty after the switch.
    FeatureFlags loadedAsUser(store, asUser);
    store.set(FeatureFlags::adminModeKey, true);
    EXPECT_EQ(enabled(loadedAsUser), std::set<F>{});
}

TEST(FeatureFlags, LoadingInAdminModeNeverOverwritesPreferencesThatCannotBeRead) {
    test::TempHome home;
    home.setEnv("SAYLOOM_ADMIN", "true");
    // The user's words, and one number the parser cannot hold.
    const std::string bytes =
        R"({"vocabulary":"Kubernetes, gRPC","com.sayloom.transcriptionHistory":{"$data":"W10="},"x":1e400})";
    // 1e400 is beyond the range of a double, whose largest value is about 1.8e308, so one number
    // makes the whole file unreadable although its syntax is valid JSON. The file must exist
    // before the store is made on it.
    const auto file = home.path() / "prefs.json";
    test::writeFile(file, bytes);
    platform::UserDefaults store("test", file);

    FeatureFlags flags(store, home.environment());
    // With nothing readable in the store, loading acts as if no flags were stored, and saving them
    // is what could overwrite the user's file.
    EXPECT_EQ(enabled(flags), defaults);
    std::vector<std::filesystem::path> aside;
    // The part of the name after the prefix is not fixed, so the folder is searched; rfind with
    // position 0 matches at the start of the name only.
    for (const auto& entry : std::filesystem::directory_iterator(home.path()))
        if (entry.path().filename().string().rfind("prefs.json.unreadable-", 0) == 0) aside.push_back(entry.path());
    // Exactly one copy is expected, and the check must stop the test because aside[0] is read
    // next.
    ASSERT_EQ(aside.size(), 1u);
    // The copy must match byte for byte, so the user's words can still be recovered from it.
    EXPECT_EQ(test::readFile(aside[0]), bytes);
    EXPECT_FALSE(store.has("vocabulary"));
}

TEST(FeatureFlags, SharedInstanceUsesTheApplicationDefaults) {
    test::TempHome home;
    // Installed before shared() is called here, so that the shared instance finds the temporary
    // home and not the real one.
    AppEnvironment::install(home.environment());
    EXPECT_EQ(&FeatureFlags::shared(), &FeatureFlags::shared());
    EXPECT_TRUE(FeatureFlags::adminAccounts().empty());
}

}  // namespace
}  // namespace sayloom
