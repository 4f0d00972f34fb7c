/*
 * Cuts a running stream of audio buffers into short files and sends each one to be transcribed.
 * Buffers are weighed for loudness and collected on audioQueue_ until a pause or the maximum
 * length calls for a cut. The cut runs on processingQueue_: it writes the file, starts the request
 * and leaves an overlap behind as the start of the next chunk. Texts and errors go to the
 * delegate. mutex_ guards the state both queues and outside callers share, and is not held while a
 * file is written, a request is started or the delegate is called.
 */
#include "Cloud/GroqLiveTranscriber.hpp"

#include <cmath>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include "Audio/AudioFileNaming.hpp"
#include "Audio/RecordingsStorageManager.hpp"
#include "Base/ThreadChecks.hpp"
#include "Cloud/GroqLogText.hpp"
#include "Logging/Logger.hpp"
#include "Media/MediaError.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

namespace {

using platform::SampleBuffer;
using platform::SampleBufferRef;
using platform::SampleFormat;

// How many of a chunk's buffers the next chunk starts with: a fifth, at
// least one.
std::size_t overlapCount(std::size_t buffers) { return buffers < 5 ? 1 : buffers / 5; }

// Scales each sample to roughly -1 to 1 and adds up the squares. An unsigned 8-bit sample of 192
// becomes (192 - 128) / 127, about 0.504, and adds about 0.254.
template <typename Sample>
double sumOfSquares(std::span<const std::uint8_t> bytes, double offset, double fullScale) {
    double sum = 0;
    // Trailing bytes too few for a whole sample are left out.
    for (std::size_t at = 0; at + sizeof(Sample) <= bytes.size(); at += sizeof(Sample)) {
        Sample sample;
        // Copied because the block need not be aligned for Sample; reading through a cast pointer
        // could be undefined behaviour.
        std::memcpy(&sample, bytes.data() + at, sizeof sample);
        const double value = (static_cast<double>(sample) - offset) / fullScale;
        sum += value * value;
    }
    return sum;
}

}  // namespace

std::shared_ptr<GroqLiveTranscriber> GroqLiveTranscriber::create(
    std::shared_ptr<AudioTranscriptionAPI> transcriptionAPI) {
    return create(std::move(transcriptionAPI), Options{});
}

std::shared_ptr<GroqLiveTranscriber> GroqLiveTranscriber::create(
    std::shared_ptr<AudioTranscriptionAPI> transcriptionAPI, Options options) {
    // Steps on the queues use weak_from_this(), which works only when a shared_ptr owns the
    // object, hence creation through this function.
    return std::shared_ptr<GroqLiveTranscriber>(new GroqLiveTranscriber(std::move(transcriptionAPI), options));
}

GroqLiveTranscriber::GroqLiveTranscriber(std::shared_ptr<AudioTranscriptionAPI> transcriptionAPI, Options options)
    : transcriptionAPI_(std::move(transcriptionAPI)),
      scheduler_(options.scheduler ? *options.scheduler : platform::Scheduler::system()),
      files_(options.fileServices ? *options.fileServices : platform::AudioFileServices::shared()) {}

// By now weak references to this object have expired, so completions set off by the cancelling
// return before touching it.
GroqLiveTranscriber::~GroqLiveTranscriber() { cancelTranscriptions(); }

void GroqLiveTranscriber::setDelegate(std::weak_ptr<GroqLiveTranscriberDelegate> delegate) {
    Lock lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<GroqLiveTranscriberDelegate> GroqLiveTranscriber::delegate() const {
    Lock lock(mutex_);
    // Returns an owning pointer, so the delegate stays alive through the caller's use of it; null
    // when it is gone or was never set.
    return delegate_.lock();
}

// Compares the root mean square of all samples with silenceThreshold; a value exactly at the
// threshold is silence. Signed 16-bit samples swinging between 3277 and -3277 give about 0.1.
bool GroqLiveTranscriber::detectSignal(const SampleBuffer& buffer) {
    const platform::AudioFormat& format = buffer.format();
    if (buffer.totalSampleSize() < 2 || format.bytesPerSample() <= 0) return false;
    double sum = 0;
    for (const SampleBuffer::Block& block : buffer.blocks()) {
        switch (format.sampleFormat) {
            case SampleFormat::unsigned8: sum += sumOfSquares<std::uint8_t>(block, 128, 127); break;
            case SampleFormat::signed16: sum += sumOfSquares<std::int16_t>(block, 0, 32767); break;
            case SampleFormat::signed32: sum += sumOfSquares<std::int32_t>(block, 0, 2147483647.0); break;
            case SampleFormat::float32: sum += sumOfSquares<float>(block, 0, 1); break;
        }
    }
    const std::size_t samples = buffer.totalSampleSize() / static_cast<std::size_t>(format.bytesPerSample());
    // Two or three bytes of a four-byte format pass the size check above but hold no whole sample,
    // and the division below would be by zero.
    if (samples == 0) return false;
    const float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples)));
    // NaN samples make NaN, which is no signal.
    return rms > silenceThreshold;
}

void GroqLiveTranscriber::processAudioBuffer(SampleBufferRef buffer) {
    // Held weakly, so waiting buffers do not keep the transcriber alive.
    audioQueue_.async([weak = weak_from_this(), buffer = std::move(buffer)] {
        if (auto self = weak.lock()) self->takeBuffer(buffer);
    });
}

// Adds one buffer to the current chunk and decides whether to cut. A null buffer is kept in the
// list too and counts as silence.
void GroqLiveTranscriber::takeBuffer(const SampleBufferRef& buffer) {
    SAYLOOM_ASSERT_ON(audioQueue_);
    // Weighed before the lock: the one pass over the samples is the step's work.
    const bool signal = buffer && detectSignal(*buffer);
    bool cut = false;
    {
        Lock lock(mutex_);
        audioBuffer_.push_back(buffer);
        const TimePoint now = scheduler_.now();
        // The chunk clock starts with the first buffer, not with the creation of the transcriber
        // or a reset.
        if (!currentChunkStartTime_) currentChunkStartTime_ = now;
        const auto chunkDuration = now - *currentChunkStartTime_;
        // Despite its name, lastSilenceTime_ is when the present run of silence began: later
        // silent buffers leave it alone, and one with signal clears it.
        if (signal)
            lastSilenceTime_.reset();
        else if (!lastSilenceTime_)
            lastSilenceTime_ = now;
        const bool pause = lastSilenceTime_ && now - *lastSilenceTime_ >= silenceDuration;
        // A pause cuts only once the chunk has reached minChunkDuration. Silence that began
        // earlier still counts from its start, so the cut can come as soon as that length is
        // reached. maxChunkDuration cuts even in the middle of speech.
        cut = (chunkDuration >= minChunkDuration && pause) || chunkDuration >= maxChunkDuration;
        // While a chunk is being written, buffers only collect; the rule is tried again with each
        // later buffer.
        cut = cut && !isProcessing_;
    }
    // Buffers that meet the rule before the step has run schedule more steps;
    // those find the last one too recent and end there.
    if (cut) processCurrentChunk();
}

// Takes the lock twice: first to claim the chunk, then, after writing and sending, to trim the
// buffers and release the claim. Between the two, takeBuffer can go on appending.
void GroqLiveTranscriber::processCurrentChunk() {
    processingQueue_.async([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        SAYLOOM_ASSERT_ON(self->processingQueue_);
        std::optional<Seconds> tooSoon;
        const auto chunk = std::make_shared<ChunkInFlight>();
        std::uint64_t number = 0;
        {
            Lock lock(self->mutex_);
            const TimePoint now = self->scheduler_.now();
            if (self->lastProcessingTime_ && now - *self->lastProcessingTime_ < minTimeBetweenRequests) {
                tooSoon = now - *self->lastProcessingTime_;
            } else {
                if (self->audioBuffer_.empty()) return;
                self->isProcessing_ = true;
                // Set before the write, so a failed write also uses up the interval and the next
                // attempt waits for minTimeBetweenRequests.
                self->lastProcessingTime_ = now;
                number = self->nextChunk_++;
                // Registered before the write so that cancelTranscriptions can reach a chunk whose
                // request does not exist yet.
                self->chunksInFlight_.emplace(number, chunk);
            }
        }
        if (tooSoon) {
            Logger::log("Skipping chunk - too soon since last request (" + oneDecimal(*tooSoon) + "s)");
            return;
        }

        RecordingsStorageManager::applyRetentionPolicy();
        const double since1970 =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const std::filesystem::path url =
            AppDirectories::recordingsDirectory() / ("live_chunk_" + audio_naming::secondsText(since1970) + ".m4a");
        WrittenChunk written;
        try {
            written = self->writeChunkToFile(url);
        } catch (const std::exception& error) {
            // The buffers stay, and the chunk clock runs on: they go into the next chunk.
            Logger::log(std::string("Failed to process audio chunk: ") + error.what());
            if (auto delegate = self->delegate()) delegate->groqLiveTranscriber(*self, error);
            Lock lock(self->mutex_);
            self->chunksInFlight_.erase(number);
            self->isProcessing_ = false;
            return;
        }
        Logger::log("Saved live dictation chunk to: " + url.string());
        // Called without the lock, since both this function and the request's completion take
        // mutex_.
        self->transcribeChunk(url, number, chunk);

        Lock lock(self->mutex_);
        // A reset during the write has started the chunk afresh: what came
        // after it is the new chunk as it stands, with its own clock.
        if (self->resets_ == written.resetsBefore) {
            // The clock restarts now, so the audio carried over as overlap does not count towards
            // the next chunk's duration.
            self->keepOverlap(lock, written.buffers);
            self->currentChunkStartTime_ = self->scheduler_.now();
            self->lastSilenceTime_.reset();
        }
        // Cleared under the same lock as the trimming, so takeBuffer cannot start another cut
        // while the written buffers are still all in the list.
        self->isProcessing_ = false;
    });
}

void GroqLiveTranscriber::transcribeChunk(const std::filesystem::path& url, std::uint64_t number,
                                          const std::shared_ptr<ChunkInFlight>& chunk) {
    SAYLOOM_ASSERT_ON(processingQueue_);
    // When cancelTranscriptions has already emptied the map, the erase below finds nothing and
    // does no harm.
    if (chunk->cancellation->isCancelled()) {
        // Live dictation ended while the file was written.
        Logger::log("Live dictation chunk not sent: live dictation has stopped");
        Lock lock(mutex_);
        chunksInFlight_.erase(number);
        return;
    }
    std::weak_ptr<GroqLiveTranscriber> weak = weak_from_this();
    transcriptionAPI_->transcribe(
        url, {.improveGrammar = false, .speedUp = false, .maxRetries = 3, .cancellation = chunk->cancellation},
        [weak, number, chunk](TranscriptionResult result) {
            const auto self = weak.lock();
            if (!self) return;
            {
                Lock lock(self->mutex_);
                self->chunksInFlight_.erase(number);
            }
            // Only cancelTranscriptions sets stopped. A chunk cancelled by the time limit does not
            // have it set, so its failure still reaches the delegate.
            if (chunk->stopped) return;
            if (!result.succeeded()) {
                Logger::log("Groq chunk transcription failed: " + result.errorDescription());
                if (auto delegate = self->delegate()) delegate->groqLiveTranscriber(*self, *result.error());
                return;
            }
            if (result.text().empty()) return;
            if (auto delegate = self->delegate()) delegate->groqLiveTranscriber(*self, result.text());
        });
    // The time limit holds the chunk weakly: one that has ended is left alone.
    std::weak_ptr<ChunkInFlight> limited = chunk;
    scheduler_.schedule(chunkTimeLimit, platform::DispatchQueue::global(), [limited] {
        const auto chunk = limited.lock();
        if (!chunk || chunk->cancellation->isCancelled()) return;
        Logger::log("Live dictation chunk not transcribed within " + std::to_string(chunkTimeLimit.count()) +
                    " seconds; giving up on it");
        chunk->cancellation->cancel();
    });
}

void GroqLiveTranscriber::cancelTranscriptions() {
    std::map<std::uint64_t, std::shared_ptr<ChunkInFlight>> chunks;
    {
        Lock lock(mutex_);
        // Taking the whole map in one step means a second call, or the destructor after an
        // explicit call, does not cancel the same chunks again.
        chunks.swap(chunksInFlight_);
    }
    // Outside the lock: a cancelled request may complete on this thread.
    for (const auto& [number, chunk] : chunks) {
        // Set before cancel(), because the completion may run inside that call and reads the flag
        // to stay silent.
        chunk->stopped = true;
        chunk->cancellation->cancel();
    }
    if (!chunks.empty()) Logger::log("Gave up " + std::to_string(chunks.size()) + " live dictation chunk(s) under way");
}

// Replaces the buffer list with the start of the next chunk. With 50 written and 3 arrived since,
// a fifth of 53 is 10, so the last 10 stay: 7 written and 3 new. With 20 arrived, a fifth of 70 is
// 14, too few to cover them, so 10 written and all 20 new stay.
void GroqLiveTranscriber::keepOverlap(const Lock& lock, const std::vector<SampleBufferRef>& written) {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    // Buffering only appends, so the list still begins with the written ones.
    const std::size_t count = audioBuffer_.size();
    const std::size_t arrived = count - std::min(count, written.size());
    // overlapCount gives 1 even for an empty list; the minimum keeps the iterators below in range.
    const std::size_t keep = std::min(count, overlapCount(count));
    std::vector<SampleBufferRef> overlap;
    if (arrived > keep) {
        // More came during a slow write than a fifth of all: keeping only the
        // last fifth would drop audio nobody has heard. The next chunk starts
        // with this one's own overlap and then everything that came since.
        const std::size_t fromWritten = std::min(written.size(), overlapCount(written.size()));
        overlap.assign(written.end() - static_cast<std::ptrdiff_t>(fromWritten), written.end());
        overlap.insert(overlap.end(), audioBuffer_.end() - static_cast<std::ptrdiff_t>(arrived), audioBuffer_.end());
    } else {
        overlap.assign(audioBuffer_.end() - static_cast<std::ptrdiff_t>(keep), audioBuffer_.end());
    }
    previousChunkBuffer_ = overlap;
    audioBuffer_ = std::move(overlap);
}

// Writes the collected buffers to url and returns just those, with the reset count that applied
// when they were copied. It blocks processingQueue_ until the writer has finished.
GroqLiveTranscriber::WrittenChunk GroqLiveTranscriber::writeChunkToFile(const std::filesystem::path& url) {
    SAYLOOM_ASSERT_ON(processingQueue_);
    std::unique_ptr<platform::AudioFileWriter> writer = files_.makeWriter(url);
    // Whatever ends the writing early takes its partial file with it.
    struct Abandon {
        platform::AudioFileWriter* writer;
        ~Abandon() {
            if (writer) writer->cancelWriting();
        }
    } abandon{writer.get()};
    if (!writer->canAddInput(chunkEncoding) || !writer->addInput(chunkEncoding)) throw GroqLiveTranscriberError();
    auto failure = [&] {
        const auto error = writer->error();
        return platform::MediaException(error ? *error : platform::MediaError(platform::MediaErrorCode::writeFailed));
    };

    WrittenChunk chunk;
    {
        Lock lock(mutex_);
        // Buffers and reset count are copied under one lock. The caller compares the count later
        // to tell whether the list still begins with these buffers.
        chunk = {audioBuffer_, resets_};
    }
    const std::vector<SampleBufferRef>& buffers = chunk.buffers;
    if (!writer->startWriting()) throw failure();
    if (!buffers.empty() && buffers.front()) writer->startSession(buffers.front()->presentationTime());
    for (const SampleBufferRef& buffer : buffers) {
        while (!writer->isReadyForMoreMediaData()) {
            if (writer->status() == platform::AudioWriterStatus::failed) throw failure();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Checked again because a writer can report itself ready and yet have failed, in which
        // case the loop above is never entered.
        if (writer->status() == platform::AudioWriterStatus::failed) throw failure();
        if (buffer) writer->append(*buffer);
    }
    writer->markAsFinished();
    std::promise<void> finished;
    writer->finishWriting([&finished] { finished.set_value(); });
    // The callback refers to the local promise, so the function must not return before it has run.
    finished.get_future().wait();
    // From here the file is complete, and the guard must no longer cancel it.
    abandon.writer = nullptr;
    return chunk;
}

// Runs on audioQueue_, in turn with the buffers: those handed over earlier are dropped and later
// ones begin a new chunk. Requests under way continue, and lastProcessingTime_ stays, so the
// minimum interval also holds across a reset.
void GroqLiveTranscriber::reset() {
    audioQueue_.async([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        SAYLOOM_ASSERT_ON(self->audioQueue_);
        Lock lock(self->mutex_);
        self->audioBuffer_.clear();
        self->currentChunkStartTime_.reset();
        self->lastSilenceTime_.reset();
        self->isProcessing_ = false;
        // Tells a write in progress that its buffers are no longer in the list, so it skips the
        // trimming.
        ++self->resets_;
    });
}

// The audio queue comes first because its steps can add work to the processing queue. Chunks still
// in chunksInFlight_ are not waited for.
void GroqLiveTranscriber::waitUntilIdle() {
    audioQueue_.sync([] {});
    processingQueue_.sync([] {});
}

std::vector<SampleBufferRef> GroqLiveTranscriber::audioBuffer() const {
    Lock lock(mutex_);
    return audioBuffer_;
}

std::vector<SampleBufferRef> GroqLiveTranscriber::previousChunkBuffer() const {
    Lock lock(mutex_);
    return previousChunkBuffer_;
}

bool GroqLiveTranscriber::isProcessing() const {
    Lock lock(mutex_);
    return isProcessing_;
}

std::optional<GroqLiveTranscriber::TimePoint> GroqLiveTranscriber::currentChunkStartTime() const {
    Lock lock(mutex_);
    return currentChunkStartTime_;
}

std::optional<GroqLiveTranscriber::TimePoint> GroqLiveTranscriber::lastSilenceTime() const {
    Lock lock(mutex_);
    return lastSilenceTime_;
}

std::optional<GroqLiveTranscriber::TimePoint> GroqLiveTranscriber::lastProcessingTime() const {
    Lock lock(mutex_);
    return lastProcessingTime_;
}

}  // namespace sayloom
