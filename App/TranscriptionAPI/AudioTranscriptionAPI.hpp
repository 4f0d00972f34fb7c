#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "TranscriptionAPI/TranscriptionCancellation.hpp"

namespace sayloom {

/// The outcome of one transcription: the transcript, or the error that ended
/// it. Transcribers raise errors of their own types (the hosted client's
/// `GroqError`, a read error of the audio file …); `errorAs` tells them apart
/// and `errorDescription` gives the text the user sees.
class TranscriptionResult {
public:
    static TranscriptionResult success(std::string text) { return TranscriptionResult(std::move(text), nullptr); }
    /// `error` is any type derived from `std::exception`; its `what()` is the description.
    template <typename Error>
    static TranscriptionResult failure(Error error) {
        return TranscriptionResult({}, std::make_shared<const Error>(std::move(error)));
    }

    bool succeeded() const { return error_ == nullptr; }
    /// The transcript; empty after a failure.
    const std::string& text() const { return text_; }
    /// The error when the transcription failed, else nothing.
    const std::exception* error() const { return error_.get(); }
    template <typename Error>
    const Error* errorAs() const {
        return dynamic_cast<const Error*>(error_.get());
    }
    std::string errorDescription() const { return error_ ? error_->what() : std::string(); }

private:
    TranscriptionResult(std::string text, std::shared_ptr<const std::exception> error)
        : text_(std::move(text)), error_(std::move(error)) {}

    std::string text_;
    std::shared_ptr<const std::exception> error_;
};

/// How a file is to be transcribed. `maxRetries` counts attempts, as each
/// transcriber defines them; 3 when the caller does not say.
struct TranscriptionOptions {
    bool improveGrammar = false;
    bool speedUp = false;
    int maxRetries = 3;
    /// Set by a caller that may stop waiting; nothing: it waits to the end.
    std::shared_ptr<TranscriptionCancellation> cancellation = nullptr;
};

/// Every file transcriber (cloud clients and local engines) as the pipeline
/// and the live transcriber call it.
class AudioTranscriptionAPI {
public:
    using Completion = std::function<void(TranscriptionResult)>;

    virtual ~AudioTranscriptionAPI() = default;

    /// Transcribes the audio file at `audioFileURL` (a local path) and calls
    /// `completion` exactly once with the transcript or the error. No queue is
    /// promised for the completion: an implementation may call it on the
    /// caller's thread before this returns (a failure found before anything is
    /// sent), or later on a background queue; callers that touch the user
    /// interface move to the main queue themselves.
    ///
    /// Once `options.cancellation` is cancelled, a network client ends its
    /// request in flight at once and sends no other (no retry, no correction,
    /// no hand-off to the offline queue); its completion still comes, with
    /// an error. The local engines end by their own time limits.
    virtual void transcribe(const std::filesystem::path& audioFileURL, const TranscriptionOptions& options,
                            Completion completion) = 0;
};

}  // namespace sayloom
