/*
 * Runs audio through an FFmpeg filter graph: one source per input, the caller's filter text, then
 * conversion to the output format and a single sink. Both constructors reduce their input to
 * source argument strings, from which the graph is built and configured. After that, frames are
 * pushed into a source by index, each source is closed when its input ends, and results are pulled
 * until the sink reports the end. Opening the decoders and writing a speed change as filter text
 * are separate helpers.
 */
#include "Media/AudioFilterGraph.hpp"

#include <cmath>
#include <locale>
#include <sstream>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace sayloom::platform {

using namespace ffmpeg;

// The result keeps the order of the streams, so decoder i belongs to stream i; the graph's
// constructor relies on that. When one stream fails, the decoders already opened are freed with
// the vector.
std::vector<CodecPtr> openDecoders(const std::vector<AVStream*>& streams) {
    std::vector<CodecPtr> decoders;
    for (AVStream* stream : streams) {
        const AVCodec* codec = ffmpeg::api().avcodec_find_decoder(stream->codecpar->codec_id);
        if (!codec)
            throw MediaException(
                MediaErrorCode::decodeFailed,
                std::string("no decoder for ") + ffmpeg::api().avcodec_get_name(stream->codecpar->codec_id));
        CodecPtr ctx(ffmpeg::api().avcodec_alloc_context3(codec));
        if (!ctx) throw std::bad_alloc();
        check(ffmpeg::api().avcodec_parameters_to_context(ctx.get(), stream->codecpar), MediaErrorCode::decodeFailed,
              "decoder");
        // The copied parameters do not include the time base, and the decoder needs it to
        // interpret packet timestamps.
        ctx->pkt_timebase = stream->time_base;
        check(ffmpeg::api().avcodec_open2(ctx.get(), codec, nullptr), MediaErrorCode::decodeFailed, "decoder");
        decoders.push_back(std::move(ctx));
    }
    return decoders;
}

std::string tempoChain(double speed) {
    // atempo keeps its best quality between 0.5 and 2, so larger changes are
    // made as a chain of steps within that range (2.4 = 2 x 1.2).
    std::vector<double> steps;
    // A speed of 5 gives 2, 2 and a remaining 1.25. Exactly 2 skips the loop and stays a single
    // step.
    while (speed > 2.0) {
        steps.push_back(2.0);
        speed /= 2.0;
    }
    // Dividing by 0.5 doubles the rest: 0.2 gives 0.5, 0.5 and 0.8. The speed has to be positive,
    // because doubling zero or a negative number never reaches 0.5.
    while (speed < 0.5) {
        steps.push_back(0.5);
        speed /= 0.5;
    }
    steps.push_back(speed);
    std::ostringstream text;
    // The number needs a decimal point whatever the global locale is: a decimal comma would be
    // read as the separator between two filters. Seventeen digits carry a double without loss.
    text.imbue(std::locale::classic());
    text.precision(17);
    for (std::size_t i = 0; i < steps.size(); ++i) text << (i ? "," : "") << "atempo=" << steps[i];
    return text.str();
}

namespace {

struct InOutDeleter {
    void operator()(AVFilterInOut* p) const { ffmpeg::api().avfilter_inout_free(&p); }
};

// The resampling filter changes the rate, and the format filter then pins sample format, rate and
// channel layout, so the sink delivers just what the output format asks for.
std::string formatFilter(const AudioFormat& output) {
    AVChannelLayout layout = defaultLayout(output.channels);
    // rematrix_maxval=1: a downmix averages the channels instead of adding
    // them at -3 dB each, which would push loud stereo input past full scale.
    std::string text = "aresample=" + std::to_string(output.sampleRate) + ":rematrix_maxval=1" +
                       ",aformat=sample_fmts=" + ffmpeg::api().av_get_sample_fmt_name(toAV(output)) +
                       ":sample_rates=" + std::to_string(output.sampleRate) +
                       ":channel_layouts=" + describeLayout(layout);
    ffmpeg::api().av_channel_layout_uninit(&layout);
    return text;
}

}  // namespace

// Makes one source per decoded track. Decoders and streams must match index by index, because each
// source combines a decoder's format with its stream's time base. The file is consulted only for
// its container name.
AudioFilterGraph::AudioFilterGraph(const AVFormatContext& file, const std::vector<CodecPtr>& decoders,
                                   const std::vector<AVStream*>& streams, const std::string& chain,
                                   const AudioFormat& output)
    : graph_(ffmpeg::api().avfilter_graph_alloc()), output_(output) {
    if (!graph_) throw std::bad_alloc();
    // An MPEG-4 file states its exact length (its edit list); the AAC decoder
    // still returns the encoder's padding of the last frame, so audio past
    // the stated end is cut. Other containers only estimate their length.
    const bool exactLength = std::string(file.iformat->name).find("mp4") != std::string::npos;
    for (AVStream* stream : streams) {
        timeBases_.push_back(stream->time_base);
        // -1 means that the end is unknown and nothing is cut from this track.
        double end = -1;
        if (exactLength && stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
            const auto start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
            // The end is on the track's own timeline, so a start offset counts: start 44100 and
            // length 441000 in units of 1/44100 s end at 11 s.
            end = static_cast<double>(start + stream->duration) * av_q2d(stream->time_base);
        }
        ends_.push_back(end);
    }
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < decoders.size(); ++i) {
        const AVCodecContext& dec = *decoders[i];
        // Some decoders learn their format only from the first frame, but the source must be
        // described before any frame arrives.
        if (dec.sample_fmt == AV_SAMPLE_FMT_NONE || dec.sample_rate <= 0)
            throw MediaException(MediaErrorCode::decodeFailed, "the audio track does not state its sample format");
        AVChannelLayout layout = orderedLayout(dec.ch_layout);
        const AVRational tb = streams[i]->time_base;
        arguments.push_back("time_base=" + std::to_string(tb.num) + "/" + std::to_string(tb.den) +
                            ":sample_rate=" + std::to_string(dec.sample_rate) +
                            ":sample_fmt=" + ffmpeg::api().av_get_sample_fmt_name(dec.sample_fmt) +
                            ":channel_layout=" + describeLayout(layout));
        ffmpeg::api().av_channel_layout_uninit(&layout);
    }
    build(arguments, chain);
}

// Makes a single source for audio that is already decoded. Its time base is one sample, so
// timestamps are frame counts: 24000 at 48000 Hz is 0.5 s. No end is set, so no frame is
// shortened.
AudioFilterGraph::AudioFilterGraph(const AudioFormat& input, const std::string& chain, const AudioFormat& output)
    : graph_(ffmpeg::api().avfilter_graph_alloc()), output_(output) {
    if (!graph_) throw std::bad_alloc();
    if (!input.isValid()) throw MediaException(MediaErrorCode::unsupportedFormat, "invalid input format");
    timeBases_.push_back(AVRational{1, input.sampleRate});
    ends_.push_back(-1);
    AVChannelLayout layout = defaultLayout(input.channels);
    const std::string arguments = "time_base=1/" + std::to_string(input.sampleRate) +
                                  ":sample_rate=" + std::to_string(input.sampleRate) +
                                  ":sample_fmt=" + ffmpeg::api().av_get_sample_fmt_name(toAV(input)) +
                                  ":channel_layout=" + describeLayout(layout);
    ffmpeg::api().av_channel_layout_uninit(&layout);
    build({arguments}, chain);
}

void AudioFilterGraph::build(const std::vector<std::string>& sourceArguments, const std::string& chain) {
    // One thread means no worker pool for the filters. It has to be set before the first filter is
    // added.
    graph_->nb_threads = 1;
    const AVFilter* abuffer = ffmpeg::api().avfilter_get_by_name("abuffer");
    const AVFilter* abuffersink = ffmpeg::api().avfilter_get_by_name("abuffersink");

    AVFilterInOut* outputs = nullptr;  // the graph text's open inputs are our sources' outputs
    for (std::size_t i = 0; i < sourceArguments.size(); ++i) {
        AVFilterContext* src = nullptr;
        const std::string name = "in" + std::to_string(i);
        check(ffmpeg::api().avfilter_graph_create_filter(&src, abuffer, name.c_str(), sourceArguments[i].c_str(),
                                                         nullptr, graph_.get()),
              MediaErrorCode::decodeFailed, "audio source");
        // The graph owns the filter contexts; these pointers are valid only as long as it lives.
        sources_.push_back(src);

        AVFilterInOut* io = ffmpeg::api().avfilter_inout_alloc();
        if (!io) {
            ffmpeg::api().avfilter_inout_free(&outputs);
            throw std::bad_alloc();
        }
        // The list frees its names with FFmpeg's allocator, so each must be a copy made by it.
        io->name = ffmpeg::api().av_strdup(name.c_str());
        io->filter_ctx = src;
        io->pad_idx = 0;
        // Prepending leaves the list in reverse order, which does no harm: the parser matches
        // entries to the graph text by name.
        io->next = outputs;
        outputs = io;
    }
    std::unique_ptr<AVFilterInOut, InOutDeleter> outputsGuard(outputs);
    closed_.assign(sources_.size(), false);

    check(ffmpeg::api().avfilter_graph_create_filter(&sink_, abuffersink, "out", nullptr, nullptr, graph_.get()),
          MediaErrorCode::decodeFailed, "audio sink");
    AVFilterInOut* inputs = ffmpeg::api().avfilter_inout_alloc();
    if (!inputs) throw std::bad_alloc();
    inputs->name = ffmpeg::api().av_strdup("out");
    inputs->filter_ctx = sink_;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    std::unique_ptr<AVFilterInOut, InOutDeleter> inputsGuard(inputs);

    std::string text;
    // Two sources and a chain C give "[in0][in1]C,aresample=...[out]". The chain must therefore
    // start with a filter that takes as many inputs as there are sources, and an empty chain suits
    // only one source.
    for (std::size_t i = 0; i < sources_.size(); ++i) text += "[in" + std::to_string(i) + "]";
    text += chain.empty() ? formatFilter(output_) : chain + "," + formatFilter(output_);
    text += "[out]";

    // The parser takes over both lists and may change or free them, so the guards let go first.
    // Whatever it leaves is freed before the result is checked, so that a throw does not leak it.
    AVFilterInOut* ins = inputsGuard.release();
    AVFilterInOut* outs = outputsGuard.release();
    const int r = ffmpeg::api().avfilter_graph_parse_ptr(graph_.get(), text.c_str(), &ins, &outs, nullptr);
    ffmpeg::api().avfilter_inout_free(&ins);
    ffmpeg::api().avfilter_inout_free(&outs);
    check(r, MediaErrorCode::decodeFailed, "audio filters");
    // Settles the formats on every link; frames can be pushed only after this succeeds.
    check(ffmpeg::api().avfilter_graph_config(graph_.get(), nullptr), MediaErrorCode::decodeFailed, "audio filters");
}

// Cuts a frame at the track's stated end and hands it to its source. On success a
// reference-counted frame comes back empty, ready for reuse, whether it was passed on or dropped.
void AudioFilterGraph::push(std::size_t index, AVFrame* frame) {
    // This overwrites any pts the caller set, so best_effort_timestamp is the field that places
    // the frame.
    frame->pts = frame->best_effort_timestamp;
    if (ends_.at(index) >= 0 && frame->pts != AV_NOPTS_VALUE && frame->sample_rate > 0) {
        const double start = static_cast<double>(frame->pts) * av_q2d(timeBases_[index]);
        // With the end at 10 s, a 1024-sample frame starting at 9.99 s at 44100 Hz keeps 441
        // samples. A frame that starts at or after the end is dropped whole.
        const auto keep = static_cast<long long>(std::llround((ends_[index] - start) * frame->sample_rate));
        if (keep <= 0) {
            ffmpeg::api().av_frame_unref(frame);
            return;
        }
        if (keep < frame->nb_samples) frame->nb_samples = static_cast<int>(keep);
    }
    check(ffmpeg::api().av_buffersrc_add_frame(sources_.at(index), frame), MediaErrorCode::decodeFailed,
          "audio filters");
}

void AudioFilterGraph::close(std::size_t index) {
    // The end may be signalled only once per source, so repeated calls do nothing. The bounds
    // check here also covers the plain indexing below.
    if (closed_.at(index)) return;
    closed_[index] = true;
    // A null frame marks the end of this input and lets the filters release what they hold back
    // for it.
    check(ffmpeg::api().av_buffersrc_add_frame(sources_[index], nullptr), MediaErrorCode::decodeFailed,
          "audio filters");
}

bool AudioFilterGraph::pullFrame(AVFrame* frame) {
    if (finished_) return false;
    const int r = ffmpeg::api().av_buffersink_get_frame(sink_, frame);
    // Not an error: the filters need more input first. Both this and the end return false; only
    // the end sets finished_, after which the sink is not asked again.
    if (r == AVERROR(EAGAIN)) return false;
    if (r == AVERROR_EOF) {
        finished_ = true;
        return false;
    }
    check(r, MediaErrorCode::decodeFailed, "audio filters");
    return true;
}

double AudioFilterGraph::seconds(const AVFrame& frame) {
    // Without a timestamp the time is counted from the frames pulled so far, starting at 0: 24000
    // frames at 48000 Hz give 0.5 s.
    if (frame.pts == AV_NOPTS_VALUE) return static_cast<double>(produced_) / output_.sampleRate;
    return static_cast<double>(frame.pts) * av_q2d(ffmpeg::api().av_buffersink_get_time_base(sink_));
}

std::optional<SampleBuffer> AudioFilterGraph::pull(AVFrame* scratch) {
    if (!pullFrame(scratch)) return std::nullopt;
    auto buffer = toSampleBuffer(*scratch, output_, seconds(*scratch));
    // Added only after the time was worked out, because a buffer's time is that of its first
    // frame. Frames taken directly with pullFrame are not counted here.
    produced_ += scratch->nb_samples;
    // Releases the frame so that the caller can pass the same scratch frame to the next pull.
    ffmpeg::api().av_frame_unref(scratch);
    return buffer;
}

}  // namespace sayloom::platform
