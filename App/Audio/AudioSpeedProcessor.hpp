#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Media/AudioFileServices.hpp"
#include "Media/MediaError.hpp"

namespace sayloom {

class TakeSpeedUpCopy;

/// An error of the speed-up: one of the processor's own (domain
/// "AudioSpeedProcessor", codes 1 to 7), or the media layer's error passed on
/// unchanged (domain "SayloomMedia", the media error's case as the code).
class AudioSpeedProcessorError : public std::exception {
public:
    static constexpr const char* domain = "AudioSpeedProcessor";
    static constexpr const char* mediaDomain = "SayloomMedia";

    enum class Code : int {
        notReadable = 1,
        exportSessionFailed = 2,
        exportFailedUnknown = 3,
        exportCancelled = 4,
        unexpectedStatus = 5,
        noAudioTrack = 6,
        compositionTrackFailed = 7,
    };

    /// One of ours. `status` is the export status number of `unexpectedStatus`.
    explicit AudioSpeedProcessorError(Code code, int status = 0);
    /// The media layer's own error, passed on.
    explicit AudioSpeedProcessorError(platform::MediaError mediaError);

    /// "AudioSpeedProcessor" or "SayloomMedia".
    std::string errorDomain() const;
    /// 1 to 7 in our domain; the media error's case number otherwise.
    int code() const;
    /// Set when the error is the media layer's.
    const std::optional<platform::MediaError>& mediaError() const { return media_; }
    /// The message ("Audio file is not readable", ...), or the media error's
    /// description.
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::optional<Code> code_;
    std::optional<platform::MediaError> media_;
    std::string description_;
};

/// Writes a copy of a recording played faster with its pitch kept, as AAC in
/// an .m4a file, for uploads that are billed or limited by length.
class AudioSpeedProcessor {
public:
    AudioSpeedProcessor() = delete;

    /// The file to upload, or why there is none.
    struct Result {
        std::optional<std::filesystem::path> url;
        std::optional<AudioSpeedProcessorError> error;
        bool succeeded() const { return url.has_value(); }
    };
    using Completion = std::function<void(Result)>;

    /// How the copy is encoded: AAC at the recording's rate and channels. The
    /// fast coefficient search, because someone waits for the copy.
    static constexpr platform::AacEncoderSettings encoderSettings{.fastSearch = true};

    /// Writes "speeded_<seconds since 1970>.m4a", lasting the source's length
    /// divided by `speed`, into this process's private temporary folder; the
    /// caller deletes it when done. A speed not above 0 (or not a number) or
    /// of exactly 1 answers the source itself and writes nothing. The
    /// completion runs exactly once: on the caller's thread before this
    /// returns for every outcome known before the export starts, otherwise on
    /// the export's background thread.
    ///
    /// When the recorder made this copy while the take recorded (a
    /// `TakeSpeedUpCopy` offered for exactly this source and speed), that
    /// copy is the answer, handed over once, on a background thread as soon
    /// as its encoder has closed it. If that copy failed, the copy is made
    /// from the source as above, and every outcome then comes on a
    /// background thread.
    static void processAudioWithSpeed(const std::filesystem::path& source, float speed, Completion completion);
    /// The same with another media layer (tests put a failing one here).
    static void processAudioWithSpeed(const std::filesystem::path& source, float speed, Completion completion,
                                      platform::AudioFileServices& files);
    /// The same with the recorder's copy already claimed by the caller
    /// (`TakeSpeedUpCopy::claim` for this source and speed; nothing when none
    /// was kept), so that this may run on another thread than the one whose
    /// order the hand-over depends on: no copy is looked for here, and a
    /// claimed copy that is not used (the source unreadable, no speed-up) is
    /// discarded.
    static void processAudioWithSpeed(const std::filesystem::path& source, float speed, Completion completion,
                                      platform::AudioFileServices& files, std::shared_ptr<TakeSpeedUpCopy> claimed);

private:
    // Both forms: `lookUp` claims the recorder's copy once the source proved
    // readable; otherwise `claimed` is the caller's.
    static void speedUp(const std::filesystem::path& source, float speed, Completion completion,
                        platform::AudioFileServices& files, bool lookUp, std::shared_ptr<TakeSpeedUpCopy> claimed);
    // The recorder's copy as the answer, or the export when it failed.
    static void useTakeCopy(std::shared_ptr<TakeSpeedUpCopy> copy, const std::filesystem::path& source, float speed,
                            const platform::AudioAssetInfo& asset, Completion completion,
                            platform::AudioFileServices& files);
    // The copy made from the source file, after its checks.
    static void exportCopy(const std::filesystem::path& source, float speed, const platform::AudioAssetInfo& asset,
                           Completion completion, platform::AudioFileServices& files);
};

}  // namespace sayloom
