// Sprites and backgrounds for the game-file writer: frames from PNG files
// packed onto texture pages ("TPAG", "TXTR"), sprite records with origins,
// boxes and collision masks ("SPRT"), and backgrounds with optional tile-set
// geometry ("BGND").
//
// Manifest directives (taken out of the manifest before the rest is read):
//   sprite NAME               until "end":
//       frame FILE            a PNG frame (several in order; one size)
//       origin X Y
//       bbox auto | full | manual L T R B
//       collision box | precise | rotated | skeleton
//       masks separate | shared
//       speed N [fps | frames]
//       vector FILE [VERSION] a vector sprite: its vector text
//                             (GameWriter_Vector.h); frames are optional
//                             and become the record's frame entries
//                             (format VERSION, default the block's)
//       skeleton JSON ATLAS   a skeleton sprite: the two text files
//                             (docs/skeleton-format.md); its frames are the
//                             atlas page images in page order
//   end
//   background NAME FILE [tiles W H HSEP VSEP COLUMNS COUNT [frames N V...]
//                         [collision SPRITE] [framelength MICROSECONDS] [group G]]
//                             tile sets: N frames per tile with COUNT x N
//                             frame-table entries (default: one frame, tile
//                             t shows image tile t), the sprite whose masks
//                             the tiles collide with, the animation's frame
//                             length, the texture group whose tile-set list
//                             names it (its pages stay where they are)
//   pagesize N                side of a texture page (default 1024)
//   zqs NAME FILE             a vector sprite file NAME written beside the
//                             game from the vector text FILE
//   texgroup NAME [dynamic] [dir D] [suffix S]   a texture group ("TGIN");
//                             a sprite joins it with "group NAME" in its
//                             block. Its frames get pages of their own; a
//                             dynamic group's pages are written beside the
//                             game as [D/]NAME_i S (suffix default ".png")
//   embedded NAME SPRITE      a named embedded image ("EMBI") on the
//                             sprite's first frame ("fallbacktexture" in
//                             the name makes it the missing-page stand-in)
//   font NAME                 until "end" (a "FONT" chunk record):
//       page FILE             a PNG holding the glyph rectangles, or
//       ttf FILE SIZE         a TrueType file rasterised at SIZE points
//       glyph CP X Y W H SHIFT OFFSET [OTHER AMOUNT]...   (page fonts)
//       face TEXT             face name (default: the file's or NAME)
//       size N, bold, italic, range FIRST LAST, scale SX SY,
//       ascender OFFSET ASCENDER, sdf SPREAD, lineheight N,
//       charset N, antialias N,
//       group G               the texture group whose font list names it
//   end
// Font records use the older layout when the game's bytecode version is 16
// or lower.
// The chunks are appended after everything else, so their records can name
// absolute offsets.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kngw {

struct SpriteDef {
    std::string name;
    std::vector<std::string> frames;  // PNG paths
    int32_t originX = 0, originY = 0;
    int32_t bboxMode = 0;             // 0 automatic, 1 full, 2 manual
    int32_t bbox[4] = {0, 0, 0, 0};   // manual: left, top, right, bottom
    int32_t collisionKind = 1;        // 0 box, 1 precise, 2 rotated
    bool separateMasks = true;
    float speed = 30.0f;
    std::string group;                // texture group name; empty: none
    int32_t speedType = 0;            // 0 frames per second, 1 per game frame
    std::string skeletonJson, skeletonAtlas;  // file paths; empty: a bitmap sprite
    std::string vectorText;                   // vector text path; empty: not a vector sprite
    int32_t vectorFormat = -1;                // record format word; -1: the block's version
};

struct BackgroundDef {
    std::string name;
    std::string path;
    bool tileSet = false;
    int32_t tileWidth = 0, tileHeight = 0, hsep = 0, vsep = 0, columns = 0, tileCount = 0;
    int32_t framesPerTile = 1;
    std::vector<uint32_t> frameTable;  // empty: tile t shows t
    std::string collisionSprite;       // empty: none
    int64_t frameLength = 0;
    std::string group;                 // texture group listing the tile set (empty: none)
};

struct FontGlyphDef {
    int32_t ch = 0, x = 0, y = 0, w = 0, h = 0, shift = 0, offset = 0;
    std::vector<std::pair<int32_t, int32_t>> kerning;  // (previous character, amount)
};

struct FontDef {
    std::string name, face;
    std::string page;          // PNG with the glyphs
    std::string ttf;           // or a TrueType file rasterised at ttfSize
    std::string group;         // texture group listing the font (empty: none)
    float ttfSize = 12;
    float size = 12;
    bool bold = false, italic = false;
    int32_t first = 32, last = 127;
    float scaleX = 1, scaleY = 1;
    int32_t ascenderOffset = 0, ascender = 0, sdfSpread = 0, lineHeight = 0;
    int32_t charset = 0, antialias = -1;  // -1: not stored
    std::vector<FontGlyphDef> glyphs;
};

struct TexGroupDef {
    std::string name, directory, suffix = ".png";
    bool dynamic = false;
};
// A page of a dynamic texture group, to be written beside the game.
struct PageFile {
    std::string name;  // relative to the game's folder
    std::vector<uint8_t> bytes;
};

struct GraphicsProject {
    std::vector<TexGroupDef> groups;
    std::vector<std::pair<std::string, std::string>> embedded;  // name, sprite
    std::vector<SpriteDef> sprites;
    std::vector<BackgroundDef> backgrounds;
    std::vector<FontDef> fonts;
    std::vector<std::pair<std::string, std::string>> zqsFiles;  // name beside the game, vector text
    int32_t pageSize = 1024;
    bool Empty() const {
        return sprites.empty() && backgrounds.empty() && fonts.empty() && groups.empty() && zqsFiles.empty();
    }
};

// Reads the sprite and background directives; every other line goes to
// *rest unchanged (line numbers kept) for ParseManifest.
bool ParseGraphicsManifest(const std::string& text, const std::string& baseDir, GraphicsProject* out,
                           std::string* rest, std::string* error);
// Appends the page, sprite and background chunks to a finished game image.
// Pages of dynamic texture groups go to *pageFiles (an error without it).
bool AppendGraphicsChunks(const GraphicsProject& project, std::vector<uint8_t>* image, std::string* error,
                          std::vector<PageFile>* pageFiles = nullptr);
// Writes the page files into the game's folder (sub-folders made).
bool WritePageFiles(const std::vector<PageFile>& files, const std::string& dir, std::string* error);
// BuildProject with sprites and backgrounds.
bool BuildProjectWithGraphics(const std::string& manifestPath, const std::string& outPath, std::string* error);

}  // namespace kngw
