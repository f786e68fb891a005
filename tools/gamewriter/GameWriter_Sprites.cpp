// Sprites, backgrounds and texture pages for the game-file writer.
#include "GameWriter_Sprites.h"
#include "GameWriter_Vector.h"
#include "GameWriter_Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

#include "FontRaster.h"
#include "GameWriter.h"
#include "graphics/Graphics_Bitmap32.h"
#include "core/ImageDecode.h"

namespace kngw {
namespace {

// A whole text file (empty when it cannot be read).
std::string ReadTextFile(const std::string& path) {
    // Binary mode keeps the bytes as they are, so the sizes stored for skeleton texts match the
    // files. A missing file gives an empty string without an error, and callers that need to tell
    // the two apart use ReadFile.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Int(const std::string& s, int32_t* v) { return ParseInt32(s, v); }
// Reports a failed read through its result, where ReadTextFile just returns an empty text.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out) { return ReadFileBytes(path, out); }

// RGBA pixels, rows from the top.
struct Picture {
    // px holds w * h * 4 bytes, four per pixel, with no padding between rows. The page copy and
    // Alpha both depend on that layout.
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    // Alpha is the fourth byte of a pixel. In a picture 10 wide, (3, 2) is pixel 23, so its alpha
    // sits at 23 * 4 + 3 = 95. There is no range check: x and y must lie inside the picture.
    uint8_t Alpha(int x, int y) const { return px[(size_t(y) * size_t(w) + size_t(x)) * 4 + 3]; }
};

// Decodes an image file into out, which is filled in after the last check, so a failed load leaves
// it unchanged.
bool LoadPicture(const std::string& path, Picture* out, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, &bytes)) return Fail(error, "cannot read image " + path);
    int w = 0, h = 0;
    uint8_t* px = Image_Decode(bytes.data(), uint32_t(bytes.size()), &w, &h);
    if (!px) return Fail(error, "cannot decode image " + path);
    // The limit keeps a width or height inside a signed 16-bit value, since the TPAG entries store
    // sizes with I16.
    if (w <= 0 || h <= 0 || w > 0x7fff || h > 0x7fff) {
        // The decoder's buffer belongs to this function once Image_Decode succeeds, so it is
        // released on this early exit as well as after the copy below.
        Image_FreePixels(px);
        return Fail(error, "image too large for a texture page: " + path);
    }
    out->w = w;
    out->h = h;
    out->px.assign(px, px + size_t(w) * size_t(h) * 4);
    Image_FreePixels(px);
    return true;
}

// Shelf packing onto square pages with a one-pixel gap; an image larger than
// a page gets a page of its own size.
struct Placement {
    int page, x, y;
};
// Pages fill from the top in horizontal shelves. A page has one open shelf, the lowest one; once a
// new shelf is started, space left on the shelves above is not used again. Placements are final
// and pictures are neither rotated nor sorted, so the result depends on the order of the Place
// calls.
struct Packer {
    int side;
    struct Page {
        int w, h;
        int shelfY = 0, shelfH = 0, cursorX = 0;
    };
    std::vector<Page> pages;
    // Takes the first page with room, either on its open shelf or on a new shelf below it, and
    // adds a page when none has. With side 64, a 30x20 picture lands at (0, 0) and leaves the
    // cursor at 31. A 40x10 one would then reach 71, so it opens a shelf at y = 0 + 20 + 1 = 21
    // and lands at (0, 21).
    Placement Place(int w, int h) {
        if (w > side || h > side) {
            // The shelf starts at the page's bottom edge, which marks the page as full. That
            // matters for a picture exactly as wide as side but taller: it passes the width test
            // below, and the shelf position is what keeps others off it.
            pages.push_back({w, h, h, 0, w});
            return {int(pages.size()) - 1, 0, 0};
        }
        for (size_t i = 0; i < pages.size(); ++i) {
            Page& p = pages[i];
            // Skips pages made for a picture of another width, whose real size does not match the
            // side used in the tests below.
            if (p.w != side) continue;
            if (p.cursorX + w <= side && p.shelfY + h <= side) {
                const Placement r{int(i), p.cursorX, p.shelfY};
                p.cursorX += w + 1;
                // The open shelf can still grow, since nothing lies below it yet; the page's lower
                // edge was already checked for this height.
                p.shelfH = std::max(p.shelfH, h);
                return r;
            }
            // The extra 1 is the gap between shelves, as the w + 1 steps of the cursor are the gap
            // between neighbours.
            const int nextY = p.shelfY + p.shelfH + 1;
            if (nextY + h <= side && w <= side) {
                p.shelfY = nextY;
                p.shelfH = h;
                p.cursorX = w + 1;
                return {int(i), 0, nextY};
            }
        }
        pages.push_back({side, side, 0, h, w + 1});
        return {int(pages.size()) - 1, 0, 0};
    }
};

// PNG bytes of an RGBA page.
bool EncodePng(int w, int h, const std::vector<uint8_t>& px, std::vector<uint8_t>* out, std::string* error) {
    // The PNG writer takes a path rather than a buffer, so the page goes through a scratch file
    // and is read back into out. px must hold exactly w * h * 4 bytes, because its whole length is
    // copied into the bitmap.
    CBitmap32 bm(w, h, 0);
    if (!bm.IsValid()) return Fail(error, "cannot make a texture page");
    std::memcpy(bm.GetPixels(), px.data(), px.size());
    // mkstemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/kn_gamewriter_pageXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return Fail(error, "cannot make a scratch file for a texture page");
    // mkstemp has created the file, which reserves the name. The descriptor is not needed because
    // the writer and the reader open the path themselves.
    close(fd);
    const bool ok = write_png_file(&bm, path) && ReadFile(path, out);
    // Removed whether or not encoding worked, so a failed page leaves no scratch file behind.
    unlink(path);
    return ok ? true : Fail(error, "cannot encode a texture page");
}

// Appends to the game image through a reference, so the positions it returns are offsets from the
// start of the image and not from the chunk. Values not known yet are written as 0 and patched
// later with Set. Stored positions stay valid when the vector grows, which pointers into it would
// not.
struct Out {
    std::vector<uint8_t>& b;
    uint32_t Pos() const { return uint32_t(b.size()); }
    void Align() {
        while (b.size() % 4) b.push_back(0);
    }
    void U32(uint32_t v) { AppendU32(b, v); }
    void I32(int32_t v) { U32(uint32_t(v)); }
    void F32(float f) { AppendF32(b, f); }
    // Keeps the low 16 bits, low byte first. A negative value comes out in two's complement: -1
    // becomes FF FF.
    void I16(int v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(uint32_t(v) >> 8));
    }
    // Low word first, then the high word, so the eight bytes continue the low-byte-first order
    // used by I16 and Set.
    void I64(int64_t v) {
        U32(uint32_t(uint64_t(v)));
        U32(uint32_t(uint64_t(v) >> 32));
    }
    // Overwrites four bytes that must already exist; it does not extend the image.
    void Set(uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    }
    // Stores the text with a closing zero, pads to a multiple of 4 and returns the offset of the
    // first character. "ab" takes three bytes, plus one of padding when it starts aligned.
    uint32_t Text(const std::string& s) {
        const uint32_t at = Pos();
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        Align();
        return at;
    }
    // Opens a chunk: a four-character id, then a size of 0 that End fills in. The result is the
    // start of the payload and must be handed to End. Chunks are written one after another, not
    // nested.
    uint32_t Begin(const char* id) {
        Align();
        b.insert(b.end(), id, id + 4);
        U32(0);
        return Pos();
    }
    // Pads before measuring, so the padding counts as part of the chunk. With the payload at 108
    // and the image ending at 130, the image grows to 132 and 24 is stored at 104.
    void End(uint32_t payload) {
        Align();
        Set(payload - 4, Pos() - payload);
    }
    // count, then n offsets filled in later; returns where the offsets start.
    uint32_t Table(size_t n) {
        // Entry i lives at the returned offset + i * 4, and each writer sets it when it reaches
        // that record. An entry that is skipped would stay 0.
        U32(uint32_t(n));
        const uint32_t at = Pos();
        for (size_t i = 0; i < n; ++i) U32(0);
        return at;
    }
};

// Filled in stages: the pixels on loading, the place on packing, and entryOffset when the TPAG
// chunk is written. Later chunks refer to a picture by entryOffset, so they have to come after
// TPAG.
struct Image {
    Picture pic;
    Placement at{};
    uint32_t entryOffset = 0;
};

// A vector sprite's record: the header with the size and box the block
// gives, record version 3 of type 1, then the format word, from format 8 on
// the sprite's frames as entries, then the block.
bool WriteVectorRecord(const SpriteDef& s, uint32_t name, size_t f0, const std::vector<Image>& images,
                       uint32_t tableSlot, Out* o, std::string* error) {
    // The directory of the vector text goes along as the base directory, or "." when the path has
    // no slash.
    const size_t slash = s.vectorText.find_last_of('/');
    std::vector<uint8_t> block;
    int32_t version = 8, w = 0, h = 0;
    float bounds[4];
    if (!BuildVectorBlock(ReadTextFile(s.vectorText), slash == std::string::npos ? "." : s.vectorText.substr(0, slash),
                          &block, error, &version, &w, &h, bounds))
        return false;
    // A format given in the manifest wins; a negative one means the version that came with the
    // block.
    const int32_t format = s.vectorFormat >= 0 ? s.vectorFormat : version;
    // The bounds arrive as left, right, top, bottom and are reordered here to the left, top,
    // right, bottom order of a manual box. The conversion to int drops the fraction: 12.7 becomes
    // 12.
    int32_t box[4] = {int32_t(bounds[0]), int32_t(bounds[2]), int32_t(bounds[1]), int32_t(bounds[3])};
    // Only a manual box replaces the block's bounds; modes 0 and 1 both keep them, as there are no
    // pixels to measure.
    if (s.bboxMode == 2) std::copy(s.bbox, s.bbox + 4, box);
    // Done after the block was built, so the table entry points at the record about to be written.
    o->Set(tableSlot, o->Pos());
    o->U32(name);
    // The same header as a bitmap sprite's in the SPRT loop, with the box stored as left, right,
    // bottom, top. The two lists must stay in step.
    for (int32_t v : {w, h, box[0], box[2], box[3], box[1], 1, 0, 1, s.bboxMode, s.collisionKind, s.originX,
                      s.originY, -1})
        o->I32(v);
    o->I32(3);  // record version
    o->I32(1);  // vector
    o->F32(s.speed);
    o->I32(s.speedType);
    o->U32(0);  // no sequence
    o->U32(0);  // no nine-slice
    o->I32(format);
    // Below format 8 the record has no frame list, so frames named in the manifest still get page
    // entries but are not referred to from here.
    if (format >= 8) {
        o->I32(int32_t(s.frames.size()));
        for (size_t f = f0; f < f0 + s.frames.size(); ++f) o->U32(images[f].entryOffset);
    }
    o->b.insert(o->b.end(), block.begin(), block.end());
    o->Align();
    return true;
}

}  // namespace

// Reads the manifest line by line and sends each line to the open sprite or font block, to the
// object pass-through, or to the single-line directives. What it understands goes into out; other
// lines go unchanged into rest. Each line it consumes leaves an empty line in rest, so line
// numbers counted there still match the manifest.
bool ParseGraphicsManifest(const std::string& text, const std::string& baseDir, GraphicsProject* out,
                           std::string* rest, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // The block being read, or null. It points into a vector in out, which is fine as long as
    // nothing is added to that vector before the block ends; a "sprite" or "font" line inside a
    // block is treated as a block line and not as a new definition.
    SpriteDef* spr = nullptr;
    FontDef* fnt = nullptr;
    // Object blocks name their sprite with a "sprite N" line of their own:
    // they go to the rest whole.
    bool inObject = false;
    // lineNo is captured by reference, so the message carries the line being read at the time of
    // the call.
    auto bad = [&](const std::string& m) { return Fail(error, "line " + std::to_string(lineNo) + ": " + m); };
    // A path starting with a slash is taken as it is; others are relative to baseDir.
    auto path = [&](const std::string& f) { return !f.empty() && f[0] == '/' ? f : baseDir + "/" + f; };
    rest->clear();
    while (std::getline(in, line)) {
        lineNo++;
        // Text from the first # on is dropped before splitting, so names and paths handled here
        // cannot contain one. Lines passed on to rest keep their comment.
        const size_t hash = line.find('#');
        const std::vector<std::string> t = Split(hash == std::string::npos ? line : line.substr(0, hash));
        if (spr) {
            rest->push_back('\n');
            if (t.empty()) continue;
            const std::string& d = t[0];
            if (d == "end") {
                // Later steps rely on this: AppendGraphicsChunks takes the size of a bitmap or
                // skeleton sprite from its first frame. A vector sprite may do without frames.
                if (spr->frames.empty() && spr->vectorText.empty()) return bad("sprite " + spr->name + " has no frames");
                spr = nullptr;
            } else if (d == "frame" && t.size() == 2) {
                spr->frames.push_back(path(t[1]));
            } else if (d == "origin" && t.size() == 3) {
                if (!Int(t[1], &spr->originX) || !Int(t[2], &spr->originY)) return bad("bad origin");
            } else if (d == "bbox" && t.size() == 2 && (t[1] == "auto" || t[1] == "full")) {
                // The modes are stored as numbers: 0 measures the visible pixels, 1 takes the
                // whole picture, and 2 is the manual box, given as left, top, right, bottom.
                spr->bboxMode = t[1] == "auto" ? 0 : 1;
            } else if (d == "bbox" && t.size() == 6 && t[1] == "manual") {
                spr->bboxMode = 2;
                for (int i = 0; i < 4; ++i)
                    if (!Int(t[2 + i], &spr->bbox[i])) return bad("bad box");
            } else if (d == "collision" && t.size() == 2) {
                // Only kind 1 gets mask data in the SPRT chunk; the number itself is stored for
                // each kind.
                if (t[1] == "box") spr->collisionKind = 0;
                else if (t[1] == "precise") spr->collisionKind = 1;
                else if (t[1] == "rotated") spr->collisionKind = 2;
                else if (t[1] == "skeleton") spr->collisionKind = 3;
                else return bad("unknown collision kind " + t[1]);
            } else if (d == "masks" && t.size() == 2 && (t[1] == "separate" || t[1] == "shared")) {
                spr->separateMasks = t[1] == "separate";
            } else if (d == "vector" && (t.size() == 2 || t.size() == 3)) {
                spr->vectorText = path(t[1]);
                // Without the third word vectorFormat keeps its default.
                if (t.size() == 3 && !Int(t[2], &spr->vectorFormat)) return bad("bad vector format");
            } else if (d == "skeleton" && t.size() == 3) {
                spr->skeletonJson = path(t[1]);
                spr->skeletonAtlas = path(t[2]);
            } else if (d == "group" && t.size() == 2) {
                spr->group = t[1];
            } else if (d == "speed" && (t.size() == 2 || t.size() == 3)) {
                char* end = nullptr;
                spr->speed = std::strtof(t[1].c_str(), &end);
                // strtof stops at the first character it cannot use, so anything left over, as in
                // "12x", is an error.
                if (*end != 0) return bad("bad speed");
                if (t.size() == 3) {
                    if (t[2] == "fps") spr->speedType = 0;
                    else if (t[2] == "frames") spr->speedType = 1;
                    else return bad("speed unit is fps or frames");
                }
            } else {
                return bad("unknown sprite line: " + d);
            }
            continue;
        }
        if (fnt) {
            rest->push_back('\n');
            if (t.empty()) continue;
            const std::string& d = t[0];
            // Parses a whole token as a float and rejects trailing characters. The target is
            // written even when the result is false; callers then stop with an error.
            auto real = [&](const std::string& v, float* out) {
                char* end = nullptr;
                *out = std::strtof(v.c_str(), &end);
                return !v.empty() && *end == 0;
            };
            if (d == "end") {
                // One source is enough. When both are given, the ttf is the one rendered and the
                // page is ignored.
                if (fnt->page.empty() && fnt->ttf.empty()) return bad("font " + fnt->name + " has no page or ttf");
                fnt = nullptr;
            } else if (d == "page" && t.size() == 2) {
                fnt->page = path(t[1]);
            } else if (d == "ttf" && t.size() == 3) {
                fnt->ttf = path(t[1]);
                if (!real(t[2], &fnt->ttfSize) || fnt->ttfSize <= 0) return bad("bad ttf size");
                // The raster size doubles as the font size. A "size" line after this one overrides
                // it, while one before it is overwritten, so the order of the two lines matters.
                fnt->size = fnt->ttfSize;
            } else if (d == "glyph" && t.size() >= 8 && (t.size() - 8) % 2 == 0) {
                FontGlyphDef g;
                // The order of these pointers is the order of the numbers on the line.
                int32_t* f[] = {&g.ch, &g.x, &g.y, &g.w, &g.h, &g.shift, &g.offset};
                for (int i = 0; i < 7; ++i)
                    if (!Int(t[1 + size_t(i)], f[i])) return bad("bad glyph");
                for (size_t i = 8; i < t.size(); i += 2) {
                    int32_t o, a;
                    if (!Int(t[i], &o) || !Int(t[i + 1], &a)) return bad("bad kerning pair");
                    g.kerning.emplace_back(o, a);
                }
                fnt->glyphs.push_back(g);
            } else if (d == "face" && t.size() >= 2) {
                fnt->face = t[1];
                // Splitting broke the face name at its blanks; the words are joined again with
                // single spaces, so a run of several blanks shrinks to one.
                for (size_t i = 2; i < t.size(); ++i) fnt->face += " " + t[i];
            } else if (d == "size" && t.size() == 2) {
                if (!real(t[1], &fnt->size)) return bad("bad size");
            } else if (d == "bold" && t.size() == 1) {
                fnt->bold = true;
            } else if (d == "italic" && t.size() == 1) {
                fnt->italic = true;
            } else if (d == "range" && t.size() == 3) {
                if (!Int(t[1], &fnt->first) || !Int(t[2], &fnt->last)) return bad("bad range");
            } else if (d == "scale" && t.size() == 3) {
                if (!real(t[1], &fnt->scaleX) || !real(t[2], &fnt->scaleY)) return bad("bad scale");
            } else if (d == "ascender" && t.size() == 3) {
                if (!Int(t[1], &fnt->ascenderOffset) || !Int(t[2], &fnt->ascender)) return bad("bad ascender");
            } else if (d == "sdf" && t.size() == 2) {
                if (!Int(t[1], &fnt->sdfSpread)) return bad("bad spread");
            } else if (d == "lineheight" && t.size() == 2) {
                if (!Int(t[1], &fnt->lineHeight)) return bad("bad line height");
            } else if (d == "charset" && t.size() == 2) {
                if (!Int(t[1], &fnt->charset)) return bad("bad charset");
            } else if (d == "antialias" && t.size() == 2) {
                if (!Int(t[1], &fnt->antialias)) return bad("bad antialias");
            } else if (d == "group" && t.size() == 2) {
                fnt->group = t[1];
            } else {
                return bad("unknown font line: " + d);
            }
            continue;
        }
        // Checked before the object branch, hence the inObject test: a "font" line inside an
        // object block belongs to that object and goes to rest.
        if (!inObject && !t.empty() && t[0] == "font") {
            if (t.size() != 2) return bad("font NAME");
            out->fonts.push_back({});
            fnt = &out->fonts.back();
            fnt->name = t[1];
            rest->push_back('\n');
            continue;
        }
        if (inObject || (!t.empty() && t[0] == "object")) {
            // The "object" line switches this on and the block's "end" switches it off. Both lines
            // are copied to rest too, so the next parser sees the block complete.
            inObject = !(inObject && !t.empty() && t[0] == "end");
            *rest += line;
            rest->push_back('\n');
            continue;
        }
        if (!t.empty() && t[0] == "sprite") {
            if (t.size() != 2) return bad("sprite NAME");
            out->sprites.push_back({});
            spr = &out->sprites.back();
            spr->name = t[1];
            rest->push_back('\n');
        } else if (!t.empty() && t[0] == "background") {
            BackgroundDef b;
            // Either the three plain tokens, or at least ten: the name, the file, the word "tiles"
            // and six geometry numbers, followed by options.
            if (t.size() != 3 && !(t.size() >= 10 && t[3] == "tiles")) return bad("background NAME FILE [tiles ...]");
            b.name = t[1];
            b.path = path(t[2]);
            if (t.size() >= 10) {
                b.tileSet = true;
                int32_t* f[] = {&b.tileWidth, &b.tileHeight, &b.hsep, &b.vsep, &b.columns, &b.tileCount};
                for (int i = 0; i < 6; ++i)
                    if (!Int(t[4 + i], f[i]) || *f[i] < 0) return bad("bad tile geometry");
                // Options differ in length, so each branch moves k past its own tokens; the loop
                // header does not advance it.
                for (size_t k = 10; k < t.size();) {
                    if (t[k] == "frames" && k + 1 < t.size()) {
                        if (!Int(t[k + 1], &b.framesPerTile) || b.framesPerTile < 1) return bad("bad frames per tile");
                        // One entry per frame of each tile. With 2 frames and 3 tiles n is 6; if
                        // "frames" is token 10, the line must have at least 18 tokens, and k moves
                        // on to 18. The length is checked before any entry is read.
                        const size_t n = size_t(b.framesPerTile) * size_t(b.tileCount);
                        if (k + 2 + n > t.size()) return bad("frames needs COUNT x N entries");
                        for (size_t e = 0; e < n; ++e) {
                            int32_t v;
                            if (!Int(t[k + 2 + e], &v)) return bad("bad frame-table entry");
                            b.frameTable.push_back(uint32_t(v));
                        }
                        k += 2 + n;
                    } else if (t[k] == "collision" && k + 1 < t.size()) {
                        b.collisionSprite = t[k + 1];
                        k += 2;
                    } else if (t[k] == "framelength" && k + 1 < t.size()) {
                        int32_t v;
                        if (!Int(t[k + 1], &v) || v < 0) return bad("bad frame length");
                        b.frameLength = v;
                        k += 2;
                    } else if (t[k] == "group" && k + 1 < t.size()) {
                        b.group = t[k + 1];
                        k += 2;
                    } else {
                        return bad("unknown tile-set option " + t[k]);
                    }
                }
            }
            out->backgrounds.push_back(b);
            rest->push_back('\n');
        } else if (!t.empty() && t[0] == "texgroup" && t.size() >= 2) {
            TexGroupDef g;
            g.name = t[1];
            for (size_t k = 2; k < t.size(); ++k) {
                if (t[k] == "dynamic") g.dynamic = true;
                else if (t[k] == "dir" && k + 1 < t.size()) g.directory = t[++k];
                else if (t[k] == "suffix" && k + 1 < t.size()) g.suffix = t[++k];
                else return bad("texgroup NAME [dynamic] [dir D] [suffix S]");
            }
            out->groups.push_back(g);
            rest->push_back('\n');
        } else if (!t.empty() && t[0] == "embedded") {
            if (t.size() != 3) return bad("embedded NAME SPRITE");
            out->embedded.emplace_back(t[1], t[2]);
            rest->push_back('\n');
        } else if (!t.empty() && t[0] == "zqs" && t.size() == 3) {
            rest->push_back('\n');
            out->zqsFiles.push_back({t[1], path(t[2])});
        } else if (!t.empty() && t[0] == "pagesize") {
            if (t.size() != 2 || !Int(t[1], &out->pageSize) || out->pageSize < 16 || out->pageSize > 16384)
                return bad("pagesize N (16..16384)");
            rest->push_back('\n');
        } else {
            *rest += line;
            rest->push_back('\n');
        }
    }
    // The text ran out inside a block. There is no line to blame, so the message names the block
    // instead.
    if (spr) return Fail(error, "sprite " + spr->name + " has no end");
    if (fnt) return Fail(error, "font " + fnt->name + " has no end");
    return true;
}

// Loads the pictures, packs them onto pages, then appends the chunks in an order where each can
// use offsets set by an earlier one: TPAG before the chunks that refer to pictures. On failure the
// image may already hold part of the chunks, so the caller must discard it;
// BuildProjectWithGraphics returns before writing the file.
bool AppendGraphicsChunks(const GraphicsProject& p, std::vector<uint8_t>* image, std::string* error,
                          std::vector<PageFile>* pageFiles) {
    if (p.Empty()) return true;
    for (const auto& z : p.zqsFiles) {
        // The block becomes a file of its own and is not added to the image, so the caller has to
        // supply a list to receive it.
        if (pageFiles == nullptr) return Fail(error, "zqs " + z.first + ": nowhere to write it");
        PageFile f;
        f.name = z.first;
        const size_t slash = z.second.find_last_of('/');
        if (!BuildVectorBlock(ReadTextFile(z.second), slash == std::string::npos ? "." : z.second.substr(0, slash),
                              &f.bytes, error))
            return false;
        pageFiles->push_back(std::move(f));
    }
    // The image must begin with the 8-byte FORM header, whose size field is rewritten at the end.
    if (image->size() < 8 || std::memcmp(image->data(), "FORM", 4) != 0) return Fail(error, "not a game image");

    // Every picture, sprite frames first, then backgrounds.
    std::vector<Image> images;
    // Index in images of each sprite's first frame; its other frames follow directly. A sprite
    // without frames adds no picture, so its value equals the start of whatever comes next.
    std::vector<size_t> firstFrame;
    for (const SpriteDef& s : p.sprites) {
        firstFrame.push_back(images.size());
        for (const std::string& f : s.frames) {
            images.push_back({});
            if (!LoadPicture(f, &images.back().pic, error)) return false;
            // Looked up again for each frame, because push_back may move the pictures and would
            // leave an older reference dangling.
            const Picture& first = images[firstFrame.back()].pic;
            if (images.back().pic.w != first.w || images.back().pic.h != first.h)
                return Fail(error, "frames of sprite " + s.name + " differ in size");
        }
    }
    const size_t firstBackground = images.size();
    for (const BackgroundDef& b : p.backgrounds) {
        images.push_back({});
        if (!LoadPicture(b.path, &images.back().pic, error)) return false;
    }

    // Fonts: their glyph page (a PNG, or a TrueType file rendered here).
    const size_t firstFont = images.size();
    // A copy, since the project is const and rendering a TrueType file adds glyphs and fills in
    // the line height and face name.
    std::vector<FontDef> fonts = p.fonts;
    for (FontDef& f : fonts) {
        images.push_back({});
        if (!f.ttf.empty()) {
            RasterFont r;
            if (!RasteriseFont(f.ttf, f.ttfSize, uint32_t(f.first), uint32_t(f.last), {0x25AF}, 256, &r, error))
                return false;
            images.back().pic.w = r.pageWidth;
            images.back().pic.h = r.pageHeight;
            images.back().pic.px = r.rgba;
            // Values from the manifest win; the rendered font supplies only what was left empty or
            // 0.
            if (f.lineHeight == 0) f.lineHeight = r.lineHeight;
            // The file name without its directory. If there were no slash, npos + 1 wraps to 0 and
            // the whole name is used.
            if (f.face.empty()) f.face = f.ttf.substr(f.ttf.find_last_of('/') + 1);
            for (const RasterGlyph& g : r.glyphs) {
                FontGlyphDef d{int32_t(g.ch), g.x, g.y, g.w, g.h, g.shift, g.offset, {}};
                for (const auto& k : g.kerning) d.kerning.emplace_back(k.first, k.second);
                f.glyphs.push_back(d);
            }
        } else if (!LoadPicture(f.page, &images.back().pic, error)) {
            return false;
        }
        if (f.face.empty()) f.face = f.name;
    }

    // Texture groups: a sprite's frames go on its group's pages; everything
    // else on the pages of no group.
    std::vector<int> imageGroup(images.size(), -1);
    // Grouping is by picture: frames get the index of their sprite's group, while backgrounds and
    // fonts keep -1. A group name that no texgroup line defines is an error, not a fallback to the
    // common pages.
    for (size_t si = 0; si < p.sprites.size(); ++si) {
        if (p.sprites[si].group.empty()) continue;
        int g = -1;
        for (size_t k = 0; k < p.groups.size(); ++k)
            if (p.groups[k].name == p.sprites[si].group) g = int(k);
        if (g < 0) return Fail(error, "sprite " + p.sprites[si].name + ": no texture group " + p.sprites[si].group);
        for (size_t f = 0; f < p.sprites[si].frames.size(); ++f) imageGroup[firstFrame[si] + f] = g;
    }
    // Fonts and tile sets are only listed by their group.
    auto knownGroup = [&](const std::string& name) {
        return name.empty() || std::any_of(p.groups.begin(), p.groups.end(),
                                           [&](const TexGroupDef& g) { return g.name == name; });
    };
    for (const FontDef& f : p.fonts)
        if (!knownGroup(f.group)) return Fail(error, "font " + f.name + ": no texture group " + f.group);
    for (const BackgroundDef& b : p.backgrounds)
        if (!knownGroup(b.group)) return Fail(error, "background " + b.name + ": no texture group " + b.group);
    // Pack each group's pictures onto pages of its own, the pages of no
    // group first; pageGroup/pageInGroup say where each page belongs.
    Packer packer{p.pageSize, {}};
    std::vector<int> pageGroup, pageInGroup;
    for (int g = -1; g < int(p.groups.size()); ++g) {
        Packer own{p.pageSize, {}};
        for (size_t i = 0; i < images.size(); ++i)
            if (imageGroup[i] == g) images[i].at = own.Place(images[i].pic.w, images[i].pic.h);
        // Page numbers from the group's packer start at 0 and are shifted to their place in the
        // full list. If the pages of no group take up 0 and 1, base is 2 for the first group, and
        // its page 0 becomes page 2 while pageInGroup stays 0.
        const int base = int(packer.pages.size());
        for (size_t i = 0; i < images.size(); ++i)
            if (imageGroup[i] == g) images[i].at.page += base;
        for (size_t k = 0; k < own.pages.size(); ++k) {
            packer.pages.push_back(own.pages[k]);
            pageGroup.push_back(g);
            pageInGroup.push_back(int(k));
        }
    }
    std::vector<std::vector<uint8_t>> pagePng(packer.pages.size());
    for (size_t i = 0; i < packer.pages.size(); ++i) {
        const int pw = packer.pages[i].w, ph = packer.pages[i].h;
        // Starts as zeros, so gaps and unused areas end up fully transparent.
        std::vector<uint8_t> px(size_t(pw) * size_t(ph) * 4, 0);
        for (const Image& im : images) {
            if (im.at.page != int(i)) continue;
            // Copied row by row because the page is usually wider than the picture: each row
            // starts pw pixels after the last on the page, but pic.w pixels after the last in the
            // source.
            for (int y = 0; y < im.pic.h; ++y)
                std::memcpy(&px[(size_t(im.at.y + y) * size_t(pw) + size_t(im.at.x)) * 4],
                            &im.pic.px[size_t(y) * size_t(im.pic.w) * 4], size_t(im.pic.w) * 4);
        }
        if (!EncodePng(pw, ph, px, &pagePng[i], error)) return false;
    }

    // Writes into the caller's vector itself, so image->size() below includes whatever o has
    // appended.
    Out o{*image};
    // TPAG: one entry per picture.
    {
        const uint32_t c = o.Begin("TPAG");
        const uint32_t table = o.Table(images.size());
        for (size_t i = 0; i < images.size(); ++i) {
            Image& im = images[i];
            // Remembered for the chunks below, which name a picture by the offset of this entry.
            im.entryOffset = o.Pos();
            o.Set(table + uint32_t(i) * 4, im.entryOffset);
            const int w = im.pic.w, h = im.pic.h;
            // Place and size on the page, then the offset and size in the target, then the full
            // size, then the page. Pictures are not trimmed, so the offsets are 0 and the same
            // size appears three times. Eleven values make 22 bytes, which Align brings to 24.
            for (int v : {im.at.x, im.at.y, w, h, 0, 0, w, h, w, h, im.at.page}) o.I16(v);
            o.Align();
        }
        o.End(c);
    }
    // TXTR: the pages as PNG data.
    {
        const uint32_t c = o.Begin("TXTR");
        const uint32_t table = o.Table(pagePng.size());
        // Records come first and the PNG data after them, so the start of each record is kept for
        // patching in its data offset.
        std::vector<uint32_t> records;
        for (size_t i = 0; i < pagePng.size(); ++i) {
            // For pages stored outside the game both the data size and the data offset stay 0.
            const bool external = pageGroup[i] >= 0 && p.groups[size_t(pageGroup[i])].dynamic;
            records.push_back(o.Pos());
            o.Set(table + uint32_t(i) * 4, o.Pos());
            o.U32(0);                              // flags
            o.U32(0);                              // mip levels
            o.U32(external ? 0u : uint32_t(pagePng[i].size()));  // data size
            o.U32(uint32_t(packer.pages[i].w));    // width (16 bits used)
            o.U32(uint32_t(packer.pages[i].h));    // height
            o.U32(uint32_t(pageGroup[i] >= 0 ? pageInGroup[i] : 0));  // index in its group
            o.U32(0);                              // data offset, below
        }
        for (size_t i = 0; i < pagePng.size(); ++i) {
            // Pages of dynamic groups live in files beside the game.
            if (pageGroup[i] >= 0 && p.groups[size_t(pageGroup[i])].dynamic) {
                const TexGroupDef& g = p.groups[size_t(pageGroup[i])];
                if (!pageFiles) return Fail(error, "dynamic texture group " + g.name + " needs a folder for its pages");
                // The suffix is appended as written, so it has to bring its own dot. Directory
                // "tex", name "ui" and suffix ".png" give "tex/ui_0.png" for the group's first
                // page.
                const std::string name = (g.directory.empty() ? "" : g.directory + "/") + g.name + "_" +
                                         std::to_string(pageInGroup[i]) + g.suffix;
                pageFiles->push_back({name, pagePng[i]});
                continue;
            }
            // The data offset is the seventh word of the record, after six words of 4 bytes, hence
            // 24.
            o.Set(records[i] + 24, o.Pos());
            o.b.insert(o.b.end(), pagePng[i].begin(), pagePng[i].end());
            o.Align();
        }
        o.End(c);
    }
    // TGIN: version 1, the groups with their page and sprite lists (texts
    // and lists inside the chunk, after its record table).
    if (!p.groups.empty()) {
        const uint32_t c = o.Begin("TGIN");
        o.U32(1);
        const uint32_t table = o.Table(p.groups.size());
        for (size_t g = 0; g < p.groups.size(); ++g) {
            const TexGroupDef& d = p.groups[g];
            // Texts and lists are written before the group's record because the record stores
            // their offsets. A missing directory is stored as offset 0, not as an empty text.
            const uint32_t name = o.Text(d.name), dirText = d.directory.empty() ? 0u : o.Text(d.directory),
                           suffix = o.Text(d.suffix);
            const uint32_t pageList = o.Pos();
            std::vector<uint32_t> pages, sprites;
            // The list holds page numbers in the whole TXTR chunk, not positions within the group.
            for (size_t i = 0; i < pageGroup.size(); ++i)
                if (pageGroup[i] == int(g)) pages.push_back(uint32_t(i));
            o.U32(uint32_t(pages.size()));
            for (uint32_t v : pages) o.U32(v);
            const uint32_t spriteList = o.Pos();
            for (size_t si = 0; si < p.sprites.size(); ++si)
                if (p.sprites[si].group == d.name) sprites.push_back(uint32_t(si));
            o.U32(uint32_t(sprites.size()));
            for (uint32_t v : sprites) o.U32(v);
            // The font and tile-set lists, when the group has members there
            // (0: no list).
            auto memberList = [&](const std::vector<uint32_t>& members) {
                if (members.empty()) return 0u;
                const uint32_t at = o.Pos();
                o.U32(uint32_t(members.size()));
                for (uint32_t v : members) o.U32(v);
                return at;
            };
            // Indexes into the project's lists. Inside this loop the name fonts hides the outer
            // copy of the font definitions.
            std::vector<uint32_t> fonts, tileSets;
            for (size_t fi = 0; fi < p.fonts.size(); ++fi)
                if (p.fonts[fi].group == d.name) fonts.push_back(uint32_t(fi));
            for (size_t bi = 0; bi < p.backgrounds.size(); ++bi)
                if (p.backgrounds[bi].group == d.name) tileSets.push_back(uint32_t(bi));
            const uint32_t fontList = memberList(fonts), tileSetList = memberList(tileSets);
            // The table entry points at the record, which starts only here, after the group's
            // texts and lists.
            o.Set(table + uint32_t(g) * 4, o.Pos());
            for (uint32_t v : {name, dirText, suffix, uint32_t(d.dynamic ? 1 : 0), pageList, spriteList, fontList,
                               tileSetList})
                o.U32(v);
        }
        o.End(c);
    }
    // EMBI: version 1, named images pointing at a sprite's first frame entry.
    if (!p.embedded.empty()) {
        // Names are resolved before the chunk is opened. When two sprites share a name, the first
        // one is used.
        std::vector<uint32_t> entries;
        for (const auto& e : p.embedded) {
            size_t si = 0;
            while (si < p.sprites.size() && p.sprites[si].name != e.second) ++si;
            if (si == p.sprites.size()) return Fail(error, "embedded " + e.first + ": no sprite " + e.second);
            entries.push_back(images[firstFrame[si]].entryOffset);
        }
        const uint32_t c = o.Begin("EMBI");
        o.U32(1);
        o.U32(uint32_t(entries.size()));
        // Each pair is 8 bytes: the name's offset, then the picture entry. Names are 0 at first
        // because the texts follow the last pair, which keeps the pairs contiguous.
        const uint32_t pairs = o.Pos();
        for (size_t i = 0; i < entries.size(); ++i) {
            o.U32(0);
            o.U32(entries[i]);
        }
        for (size_t i = 0; i < entries.size(); ++i) o.Set(pairs + uint32_t(i) * 8, o.Text(p.embedded[i].first));
        o.End(c);
    }
    // SPRT: new-layout records (version 3, bitmap).
    {
        const uint32_t c = o.Begin("SPRT");
        const uint32_t table = o.Table(p.sprites.size());
        // Names are placed ahead of the records, so no text falls between a record's fields.
        std::vector<uint32_t> names;
        for (const SpriteDef& s : p.sprites) names.push_back(o.Text(s.name));
        for (size_t si = 0; si < p.sprites.size(); ++si) {
            const SpriteDef& s = p.sprites[si];
            const size_t f0 = firstFrame[si], n = s.frames.size();
            if (!s.vectorText.empty()) {
                // Vector sprites branch off before the code below, which needs at least one frame.
                if (!WriteVectorRecord(s, names[si], f0, images, table + uint32_t(si) * 4, &o, error)) return false;
                continue;
            }
            const Picture& first = images[f0].pic;
            const int w = first.w, h = first.h;
            // Box by mode.
            int32_t box[4] = {0, 0, w - 1, h - 1};
            // The default box covers the whole picture and is kept for mode 1. Right and bottom
            // are inclusive, hence w - 1 and h - 1.
            if (s.bboxMode == 2) {
                std::copy(s.bbox, s.bbox + 4, box);
            } else if (s.bboxMode == 0) {
                // Starts inside out, so the first visible pixel sets all four sides. The box spans
                // the visible pixels of all frames together: pixels at (2, 3) in one frame and (5,
                // 6) in another give 2, 3, 5, 6.
                int l = w, t = h, r = -1, b = -1;
                for (size_t f = f0; f < f0 + n; ++f)
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            if (images[f].pic.Alpha(x, y) != 0) {
                                l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
                            }
                // r is still -1 when no frame has a visible pixel; the box then becomes the single
                // pixel at 0, 0.
                if (r < 0) l = t = r = b = 0;
                box[0] = l, box[1] = t, box[2] = r, box[3] = b;
            }
            // Masks of precise sprites: one per frame, or all frames in one.
            const size_t stride = size_t(w + 7) / 8;
            std::vector<std::vector<uint8_t>> masks;
            if (s.collisionKind == 1) {
                const size_t count = s.separateMasks ? n : 1;
                // One bit per pixel, with rows rounded up to whole bytes: a width of 10 needs a
                // stride of 2.
                masks.assign(count, std::vector<uint8_t>(stride * size_t(h), 0));
                for (size_t f = 0; f < n; ++f) {
                    // A shared mask gathers the bits of each frame, so a pixel is solid if it is
                    // visible in any of them. The leftmost pixel is the highest bit: x = 10 falls
                    // in byte 1 as 0x80 >> 2 = 0x20.
                    std::vector<uint8_t>& m = masks[s.separateMasks ? f : 0];
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            if (images[f0 + f].pic.Alpha(x, y) != 0)
                                m[size_t(y) * stride + size_t(x) / 8] |= uint8_t(0x80 >> (x & 7));
                }
                // A shared mask for a one-frame sprite would read as separate:
                // that is the same thing.
            }
            o.Set(table + uint32_t(si) * 4, o.Pos());
            o.U32(names[si]);
            // The box is stored as left, right, bottom, top, unlike the order of the box array.
            // WriteVectorRecord writes the same header.
            for (int32_t v : {w, h, box[0], box[2], box[3], box[1], 1, 0, 1, s.bboxMode, s.collisionKind, s.originX,
                              s.originY, -1})
                o.I32(v);
            o.I32(3);  // record version
            const bool skeleton = !s.skeletonJson.empty();
            o.I32(skeleton ? 2 : 0);  // skeleton or bitmap
            o.F32(s.speed);
            o.I32(s.speedType);
            o.U32(0);  // no sequence
            o.U32(0);  // no nine-slice
            if (skeleton) {
                // Page entries, then the multi-page form: the texts are
                // stored as they are, followed by one size record per page.
                o.I32(int32_t(n));
                for (size_t f = f0; f < f0 + n; ++f) o.U32(images[f].entryOffset);
                const std::string json = ReadTextFile(s.skeletonJson), atlas = ReadTextFile(s.skeletonAtlas);
                o.I32(2);  // format: multi-page
                o.I32(0);
                // The texts are stored back to back without a closing zero, so these lengths are
                // what separates them.
                o.I32(int32_t(json.size()));
                o.I32(int32_t(atlas.size()));
                o.I32(int32_t(n));
                o.b.insert(o.b.end(), json.begin(), json.end());
                o.b.insert(o.b.end(), atlas.begin(), atlas.end());
                for (size_t f = f0; f < f0 + n; ++f) {
                    o.I32(images[f].pic.w);
                    o.I32(images[f].pic.h);
                    o.I32(0);
                }
                o.Align();
                // A skeleton record ends here; the frame and mask lists of a bitmap record do not
                // follow.
                continue;
            }
            o.I32(int32_t(n));
            for (size_t f = f0; f < f0 + n; ++f) o.U32(images[f].entryOffset);
            // 0 unless the sprite is precise. The masks follow each other without padding, and
            // only the end of the record is aligned.
            o.I32(int32_t(masks.size()));
            for (const auto& m : masks) o.b.insert(o.b.end(), m.begin(), m.end());
            o.Align();
        }
        o.End(c);
    }
    // BGND: version 2 records.
    {
        const uint32_t c = o.Begin("BGND");
        const uint32_t table = o.Table(p.backgrounds.size());
        std::vector<uint32_t> names;
        for (const BackgroundDef& b : p.backgrounds) names.push_back(o.Text(b.name));
        for (size_t bi = 0; bi < p.backgrounds.size(); ++bi) {
            const BackgroundDef& b = p.backgrounds[bi];
            o.Set(table + uint32_t(bi) * 4, o.Pos());
            o.U32(names[bi]);
            o.U32(1);  // transparent
            o.U32(0);  // smooth
            o.U32(1);  // preload
            // Backgrounds lie in images after the sprite frames, in manifest order, so
            // firstBackground + bi is this one's picture.
            o.U32(images[firstBackground + bi].entryOffset);
            o.U32(b.tileSet ? 2 : 1);
            if (b.tileSet) {
                // The tile set stores the sprite's index in the SPRT table. -1 means none was
                // named, whereas a name without a matching sprite is an error.
                int32_t collision = -1;
                for (size_t si = 0; si < p.sprites.size(); ++si)
                    if (p.sprites[si].name == b.collisionSprite) collision = int32_t(si);
                if (!b.collisionSprite.empty() && collision < 0)
                    return Fail(error, "tile set " + b.name + ": no sprite " + b.collisionSprite);
                // Without a table, one frame per tile is stored, to match the identity table
                // written below. With 4 tiles that table is 0, 1, 2, 3.
                const int32_t frames = b.frameTable.empty() ? 1 : b.framesPerTile;
                for (int32_t v : {b.tileWidth, b.tileHeight, b.hsep, b.vsep, b.columns, frames, b.tileCount, collision})
                    o.I32(v);
                o.I64(b.frameLength);
                if (!b.frameTable.empty())
                    for (uint32_t v : b.frameTable) o.U32(v);
                else  // one frame per tile: each tile shows itself
                    for (int32_t t = 0; t < b.tileCount; ++t) o.U32(uint32_t(t));
            }
        }
        o.End(c);
    }
    // FONT: the record layout follows the game's bytecode version.
    if (!fonts.empty()) {
        int version = 17;
        // The first chunk's id is at 8, its size at 12 and its payload at 16, so 17 is the second
        // payload byte, which holds the bytecode version. If GEN8 does not come first, 17 is
        // assumed. The length test covers the index read here.
        if (image->size() >= 18 && std::memcmp(image->data() + 8, "GEN8", 4) == 0) version = (*image)[17];
        const uint32_t c = o.Begin("FONT");
        const uint32_t table = o.Table(fonts.size());
        std::vector<uint32_t> names, faces;
        for (const FontDef& f : fonts) {
            names.push_back(o.Text(f.name));
            faces.push_back(o.Text(f.face));
        }
        for (size_t fi = 0; fi < fonts.size(); ++fi) {
            FontDef& f = fonts[fi];
            // Manifest and rendered glyphs alike end up in rising character order, and glyphs with
            // the same character keep the order they were given in. The offsets collected below
            // follow this order.
            std::stable_sort(f.glyphs.begin(), f.glyphs.end(),
                             [](const FontGlyphDef& a, const FontGlyphDef& b) { return a.ch < b.ch; });
            // Glyph records first, then the font record naming them.
            std::vector<uint32_t> glyphAt;
            for (FontGlyphDef& g : f.glyphs) {
                std::sort(g.kerning.begin(), g.kerning.end());
                glyphAt.push_back(o.Pos());
                // The last value is the number of kerning pairs that follow, so it must be taken
                // from the same list the loop writes.
                for (int v : {g.ch, g.x, g.y, g.w, g.h, g.shift, g.offset, int(g.kerning.size())}) o.I16(v);
                for (const auto& k : g.kerning) {
                    o.I16(k.first);
                    o.I16(k.second);
                }
                o.Align();
            }
            o.Set(table + uint32_t(fi) * 4, o.Pos());
            o.U32(names[fi]);
            o.U32(faces[fi]);
            // Bytecode 16 and older store a whole number, so a size of 12.5 becomes 12.
            if (version > 16) o.F32(f.size);
            else o.I32(int32_t(f.size));
            o.U32(f.bold ? 1 : 0);
            o.U32(f.italic ? 1 : 0);
            // Three values share one word: the first character in the low 16 bits, the charset in
            // the next 8 and the antialias level plus one in the top 8. First 32, charset 1 and
            // antialias 1 give 0x02010020. The plus one separates level 0 from a negative, unset
            // level, which leaves the top byte 0.
            o.U32(uint32_t(f.first & 0xFFFF) | uint32_t(f.charset & 0xFF) << 16 |
                  (f.antialias >= 0 ? uint32_t((f.antialias + 1) & 0xFF) << 24 : 0u));
            o.I32(f.last);
            o.U32(images[firstFont + fi].entryOffset);
            o.F32(f.scaleX);
            o.F32(f.scaleY);
            // These four fields exist only in the newer layout. The glyph count comes directly
            // after the scale in the older one, so writing them there would shift the rest of the
            // record.
            if (version > 16) {
                o.I32(f.ascenderOffset);
                o.I32(f.ascender);
                o.I32(f.sdfSpread);
                o.I32(f.lineHeight);
            }
            o.I32(int32_t(f.glyphs.size()));
            for (uint32_t at : glyphAt) o.U32(at);
        }
        o.End(c);
    }
    // The FORM size leaves out its own 8-byte header. It is set last, when the image has reached
    // its final length.
    o.Set(4, uint32_t(image->size() - 8));
    return true;
}

bool WritePageFiles(const std::vector<PageFile>& files, const std::string& dir, std::string* error) {
    for (const PageFile& f : files) {
        const std::string path = dir + "/" + f.name;
        // A page name may contain a directory of its own, so the folder to create is taken from
        // the joined path. That path has at least the slash added above.
        const size_t slash = path.find_last_of('/');
        std::error_code ec;
        // An error here is not reported by itself: if the folder is missing, opening the file
        // fails and the check below returns the error.
        std::filesystem::create_directories(path.substr(0, slash), ec);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
        // A stream that failed to open stays in a failed state through the write, so this one
        // check covers both steps.
        if (!out.good()) return Fail(error, "cannot write " + path);
    }
    return true;
}

// Runs the whole build. The graphics lines are taken out first, the remaining manifest produces
// the base image, and the graphics chunks are then appended to it. Each step needs the result of
// the one before, and the first failure ends the build.
bool BuildProjectWithGraphics(const std::string& manifestPath, const std::string& outPath, std::string* error) {
    std::vector<uint8_t> text;
    if (!ReadFile(manifestPath, &text)) return Fail(error, "cannot read " + manifestPath);
    const size_t slash = manifestPath.find_last_of('/');
    // File names in the manifest are relative to the manifest's own folder, not to the current
    // directory.
    const std::string baseDir = slash == std::string::npos ? "." : manifestPath.substr(0, slash);
    GraphicsProject graphics;
    std::string rest;
    if (!ParseGraphicsManifest(std::string(text.begin(), text.end()), baseDir, &graphics, &rest, error)) return false;
    Project project;
    if (!ParseManifest(rest, baseDir, &project, error)) return false;
    std::vector<uint8_t> image;
    if (!WriteGame(project, &image, error)) return false;
    std::vector<PageFile> pages;
    if (!AppendGraphicsChunks(graphics, &image, error, &pages)) return false;
    const size_t outSlash = outPath.find_last_of('/');
    // Side files go into the folder of the game file and are written before it, so a failure here
    // leaves outPath untouched.
    if (!WritePageFiles(pages, outSlash == std::string::npos ? "." : outPath.substr(0, outSlash), error)) return false;
    std::ofstream f(outPath, std::ios::binary);
    if (!f) return Fail(error, "cannot write " + outPath);
    f.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return f.good() ? true : Fail(error, "cannot write " + outPath);
}

}  // namespace kngw
