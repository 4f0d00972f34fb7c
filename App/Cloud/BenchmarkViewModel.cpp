/*
 * Runs one recorded take through several speech-to-text models and keeps a result row for each.
 * Stopping the recorder yields a file; its bytes are read once, written to a separate copy per
 * row, and each copy is sent by a client of its own. Rows are addressed by their index in the list
 * as it stood when the run began. Work on other threads goes through the main queue to read or
 * change the rows, and `updateRow` applies the changes there. Each copy is removed when its answer
 * arrives or its client cannot be made.
 */
#include "Cloud/BenchmarkViewModel.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include "Audio/PrivateTemporaryFolder.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Uuid.hpp"
#include "Local/ModelManager.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using platform::MainQueue;

// Gives the fewest digits that read back as the same double, whatever the locale: 1.5 becomes
// "1.5", 0.1 + 0.2 becomes "0.30000000000000004". The longest double takes 24 characters, so the
// buffer cannot run out and the result's error code needs no check.
std::string shortestDecimal(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Writes a new file with the recording's bytes; the system's text on failure.
std::optional<std::string> writeCopy(const fs::path& path, const std::string& bytes) {
    // `exclusive` refuses a file that already exists instead of overwriting it, and mode 0600 lets
    // only this user read the recording.
    platform::FileDescriptor file = platform::openFile(
        path, {.access = platform::OpenOptions::Access::writeOnly, .create = true, .exclusive = true, .mode = 0600});
    if (!file.valid()) return platform::systemErrorText(errno);
    // A write that fails halfway, on a full disk for instance, takes its partial file away, so the
    // caller has nothing to delete after an error.
    if (int error = platform::writeAllBytes(file.get(), bytes); error != 0) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return platform::systemErrorText(error);
    }
    return std::nullopt;
}

std::vector<BenchmarkResult> hostedModelRows() {
    std::vector<BenchmarkResult> rows;
    for (const auto& model : ModelManager::shared().transcriptionModelsForService("Groq")) {
        rows.push_back({.id = model.id, .modelName = model.id});
    }
    return rows;
}

}  // namespace

std::shared_ptr<BenchmarkViewModel> BenchmarkViewModel::make(const SettingsStore& settings) {
    // The settings' key, as dictation has it: nothing waits on the keyring.
    return make({.apiKey = [&settings] { return settings.groqAPIKey.get(); }});
}

std::shared_ptr<BenchmarkViewModel> BenchmarkViewModel::make(Options options) {
    return std::shared_ptr<BenchmarkViewModel>(new BenchmarkViewModel(std::move(options)));
}

BenchmarkViewModel::BenchmarkViewModel(Options options) : options_(std::move(options)) {
    if (options_.rows.empty()) options_.rows = hostedModelRows();
    // Calling an empty `std::function` throws, so a missing one is replaced here and the later
    // call needs no check.
    if (!options_.apiKey) options_.apiKey = [] { return std::string(); };
    benchmarkResults.setInitialValue(options_.rows);
    audioRecorder = options_.recorder ? options_.recorder : AudioRecorder::create();
}

void BenchmarkViewModel::startRecording() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Starting benchmark recording");
    auto rows = benchmarkResults.get();
    // Only id and name are given, so the other members fall back to their defaults: no transcript,
    // time 0, not processing, no error. This comes before the recorder check, so old results go
    // even when there is no recorder.
    for (auto& row : rows) row = {.id = row.id, .modelName = row.modelName};
    benchmarkResults = std::move(rows);
    if (!audioRecorder) return;
    audioRecorder->startRecording([](bool started) {
        if (!started) Logger::log("Failed to start benchmark recording", Logger::Level::error);
    });
}

void BenchmarkViewModel::stopRecording() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Stopping benchmark recording");
    if (!audioRecorder) return;
    // A weak capture: a recorder still ending its take does not keep the view model alive.
    audioRecorder->stopRecording([weak = weak_from_this()](std::optional<fs::path> url) {
        auto self = weak.lock();
        if (url && self) {
            self->processAudioWithAllModels(*url);
        } else {
            Logger::log("Failed to get audio URL from recorder", Logger::Level::error);
        }
    });
}

void BenchmarkViewModel::processAudioWithAllModels(const fs::path& audioURL) {
    Logger::log("Processing audio with all models");
    // Read once into memory, so the copies made below do not depend on the recording staying on
    // disk.
    auto bytes = platform::readFileBytes(audioURL);
    if (!bytes) {
        Logger::log("Failed to read audio data", Logger::Level::error);
        return;
    }
    std::vector<BenchmarkResult> snapshot;
    std::string key;
    // Waits, because the captures are references and the loop needs both values. Rows and key are
    // taken in one step, so every request of this run uses the same key.
    MainQueue::shared().sync([&] {
        snapshot = benchmarkResults.get();
        key = options_.apiKey();
    });

    fs::path folder;
    try {
        folder = options_.temporaryFolder.empty() ? PrivateTemporaryFolder::path() : options_.temporaryFolder;
    } catch (const std::exception&) {
        // Every copy would fail alike; each row says so below.
        folder = options_.temporaryFolder;
    }
    for (std::size_t index = 0; index < snapshot.size(); ++index) {
        const auto& row = snapshot[index];
        // The random part keeps names apart between takes, which the exclusive creation in
        // `writeCopy` relies on.
        fs::path copy = folder / ("benchmark_" + row.id + "_" + platform::Uuid::random().string() + ".m4a");
        if (auto error = writeCopy(copy, *bytes)) {
            Logger::log("Failed to create temp audio file for model " + row.modelName + ": " + *error,
                        Logger::Level::error);
            MainQueue::shared().async([self = shared_from_this(), index, error = *error] {
                self->updateRow(index, [&](BenchmarkResult& r) {
                    r.error = error;
                    r.isProcessing = false;
                });
            });
            // One copy that cannot be written costs only its own row; the remaining models still
            // run.
            continue;
        }
        // Posted before the request starts, so the update that ends processing queues up behind
        // it. The other way round, a quick answer would leave the row marked as processing.
        MainQueue::shared().async([self = shared_from_this(), index] {
            self->updateRow(index, [](BenchmarkResult& r) { r.isProcessing = true; });
        });
        processWithModel(copy, index, row.modelName, key);
    }
}

void BenchmarkViewModel::processWithModel(const fs::path& audioURL, std::size_t modelIndex,
                                          const std::string& modelName, const std::string& key) {
    // The steady clock, as a change of the system time during the request must not alter the
    // measured seconds.
    auto start = std::chrono::steady_clock::now();
    GroqAPI::Options client = options_.client;
    client.apiKey = key;
    client.serviceRoot = options_.serviceRoot;
    // Set to an empty list, not left alone: keywords present in `options_.client` do not reach the
    // comparison.
    client.keywords = std::vector<std::string>{};
    std::shared_ptr<GroqAPI> api;
    try {
        api = GroqAPI::make(std::move(client));
    } catch (const std::exception&) {
        Logger::log("Failed to initialize GroqAPI for model " + modelName, Logger::Level::error);
        MainQueue::shared().async([self = shared_from_this(), modelIndex] {
            self->updateRow(modelIndex, [](BenchmarkResult& r) {
                r.error = "Failed to initialize API";
                r.isProcessing = false;
            });
        });
        // No completion will run for this model, so its copy is deleted here.
        std::error_code ignored;
        fs::remove(audioURL, ignored);
        return;
    }
    api->transcribeAudio(
        audioURL, modelName,
        [weak = weak_from_this(), start, audioURL, modelIndex, modelName](TranscriptionResult result) {
            // Measured before the hop to the main queue, so a busy main queue adds nothing to the
            // model's time.
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            MainQueue::shared().async([weak, result, elapsed, modelIndex, modelName] {
                auto self = weak.lock();
                if (!self) return;
                if (!result.succeeded()) {
                    std::string description = result.errorDescription();
                    self->updateRow(modelIndex, [&](BenchmarkResult& r) {
                        r.error = description;
                        r.isProcessing = false;
                    });
                    Logger::log("Model " + modelName + " failed: " + description, Logger::Level::error);
                    return;
                }
                self->updateRow(modelIndex, [&](BenchmarkResult& r) {
                    r.transcription = result.text();
                    r.transcriptionTime = elapsed;
                    r.isProcessing = false;
                });
                Logger::log("Model " + modelName + " completed in " + shortestDecimal(elapsed) + "s");
            });
            std::error_code ignored;
            // The path was captured by value, so the copy is removed even when the view model is
            // gone and the answer is dropped.
            fs::remove(audioURL, ignored);
        });
}

// Applies the change at once; the posting is done by the callers. It works on a copy of the list
// and assigns the whole list back.
void BenchmarkViewModel::updateRow(std::size_t index, std::function<void(BenchmarkResult&)> change) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto rows = benchmarkResults.get();
    if (index >= rows.size()) return;
    change(rows[index]);
    benchmarkResults = std::move(rows);
}

}  // namespace sayloom
