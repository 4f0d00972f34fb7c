/*
 * Makes a short spoken clip by running a speaker program and converting its wave file to the
 * wanted container. The speech and the program's error text go to scratch files beside the clip,
 * which are removed when `create` ends, by return or by throw. The clip itself is left for the
 * caller to delete.
 */
#include "Local/SyntheticTestAudio.hpp"

#include <system_error>

#include "Audio/PrivateTemporaryFolder.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "Base/Unicode.hpp"
#include "Base/Uuid.hpp"
#include "Local/LocalSetupController.hpp"
#include "Media/MediaError.hpp"
#include "Media/PcmAudioFile.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// Removes a file of ours when the scope ends, whatever happened.
struct SyntheticTestAudioScratch {
    fs::path path;
    ~SyntheticTestAudioScratch() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// The fallback covers only bytes that are not UTF-8; an unreadable or empty file gives an empty
// text.
std::string speakerErrorText(const fs::path& file) {
    std::string text = platform::readFileBytes(file).value_or("");
    return platform::unicode::isValidUTF8(text) ? text : "unknown error";
}

}  // namespace

fs::path SyntheticTestAudio::create(const SyntheticTestAudioOptions& options) {
    fs::path folder = options.folder.empty() ? PrivateTemporaryFolder::path() : options.folder;
    // One random id names all three files, so simultaneous runs in the same folder do not collide.
    std::string id = platform::Uuid::random().string();
    fs::path clip = folder / (std::string(filePrefix) + id + (options.asWave ? ".wav" : ".aiff"));
    SyntheticTestAudioScratch spoken{folder / (".speaker-" + id + ".wav")};
    SyntheticTestAudioScratch errors{folder / (".speaker-" + id + ".stderr")};

    platform::ChildProcessOptions launch{
        .program = options.speaker,
        .arguments = {"-w", spoken.path.string(), sentence},
        .environment = options.environment.empty() ? AppEnvironment::current()->environment() : options.environment,
        .standardOutput = platform::ChildStream::nullDevice(),
        .standardError = platform::ChildStream::toFile(errors.path)};
    auto child = platform::ChildProcess::launch(launch);
    platform::ChildExit exit = child->waitForExit();
    std::error_code ignored;
    // A successful exit is not enough: the conversion reads the spoken file, so it has to exist as
    // well.
    if (!exit.succeeded() || !fs::is_regular_file(spoken.path, ignored)) {
        // The error text is read before unwinding deletes its file.
        throw LocalSetupError(LocalSetupError::Kind::testAudioFailed, speakerErrorText(errors.path));
    }
    try {
        if (options.asWave) {
            platform::convertToPcmAudioFile(spoken.path, clip, platform::PcmContainer::wave, 16000, 1);
        } else {
            platform::convertToPcmAudioFile(spoken.path, clip, platform::PcmContainer::aiff);
        }
    } catch (const platform::MediaException& error) {
        // A failed conversion is reported under the same kind as a failed speaker, with the media
        // error's text.
        throw LocalSetupError(LocalSetupError::Kind::testAudioFailed, error.what());
    }
    return clip;
}

}  // namespace sayloom
