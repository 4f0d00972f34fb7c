/*
 * Keeps one optional set of values behind a mutex: start-up passes the compiled-in set to
 * `install`, and each keyed read copies a single string out under the same lock.
 */
#include "Support/AppInformation.hpp"

#include <mutex>

#ifndef SAYLOOM_VERSION
// Stands in when the build defines no version; a definition given there needs its own quotes,
// since a bare 2.0.0 would not compile as a string.
#define SAYLOOM_VERSION "2.0.0"
#endif
#ifndef SAYLOOM_BUILD_NUMBER
#define SAYLOOM_BUILD_NUMBER "1"
#endif

namespace sayloom {
namespace {

std::mutex informationMutex;
std::optional<AppInformationValues> installedInformation;

}  // namespace

AppInformationValues AppInformation::compiledValues() {
    return {
        .bundleIdentifier = "com.tollivar.Sayloom",
        .shortVersion = SAYLOOM_VERSION,
        .build = SAYLOOM_BUILD_NUMBER,
        .microphoneUsageDescription = "Sayloom records your voice while you dictate and turns it into text.",
    };
}

void AppInformation::install(std::optional<AppInformationValues> values) {
    std::lock_guard lock(informationMutex);
    installedInformation = std::move(values);
}

std::optional<std::string> AppInformation::value(std::string_view key) {
    std::lock_guard lock(informationMutex);
    if (!installedInformation) return std::nullopt;
    const std::string* found = nullptr;
    if (key == "CFBundleIdentifier")
        found = &installedInformation->bundleIdentifier;
    else if (key == "CFBundleShortVersionString")
        found = &installedInformation->shortVersion;
    else if (key == "CFBundleVersion")
        found = &installedInformation->build;
    else if (key == "NSMicrophoneUsageDescription")
        found = &installedInformation->microphoneUsageDescription;
    if (found == nullptr || found->empty()) return std::nullopt;
    // The copy is made before the lock is released: `found` points into the installed set, which a
    // later `install` may overwrite or destroy.
    return *found;
}

}  // namespace sayloom
