// The "SHDR" chunk of the game-file writer.
#include "GameWriter_Shaders.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "GameWriter_Text.h"

namespace kngw {
namespace {

// Takes shader and effect lines out of the manifest text, loads the files they name, and appends
// the results to a game image as the SHDR and FEDS chunks. Both parsers run through TakeLines,
// which hands back the remaining text for later parsing. Both writers fill a Body, placing strings
// ahead of the records that point at them, and finish in AppendBody. Offsets stored in a chunk are
// absolute file positions, so the image must already hold everything that comes before the chunk.
bool ReadText(const std::string& path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

// The chunk body laid out at a known absolute offset.
struct Body {
    // Absolute position of the body's first byte: the image size plus 8 for the chunk id and size
    // word. An image of 1000 bytes gives 1008.
    uint64_t base;
    std::vector<uint8_t> bytes;
    uint32_t Here() const { return uint32_t(base + bytes.size()); }
    // Returns an index into bytes, for use with Put, whereas Here and Text return absolute offsets
    // for storing in the file. The words start as zero, so a slot that is not filled later reads
    // as offset 0.
    size_t Reserve(size_t words) {
        const size_t at = bytes.size();
        bytes.resize(at + 4 * words, 0);
        return at;
    }
    void Put(size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
    // Adds a terminating zero and then pads the body to a multiple of 4, so "abc" takes 4 bytes
    // and "abcd" takes 8.
    uint32_t Text(const std::string& s) {
        const uint32_t off = Here();
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        while (bytes.size() % 4) bytes.push_back(0);
        return off;
    }
};

// Appends the body as chunk `id` and updates the FORM size.
bool AppendBody(const Body& b, const char* id, std::vector<uint8_t>* image, std::string* error) {
    // The 8 covers the chunk header. The sum is checked before anything is inserted, so a refused
    // body leaves the image unchanged and the 32-bit sizes below cannot wrap.
    if (image->size() + 8 + b.bytes.size() > 0xFFFFFFFFull) return Fail(error, "game image too large");
    const uint32_t size = uint32_t(b.bytes.size());
    image->insert(image->end(), id, id + 4);
    uint8_t sz[4];
    std::memcpy(sz, &size, 4);
    image->insert(image->end(), sz, sz + 4);
    image->insert(image->end(), b.bytes.begin(), b.bytes.end());
    // The FORM size leaves out its own 8-byte header and is stored right after the four id bytes.
    const uint32_t form = uint32_t(image->size() - 8);
    std::memcpy(image->data() + 4, &form, 4);
    return true;
}

// Hands every line whose words `take` accepts to `use` (with its line
// number) and keeps the others, in place, in rest; false when `use` fails.
template <typename Take, typename Use>
bool TakeLines(const std::string& text, std::string* rest, Take take, Use use) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    rest->clear();
    while (std::getline(in, line)) {
        ++lineNo;
        const std::vector<std::string> w = Split(line);
        if (!take(w)) {
            *rest += line + "\n";
            continue;
        }
        *rest += "\n";  // keep line numbers of the rest
        if (!use(w, lineNo)) return false;
    }
    return true;
}

}  // namespace

bool ParseShaderManifest(const std::string& text, const std::string& baseDir, std::vector<ShaderDef>* out,
                         std::string* rest, std::string* error) {
    return TakeLines(
        text, rest, [](const std::vector<std::string>& w) { return !w.empty() && w[0] == "shader"; },
        [&](const std::vector<std::string>& w, int lineNo) {
            ShaderDef d;
            // An empty slot still goes into the list, so the shaders after it keep their index.
            if (w.size() == 2 && w[1] == "-") {
                out->push_back(d);
                return true;
            }
            if (w.size() < 4) return Fail(error, "line " + std::to_string(lineNo) + ": shader NAME VERTEX FRAGMENT");
            d.name = w[1];
            if (!ReadText(baseDir + "/" + w[2], &d.vertex)) return Fail(error, "cannot read " + w[2]);
            if (!ReadText(baseDir + "/" + w[3], &d.fragment)) return Fail(error, "cannot read " + w[3]);
            // Words from the fifth on are attribute names; the size check above guarantees four
            // words, so the range may be empty but is valid.
            d.attributes.assign(w.begin() + 4, w.end());
            out->push_back(d);
            return true;
        });
}

bool AppendShaderChunk(const std::vector<ShaderDef>& shaders, std::vector<uint8_t>* image, std::string* error) {
    if (image->size() < 8 || std::memcmp(image->data(), "FORM", 4) != 0) return Fail(error, "not a game image");
    Body b{image->size() + 8, {}};
    // One count word followed by one offset per shader, filled in as the records are placed.
    const size_t head = b.Reserve(1 + shaders.size());
    b.Put(head, uint32_t(shaders.size()));
    for (size_t i = 0; i < shaders.size(); ++i) {
        const ShaderDef& s = shaders[i];
        // The table entry stays 0, which marks the slot as empty, and no record is written.
        if (s.name.empty()) continue;
        const uint32_t name = b.Text(s.name), vs = b.Text(s.vertex), fs = b.Text(s.fragment);
        std::vector<uint32_t> attrs;
        for (const std::string& a : s.attributes) attrs.push_back(b.Text(a));
        const uint32_t at = b.Here();
        // Eleven fixed words (0x2C bytes) and then one offset per attribute. Two attributes make
        // 13 words, with their offsets at 0x2C and 0x30.
        const size_t r = b.Reserve(11 + attrs.size());
        b.Put(r, name);
        b.Put(r + 4, 1);        // kind
        b.Put(r + 0x10, vs);    // the GLSL pair
        b.Put(r + 0x14, fs);
        b.Put(r + 0x28, uint32_t(attrs.size()));
        for (size_t k = 0; k < attrs.size(); ++k) b.Put(r + 0x2C + 4 * k, attrs[k]);
        b.Put(head + 4 + 4 * i, at);
    }
    return AppendBody(b, "SHDR", image, error);
}

bool ParseEffectManifest(const std::string& text, const std::string& baseDir, std::vector<EffectDef>* out,
                         std::string* rest, std::string* error) {
    // Only lines of exactly three words are taken; an effect line of another length stays in rest.
    return TakeLines(
        text, rest, [](const std::vector<std::string>& w) { return w.size() == 3 && w[0] == "effect"; },
        [&](const std::vector<std::string>& w, int) {
            EffectDef d;
            if (w[1] != "-") d.name = w[1];
            if (!ReadText(baseDir + "/" + w[2], &d.json)) return Fail(error, "cannot read " + w[2]);
            out->push_back(d);
            return true;
        });
}

bool AppendEffectChunk(const std::vector<EffectDef>& effects, std::vector<uint8_t>* image, std::string* error) {
    if (image->size() < 8 || std::memcmp(image->data(), "FORM", 4) != 0) return Fail(error, "not a game image");
    Body b{image->size() + 8, {}};
    // Two leading words, the constant 1 and the count, so the offset table begins 8 bytes in.
    const size_t head = b.Reserve(2 + effects.size());
    b.Put(head, 1);
    b.Put(head + 4, uint32_t(effects.size()));
    for (size_t i = 0; i < effects.size(); ++i) {
        // Offset 0 stands for a missing name; no string is written for it.
        const uint32_t name = effects[i].name.empty() ? 0 : b.Text(effects[i].name);
        const uint32_t json = b.Text(effects[i].json);
        const uint32_t at = b.Here();
        const size_t r = b.Reserve(2);
        b.Put(r, name);
        b.Put(r + 4, json);
        b.Put(head + 8 + 4 * i, at);
    }
    return AppendBody(b, "FEDS", image, error);
}

}  // namespace kngw
