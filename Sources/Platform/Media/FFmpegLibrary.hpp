#pragma once

// Internal to the media layer: the FFmpeg functions it calls, resolved at run
// time. The program does not link FFmpeg: its libraries and the ~150 they pull
// in (codecs, OpenCL, LAPACK, fonts…) would otherwise be loaded and mapped at
// every start, the largest share of the application's start-up time and idle
// memory, though only recording, reading and exporting audio need them.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace sayloom::platform::ffmpeg {

/// Each function the media layer calls, with the library that defines it.
/// A call to one not listed here fails to link, since no FFmpeg library is.
#define SAYLOOM_FFMPEG_FUNCTIONS(X)             \
    X(avutil, av_audio_fifo_alloc)              \
    X(avutil, av_audio_fifo_free)               \
    X(avutil, av_audio_fifo_read)               \
    X(avutil, av_audio_fifo_size)               \
    X(avutil, av_audio_fifo_write)              \
    X(avutil, av_channel_layout_copy)           \
    X(avutil, av_channel_layout_default)        \
    X(avutil, av_channel_layout_describe)       \
    X(avutil, av_channel_layout_uninit)         \
    X(avutil, av_dict_free)                     \
    X(avutil, av_dict_set)                      \
    X(avutil, av_frame_alloc)                   \
    X(avutil, av_frame_free)                    \
    X(avutil, av_frame_get_buffer)              \
    X(avutil, av_frame_unref)                   \
    X(avutil, av_free)                          \
    X(avutil, av_freep)                         \
    X(avutil, av_get_sample_fmt_name)           \
    X(avutil, av_log_set_level)                 \
    X(avutil, av_malloc)                        \
    X(avutil, av_opt_set_double)                \
    X(avutil, av_strdup)                        \
    X(avutil, av_strerror)                      \
    X(swresample, swr_alloc_set_opts2)          \
    X(swresample, swr_convert)                  \
    X(swresample, swr_free)                     \
    X(swresample, swr_get_out_samples)          \
    X(swresample, swr_init)                     \
    X(avcodec, av_packet_alloc)                 \
    X(avcodec, av_packet_free)                  \
    X(avcodec, av_packet_rescale_ts)            \
    X(avcodec, av_packet_unref)                 \
    X(avcodec, avcodec_alloc_context3)          \
    X(avcodec, avcodec_find_decoder)            \
    X(avcodec, avcodec_find_encoder_by_name)    \
    X(avcodec, avcodec_free_context)            \
    X(avcodec, avcodec_get_name)                \
    X(avcodec, avcodec_open2)                   \
    X(avcodec, avcodec_parameters_from_context) \
    X(avcodec, avcodec_parameters_to_context)   \
    X(avcodec, avcodec_receive_frame)           \
    X(avcodec, avcodec_receive_packet)          \
    X(avcodec, avcodec_send_frame)              \
    X(avcodec, avcodec_send_packet)             \
    X(avformat, av_guess_format)                \
    X(avformat, av_interleaved_write_frame)     \
    X(avformat, av_read_frame)                  \
    X(avformat, av_write_trailer)               \
    X(avformat, avformat_alloc_context)         \
    X(avformat, avformat_alloc_output_context2) \
    X(avformat, avformat_close_input)           \
    X(avformat, avformat_find_stream_info)      \
    X(avformat, avformat_free_context)          \
    X(avformat, avformat_new_stream)            \
    X(avformat, avformat_open_input)            \
    X(avformat, avformat_write_header)          \
    X(avformat, avio_alloc_context)             \
    X(avformat, avio_context_free)              \
    X(avformat, avio_flush)                     \
    X(avfilter, av_buffersink_get_frame)        \
    X(avfilter, av_buffersink_get_time_base)    \
    X(avfilter, av_buffersrc_add_frame)         \
    X(avfilter, avfilter_get_by_name)           \
    X(avfilter, avfilter_graph_alloc)           \
    X(avfilter, avfilter_graph_config)          \
    X(avfilter, avfilter_graph_create_filter)   \
    X(avfilter, avfilter_graph_free)            \
    X(avfilter, avfilter_graph_parse_ptr)       \
    X(avfilter, avfilter_inout_alloc)           \
    X(avfilter, avfilter_inout_free)

/// The resolved functions, each member named and typed as FFmpeg declares it.
struct Library {
#define SAYLOOM_FFMPEG_MEMBER(library, function) decltype(&::function) function = nullptr;
    SAYLOOM_FFMPEG_FUNCTIONS(SAYLOOM_FFMPEG_MEMBER)
#undef SAYLOOM_FFMPEG_MEMBER
};

/// The FFmpeg functions, from any thread. The first call opens the libraries
/// the build was compiled against, by their exact sonames (libavutil.so.57 and
/// so on, from the headers' major versions), resolves every function above
/// and quietens FFmpeg's own logging to errors; they stay for the life of the
/// process. When a library or a function is missing it logs why once and
/// throws `MediaException` (librariesUnavailable), as every later call does
/// without trying again (`mediaLibrariesFailure()` tells which library).
const Library& api();

}  // namespace sayloom::platform::ffmpeg
