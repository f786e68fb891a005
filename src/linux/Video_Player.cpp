// The video player: demuxing with seek targets, video decoding into NV12
// (converted in software when the decoder cannot give it), frame timing on
// the runner clock with catch-up, sound resampled to 16-bit stereo at 44100
// Hz into a ring of 64 runner buffers queued on an audio play queue, and the
// video_* builtins that drive it.
#include <GL/gl.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileM.h"
#include "core/Timing.h"
#include "linux/Video.h"
#include "linux/Video_Internal.h"
#include "game/Run_Functions.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The only format GetVideoFrame hands out: a full-size luma plane and a plane of interleaved
// chroma pairs at half the width and height, matching the two surfaces. Frames in other formats go
// through the scaler first.
constexpr AVPixelFormat kWantedFormat = AV_PIX_FMT_NV12;  // 23
// With 4096 bytes each the ring holds 262144 bytes, and at 44100 * 4 = 176400 bytes a second that
// is about 1.49 seconds of sound.
constexpr int kRingBuffers = 64;
constexpr int kRingBufferBytes = 4096;
constexpr int kConvertBytes = 352800;  // two seconds of 44100 Hz stereo 16-bit
// Counted per channel: 88200 samples of 4 bytes fill the 352800 bytes of kConvertBytes exactly.
// swr_convert is told this number as its room, so the two constants must change together.
constexpr int kConvertSamples = 88200;
constexpr int kOutRate = 44100;
// Seconds by which the first frame after a seek may start late and still count as landed. At 25
// frames a second the period is 0.040, so the frame following the target still passes.
constexpr double kSyncTolerance = 0.045;
// Caps the packets held back because the video decoder was full. Reaching it also stops the
// reading of the file, which bounds how far sound is decoded ahead of the picture.
constexpr int kMaxQueuedPackets = 16;
constexpr int kSurfaceLimit = 8192;

// Members default to null, so most uses test the pointer first and go without the feature when it
// is not set.
VideoServices s_services;

std::string ErrorText(int code) {
    char buf[256] = {};
    if (g_AV.av_strerror(code, buf, sizeof buf) < 0) snprintf(buf, sizeof buf, "error %d", code);
    return buf;
}

const char* MediaWord(AVMediaType type) {
    const char* w = g_AV.av_get_media_type_string(type);
    return w ? w : "?";
}

// Falls back to FFmpeg's estimate when the frame carries no time stamp. The result can still be
// AV_NOPTS_VALUE, which PositionMs checks for.
int64_t FramePts(const AVFrame* f) { return f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp; }

// Plays one clip, driven entirely by calls from the builtins; it has no thread of its own.
// GetVideoFrame decides by the clock whether a picture is due, PumpPackets then reads the file and
// feeds both decoders, and sound goes straight on through DecodeAudio, Resample and QueueAudio to
// the play queue while pictures wait in the decoder until asked for. Seeking runs the same pump
// with a target time. Open must have succeeded before the other methods are used, since they rely
// on both streams and decoders being there.
class VideoPlayer {
public:
    // A ring entry of -1 means no buffer yet; QueueAudio creates them when the first sound
    // arrives.
    VideoPlayer(std::string path, bool loop, double volume) : m_path(std::move(path)), m_loop(loop), m_volume(volume) {
        for (int& b : m_ring) b = -1;
    }
    ~VideoPlayer() { Release(); }

    bool Open(std::string* error);
    void Release();
    AVFrame* GetVideoFrame();
    void SeekTo(double seconds);
    void Pause();
    void Resume();
    void SetVolume(double v);

    int Width() const { return m_videoDecoder->width; }
    int Height() const { return m_videoDecoder->height; }
    bool Ended() const { return m_ended; }
    bool Paused() const { return m_paused; }
    double DurationMs() const;
    double PositionMs() const;
    void SetLoop(bool loop) { m_loop = loop; }

    static enum AVPixelFormat SelectPixelFormat(AVCodecContext* ctx, const enum AVPixelFormat* formats);

private:
    bool OpenStream(AVMediaType type, std::string* error);
    bool PumpPackets(double target);
    void DecodeAudio(int64_t target, bool* landed, bool* missed);
    void QueueAudio(const uint8_t* bytes, int length);
    bool Resample(AVFrame* frame, int* outBytes);
    void ResetForSeek();
    bool SeekByStream(AVStream* stream, double seconds);
    void EndVideo();
    void StartVoiceIfIdle();
    void StopVoice();
    void FreePackets();
    void MakePlayQueue();
    void FreePlayQueue();
    int64_t FramePeriod() const;

    std::string m_path;
    AVFormatContext* m_format = nullptr;
    // Set when the file has been read to its end, although the decoder may still hold pictures.
    // Only ResetForSeek clears it.
    bool m_eof = false;
    bool m_loop;
    double m_volume;
    bool m_paused = false;
    // Timing_Time value in microseconds at which the next picture is due; -1 makes the next
    // GetVideoFrame call start counting from its own time.
    int64_t m_nextFrameTime = -1;
    // The newest picture decoded. It stays here after being shown, which is what PositionMs reads.
    AVFrame* m_videoFrame = nullptr;
    AVFrame* m_received = nullptr;  // the decoder's answer; moved into m_videoFrame when it is a frame
    SwsContext* m_scaler = nullptr;
    // Pixel format m_scaler was made for, compared with each frame to notice a change in
    // mid-stream.
    int m_scalerFormat = -1;
    AVFrame* m_converted = nullptr;
    int m_videoIndex = -1;
    AVStream* m_videoStream = nullptr;
    // Time stamp of the stream's beginning. Seek targets and positions count from zero, so it is
    // added to or subtracted from raw time stamps.
    int64_t m_videoStart = 0;
    // Owned video packets the decoder refused, oldest first. They must reach the decoder before
    // any newer packet.
    std::deque<AVPacket*> m_packets;
    AVCodecContext* m_videoDecoder = nullptr;
    bool m_ended = false;
    // A seek has already put a picture into m_videoFrame, so the next GetVideoFrame shows that one
    // without decoding another.
    bool m_frameReadyAfterSeek = false;
    int m_audioIndex = -1;
    AVStream* m_audioStream = nullptr;
    int64_t m_audioStart = 0;
    AVCodecContext* m_audioDecoder = nullptr;
    AVFrame* m_audioFrame = nullptr;
    SwrContext* m_resampler = nullptr;
    // Input format, rate and layout the resampler was set up for; a frame that differs in one of
    // them forces a new resampler.
    int m_resampleFormat = -1, m_resampleRate = -1;
    uint64_t m_resampleLayout = 0;
    uint8_t* m_convertBuffer = nullptr;
    int m_queue = -1;
    int m_ring[kRingBuffers];
    // Ring entry to fill next. It moves on only after a buffer was queued, so buffers are reused
    // in the order they were queued.
    int m_ringNext = 0;
    int m_voice = -1;
};

// Owned here, and set only once Open has succeeded; the builtins take non-null to mean a playable
// clip.
VideoPlayer* s_player = nullptr;
int s_luma = -1, s_chroma = -1;
// The loop and volume settings outlive the player: they can be set with no video open, and the
// next video_open starts with them.
bool s_loopSetting = false;
double s_volumeSetting = 1.0;

// Called by the decoder with the formats it can produce, a list ended by AV_PIX_FMT_NONE. The
// wanted format wins wherever it stands in the list, which saves the conversion in GetVideoFrame.
enum AVPixelFormat VideoPlayer::SelectPixelFormat(AVCodecContext* ctx, const enum AVPixelFormat* formats) {
    for (const enum AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == kWantedFormat) return *f;
    // Hardware formats come first in the offer and need a device this player
    // never sets up: the first software format is the one to convert from.
    enum AVPixelFormat chosen = formats[0];
    for (const enum AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* d = g_AV.av_pix_fmt_desc_get(*f);
        // A format without a description is passed over too. If no software format turns up, the
        // first offer stays chosen.
        if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
            chosen = *f;
            break;
        }
    }
    // OpenStream stores the player in opaque; it is needed here only for the path in the warning.
    const VideoPlayer* p = static_cast<const VideoPlayer*>(ctx->opaque);
    const char* name = g_AV.av_get_pix_fmt_name(kWantedFormat);
    g_pConsole->Output("Warning: %s cannot decode directly to %s - falling back to converting in software\n",
                       p ? p->m_path.c_str() : "", name ? name : "(unknown)");
    return chosen;
}

enum AVPixelFormat Video_SelectPixelFormat(AVCodecContext* ctx, const enum AVPixelFormat* formats) {
    return VideoPlayer::SelectPixelFormat(ctx, formats);
}

// Finds the best stream of the given type and opens a decoder for it. On failure it may leave a
// half-prepared context in the member, and Open then calls Release to clear it.
bool VideoPlayer::OpenStream(AVMediaType type, std::string* error) {
    const int index = g_AV.av_find_best_stream(m_format, type, -1, -1, nullptr, 0);
    if (index < 0) {
        *error = std::string("Could not find ") + MediaWord(type) + " stream in " + m_path;
        return false;
    }
    AVStream* stream = m_format->streams[index];
    const AVCodec* codec = g_AV.avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        *error = std::string("Could not find ") + MediaWord(type) + " codec for " + m_path;
        return false;
    }
    AVCodecContext* ctx = g_AV.avcodec_alloc_context3(codec);
    if (!ctx) {
        *error = std::string("Could not allocate ") + MediaWord(type) + " codec context";
        return false;
    }
    // Stored before the steps that can fail, so that Release finds the context and frees it.
    if (type == AVMEDIA_TYPE_VIDEO) m_videoDecoder = ctx;
    else m_audioDecoder = ctx;
    if (g_AV.avcodec_parameters_to_context(ctx, stream->codecpar) < 0) {
        *error = std::string("Could not copy ") + MediaWord(type) + " codec paramters to decoder context";
        return false;
    }
    if (type == AVMEDIA_TYPE_VIDEO) {
        // Both fields have to be in place before avcodec_open2, because the decoder may ask for a
        // pixel format from then on.
        ctx->opaque = this;
        ctx->get_format = Video_SelectPixelFormat;
    }
    const int r = g_AV.avcodec_open2(ctx, codec, nullptr);
    if (r < 0) {
        *error = std::string("Could not initialize ") + MediaWord(type) + " decoder: " + ErrorText(r);
        return false;
    }
    // A stream that records no start time is taken to begin at zero.
    const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    if (type == AVMEDIA_TYPE_VIDEO) {
        m_videoIndex = index;
        m_videoStream = stream;
        m_videoStart = start;
    } else {
        m_audioIndex = index;
        m_audioStream = stream;
        m_audioStart = start;
    }
    return true;
}

// Every failure after the file was opened releases what was built so far and leaves the reason in
// *error. Both streams are required, so a clip without sound does not open.
bool VideoPlayer::Open(std::string* error) {
    if (g_AV.avformat_open_input(&m_format, m_path.c_str(), nullptr, nullptr) < 0) {
        m_format = nullptr;
        *error = "Cannot open " + m_path;
        return false;
    }
    // Containers that keep the picture size only in the coded stream need a
    // probe of the first packets.
    g_AV.avformat_find_stream_info(m_format, nullptr);
    if (!OpenStream(AVMEDIA_TYPE_VIDEO, error) || !OpenStream(AVMEDIA_TYPE_AUDIO, error)) {
        Release();
        return false;
    }
    // Surfaces are limited in size; a larger picture could never be shown.
    const int w = m_videoDecoder->width, h = m_videoDecoder->height;
    if (w <= 0 || h <= 0 || w > kSurfaceLimit || h > kSurfaceLimit) {
        *error = "Video size " + std::to_string(w) + " x " + std::to_string(h) + " is not a valid surface size";
        Release();
        return false;
    }
    // Three frames are needed because the decoder clears the frame it is given: m_received takes
    // that loss while m_videoFrame keeps the picture on show. Sound has its own.
    m_videoFrame = g_AV.av_frame_alloc();
    m_received = g_AV.av_frame_alloc();
    m_audioFrame = g_AV.av_frame_alloc();
    if (!m_videoFrame || !m_received || !m_audioFrame) {
        *error = "Unable to allocate AVFrame structure";
        Release();
        return false;
    }
    return true;
}

void VideoPlayer::FreePackets() {
    // av_packet_free nulls only the loop's copy of the pointer, so the deque must be cleared
    // afterwards or it would keep freed packets.
    for (AVPacket* p : m_packets) g_AV.av_packet_free(&p);
    m_packets.clear();
}

void VideoPlayer::StopVoice() {
    if (m_voice >= 0 && s_services.stopVoice) s_services.stopVoice(m_voice);
    m_voice = -1;
}

// Does nothing when a queue exists. If creation answers -1, the next QueueAudio call tries again.
void VideoPlayer::MakePlayQueue() {
    if (m_queue >= 0 || !s_services.createPlayQueue) return;
    m_queue = s_services.createPlayQueue(kOutRate, 2);
}

void VideoPlayer::FreePlayQueue() {
    if (m_queue >= 0 && s_services.freePlayQueue) s_services.freePlayQueue(m_queue);
    m_queue = -1;
}

// Each step resets what it frees, so the call from a failed Open and the later one from the
// destructor can both run. The voice stops before its queue goes, and the queue goes before the
// buffers it was fed with. The format context is closed last; the stream pointers point into it.
void VideoPlayer::Release() {
    StopVoice();
    FreePlayQueue();
    for (int& b : m_ring) {
        if (b >= 0 && s_services.freeBuffer) s_services.freeBuffer(b);
        b = -1;
    }
    delete[] m_convertBuffer;
    m_convertBuffer = nullptr;
    if (m_resampler) g_AV.swr_free(&m_resampler);
    if (m_audioFrame) g_AV.av_frame_free(&m_audioFrame);
    if (g_AV.av_packet_free) FreePackets();
    if (m_converted) g_AV.av_frame_free(&m_converted);
    if (m_scaler) g_AV.sws_freeContext(m_scaler);
    m_scaler = nullptr;
    if (m_videoFrame) g_AV.av_frame_free(&m_videoFrame);
    if (m_received) g_AV.av_frame_free(&m_received);
    if (m_videoDecoder) g_AV.avcodec_free_context(&m_videoDecoder);
    if (m_audioDecoder) g_AV.avcodec_free_context(&m_audioDecoder);
    if (m_format) g_AV.avformat_close_input(&m_format);
}

// Stops further pictures and makes video_draw answer -2. The voice is left alone, so sound already
// queued is not cut off here.
void VideoPlayer::EndVideo() {
    m_ended = true;
    if (s_services.postEvent) s_services.postEvent("video_end");
}

void VideoPlayer::StartVoiceIfIdle() {
    if (m_paused || m_queue < 0 || !s_services.playQueue) return;
    // A voice that has stopped playing does not count: it is replaced by a new one on the same
    // queue, so sound picks up again after a gap.
    if (m_voice >= 0 && s_services.voicePlaying && s_services.voicePlaying(m_voice)) return;
    m_voice = s_services.playQueue(m_queue, m_volume);
}

// Cuts the sound into ring buffers of at most 4096 bytes: 10000 bytes become pieces of 4096, 4096
// and 1808. It does not wait for room; what finds no free buffer is dropped with a message.
void VideoPlayer::QueueAudio(const uint8_t* bytes, int length) {
    if (!m_convertBuffer) return;
    MakePlayQueue();
    if (m_queue < 0 || !s_services.createBuffer || !s_services.queueBuffer) return;
    if (m_ring[0] < 0)
        for (int& b : m_ring) b = s_services.createBuffer(kRingBufferBytes);
    // Number of buffers the queue holds. Zero is also normal for the first sound after opening or
    // seeking, so the message below can appear then.
    const int queued = s_services.queuedBufferCount ? s_services.queuedBufferCount(m_queue) : 0;
    if (queued == 0) g_pConsole->Output("Possible audio buffer underflow - did the sound stutter?\n");
    int done = 0;
    bool first = true;
    int count = queued;
    // Once all 64 buffers are queued, the next ring entry is still in the queue and must not be
    // overwritten.
    while (done < length && count < kRingBuffers) {
        const int piece = length - done < kRingBufferBytes ? length - done : kRingBufferBytes;
        const int buffer = m_ring[m_ringNext];
        if (buffer < 0 || !s_services.fillBuffer(buffer, bytes + done, piece)) break;
        count = s_services.queueBuffer(m_queue, buffer, piece);
        if (count < 0) break;
        m_ringNext = (m_ringNext + 1) % kRingBuffers;
        done += piece;
        // The voice is started only after a first piece was queued, so that it has something to
        // play.
        if (first) {
            first = false;
            StartVoiceIfIdle();
        }
    }
    if (done < length) g_pConsole->Output("Dropped %u audio samples (queue full)!\n", (unsigned)((length - done) / 4));
}

// Turns one decoded frame into 16-bit stereo at 44100 Hz in m_convertBuffer, overwriting the
// previous result; the caller must queue the bytes before the next call. A false answer means the
// frame's sound is lost, but playback goes on.
bool VideoPlayer::Resample(AVFrame* frame, int* outBytes) {
    uint64_t layout = 0;
    // The mask is valid only for the native channel order; the channel count decides when there is
    // no mask.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) layout = frame->ch_layout.u.mask;
    if (!layout) layout = frame->ch_layout.nb_channels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO;
    if (!m_resampler || frame->format != m_resampleFormat || layout != m_resampleLayout ||
        frame->sample_rate != m_resampleRate) {
        if (m_resampler) g_AV.swr_free(&m_resampler);
        m_resampler = g_AV.swr_alloc_set_opts(nullptr, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, kOutRate, (int64_t)layout,
                                              (AVSampleFormat)frame->format, frame->sample_rate, 0, nullptr);
        if (!m_resampler) {
            g_pConsole->Output("Unable to set up m_audio_resample_ctx\n");
            g_pConsole->Output("Dropped %d audio samples!\n", frame->nb_samples);
            return false;
        }
        const int r = g_AV.swr_init(m_resampler);
        if (r < 0) {
            g_pConsole->Output("swr_init: %s\n", ErrorText(r).c_str());
            g_AV.swr_free(&m_resampler);
            g_pConsole->Output("Dropped %d audio samples!\n", frame->nb_samples);
            return false;
        }
        m_resampleFormat = frame->format;
        m_resampleLayout = layout;
        m_resampleRate = frame->sample_rate;
    }
    // Allocated once at first need and kept until Release.
    if (!m_convertBuffer) m_convertBuffer = new uint8_t[kConvertBytes];
    uint8_t* out[1] = {m_convertBuffer};
    // Both the room passed in and the answer count samples per channel, so the byte length is the
    // answer times 4: 1024 samples give 4096 bytes.
    const int n = g_AV.swr_convert(m_resampler, out, kConvertSamples, (const uint8_t**)frame->extended_data,
                                   frame->nb_samples);
    if (n < 0) {
        g_pConsole->Output("swr_convert: %s\n", ErrorText(n).c_str());
        g_pConsole->Output("Dropped %d audio samples!\n", frame->nb_samples);
        return false;
    }
    *outBytes = n * 4;
    return true;
}

// Takes every frame the sound decoder has ready and queues it. With a target, in ticks of the
// audio stream, it first drops sound before that point and reports through landed or missed how
// the seek ended; with AV_NOPTS_VALUE everything is queued and the two pointers may be null.
void VideoPlayer::DecodeAudio(int64_t target, bool* landed, bool* missed) {
    const bool seeking = target != AV_NOPTS_VALUE && landed && missed && !*landed && !*missed;
    const double tb = av_q2d(m_audioStream->time_base);
    for (;;) {
        const int r = g_AV.avcodec_receive_frame(m_audioDecoder, m_audioFrame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (r < 0) {
            g_pConsole->Output("avcodec_receive_frame: %s\n", ErrorText(r).c_str());
            return;
        }
        int skipBytes = 0;
        // The flags are tested again for each frame: once one has landed or missed, the frames
        // after it in the same call play whole.
        if (seeking && !*landed && !*missed) {
            const int64_t start = FramePts(m_audioFrame);
            const int64_t end = start + m_audioFrame->pkt_duration;
            // The frame is over before the target, so all of it is skipped.
            if (end <= target) continue;
            if (start > target) {
                // Starting late is accepted within the tolerance. Beyond it the seek counts as
                // missed, yet the sound is still queued.
                if ((start - target) * tb <= kSyncTolerance) *landed = true;
                else {
                    g_pConsole->Output("DEBUG: Tried seeking to audio pts %ld (%fs), but wound up on %ld (%fs)\n",
                                       (long)target, target * tb, (long)start, start * tb);
                    *missed = true;
                }
            } else {
                *landed = true;
                // Skips the part of the frame before the target. With a time base of 1/44100, a
                // target of 1000 and a start of 600 it skips 400 samples, 1600 bytes. Rounding
                // before the multiplication by 4 keeps the cut on a whole stereo sample, so left
                // and right do not swap.
                skipBytes = (int)std::lround((target - start) * tb * kOutRate) * 4;
            }
        }
        int bytes = 0;
        if (!Resample(m_audioFrame, &bytes)) continue;
        // The resampler may return less than the computed skip, in which case the whole piece is
        // dropped.
        if (skipBytes > bytes) skipBytes = bytes;
        if (bytes > skipBytes) QueueAudio(m_convertBuffer + skipBytes, bytes - skipBytes);
    }
}

// Reads packets until the file ends or 16 video packets are waiting, feeding both decoders on the
// way. A negative target is normal playback and always answers false. With a target in seconds it
// also decodes pictures up to that time, and answers true only when picture and sound both landed.
bool VideoPlayer::PumpPackets(double target) {
    const bool seeking = target >= 0;
    bool videoLanded = false, videoMissed = false, audioLanded = false, audioMissed = false;
    // Packets held from earlier calls go first and in order; the first refusal means the decoder
    // is full again.
    while (!m_packets.empty()) {
        AVPacket* p = m_packets.front();
        if (g_AV.avcodec_send_packet(m_videoDecoder, p) < 0) break;
        m_packets.pop_front();
        g_AV.av_packet_free(&p);
    }
    // A null packet tells the decoder to give out its last pictures. It may go in only after the
    // held packets, because a draining decoder accepts no more.
    if (m_eof && m_packets.empty()) g_AV.avcodec_send_packet(m_videoDecoder, nullptr);
    const double vtb = av_q2d(m_videoStream->time_base), atb = av_q2d(m_audioStream->time_base);
    while (!m_eof && m_packets.size() < (size_t)kMaxQueuedPackets) {
        AVPacket* p = g_AV.av_packet_alloc();
        if (!p) break;
        const int r = g_AV.av_read_frame(m_format, p);
        if (r < 0) {
            g_AV.av_packet_free(&p);
            if (r == AVERROR(EAGAIN)) break;
            // With packets still held, the video decoder must not start draining yet; the step at
            // the top of a later call does it once they are gone.
            if (m_packets.empty()) g_AV.avcodec_send_packet(m_videoDecoder, nullptr);
            g_AV.avcodec_send_packet(m_audioDecoder, nullptr);
            if (r == AVERROR_EOF) {
                m_eof = true;
                // Sound still held by the decoder goes out now.
                DecodeAudio(AV_NOPTS_VALUE, nullptr, nullptr);
                break;
            }
            g_pConsole->Output("av_read_frame: %s\n", ErrorText(r).c_str());
            break;
        }
        if (p->stream_index == m_videoIndex) {
            const bool accepted = g_AV.avcodec_send_packet(m_videoDecoder, p) >= 0;
            if (seeking && !videoLanded && !videoMissed && accepted) {
                // Seconds to ticks: with a time base of 1/12800, 2.5 seconds are 32000 ticks, plus
                // the stream's start.
                const int64_t targetPts = (int64_t)(target / vtb) + m_videoStart;
                for (;;) {
                    const int rr = g_AV.avcodec_receive_frame(m_videoDecoder, m_received);
                    if (rr == AVERROR_EOF) {
                        EndVideo();
                        break;
                    }
                    if (rr == AVERROR(EAGAIN)) break;
                    if (rr < 0) {
                        g_pConsole->Output("avcodec_receive_frame: %s\n", ErrorText(rr).c_str());
                        break;
                    }
                    const int64_t pts = FramePts(m_received);
                    // A seek usually lands on an earlier key frame; the pictures between it and
                    // the target must be decoded but are not kept.
                    if (pts < targetPts) continue;
                    g_AV.av_frame_unref(m_videoFrame);
                    g_AV.av_frame_move_ref(m_videoFrame, m_received);
                    if ((pts - targetPts) * vtb > kSyncTolerance) {
                        g_pConsole->Output("DEBUG: Tried seeking to video pts %ld (%fs), but wound up on %ld (%fs)\n",
                                           (long)targetPts, targetPts * vtb, (long)pts, pts * vtb);
                        videoMissed = true;
                    } else {
                        videoLanded = true;
                    }
                    // Set for a miss as well, so there is a picture to show even when the seek was
                    // not exact.
                    m_frameReadyAfterSeek = true;
                    break;
                }
            }
            // An accepted packet is no longer needed. A refused one passes to m_packets, which
            // then owns it.
            if (accepted) g_AV.av_packet_free(&p);
            else m_packets.push_back(p);
        } else if (p->stream_index == m_audioIndex) {
            if (g_AV.avcodec_send_packet(m_audioDecoder, p) >= 0) {
                // After the sound has landed or missed, later packets carry no target and are
                // queued in full.
                const int64_t audioTarget = seeking && !audioLanded && !audioMissed
                                                ? (int64_t)(target / atb) + m_audioStart
                                                : AV_NOPTS_VALUE;
                DecodeAudio(audioTarget, &audioLanded, &audioMissed);
            }
            g_AV.av_packet_free(&p);
        } else {
            g_AV.av_packet_free(&p);
        }
    }
    if (!seeking) return false;
    g_pConsole->Output("video_sync = %d audio_sync = %d\n", videoLanded ? 1 : 0, audioLanded ? 1 : 0);
    return videoLanded && audioLanded;
}

// Microseconds per picture, cut to a whole number: a rate of 30000/1001 gives 33366. When neither
// of the stream's rates is usable it assumes 40000, which is 25 pictures a second.
int64_t VideoPlayer::FramePeriod() const {
    AVRational rate = m_videoStream->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = m_videoStream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) return 40000;
    return (int64_t)(1000000.0 * rate.den / rate.num);
}

// Discards everything that belongs to the old position. Flushing also brings the decoders out of
// the draining state, without which they would accept no packets after the end was reached.
void VideoPlayer::ResetForSeek() {
    m_eof = false;
    m_ended = false;
    m_frameReadyAfterSeek = false;
    g_AV.avcodec_flush_buffers(m_videoDecoder);
    g_AV.avcodec_flush_buffers(m_audioDecoder);
    FreePackets();
    StopVoice();
    // Replacing the queue throws away the old position's sound still waiting in it.
    if (m_queue >= 0) {
        FreePlayQueue();
        MakePlayQueue();
    }
}

// Seeks by the time base of one stream and then pumps toward the target. The target is counted
// from zero, and PumpPackets adds each stream's own start to it.
bool VideoPlayer::SeekByStream(AVStream* stream, double seconds) {
    const double tb = av_q2d(stream->time_base);
    int64_t target = (int64_t)(seconds / tb);
    const int64_t last = stream->duration > 0 ? stream->duration - 1 : 0;
    if (target > last) target = last;
    if (target < 0) target = 0;
    const int64_t start = stream == m_videoStream ? m_videoStart : m_audioStart;
    // The backward flag picks a key frame at or before the target, so that decoding can run
    // forward to it.
    const int r = g_AV.av_seek_frame(m_format, stream->index, target + start, AVSEEK_FLAG_BACKWARD);
    if (r < 0) g_pConsole->Output("av_seek_frame: %s\n", ErrorText(r).c_str());
    // Passes the limited target and not the requested time, so a seek past the end aims at a point
    // inside the stream.
    return PumpPackets(target * tb);
}

// Seeks by the video stream first and, if the two do not both land, once more by the audio stream.
// When that fails too, playback goes on from where the second try ended. Every way out restarts
// the frame clock, since the old due time has no meaning at the new position.
void VideoPlayer::SeekTo(double seconds) {
    // NaN and negative times start from the beginning.
    if (!(seconds > 0)) seconds = 0;
    ResetForSeek();
    if (m_videoStream && SeekByStream(m_videoStream, seconds)) {
        m_nextFrameTime = -1;
        return;
    }
    if (m_audioStream) {
        // The first try has already queued sound and filled the decoders, so the second needs a
        // clean start.
        ResetForSeek();
        if (SeekByStream(m_audioStream, seconds)) {
            m_nextFrameTime = -1;
            return;
        }
    }
    g_pConsole->Output("video_seek_to: Unable to sync a/v streams, video may be out of sync!\n");
    m_nextFrameTime = -1;
}

// Returns a picture when one is due, and null when the one on show should stay. The frame remains
// the player's and is overwritten by later calls, so it must be used at once. Pumping happens from
// here too, which means sound runs dry if this is not called often enough.
AVFrame* VideoPlayer::GetVideoFrame() {
    if (m_paused || m_ended) return nullptr;
    const int64_t now = Timing_Time();
    if (m_nextFrameTime == -1) m_nextFrameTime = now;
    if (now < m_nextFrameTime) return nullptr;
    const int64_t period = FramePeriod();
    AVFrame* frame = nullptr;
    if (m_frameReadyAfterSeek) {
        m_nextFrameTime += period;
        m_frameReadyAfterSeek = false;
        frame = m_videoFrame;
    } else {
        int decoded = 0;
        // Catches up when late. With a period of 40000, a picture due at 0 and a clock at 100000,
        // three pictures are decoded, the due time moves to 120000, only the third is shown and
        // two are reported as skipped.
        do {
            PumpPackets(-1);
            if (m_ended) break;
            // The decoder empties the frame it is given even when it has none
            // to answer: the frame decoded last stays whole in m_videoFrame.
            const int r = g_AV.avcodec_receive_frame(m_videoDecoder, m_received);
            // The decoder needs more input first. The due time is not moved for a picture that did
            // not come, so the next call tries again.
            if (r == AVERROR(EAGAIN)) break;
            if (r == AVERROR_EOF) {
                if (!m_loop) {
                    EndVideo();
                    break;
                }
                // Looping is a seek to the beginning, which leaves the first picture in
                // m_videoFrame and marks it ready. Without that mark there is nothing to show, and
                // the video ends instead.
                SeekTo(0);
                if (!m_frameReadyAfterSeek) {
                    g_pConsole->Output("Something went wrong - we couldn't loop the video?!");
                    EndVideo();
                    break;
                }
                m_frameReadyAfterSeek = false;
                // SeekTo has set the due time to -1; counting anew from now also ends the catch-up
                // loop.
                m_nextFrameTime = now + period;
                ++decoded;
                break;
            }
            if (r < 0) {
                g_pConsole->Output("avcodec_receive_frame: %s\n", ErrorText(r).c_str());
                break;
            }
            g_AV.av_frame_unref(m_videoFrame);
            g_AV.av_frame_move_ref(m_videoFrame, m_received);
            ++decoded;
            m_nextFrameTime += period;
        } while (now >= m_nextFrameTime);
        if (decoded > 1)
            g_pConsole->Output("Skipped %d video frames (try calling video_draw() more frequently)\n", decoded - 1);
        // Returning m_videoFrame here would only upload the old picture again.
        if (decoded == 0) return nullptr;
        frame = m_videoFrame;
    }
    if (frame->format == kWantedFormat) return frame;
    // A stream whose picture changes size or format mid-way gets a new
    // conversion; the old one would write past its frame.
    if (m_converted && (m_converted->width != frame->width || m_converted->height != frame->height ||
                        m_scalerFormat != frame->format)) {
        g_AV.av_frame_free(&m_converted);
        if (m_scaler) g_AV.sws_freeContext(m_scaler);
        m_scaler = nullptr;
    }
    if (!m_converted) {
        m_converted = g_AV.av_frame_alloc();
        if (!m_converted) {
            g_pConsole->Output("Unable to allocate AVFrame structure\n");
            return nullptr;
        }
        m_converted->format = kWantedFormat;
        m_converted->width = frame->width;
        m_converted->height = frame->height;
        // Allocates the planes from the format, width and height set just above, so these must
        // come first. The 0 lets FFmpeg choose the alignment.
        const int r = g_AV.av_frame_get_buffer(m_converted, 0);
        if (r < 0) {
            g_pConsole->Output("av_frame_get_buffer: %s\n", ErrorText(r).c_str());
            // Freed so that the next call starts over and does not take a frame without planes for
            // a finished one.
            g_AV.av_frame_free(&m_converted);
            return nullptr;
        }
    }
    // Input and output sizes are equal; only the pixel format changes.
    if (!m_scaler) {
        m_scalerFormat = frame->format;
        m_scaler = g_AV.sws_getContext(frame->width, frame->height, (AVPixelFormat)frame->format, frame->width,
                                       frame->height, kWantedFormat, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!m_scaler) {
            g_pConsole->Output("cannot convert video format (sws_getContext() returned NULL)\n");
            return nullptr;
        }
    }
    g_AV.sws_scale(m_scaler, frame->data, frame->linesize, 0, frame->height, m_converted->data,
                   m_converted->linesize);
    return m_converted;
}

// Only the voice goes. The play queue and the ring are kept, and Resume starts a new voice on the
// same queue.
void VideoPlayer::Pause() {
    StopVoice();
    m_paused = true;
}

void VideoPlayer::Resume() {
    if (!m_paused) return;
    // The pause must not count as lateness: with the old due time the next call would skip
    // pictures to catch up.
    m_nextFrameTime = -1;
    // Has to be cleared before the call below, which refuses to start a voice while paused.
    m_paused = false;
    StartVoiceIfIdle();
}

void VideoPlayer::SetVolume(double v) {
    // Remembered even without a voice, because StartVoiceIfIdle gives it to each voice it starts.
    m_volume = v;
    if (m_voice >= 0 && s_services.setVoiceGain) s_services.setVoiceGain(m_voice, v);
}

double VideoPlayer::DurationMs() const {
    const double d = av_q2d(m_videoStream->time_base) * (double)m_videoStream->duration * 1000.0;
    // An unknown duration is a large negative number in FFmpeg and is answered as 0.
    return d < 0 ? 0 : d;
}

// Position of the picture decoded last, not of the clock or the sound. With a time base of
// 1/12800, a picture 6400 ticks after the start gives 500. Before the first picture there is no
// time stamp and the answer is 0.
double VideoPlayer::PositionMs() const {
    if (!m_videoFrame) return 0;
    const int64_t pts = FramePts(m_videoFrame);
    if (pts == AV_NOPTS_VALUE) return 0;
    return av_q2d(m_videoStream->time_base) * (double)(pts - m_videoStart) * 1000.0;
}

void FreeSurfaces() {
    if (s_services.freeSurface) {
        if (s_luma >= 0) s_services.freeSurface(s_luma);
        if (s_chroma >= 0) s_services.freeSurface(s_chroma);
    }
    // Forgotten along with the player, since both are made to the size of one clip.
    s_luma = s_chroma = -1;
}

void ClosePlayer() {
    FreeSurfaces();
    delete s_player;
    s_player = nullptr;
}

// Uploads one plane into a surface's texture; rows are `lineBytes` apart.
void UploadPlane(int surface, const uint8_t* data, int lineBytes, int width, int height, bool pairs) {
    if (!g_GL || !data || !s_services.bindSurfaceTexture) return;
    Graphics::Flush();
    if (!s_services.bindSurfaceTexture(surface)) return;
    GLint rowLength = 0, alignment = 4;
    g_GL->GetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
    g_GL->GetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    // The row length counts pixels, so a plane of two-byte pairs halves it: rows 1920 bytes apart
    // are 960 pairs. This lets GL step over padding at the end of each row.
    g_GL->PixelStorei(GL_UNPACK_ROW_LENGTH, pairs ? lineBytes / 2 : lineBytes);
    // With the default of 4, GL could round a row's length up and the picture would slant.
    g_GL->PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Defines the texture's storage anew on each upload, so a picture that changes size in
    // mid-stream still fits.
    g_GL->TexImage2D(GL_TEXTURE_2D, 0, pairs ? GL_RG8 : GL_R8, width, height, 0, pairs ? GL_RG : GL_RED,
                     GL_UNSIGNED_BYTE, data);
    // Unpack settings are global GL state; other uploads would read their rows wrongly if these
    // stayed.
    g_GL->PixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    g_GL->PixelStorei(GL_UNPACK_ALIGNMENT, alignment);
}

// ---- builtins ---------------------------------------------------------------------

void F_VideoOpen(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const char* name = Arg_GetString(args, 0);
    double answer = 0;
    if (s_player) {
        g_pConsole->Output("video_open: Video already open, closing\n");
        ClosePlayer();
        // Becomes the answer if the new video opens: 99 when an earlier one had to be closed,
        // otherwise 0.
        answer = 99;
    }
    // Set early so that each failure return below answers -1.
    RValue_InitReal(&result, -1);
    std::string error;
    if (!Video_LoadLibraries(&error)) {
        g_pConsole->Output("video_open: %s\n", error.c_str());
        return;
    }
    const std::string path = std::string(Platform_GetBundlePrefix()) + "/" + (name ? name : "");
    VideoPlayer* player = new VideoPlayer(path, s_loopSetting, s_volumeSetting);
    if (!player->Open(&error)) {
        g_pConsole->Output("video_open: %s\n", error.c_str());
        delete player;
        return;
    }
    // Published only now, so a failed open leaves no player behind. The earlier video is gone by
    // then either way.
    s_player = player;
    const int w = player->Width(), h = player->Height();
    if (s_services.createPlaneSurface) {
        // A clip of 1919 x 1081 gets a luma surface of that size and a chroma surface of 960 x
        // 541.
        s_luma = s_services.createPlaneSurface(w, h, 1);
        // Odd sizes: the chroma plane covers the last column and row too.
        s_chroma = s_services.createPlaneSurface((w + 1) / 2, (h + 1) / 2, 2);
    }
    if (s_services.postEvent) s_services.postEvent("video_start");
    RValue_InitReal(&result, answer);
}

void F_VideoClose(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitReal(&result, 99);
    if (!s_player) {
        g_pConsole->Output("video_close: No video open\n");
        return;
    }
    ClosePlayer();
}

// Builds the three-element array that video_draw answers. If the array cannot be made, the result
// is left as it was passed in.
void DrawResult(RValue& result, double status, double luma, double chroma) {
    ScriptArray* a = Array_Create();
    if (!a) return;
    a->owner = g_ArrayOwner;
    RValue_InitArray(&result, a);
    if (!Array_SetLength(a, 3)) return;
    RValue_InitReal(&a->items[0], status);
    RValue_InitReal(&a->items[1], luma);
    RValue_InitReal(&a->items[2], chroma);
}

// The status is -1 with no video, -2 after its end, -3 without a luma surface and 0 otherwise.
// When no new picture is due, nothing is uploaded and the surfaces keep the last one, still with
// status 0.
void F_VideoDraw(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    if (!s_player) return DrawResult(result, -1, s_luma, s_chroma);
    if (s_player->Ended()) return DrawResult(result, -2, s_luma, s_chroma);
    if (s_luma < 0) return DrawResult(result, -3, -1, s_chroma);
    if (AVFrame* f = s_player->GetVideoFrame()) {
        const int w = f->width, h = f->height;
        UploadPlane(s_luma, f->data[0], f->linesize[0], w, h, false);
        // Rounds up as video_open does, so that an odd last column or row has its colour.
        if (s_chroma >= 0) UploadPlane(s_chroma, f->data[1], f->linesize[1], (w + 1) / 2, (h + 1) / 2, true);
    }
    DrawResult(result, 0, s_luma, s_chroma);
}

void F_VideoSetVolume(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    s_volumeSetting = Arg_GetReal(args, 0);
    if (s_player) s_player->SetVolume(s_volumeSetting);
}

void F_VideoPause(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
    if (s_player) s_player->Pause();
}

void F_VideoResume(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
    if (s_player) s_player->Resume();
}

void F_VideoEnableLoop(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    s_loopSetting = Arg_GetBool(args, 0);
    if (s_player) s_player->SetLoop(s_loopSetting);
}

void F_VideoSeekTo(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    const double ms = Arg_GetReal(args, 0);
    // Script times are milliseconds and the player takes seconds: 2500 becomes 2.5. The comparison
    // is false for NaN, so that seeks to the beginning as negative times do.
    if (s_player) s_player->SeekTo(ms > 0 ? ms / 1000.0 : 0);
}

void F_VideoGetDuration(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitReal(&result, s_player ? s_player->DurationMs() : 0);
}

void F_VideoGetPosition(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitReal(&result, s_player ? s_player->PositionMs() : 0);
}

void F_VideoGetStatus(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    // Answers 0 when closed or ended, 3 when paused and 2 when playing. The end is tested first,
    // so a video that ended and was then paused still answers 0.
    RValue_InitReal(&result, !s_player || s_player->Ended() ? 0 : s_player->Paused() ? 3 : 2);
}

void F_VideoGetFormat(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&result, 1); }

void F_VideoIsLooping(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    // Answers the setting and not the player's state, so it also works with no video open;
    // video_get_volume does the same.
    RValue_InitBool(&result, s_loopSetting);
}

void F_VideoGetVolume(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitReal(&result, s_volumeSetting);
}

const BuiltinImpl kVideoPlayerImpls[] = {
    {"video_open", F_VideoOpen},
    {"video_close", F_VideoClose},
    {"video_draw", F_VideoDraw},
    {"video_set_volume", F_VideoSetVolume},
    {"video_pause", F_VideoPause},
    {"video_resume", F_VideoResume},
    {"video_enable_loop", F_VideoEnableLoop},
    {"video_seek_to", F_VideoSeekTo},
    {"video_get_duration", F_VideoGetDuration},
    {"video_get_position", F_VideoGetPosition},
    {"video_get_status", F_VideoGetStatus},
    {"video_get_format", F_VideoGetFormat},
    {"video_is_looping", F_VideoIsLooping},
    {"video_get_volume", F_VideoGetVolume},
};

}  // namespace

// Keeps a copy, so the caller's structure need not outlive the call.
void Video_SetServices(const VideoServices& services) { s_services = services; }

void Video_Shutdown() {
    if (s_player) ClosePlayer();
}

void Video_ProvideBuiltins() { Builtin_Provide(kVideoPlayerImpls); }
