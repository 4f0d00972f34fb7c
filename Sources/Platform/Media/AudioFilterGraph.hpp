#pragma once

// Internal to the media layer: an FFmpeg filter graph from decoded audio
// streams to one output format, with an optional filter chain in between
// (mixing, time-stretching).

#include <optional>
#include <string>
#include <vector>

#include "Media/FFmpegSupport.hpp"

namespace sayloom::platform {

/// Opens a decoder for each stream. Throws `MediaException`.
std::vector<ffmpeg::CodecPtr> openDecoders(const std::vector<AVStream*>& streams);

/// The filter chain that plays audio `speed` times as fast with its pitch
/// kept ("atempo=1.5"; larger changes as a chain of steps atempo serves best).
std::string tempoChain(double speed);

class AudioFilterGraph {
public:
    /// `chain` is filtergraph text between the inputs and the output format
    /// (for example "amix=inputs=2" or "atempo=1.5"); empty for none. With
    /// several inputs the chain must take them all. Throws `MediaException`.
    AudioFilterGraph(const AVFormatContext& file, const std::vector<ffmpeg::CodecPtr>& decoders,
                     const std::vector<AVStream*>& streams, const std::string& chain, const AudioFormat& output);
    /// The same over one input of raw samples in `input` (not decoded from a
    /// file: nothing is cut at a stated end). Its frames carry their time in
    /// samples of the input's rate, in `best_effort_timestamp`.
    AudioFilterGraph(const AudioFormat& input, const std::string& chain, const AudioFormat& output);

    /// Hands a decoded frame of input `index` to the graph (the frame is left empty).
    void push(std::size_t index, AVFrame* frame);
    /// Tells the graph that input `index` has ended.
    void close(std::size_t index);
    /// The next output frame into `frame` (the caller unrefs it); false when
    /// the graph needs more input or has finished.
    bool pullFrame(AVFrame* frame);
    /// The next output as a sample buffer.
    std::optional<SampleBuffer> pull(AVFrame* scratch);
    bool finished() const { return finished_; }
    /// Seconds of the output frame's presentation time.
    double seconds(const AVFrame& frame);

private:
    // Connects the sources (abuffer arguments) through `chain` to the sink.
    void build(const std::vector<std::string>& sourceArguments, const std::string& chain);

    ffmpeg::GraphPtr graph_;
    std::vector<double> ends_;  // seconds where each input's audio ends; negative when unknown
    std::vector<AVFilterContext*> sources_;
    std::vector<AVRational> timeBases_;
    std::vector<bool> closed_;
    AVFilterContext* sink_ = nullptr;
    AudioFormat output_;
    bool finished_ = false;
    std::int64_t produced_ = 0;
};

}  // namespace sayloom::platform
