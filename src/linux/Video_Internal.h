// The FFmpeg entry points the video player calls, resolved from the shared
// libraries at run time. Internal to src/linux/Video_*.
#pragma once
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// X(library index, library word, name) in loading order.
#define KN_AV_SYMBOLS(X)                                                                                      \
    X(0, avcodec, av_packet_alloc)                                                                            \
    X(0, avcodec, av_packet_unref)                                                                            \
    X(0, avcodec, avcodec_alloc_context3)                                                                     \
    X(0, avcodec, avcodec_find_decoder)                                                                       \
    X(0, avcodec, avcodec_flush_buffers)                                                                      \
    X(0, avcodec, avcodec_free_context)                                                                       \
    X(0, avcodec, avcodec_open2)                                                                              \
    X(0, avcodec, avcodec_parameters_to_context)                                                              \
    X(0, avcodec, avcodec_receive_frame)                                                                      \
    X(0, avcodec, avcodec_send_packet)                                                                        \
    X(1, avformat, av_find_best_stream)                                                                       \
    X(1, avformat, av_read_frame)                                                                             \
    X(1, avformat, av_seek_frame)                                                                             \
    X(1, avformat, avformat_close_input)                                                                      \
    X(1, avformat, avformat_open_input)                                                                       \
    X(2, avutil, av_frame_alloc)                                                                              \
    X(2, avutil, av_frame_free)                                                                               \
    X(2, avutil, av_frame_get_buffer)                                                                         \
    X(2, avutil, av_get_media_type_string)                                                                    \
    X(2, avutil, av_get_pix_fmt_name)                                                                         \
    X(2, avutil, av_strerror)                                                                                 \
    X(4, swresample, swr_alloc_set_opts)                                                                      \
    X(4, swresample, swr_convert)                                                                             \
    X(4, swresample, swr_free)                                                                                \
    X(4, swresample, swr_init)                                                                                \
    X(3, swscale, sws_freeContext)                                                                            \
    X(3, swscale, sws_getContext)                                                                             \
    X(3, swscale, sws_scale)

// Entry points beyond the list above: the version checks, the packet
// release that goes with av_packet_alloc, and the stream probe that fills in
// picture sizes some containers do not record, and the pixel format
// descriptions that tell hardware formats from software ones; and the frame
// reference moves that keep the last shown frame whole while the decoder
// is asked for the next one.
#define KN_AV_EXTRA_SYMBOLS(X)                                                                                \
    X(0, avcodec, avcodec_version)                                                                            \
    X(1, avformat, avformat_version)                                                                          \
    X(2, avutil, avutil_version)                                                                              \
    X(3, swscale, swscale_version)                                                                            \
    X(4, swresample, swresample_version)                                                                      \
    X(0, avcodec, av_packet_free)                                                                             \
    X(1, avformat, avformat_find_stream_info)                                                                 \
    X(2, avutil, av_pix_fmt_desc_get)                                                                         \
    X(2, avutil, av_frame_move_ref)                                                                           \
    X(2, avutil, av_frame_unref)

struct AVApi {
#define KN_AV_MEMBER(lib, word, name) decltype(&::name) name = nullptr;
    KN_AV_SYMBOLS(KN_AV_MEMBER)
    KN_AV_EXTRA_SYMBOLS(KN_AV_MEMBER)
#undef KN_AV_MEMBER
};
#pragma GCC diagnostic pop

// The resolved table, valid after a successful Video_LoadLibraries.
extern AVApi g_AV;
// Loads the libraries once; false with the reason in *error.
bool Video_LoadLibraries(std::string* error);
