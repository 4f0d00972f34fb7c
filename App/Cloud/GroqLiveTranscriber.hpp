#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Scheduler.hpp"
#include "Media/AudioFileServices.hpp"
#include "Media/SampleBuffer.hpp"
#include "TranscriptionAPI/AudioTranscriptionAPI.hpp"

namespace sayloom {

class GroqLiveTranscriber;

/// Receives what live dictation makes of each chunk. Both calls come from the
/// transcriber's processing queue or from whatever queue the chunk's
/// transcriber completes on, never from the main queue: an implementation
/// that touches the user interface moves there itself.
class GroqLiveTranscriberDelegate {
public:
    virtual ~GroqLiveTranscriberDelegate() = default;
    /// The text of one chunk, exactly as transcribed; never empty.
    virtual void groqLiveTranscriber(GroqLiveTranscriber& transcriber, const std::string& didReceiveTranscript) = 0;
    /// Why one chunk came to nothing: its file could not be written (its audio
    /// then goes into the next chunk) or its transcription failed.
    virtual void groqLiveTranscriber(GroqLiveTranscriber& transcriber, const std::exception& didFailWithError) = 0;
};

/// A chunk file's writer could not take the AAC input: domain
/// "GroqLiveTranscriber", code 1.
class GroqLiveTranscriberError : public std::exception {
public:
    static constexpr const char* domain = "GroqLiveTranscriber";
    static constexpr int code = 1;
    std::string description() const { return what(); }
    const char* what() const noexcept override { return "Failed to setup audio writer"; }
};

/// Live dictation: collects captured sample buffers into chunks of a few
/// seconds, cut after a pause or at a fixed length, writes each chunk as an
/// AAC file "live_chunk_<seconds since 1970>.m4a" in the recordings folder
/// and has any `AudioTranscriptionAPI` transcribe it (without correction or
/// speed-up), handing each chunk's text or error to the delegate. Each chunk
/// begins with the last fifth (at least one buffer) of the one before, so
/// that words across a cut are heard whole. The chunk files stay; the
/// recordings retention sweep, run before each is written, removes old ones.
///
/// Work runs on two serial queues: `audioQueue` takes in buffers and decides
/// the cuts, `processingQueue` writes chunk files and starts transcriptions,
/// so disk work never holds up buffering. Several transcriptions may run at
/// once; their results reach the delegate in the order they finish. Each
/// chunk's transcription is given up after `chunkTimeLimit` (its delegate
/// hears of the failure), and `cancelTranscriptions`, or the end of the
/// transcriber, gives up every one still under way: a live text that comes
/// later has no place to go, and a server that answers slowly must not
/// gather connections and threads.
///
/// Always owned by a `std::shared_ptr` (see `create`); queued work refers to
/// it weakly and ends quietly once it is gone. Public calls may come from any
/// thread.
class GroqLiveTranscriber : public std::enable_shared_from_this<GroqLiveTranscriber> {
public:
    using TimePoint = platform::Scheduler::TimePoint;
    using Seconds = std::chrono::duration<double>;

    /// Buffers whose root-mean-square level lies above this hold signal.
    static constexpr float silenceThreshold = 0.01f;
    /// Silence this long allows a cut ...
    static constexpr std::chrono::seconds silenceDuration{1};
    /// ... once the chunk is this long.
    static constexpr std::chrono::seconds minChunkDuration{2};
    /// A chunk this long is cut whatever it holds.
    static constexpr std::chrono::seconds maxChunkDuration{5};
    /// Chunks are taken at most this often.
    static constexpr std::chrono::seconds minTimeBetweenRequests{1};
    /// A chunk's transcription, its retries included, ends within this.
    static constexpr std::chrono::seconds chunkTimeLimit{20};
    static constexpr const char* processingQueueLabel = "com.sayloom.groqLiveProcessing";
    static constexpr const char* audioQueueLabel = "com.sayloom.groqLiveAudio";
    /// How chunk files are encoded.
    static constexpr platform::AacEncoderSettings chunkEncoding{.sampleRate = 44100, .channels = 1, .bitRate = 128000};

    struct Options {
        /// Null: the system's time. Cuts and the spacing of chunks follow it.
        platform::Scheduler* scheduler = nullptr;
        /// Null: the media layer's own.
        platform::AudioFileServices* fileServices = nullptr;
    };

    /// A transcriber that sends every chunk to `transcriptionAPI`.
    static std::shared_ptr<GroqLiveTranscriber> create(std::shared_ptr<AudioTranscriptionAPI> transcriptionAPI);
    static std::shared_ptr<GroqLiveTranscriber> create(std::shared_ptr<AudioTranscriptionAPI> transcriptionAPI,
                                                       Options options);
    ~GroqLiveTranscriber();
    GroqLiveTranscriber(const GroqLiveTranscriber&) = delete;
    GroqLiveTranscriber& operator=(const GroqLiveTranscriber&) = delete;

    /// Where the chunks go. Transcriptions in flight hold it, so it may
    /// outlive this transcriber.
    const std::shared_ptr<AudioTranscriptionAPI>& transcriptionAPI() const { return transcriptionAPI_; }

    /// Held weakly: a delegate that is gone misses what comes after.
    void setDelegate(std::weak_ptr<GroqLiveTranscriberDelegate> delegate);
    std::shared_ptr<GroqLiveTranscriberDelegate> delegate() const;

    /// Takes one captured buffer, of any sample format the capture delivers,
    /// and returns at once; the buffer is kept and weighed on `audioQueue`.
    void processAudioBuffer(platform::SampleBufferRef buffer);
    /// Drops the chunk being collected and starts the chunk clock afresh with
    /// the next buffer; returns at once, the work runs on `audioQueue`. A chunk
    /// being written or transcribed goes on and still reaches the delegate, and
    /// chunks stay at least `minTimeBetweenRequests` apart across the reset.
    void reset();
    /// Gives up every chunk whose transcription is under way (its request
    /// ends at once) and every chunk being written (it is not sent); their
    /// outcomes reach nobody. For the end of live dictation; chunks taken
    /// later go as usual. Any thread; returns at once.
    void cancelTranscriptions();
    /// Blocks until the buffers and resets handed in so far have been taken
    /// in, and the chunk steps they caused have written their files and
    /// started their transcriptions. Not on the transcriber's own queues.
    void waitUntilIdle();

    /// Whether `buffer` holds signal: the root mean square over every sample
    /// of every channel, read in the buffer's own format (floats as they are,
    /// 16-bit over 32767, 32-bit over 2^31 − 1, 8-bit around 128 over 127),
    /// above `silenceThreshold`. A buffer of fewer than two bytes is silence.
    static bool detectSignal(const platform::SampleBuffer& buffer);

    // The state of the chunk being collected, as it stands.
    std::vector<platform::SampleBufferRef> audioBuffer() const;
    /// The overlap that the last chunk handed on to the next.
    std::vector<platform::SampleBufferRef> previousChunkBuffer() const;
    bool isProcessing() const;
    std::optional<TimePoint> currentChunkStartTime() const;
    std::optional<TimePoint> lastSilenceTime() const;
    std::optional<TimePoint> lastProcessingTime() const;

private:
    using Lock = std::unique_lock<std::mutex>;

    GroqLiveTranscriber(std::shared_ptr<AudioTranscriptionAPI> transcriptionAPI, Options options);

    /// On `audioQueue`: keeps the buffer and cuts when the rules say so.
    void takeBuffer(const platform::SampleBufferRef& buffer);
    /// Schedules the chunk step on `processingQueue`.
    void processCurrentChunk();
    /// The buffers a chunk file holds, and how many resets there had been
    /// when they were taken.
    struct WrittenChunk {
        std::vector<platform::SampleBufferRef> buffers;
        std::uint64_t resetsBefore = 0;
    };
    /// On `processingQueue`: writes the buffers collected now to `url` and
    /// returns them. Throws the writer's error or `GroqLiveTranscriberError`.
    WrittenChunk writeChunkToFile(const std::filesystem::path& url);
    /// Under the lock, after a written chunk went to be transcribed: what the
    /// next chunk starts from.
    void keepOverlap(const Lock& lock, const std::vector<platform::SampleBufferRef>& written);

    /// One chunk from the start of its write to the end of its transcription.
    struct ChunkInFlight {
        std::shared_ptr<TranscriptionCancellation> cancellation = TranscriptionCancellation::make();
        /// Given up by `cancelTranscriptions`: its outcome goes to nobody.
        std::atomic<bool> stopped{false};
    };
    /// On `processingQueue`: has `url` transcribed as chunk `number`, given up
    /// after `chunkTimeLimit`.
    void transcribeChunk(const std::filesystem::path& url, std::uint64_t number,
                         const std::shared_ptr<ChunkInFlight>& chunk);
    const std::shared_ptr<AudioTranscriptionAPI> transcriptionAPI_;
    platform::Scheduler& scheduler_;
    platform::AudioFileServices& files_;

    // Shared by both queues; held only while they are read or changed.
    mutable std::mutex mutex_;
    std::weak_ptr<GroqLiveTranscriberDelegate> delegate_;
    std::vector<platform::SampleBufferRef> audioBuffer_;
    std::optional<TimePoint> currentChunkStartTime_;
    bool isProcessing_ = false;
    std::optional<TimePoint> lastSilenceTime_;
    std::optional<TimePoint> lastProcessingTime_;
    std::vector<platform::SampleBufferRef> previousChunkBuffer_;
    // Counts resets, so that a chunk step sees one that came during its write.
    std::uint64_t resets_ = 0;
    // The chunks being written or transcribed, by number.
    std::map<std::uint64_t, std::shared_ptr<ChunkInFlight>> chunksInFlight_;
    std::uint64_t nextChunk_ = 0;

    // Last, so that their threads stop before the state their work uses.
    platform::DispatchQueue processingQueue_{processingQueueLabel};
    platform::DispatchQueue audioQueue_{audioQueueLabel};
};

}  // namespace sayloom
