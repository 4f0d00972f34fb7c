/*
 * Resamples and remixes sample buffers with libswresample, keeping one resampler alive from buffer
 * to buffer so that its held samples carry over. Converting builds the resampler on the first
 * input or when the input format changes; flushing drains it and throws it away. Both go through
 * the same helper, which sizes, fills and trims the output. Output times are counted from the
 * frames produced so far, not read from each input, so a gap between two inputs of one format does
 * not show in the results.
 */
#include "Media/AudioConverter.hpp"

#include "Media/FFmpegSupport.hpp"

extern "C" {
#include <libavutil/opt.h>
}

namespace sayloom::platform {

using namespace ffmpeg;

struct AudioConverter::Impl {
    SwrPtr swr;
    std::optional<AudioFormat> input;
    double startTime = 0;
    std::int64_t produced = 0;  // output frames since `startTime`
};

AudioConverter::AudioConverter(const AudioFormat& output) : output_(output), impl_(std::make_unique<Impl>()) {
    if (!output.isValid()) throw MediaException(MediaErrorCode::unsupportedFormat, "invalid output format");
    ffmpeg::initialiseLibraries();
}

AudioConverter::~AudioConverter() = default;

std::optional<AudioFormat> AudioConverter::inputFormat() const { return impl_->input; }

namespace {

SwrPtr makeResampler(const AudioFormat& in, const AudioFormat& out) {
    SwrContext* raw = nullptr;
    AVChannelLayout inLayout = defaultLayout(in.channels);
    AVChannelLayout outLayout = defaultLayout(out.channels);
    int r = ffmpeg::api().swr_alloc_set_opts2(&raw, &outLayout, toAV(out), out.sampleRate, &inLayout, toAV(in),
                                              in.sampleRate, 0, nullptr);
    // The resampler has its own copy of both layouts by now. Freeing them before the check means a
    // throw cannot leak them.
    ffmpeg::api().av_channel_layout_uninit(&inLayout);
    ffmpeg::api().av_channel_layout_uninit(&outLayout);
    SwrPtr swr(raw);
    check(r, MediaErrorCode::unsupportedFormat, "resampler");
    // A downmix averages the channels rather than adding them at -3 dB each,
    // which would push loud stereo input past full scale.
    ffmpeg::api().av_opt_set_double(swr.get(), "rematrix_maxval", 1.0, 0);
    // Options are read at initialisation, so the matrix limit has to be set before this call.
    check(ffmpeg::api().swr_init(swr.get()), MediaErrorCode::unsupportedFormat, "resampler");
    return swr;
}

SampleBuffer run(SwrContext* swr, const AudioFormat& out, double time, const std::uint8_t** in, int inFrames) {
    // An upper bound that counts the samples still held inside as well as the new ones. If it says
    // 500 frames and 480 come out, the blocks are cut to 480 below.
    const int capacity = ffmpeg::api().swr_get_out_samples(swr, inFrames);
    if (capacity < 0) check(capacity, MediaErrorCode::unsupportedFormat, "resampler");
    const auto frameBytes = static_cast<std::size_t>(out.bytesPerFrameInBlock());
    std::vector<SampleBuffer::Block> blocks(static_cast<std::size_t>(out.blockCount()),
                                            SampleBuffer::Block(static_cast<std::size_t>(capacity) * frameBytes));
    std::vector<std::uint8_t*> outPlanes;
    for (auto& b : blocks) outPlanes.push_back(b.data());
    const int n = check(ffmpeg::api().swr_convert(swr, outPlanes.data(), capacity, in, inFrames),
                        MediaErrorCode::unsupportedFormat, "resampler");
    for (auto& b : blocks) b.resize(static_cast<std::size_t>(n) * frameBytes);
    return SampleBuffer(out, time, std::move(blocks));
}

}  // namespace

SampleBuffer AudioConverter::convert(const SampleBuffer& input, std::size_t firstFrame) {
    auto& d = *impl_;
    if (!d.input || !(*d.input == input.format())) {
        d.swr = makeResampler(input.format(), output_);
        d.input = input.format();
        // Skipped frames move the start: a buffer at 2.0 s with firstFrame 480 at 48000 Hz starts
        // the timeline at 2.01 s.
        d.startTime = input.presentationTime() + static_cast<double>(firstFrame) / input.format().sampleRate;
        d.produced = 0;
    }
    const std::size_t frames = firstFrame < input.frameCount() ? input.frameCount() - firstFrame : 0;
    const auto offset = firstFrame * static_cast<std::size_t>(input.format().bytesPerFrameInBlock());
    std::vector<const std::uint8_t*> planes;
    // With firstFrame at or past the end there is nothing to read, so the offset is left out and
    // the pointer stays inside the block.
    for (const auto& b : input.blocks()) planes.push_back(b.data() + (frames ? offset : 0));
    const double time = d.startTime + static_cast<double>(d.produced) / output_.sampleRate;
    auto result = run(d.swr.get(), output_, time, planes.data(), static_cast<int>(frames));
    d.produced += static_cast<std::int64_t>(result.frameCount());
    return result;
}

SampleBuffer AudioConverter::flush() {
    auto& d = *impl_;
    if (!d.swr) return SampleBuffer::silence(output_, 0, 0);
    const double time = d.startTime + static_cast<double>(d.produced) / output_.sampleRate;
    // Null input tells the resampler that the stream has ended, which makes it give up the samples
    // it held back.
    auto result = run(d.swr.get(), output_, time, nullptr, 0);
    d.swr.reset();
    d.input.reset();
    return result;
}

}  // namespace sayloom::platform
