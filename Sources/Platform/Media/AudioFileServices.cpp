/*
 * Answers the application's audio file requests with FFmpeg. Probing a file is done here, while
 * writers, readers and exports are passed on to factory functions. A probe turns a media failure
 * into a result that says why; the other requests let the exception reach the caller. The blocking
 * form of an export is also here, built on the asynchronous one.
 */
#include "Media/AudioFileServices.hpp"

#include <future>

#include "Base/Log.hpp"
#include "Media/FFmpegFactories.hpp"
#include "Media/FFmpegSupport.hpp"

namespace sayloom::platform {

AudioExportStatus AudioExportSession::exportAndWait() {
    std::promise<void> done;
    // The promise lives on this stack frame, so the function must not return before the completion
    // has run. Calling this on the thread that is to run the completion would wait forever.
    exportAsynchronously([&done] { done.set_value(); });
    done.get_future().wait();
    return status();
}

AudioFileServices& AudioFileServices::shared() {
    // Never destroyed: its users' queues may still read and write files while
    // the process ends.
    static auto* services = new FFmpegAudioFileServices;
    return *services;
}

AudioAssetInfo FFmpegAudioFileServices::loadAsset(const std::filesystem::path& path) {
    AudioAssetInfo info;
    try {
        ffmpeg::initialiseLibraries();
        auto input = ffmpeg::openInput(path.string());
        info.isReadable = true;
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const AVStream* stream = input->streams[i];
            if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            AudioTrackInfo track;
            // The index counts streams of every kind: in a file with video at 0 and audio at 1,
            // the first audio track gets 1.
            track.trackIndex = static_cast<int>(i);
            track.codecName = ffmpeg::api().avcodec_get_name(stream->codecpar->codec_id);
            track.sampleRate = stream->codecpar->sample_rate;
            track.channels = stream->codecpar->ch_layout.nb_channels;
            // Stream lengths are in time base units: 441000 units of 1/44100 s make 10 s. A length
            // that is not stated stays 0.
            if (stream->duration != AV_NOPTS_VALUE)
                track.duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
            info.audioTracks.push_back(track);
        }
        // The container's length is in microseconds, so 2500000 becomes 2.5 s. Without one, the
        // longest track decides, and the result stays 0 when no track states a length either.
        if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
            info.duration = static_cast<double>(input->duration) / AV_TIME_BASE;
        } else {
            for (const auto& t : info.audioTracks) info.duration = std::max(info.duration, t.duration);
        }
    } catch (const MediaException& e) {
        // Answered as "not readable"; the reason is logged here.
        log(LogLevel::warning, "Cannot read " + path.string() + " as audio: " + e.error().description());
        info.isReadable = false;
        info.error = e.error();
    }
    return info;
}

std::unique_ptr<AudioFileWriter> FFmpegAudioFileServices::makeWriter(const std::filesystem::path& path) {
    ffmpeg::initialiseLibraries();
    return makeFFmpegWriter(path);
}

std::unique_ptr<AudioFileReader> FFmpegAudioFileServices::makeReader(const std::filesystem::path& path,
                                                                     const AudioFormat& output,
                                                                     std::vector<int> trackIndexes) {
    return makeFFmpegReader(path, output, std::move(trackIndexes));
}

// Has a body instead of being pure, so an implementation that cannot change the tempo need not
// override it.
std::unique_ptr<AudioFileWriter> AudioFileServices::makeTimeStretchWriter(const std::filesystem::path&, double) {
    throw MediaException(MediaErrorCode::unsupportedFormat, "no sped-up writer here");
}

std::unique_ptr<AudioFileWriter> FFmpegAudioFileServices::makeTimeStretchWriter(const std::filesystem::path& path,
                                                                                double speed) {
    ffmpeg::initialiseLibraries();
    return makeFFmpegWriter(path, speed);
}

std::unique_ptr<AudioExportSession> FFmpegAudioFileServices::makeTimeStretchExport(const TimeStretchRequest& request) {
    return makeFFmpegTimeStretchExport(request);
}

}  // namespace sayloom::platform
