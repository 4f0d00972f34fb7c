/*
 * Builds the text shown for a media error: a fixed sentence chosen by the code, with the library's
 * detail, if any, joined on before the full stop.
 */
#include "Media/MediaError.hpp"

namespace sayloom::platform {

namespace {
// Each sentence must end in a full stop, because description() removes the last character before
// adding a detail.
const char* sentence(MediaErrorCode code) {
    switch (code) {
        case MediaErrorCode::fileExists: return "The output file already exists.";
        case MediaErrorCode::cannotCreateFile: return "The output file could not be created.";
        case MediaErrorCode::cannotOpenFile: return "The audio file could not be opened.";
        case MediaErrorCode::noAudioTrack: return "The file contains no audio track.";
        case MediaErrorCode::unsupportedFormat: return "The audio format is not supported.";
        case MediaErrorCode::decodeFailed: return "The audio could not be decoded.";
        case MediaErrorCode::encodeFailed: return "The audio could not be encoded.";
        case MediaErrorCode::writeFailed: return "The audio file could not be written.";
        case MediaErrorCode::invalidState: return "The audio operation was used out of order.";
        case MediaErrorCode::cancelled: return "The audio operation was cancelled.";
        case MediaErrorCode::audioServerUnavailable: return "The sound server is not available.";
        case MediaErrorCode::noCaptureDevice: return "No audio input device is available.";
        case MediaErrorCode::captureFailed: return "Audio capture failed.";
        case MediaErrorCode::librariesUnavailable: return "The audio libraries are not available.";
    }
    // Only for a value that matches no enumerator.
    return "Audio error.";
}
}  // namespace

std::string MediaError::description() const {
    std::string text = sentence(code_);
    // For cannotOpenFile with the detail "Permission denied" the result is "The audio file could
    // not be opened: Permission denied."
    if (!detail_.empty()) {
        text.pop_back();  // the full stop moves after the detail
        text += ": " + detail_ + ".";
        // Library texts sometimes end with their own full stop.
        if (text.size() >= 2 && text[text.size() - 2] == '.') text.pop_back();
    }
    return text;
}

}  // namespace sayloom::platform
