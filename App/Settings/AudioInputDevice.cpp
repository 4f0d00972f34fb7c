/*
 * Builds the list of microphones to choose from, sorted by name for the user's locale, with the
 * system default in front. `availableDevices` queries the capture system and hands the result to
 * `devicesFrom`, which does the sorting and can be given any list. The result holds at least the
 * default entry, even when the query fails.
 */
#include "Settings/AudioInputDevice.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include <unicode/coll.h>
#include <unicode/locid.h>

#include "Base/Unicode.hpp"
#include "Localization/SLLocalization.hpp"
#include "Logging/Logger.hpp"
#include "Media/MediaError.hpp"

namespace sayloom {

std::vector<AudioInputDevice> AudioInputDevice::devicesFrom(
    const std::vector<platform::AudioCaptureDevice>& microphones) {
    std::vector<AudioInputDevice> devices;
    for (const auto& microphone : microphones) devices.push_back({microphone.uniqueID, microphone.localizedName});

    // Letter case is ignored, accents and the locale's own order are not. The C
    // locale's collation is plain code-point order, upper case first, so a
    // process without a language setting sorts by the root collation instead.
    icu::Locale locale = icu::Locale::getDefault();
    // ICU reports the C locale as "en_US_POSIX", hence the test on the variant.
    if (std::string_view(locale.getVariant()) == "POSIX" || std::string_view(locale.getLanguage()).empty())
        locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_SUCCESS(status) && collator) {
        // Secondary strength makes "USB mic" and "usb Mic" equal, while "e" and "é" still differ.
        collator->setStrength(icu::Collator::SECONDARY);
        std::vector<std::pair<AudioInputDevice, icu::UnicodeString>> keyed;
        keyed.reserve(devices.size());
        for (auto& d : devices) {
            // The key is made before the device is moved from, and only once per name rather than
            // at every comparison.
            auto key = platform::unicode::toUTF16(d.name);
            keyed.emplace_back(std::move(d), std::move(key));
        }
        // Stable, so devices whose names compare equal keep the order the system gave them.
        std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
            UErrorCode compareStatus = U_ZERO_ERROR;
            return collator->compare(a.second, b.second, compareStatus) == UCOL_LESS;
        });
        devices.clear();
        for (auto& [d, key] : keyed) devices.push_back(std::move(d));
    } else {
        // Without a collator, case-folded names are compared directly, which ignores case but not
        // the locale's order.
        std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
            return platform::unicode::caseFolded(a.name) < platform::unicode::caseFolded(b.name);
        });
    }

    // Inserted after the sort, so its translated name cannot move it from first place.
    devices.insert(devices.begin(),
                   AudioInputDevice{systemDefaultID, SLLocalization::text("settings.main.microphone.system_default")});
    return devices;
}

std::vector<AudioInputDevice> AudioInputDevice::availableDevices() {
    std::vector<platform::AudioCaptureDevice> microphones;
    try {
        microphones = platform::AudioCaptureSystem::shared()->devices();
    } catch (const platform::MediaException& error) {
        Logger::log(std::string("Could not list audio input devices: ") + error.what(), Logger::Level::warn);
    }
    return devicesFrom(microphones);
}

}  // namespace sayloom
