/*
 * Checks the lookup of the program's descriptive values, which come from an installed set that can
 * be absent, compiled in or altered. The set is shared, so the test starts and ends by installing
 * none, and each later stage depends on the install just before it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "Support/AppInformation.hpp"

namespace sayloom {
namespace {

TEST(AppInformation, ABareProgramHasNoValuesAndTheInstalledOnesAreReadByKey) {
    AppInformation::install(std::nullopt);
    for (const char* key :
         {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion", "NSMicrophoneUsageDescription"}) {
        EXPECT_EQ(AppInformation::value(key), std::nullopt) << key;
    }

    AppInformation::install(AppInformation::compiledValues());
    EXPECT_EQ(AppInformation::bundleIdentifier(), "com.tollivar.Sayloom");
    ASSERT_TRUE(AppInformation::shortVersion().has_value());
    // Only the shape is fixed, three numbers such as 1.20.3, so a new release doesn't break the
    // test.
    EXPECT_TRUE(std::regex_match(*AppInformation::shortVersion(), std::regex(R"(\d+\.\d+\.\d+)")));
    EXPECT_EQ(AppInformation::build(), "1");
    ASSERT_TRUE(AppInformation::microphoneUsageDescription().has_value());
    EXPECT_FALSE(AppInformation::microphoneUsageDescription()->empty());
    EXPECT_EQ(AppInformation::value("CFBundleName"), std::nullopt);

    // An empty value counts as absent, as a value that is not there.
    auto values = AppInformation::compiledValues();
    values.build.clear();
    AppInformation::install(values);
    EXPECT_EQ(AppInformation::build(), std::nullopt);
    // Clearing one value leaves its neighbours readable.
    EXPECT_EQ(AppInformation::shortVersion(), AppInformation::compiledValues().shortVersion);

    AppInformation::install(std::nullopt);
    EXPECT_EQ(AppInformation::bundleIdentifier(), std::nullopt);
}

}  // namespace
}  // namespace sayloom
