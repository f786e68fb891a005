// The audio facade's two pages of the debug overlay: the source table
// ("Audio Debug!") and the report of one sync group. The facade sets the
// overlay's page word; the overlay calls back at the end of each frame with
// its debug font and box drawing.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/Audio_DebugView.h"
#include "audio/Audio_Interface.h"
#include "audio/Audio_SyncGroup.h"
#include "core/DebugOverlayState.h"

namespace {

// Lays out two pages of text and boxes from data fetched anew on each draw: a row for each
// playing, paused or stopped source, and a row for each track of a sync group. Both setters
// overwrite the same overlay word, so showing one page replaces the other and switching either off
// hides both. Columns of the source page are measured in widths of the letter M and rows in line
// heights, so they follow the font.
constexpr uint32_t kWhite = 0xffffffffu;
constexpr uint32_t kOutline = 0xff000000u;
constexpr uint32_t kBufferName = 0xffff0000u;
constexpr uint32_t kPlayMarker = 0xff0000ffu;
constexpr uint32_t kSyncMarker = 0xff0000ffu;

// Text colour of a source row by its state (1 playing, 2 paused, 3 stopped).
uint32_t StateColour(int state) { return state == 2 ? 0xff00ffffu : state == 3 ? 0xff0000ffu : kWhite; }

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Text beyond 1023 characters is cut; the result is still terminated.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

}  // namespace

void AudioInterface_SetDebug(bool on) {
    if (AudioInterface_IsOff()) return;
    g_DebugOverlay.shown = on ? kOverlayShown | kOverlayAudioWindow : 0;
}

void AudioInterface_SetSyncDebug(int g) {
    if (AudioInterface_IsOff()) return;
    // -1 means no group and hides the overlay; it is still passed on below.
    g_DebugOverlay.shown = g == -1 ? 0 : kOverlayShown | kOverlayAudioDebug;
    Audio_SetSyncGroupDebug(g);
}

bool AudioInterface_GetSourceInfo(std::vector<AudioSourceInfo>* out) {
    // Cleared before the off check, so a false return leaves no stale rows with the caller.
    out->clear();
    return !AudioInterface_IsOff() && Audio_GetSourceInfo(out);
}

void AudioInterface_DrawDebug(const AudioDebugDraw& d) {
    std::vector<AudioSourceInfo> sources;
    if (!AudioInterface_GetSourceInfo(&sources)) return;
    const float L = d.lineHeight;
    const float w3 = float(d.width("MMM")), w5 = float(d.width("MMMMM")), w8 = float(d.width("MMMMMMMM"));
    d.textOutlined(kOutline, kWhite, 10, 100, "Audio Debug!");
    d.textOutlined(kOutline, kWhite, 10, 100 + L, "Active Sources");
    float y = 100 + 2 * L;
    bool first = true;
    for (const AudioSourceInfo& s : sources) {
        // Sources in another state take no row: y does not move, and `first` stays set for the
        // next one.
        if (s.state < 1 || s.state > 3) continue;
        const uint32_t c = StateColour(s.state);
        d.textOutlined(kOutline, c, 10, y, Format("%d", s.source).c_str());
        d.textOutlined(kOutline, c, 10 + w3, y, Format("%d", s.buffer).c_str());
        d.textOutlined(kOutline, c, 10 + 2 * w3, y, Format("%d", s.processed).c_str());
        d.textOutlined(kOutline, c, 10 + 3 * w3, y, Format("%d", s.queued).c_str());
        d.textOutlined(kOutline, c, 10 + 4 * w3, y, Format("%d", s.gain).c_str());
        d.textOutlined(kOutline, c, 10 + 4 * w3 + w5, y, Format("%-10s", s.label.c_str()).c_str());
        d.textOutlined(kOutline, c, 10 + 4 * w3 + w5 + 2 * w8, y, Format("%08x", unsigned(s.position)).c_str());
        const float boxes = 10 + 4 * w3 + w5 + 3 * w8;
        for (int q = 0; q < s.queued; q++) {
            // Boxes are 100 wide with a gap of 5, so the third starts 210 to the right of the
            // first.
            const float x = boxes + float(q) * 105;
            d.rect(c, x, y, 100, L);
            // The id list stops at 64 entries while `queued` is the full count, so boxes past its
            // end show the current buffer's id.
            const int id = size_t(q) < s.queue.size() ? s.queue[size_t(q)] : s.buffer;
            d.text(kBufferName, x + 40, y, Format("%d", id).c_str());
            // One second is 100 pixels: 0.25 s into the buffer puts the marker 25 pixels in. Only
            // the first row drawn has it, repeated in each of its boxes.
            if (first) d.rect(kPlayMarker, x + float(100.0 * s.seconds), y, 1, L);
        }
        first = false;
        y += L;
    }
}

void AudioInterface_DrawSyncDebug(const AudioDebugDraw& d) {
    if (AudioInterface_IsOff()) return;
    const float L = d.lineHeight;
    AudioSyncDebugInfo info;
    // A nonzero result means there is no group to detail, so only the group count is shown.
    if (Audio_GetSyncGroupDebugInfo(&info) != 0) {
        d.textOutlined(kOutline, kWhite, 10, 100, Format("Audio Sync Count %d", info.groups).c_str());
        return;
    }
    d.textOutlined(kOutline, kWhite, 10, 100,
                   Format("Audio Sync Count %d Debug %d, %d channels, %d fails", info.groups, info.index,
                          int(info.tracks.size()), info.failures)
                       .c_str());
    const float boxes = 100 + 2 * L;
    for (int b = 0; b < info.queued; b++) {
        d.rect(kWhite, 10 + float(b) * 105, boxes, 100, L);
        // Only the first queued buffer carries the marker; a fraction of 0.5 puts it at x = 60.
        if (b == 0) d.rect(kSyncMarker, 10 + 100 * info.fraction, boxes, 1, L);
    }
    // Drawn after the boxes, on the same line, so that the text lies on top of them.
    d.textOutlined(kOutline, kWhite, 10, boxes, Format("%d buffers queued", info.queued).c_str());
    float y = 100 + 4 * L;
    for (const AudioSyncTrackInfo& t : info.tracks) {
        uint32_t c = 0xff00ffffu;  // initial
        // The group's state decides the colour for all tracks; muting shows only in state 1.
        if (info.state == 3) c = 0xffff00ffu;
        else if (info.state == 2) c = 0xffff0000u;
        else if (info.state == 1) c = t.muted ? 0xff00ff00u : 0xff0000ffu;
        d.textOutlined(kOutline, c, 10, y,
                       Format("Channel %d : %s : %lld bytes %d channels %d hz synclen %lld (%lld)", t.number,
                              t.file.c_str(), (long long)t.length, t.channels, t.rate, (long long)t.startLength,
                              (long long)info.position)
                           .c_str());
        y += L;
    }
}
