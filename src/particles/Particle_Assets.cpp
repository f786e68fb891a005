// Particle-system assets of the game data: the emitter definitions ("PSEM",
// each making a particle type) and the system assets ("PSYS", lists of
// definition indices), turning an asset into a run-time system and bursting
// an asset's emitters into an existing system. Both chunks are outside
// input: every count, offset, text and record is checked against the chunk
// and the file image before use.
#include <cstring>
#include <vector>

#include "core/Console.h"
#include "particles/Particle.h"
#include "room/Room_Layers.h"

namespace {
// Current emitter definitions in file record order. System assets refer to them by index into this
// table, so the position of an entry is its identity.
std::vector<CParticleEmitterResource*> s_defs;
std::vector<CParticleSystemResource*> s_assets;
// Definitions of an earlier load: emitters made from them still point at
// their names, so they live until everything is freed.
std::vector<CParticleEmitterResource*> s_retired;

// Reads from the file image with a bounds check. It borrows the image and frees nothing.
struct Reader {
    const uint8_t* image;
    uint32_t imageSize;
    bool U32(uint64_t offset, uint32_t* out) const {
        // The offset is 64 bits wide so the sum can't wrap: 0xFFFFFFFE + 4 becomes 0x100000002 and
        // is refused, where a 32-bit sum would give 2 and pass.
        if (offset + 4 > imageSize) return false;
        std::memcpy(out, image + offset, 4);
        return true;
    }
    // A zero-terminated text inside the image; null when it runs out.
    const char* Text(uint32_t offset) const {
        if (offset >= imageSize) return nullptr;
        // The search for the terminator stops at the end of the image, so a text cut off by the
        // end of the file gives null instead of being read past it.
        const void* end = std::memchr(image + offset, 0, imageSize - offset);
        return end ? reinterpret_cast<const char*>(image + offset) : nullptr;
    }
};

// Returns a copy that the caller owns and must free with delete[]. Null stays null, which is how
// an asset without a name keeps a null name.
char* Dup(const char* t) {
    if (!t) return nullptr;
    const size_t n = std::strlen(t);
    char* c = new char[n + 1];
    std::memcpy(c, t, n + 1);
    return c;
}

// Neither this nor F checks bounds, so callers must first test that the whole record fits. The
// memcpy allows records at unaligned offsets.
int32_t I(const uint8_t* r, int o) {
    int32_t v;
    std::memcpy(&v, r + o, 4);
    return v;
}
float F(const uint8_t* r, int o) {
    float v;
    std::memcpy(&v, r + o, 4);
    return v;
}
// Float to int the way a truncating cast does, without undefined results.
int32_t Trunc(float f) {
    // Written as a negated range test so that NaN, which fails both comparisons, gives 0 as well.
    // Within the range 2.9 gives 2 and -2.9 gives -2.
    if (!(f > -2147483648.0f && f < 2147483648.0f)) return 0;
    return int32_t(f);
}

// The record offsets of a chunk: word 1 is the count, then the offsets.
bool Offsets(const uint8_t* payload, uint32_t size, const Reader& rd, std::vector<uint32_t>* out, const char* id) {
    // Cleared first, so both failure paths leave the list empty.
    out->clear();
    if (size < 8) {
        g_pConsole->Output("%s chunk is too short (%u bytes)\n", id, size);
        return false;
    }
    uint32_t n;
    std::memcpy(&n, payload + 4, 4);
    // Dividing the room instead of multiplying the count keeps a huge count from overflowing. A
    // 20-byte chunk has room for (20 - 8) / 4 = 3 offsets; the size test above keeps the
    // subtraction from wrapping.
    if (n > (size - 8) / 4) {
        g_pConsole->Output("%s chunk names %u records but has room for %u\n", id, n, (size - 8) / 4);
        return false;
    }
    out->resize(n);
    // The offsets themselves are not tested here. Each loader checks them against the image,
    // because the record sizes differ.
    for (uint32_t i = 0; i < n; ++i) std::memcpy(&(*out)[i], payload + 8 + 4 * size_t(i), 4);
    (void)rd;
    return true;
}
}  // namespace

// Makes one particle type and one definition per record. A bad record ends the load with false,
// and the definitions made before it stay in the table.
bool ParticleEmitterResource_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    const Reader rd{image, imageSize};
    std::vector<uint32_t> offs;
    if (!Offsets(payload, size, rd, &offs, "PSEM")) return false;
    // Done only after the chunk header has passed, so a malformed header leaves the current
    // definitions in place. The new ones are then numbered from 0 again.
    s_retired.insert(s_retired.end(), s_defs.begin(), s_defs.end());
    s_defs.clear();
    s_defs.reserve(offs.size());
    for (size_t i = 0; i < offs.size(); ++i) {
        const uint64_t at = offs[i];
        // The last field read is the word at 232, so a record needs 232 + 4 = 236 bytes. This one
        // test covers every fixed-offset read below.
        if (at + 236 > imageSize) {
            g_pConsole->Output("PSEM record %zu at %llu runs past the end of the file\n", i, (unsigned long long)at);
            return false;
        }
        const uint8_t* r = image + at;
        uint32_t nameOff;
        std::memcpy(&nameOff, r, 4);
        // A name is required here: offset 0 is looked up like any other, unlike in the system
        // records, where 0 means no name.
        const char* name = rd.Text(nameOff);
        if (!name) {
            g_pConsole->Output("PSEM record %zu has a name outside the file\n", i);
            return false;
        }
        const int32_t t = ParticleType_Create();
        CParticleType* pt = ParticleType_Get(t);
        pt->sprite = I(r, 72);
        pt->shape = I(r, 76);
        pt->startImage = Trunc(F(r, 80));
        pt->animate = I(r, 84) != 0, pt->stretch = I(r, 88) != 0, pt->randomImage = I(r, 92) != 0;
        pt->colourMode = 2;
        for (int c = 0; c < 3; ++c) pt->colour[c] = I(r, 96 + 4 * c);
        // The top byte of each colour word is its alpha. The unsigned cast stops the shift from
        // copying the sign bit: 0x80FFFFFF gives 128 / 255, about 0.5, where a signed shift would
        // give -128 / 255.
        pt->alpha1 = float(uint32_t(I(r, 96)) >> 24) / 255.0f;
        pt->alpha2 = float(uint32_t(I(r, 100)) >> 24) / 255.0f;
        pt->alpha3 = float(uint32_t(I(r, 104)) >> 24) / 255.0f;
        pt->additive = I(r, 108) != 0;
        pt->lifeMin = Trunc(F(r, 112)), pt->lifeMax = Trunc(F(r, 116));
        pt->xScale = F(r, 120), pt->yScale = F(r, 124);
        pt->sizeXMin = F(r, 128), pt->sizeXMax = F(r, 132), pt->sizeYMin = F(r, 136), pt->sizeYMax = F(r, 140);
        pt->sizeXIncr = F(r, 144), pt->sizeYIncr = F(r, 148), pt->sizeXWiggle = F(r, 152), pt->sizeYWiggle = F(r, 156);
        pt->speedMin = F(r, 160), pt->speedMax = F(r, 164), pt->speedIncr = F(r, 168), pt->speedWiggle = F(r, 172);
        pt->gravAmount = F(r, 176), pt->gravDir = F(r, 180);
        pt->dirMin = F(r, 184), pt->dirMax = F(r, 188), pt->dirIncr = F(r, 192), pt->dirWiggle = F(r, 196);
        pt->angMin = F(r, 200), pt->angMax = F(r, 204), pt->angIncr = F(r, 208), pt->angWiggle = F(r, 212);
        pt->angRelative = I(r, 216) != 0;
        pt->deathType = I(r, 220), pt->deathNumber = I(r, 224), pt->stepType = I(r, 228), pt->stepNumber = I(r, 232);
        auto* d = new CParticleEmitterResource();
        d->name = Dup(name);
        d->enabled = I(r, 4) != 0;
        d->mode = I(r, 8);
        d->number = F(r, 12);
        d->relative = I(r, 16) != 0;
        d->delayMin = F(r, 20), d->delayMax = F(r, 24), d->delayUnit = I(r, 28);
        d->intervalMin = F(r, 32), d->intervalMax = F(r, 36), d->intervalUnit = I(r, 40);
        d->distribution = I(r, 44);
        d->shape = I(r, 48);
        const float cx = F(r, 52), cy = F(r, 56), w = F(r, 60), h = F(r, 64);
        // The record holds a centre and a size, while emitters use edges: centre 100 with width 40
        // becomes 80 to 120.
        d->xmin = cx - w / 2, d->xmax = cx + w / 2, d->ymin = cy - h / 2, d->ymax = cy + h / 2;
        d->type = t;
        // Copied after every field of the type is filled in, since ParticleResources_RemakeTypes
        // restores a type from this copy alone.
        d->settings = *pt;
        s_defs.push_back(d);
    }
    return true;
}

// Needs the emitter definitions to be loaded first, since each index is checked against that table
// and dropped when it is out of range. Assets are appended to the table.
bool ParticleSystemResource_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    const Reader rd{image, imageSize};
    std::vector<uint32_t> offs;
    if (!Offsets(payload, size, rd, &offs, "PSYS")) return false;
    for (size_t i = 0; i < offs.size(); ++i) {
        const uint64_t at = offs[i];
        uint32_t m;
        // The fixed part is six words, with the emitter count in the last one at offset 20. The
        // list of indices follows at 24.
        if (at + 24 > imageSize || !rd.U32(at + 20, &m)) {
            g_pConsole->Output("PSYS record %zu at %llu runs past the end of the file\n", i, (unsigned long long)at);
            return false;
        }
        // The test above guarantees at + 24 <= imageSize, so this subtraction can't wrap. With a
        // 1000-byte image and a record at 900, at most 76 / 4 = 19 emitters fit.
        if (m > (imageSize - at - 24) / 4) {
            g_pConsole->Output("PSYS record %zu lists %u emitters past the end of the file\n", i, m);
            return false;
        }
        const uint8_t* r = image + at;
        const uint32_t nameOff = uint32_t(I(r, 0));
        const char* name = nameOff ? rd.Text(nameOff) : nullptr;
        if (nameOff && !name) {
            g_pConsole->Output("PSYS record %zu has a name outside the file\n", i);
            return false;
        }
        auto* a = new CParticleSystemResource();
        a->name = Dup(name);
        a->xorigin = I(r, 4), a->yorigin = I(r, 8);
        a->drawOrder = I(r, 12);
        a->globalSpace = I(r, 16) != 0;
        a->index = int32_t(s_assets.size());
        a->emitters.reserve(m);
        for (uint32_t k = 0; k < m; ++k) {
            // Read as signed, so negative indices are caught too. A bad index costs the asset only
            // that one emitter, and its list ends up shorter than the count in the record.
            const int32_t d = I(r, 24 + 4 * int(k));
            if (d < 0 || d >= int32_t(s_defs.size())) {
                g_pConsole->Output("WARNING: particle system asset %d names emitter definition %d of %d; skipped\n",
                                   a->index, d, int32_t(s_defs.size()));
                continue;
            }
            a->emitters.push_back(d);
        }
        s_assets.push_back(a);
    }
    return true;
}

bool ParticleSystemResource_IsValid(int32_t index) {
    return index >= 0 && index < int32_t(s_assets.size()) && s_assets[size_t(index)];
}
CParticleSystemResource* ParticleSystemResource_Get(int32_t index) {
    return ParticleSystemResource_IsValid(index) ? s_assets[size_t(index)] : nullptr;
}
CParticleEmitterResource* ParticleEmitterResource_Get(int32_t index) {
    return index >= 0 && index < int32_t(s_defs.size()) ? s_defs[size_t(index)] : nullptr;
}

// Returns the new system's handle, or -1 when none could be made. When an element is given,
// layerId is not used.
int32_t ParticleSystemResource_Instantiate(int32_t asset, int32_t layerId, bool persistent,
                                           CLayerParticleElement* element) {
    const int32_t s = element ? ParticleSystem_CreateForElement(-1, persistent, element)
                              : ParticleSystem_Create(layerId, persistent);
    if (s == -1) return -1;
    // An index naming no asset gives an empty system.
    const CParticleSystemResource* a = ParticleSystemResource_Get(asset);
    if (!a) return s;
    CParticleSystem* ps = ParticleSystem_Get(s);
    ps->asset = a->index;
    ps->oldToNew = a->drawOrder == 0;
    ps->globalSpace = a->globalSpace;
    // Walks the list backwards, so definitions 4, 7, 9 are created as 9, 7, 4;
    // ParticleSystem_BurstAsset pairs them in the same order. The test comes before the decrement,
    // so index 0 is handled and the unsigned counter never indexes after wrapping.
    for (size_t j = a->emitters.size(); j-- > 0;) {
        const CParticleEmitterResource* d = s_defs[size_t(a->emitters[j])];
        const int32_t e = ParticleEmitter_Create(s);
        CParticleEmitter* em = ParticleEmitter_Get(s, e);
        em->name = d->name;
        em->enabled = d->enabled, em->mode = d->mode, em->number = d->number, em->relative = d->relative;
        em->distribution = d->distribution, em->shape = d->shape;
        em->xmin = d->xmin, em->xmax = d->xmax, em->ymin = d->ymin, em->ymax = d->ymax;
        em->type = d->type;
        em->delayMin = float(d->delayMin), em->delayMax = float(d->delayMax), em->delayUnit = d->delayUnit;
        // Both remaining times are drawn before the enabled test below, so a disabled emitter
        // carries them as well.
        em->delayRemaining = Particle_DrawRemaining(em->delayMin, em->delayMax, em->delayUnit);
        em->intervalMin = float(d->intervalMin), em->intervalMax = float(d->intervalMax);
        em->intervalUnit = d->intervalUnit;
        em->intervalRemaining = Particle_DrawRemaining(em->intervalMin, em->intervalMax, em->intervalUnit);
        if (!em->enabled) continue;
        // Mode 0 sets up a stream. In any other mode the emitter spawns its particles at once,
        // unless a delay is still to run.
        if (d->mode == 0) {
            ParticleEmitter_SetStream(s, e, d->type, d->number);
        } else if (!(em->delayRemaining > 0)) {
            ParticleEmitter_Spawn(s, e, em->shape, em->distribution, d->type, em->xmin, em->ymin,
                                  em->xmax - em->xmin, em->ymax - em->ymin, d->number);
        }
    }
    return s;
}

// Spawns at once from the asset's definitions, shifted by x and y, without looking at their mode,
// delay or interval. The system's emitters only receive the particles; their own settings are not
// used or changed.
void ParticleSystem_BurstAsset(int32_t s, float x, float y, int32_t asset) {
    CParticleSystem* ps = ParticleSystem_Get(s);
    if (!ps) {
        g_pConsole->Output("part_particles_burst :: particle system does not exist!\n");
        return;
    }
    const CParticleSystemResource* a = ParticleSystemResource_Get(asset);
    if (!a) {
        g_pConsole->Output("part_particles_burst :: particle system asset does not exist!\n");
        return;
    }
    // Collects the enabled, existing emitters and creates more until there is one per definition.
    // With one usable emitter and an asset of three, two are created; surplus emitters are left
    // alone.
    std::vector<int32_t> list;
    for (size_t i = 0; i < ps->emitters.size(); ++i)
        if (ps->emitters[i]->enabled && ps->emitters[i]->exists) list.push_back(int32_t(i));
    while (list.size() < a->emitters.size()) list.push_back(ParticleEmitter_Create(s));
    const size_t count = a->emitters.size();
    for (size_t j = 0; j < count; ++j) {
        const CParticleEmitterResource* d = s_defs[size_t(a->emitters[count - 1 - j])];
        // A disabled definition still uses up its place in the list, so the pairing of the others
        // doesn't shift.
        if (!d->enabled) continue;
        // The region is passed as corner and size: edges 80 to 120 with x = 200 give a corner at
        // 280 and a width of 40.
        ParticleEmitter_Spawn(s, list[j], d->shape, d->distribution, d->type, d->xmin + x, d->ymin + y,
                              d->xmax - d->xmin, d->ymax - d->ymin, d->number);
    }
}

void ParticleResources_RemakeTypes() {
    for (CParticleEmitterResource* d : s_defs) {
        if (!d) continue;
        // The new handle may differ from the old one, so it replaces the stored number that later
        // instantiations and bursts read.
        d->type = ParticleType_Create();
        if (CParticleType* pt = ParticleType_Get(d->type)) *pt = d->settings;
    }
}

void ParticleResources_Free() {
    // Retired definitions join the current ones so that one loop frees both. After this no emitter
    // may read its name any more, since the text belonged to a definition.
    s_defs.insert(s_defs.end(), s_retired.begin(), s_retired.end());
    s_retired.clear();
    for (auto* d : s_defs) {
        if (d) delete[] d->name;
        delete d;
    }
    s_defs.clear();
    for (auto* a : s_assets) {
        if (a) delete[] a->name;
        delete a;
    }
    s_assets.clear();
}
