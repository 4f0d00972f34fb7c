/*
 * Runs one self-test of a local speech engine from the command line and ends the process with its
 * outcome. `runAndExit` reads the options, picks the MLX or the on-device route and returns; the
 * route later fills a report begun by `baseReport` and hands it to `writeAndExit`, which prints it
 * and does not return. The MLX route gets its result through a callback, while the on-device route
 * blocks a detached thread of its own. The exit itself happens on the main thread, so the main
 * queue has to be served until then.
 */
#include "Local/SayloomSmokeRunner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <system_error>
#include <thread>

#include "Base/AtomicFile.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/SystemInformation.hpp"
#include "Base/Unicode.hpp"
#include "Local/LocalSetupController.hpp"
#include "Local/OnDeviceWhisperModelVariant.hpp"
#include "Local/OnDeviceWhisperTranscriber.hpp"
#include "Local/ProcessorCheck.hpp"
#include "Logging/Logger.hpp"
#include "RawValueEnum.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppInformation.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Scans from index 1, past the program's path, and lets the first match decide: for {"app",
// "--smoke-model", "x"} the match is at 1 and "x" at 2 is returned. The following word is taken as
// it stands, and a match in last place gives nothing.
std::optional<std::string> smokeOptionValue(const std::vector<std::string>& arguments, std::string_view option) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] != option) continue;
        if (i + 1 < arguments.size()) return arguments[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Ends the process on the main thread, so that nothing of the program is torn
// down under a running main loop; the exit handlers run (an empty private
// temporary folder is removed).
[[noreturn]] void exitOnMainThread(int status) {
    // A worker hands the exit to the main queue and then sleeps for good, because a [[noreturn]]
    // function may not go back to its caller while the exit is pending.
    if (!platform::isMainThread()) {
        platform::MainQueue::shared().async([status] { std::exit(status); });
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::exit(status);
}

// Prints the report, writes the requested copy, and ends the process.
[[noreturn]] void writeAndExit(const SayloomSmokeRunner::Report& report, const std::optional<std::string>& output) {
    std::string bytes = SayloomSmokeRunner::encode(report);
    // Text still buffered in the streams goes out first; the report is written straight to
    // descriptor 1 and would otherwise overtake it.
    std::cout.flush();
    std::fflush(stdout);
    // Only standard output gets the line feed; the copy in the file holds the bare JSON bytes.
    platform::writeAllBytes(1, bytes + "\n");
    if (output) platform::writeFileAtomically(*output, bytes);
    std::fflush(stderr);
    exitOnMainThread(report.success ? 0 : 1);
}

void runLegacyMLXAndExit(std::optional<std::string> output) {
    Clock::time_point start = Clock::now();
    Logger::log("Legacy MLX smoke test started");
    auto& controller = LocalSetupController::shared();
    // The callback holds copies of `start` and `output`, since this function may have returned by
    // the time the result arrives.
    controller.prepareAndTest([start, output, &controller](const LocalSetupController::Result& result) {
        SayloomSmokeRunner::Report report = SayloomSmokeRunner::baseReport();
        if (const auto* runtime = std::get_if<MLXRuntime>(&result)) {
            report.success = true;
            report.runtimeSource = std::string(rawValue(runtime->source));
            report.mlxWhisperPath = runtime->mlxWhisperPath;
            report.ffmpegPath = runtime->ffmpegPath;
            report.transcript = controller.lastTranscript.get();
        } else {
            // `std::get` throws unless the variant holds this type, so a further alternative in
            // `Result` would need a branch of its own.
            report.error = std::get<LocalSetupFailure>(result).description();
        }
        report.elapsedSeconds = secondsSince(start);
        writeAndExit(report, output);
    });
}

// The on-device route's work, blocking; the error's description on failure.
std::optional<std::string> runOnDeviceWhisper(const std::string& variant, const fs::path& audio) {
    ProcessorCheck processor;
    auto transcriber =
        OnDeviceWhisperTranscriber::make({.modelVariant = variant,
                                          .modelsDirectory = AppDirectories::appSupportDirectory() / "Models",
                                          .processor = processor});
    // Checked before the model is prepared, so an unsupported processor ends the run without any
    // preparation.
    if (!processor.isAppleSilicon()) {
        return OnDeviceWhisperTranscriberError(OnDeviceWhisperTranscriberError::Kind::unsupportedHardware)
            .description();
    }
    std::promise<OnDeviceWhisperTranscriber::PreparationResult> prepared;
    // The callback refers to the local `prepared`, which stays valid because the wait below does
    // not end before the value is set. It must answer exactly once: a second `set_value` throws,
    // and without an answer the wait never ends.
    transcriber->prepareModel(
        {}, [&](const OnDeviceWhisperTranscriber::PreparationResult& result) { prepared.set_value(result); });
    auto preparation = prepared.get_future().get();
    if (const auto* error = std::get_if<OnDeviceWhisperTranscriberError>(&preparation)) return error->description();
    try {
        // Nothing of the result is kept: a pass means that no error was thrown, and this route's
        // report carries no transcript.
        transcriber->transcribeFile(audio);
    } catch (const OnDeviceWhisperTranscriberError& error) {
        return error.description();
    }
    return std::nullopt;
}

void runOnDeviceWhisperAndExit(std::string variant, std::optional<std::string> audioPath,
                               std::optional<std::string> output) {
    Clock::time_point start = Clock::now();
    Logger::log(std::string(OnDeviceWhisperTranscriberError::engineName) +
                " clean smoke test started variant=" + variant);
    // Preparation and transcription block, so they run off the calling thread and leave the main
    // loop free for the exit queued at the end. Everything is captured by value because the
    // caller's frame may be gone by then.
    std::thread([start, variant, audioPath, output] {
        std::optional<fs::path> temporaryClip;
        std::optional<std::string> error;
        fs::path audio;
        if (audioPath) {
            audio = *audioPath;
        } else {
            try {
                // `temporaryClip` is set only when the clip was made here, so a recording named by
                // the user is not deleted below.
                temporaryClip = audio = LocalSetupController::createSyntheticTestAudio(true);
            } catch (const LocalSetupError& failure) {
                error = failure.description();
            } catch (const platform::ChildProcessError& failure) {
                error = failure.description();
            } catch (const std::exception& failure) {
                error = failure.what();
            }
        }
        // A failed clip keeps its own error and skips the engine.
        if (!error) error = runOnDeviceWhisper(variant, audio);
        // Has to come before `writeAndExit`, which does not return.
        if (temporaryClip) {
            std::error_code ignored;
            fs::remove(*temporaryClip, ignored);
        }
        SayloomSmokeRunner::Report report = SayloomSmokeRunner::baseReport();
        report.success = !error;
        report.runtimeSource =
            platform::unicode::lowercased(OnDeviceWhisperTranscriberError::engineName) + ":" + variant;
        report.error = error;
        // Counted from before the thread began, so making the clip and preparing the model are
        // included.
        report.elapsedSeconds = secondsSince(start);
        writeAndExit(report, output);
    }).detach();
}

}  // namespace

void SayloomSmokeRunner::runAndExit(const std::vector<std::string>& arguments) {
    auto output = resolveSmokeOutputPath(arguments);
    // The search skips the program's path. `std::min` keeps its start in range for an empty list,
    // where begin() + 1 would lie past the end.
    if (std::find(arguments.begin() + std::min<std::size_t>(1, arguments.size()), arguments.end(),
                  "--smoke-legacy-mlx") != arguments.end()) {
        runLegacyMLXAndExit(output);
        return;
    }
    runOnDeviceWhisperAndExit(resolveOnDeviceWhisperVariant(arguments), resolveSmokeAudioPath(arguments), output);
}

std::string SayloomSmokeRunner::resolveOnDeviceWhisperVariant(const std::vector<std::string>& arguments) {
    // `value` owns the text that the view given to `resolve` points into, so it has to outlive
    // that call.
    auto value = smokeOptionValue(arguments, "--smoke-model");
    return OnDeviceWhisperModelVariant::resolve(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

std::optional<std::string> SayloomSmokeRunner::resolveSmokeAudioPath(const std::vector<std::string>& arguments) {
    auto value = smokeOptionValue(arguments, "--smoke-audio");
    if (!value) return std::nullopt;
    // " /tmp/a.wav " becomes "/tmp/a.wav", while a blank value counts as no option and leads to
    // the synthetic clip.
    std::string trimmed = platform::unicode::trim(*value, platform::unicode::CharacterSet::whitespacesAndNewlines);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> SayloomSmokeRunner::resolveSmokeOutputPath(const std::vector<std::string>& arguments) {
    // Passed on untrimmed, unlike the audio path.
    return smokeOptionValue(arguments, "--smoke-output");
}

std::string SayloomSmokeRunner::encode(const Report& report) {
    platform::Json json = platform::Json::object();
    json["success"] = report.success;
    json["version"] = report.version;
    json["build"] = report.build;
    json["macOS"] = report.macOS;
    json["architecture"] = report.architecture;
    // A successful on-device report has `runtimeSource` but no paths, transcript or error, so
    // those four keys are missing from it.
    if (report.runtimeSource) json["runtimeSource"] = *report.runtimeSource;
    if (report.mlxWhisperPath) json["mlxWhisperPath"] = *report.mlxWhisperPath;
    if (report.ffmpegPath) json["ffmpegPath"] = *report.ffmpegPath;
    if (report.transcript) json["transcript"] = *report.transcript;
    json["elapsedSeconds"] = report.elapsedSeconds;
    if (report.error) json["error"] = *report.error;
    return platform::writeJson(json, {.pretty = true, .escapeSlashes = true});
}

SayloomSmokeRunner::Report SayloomSmokeRunner::baseReport() {
    // `success` keeps its default of false, so a route has to set it to end with status 0.
    return {.version = AppInformation::shortVersion().value_or("unknown"),
            .build = AppInformation::build().value_or("unknown"),
            .macOS = platform::operatingSystemVersionText(),
            .architecture = platform::kernelIdentity().machine};
}

}  // namespace sayloom
