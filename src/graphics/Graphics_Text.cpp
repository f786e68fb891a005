// The text engine: font selection, line splitting and wrapping, measuring,
// alignment and the passes (drop shadow, then the text) around each font's
// line drawing.
#include "graphics/Graphics_Text.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/UTF8.h"
#include "graphics/Graphics_Draw.h"
#include "game/Option_Main.h"
#include "game/Runner_Form.h"
#include "vm/VM_Error.h"

namespace {

// Turns UTF-8 strings into zero-terminated lines of code points and hands them to the installed
// font callbacks to measure or draw. A string call first selects a font into the shared state and
// then splits the text, because the splitter measures with that active font. The lines are indexes
// into one buffer that the splitter cuts by writing zeros, so they own no storage. Plain and
// transformed drawing lay lines out differently but share one loop for the shadow and text passes.
// Box layout stores positions in the lines instead, for a later draw call to use.
struct TextState {
    TextFontOps ops;
    int font = -1;
    // Set by GR_Text_SelectFont and read by GR_Text_SplitLines and GR_Text_DrawLines, so it must
    // follow the font choice before text is split.
    CFontKN* active = nullptr;
    // Owned here: made on first need by DefaultFont and destroyed in GR_Text_Shutdown.
    CFontKN* defaultFont = nullptr;
    int halign = 0, valign = 0;
};
TextState s_text;

constexpr float kDegToRad = 3.14159265358979f / 180.0f;

// The terminating 0 counts as whitespace. The no-break spaces 0xA0, 0x2007 and 0x202F are absent,
// so a scan for the end of a word runs through them.
bool IsWhitespace(uint32_t c) {
    return c == 0 || (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0x1680 || c == 0x180E ||
           (c >= 0x2000 && c <= 0x2006) || (c >= 0x2008 && c <= 0x200D) || c == 0x2028 || c == 0x2029 ||
           c == 0x205F || c == 0x3000;
}

bool IsNewline(uint32_t c) { return c == 10 || c == 13; }

// A null text leaves the buffer empty while an empty string leaves a lone 0; callers treat a size
// of 1 or less as nothing to lay out.
void Decode(const char* text, std::vector<uint32_t>* out) {
    out->clear();
    if (!text) return;
    const char* p = text;
    while (*p) out->push_back(UTF8_DecodeChar(&p));
    out->push_back(0);
}

// A failed creation leaves the pointer null, so the next call tries again.
CFontKN* DefaultFont() {
    if (!s_text.defaultFont && s_text.ops.createDefault)
        s_text.defaultFont = s_text.ops.createDefault(g_GameForm.version2);
    return s_text.defaultFont;
}

uint32_t DrawColour() { return g_DrawColour & 0xFFFFFF; }

// Answers 0 without a font or without the callback, so measuring works before the font module has
// installed its operations.
int TextHeight(CFontKN* f) { return f && s_text.ops.textHeight ? s_text.ops.textHeight(f) : 0; }
int TextWidth(CFontKN* f, const uint32_t* t, float spacing) {
    return f && s_text.ops.textWidth ? s_text.ops.textWidth(f, t, spacing) : 0;
}

// Runs the shadow pass (when the font asks for one) and the normal pass; body
// gets the pass's block offset and whether it is the shadow pass.
template <class Body>
void Passes(CFontKN* f, const FontEffectParams* params, Body body) {
    const TextFontOps& o = s_text.ops;
    const bool sdf = o.sdfEnabled && o.sdfEnabled(f);
    const bool shadow = o.needsShadowPass && o.needsShadowPass(f, params);
    // Pass 0 is the shadow and pass 1 the text, so the text lands on top; without a shadow the
    // loop starts at 1 and the offset stays 0.
    for (int pass = shadow ? 0 : 1; pass < 2; ++pass) {
        if (sdf && o.beginSDF) o.beginSDF(f, pass == 0, params);
        float dx = 0, dy = 0;
        if (pass == 0 && o.shadowOffset) o.shadowOffset(f, params, &dx, &dy);
        body(dx, dy);
        if (sdf && o.endSDF) o.endSDF();
    }
}

// The untransformed forms: line i's top at y + i x s, each line moved left
// by its width (halved for centre) in both passes.
template <class DrawLine>
void DrawAligned(CFontKN* f, const TextLineList& list, float x, float y, int s, DrawLine drawLine) {
    Passes(f, nullptr, [&](float dx, float dy) {
        for (size_t i = 0; i < list.lines.size(); ++i) {
            const uint32_t* t = list.Text(list.lines[i]);
            // An empty line draws nothing but still uses its index: with s = 20, a line after one
            // blank line sits 40 below the first.
            if (!*t) continue;
            float lx = x + dx;
            // Integer halving keeps centred text on whole-pixel steps: a width of 7 moves the line
            // left by 3, not 3.5.
            if (s_text.halign == 1) lx -= float(TextWidth(f, t, 0) / 2);
            else if (s_text.halign == 2) lx -= float(TextWidth(f, t, 0));
            drawLine(t, lx, y + dy + float(int(i) * s));
        }
    });
}

}  // namespace

void GR_Text_SetFontOps(const TextFontOps& ops) { s_text.ops = ops; }

bool GR_Text_SetFont(int index) {
    if (s_text.ops.fontAt && s_text.ops.fontAt(index)) {
        s_text.font = index;
        return true;
    }
    // An index that names no font drops back to -1, and the default font is made now rather than
    // at the first draw.
    DefaultFont();
    s_text.font = -1;
    return false;
}

int GR_Text_GetFont() { return s_text.font; }
// A value other than 1 (centre) or 2 (right) is stored as 0, so the drawing code has just three
// cases to handle.
void GR_Text_SetHAlign(int a) { s_text.halign = (a == 1 || a == 2) ? a : 0; }
void GR_Text_SetVAlign(int a) { s_text.valign = (a == 1 || a == 2) ? a : 0; }
int GR_Text_GetHAlign() { return s_text.halign; }
int GR_Text_GetVAlign() { return s_text.valign; }

CFontKN* GR_Text_SelectFont() {
    CFontKN* f = s_text.ops.fontAt ? s_text.ops.fontAt(s_text.font) : nullptr;
    s_text.active = f ? f : DefaultFont();
    return s_text.active;
}

CFontKN* GR_Text_ActiveFont() { return s_text.active; }

void GR_Text_SplitLines(const char* text, int wrap, TextLineList* list) {
    // Each line is cut in place by a 0 at its end. Wrapped lines are filled until the advances
    // reach the width, then moved to a word boundary. With advances of 10 and wrap 80, "hello
    // world" stops at the 'r' after 8 characters, goes back to the space at index 5, and gives
    // "hello" and "world".
    list->Clear();
    Decode(text, &list->buffer);
    if (list->buffer.size() <= 1) return;
    uint32_t* cp = list->buffer.data();
    // n leaves out the terminator, so cp[n] is still a valid cell to read or to write a 0 into.
    const size_t n = list->buffer.size() - 1;
    const bool wrapping = wrap >= 0 && wrap != 10000000;
    CFontKN* f = s_text.active;
    auto advance = [&](uint32_t c) { return f && s_text.ops.charAdvance ? s_text.ops.charAdvance(f, c) : 0; };
    size_t pos = 0;
    uint32_t lastNewline = 0;
    while (pos < n) {
        // CR LF and LF CR are one break.
        if (lastNewline && IsNewline(cp[pos]) && cp[pos] != lastNewline) {
            // Clearing the mark makes the next newline count again: CR LF CR LF is two breaks, and
            // LF LF is also two because its characters are equal.
            lastNewline = 0;
            if (++pos >= n) break;
            continue;
        }
        const size_t start = pos;
        if (!wrapping) {
            size_t e = start;
            while (e < n && !IsNewline(cp[e])) ++e;
            lastNewline = e < n ? cp[e] : 0;
            // At the end of the text this rewrites the terminator. A newline that ends the text
            // adds no empty line after it, since pos then reaches n.
            cp[e] = 0;
            list->lines.push_back(TextLine{uint32_t(start)});
            pos = e + 1;
            continue;
        }
        // Leading spaces count towards the width. Both loops test the sum before adding, so the
        // last character may overshoot.
        long sum = 0;
        size_t i = start;
        while (i < n && cp[i] == 32 && sum < wrap) sum += advance(cp[i++]);
        while (i < n && sum < wrap && !IsNewline(cp[i])) sum += advance(cp[i++]);
        // Takes back the one character that overshot: with advances of 10 and wrap 25, three
        // characters sum to 30 and two are kept. A sum equal to wrap fits.
        if (sum > wrap && i > start) --i;
        const size_t stop = i;
        if (stop < n && IsNewline(cp[stop])) {
            lastNewline = cp[stop];
            cp[stop] = 0;
            list->lines.push_back(TextLine{uint32_t(start)});
            pos = stop + 1;
            continue;
        }
        lastNewline = 0;
        // Not even one character fits, so going on would never advance pos. The lines cut so far
        // are kept and the rest of the text is dropped.
        if (stop == start) {
            char* stack = VM_GetCallStackText();
            g_pConsole->Output("string \"%s\" with width %d - unable to fit\ncallstack - %s\n", text, wrap,
                               stack ? stack : "");
            KN_FREE(stack);
            break;
        }
        size_t b = stop;
        // The stop fell inside a word, so the break moves back to the last space after the line's
        // first character.
        if (stop < n && !IsWhitespace(cp[stop])) {
            b = stop;
            bool found = false;
            for (size_t k = stop - 1; k > start; --k)
                if (cp[k] == 32) {
                    b = k;
                    found = true;
                    break;
                }
            if (!found) {
                // With no earlier space the word is kept whole: the break moves forward to its end
                // and the line is wider than wrap.
                b = stop;
                while (b < n && !IsWhitespace(cp[b])) ++b;
            }
        }
        // Trailing whitespace is trimmed so that it does not shift centred or right-aligned lines.
        // The loop stops at start, so a line of spaces becomes an empty line.
        size_t e = b;
        while (e > start && IsWhitespace(cp[e - 1])) --e;
        cp[e] = 0;
        if (b < n) cp[b] = 0;
        list->lines.push_back(TextLine{uint32_t(start)});
        pos = b + 1;
    }
}

int GR_Text_StringWidth(const char* text, int, int wrap) {
    // Selecting comes before splitting because the split measures with the active font. The line
    // separation is ignored, as it cannot change a width.
    CFontKN* f = GR_Text_SelectFont();
    TextLineList list;
    GR_Text_SplitLines(text, wrap, &list);
    int w = 0;
    for (const TextLine& l : list.lines) {
        const int lw = TextWidth(f, list.Text(l), 0);
        if (lw > w) w = lw;
    }
    return w;
}

int GR_Text_StringHeight(const char* text, int sep, int wrap) {
    CFontKN* f = GR_Text_SelectFont();
    TextLineList list;
    GR_Text_SplitLines(text, wrap, &list);
    if (list.lines.empty()) return 0;
    const int h = TextHeight(f);
    // A negative separation means the font's text height. The last line adds its own height
    // instead of a separation: 3 lines of height 20 with sep 30 give 30 * 2 + 20 = 80.
    if (sep < 0) sep = h;
    return sep * int(list.lines.size() - 1) + h;
}

void GR_Text_Draw(const char* text, int sep, int wrap, float x, float y) {
    CFontKN* f = GR_Text_SelectFont();
    if (!f || !text) return;
    TextLineList list;
    GR_Text_SplitLines(text, wrap, &list);
    const int lines = int(list.lines.size());
    if (lines == 0) return;
    const int h = TextHeight(f);
    const int s = sep < 0 ? h : sep;
    // Both alignments work on the height GR_Text_StringHeight reports. Middle halves its two parts
    // separately in integers: h = 21, s = 30 and 2 lines move y by -10 - 15 = -25.
    if (s_text.valign == 1) y += float(-(h / 2) - ((lines - 1) * s) / 2);
    else if (s_text.valign == 2) y += float(-h - (lines - 1) * s);
    const uint32_t colour = DrawColour();
    const float alpha = GR_GetAlpha();
    // The draw callbacks are called without a null test, so operations that supply fonts must
    // supply these too.
    DrawAligned(f, list, x, y, s, [&](const uint32_t* t, float lx, float ly) {
        s_text.ops.draw(f, t, colour, lx, ly, alpha);
    });
}

namespace {

// The transformed forms share their layout: the block starts at (x, y), each
// line steps along the rotated y axis and moves back along the rotated x axis
// for its alignment.
template <class DrawLine>
void DrawTransformedLines(CFontKN* f, const char* text, int sep, int wrap, float x, float y, float xscale,
                          float yscale, float angle, DrawLine drawLine) {
    // At angle 0 lines run along +x and step along +y. A positive angle turns the text axis to
    // (cs, -sn) and the line axis to (sn, cs), so at 90 degrees the second line lies at larger x,
    // not larger y.
    TextLineList list;
    GR_Text_SplitLines(text, wrap, &list);
    const int lines = int(list.lines.size());
    if (lines == 0) return;
    const int h = TextHeight(f);
    const float s = float(sep < 0 ? h : sep);
    const float a = angle * kDegToRad, cs = std::cos(a), sn = std::sin(a);
    const float step = s * yscale;
    // The block counts as lines * step, a full step for the last line too: 3 lines with s = 20 and
    // yscale 2 have a step of 40, so middle moves back 60 along the line axis.
    float back = 0;
    if (s_text.valign == 1) back = float(lines) * step / 2;
    else if (s_text.valign == 2) back = float(lines) * step;
    x -= back * sn;
    y -= back * cs;
    // The font's own scale goes into the scale handed to the line drawing; the layout positions
    // use xscale and yscale alone.
    float fsx = 1, fsy = 1;
    if (s_text.ops.scale) s_text.ops.scale(f, &fsx, &fsy);
    Passes(f, nullptr, [&](float dx, float dy) {
        // The shadow offset is scaled and rotated with the text.
        const float ox = dx * xscale, oy = dy * yscale;
        const float bx = x + ox * cs + oy * sn, by = y - ox * sn + oy * cs;
        for (int i = 0; i < lines; ++i) {
            const uint32_t* t = list.Text(list.lines[size_t(i)]);
            if (!*t) continue;
            // Alignment is measured in scaled units along the text axis and halved as a float:
            // width 7 at xscale 1 moves back 3.5.
            float along = 0;
            if (s_text.halign == 1) along = float(TextWidth(f, t, 0)) * xscale / 2;
            else if (s_text.halign == 2) along = float(TextWidth(f, t, 0)) * xscale;
            const float down = float(i) * step;
            const float lx = bx - along * cs + down * sn, ly = by + along * sn + down * cs;
            drawLine(t, lx, ly, xscale * fsx, yscale * fsy);
        }
    });
}

}  // namespace

void GR_Text_DrawTransformed(const char* text, int sep, int wrap, float x, float y, float xscale, float yscale,
                             float angle) {
    CFontKN* f = GR_Text_SelectFont();
    if (!f || !text) return;
    const uint32_t colour = DrawColour();
    const float alpha = GR_GetAlpha();
    DrawTransformedLines(f, text, sep, wrap, x, y, xscale, yscale, angle,
                         [&](const uint32_t* t, float lx, float ly, float sx, float sy) {
                             s_text.ops.drawTransformed(f, t, colour, lx, ly, sx, sy, angle, alpha);
                         });
}

void GR_Text_DrawColour(const char* text, int sep, int wrap, const uint32_t colours[4], float x, float y,
                        float alpha) {
    CFontKN* f = GR_Text_SelectFont();
    if (!f || !text) return;
    TextLineList list;
    GR_Text_SplitLines(text, wrap, &list);
    const int lines = int(list.lines.size());
    if (lines == 0) return;
    const int h = TextHeight(f);
    const int s = sep < 0 ? h : sep;
    // The block is taken as lines * s here: two lines with s = 30 move up 30 for middle and 60 for
    // bottom.
    if (s_text.valign == 1) y += float(-(lines * s) / 2);
    else if (s_text.valign == 2) y += float(-(lines * s));
    DrawAligned(f, list, x, y, s, [&](const uint32_t* t, float lx, float ly) {
        s_text.ops.drawColour(f, t, colours, lx, ly, alpha);
    });
}

void GR_Text_DrawTransformedColour(const char* text, int sep, int wrap, const uint32_t colours[4], float x, float y,
                                   float xscale, float yscale, float angle, float alpha) {
    CFontKN* f = GR_Text_SelectFont();
    if (!f || !text) return;
    DrawTransformedLines(f, text, sep, wrap, x, y, xscale, yscale, angle,
                         [&](const uint32_t* t, float lx, float ly, float sx, float sy) {
                             s_text.ops.drawTransformedColour(f, t, colours, lx, ly, sx, sy, angle, alpha);
                         });
}

void GR_Text_LayoutBox(const char* text, TextLineList* list, float boxWidth, float boxHeight, int alignment,
                       bool wrap, float letterSpacing, float lineSpacing, float paragraphSpacing, float* outWidth,
                       float* outHeight) {
    // Works in three steps: cut the text into paragraphs, place lines top down with y as the
    // running top, then shift them for alignment once the total height and widest line are known.
    // No font or no text leaves an empty list and zero sizes.
    CFontKN* f = GR_Text_SelectFont();
    list->Clear();
    Decode(text, &list->buffer);
    float y = 0, widest = 0;
    if (outWidth) *outWidth = 0;
    if (outHeight) *outHeight = 0;
    if (!f || list->buffer.size() <= 1) return;
    uint32_t* cp = list->buffer.data();
    const size_t n = list->buffer.size() - 1;
    // Paragraphs: [start, end) ranges, newline pairs are one break.
    std::vector<std::pair<size_t, size_t>> paragraphs;
    for (size_t pos = 0; pos < n;) {
        size_t e = pos;
        while (e < n && !IsNewline(cp[e])) ++e;
        paragraphs.emplace_back(pos, e);
        if (e < n) {
            const uint32_t c = cp[e];
            cp[e] = 0;
            if (e + 1 < n && IsNewline(cp[e + 1]) && cp[e + 1] != c) cp[++e] = 0;
        }
        pos = e + 1;
    }
    const float lh = float(s_text.ops.lineHeight(f));
    const float space = float(s_text.ops.charAdvance(f, 32)) + letterSpacing;
    for (size_t pi = 0; pi < paragraphs.size(); ++pi) {
        const size_t ps = paragraphs[pi].first, pe = paragraphs[pi].second;
        const bool lastParagraph = pi + 1 == paragraphs.size();
        if (!wrap) {
            // Without wrapping a newline is a plain line break. The paragraph spacing is added
            // once, after the last line, so that the subtraction in total cancels it.
            TextLine l{uint32_t(ps)};
            l.y = y;
            l.width = float(s_text.ops.textWidth(f, cp + ps, letterSpacing));
            l.paragraphEnd = lastParagraph;
            widest = std::max(widest, l.width);
            list->lines.push_back(l);
            y += lh + lineSpacing;
            if (lastParagraph) y += paragraphSpacing;
            continue;
        }
        size_t k = ps;
        while (k < pe && cp[k] == 32) ++k;
        // A paragraph that is empty or all spaces takes up height but adds no line to the list.
        if (k >= pe) {
            y += lh + lineSpacing + paragraphSpacing;
            continue;
        }
        // Words are compacted in place: one space between words of a line.
        size_t write = ps;
        // write never passes k: each gap between words had at least one space in the source and
        // needs one cell here, either a space or a line's terminating 0.
        TextLine line{uint32_t(ps)};
        float lineWidth = 0;
        int words = 0;
        // Closes the line at write, then starts the next one in the cell after the 0. The width is
        // the sum gathered word by word, not a new measurement.
        auto endLine = [&](bool paragraphEnd) {
            cp[write] = 0;
            line.y = y;
            line.width = lineWidth;
            line.words = words;
            line.paragraphEnd = paragraphEnd;
            widest = std::max(widest, lineWidth);
            list->lines.push_back(line);
            y += lh + lineSpacing;
            ++write;
            line = TextLine{uint32_t(write)};
            lineWidth = 0;
            words = 0;
        };
        while (k < pe) {
            size_t we = k;
            while (we < pe && cp[we] != 32) ++we;
            const int len = int(we - k);
            const float ww = s_text.ops.textWidthCount(f, cp + k, len, letterSpacing);
            if (words > 0 && lineWidth + ww > boxWidth) endLine(false);
            if (words > 0) {
                cp[write++] = 32;
                lineWidth += space;
            }
            // The source and target can overlap once extra spaces have been dropped, hence
            // memmove.
            std::memmove(cp + write, cp + k, size_t(len) * sizeof(uint32_t));
            write += size_t(len);
            lineWidth += ww;
            ++words;
            if (words == 1 && ww > boxWidth) {
                // A word wider than the box stands alone.
                k = we;
                while (k < pe && cp[k] == 32) ++k;
                // After the paragraph's last word the line is left open for endLine(true) below;
                // closing it here would add an empty line.
                if (k < pe) endLine(false);
                continue;
            }
            k = we;
            while (k < pe && cp[k] == 32) ++k;
        }
        endLine(true);
        y += paragraphSpacing;
    }
    // Takes off the spacing added after the last line. Two one-line paragraphs with line height
    // 20, line spacing 4 and paragraph spacing 10 reach y = 68, giving 54.
    const float total = y - lineSpacing - paragraphSpacing;
    if (wrap) {
        const int v = (alignment >> 8) & 0xFF;
        // When the text is taller than the box the shift is negative, so middle overflows evenly
        // at top and bottom, and bottom overflows at the top.
        const float d = v == 1 ? (boxHeight - total) * 0.5f : v == 2 ? boxHeight - total : 0.0f;
        if (d != 0)
            for (TextLine& l : list->lines) l.y += d;
    }
    const int hAlign = alignment & 0xFF;
    // Unwrapped text has no box to align in, so the widest line stands in for it.
    const float B = wrap ? boxWidth : widest;
    for (TextLine& l : list->lines) {
        // Justify spreads the spare width over the gaps: a 170 wide line of 4 words in a box of
        // 200 gets 10 more per gap. Paragraph ends keep their natural width, and the word count
        // test avoids dividing by zero.
        if (hAlign == 1) l.x = (B - l.width) * 0.5f;
        else if (hAlign == 2) l.x = B - l.width;
        else if (hAlign == 3 && !l.paragraphEnd && l.words > 1) l.wordGap = (B - l.width) / float(l.words - 1);
    }
    if (outWidth) *outWidth = widest;
    if (outHeight) *outHeight = total;
}

void GR_Text_DrawLines(const TextLineList& list, const FontEffectParams* params, float x, float y,
                       float letterSpacing) {
    // Prefers the font the layout measured with. Selecting another font between layout and this
    // call would draw the stored positions with different glyph widths.
    CFontKN* f = s_text.active ? s_text.active : GR_Text_SelectFont();
    if (!f) return;
    const uint32_t colour = DrawColour();
    const float alpha = GR_GetAlpha();
    Passes(f, params, [&](float dx, float dy) {
        for (const TextLine& l : list.lines) {
            const uint32_t* t = list.Text(l);
            if (!*t) continue;
            s_text.ops.drawText(f, t, colour, x + dx + l.x, y + dy + l.y, alpha, letterSpacing, l.wordGap);
        }
    });
}

void GR_Text_Reset() {
    // Restores the script-visible defaults and leaves the active and default font pointers alone.
    s_text.font = -1;
    s_text.halign = s_text.valign = 0;
    GR_SetColour(g_GameOptions.drawColour & 0xFFFFFF);
    GR_SetAlpha(1);
}

void GR_Text_Shutdown() {
    // Both pointers are cleared after the destroy, as active may be the default font; a later draw
    // can then create a new one.
    if (s_text.defaultFont && s_text.ops.destroy) s_text.ops.destroy(s_text.defaultFont);
    s_text.defaultFont = nullptr;
    s_text.active = nullptr;
    GR_Text_Reset();
}
