#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sayloom {

/// The values a desktop program declares about itself: who it is, which
/// version and build it is, and why it asks for the microphone.
struct AppInformationValues {
    std::string bundleIdentifier;
    std::string shortVersion;
    std::string build;
    std::string microphoneUsageDescription;
};

/// The running program's information values. The `Sayloom` program installs
/// the values compiled into it at the start of `main`; a bare program (a test,
/// a tool) has none, so every read answers "absent" there, which is how code
/// tells the application from a program running outside it.
///
/// Thread-safe; `install` is meant for the start of a program (or a test) and
/// every read sees the values installed last.
class AppInformation {
public:
    /// The values compiled into this build (identifier "com.tollivar.Sayloom",
    /// the project's version, the build number, the microphone text).
    static AppInformationValues compiledValues();

    /// Makes `values` the program's values; `std::nullopt` makes it bare again.
    static void install(std::optional<AppInformationValues> values);

    /// One value by its information key: "CFBundleIdentifier",
    /// "CFBundleShortVersionString", "CFBundleVersion" or
    /// "NSMicrophoneUsageDescription". Absent in a bare program, for an empty
    /// value and for any other key.
    static std::optional<std::string> value(std::string_view key);

    static std::optional<std::string> bundleIdentifier() { return value("CFBundleIdentifier"); }
    static std::optional<std::string> shortVersion() { return value("CFBundleShortVersionString"); }
    static std::optional<std::string> build() { return value("CFBundleVersion"); }
    static std::optional<std::string> microphoneUsageDescription() { return value("NSMicrophoneUsageDescription"); }
};

}  // namespace sayloom
