// Vector data blocks from the readable vector text (see GameWriter_Vector.h):
// items, style groups, meshes, the timeline with its display lists and the
// run-length collision masks, laid out as the runner reads them.
#include "GameWriter_Vector.h"
#include "GameWriter_Text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>

namespace kngw {
namespace {

// The growing output image. Values go in as little-endian words, and offsets count from the start
// of the block because the buffer starts out empty.
struct Words {
    std::vector<uint8_t> b;
    void U32(uint32_t v) { AppendU32(b, v); }
    void I32(int32_t v) { U32(uint32_t(v)); }
    void F32(float f) { AppendF32(b, f); }
    void Bytes(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
    // Pads with zero bytes to the next multiple of four, so a size of 5 becomes 8 and a size of 8
    // stays as it is. Raw byte runs need this after them so that the following words start on a
    // word boundary of the block.
    void Align() {
        while (b.size() % 4) b.push_back(0);
    }
};

// One mesh of a group. The lists are flat: points and vectors take two floats per entry, triangles
// three indices, and fringe entries two indices. The fill and line styles start at -1, the value
// the strip text below uses for a mesh that has a fill but no line.
struct Mesh {
    int32_t fill = -1, line = -1;
    std::vector<float> points, linePoints, fringeVectors, lineFringeVectors;
    std::vector<int32_t> second, triangles, lineTriangles, fringe, lineFringe;
};
// A fill is kept as finished output words, its type word first, and the writer copies them out
// unchanged. Any layout that depends on the version is therefore settled while the text is being
// read.
struct Fill {
    std::vector<uint32_t> words;  // the whole record
};
struct Group {
    std::vector<Fill> fills;
    std::vector<uint32_t> lines;
    std::vector<Mesh> meshes;
};
// A record of the item table, told apart by kind. Kind 1 is a shape and uses the four words and
// the groups; kind 2 is a bitmap and uses type, size and either the entry or the byte runs. Other
// kinds are written as kind and id alone.
struct Item {
    int32_t kind = 0, id = 0;
    int32_t words[4] = {0, 0, 0, 0};
    std::vector<Group> groups;
    // bitmap
    int32_t type = 0, w = 0, h = 0, entry = -1;
    // Up to three embedded byte strings, used below version 8. Ones that are not given stay empty
    // and are written with length 0.
    std::vector<uint8_t> runs[3];
};
// A placed item as 25 raw words: 0 visible flag, 1 and 2 the two numbers of the place line, 3
// clip, 4 to 7 multiply, 8 to 11 add, 12 to 15 bounds, 16 to 21 matrix. Bounds and matrix hold
// float bit patterns. Words 22 to 24 stay zero.
struct Object {
    int32_t w[25] = {};
};
struct Frame {
    float bounds[4] = {0, 0, 0, 0};
    std::vector<Object> objects;
};

bool Num(const std::string& s, float* v) {
    char* end = nullptr;
    *v = std::strtof(s.c_str(), &end);
    // The whole word has to be a number: "1.5" passes, while "1.5x" stops early at the x and
    // fails.
    return !s.empty() && *end == 0;
}
bool Int(const std::string& s, int32_t* v) { return ParseInt32(s, v); }
// RRGGBBAA as written to red in the low byte.
bool Colour(const std::string& s, uint32_t* out) {
    // Exactly eight characters are required, so the alpha digits cannot be left out. Example:
    // 11223344 is read as 0x11223344 and the shifts below reverse its bytes to 0x44332211, with
    // red 0x11 lowest and alpha 0x44 highest.
    if (s.size() != 8) return false;
    char* end = nullptr;
    const uint32_t v = uint32_t(std::strtoul(s.c_str(), &end, 16));
    if (*end != 0) return false;
    *out = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
    return true;
}
// Gives the bit pattern of the float, not its rounded value, so floats can sit in word arrays
// beside integers.
uint32_t FloatWord(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
// Run bytes of one mask of rows ('#' set).
std::vector<uint8_t> EncodeRuns(const std::vector<std::string>& rows, int32_t width, int32_t height) {
    // The mask is flattened row by row first, so a run may carry on from the end of one row into
    // the next. Missing rows and short rows count as clear, and anything beyond the width or
    // height is dropped.
    std::vector<bool> bits;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            bits.push_back(size_t(y) < rows.size() && size_t(x) < rows[size_t(y)].size() && rows[size_t(y)][size_t(x)] == '#');
    std::vector<uint8_t> runs;
    for (size_t i = 0; i < bits.size();) {
        size_t n = 1;
        while (i + n < bits.size() && n < 128 && bits[i + n] == bits[i]) ++n;
        // The top bit is the cell value and the low seven bits are the length minus one, which is
        // why a run stops at 128 cells. Example: rows "##.." and "...#" at width 4 give 2 set, 5
        // clear, 1 set, stored as 81 04 80 in hex.
        runs.push_back(uint8_t((bits[i] ? 0x80 : 0) | (n - 1)));
        i += n;
    }
    return runs;
}

}  // namespace

// Works in two passes: the text is parsed line by line into items, frames and masks, then
// everything is written in one go, because the counts come ahead of the data they describe. On a
// failure it returns before touching *out or the optional results, so the caller's values remain
// as they were.
bool BuildVectorBlock(const std::string& text, const std::string& baseDir, std::vector<uint8_t>* out,
                      std::string* error, int32_t* versionOut, int32_t* widthOut, int32_t* heightOut,
                      float boundsOut[4]) {
    int32_t version = 8;
    std::vector<uint8_t> tables;
    std::vector<Item> items;
    std::vector<Frame> frames;
    std::vector<std::vector<uint8_t>> masks;
    int32_t timelineWord = 0, width = 0, height = 0;
    float bounds[4] = {0, 0, 0, 0};
    // These pointers mark the open block and point into vector elements. They stay valid because a
    // vector gains elements only while no pointer into it is held: new items come from top-level
    // lines, which are not reached while a shape is open. Keep that in mind before adding a
    // directive that appends from inside a block.
    Item* shape = nullptr;
    Mesh* mesh = nullptr;
    Frame* frame = nullptr;
    std::vector<std::string>* maskRows = nullptr;
    std::vector<std::string> rows;

    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    auto bad = [&](const std::string& m) { return Fail(error, "vector line " + std::to_string(lineNo) + ": " + m); };
    auto path = [&](const std::string& f) { return !f.empty() && f[0] == '/' ? f : baseDir + "/" + f; };
    // Returns the group that styles and meshes are added to, creating the first one on demand. A
    // shape with a single group therefore needs no "group" line.
    auto group = [&]() -> Group& {
        if (shape->groups.empty()) shape->groups.emplace_back();
        return shape->groups.back();
    };
    auto floats = [&](const std::vector<std::string>& t, size_t from, std::vector<float>* v) {
        for (size_t i = from; i < t.size(); ++i) {
            float f;
            if (!Num(t[i], &f)) return false;
            v->push_back(f);
        }
        return true;
    };
    auto ints = [&](const std::vector<std::string>& t, size_t from, std::vector<int32_t>* v) {
        for (size_t i = from; i < t.size(); ++i) {
            int32_t n;
            if (!Int(t[i], &n)) return false;
            v->push_back(n);
        }
        return true;
    };
    // Reads six floats starting at the given word and stores their bit patterns. It fails when the
    // line has too few words, so callers need no length check of their own.
    auto matrix = [&](const std::vector<std::string>& t, size_t from, uint32_t* w) {
        for (size_t i = 0; i < 6; ++i) {
            float f;
            if (from + i >= t.size() || !Num(t[from + i], &f)) return false;
            w[i] = FloatWord(f);
        }
        return true;
    };
    // Each line goes to the innermost open block: mask rows, then mesh, shape, frame, and last the
    // top level. Mesh must be tested before shape, because the shape is still open around it; an
    // "end" then closes the mesh and the next "end" closes the shape.
    while (std::getline(in, line)) {
        ++lineNo;
        // '#' starts a comment except inside a mask, where it marks a set cell.
        const size_t hash = maskRows ? std::string::npos : line.find('#');
        const std::vector<std::string> t = Split(hash == std::string::npos ? line : line.substr(0, hash));
        // Blank lines are skipped inside masks too, so an all-clear row has to be written with
        // some visible character, such as dots.
        if (t.empty()) continue;
        const std::string& d = t[0];
        if (maskRows) {
            if (d == "end") {
                // Encoding uses the width and height known at this moment, so the "size" line has
                // to come before the mask. Both start at 0, which would give no runs at all.
                masks.push_back(EncodeRuns(rows, width, height));
                maskRows = nullptr;
            } else {
                rows.push_back(t[0]);
            }
            continue;
        }
        if (mesh) {
            bool ok = true;
            if (d == "end") mesh = nullptr;
            else if (d == "points") ok = floats(t, 1, &mesh->points);
            else if (d == "second") ok = ints(t, 1, &mesh->second);
            else if (d == "triangles") ok = ints(t, 1, &mesh->triangles);
            else if (d == "linepoints") ok = floats(t, 1, &mesh->linePoints);
            else if (d == "linetriangles") ok = ints(t, 1, &mesh->lineTriangles);
            else if (d == "fringe") ok = ints(t, 1, &mesh->fringe);
            else if (d == "fringevectors") ok = floats(t, 1, &mesh->fringeVectors);
            else if (d == "linefringe") ok = ints(t, 1, &mesh->lineFringe);
            else if (d == "linefringevectors") ok = floats(t, 1, &mesh->lineFringeVectors);
            else if (d == "rect" && t.size() == 5) {
                std::vector<float> r;
                ok = floats(t, 1, &r);
                if (ok) {
                    // Indices are relative to the points already present, so several rectangles
                    // can share a mesh. A second "rect" finds 4 points, takes base 4 and adds the
                    // triangles 4 5 6 and 4 6 7.
                    const int32_t base = int32_t(mesh->points.size() / 2);
                    // Fringe vectors run parallel to the points. Points added earlier without
                    // vectors get zero vectors here, so the four pushed below line up with the new
                    // corners.
                    mesh->fringeVectors.resize(mesh->points.size(), 0.0f);
                    // Corners go round from left top to right top, right bottom and left bottom.
                    // The fringe pairs below follow the same four edges, and the vectors point
                    // diagonally away from the rectangle at each corner.
                    for (float v : {r[0], r[1], r[2], r[1], r[2], r[3], r[0], r[3]}) mesh->points.push_back(v);
                    for (int32_t i : {0, 1, 2, 0, 2, 3}) mesh->triangles.push_back(base + i);
                    for (int32_t i : {0, 1, 1, 2, 2, 3, 3, 0}) mesh->fringe.push_back(base + i);
                    for (float v : {-1.0f, -1.0f, 1.0f, -1.0f, 1.0f, 1.0f, -1.0f, 1.0f}) mesh->fringeVectors.push_back(v);
                }
            } else if (d == "outline" && t.size() == 6) {
                std::vector<float> r;
                ok = floats(t, 1, &r);
                if (ok) {
                    // Builds a frame of width W inside the rectangle, two triangles for each side.
                    // Example: "outline 0 0 10 10 1" has its inner corners at 1 1, 9 1, 9 9 and 1
                    // 9. Unlike "rect", it adds no fringe.
                    const int32_t base = int32_t(mesh->linePoints.size() / 2);
                    const float L = r[0], T = r[1], R = r[2], B = r[3], W = r[4];
                    // Outer corners 0..3, inner corners 4..7.
                    for (float v : {L, T, R, T, R, B, L, B, L + W, T + W, R - W, T + W, R - W, B - W, L + W, B - W})
                        mesh->linePoints.push_back(v);
                    for (int32_t i : {0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7})
                        mesh->lineTriangles.push_back(base + i);
                }
            } else if ((d == "manypoints" || d == "manylinepoints") && t.size() == 2) {
                // Appends N points at 0 0, two floats each, to reach a large point count without
                // writing the numbers out. Zero is accepted and adds nothing; a negative count is
                // refused.
                int32_t n = 0;
                ok = Int(t[1], &n) && n >= 0;
                if (ok) (d == "manypoints" ? mesh->points : mesh->linePoints).resize(
                            (d == "manypoints" ? mesh->points : mesh->linePoints).size() + size_t(n) * 2, 0.0f);
            } else {
                return bad("unknown mesh line: " + d);
            }
            if (!ok) return bad("bad numbers in " + d);
            continue;
        }
        if (shape) {
            if (d == "end") {
                shape = nullptr;
            } else if (d == "words" && t.size() == 5) {
                for (int i = 0; i < 4; ++i)
                    if (!Int(t[size_t(1 + i)], &shape->words[i])) return bad("bad words");
            } else if (d == "group" && t.size() == 1) {
                shape->groups.emplace_back();
            } else if (d == "solid" && t.size() == 2) {
                uint32_t c;
                if (!Colour(t[1], &c)) return bad("bad colour");
                group().fills.push_back({{1, c}});
            } else if (d == "gradient" && t.size() >= 8) {
                Fill f;
                f.words.push_back(2);
                f.words.push_back(t[1] == "radial" ? 1 : t[1] == "linear" ? 0 : 99);
                uint32_t m[6];
                if (!matrix(t, 2, m)) return bad("bad gradient matrix");
                size_t k = 8;
                int32_t entry = -1;
                if (k + 1 < t.size() && t[k] == "entry") {
                    if (!Int(t[k + 1], &entry)) return bad("bad entry");
                    k += 2;
                }
                // The entry word exists in the record from version 8 on. The version is consulted
                // as the line is read, so the "version" line belongs ahead of any gradient. With
                // two stops the record is 17 words in version 8 and 16 below it.
                if (version >= 8) f.words.push_back(uint32_t(entry));
                f.words.insert(f.words.end(), m, m + 6);
                for (int i = 0; i < 3; ++i) f.words.push_back(0);
                std::vector<uint32_t> recs;
                // The remaining words are stops written ratio:colour. Example: 255:00FF0080
                // becomes the two words 255 and 0x8000FF00. They are collected apart because their
                // count has to be stored before them.
                for (; k < t.size(); ++k) {
                    const size_t colon = t[k].find(':');
                    int32_t ratio = 0;
                    uint32_t c = 0;
                    if (colon == std::string::npos || !Int(t[k].substr(0, colon), &ratio) ||
                        !Colour(t[k].substr(colon + 1), &c))
                        return bad("bad gradient stop " + t[k]);
                    recs.push_back(uint32_t(ratio));
                    recs.push_back(c);
                }
                f.words.push_back(uint32_t(recs.size() / 2));
                f.words.insert(f.words.end(), recs.begin(), recs.end());
                group().fills.push_back(f);
            } else if (d == "bitmapfill" && t.size() == 9) {
                Fill f;
                int32_t mode = 0, id = 0;
                uint32_t m[6];
                if (!Int(t[1], &mode) || !Int(t[2], &id) || !matrix(t, 3, m)) return bad("bad bitmap fill");
                // The record is always 12 words: type 3, mode, id, the six matrix words and three
                // zeros.
                f.words = {3, uint32_t(mode), uint32_t(id)};
                f.words.insert(f.words.end(), m, m + 6);
                for (int i = 0; i < 3; ++i) f.words.push_back(0);
                group().fills.push_back(f);
            } else if (d == "emptyfill" && t.size() == 1) {
                group().fills.push_back({{0}});
            } else if (d == "line" && t.size() == 2) {
                uint32_t c;
                if (!Colour(t[1], &c)) return bad("bad colour");
                group().lines.push_back(c);
            } else if (d == "mesh" && t.size() == 3) {
                group().meshes.emplace_back();
                // Taken after the mesh has been appended; from here on, lines belong to this mesh
                // until its own "end".
                mesh = &group().meshes.back();
                if (!Int(t[1], &mesh->fill) || !Int(t[2], &mesh->line)) return bad("bad mesh styles");
            } else {
                return bad("unknown shape line: " + d);
            }
            continue;
        }
        if (frame) {
            if (d == "end") {
                frame = nullptr;
            } else if (d == "place" && t.size() >= 3) {
                Object o;
                o.w[0] = 1;
                if (!Int(t[1], &o.w[1]) || !Int(t[2], &o.w[2])) return bad("bad place");
                // The defaults leave the item unchanged: multipliers of 256, zero add terms and an
                // identity matrix. The keywords that follow overwrite just the words they name, in
                // any order.
                for (int i = 4; i < 8; ++i) o.w[i] = 256;
                const float id[6] = {1, 0, 0, 0, 1, 0};
                for (int i = 0; i < 6; ++i) o.w[16 + i] = int32_t(FloatWord(id[i]));
                for (size_t k = 3; k < t.size();) {
                    const std::string& kw = t[k];
                    // Reads n integers after the keyword into consecutive words and moves k past
                    // both, so "mult" with its 4 values advances by 5. It fails if the line ends
                    // too soon.
                    auto intsAt = [&](int first, int n) {
                        for (int i = 0; i < n; ++i)
                            if (k + 1 + size_t(i) >= t.size() || !Int(t[k + 1 + size_t(i)], &o.w[first + i])) return false;
                        k += size_t(n) + 1;
                        return true;
                    };
                    if (kw == "clip") {
                        if (!intsAt(3, 1)) return bad("bad clip");
                    } else if (kw == "mult") {
                        if (!intsAt(4, 4)) return bad("bad mult");
                    } else if (kw == "add") {
                        if (!intsAt(8, 4)) return bad("bad add");
                    } else if (kw == "matrix" || kw == "bounds") {
                        // These two take floats, so they cannot use the integer helper; the bit
                        // patterns go into words 16 to 21 for the matrix or 12 to 15 for the
                        // bounds.
                        const int first = kw == "matrix" ? 16 : 12, n = kw == "matrix" ? 6 : 4;
                        for (int i = 0; i < n; ++i) {
                            float f;
                            if (k + 1 + size_t(i) >= t.size() || !Num(t[k + 1 + size_t(i)], &f)) return bad("bad " + kw);
                            o.w[first + i] = int32_t(FloatWord(f));
                        }
                        k += size_t(n) + 1;
                    } else if (kw == "hidden") {
                        o.w[0] = 0;
                        ++k;
                    } else {
                        return bad("unknown place word " + kw);
                    }
                }
                frame->objects.push_back(o);
            } else {
                return bad("unknown frame line: " + d);
            }
            continue;
        }
        if (d == "version" && t.size() == 2) {
            // Gradients and bitmaps check the version while they are read, and the writer uses it
            // for the header and mesh layout, so it should be set before the items.
            if (!Int(t[1], &version) || version < 4 || version > 8) return bad("version is 4..8");
        } else if (d == "jpegtables" && t.size() == 2) {
            if (!ReadFileBytes(path(t[1]), &tables)) return bad("cannot read " + t[1]);
        } else if (d == "shape" && t.size() == 2) {
            items.emplace_back();
            shape = &items.back();
            shape->kind = 1;
            if (!Int(t[1], &shape->id)) return bad("bad shape id");
        } else if (d == "bitmap" && t.size() >= 7) {
            Item it;
            it.kind = 2;
            if (!Int(t[1], &it.id) || !Int(t[2], &it.type) || !Int(t[3], &it.w) || !Int(t[4], &it.h))
                return bad("bad bitmap");
            // Version 8 bitmaps refer to an entry number, while earlier versions carry their bytes
            // in the block. The two forms exclude each other, and the wrong one for the version is
            // an error.
            if (t[5] == "entry" && t.size() == 7) {
                if (version < 8) return bad("bitmap entries need version 8");
                if (!Int(t[6], &it.entry)) return bad("bad entry");
            } else if (t[5] == "data" && t.size() <= 9) {
                if (version >= 8) return bad("embedded bitmaps need a version below 8");
                for (size_t k = 6; k < t.size(); ++k)
                    if (!ReadFileBytes(path(t[k]), &it.runs[k - 6])) return bad("cannot read " + t[k]);
            } else {
                return bad("bitmap ID TYPE W H entry N | data F1 [F2 [F3]]");
            }
            items.push_back(std::move(it));
        } else if (d == "item" && t.size() == 3) {
            Item it;
            // Shapes and bitmaps have bodies that this short form cannot supply, so kinds 1 and 2
            // are refused here.
            if (!Int(t[1], &it.kind) || !Int(t[2], &it.id) || it.kind == 1 || it.kind == 2) return bad("bad item");
            items.push_back(std::move(it));
        } else if (d == "timeline" && t.size() == 2) {
            if (!Int(t[1], &timelineWord)) return bad("bad timeline word");
        } else if (d == "bounds" && t.size() == 5) {
            for (int i = 0; i < 4; ++i)
                if (!Num(t[size_t(1 + i)], &bounds[i])) return bad("bad bounds");
        } else if (d == "size" && t.size() == 3) {
            if (!Int(t[1], &width) || !Int(t[2], &height)) return bad("bad size");
        } else if (d == "frame" && (t.size() == 1 || t.size() == 5)) {
            frames.emplace_back();
            frame = &frames.back();
            for (size_t i = 1; i < t.size(); ++i)
                if (!Num(t[i], &frame->bounds[i - 1])) return bad("bad frame bounds");
        } else if (d == "mask" && t.size() == 1) {
            rows.clear();
            maskRows = &rows;
        } else if (d == "maskruns") {
            // Takes runs that are already encoded, one hexadecimal byte per word, and stores them
            // as given. Width and height play no part, unlike with "mask".
            std::vector<uint8_t> runs;
            for (size_t k = 1; k < t.size(); ++k) runs.push_back(uint8_t(std::strtoul(t[k].c_str(), nullptr, 16)));
            masks.push_back(runs);
        } else {
            return bad("unknown vector line: " + d);
        }
    }
    // Reaching the end of the text inside an open block is an error; the message carries the
    // number of the last line read.
    if (shape || mesh || frame || maskRows) return bad("missing end");

    Words o;
    // Version 4 starts directly with the size of the tables. Later versions set the top bit of
    // that word as a marker and put the version after it, so a version 8 block without tables
    // begins with 0x80000000 and 8.
    if (version == 4) {
        o.U32(uint32_t(tables.size()));
    } else {
        o.U32(0x80000000u | uint32_t(tables.size()));
        o.I32(version);
    }
    o.Bytes(tables);
    o.Align();
    o.I32(int32_t(items.size()));
    for (const Item& it : items) {
        o.I32(it.kind);
        o.I32(it.id);
        if (it.kind == 1) {
            for (int32_t w : it.words) o.I32(w);
            o.I32(int32_t(it.groups.size()));
            for (const Group& g : it.groups) {
                // All three counts come first, then the fills, lines and meshes in that same
                // order.
                o.I32(int32_t(g.fills.size()));
                o.I32(int32_t(g.lines.size()));
                o.I32(int32_t(g.meshes.size()));
                for (const Fill& f : g.fills)
                    for (uint32_t w : f.words) o.U32(w);
                for (uint32_t c : g.lines) o.U32(c);
                for (const Mesh& m : g.meshes) {
                    o.I32(0);
                    o.I32(m.fill);
                    o.I32(m.line);
                    // Counts are in points, triangles and pairs, while the lists hold single
                    // numbers, hence the division by 2 or 3. Four points and two triangles are
                    // stored as 4 and 2, from lists of 8 floats and 6 indices.
                    const size_t counts[9] = {m.points.size() / 2, m.second.size() / 2, m.triangles.size() / 3,
                                              m.linePoints.size() / 2, m.lineTriangles.size() / 3, m.fringe.size() / 2,
                                              m.fringeVectors.size() / 2, m.lineFringe.size() / 2,
                                              m.lineFringeVectors.size() / 2};
                    // Version 4 stores the first five counts, version 5 adds the two fringe
                    // counts, and version 6 and later add the two line fringe counts. The data
                    // below is gated by the same number, so counts and lists stay in step; fringe
                    // data given for an older version is left out.
                    const int stored = version >= 6 ? 9 : version >= 5 ? 7 : 5;
                    for (int i = 0; i < stored; ++i) o.I32(int32_t(counts[i]));
                    for (float v : m.points) o.F32(v);
                    for (int32_t v : m.second) o.I32(v);
                    for (int32_t v : m.triangles) o.I32(v);
                    for (float v : m.linePoints) o.F32(v);
                    for (int32_t v : m.lineTriangles) o.I32(v);
                    if (stored >= 7) {
                        for (int32_t v : m.fringe) o.I32(v);
                        for (float v : m.fringeVectors) o.F32(v);
                    }
                    if (stored >= 9) {
                        for (int32_t v : m.lineFringe) o.I32(v);
                        for (float v : m.lineFringeVectors) o.F32(v);
                    }
                }
            }
        } else if (it.kind == 2) {
            o.I32(it.type);
            o.I32(it.w);
            o.I32(it.h);
            if (version >= 8) {
                o.I32(it.entry);
            } else {
                // The three lengths come first, then the bytes back to back. Padding is added once
                // after the last string, not between them.
                for (const auto& r : it.runs) o.I32(int32_t(r.size()));
                for (const auto& r : it.runs) o.Bytes(r);
                o.Align();
            }
        }
    }
    // The timeline header holds the frame and mask counts and the mask size; the frames follow it,
    // and the masks come last.
    o.I32(timelineWord);
    o.I32(int32_t(frames.size()));
    for (float b : bounds) o.F32(b);
    o.I32(int32_t(masks.size()));
    o.I32(width);
    o.I32(height);
    for (const Frame& f : frames) {
        o.I32(int32_t(f.objects.size()));
        for (float b : f.bounds) o.F32(b);
        for (const Object& ob : f.objects)
            for (int32_t w : ob.w) o.I32(w);
    }
    for (const auto& m : masks) {
        // The stored length is that of the runs without their padding. A mask of 3 bytes is
        // written as length 3, its bytes and one zero byte.
        o.I32(int32_t(m.size()));
        o.Bytes(m);
        o.Align();
    }
    *out = std::move(o.b);
    if (versionOut) *versionOut = version;
    // The reader's size: the mask size with masks, else the bounds' right
    // and bottom in pixels.
    if (widthOut) *widthOut = masks.empty() ? int32_t(std::max(0.0f, bounds[1] * 0.05f)) : width;
    if (heightOut) *heightOut = masks.empty() ? int32_t(std::max(0.0f, bounds[3] * 0.05f)) : height;
    // Bounds are given in twentieths of a pixel, in the order left, right, top, bottom. "bounds 0
    // 200 0 200" therefore comes back as 0 10 0 10, and as a size of 10 by 10 when there are no
    // masks.
    if (boundsOut)
        for (int i = 0; i < 4; ++i) boundsOut[i] = bounds[i] * 0.05f;
    return true;
}

// Makes vector text for a horizontal strip of quads, each step wide and 200 high, ready for
// BuildVectorBlock. The colour must be eight hex digits, as "solid" requires. With no version line
// in the text, the block gets the default version.
std::string VectorStripText(int quads, int step, const char* rgba) {
    std::string pts, tris, fringe, vecs;
    // Numbers appended one by one: g++ 12 warns falsely about chains of
    // temporaries glued to a literal.
    const auto put = [](std::string& to, std::initializer_list<int> values) {
        for (int v : values) {
            to += ' ';
            to += std::to_string(v);
        }
    };
    // One more column than there are quads, since neighbours share an edge. Column i gives point
    // 2i at the top and 2i + 1 at the bottom, with fringe vectors pointing up and down.
    for (int i = 0; i <= quads; ++i) {
        put(pts, {i * step, 0, i * step, 200});
        vecs += " 0 -1 0 1";
    }
    for (int i = 0; i < quads; ++i) {
        const int a = 2 * i, b = a + 1, c = a + 2, d = a + 3;
        // Two triangles over the shared corners. For the first quad a to d are 0 to 3, giving 0 2
        // 1 and 1 2 3. The fringe takes its top edge 0 2 and bottom edge 1 3, leaving out the
        // inner vertical edges.
        put(tris, {a, c, b, b, c, d});
        put(fringe, {a, c, b, d});
    }
    // Closes the outline with the left and right ends of the strip: for 3 quads these are the
    // pairs 0 1 and 6 7.
    put(fringe, {0, 1, 2 * quads, 2 * quads + 1});
    // Each number list begins with a space, so it can follow its keyword directly. The first "end"
    // closes the mesh and the second the shape.
    std::string text = "shape 1\n  solid ";
    text += rgba;
    text += "\n  mesh 0 -1\n    points" + pts + "\n    triangles" + tris + "\n    fringe" + fringe +
            "\n    fringevectors" + vecs + "\n  end\nend\nbounds 0 ";
    text += std::to_string(quads * step);
    text += " 0 200\nframe\n  place 0 1\nend\n";
    return text;
}

}  // namespace kngw
