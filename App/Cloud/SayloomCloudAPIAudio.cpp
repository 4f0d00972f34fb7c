// What the makers' cloud API client uploads for a recording: the recording, a
// faster copy, or 50-second WAV chunks, and the clean-up of what it made.

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "Audio/AudioSpeedProcessor.hpp"
#include "Audio/CloudAudioPreparer.hpp"
#include "Base/Unicode.hpp"
#include "Cloud/SayloomCloudAPI.hpp"
#include "Logging/Logger.hpp"
#include "Media/AudioFileServices.hpp"

namespace sayloom {

namespace {

namespace fs = std::filesystem;

/// Runs the speed-up and waits for its one completion, which may come on this
/// thread before the call returns or later on the export's thread.
AudioSpeedProcessor::Result spedUpCopy(const fs::path& recording, platform::AudioFileServices& files) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<AudioSpeedProcessor::Result> result;
    };
    // The callback holds its own reference to this state, so the mutex and condition variable stay
    // alive if this function returns while the callback is still unlocking.
    auto waiter = std::make_shared<Waiter>();
    AudioSpeedProcessor::processAudioWithSpeed(
        recording, SayloomCloudAPI::speedUpFactor,
        [waiter](AudioSpeedProcessor::Result result) {
            std::lock_guard lock(waiter->mutex);
            waiter->result.emplace(std::move(result));
            waiter->arrived.notify_all();
        },
        files);
    // Locked only after the call above: a completion on this thread takes the same mutex and would
    // deadlock. The predicate covers a result that arrived before the wait began.
    std::unique_lock lock(waiter->mutex);
    waiter->arrived.wait(lock, [&] { return waiter->result.has_value(); });
    return std::move(*waiter->result);
}

/// Seconds of audio when the media layer can tell: a positive finite number.
std::optional<double> knownDuration(const fs::path& file, platform::AudioFileServices& files) {
    const auto asset = files.loadAsset(file);
    // NaN would slip past the `<= 0` test, since comparisons with it are false, so `isfinite` has
    // to reject it.
    if (!asset.isReadable || !std::isfinite(asset.duration) || asset.duration <= 0) return std::nullopt;
    return asset.duration;
}

}  // namespace

PreparedCloudAudio SayloomCloudAPI::defaultAudioPreparer(const fs::path& inputURL, bool speedUp) {
    return defaultAudioPreparer(inputURL, speedUp, platform::AudioFileServices::shared());
}

// The caller owns what `temporaryURLs` lists and hands it to `cleanupTemporaryFiles` once the
// chunks are sent, as `chunkURLs` can name the same files.
PreparedCloudAudio SayloomCloudAPI::defaultAudioPreparer(const fs::path& inputURL, bool speedUp,
                                                         platform::AudioFileServices& files) {
    // With an error code, a path that cannot be examined counts as missing instead of throwing
    // `filesystem_error`.
    std::error_code missing;
    if (!fs::exists(inputURL, missing))
        throw CloudAPIError::invalidAudioFile("File does not exist at " + inputURL.filename().string());
    const std::uintmax_t recordingSize = fs::file_size(inputURL);  // throws filesystem_error
    if (recordingSize == 0) throw CloudAPIError::invalidAudioFile("Audio file is empty.");

    PreparedCloudAudio prepared;
    fs::path working = inputURL;
    if (speedUp) {
        auto result = spedUpCopy(inputURL, files);
        // A failed speed-up is not fatal: the recording itself goes on at its own speed.
        if (!result.succeeded()) {
            const std::string description = result.error ? result.error->description() : std::string();
            Logger::log("Cloud 1.5x speed preprocessing skipped: " + description, Logger::Level::warn);
        } else if (*result.url != inputURL) {
            // A result at the input path is no copy. Listing it as temporary would let the
            // clean-up delete the user's recording.
            working = *result.url;
            prepared.temporaryURLs.push_back(working);
            prepared.sourceSpeed = speedUpFactor;
        }
    }

    std::error_code unreadable;
    std::uintmax_t size = fs::file_size(working, unreadable);
    if (unreadable) size = recordingSize;
    const std::string extension = platform::unicode::lowercased(working.extension().string());
    const bool needsConversion = extension != ".wav" && extension != ".m4a";
    const auto duration = knownDuration(working, files);

    // Length is measured after the speed-up: 70 seconds at 1.5x become about 47 and fit one
    // 50-second chunk. An unknown length alone does not force chunking.
    if (!needsConversion && size <= maxSingleUploadBytes && (!duration || *duration <= maxChunkSeconds)) {
        prepared.chunkURLs = {working};
        return prepared;
    }
    try {
        prepared.chunkURLs = CloudAudioPreparer::prepare(working, maxChunkSeconds, files);
    } catch (...) {
        // The caller gets no result when this throws, so the sped-up copy has to be deleted here.
        cleanupTemporaryFiles(prepared.temporaryURLs);
        throw;
    }
    for (const auto& chunk : prepared.chunkURLs)
        if (chunk != working) prepared.temporaryURLs.push_back(chunk);
    return prepared;
}

void SayloomCloudAPI::cleanupTemporaryFiles(const std::vector<fs::path>& files) {
    for (const auto& file : files) {
        std::error_code ignored;
        // Removal failures are dropped, so one file cannot stop the rest or displace the exception
        // being rethrown above.
        fs::remove(file, ignored);
    }
}

}  // namespace sayloom
