// Writes particle-system assets. See GameWriter_Particles.h.
#include "GameWriter_Particles.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "GameWriter_Text.h"

namespace kngw {
namespace {

// Accepts a word only when the conversion consumes it to the end, so "12x" fails. An empty word
// needs its own test, since its end pointer also stands on a NUL.
bool Num(const std::string& s, double* v) {
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    if (end && *end == 0 && !s.empty()) return true;
    // Hexadecimal words (colours).
    const unsigned long long u = std::strtoull(s.c_str(), &end, 0);
    // A double holds integers up to 2^53 exactly, so a colour word such as 0xFF00FF00 survives the
    // trip through double and back to uint32_t.
    if (end && *end == 0 && !s.empty()) {
        *v = double(u);
        return true;
    }
    return false;
}

// Reads the key's n numbers after position i.
bool Take(const std::vector<std::string>& t, size_t& i, int n, double* out) {
    // Position i holds the key and its numbers sit at i + 1 to i + n, so i + n has to be a valid
    // index. With i = 2 and n = 3 the line needs at least 6 words, and i ends at 5, the last
    // number; the caller's ++i then reaches the next key. On failure i does not move.
    if (i + size_t(n) >= t.size()) return false;
    for (int k = 0; k < n; ++k)
        if (!Num(t[i + 1 + size_t(k)], &out[k])) return false;
    i += size_t(n);
    return true;
}

// Walks the words as keys with their values; keys that are absent keep the defaults of PsemDef,
// and a repeated key overwrites the earlier values. The caller has checked that t[1] exists.
bool ParsePsem(const std::vector<std::string>& t, PsemDef* d, std::string* err) {
    d->name = t[1];
    for (size_t i = 2; i < t.size(); ++i) {
        // A reference to the key's own word: it still names the key after Take has moved i, which
        // the error messages below rely on.
        const std::string& k = t[i];
        double v[6] = {};
        // The helpers share i and v by reference, so a successful call both fills v and steps over
        // the numbers. The longest request below is four, within the six places of v.
        auto need = [&](int n) { return Take(t, i, n, v); };
        auto f = [&](float* dst, int n) {
            if (!need(n)) return false;
            for (int j = 0; j < n; ++j) dst[j] = float(v[j]);
            return true;
        };
        auto n1 = [&](int32_t* dst) {
            if (!need(1)) return false;
            *dst = int32_t(v[0]);
            return true;
        };
        // Keys of mixed types assign inside a comma expression that ends in true. The && in front
        // lets those assignments run only after all the numbers were read, and ok then reports
        // just whether Take succeeded.
        bool ok = true;
        if (k == "disabled") d->enabled = 0;
        else if (k == "relative") d->relative = 1;
        else if (k == "stretch") d->stretch = 1;
        else if (k == "randomimage") d->randomImage = 1;
        else if (k == "additive") d->additive = 1;
        else if (k == "relorientation") d->relOrientation = 1;
        else if (k == "mode") ok = n1(&d->mode);
        else if (k == "number") ok = f(&d->number, 1);
        else if (k == "delay") ok = need(3) && (d->delayMin = float(v[0]), d->delayMax = float(v[1]), d->delayUnit = int32_t(v[2]), true);
        else if (k == "interval") ok = need(3) && (d->intervalMin = float(v[0]), d->intervalMax = float(v[1]), d->intervalUnit = int32_t(v[2]), true);
        else if (k == "distribution") ok = n1(&d->distribution);
        else if (k == "shape") ok = n1(&d->shape);
        else if (k == "region") ok = f(d->region, 4);
        else if (k == "sprite") ok = n1(&d->sprite);
        else if (k == "pshape") ok = n1(&d->pshape);
        else if (k == "frame") ok = f(&d->frame, 1);
        else if (k == "animate") ok = n1(&d->animate);
        else if (k == "colours") ok = need(3) && (d->colours[0] = uint32_t(v[0]), d->colours[1] = uint32_t(v[1]), d->colours[2] = uint32_t(v[2]), true);
        else if (k == "life") ok = f(d->life, 2);
        else if (k == "scale") ok = f(d->scale, 2);
        else if (k == "size") ok = f(d->size, 4);
        else if (k == "sizeincr") ok = f(d->sizeIncr, 2);
        else if (k == "sizewiggle") ok = f(d->sizeWiggle, 2);
        else if (k == "speed") ok = f(d->speed, 4);
        else if (k == "gravity") ok = f(d->gravity, 2);
        else if (k == "direction") ok = f(d->direction, 4);
        else if (k == "orientation") ok = f(d->orientation, 4);
        else if (k == "death") ok = need(2) && (d->deathType = int32_t(v[0]), d->deathNumber = int32_t(v[1]), true);
        else if (k == "step") ok = need(2) && (d->stepType = int32_t(v[0]), d->stepNumber = int32_t(v[1]), true);
        else return Fail(err, "psem " + d->name + ": unknown key " + k);
        if (!ok) return Fail(err, "psem " + d->name + ": bad values for " + k);
    }
    return true;
}

bool ParsePsys(const std::vector<std::string>& t, PsysDef* s, std::string* err) {
    // "-" becomes an empty name, which Chunk stores as name offset 0 with no text.
    s->name = t[1] == "-" ? "" : t[1];
    for (size_t i = 2; i < t.size(); ++i) {
        double v[2];
        const std::string& k = t[i];
        // A known key whose numbers are missing or malformed fails its && and falls through to the
        // "bad key" error at the end of the chain.
        if (k == "global") s->global = 1;
        else if (k == "origin" && Take(t, i, 2, v)) s->xorigin = int32_t(v[0]), s->yorigin = int32_t(v[1]);
        else if (k == "order" && Take(t, i, 1, v)) s->drawOrder = int32_t(v[0]);
        else if (k == "emitters") {
            // Consumes the rest of the line through the shared i, which also ends the outer loop,
            // so this key must come last. "psys Fire order 5 emitters 0 2" gives draw order 5 and
            // emitters 0 and 2.
            for (++i; i < t.size(); ++i) {
                if (!Num(t[i], v)) return Fail(err, "psys " + s->name + ": bad emitter index " + t[i]);
                s->emitters.push_back(int32_t(v[0]));
            }
        } else return Fail(err, "psys " + s->name + ": bad key " + k);
    }
    return true;
}

struct Out {
    std::vector<uint8_t>& b;
    void U32(uint32_t v) {
        uint8_t w[4];
        std::memcpy(w, &v, 4);
        b.insert(b.end(), w, w + 4);
    }
    void I32(int32_t v) { U32(uint32_t(v)); }
    void F32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        U32(v);
    }
    // Takes a position in b, not a file offset: base must not be added here. The four bytes have
    // to exist already.
    void Set(size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
};

// One chunk at the end of b (file offsets are b's positions plus base): a
// header word, the count, the offset table, then per record its text (when
// it has one) and the record.
template <class Item, class Record>
void Chunk(std::vector<uint8_t>& b, uint32_t base, const char* id, const std::vector<Item>& items,
           const std::string& (*nameOf)(const Item&), Record record) {
    Out o{b};
    b.insert(b.end(), id, id + 4);
    const size_t sizeAt = b.size();
    o.U32(0);
    // The size stored at the end counts from here, so it leaves out the tag and the size word
    // itself.
    const size_t start = b.size();
    o.U32(1);
    o.U32(uint32_t(items.size()));
    const size_t table = b.size();
    // Reserves the offset table with zeros; the loop fills an entry once its record's position is
    // known.
    b.insert(b.end(), 4 * items.size(), 0);
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& name = nameOf(items[i]);
        uint32_t nameAt = 0;
        if (!name.empty()) {
            nameAt = base + uint32_t(b.size());
            b.insert(b.end(), name.begin(), name.end());
            b.push_back(0);
        }
        while (b.size() % 4) b.push_back(0);
        // Runs after the padding, so the entry names the record and not its text. With base 0, b
        // at 100 bytes and the name "Fire", the text starts at 100, its NUL ends at 105, padding
        // leads to 108, and the entry holds 108.
        o.Set(table + 4 * i, base + uint32_t(b.size()));
        record(o, items[i], nameAt);
    }
    o.Set(sizeAt, uint32_t(b.size() - start));
}

const std::string& PsemName(const PsemDef& d) { return d.name; }
const std::string& PsysName(const PsysDef& s) { return s.name; }

// Writes both chunks even when one list is empty; that chunk then has a count of 0. The order of
// the writes in the two lambdas is the record layout, so moving a line shifts every field after
// it.
void WriteChunks(const ParticleProject& p, std::vector<uint8_t>& b, uint32_t base) {
    Chunk(b, base, "PSEM", p.definitions, PsemName, [](Out& o, const PsemDef& d, uint32_t nameAt) {
        // The record has a fixed length of 59 words, 236 bytes, whatever the definition holds.
        o.U32(nameAt);
        o.I32(d.enabled), o.I32(d.mode), o.F32(d.number), o.I32(d.relative);
        o.F32(d.delayMin), o.F32(d.delayMax), o.I32(d.delayUnit);
        o.F32(d.intervalMin), o.F32(d.intervalMax), o.I32(d.intervalUnit);
        o.I32(d.distribution), o.I32(d.shape);
        for (float r : d.region) o.F32(r);
        o.U32(0);
        o.I32(d.sprite), o.I32(d.pshape), o.F32(d.frame);
        o.I32(d.animate), o.I32(d.stretch), o.I32(d.randomImage);
        for (uint32_t c : d.colours) o.U32(c);
        o.I32(d.additive);
        o.F32(d.life[0]), o.F32(d.life[1]), o.F32(d.scale[0]), o.F32(d.scale[1]);
        for (float v : d.size) o.F32(v);
        o.F32(d.sizeIncr[0]), o.F32(d.sizeIncr[1]), o.F32(d.sizeWiggle[0]), o.F32(d.sizeWiggle[1]);
        for (float v : d.speed) o.F32(v);
        o.F32(d.gravity[0]), o.F32(d.gravity[1]);
        for (float v : d.direction) o.F32(v);
        for (float v : d.orientation) o.F32(v);
        o.I32(d.relOrientation);
        o.I32(d.deathType), o.I32(d.deathNumber), o.I32(d.stepType), o.I32(d.stepNumber);
    });
    // These records vary in length: six words, the last being the emitter count, then one word per
    // index. Two emitters make 8 words, 32 bytes.
    Chunk(b, base, "PSYS", p.systems, PsysName, [](Out& o, const PsysDef& s, uint32_t nameAt) {
        o.U32(nameAt);
        o.I32(s.xorigin), o.I32(s.yorigin), o.I32(s.drawOrder), o.I32(s.global);
        o.I32(int32_t(s.emitters.size()));
        for (int32_t e : s.emitters) o.I32(e);
    });
}

}  // namespace

bool ParseParticleManifest(const std::string& text, ParticleProject* out, std::string* rest, std::string* error) {
    std::istringstream in(text);
    std::string line, kept;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        const size_t hash = line.find('#');
        // The '#' comment is cut off just for splitting; a line that is passed on keeps its full
        // text for the next parser.
        const std::vector<std::string> t = Split(hash == std::string::npos ? line : line.substr(0, hash));
        if (!t.empty() && (t[0] == "psem" || t[0] == "psys")) {
            if (t.size() < 2) return Fail(error, "line " + std::to_string(lineNo) + ": " + t[0] + " needs a name");
            std::string err;
            if (t[0] == "psem") {
                // The entry is added before it is parsed, so its position follows the order of the
                // lines, which is the index psys lines use. After a failure a half-filled entry
                // stays in the list, and *rest is not assigned.
                out->definitions.emplace_back();
                if (!ParsePsem(t, &out->definitions.back(), &err))
                    return Fail(error, "line " + std::to_string(lineNo) + ": " + err);
            } else {
                out->systems.emplace_back();
                if (!ParsePsys(t, &out->systems.back(), &err))
                    return Fail(error, "line " + std::to_string(lineNo) + ": " + err);
            }
            kept += "\n";  // line numbers of the rest stay as they were
            continue;
        }
        kept += line + "\n";
    }
    *rest = kept;
    return true;
}

bool AppendParticleChunks(const ParticleProject& p, std::vector<uint8_t>* image, std::string* error) {
    // An empty project leaves the image untouched and succeeds before the header is looked at.
    if (p.Empty()) return true;
    if (image->size() < 8 || std::memcmp(image->data(), "FORM", 4) != 0) return Fail(error, "not a game image");
    // Base 0 because b is the image itself, so its positions already are file offsets.
    WriteChunks(p, *image, 0);
    const uint32_t form = uint32_t(image->size() - 8);
    std::memcpy(image->data() + 4, &form, 4);
    return true;
}

std::vector<uint8_t> ParticleChunkBytes(const ParticleProject& p, uint32_t base) {
    // There is no FORM header and no test for an empty project here: without assets the result is
    // still two chunks with a count of 0.
    std::vector<uint8_t> b;
    WriteChunks(p, b, base);
    return b;
}

}  // namespace kngw
