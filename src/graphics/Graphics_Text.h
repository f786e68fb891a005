// The text engine behind the script text calls and sequence text tracks: the
// current font and alignments, UTF-8 text cut into lines (line breaks and
// word wrap), measuring, alignment, and each line handed to the font's line
// drawing inside the SDF shader passes. Fonts live in the sprite area, which
// installs the operations below (TextFontOps). Main thread only.
#pragma once
#include <cstdint>
#include <vector>

class CFontKN;
struct FontEffectParams;

// What the text engine needs of fonts; filled by the font module.
struct TextFontOps {
    CFontKN* (*fontAt)(int index) = nullptr;          // null when the index names no font
    CFontKN* (*createDefault)(bool newFormat) = nullptr;
    void (*destroy)(CFontKN* font) = nullptr;
    int (*charAdvance)(CFontKN* font, uint32_t cp) = nullptr;
    int (*textWidth)(CFontKN* font, const uint32_t* text, float spacing) = nullptr;
    float (*textWidthCount)(CFontKN* font, const uint32_t* text, int count, float spacing) = nullptr;
    int (*textHeight)(CFontKN* font) = nullptr;
    int (*lineHeight)(CFontKN* font) = nullptr;
    void (*scale)(CFontKN* font, float* sx, float* sy) = nullptr;
    void (*draw)(CFontKN* font, const uint32_t* text, uint32_t colour, float x, float y, float alpha) = nullptr;
    void (*drawText)(CFontKN* font, const uint32_t* text, uint32_t colour, float x, float y, float alpha,
                     float letterSpacing, float wordGap) = nullptr;
    void (*drawTransformed)(CFontKN* font, const uint32_t* text, uint32_t colour, float x, float y, float sx,
                            float sy, float angle, float alpha) = nullptr;
    void (*drawColour)(CFontKN* font, const uint32_t* text, const uint32_t colours[4], float x, float y,
                       float alpha) = nullptr;
    void (*drawTransformedColour)(CFontKN* font, const uint32_t* text, const uint32_t colours[4], float x, float y,
                                  float sx, float sy, float angle, float alpha) = nullptr;
    bool (*sdfEnabled)(CFontKN* font) = nullptr;
    bool (*needsShadowPass)(CFontKN* font, const FontEffectParams* params) = nullptr;
    void (*beginSDF)(CFontKN* font, bool shadow, const FontEffectParams* params) = nullptr;
    void (*endSDF)() = nullptr;
    // The drop-shadow offset of the given parameters, else the font's own.
    void (*shadowOffset)(CFontKN* font, const FontEffectParams* params, float* x, float* y) = nullptr;
};
void GR_Text_SetFontOps(const TextFontOps& ops);

// One line of a line list: its code points start at `start` in the list's
// buffer and end at a 0 there.
struct TextLine {
    uint32_t start = 0;
    float x = 0, y = 0;       // offsets (sequence layout)
    float wordGap = 0;        // extra advance after each space when justified
    float width = 0;
    bool paragraphEnd = false;
    int32_t words = 0;
};
struct TextLineList {
    std::vector<uint32_t> buffer;
    std::vector<TextLine> lines;
    const uint32_t* Text(const TextLine& l) const { return buffer.data() + l.start; }
    void Clear() {
        buffer.clear();
        lines.clear();
    }
};

bool GR_Text_SetFont(int index);
int GR_Text_GetFont();
void GR_Text_SetHAlign(int a);
void GR_Text_SetVAlign(int a);
int GR_Text_GetHAlign();
int GR_Text_GetVAlign();
// The font the next call uses: the current one, else the default font.
CFontKN* GR_Text_SelectFont();
CFontKN* GR_Text_ActiveFont();

// Cuts text into lines: wrap < 0 (or 10000000) never wraps.
void GR_Text_SplitLines(const char* text, int wrap, TextLineList* list);
int GR_Text_StringWidth(const char* text, int sep, int wrap);
int GR_Text_StringHeight(const char* text, int sep, int wrap);
// Colours 0xBBGGRR; colours[4] top-left, top-right, bottom-right, bottom-left;
// angles in degrees.
void GR_Text_Draw(const char* text, int sep, int wrap, float x, float y);
void GR_Text_DrawTransformed(const char* text, int sep, int wrap, float x, float y, float xscale, float yscale,
                             float angle);
void GR_Text_DrawColour(const char* text, int sep, int wrap, const uint32_t colours[4], float x, float y,
                        float alpha);
void GR_Text_DrawTransformedColour(const char* text, int sep, int wrap, const uint32_t colours[4], float x, float y,
                                   float xscale, float yscale, float angle, float alpha);
// Sequence text: alignment bits 0-7 horizontal (0 left, 1 centre, 2 right,
// 3 justify), bits 8-15 vertical (0 top, 1 middle, 2 bottom).
void GR_Text_LayoutBox(const char* text, TextLineList* list, float boxWidth, float boxHeight, int alignment,
                       bool wrap, float letterSpacing, float lineSpacing, float paragraphSpacing, float* outWidth,
                       float* outHeight);
void GR_Text_DrawLines(const TextLineList& list, const FontEffectParams* params, float x, float y,
                       float letterSpacing);
void GR_Text_Reset();
void GR_Text_Shutdown();
