#include "Support/AppDirectories.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "Base/FileIO.hpp"
#include "Base/UserDefaults.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

namespace {

constexpr std::string_view recordingPrefix = "recording_";
constexpr std::string_view recordingSuffix = ".m4a";

// The seconds between the prefix and the suffix of a recording's name. Only a
// finite number counts: a time of "nan" or "inf" cannot be ordered and names no
// moment.
std::optional<double> parseSeconds(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::filesystem::path AppDirectories::appSupportDirectory() {
    auto folder = AppEnvironment::current()->paths().appSupportDirectoryAsSet;
    ensureDirectoryExists(folder);
    return folder;
}

std::filesystem::path AppDirectories::recordingsDirectory() {
    std::filesystem::path folder;
    if (auto custom = platform::UserDefaults::standard().string("recordingsDirectoryPath");
        custom && !custom->empty()) {
        folder = *custom;
    } else {
        folder = appSupportDirectory() / "Recordings";
    }
    ensureDirectoryExists(folder);
    return folder;
}

std::vector<AppDirectories::RecordingEntry> AppDirectories::latestRecordings(const std::filesystem::path& in,
                                                                             std::size_t limit) {
    std::vector<RecordingEntry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(in, ec);
    if (ec) return {};
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return {};
        const std::string name = it->path().filename().string();
        if (name.size() < recordingPrefix.size() + recordingSuffix.size() || !name.starts_with(recordingPrefix) ||
            !name.ends_with(recordingSuffix))
            continue;
        std::string_view middle(name);
        middle = middle.substr(recordingPrefix.size(), middle.size() - recordingPrefix.size() - recordingSuffix.size());
        auto seconds = parseSeconds(middle);
        if (!seconds) continue;
        entries.push_back({in / name, platform::Date::fromUnix(*seconds)});
    }
    if (ec) return {};
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RecordingEntry& a, const RecordingEntry& b) { return a.date > b.date; });
    if (entries.size() > limit) entries.resize(limit);
    return entries;
}

void AppDirectories::ensureDirectoryExists(const std::filesystem::path& path) {
    // Anything already there (a folder, a file, a dangling link) is left
    // alone, its mode too: a user may have chosen it.
    if (platform::linkStatus(path) || errno != ENOENT) return;
    // Owner-only whatever the creation mask: the folders hold the user's
    // words and voice.
    platform::createPrivateDirectories(path);
}

}  // namespace sayloom
