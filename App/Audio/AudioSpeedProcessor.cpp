/*
 * Answers a request for a faster copy of a recording with the source itself, with a copy already
 * made while recording, or with a new export. The public overloads all lead to speedUp, which
 * checks the source and the speed and then chooses useTakeCopy or exportCopy; a failed take copy
 * falls back to exportCopy. The completion is moved from step to step, so whichever step ends the
 * request is the one that holds it. Failures travel inside the Result as an
 * AudioSpeedProcessorError and are not thrown to the caller.
 */
#include "Audio/AudioSpeedProcessor.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include "Audio/AudioFileNaming.hpp"
#include "Audio/PrivateTemporaryFolder.hpp"
#include "Audio/TakeSpeedUpCopy.hpp"
#include "Base/DispatchQueue.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {

namespace {

// Only unexpectedStatus uses the status argument; a status of 7 gives "Unexpected export status:
// 7". The switch has no default, so a compiler can warn when a new code lacks its message.
std::string messageFor(AudioSpeedProcessorError::Code code, int status) {
    using Code = AudioSpeedProcessorError::Code;
    switch (code) {
        case Code::notReadable: return "Audio file is not readable";
        case Code::exportSessionFailed: return "Failed to create export session";
        case Code::exportFailedUnknown: return "Export failed with unknown error";
        case Code::exportCancelled: return "Export was cancelled";
        case Code::unexpectedStatus: return "Unexpected export status: " + std::to_string(status);
        case Code::noAudioTrack: return "Audio file contains no audio track";
        case Code::compositionTrackFailed: return "Failed to create composition track";
    }
    // Reached only when the value is none of the enumerators, for instance after a cast from an
    // integer.
    return {};
}

// Rounds for the log lines: fixed(12.34, 1) gives "12.3". snprintf cuts the text at the buffer's
// size, so a huge value is shortened rather than written past the end.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

// Each constructor sets exactly one of code_ and media_, and the accessors rely on that: an empty
// code_ means that media_ can be dereferenced.
AudioSpeedProcessorError::AudioSpeedProcessorError(Code code, int status)
    : code_(code), description_(messageFor(code, status)) {}

// The description is read from media_, not from the moved-from parameter. This works because
// media_ is declared before description_ and is therefore initialised first.
AudioSpeedProcessorError::AudioSpeedProcessorError(platform::MediaError mediaError)
    : media_(std::move(mediaError)), description_(media_->description()) {}

std::string AudioSpeedProcessorError::errorDomain() const { return code_ ? domain : mediaDomain; }

// The number has a meaning only together with errorDomain(), since both domains use small
// integers: noAudioTrack gives 6 here, and a media error could have the same number.
int AudioSpeedProcessorError::code() const {
    return code_ ? static_cast<int>(*code_) : static_cast<int>(media_->code());
}

void AudioSpeedProcessor::processAudioWithSpeed(const std::filesystem::path& source, float speed,
                                                Completion completion) {
    processAudioWithSpeed(source, speed, std::move(completion), platform::AudioFileServices::shared());
}

void AudioSpeedProcessor::processAudioWithSpeed(const std::filesystem::path& source, float speed, Completion completion,
                                                platform::AudioFileServices& files) {
    // Passes true for the lookup, so speedUp itself claims a copy kept for this source and speed.
    speedUp(source, speed, std::move(completion), files, true, nullptr);
}

void AudioSpeedProcessor::processAudioWithSpeed(const std::filesystem::path& source, float speed, Completion completion,
                                                platform::AudioFileServices& files,
                                                std::shared_ptr<TakeSpeedUpCopy> claimed) {
    // Passes false, so a null claimed pointer goes straight to the export without a search.
    speedUp(source, speed, std::move(completion), files, false, std::move(claimed));
}

void AudioSpeedProcessor::speedUp(const std::filesystem::path& source, float speed, Completion completion,
                                  platform::AudioFileServices& files, bool lookUp,
                                  std::shared_ptr<TakeSpeedUpCopy> claimed) {
    using Code = AudioSpeedProcessorError::Code;
    // A claimed copy that is not the answer is ours to remove.
    auto fail = [&completion, &claimed](AudioSpeedProcessorError error) {
        // The lambda holds completion and claimed by reference, so it may be called only before
        // either has been moved onward.
        if (claimed) claimed->discard();
        if (completion) completion(Result{std::nullopt, std::move(error)});
    };

    Logger::log("Processing audio with " + audio_naming::shortestText(speed) + "x speed");
    const auto asset = files.loadAsset(source);
    // Readability comes before the speed check, so an unreadable source fails even at speed 1,
    // where nothing would be written.
    if (!asset.isReadable) return fail(AudioSpeedProcessorError(Code::notReadable));
    // Written as a negated comparison so that NaN, for which every ordering test is false, also
    // ends here. The track check comes later, so at speed 1 a readable file without audio still
    // answers with itself.
    if (!(speed > 0.0f) || speed == 1.0f) {
        if (claimed) claimed->discard();
        if (completion) completion(Result{source, std::nullopt});
        return;
    }
    if (asset.audioTracks.empty()) return fail(AudioSpeedProcessorError(Code::noAudioTrack));

    // Claiming this late means that a request which ends in one of the checks above never takes
    // the copy out of the recorder's hands.
    if (lookUp) claimed = TakeSpeedUpCopy::claim(source, speed);
    if (claimed) return useTakeCopy(std::move(claimed), source, speed, asset, std::move(completion), files);
    exportCopy(source, speed, asset, std::move(completion), files);
}

void AudioSpeedProcessor::useTakeCopy(std::shared_ptr<TakeSpeedUpCopy> copy, const std::filesystem::path& source,
                                      float speed, const platform::AudioAssetInfo& asset, Completion completion,
                                      platform::AudioFileServices& files) {
    // The time logged below counts only the wait from this request on, not the encoding done while
    // the take was still recording.
    const auto asked = std::chrono::steady_clock::now();
    // The callback may run after this function has returned, so the media layer must live until
    // then; only its address is kept.
    auto* services = &files;
    // The lambda is mutable because completion is moved out of it, into either the export or the
    // queued task. The source, speed and asset are copied since the caller's references may be
    // gone by then.
    copy->whenFinished([source, speed, asset, asked, services,
                        completion = std::move(completion)](std::optional<std::filesystem::path> file) mutable {
        if (!file) {
            // The copy has said why it failed; the upload is made as
            // without it.
            exportCopy(source, speed, asset, std::move(completion), *services);
            return;
        }
        // Its end comes as an export's does: never inside the call.
        platform::DispatchQueue::global().async(
            [asset, speed, asked, file = *file, completion = std::move(completion)] {
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
                // Calculated from the source, not measured on the copy: 60 seconds at speed 1.5
                // are logged as 40.
                const double scaled = asset.duration * (1.0 / static_cast<double>(speed));
                Logger::log("Using the copy sped up while recording: " + file.filename().string());
                Logger::log("Audio speed processing completed in " + fixed(elapsed, 2) +
                            "s: " + fixed(asset.duration, 1) + "s -> " + fixed(scaled, 1) + "s");
                if (completion) completion(Result{file, std::nullopt});
            });
    });
}

void AudioSpeedProcessor::exportCopy(const std::filesystem::path& source, float speed,
                                     const platform::AudioAssetInfo& asset, Completion completion,
                                     platform::AudioFileServices& files) {
    using Code = AudioSpeedProcessorError::Code;
    // Borrows completion, so it serves only the failures before the export starts; the export's
    // callback takes completion over and reports for itself.
    auto fail = [&completion](AudioSpeedProcessorError error) {
        if (completion) completion(Result{std::nullopt, std::move(error)});
    };

    std::filesystem::path output;
    // The folder call throws when no folder can be made. The exception becomes a media error
    // carrying the same text, so the caller still hears through its completion.
    try {
        output = PrivateTemporaryFolder::path();
    } catch (const std::filesystem::filesystem_error& e) {
        return fail(
            AudioSpeedProcessorError(platform::MediaError(platform::MediaErrorCode::cannotCreateFile, e.what())));
    }
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    output /= "speeded_" + audio_naming::secondsText(now) + ".m4a";
    // Clears a file left under the same name. Usually there is none, so the outcome is ignored.
    std::error_code ignored;
    std::filesystem::remove(output, ignored);

    const double sourceDuration = asset.duration;
    const double scaledDuration = sourceDuration * (1.0 / static_cast<double>(speed));

    platform::TimeStretchRequest request;
    request.source = source;
    // The first audio track is the one exported. front() is valid because speedUp has turned away
    // assets without tracks.
    request.trackIndex = asset.audioTracks.front().trackIndex;
    request.speed = static_cast<double>(speed);
    request.destination = output;
    request.settings = encoderSettings;
    std::shared_ptr<platform::AudioExportSession> exporter;
    // A thrown exception and a null session are reported alike as exportSessionFailed.
    try {
        exporter = files.makeTimeStretchExport(request);
    } catch (const std::exception&) {
        return fail(AudioSpeedProcessorError(Code::exportSessionFailed));
    }
    if (!exporter) return fail(AudioSpeedProcessorError(Code::exportSessionFailed));

    const auto started = std::chrono::steady_clock::now();
    // The pending export keeps the exporter alive until it has reported.
    exporter->exportAsynchronously(
        [exporter, started, sourceDuration, scaledDuration, output, completion = std::move(completion)]() mutable {
            // Stays empty on success; after the switch it alone decides between an error and the
            // output path.
            std::optional<AudioSpeedProcessorError> error;
            switch (exporter->status()) {
                case platform::AudioExportStatus::completed: {
                    const double elapsed =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                    Logger::log("Audio speed processing completed in " + fixed(elapsed, 2) +
                                "s: " + fixed(sourceDuration, 1) + "s -> " + fixed(scaledDuration, 1) + "s");
                    break;
                }
                case platform::AudioExportStatus::failed: {
                    // The media layer's own error is preferred because it says more; the unknown
                    // error stands in only when the session gives none.
                    if (auto media = exporter->error())
                        error = AudioSpeedProcessorError(*media);
                    else
                        error = AudioSpeedProcessorError(Code::exportFailedUnknown);
                    Logger::log("Audio speed processing failed: " + error->description(), Logger::Level::error);
                    break;
                }
                case platform::AudioExportStatus::cancelled:
                    error = AudioSpeedProcessorError(Code::exportCancelled);
                    break;
                default:
                    // The number goes into the message only, while code() remains 5.
                    error = AudioSpeedProcessorError(Code::unexpectedStatus, static_cast<int>(exporter->status()));
                    break;
            }
            // Let go of the exporter before the caller hears of the end.
            exporter.reset();
            if (!completion) return;
            if (error)
                completion(Result{std::nullopt, std::move(error)});
            else
                completion(Result{output, std::nullopt});
        });
}

}  // namespace sayloom
