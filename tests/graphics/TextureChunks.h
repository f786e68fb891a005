// Hand-built "TXTR" and "TGIN" chunk payloads for texture-group tests and
// benchmarks: external pages (by their index in their group) and groups with
// their page, sprite, font and tileset lists, in one little-endian image.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kntex {

using Bytes = std::vector<uint8_t>;

// A little-endian image with chunk payloads and the records they point at.
struct Image {
    Bytes b = Bytes(8, 0);  // offset 0 means none: keep it unused
    uint32_t Here() const { return uint32_t(b.size()); }
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    void U16(uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
    uint32_t Text(const std::string& s) {
        const uint32_t at = Here();
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return at;
    }
    uint32_t List(const std::vector<int32_t>& v) {
        const uint32_t at = Here();
        U32(uint32_t(v.size()));
        for (int32_t x : v) U32(uint32_t(x));
        return at;
    }
    void Put(uint32_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
};

struct GroupSpec {
    std::string name, dir, suffix;
    int32_t type;
    std::vector<int32_t> pages;
    // Most groups list pages only.
    std::vector<int32_t> sprites = {}, fonts = {}, tilesets = {};
};

// TXTR of `pages` external pages (index in group given) and TGIN of the groups.
struct Game {
    Image img;
    uint32_t txtr = 0, txtrSize = 0, tgin = 0, tginSize = 0;
};
inline Game MakeGame(const std::vector<int32_t>& indexInGroup, const std::vector<GroupSpec>& groups, uint32_t version = 1) {
    Game g;
    Image& im = g.img;
    std::vector<uint32_t> recs;
    for (int32_t idx : indexInGroup) {
        recs.push_back(im.Here());
        im.U32(0);  // flags
        im.U32(0);  // mips
        im.U32(0);  // data size
        im.U16(8);
        im.U16(0);
        im.U16(8);
        im.U16(0);
        im.U32(uint32_t(idx));
        im.U32(0);  // external
    }
    std::vector<uint32_t> grecs;
    for (const GroupSpec& s : groups) {
        const uint32_t n = im.Text(s.name), d = s.dir.empty() ? 0 : im.Text(s.dir), x = im.Text(s.suffix);
        const uint32_t l0 = im.List(s.pages), l1 = im.List(s.sprites), l2 = im.List(s.fonts), l3 = im.List(s.tilesets);
        grecs.push_back(im.Here());
        for (uint32_t v : {n, d, x, uint32_t(s.type), l0, l1, l2, l3}) im.U32(v);
    }
    g.txtr = im.Here();
    im.U32(uint32_t(recs.size()));
    for (uint32_t r : recs) im.U32(r);
    g.txtrSize = im.Here() - g.txtr;
    g.tgin = im.Here();
    im.U32(version);
    im.U32(uint32_t(grecs.size()));
    for (uint32_t r : grecs) im.U32(r);
    g.tginSize = im.Here() - g.tgin;
    return g;
}

}  // namespace kntex
