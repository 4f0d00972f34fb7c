/*
 * Cuts a take's audio into chunks, has a resident worker transcribe them during the recording and
 * joins the texts at the end. A take runs through beginRecording, append for each captured buffer,
 * then finishRecording or cancel; warmup must have queued the worker's start before the first
 * chunk is sent. Samples collect in buffer_ on the chunk queue, chunks go to the worker queue, and
 * their texts come back to the chunk queue into pending_, keyed by index. The non-atomic fields of
 * a queue are touched only in jobs on that queue, which is why they have no lock. One failed chunk
 * sets failed_, and the take then yields no text.
 */
#include "Local/ProgressiveLocalTranscriber.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "Audio/PrivateTemporaryFolder.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Base/Uuid.hpp"
#include "Logging/Logger.hpp"
#include "Media/MediaError.hpp"
#include "Support/AppDirectories.hpp"
#include "TranscriptionAPI/TextDeduplicator.hpp"

namespace sayloom {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

// With one channel that is not interleaved, block 0 of a converted buffer holds all its samples in
// a row, which lets convertToMono16k copy them in one piece.
const platform::AudioFormat mono16k{.sampleFormat = platform::SampleFormat::float32,
                                    .sampleRate = ProgressiveLocalTranscriber::sampleRate,
                                    .channels = 1,
                                    .interleaved = false};

// The format must hold exactly one conversion for a double. Text beyond 63 characters is cut off,
// not written past the array.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The sum of the squares of `count` samples, in 32-bit floats. Eight running
// sums let the compiler use vector instructions; the same samples always give
// the same sum, so equal windows stay equal.
float sumOfSquares(const float* samples, std::size_t count) {
    float lanes[8] = {};
    // The tail's bounds are named apart from the lanes' index: g++ 12 could
    // not tell how far an index carried over from the lanes' loop may run,
    // and warned that the tail's loop might overflow it.
    const std::size_t whole = count - count % 8;
    // Only whole groups of eight are taken here, and the loop below adds the rest: a count of 20
    // gives 16 samples here and 4 there, while a 320-sample window leaves none.
    for (std::size_t i = 0; i < whole; i += 8)
        for (std::size_t lane = 0; lane < 8; ++lane) lanes[lane] += samples[i + lane] * samples[i + lane];
    float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    for (std::size_t i = whole; i < count; ++i) sum += samples[i] * samples[i];
    return sum;
}

// Writes the lowest byte first, whatever the byte order of the machine: 16000 is 0x3E80, so four
// bytes come out as 80 3E 00 00.
void putLittleEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. A shared_ptr must own the
// object, because queued jobs reach it through weak_from_this; without such an owner that pointer
// is empty and the jobs would return without doing anything.
std::shared_ptr<ProgressiveLocalTranscriber> ProgressiveLocalTranscriber::make(LocalEngine engine, Options options) {
    return std::shared_ptr<ProgressiveLocalTranscriber>(
        new ProgressiveLocalTranscriber(std::move(engine), std::move(options)));
}

ProgressiveLocalTranscriber::ProgressiveLocalTranscriber(LocalEngine engine, Options options)
    : engine_(std::move(engine)), options_(std::move(options)) {}

ProgressiveLocalTranscriber::~ProgressiveLocalTranscriber() = default;

ProgressiveLocalTranscriber::WorkerState ProgressiveLocalTranscriber::workerState() const {
    std::lock_guard guard(stateLock_);
    return workerState_;
}

// --- the worker -------------------------------------------------------------------

void ProgressiveLocalTranscriber::warmup() {
    {
        // Test and change happen under one lock, so of two simultaneous calls only one queues a
        // start.
        std::lock_guard guard(stateLock_);
        if (workerState_ != WorkerState::stopped) return;
        workerState_ = WorkerState::starting;
    }
    std::weak_ptr<ProgressiveLocalTranscriber> weak = weak_from_this();
    // The start runs as a job on the serial worker queue, so chunks sent while the model loads
    // wait behind it and find worker_ set.
    workerQueue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        SAYLOOM_ASSERT_ON(self->workerQueue_);
        // A worker's life counts from its launch: loading the model is part of it.
        const auto launchedAt = self->options_.scheduler->now();
        try {
            auto worker = MLXWorkerProcess::start(
                self->engine_,
                [weak](const std::shared_ptr<MLXWorkerProcess>& exited) {
                    // The exit is handled in a job of its own on the worker queue. Even a worker
                    // that exits during its start is therefore handled after this job has stored
                    // it in worker_, and the comparison in workerDidExit can match.
                    if (auto owner = weak.lock())
                        owner->workerQueue_.async([weak, exited] {
                            if (auto owner = weak.lock()) owner->workerDidExit(exited);
                        });
                },
                self->options_.worker);
            self->worker_ = std::move(worker);
            self->workerStartedAt_ = launchedAt;
            {
                std::lock_guard guard(self->stateLock_);
                self->workerState_ = WorkerState::ready;
            }
            Logger::log("ProgressiveLocalTranscriber: worker ready (model resident)");
        } catch (const std::exception& error) {
            // A failed start goes back to stopped and sets no restart timer, so another warmup
            // call is needed to try again. Until then each chunk job finds no worker and marks the
            // take as failed.
            self->worker_.reset();
            {
                std::lock_guard guard(self->stateLock_);
                self->workerState_ = WorkerState::stopped;
            }
            Logger::log(
                std::string("ProgressiveLocalTranscriber: worker unavailable, will use whole-file path \u2014 ") +
                    error.what(),
                Logger::Level::warn);
        }
    });
}

void ProgressiveLocalTranscriber::workerDidExit(const std::shared_ptr<MLXWorkerProcess>& exited) {
    SAYLOOM_ASSERT_ON(workerQueue_);
    // Ignores the exit of a worker that is no longer the current one: shutdown empties worker_
    // before it terminates the process, so a deliberate end is neither logged here nor followed by
    // a restart.
    if (!worker_ || worker_ != exited) return;
    worker_.reset();
    const Seconds uptime = options_.scheduler->now() - workerStartedAt_;
    int rapidExits = 0;
    {
        std::lock_guard guard(stateLock_);
        workerState_ = WorkerState::stopped;
        // Counts exits in a row that came within 60 seconds. Uptimes of 10, 20 and 30 seconds give
        // 1, 2 and 3, and the third stops the restarts; an uptime of 90 seconds sets the count
        // back to 0.
        rapidExits_ = uptime < std::chrono::seconds(60) ? rapidExits_ + 1 : 0;
        // Copied under the lock so that the log text and the restart decision below rest on the
        // same count.
        rapidExits = rapidExits_;
    }
    const fs::path log = MLXWorkerProcess::standardErrorLogPath();
    AppDirectories::ensureDirectoryExists(log.parent_path());
    const std::string tail = rapidExits <= 2 ? std::string("; restarting it")
                                             : std::string(
                                                   "; 3 quick exits in a row, not restarting until the next "
                                                   "recording");
    Logger::log("ProgressiveLocalTranscriber: worker exited (" + exited->exitDescription() + ") after " +
                    formatted("%.0fs", uptime.count()) + tail + " \u2014 stderr in " + log.string(),
                Logger::Level::error);
    if (rapidExits > 2) return;
    std::weak_ptr<ProgressiveLocalTranscriber> weak = weak_from_this();
    // If something else has called warmup during the two seconds, the state is no longer stopped
    // and this call returns without a second worker.
    options_.scheduler->schedule(std::chrono::seconds(2), platform::DispatchQueue::global(), [weak] {
        if (auto self = weak.lock()) self->warmup();
    });
}

void ProgressiveLocalTranscriber::shutdown() {
    workerQueue_.sync([this] {
        // worker_ must be empty before terminate is called, or the exit handler would take this
        // for a crash and start the worker again.
        auto taken = std::move(worker_);
        worker_.reset();
        if (taken) taken->terminate();
    });
    std::lock_guard guard(stateLock_);
    workerState_ = WorkerState::stopped;
}

// --- the take ---------------------------------------------------------------------

void ProgressiveLocalTranscriber::beginRecording() {
    // Waiting for the job means that isActive_ is already true when this returns, so audio
    // appended afterwards counts towards the take.
    chunkQueue_.sync([this] {
        buffer_.clear();
        pending_.clear();
        skippedSilentChunks_ = 0;
        nextChunkIndex_ = 0;
        dispatched_ = 0;
        isActive_ = true;
        failed_ = false;
        didSkipAllAsSilence_ = false;
    });
}

void ProgressiveLocalTranscriber::cancel() {
    // Append jobs still queued behind this one find isActive_ false and drop their samples.
    chunkQueue_.sync([this] {
        isActive_ = false;
        buffer_.clear();
        pending_.clear();
    });
}

std::optional<std::vector<float>> ProgressiveLocalTranscriber::convertToMono16k(
    const platform::SampleBuffer& sampleBuffer) {
    if (sampleBuffer.frameCount() < 1) return std::nullopt;
    try {
        // Made on first use and kept between takes as well. No lock guards converter_, so two
        // threads must not convert at the same time.
        if (!converter_) converter_ = std::make_unique<platform::AudioConverter>(mono16k);
        platform::SampleBuffer converted = converter_->convert(sampleBuffer);
        std::vector<float> samples(converted.frameCount());
        // An input buffer may convert to no frames at all; block 0 is then left alone and an empty
        // vector is returned, which adds nothing to the take.
        if (!samples.empty()) std::memcpy(samples.data(), converted.block(0).data(), samples.size() * sizeof(float));
        return samples;
    } catch (const platform::MediaException&) {
        return std::nullopt;
    }
}

void ProgressiveLocalTranscriber::append(const platform::SampleBuffer& sampleBuffer) {
    auto samples = convertToMono16k(sampleBuffer);
    if (!samples) return;
    std::weak_ptr<ProgressiveLocalTranscriber> weak = weak_from_this();
    // isActive_ is tested when the job runs, not when the buffer arrives. Audio appended before
    // finishRecording is still counted, because the job that ends the take is queued behind it.
    chunkQueue_.async([weak, samples = std::move(*samples)] {
        auto self = weak.lock();
        if (!self || !self->isActive_) return;
        self->buffer_.insert(self->buffer_.end(), samples.begin(), samples.end());
        self->drainCompleteChunks();
    });
}

// Tries 600 windows, from 224000 to 415680 in steps of 320. The last one ends at sample 416000, so
// the buffer must hold at least cutTrigger samples or the reads run past its end. In pure digital
// silence the first window wins, and the cut falls at 224000 + 160 = 224160, about 14 seconds in.
std::size_t ProgressiveLocalTranscriber::cutPoint(std::span<const float> buffer) {
    std::size_t quietest = searchStart;
    float best = std::numeric_limits<float>::max();
    for (std::size_t start = searchStart; start <= searchLast; start += searchWindow) {
        const float energy = sumOfSquares(buffer.data() + start, searchWindow);
        // The strict comparison keeps the earliest of equally quiet windows.
        if (energy < best) {
            best = energy;
            quietest = start;
        }
    }
    return quietest + searchWindow / 2;
}

void ProgressiveLocalTranscriber::drainCompleteChunks() {
    SAYLOOM_ASSERT_ON(chunkQueue_);
    // One large append can call for several cuts, hence the loop. Each pass removes between 224160
    // and 415840 samples, so it ends with at most 416000 left: 700000 silent samples shrink to
    // 475840 and then to 251680.
    while (buffer_.size() > cutTrigger) {
        const std::size_t cut = cutPoint(buffer_);
        std::vector<float> chunk(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut));
        dispatchIfSpeech(std::move(chunk));
    }
}

bool ProgressiveLocalTranscriber::containsSpeech(std::span<const float> samples, double rate, float threshold) {
    // At 16000 Hz this is 320 samples. Input shorter than one window counts as no speech, and so
    // does a rate too low to give a window of one sample.
    const auto window = static_cast<std::ptrdiff_t>(rate * 0.02);
    if (window <= 0 || static_cast<std::ptrdiff_t>(samples.size()) < window) return false;
    const auto windowSize = static_cast<std::size_t>(window);
    // Samples after the last whole window are not looked at: of 700 samples, two windows cover 640
    // and the final 60 are ignored.
    for (std::size_t start = 0; start + windowSize <= samples.size(); start += windowSize) {
        const float sum = sumOfSquares(samples.data() + start, windowSize);
        if (std::sqrt(sum / static_cast<float>(windowSize)) >= threshold) return true;
    }
    return false;
}

void ProgressiveLocalTranscriber::dispatchIfSpeech(std::vector<float> samples) {
    SAYLOOM_ASSERT_ON(chunkQueue_);
    if (containsSpeech(samples, sampleRate, speechThreshold)) {
        dispatch(std::move(samples));
        return;
    }
    // A silent chunk takes no index and does not raise dispatched_, so the indexes of sent chunks
    // run without gaps and awaitCompletion does not wait for it. The count later tells a silent
    // take from one that had too little audio.
    ++skippedSilentChunks_;
    Logger::log("ProgressiveLocalTranscriber: skipped " +
                formatted("%.1f", static_cast<double>(samples.size()) / sampleRate) + "s chunk with no speech in it");
}

void ProgressiveLocalTranscriber::dispatch(std::vector<float> samples) {
    SAYLOOM_ASSERT_ON(chunkQueue_);
    // The index is given out here on the chunk queue, in the order of the audio, and later decides
    // the chunk's place in the transcript.
    const std::size_t index = nextChunkIndex_++;
    ++dispatched_;
    const double audioSeconds = static_cast<double>(samples.size()) / sampleRate;
    std::weak_ptr<ProgressiveLocalTranscriber> weak = weak_from_this();
    workerQueue_.async([weak, index, audioSeconds, samples = std::move(samples)] {
        auto self = weak.lock();
        if (!self) return;
        // worker_ may only be read on this queue. No chunk is held back for a restarted worker; it
        // fails at once.
        if (!self->worker_ || !self->worker_->isRunning()) {
            self->markFailed("worker not running");
            return;
        }
        const auto startedAt = std::chrono::steady_clock::now();
        fs::path file;
        try {
            file = writeWAV(samples, sampleRate);
            std::optional<std::string> prompt;
            // Engines with another runtime get no prompt.
            if (self->engine_.runtime == LocalEngine::Runtime::whisper) prompt = whisperPrompt;
            std::string text = self->worker_->transcribe(file, prompt);
            const Seconds infer = std::chrono::steady_clock::now() - startedAt;
            Logger::log("ProgressiveLocalTranscriber chunk=" + std::to_string(index) + " " +
                        formatted("audio=%.1fs", audioSeconds) + formatted(" infer=%.2fs", infer.count()) +
                        " chars=" + std::to_string(platform::unicode::graphemeCount(text)));
            // pending_ belongs to the chunk queue, so the text is handed over in a job there. It
            // must be queued before this job ends, since awaitCompletion relies on that order.
            self->chunkQueue_.async([weak, index, text = std::move(text)] {
                if (auto owner = weak.lock()) owner->pending_[index] = text;
            });
        } catch (const std::exception& error) {
            Logger::log("ProgressiveLocalTranscriber chunk=" + std::to_string(index) + " failed: " + error.what(),
                        Logger::Level::warn);
            self->markFailed(error.what());
        }
        // Runs after success and failure alike. The path is empty when writeWAV threw, and the
        // error code keeps a failed removal from throwing out of the job.
        if (!file.empty()) {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    });
}

void ProgressiveLocalTranscriber::markFailed(const std::string& reason) {
    std::weak_ptr<ProgressiveLocalTranscriber> weak = weak_from_this();
    // Called from worker jobs, hence the hop to the queue that owns failed_. Only the first
    // failure of a take is logged; later ones find the flag set.
    chunkQueue_.async([weak, reason] {
        auto self = weak.lock();
        if (!self || self->failed_) return;
        self->failed_ = true;
        Logger::log("ProgressiveLocalTranscriber: falling back to whole-file path (" + reason + ")",
                    Logger::Level::warn);
    });
}

void ProgressiveLocalTranscriber::finishRecording(Completion completion) {
    std::weak_ptr<ProgressiveLocalTranscriber> weak = weak_from_this();
    // Queued behind the appends already made, so their samples are in the buffer when the tail is
    // taken.
    chunkQueue_.async([weak, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            completion(std::nullopt);
            return;
        }
        self->isActive_ = false;
        std::vector<float> tail = std::move(self->buffer_);
        self->buffer_.clear();
        // The moved-from buffer has given its memory away; reserving the same capacity spares the
        // next take from growing it step by step.
        self->buffer_.reserve(tail.capacity());
        const double tailSeconds = static_cast<double>(tail.size()) / sampleRate;
        // 0.6 seconds are 9600 samples. A shorter tail is dropped without counting as a silent
        // chunk, so a take of 0.5 seconds ends with no text and didSkipAllAsSilence_ still false.
        if (tailSeconds >= 0.6) {
            self->dispatchIfSpeech(std::move(tail));
        } else if (!tail.empty()) {
            Logger::log("ProgressiveLocalTranscriber: tail of " + formatted("%.1f", tailSeconds) +
                        "s too short to decode alone; dropping");
        }
        // Must come after the tail's dispatch, which may be the only chunk of a short take.
        if (self->dispatched_ > 0) {
            self->awaitCompletion(std::move(completion));
            return;
        }
        if (self->skippedSilentChunks_ > 0) {
            self->didSkipAllAsSilence_ = true;
            Logger::log("ProgressiveLocalTranscriber: the take held no speech (" +
                        std::to_string(self->skippedSilentChunks_) + " silent chunk(s)); nothing to transcribe");
        }
        completion(std::nullopt);
    });
}

void ProgressiveLocalTranscriber::awaitCompletion(Completion completion) {
    std::weak_ptr<ProgressiveLocalTranscriber> weak = weak_from_this();
    // Through the worker queue first: every chunk job queued before has then
    // queued its result or failure on the chunk queue, ahead of the collection.
    workerQueue_.async([weak, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            completion(std::nullopt);
            return;
        }
        self->chunkQueue_.async([weak, completion = std::move(completion)] {
            auto self = weak.lock();
            if (!self || self->failed_) {
                completion(std::nullopt);
                return;
            }
            std::vector<std::string> texts;
            std::size_t missing = 0;
            // Going by index rather than by arrival keeps the texts in spoken order and shows
            // gaps: with three chunks sent and texts for 0 and 2 only, one is missing and the take
            // yields nothing rather than a transcript with a hole.
            for (std::size_t index = 0; index < self->dispatched_; ++index) {
                if (auto found = self->pending_.find(index); found != self->pending_.end())
                    texts.push_back(found->second);
                else
                    ++missing;
            }
            if (missing > 0) {
                Logger::log(
                    "ProgressiveLocalTranscriber: " + std::to_string(missing) + " chunk(s) missing; falling back",
                    Logger::Level::warn);
                completion(std::nullopt);
                return;
            }
            std::string transcript = stitch(texts);
            completion(transcript.empty() ? std::nullopt : std::optional<std::string>(std::move(transcript)));
        });
    });
}

// --- helpers ----------------------------------------------------------------------

fs::path ProgressiveLocalTranscriber::writeWAV(std::span<const float> samples, int rate) {
    const auto n = static_cast<std::uint32_t>(samples.size());
    std::string bytes = "RIFF";
    // The RIFF size counts everything after its own field: 36 header bytes plus two for each
    // sample. One second at 16000 Hz gives 32036 here, 32000 for the data chunk and a file of
    // 32044 bytes.
    putLittleEndian(bytes, 36 + 2 * n, 4);
    bytes += "WAVEfmt ";
    putLittleEndian(bytes, 16, 4);
    // PCM format and one channel; then come the sample rate, the bytes per second (rate times 2),
    // the bytes per frame and the bits per sample. These must agree with the 16-bit mono samples
    // written below.
    putLittleEndian(bytes, 1, 2);
    putLittleEndian(bytes, 1, 2);
    putLittleEndian(bytes, static_cast<std::uint32_t>(rate), 4);
    putLittleEndian(bytes, static_cast<std::uint32_t>(rate) * 2, 4);
    putLittleEndian(bytes, 2, 2);
    putLittleEndian(bytes, 16, 2);
    bytes += "data";
    putLittleEndian(bytes, 2 * n, 4);
    bytes.reserve(bytes.size() + 2 * samples.size());
    for (float x : samples) {
        std::int16_t value;
        // NaN fails every comparison and would reach the cast, whose result is then undefined, so
        // it is caught here and becomes full scale. Values in range are cut towards zero: 0.5
        // gives 16383.
        if (x >= 1.0f || std::isnan(x))
            value = 32767;
        else if (x <= -1.0f)
            value = -32767;
        else
            value = static_cast<std::int16_t>(x * 32767.0f);
        putLittleEndian(bytes, static_cast<std::uint16_t>(value), 2);
    }
    // The random UUID gives each chunk its own name, and mode 0600 lets only the owner read the
    // audio. The caller has to delete the file; when writing fails, dispatch catches the exception
    // and marks the take as failed.
    const fs::path file = PrivateTemporaryFolder::path() / ("sl_chunk_" + platform::Uuid::random().string() + ".wav");
    if (auto failed = platform::writeFileAtomically(file, bytes, {.mode = 0600}))
        throw fs::filesystem_error("Cannot write a chunk: " + failed->description(), file,
                                   std::error_code(failed->errorNumber, std::generic_category()));
    return file;
}

std::string ProgressiveLocalTranscriber::stitch(const std::vector<std::string>& texts) {
    using platform::unicode::CharacterSet;
    std::string joined;
    for (const auto& text : texts) {
        std::string piece = platform::unicode::trim(text, CharacterSet::whitespacesAndNewlines);
        // Skipping empty pieces avoids stray blanks between the others. If every piece is empty
        // the result is empty too, and awaitCompletion reports that as no text.
        if (piece.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    std::string single;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        single += joined[i];
        // Turns a pair of blanks inside a text into one. Working on bytes does not break UTF-8,
        // because no multi-byte character contains the byte of a blank.
        if (joined[i] == ' ' && i + 1 < joined.size() && joined[i + 1] == ' ') ++i;
    }
    return platform::unicode::trim(TextDeduplicator::cleanRepetitions(single), CharacterSet::whitespacesAndNewlines);
}

}  // namespace sayloom
