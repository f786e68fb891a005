// The mutation campaign: a fixed seed makes damaged variants of a game the
// writer builds with every chunk the runner reads (header, options, scripts,
// global and end code, objects, timelines, code with its variable and
// function chains, tags, paths, strings, texture pages and groups, embedded
// images, sprites, backgrounds, fonts, sounds with their groups and data,
// sequences, particle emitters and systems, rooms with views, tiles and every kind of layer, extensions,
// shaders, effect types). Damage inside each chunk: single bit flips and flips of a few
// bytes, words set to 0, 1, -1, 0x7fffffff, 0x80000000, the chunk's or the
// file's size or their own offset, cuts at field boundaries and at any byte,
// counts moved. Damage to the structure around each chunk: the file cut or
// ended where it starts, the chunk dropped, present twice or swapped with the
// next, its size word wrong, its id unknown, its count exchanged with the
// next chunk's. Damage inside the code: argument counts, opcodes, branch
// distances. Aimed damage: string lengths off by one, chunks twice, swapped
// chunks, a header's window size.
//
// Each variant runs on the executable as a child; it must end with status 0
// or 1 and never with a signal, a sanitizer report or a hang. A strict
// variant (damage no reader may take as data: cuts, chunks twice or swapped,
// sizes and counts that no longer fit, and the kinds of damage that every
// word of some chunks of this game shows) ends with status 0 only when the
// game printed what the undamaged game prints; a changed word can make another
// valid game (another code unit, count or position), which no reader can tell
// from the real one. Aimed variants that the loader must refuse (among them
// references from one chunk into another's table that miss it) end with
// status 1 and a report naming the chunk. A variant that still runs after its
// time (damaged code may loop like any game) gets SIGTERM and must then end
// through the ordinary shutdown.
//
// CI runs a fixed sample: two variants of every chunk, of two different
// kinds of damage, half the damaged instructions and every aimed variant.
// KN_MUTATION_FULL=1 (scripts/mutation.sh) runs them all, more than a
// thousand, each once; the test directory's summary.tsv lists every outcome.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "HostTestUtil.h"

namespace fs = std::filesystem;

namespace {

// KN_MUTATION_RUNNER names another runner executable (a copy of the build's
// own, say, so that a long campaign is not disturbed by a rebuild).
const std::string kRunner = std::getenv("KN_MUTATION_RUNNER") && *std::getenv("KN_MUTATION_RUNNER")
                                ? std::string(std::getenv("KN_MUTATION_RUNNER"))
                                : std::string(KN_BINARY_DIR) + "/kestrelon";
constexpr uint32_t kSeed = 23;
constexpr int kRunsPerChunk = 32;
// The full campaign's second round per chunk, from another seed.
constexpr int kExtraRunsPerChunk = 4;
// The CI sample keeps every kSampleStep-th variant of each chunk.
constexpr int kSampleStep = 16;
constexpr int kParallel = 2;
// A variant is asked to stop after this long, and is hung when it has not
// ended this long after the request.
constexpr int kSoftSeconds = 20;
constexpr int kHardSeconds = 30;
// The undamaged game is known to end: its bound only catches a hang, so a
// busy machine that slows it down cannot fail the campaign.
constexpr int kCleanSeconds = 600;



struct Chunk {
    std::string id;
    uint32_t start, size;  // payload
};

std::vector<Chunk> Chunks(const std::vector<uint8_t>& img) {
    std::vector<Chunk> out;
    size_t at = 8;
    while (at + 8 <= img.size()) {
        uint32_t len;
        std::memcpy(&len, img.data() + at + 4, 4);
        if (at + 8 + len > img.size()) break;
        out.push_back({std::string(reinterpret_cast<const char*>(img.data() + at), 4), uint32_t(at + 8), len});
        at += 8 + len;
    }
    return out;
}

struct Variant {
    std::string what;
    std::vector<uint8_t> bytes;
    // Damage no reader may take as data: a run that ends with status 0 must
    // print what the undamaged game prints. (A changed word of code or a
    // name moved to another text can make another valid game, which no
    // reader can tell from the real one.)
    bool strict = false;
    // Non-empty: damage the loader must refuse, with status 1 and this text
    // (its report naming the chunk).
    std::string refusedWith = {};
};

bool FullCampaign() {
    const char* full = std::getenv("KN_MUTATION_FULL");
    return full && *full && std::strcmp(full, "0") != 0;
}

// The kinds of damage inside a chunk (the cases of MakeVariants).
enum DamageKind {
    kCutAtWord, kCutAtByte, kBitFlip, kByteFlips, kWordZero, kWordOne, kWordMinusOne, kWordMax, kWordMin,
    kWordChunkSize, kWordFileSize, kWordItself, kWordPlusFour, kCountWord,
};

// Damage that the readers see in every word of these chunks of the
// campaign's game: a code list (GLOB, KNEN) names units of the code chunk
// and fills its chunk; a script names a unit of the code chunk (a constructor
// too: bit 31 apart) and code calls it by name; the objects name the sprite.
// Other kinds can make another valid game there (another unit, another width).
bool StrictKind(const std::string& id, int kind) {
    struct Entry {
        const char* id;
        std::vector<int> kinds;
    };
    static const Entry kStrict[] = {
        {"GLOB", {kWordMinusOne, kWordMax, kWordMin, kWordFileSize, kWordItself, kCountWord}},
        {"KNEN", {kWordMinusOne, kWordMax, kWordMin, kWordFileSize, kWordItself, kCountWord}},
        {"SCPT", {kWordMinusOne, kWordMax, kWordFileSize, kWordItself, kWordChunkSize, kCountWord}},
        {"SPRT", {kCountWord}},
    };
    for (const Entry& e : kStrict)
        if (id == e.id) return std::find(e.kinds.begin(), e.kinds.end(), kind) != e.kinds.end();
    return false;
}

// Damaged copies of the image, a fixed number per chunk (the sample: every
// kSampleStep-th of them). The generator runs through every variant either
// way, so a sampled variant is the same as in the full campaign. The kinds:
// single bit flips and flips of a few bytes; a word set to a boundary value
// (0, 1, -1, 0x7fffffff, 0x80000000, the chunk's size, the file's size, its
// own offset, one past a neighbouring word); cuts at a field (word) boundary
// and at any byte; and the chunk's first word (most often a count) moved.
std::vector<Variant> MakeVariants(const std::vector<uint8_t>& img, const std::vector<Chunk>& chunks, bool full,
                                  uint32_t seed = kSeed, int runsPerChunk = kRunsPerChunk) {
    std::mt19937 rng(seed);
    std::vector<Variant> out;
    int rotation = 0;  // each chunk starts at another kind of damage
    const uint32_t fileSize = uint32_t(img.size());
    for (const Chunk& c : chunks) {
        ++rotation;
        if (c.size < 4) continue;
        auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
        for (int k = 0; k < runsPerChunk; ++k) {
            Variant v{c.id, img};
            const uint32_t word = c.start + 4 * pick(std::max<uint32_t>(1, c.size / 4));
            uint32_t old = 0;
            if (word + 4 <= v.bytes.size()) std::memcpy(&old, v.bytes.data() + word, 4);
            auto setWord = [&](uint32_t value) {
                if (word + 4 <= v.bytes.size()) std::memcpy(v.bytes.data() + word, &value, 4);
            };
            char what[96];
            const int kind = (k + rotation) % 14;
            switch (kind) {
                case 0: {  // cut at a field boundary inside the chunk
                    const uint32_t cut = c.start + 4 * pick(std::max<uint32_t>(1, c.size / 4));
                    v.bytes.resize(cut);
                    std::snprintf(what, sizeof what, "cut at word %u", cut);
                    break;
                }
                case 1: {  // cut at any byte
                    const uint32_t cut = c.start + pick(c.size);
                    v.bytes.resize(cut);
                    std::snprintf(what, sizeof what, "cut at %u", cut);
                    break;
                }
                case 2: {  // one bit
                    const uint32_t at = c.start + pick(c.size), bit = pick(8);
                    v.bytes[at] ^= uint8_t(1u << bit);
                    std::snprintf(what, sizeof what, "bit %u of byte %u", bit, at);
                    break;
                }
                case 3: {  // flips of a few bytes
                    std::snprintf(what, sizeof what, "byte flips from %u", word);
                    for (int f = 0; f < 4; ++f) v.bytes[c.start + pick(c.size)] ^= uint8_t(1u << pick(8));
                    break;
                }
                case 4: setWord(0); std::snprintf(what, sizeof what, "word %u = 0", word); break;
                case 5: setWord(1); std::snprintf(what, sizeof what, "word %u = 1", word); break;
                case 6: setWord(0xFFFFFFFFu); std::snprintf(what, sizeof what, "word %u = -1", word); break;
                case 7: setWord(0x7FFFFFFFu); std::snprintf(what, sizeof what, "word %u = 0x7fffffff", word); break;
                case 8: setWord(0x80000000u); std::snprintf(what, sizeof what, "word %u = 0x80000000", word); break;
                case 9: setWord(c.size); std::snprintf(what, sizeof what, "word %u = chunk size", word); break;
                case 10: setWord(fileSize); std::snprintf(what, sizeof what, "word %u = file size", word); break;
                case 11: setWord(word); std::snprintf(what, sizeof what, "word %u = itself", word); break;
                case 12: setWord(old + 4); std::snprintf(what, sizeof what, "word %u + 4", word); break;
                default: {  // the chunk's first word (most often a count)
                    uint32_t count;
                    std::memcpy(&count, v.bytes.data() + c.start, 4);
                    const uint32_t huge[] = {0u, 0xFFFFFFFFu, 0x00FFFFFFu, c.size, c.start, count + 1, count - 1};
                    const uint32_t value = huge[pick(7)];
                    std::memcpy(v.bytes.data() + c.start, &value, 4);
                    std::snprintf(what, sizeof what, "count word = %u", value);
                    break;
                }
            }
            v.what = c.id + ": " + what;
            // A cut file can never pass for a whole one; a changed word can
            // be another valid game (another code unit, count or position).
            v.strict = v.bytes.size() != img.size() || StrictKind(c.id, kind);
            if (full || k % kSampleStep == 0) out.push_back(std::move(v));
        }
    }
    return out;
}

void FixFormSize(std::vector<uint8_t>* bytes) {
    const uint32_t form = uint32_t(bytes->size() - 8);
    std::memcpy(bytes->data() + 4, &form, 4);
}

// Damage to the file's structure around each chunk: the file cut where the
// chunk starts (with and without its size fixed up), the chunk's header
// alone, the chunk dropped, present twice or swapped with the next one, its
// size word off by a word or set to 0, its id unknown, and its count
// exchanged with the next chunk's.
std::vector<Variant> StructuralVariants(const std::vector<uint8_t>& img, const std::vector<Chunk>& chunks) {
    std::vector<Variant> out;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        const uint32_t head = c.start - 8, end = c.start + c.size;
        // Strict unless what is left is a whole game of its own (a chunk
        // dropped, or the chunks from here on): a chunk twice, two chunks
        // swapped (their records then lie where their offsets do not point),
        // a size or a count that no longer fits, an unknown id.
        auto add = [&](const char* what, std::vector<uint8_t> bytes, bool fixForm, bool strict = true) {
            if (fixForm) FixFormSize(&bytes);
            out.push_back({c.id + ": " + what, std::move(bytes), strict});
        };
        {
            std::vector<uint8_t> b(img.begin(), img.begin() + head);
            add("file cut where the chunk starts", b, false);
            add("file ends where the chunk starts", b, true, false);
        }
        add("file ends after the chunk's header", std::vector<uint8_t>(img.begin(), img.begin() + c.start), true);
        {
            std::vector<uint8_t> b = img;
            b.erase(b.begin() + head, b.begin() + end);
            add("chunk dropped", b, true, false);
        }
        {
            std::vector<uint8_t> b = img;
            b.insert(b.begin() + end, img.begin() + head, img.begin() + end);
            add("chunk twice", b, true);
        }
        if (i + 1 < chunks.size()) {
            const Chunk& n = chunks[i + 1];
            std::vector<uint8_t> b(img.begin(), img.begin() + head);
            b.insert(b.end(), img.begin() + n.start - 8, img.begin() + n.start + n.size);
            b.insert(b.end(), img.begin() + head, img.begin() + end);
            b.insert(b.end(), img.begin() + n.start + n.size, img.end());
            add(("swapped with " + n.id).c_str(), b, true);
            if (c.size >= 4 && n.size >= 4) {
                std::vector<uint8_t> s = img;
                std::swap_ranges(s.begin() + c.start, s.begin() + c.start + 4, s.begin() + n.start);
                add(("count exchanged with " + n.id).c_str(), s, false);
            }
        }
        for (int64_t delta : {int64_t(-4), int64_t(4), -int64_t(c.size)}) {
            std::vector<uint8_t> b = img;
            const uint32_t len = uint32_t(int64_t(c.size) + delta);
            std::memcpy(b.data() + head + 4, &len, 4);
            char what[64];
            std::snprintf(what, sizeof what, "size word = %u", len);
            add(what, b, false);
        }
        {
            std::vector<uint8_t> b = img;
            std::memcpy(b.data() + head, "ZZZZ", 4);
            add("id unknown", b, false);
        }
    }
    return out;
}

// Damage inside the code itself: a call's argument count, an opcode, a
// branch's distance, or a plain instruction turned into a pop, each at an
// instruction of a unit of the CODE chunk (records of the current format).
std::vector<Variant> InstructionVariants(const std::vector<uint8_t>& img, const std::vector<Chunk>& chunks) {
    std::mt19937 rng(kSeed + 70);
    std::vector<Variant> out;
    auto rd = [&](size_t at) {
        uint32_t v = 0;
        if (at + 4 <= img.size()) std::memcpy(&v, img.data() + at, 4);
        return v;
    };
    std::vector<uint32_t> insns;  // image offsets of instruction words
    for (const Chunk& c : chunks) {
        if (c.id != "CODE" || c.size < 4) continue;
        const uint32_t n = std::min<uint32_t>(rd(c.start), (c.size - 4) / 4);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t rec = rd(c.start + 4 + 4 * i);
            const uint32_t len = rd(rec + 4);
            const int64_t code = int64_t(rec) + 12 + int32_t(rd(rec + 12));
            if (code < 0 || uint64_t(code) + len > img.size()) continue;
            for (uint32_t pc = 0; pc + 4 <= len;) {
                const uint32_t w = rd(size_t(code) + pc);
                insns.push_back(uint32_t(code) + pc);
                const uint32_t t = (w >> 16) & 0xf;
                pc += 4 + ((w & 0x40000000u) ? (t == 0 || t == 3 ? 8 : t <= 7 ? 4 : 0) : 0);
            }
        }
    }
    if (insns.empty()) return out;
    const uint8_t opcodes[] = {0xC0, 0x84, 0x45, 0x86, 0x07, 0x0C, 0x15, 0xB6, 0xB7, 0xD9, 0x99,
                               0xBA, 0xBB, 0x9C, 0x9D, 0x9E, 0xFF};
    // Counts go to calls and distances to branches when the code has them.
    std::vector<uint32_t> calls, branches;
    for (uint32_t at : insns) {
        const uint32_t op = (rd(at) >> 24) & 0x1f;
        if (op == 25) calls.push_back(at);
        if (op >= 22 && op <= 24) branches.push_back(at);
    }
    for (int k = 0; k < 16; ++k) {
        Variant v{"CODE", img};
        const std::vector<uint32_t>& from =
            (k % 4 == 0 && !calls.empty()) ? calls : (k % 4 == 2 && !branches.empty()) ? branches : insns;
        const uint32_t at = from[rng() % from.size()];
        uint32_t w = rd(at);
        char what[96];
        switch (k % 4) {
            case 0:  // argument count
                w = (w & 0xFFFF0000u) | (rng() % 24);
                std::snprintf(what, sizeof what, "instruction at %u: count %u", at, w & 0xFFFF);
                break;
            case 1:  // opcode
                w = (w & 0x00FFFFFFu) | (uint32_t(opcodes[rng() % sizeof opcodes]) << 24);
                std::snprintf(what, sizeof what, "instruction at %u: opcode %02x", at, w >> 24);
                break;
            case 2:  // branch distance
                w = (w & 0xFF800000u) | ((w + (rng() % 9) - 4) & 0x7FFFFFu);
                std::snprintf(what, sizeof what, "instruction at %u: distance %d", at, int32_t(w << 9) >> 9);
                break;
            default:  // a pop of a value in its place
                w = 0x9E050000u;
                std::snprintf(what, sizeof what, "instruction at %u: popz.v", at);
                break;
        }
        std::memcpy(v.bytes.data() + at, &w, 4);
        v.what = std::string("CODE: ") + what;
        out.push_back(std::move(v));
    }
    return out;
}

// Damage aimed where a reader could quietly take it: string entries whose
// length word no longer matches their text, and a chunk present twice.
std::vector<Variant> AimedVariants(const std::vector<uint8_t>& img, const std::vector<Chunk>& chunks) {
    std::vector<Variant> out;
    for (const Chunk& c : chunks) {
        if (c.id == "STRG" && c.size >= 4) {
            uint32_t n;
            std::memcpy(&n, img.data() + c.start, 4);
            for (uint32_t i = 0; i < n && i < 4 && 4 + 4ull * (i + 1) <= c.size; ++i) {
                uint32_t entry;
                std::memcpy(&entry, img.data() + c.start + 4 + 4 * i, 4);
                if (entry + 4ull > img.size()) continue;
                for (int32_t delta : {1, -1}) {
                    Variant v{"STRG: string " + std::to_string(i) + " length " + (delta > 0 ? "+1" : "-1"), img, true};
                    uint32_t len;
                    std::memcpy(&len, v.bytes.data() + entry, 4);
                    len += uint32_t(delta);
                    std::memcpy(v.bytes.data() + entry, &len, 4);
                    out.push_back(std::move(v));
                }
            }
        }
        if (c.id == "ROOM" || c.id == "EXTN" || c.id == "OBJT") {
            Variant v{c.id + ": chunk twice", img, true};
            v.bytes.insert(v.bytes.begin() + c.start + c.size, img.begin() + c.start - 8, img.begin() + c.start + c.size);
            const uint32_t form = uint32_t(v.bytes.size() - 8);
            std::memcpy(v.bytes.data() + 4, &form, 4);
            out.push_back(std::move(v));
        }
    }
    return out;
}

// Where the campaign's game keeps a reference from one chunk into another
// chunk's table: the image offset of its word, or 0 when the game has none.
// The places: the first room's creation code, an instance's creation and
// pre-create code, its first view's followed object, its first background
// slot and legacy tile, the background layer's sprite, the tile layer's tile
// set, the asset layer's sprite, sequence and particle-system elements; the
// second object's parent, the first sound's audio group and data entry, the
// first particle emitter's sprite, the first extension option's name and
// value, the first
// object's first event's code, the first timeline's first moment's code.
uint64_t ReferenceWord(const std::vector<uint8_t>& img, const std::vector<Chunk>& chunks, const std::string& which) {
    auto rd = [&](uint64_t at) {
        uint32_t w = 0;
        if (at && at + 4 <= img.size()) std::memcpy(&w, img.data() + at, 4);
        return w;
    };
    // The offset of a list's entry i (0 when the list has none).
    auto entry = [&](uint64_t list, uint32_t i) -> uint64_t { return list && rd(list) > i ? rd(list + 4 + 4ull * i) : 0; };
    auto chunk = [&](const char* id) -> uint64_t {
        for (const Chunk& c : chunks)
            if (c.id == id && c.size >= 4) return c.start;
        return 0;
    };
    auto at = [&](uint64_t base, uint64_t off) -> uint64_t { return base ? base + off : 0; };
    const uint64_t room = entry(chunk("ROOM"), 0);
    // The code word of an action list: its first action's word at byte 32.
    auto actionCode = [&](uint64_t actions) { return at(entry(actions, 0), 32); };
    if (which == "room code") return at(room, 0x20);
    if (which == "instance code" || which == "instance precode") {
        const uint64_t list = room ? rd(room + 0x30) : 0;
        for (uint32_t i = 0; list && i < rd(list); i++) {
            const uint64_t rec = entry(list, i);
            if (rec && rd(rec + 16) != 0xFFFFFFFFu) return rec + (which == "instance code" ? 16 : 44);
        }
        return 0;
    }
    if (which == "view follow") return at(entry(room ? rd(room + 0x2C) : 0, 0), 52);
    if (which == "view port x") return at(entry(room ? rd(room + 0x2C) : 0, 0), 20);
    if (which == "view port width") return at(entry(room ? rd(room + 0x2C) : 0, 0), 28);
    if (which == "room background") return at(entry(room ? rd(room + 0x28) : 0, 0), 8);
    if (which == "room tile") return at(entry(room ? rd(room + 0x34) : 0, 0), 8);
    if (which.rfind("layer ", 0) == 0) {
        const uint64_t layers = room ? rd(room + 0x58) : 0;
        for (uint32_t i = 0; layers && i < rd(layers); i++) {
            const uint64_t layer = entry(layers, i);
            if (!layer) continue;
            const uint32_t type = rd(layer + 8);
            const uint64_t data = layer + 48 + 12ull * rd(layer + 44);
            if (which == "layer background sprite" && type == 1) return data + 8;
            if (which == "layer tile set" && type == 4) return data;
            if (type != 3) continue;
            const int list = which == "layer sprite" ? 1 : which == "layer sequence" ? 2 : 3;
            return at(entry(rd(data + 4ull * list), 0), 4);
        }
        return 0;
    }
    if (which == "object parent") return at(entry(chunk("OBJT"), 1), 28);
    if (which == "sound group") return at(entry(chunk("SOND"), 0), 28);
    if (which == "sound entry") return at(entry(chunk("SOND"), 0), 32);
    // (The emitter list follows a version word.)
    if (which == "emitter sprite") return at(entry(at(chunk("PSEM"), 4), 0), 72);
    // The first package's first option: its name and value words (the
    // package record's word 5 is its option list).
    if (which == "option name" || which == "option value")
        return at(entry(at(entry(chunk("EXTN"), 0), 0) ? rd(entry(chunk("EXTN"), 0) + 20) : 0, 0),
                  which == "option name" ? 0 : 4);
    if (which == "event code") {
        const uint64_t object = entry(chunk("OBJT"), 0);
        const uint64_t header = chunk("GEN8");
        if (!object || !header) return 0;
        const int version = img[header + 1];
        // The physics fields (and their shape points) come before the events
        // from version 6 on.
        uint64_t events = object + 36;
        if (version >= 6) events = object + (version >= 9 ? 84 : 72) + 8ull * rd(object + 68);
        const uint64_t type0 = rd(events) >= 1 ? rd(events + 4) : 0;
        const uint64_t event = entry(type0, 0);
        return event ? actionCode(event + 4) : 0;
    }
    // The second sequence's tracks, one key each, in file order: its record
    // has no message keyframes, and its tracks no tags, resources or
    // sub-tracks, so each keyframe block follows its track's 32 bytes.
    if (which.rfind("key ", 0) == 0) {
        const uint64_t seq = entry(at(chunk("SEQN"), 4), 1);
        if (!seq || rd(seq + 32) != 0) return 0;
        const std::string kind = which.substr(4);
        uint64_t pos = seq + 36;
        const uint32_t tracks = rd(pos);
        pos += 4;
        for (uint32_t t = 0; t < tracks; t++) {
            const uint32_t nameAt = rd(pos);
            if (!nameAt || nameAt >= img.size() || rd(pos + 20) || rd(pos + 24) || rd(pos + 28)) return 0;
            const std::string trackKind(reinterpret_cast<const char*>(img.data() + nameAt) + 2);
            pos += 32;
            pos = (pos + 3) & ~uint64_t(3);
            const bool param = trackKind == "RealTrack" || trackKind == "ColourTrack";
            if (param) pos += 4;
            const uint32_t frames = rd(pos);
            pos += 4;
            // The word each kind's key holds its asset in.
            const struct {
                const char* key;
                const char* track;
                uint32_t word, size;
            } kKeys[] = {{"sprite", "GraphicTrack", 4, 8},   {"sound", "AudioTrack", 4, 16},
                         {"font", "TextTrack", 16, 20},       {"object", "InstanceTrack", 4, 8},
                         {"sequence", "SequenceTrack", 4, 8}, {"particles", "ParticleTrack", 4, 8},
                         {"curve", "RealTrack", 12, 16},      {"colour curve", "ColourTrack", 12, 16}};
            uint32_t size = 8;
            for (const auto& k : kKeys)
                if (trackKind == k.track) {
                    size = k.size;
                    if (kind == k.key) return frames ? pos + 20 + k.word : 0;
                }
            for (uint32_t f = 0; f < frames; f++) pos += 20 + uint64_t(size) * rd(pos + 16);
        }
        return 0;
    }
    // The first texture group's lists (textures, sprites, fonts, tile sets;
    // the list follows a version word): a list's offset, its count, its first
    // entry.
    if (which.rfind("group ", 0) == 0) {
        const uint64_t group = entry(at(chunk("TGIN"), 4), 0);
        const std::string rest = which.substr(6);
        const char* lists[] = {"page", "sprite", "font", "tile set"};
        for (uint32_t l = 0; l < 4; l++) {
            if (rest.rfind(lists[l], 0) != 0) continue;
            const uint64_t list = at(group, 16 + 4 * l);
            const std::string part = rest.substr(std::strlen(lists[l]));
            if (part == " list") return list;
            if (!list || !rd(list)) return 0;
            return part == " count" ? rd(list) : at(rd(list) && rd(rd(list)) ? rd(list) : 0, 4);
        }
        return 0;
    }
    // The first tag text, the first tagged asset's record offset and key
    // (after the tag texts).
    if (which.rfind("tag ", 0) == 0) {
        const uint64_t tags = chunk("TAGS");
        if (!tags || !rd(tags + 4)) return 0;
        if (which == "tag text") return tags + 8;
        if (which == "tag record") return rd(tags + 8 + 4ull * rd(tags + 4)) ? tags + 12 + 4ull * rd(tags + 4) : 0;
        return which == "tag asset" ? entry(tags + 8 + 4ull * rd(tags + 4), 0) : 0;
    }
    if (which == "moment code") {
        const uint64_t timeline = entry(chunk("TMLN"), 0);
        return timeline && rd(timeline + 4) >= 1 ? actionCode(rd(timeline + 12)) : 0;
    }
    return 0;
}

// The references the loader checks against their tables, each with a value
// no table of the campaign's game holds and the report that names it.
struct Reference {
    const char* which;
    uint32_t value;
    const char* report;
};
const Reference kReferences[] = {
    {"room code", 9999, "The ROOM chunk is damaged: the creation code of room rm_first names code 9999, outside the "},
    {"instance code", 9999, "The ROOM chunk is damaged: the creation code of instance 1 of room rm_first names code 9999"},
    {"instance precode", 0x80000005u,
     "The ROOM chunk is damaged: the pre-create code of instance 1 of room rm_first names code -2147483643"},
    {"view follow", 57, "The ROOM chunk is damaged: view 0 of room 0 follows object 57, which the OBJT chunk"},
    {"room background", 57, "The ROOM chunk is damaged: background 0 of room 0 names background 57, which the BGND"},
    {"room tile", 57, "The ROOM chunk is damaged: tile 0 of room 0 names background 57, which the BGND chunk"},
    {"layer background sprite", 57,
     "The ROOM chunk is damaged: layer ground of room 0 names sprite 57, which the SPRT chunk does not hold"},
    {"layer tile set", 57,
     "The ROOM chunk is damaged: layer floor of room 0 names tile set 57, which the BGND chunk does not hold"},
    {"layer sprite", 57, "The ROOM chunk is damaged: layer props of room 0 names sprite 57, which the SPRT chunk"},
    {"layer sequence", 57, "The ROOM chunk is damaged: layer props of room 0 names sequence 57, which the SEQN chunk"},
    {"layer particles", 57,
     "The ROOM chunk is damaged: layer props of room 0 names particle system 57, which the PSYS chunk"},
    {"sound group", 57, "The SOND chunk is damaged: sound 0 names audio group 57, which the AGRP chunk does not hold"},
    {"sound entry", 57, "The SOND chunk is damaged: sound 0 names audio entry 57, which the AUDO chunk does not hold"},
    {"emitter sprite", 57, "The PSEM chunk is damaged: emitter 0 names sprite 57, which the SPRT chunk does not hold"},
    {"event code", 9999, "The OBJT chunk is damaged: event 0,0 of object 0 names code 9999, outside the "},
    {"moment code", 9999, "The TMLN chunk is damaged: moment 0 of timeline 0 names code 9999, outside the "},
    {"option name", 57,
     "The EXTN chunk is damaged: the name of option 0 names offset 57, which starts no text of the string table"},
    {"option value", 57,
     "The EXTN chunk is damaged: the value of option 0 names offset 57, which starts no text of the string table"},
    {"key sprite", 57, "The SEQN chunk is damaged: the graphic key on channel 0 of keyframe 0 of track \"trk_sprite\" "
                       "of sequence 1 names sprite 57, which the SPRT chunk does not hold"},
    {"key sound", 57, "The SEQN chunk is damaged: the audio key on channel 0 of keyframe 0 of track \"trk_sound\" of "
                      "sequence 1 names sound 57, which the SOND chunk does not hold"},
    {"key font", 57, "The SEQN chunk is damaged: the text key on channel 0 of keyframe 0 of track \"trk_text\" of "
                     "sequence 1 names font 57, which the FONT chunk does not hold"},
    {"key object", 57, "The SEQN chunk is damaged: the instance key on channel 0 of keyframe 0 of track "
                       "\"trk_object\" of sequence 1 names object 57, which the OBJT chunk does not hold"},
    {"key sequence", 57, "The SEQN chunk is damaged: the sequence key on channel 0 of keyframe 0 of track "
                         "\"trk_nested\" of sequence 1 names sequence 57, which the SEQN chunk does not hold"},
    {"key particles", 0xFFFFFFFEu,
     "The SEQN chunk is damaged: the particle key on channel 0 of keyframe 0 of track \"trk_particles\" of sequence "
     "1 names particle system -2, which the PSYS chunk does not hold"},
    {"key curve", 57, "The SEQN chunk is damaged: the real key on channel 0 of keyframe 0 of track \"trk_real\" of "
                      "sequence 1 names animation curve 57, which the ACRV chunk does not hold"},
    {"key colour curve", 57,
     "The SEQN chunk is damaged: the colour key on channel 0 of keyframe 0 of track \"trk_colour\" of sequence 1 "
     "names animation curve 57, which the ACRV chunk does not hold"},
    {"group page", 57, "The TGIN chunk is damaged: entry 0 of the texture page list of group 0 (tg_main) names "
                       "texture page 57, which the TXTR chunk does not hold"},
    {"group sprite", 57, "The TGIN chunk is damaged: entry 0 of the sprite list of group 0 (tg_main) names sprite "
                         "57, which the SPRT chunk does not hold"},
    {"group font", 57, "The TGIN chunk is damaged: entry 0 of the font list of group 0 (tg_main) names font 57, "
                       "which the FONT chunk does not hold"},
    {"group tile set", 0xFFFFFFFFu, "The TGIN chunk is damaged: entry 0 of the tile set list of group 0 (tg_main) "
                                    "names tile set -1, which the BGND chunk does not hold"},
    {"tag asset", 57, "The TAGS chunk is damaged: asset 0 names object 57, which the OBJT chunk does not hold"},
    {"tag record", 57, "The TAGS chunk is damaged: the record of asset 0 does not lie inside the chunk"},
    {"tag text", 57, "The TAGS chunk is damaged: tag text 0 names offset 57, which starts no text"},
    {"tag asset", 0x0E000001u,
     "The TAGS chunk is damaged: asset 0 has the key 0x0e000001, whose kind 14 is no asset kind"},
    {"tag asset", 0x0B000039u, "The TAGS chunk is damaged: asset 0 names sequence 57, which the SEQN chunk does not "
                               "hold"},
};

// Damage the loader must refuse, naming the chunk.
std::vector<Variant> AimedRefusals(const std::vector<uint8_t>& img, const std::vector<Chunk>& chunks) {
    std::vector<Variant> out;
    for (const Chunk& c : chunks) {
        // A header whose window is too tall for any size derived from it.
        if (c.id == "GEN8" && c.size >= 68) {
            Variant v{"GEN8: window height 0x80000000", img, true,
                      "The GEN8 chunk is damaged: the window size is out of range"};
            const uint32_t tall = 0x80000000u;
            std::memcpy(v.bytes.data() + c.start + 64, &tall, 4);
            out.push_back(std::move(v));
        }
    }
    // Two chunks swapped: the records of each now lie elsewhere than their
    // lists say. Timelines before objects: the timeline list points past its
    // chunk. The end list after the objects: the object list still points
    // inside its chunk, but a few bytes off every record.
    auto swapped = [&](const char* first, const char* second, const char* expect) {
        for (size_t i = 0; i + 1 < chunks.size(); ++i) {
            const Chunk &a = chunks[i], &b = chunks[i + 1];
            if (a.id != first || b.id != second) continue;
            Variant v{a.id + ": swapped with " + b.id, {}, true, expect};
            v.bytes.assign(img.begin(), img.begin() + a.start - 8);
            v.bytes.insert(v.bytes.end(), img.begin() + b.start - 8, img.begin() + b.start + b.size);
            v.bytes.insert(v.bytes.end(), img.begin() + a.start - 8, img.begin() + a.start + a.size);
            v.bytes.insert(v.bytes.end(), img.begin() + b.start + b.size, img.end());
            out.push_back(std::move(v));
        }
    };
    auto word = [&](uint64_t at) {
        uint32_t w = 0;
        if (at + 4 <= img.size()) std::memcpy(&w, img.data() + at, 4);
        return w;
    };
    auto withWord = [&](const std::string& what, uint64_t at, uint32_t value, const char* expect) {
        if (at < 8 || at + 4 > img.size()) return;
        Variant v{what, img, true, expect};
        std::memcpy(v.bytes.data() + at, &value, 4);
        out.push_back(std::move(v));
    };
    for (const Chunk& c : chunks) {
        // A script whose code index is -1: no unit (a constructor's bit
        // apart, it names index 0x7fffffff).
        if (c.id == "SCPT" && c.size >= 8 && word(c.start) >= 1 && word(c.start + 4))
            withWord("SCPT: script 0's code index -1", word(c.start + 4) + 4ull, 0xFFFFFFFFu,
                     "The SCPT chunk is damaged");
        // The game-end list's count cut to 0: its entry is left over.
        if (c.id == "KNEN" && c.size >= 8 && word(c.start) >= 1)
            withWord("KNEN: count 0 in a list of one", c.start, 0, "The KNEN chunk is damaged");
        // No sprites, while an object names one.
        if (c.id == "SPRT" && c.size >= 4 && word(c.start) >= 1)
            withWord("SPRT: count 0 while an object names a sprite", c.start, 0,
                     "The OBJT chunk is damaged: object 1 names sprite 0, outside the 0 sprites");
        // A room instance of an object that the object chunk does not hold
        // (the first room's first instance record: x, y, object index).
        if (c.id == "ROOM" && c.size >= 8 && word(c.start) >= 1) {
            const uint32_t room = word(c.start + 4), list = word(room + 0x30);
            if (list && word(list) >= 1)
                withWord("ROOM: instance 0 of object 7", word(list + 4) + 8ull, 7,
                         "The ROOM chunk is damaged: instance 0 of room 0 names object 7");
        }
    }
    // A reference from one chunk into another's table that misses it.
    for (const Reference& r : kReferences)
        withWord(std::string("reference: ") + r.which + " " + std::to_string(int32_t(r.value)),
                 ReferenceWord(img, chunks, r.which), r.value, r.report);
    swapped("OBJT", "TMLN", "The TMLN chunk is damaged: entry 0 points outside the chunk");
    swapped("KNEN", "OBJT", "The OBJT chunk is damaged");
    return out;
}

// What the game itself printed: its "out|" lines and the end marker. A
// damaged game that still ends with status 0 must print exactly what the
// undamaged one prints; anything else was damage taken as data.
std::string GameLines(const std::string& output) {
    std::string lines;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        if (line.rfind("out|", 0) == 0 || line.find("###game_end###") != std::string::npos) lines += line + "\n";
        at = end + 1;
    }
    return lines;
}

struct Outcome {
    int status = -1;      // exit status, or 128 + signal
    bool signalled = false;
    bool asked = false;   // SIGTERM sent after the soft time
    bool hung = false;
    std::string output;
};

Outcome RunVariant(const std::string& game, const std::string& log, int softSeconds = kSoftSeconds) {
    Outcome o;
    const pid_t pid = fork();
    if (pid == 0) {
        FILE* f = std::freopen(log.c_str(), "w", stdout);
        (void)f;
        dup2(STDOUT_FILENO, STDERR_FILENO);
        execl(kRunner.c_str(), kRunner.c_str(), "-game", game.c_str(), "-headless", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!o.asked && secs > softSeconds) {
            kill(pid, SIGTERM);
            o.asked = true;
        } else if (secs > softSeconds + kHardSeconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            o.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) {
        o.signalled = true;
        o.status = 128 + WTERMSIG(status);
    }
    std::ifstream in(log, std::ios::binary);
    o.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return o;
}

// The last line of a run's output that reports an error (what the summary
// of the campaign shows for a variant that was refused).
std::string LastError(const std::string& output) {
    std::string last, previous;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        // (The silent audio device's note on a host without sound is no error of the game.)
        if (previous == "Error on load") last = "Error on load: " + line;
        else if ((line.find("rror") != std::string::npos || line.find("amaged") != std::string::npos ||
                  line.find("unknown Chunk") != std::string::npos || line.find("Failed") != std::string::npos) &&
                 line.find("sources + buffers") == std::string::npos)
            last = line;
        previous = line;
        at = end + 1;
    }
    return last;
}

bool CleanEnd(const Outcome& o, const Variant& v, const std::string& cleanLines, std::string* why) {
    if (o.hung) return *why = "hung", false;
    if (o.signalled) return *why = "ended by signal " + std::to_string(o.status - 128), false;
    // A thread still running at exit is how the leak checker's pass at exit
    // can fault (sanitizer builds list such threads).
    for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:", "terminate called",
                            "thread still running at exit"})
        if (o.output.find(bad) != std::string::npos) return *why = std::string("output holds \"") + bad + "\"", false;
    if (!v.refusedWith.empty() && (o.status != 1 || o.output.find(v.refusedWith) == std::string::npos))
        return *why = "not refused with \"" + v.refusedWith + "\"", false;
    if (v.strict && o.status == 0 && GameLines(o.output) != cleanLines)
        return *why = "exit 0 with changed output:\n" + GameLines(o.output), false;
    if (o.status == 0 || o.status == 1) return true;
    if (o.asked && o.status == 128 + SIGTERM) return true;
    *why = "exit status " + std::to_string(o.status);
    return false;
}

}  // namespace

TEST(Mutation, DamagedGamesEndCleanlyWithZeroOrOne) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("mutation");
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(kngw::BuildProjectWithRooms(std::string(KN_SOURCE_DIR) + "/tests/mutation/game/manifest",
                                            dir + "/base.unx", &error))
        << error;
    fs::remove(dir + "/base.zqdebug");  // variants have no side file of their own
    std::ifstream in(dir + "/base.unx", std::ios::binary);
    const std::vector<uint8_t> base((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<Chunk> chunks = Chunks(base);

    // The undamaged game runs to its end, and carries every chunk kind.
    const Outcome clean = RunVariant(dir + "/base.unx", dir + "/base.log", kCleanSeconds);
    ASSERT_EQ(clean.status, 0) << clean.output;
    ASSERT_NE(clean.output.find("###game_end###0"), std::string::npos) << clean.output;
    for (const char* id : {"GEN8", "OPTN", "SCPT", "GLOB", "KNEN", "OBJT", "TMLN", "CODE", "VARI", "FUNC", "TAGS",
                           "STRG", "TPAG", "TXTR", "TGIN", "SPRT", "BGND", "FONT", "ROOM", "EXTN", "SHDR", "ACRV", "SEQN", "PSEM",
                           "PSYS", "SOND", "AGRP", "AUDO"})
        EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.id == id; })) << id;

    const std::string cleanLines = GameLines(clean.output);
    ASSERT_NE(cleanLines.find("out|room=rm_first\n"), std::string::npos) << clean.output;
    const bool full = FullCampaign();
    // Damage to the file's structure around every chunk (the full campaign
    // only), aimed damage (strings, repeated chunks; whole in the sample
    // too), damaged instructions (the sample keeps every other one), damage
    // inside each chunk, a second round of it from another seed (the full
    // campaign only), and the damage the loader must refuse by name.
    std::vector<Variant> made;
    if (full) made = StructuralVariants(base, chunks);
    for (Variant& v : AimedVariants(base, chunks)) made.push_back(std::move(v));
    std::vector<Variant> damagedCode = InstructionVariants(base, chunks);
    for (size_t i = 0; i < damagedCode.size(); ++i)
        if (full || i % 2 == 0) made.push_back(std::move(damagedCode[i]));
    for (Variant& v : MakeVariants(base, chunks, full)) made.push_back(std::move(v));
    if (full)
        for (Variant& v : MakeVariants(base, chunks, full, kSeed + 1, kExtraRunsPerChunk)) made.push_back(std::move(v));
    for (Variant& v : AimedRefusals(base, chunks)) made.push_back(std::move(v));
    // Each variant once, and none that left the game as it was (a word set
    // to the value it had); a repeat's demands join the first one's.
    std::vector<Variant> variants;
    std::unordered_map<std::string, size_t> seen{{std::string(base.begin(), base.end()), SIZE_MAX}};
    for (Variant& v : made) {
        auto [at, fresh] = seen.emplace(std::string(v.bytes.begin(), v.bytes.end()), variants.size());
        if (fresh) {
            variants.push_back(std::move(v));
        } else if (at->second != SIZE_MAX) {
            Variant& first = variants[at->second];
            first.strict = first.strict || v.strict;
            if (first.refusedWith.empty()) first.refusedWith = v.refusedWith;
        }
    }
    // KN_MUTATION_ONLY=text[|text...] keeps the variants whose damage names
    // one of the texts (a rerun of a few variants of a full campaign keeps
    // their numbers in the summary).
    std::vector<bool> chosen(variants.size(), true);
    if (const char* only = std::getenv("KN_MUTATION_ONLY"); only && *only) {
        std::vector<std::string> texts;
        for (std::string rest = only;;) {
            const size_t bar = rest.find('|');
            texts.push_back(rest.substr(0, bar));
            if (bar == std::string::npos) break;
            rest.erase(0, bar + 1);
        }
        for (size_t i = 0; i < variants.size(); ++i)
            chosen[i] = std::any_of(texts.begin(), texts.end(),
                                    [&](const std::string& t) { return variants[i].what.find(t) != std::string::npos; });
    }
    // KN_MUTATION_SHARD=k/n keeps the variants whose number is k modulo n:
    // CI runs the sample as several entries, so that no one of them runs
    // long on a loaded machine and they share its processors.
    if (const char* shard = std::getenv("KN_MUTATION_SHARD"); shard && *shard) {
        int k = 0, n = 0;
        ASSERT_TRUE(std::sscanf(shard, "%d/%d", &k, &n) == 2 && n > 0 && k >= 0 && k < n) << shard;
        for (size_t i = 0; i < variants.size(); ++i)
            if (i % size_t(n) != size_t(k)) chosen[i] = false;
    }
    // KN_MUTATION_FROM=N resumes a campaign at its variant N.
    const char* from = std::getenv("KN_MUTATION_FROM");
    const size_t first = from ? size_t(std::max(0, std::atoi(from))) : 0;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    std::mutex lock;
    size_t next = std::min(first, variants.size());
    const char* jobs = std::getenv("KN_MUTATION_JOBS");
    const int parallel = jobs && std::atoi(jobs) > 0 ? std::atoi(jobs) : kParallel;
    // One line per variant as it ends: number, status, verdict, whether an
    // exit 0 printed what the undamaged game prints, the damage, and the
    // last error the run reported.
    std::ofstream summary(dir + "/summary.tsv");
    const bool keep = std::getenv("KN_MUTATION_KEEP") != nullptr;
    for (int w = 0; w < parallel; ++w)
        workers.emplace_back([&, w] {
            for (;;) {
                size_t i;
                {
                    std::lock_guard<std::mutex> g(lock);
                    while (next < variants.size() && !chosen[next]) ++next;
                    if (next >= variants.size()) return;
                    i = next++;
                }
                const std::string game = dir + "/v" + std::to_string(i) + ".unx";
                {
                    std::ofstream out(game, std::ios::binary);
                    out.write(reinterpret_cast<const char*>(variants[i].bytes.data()),
                              std::streamsize(variants[i].bytes.size()));
                }
                const Outcome o = RunVariant(game, dir + "/v" + std::to_string(i) + ".log");
                std::string why;
                const bool clean = CleanEnd(o, variants[i], cleanLines, &why);
                const std::string line = std::to_string(i) + "\t" + std::to_string(o.status) + "\t" +
                             (clean ? "clean" : "FAIL") + "\t" +
                             (o.status == 0 && GameLines(o.output) != cleanLines ? "changed" : "-") + "\t" +
                             variants[i].what + "\t" + LastError(o.output);
                std::lock_guard<std::mutex> g(lock);
                summary << line << "\n" << std::flush;
                if (!clean) {
                    failures.push_back("variant " + std::to_string(i) + " (" + variants[i].what + "): " + why +
                                       "\n" + o.output.substr(o.output.size() > 3000 ? o.output.size() - 3000 : 0));
                } else if (!(keep && o.status == 0 && GameLines(o.output) != cleanLines)) {
                    // (A kept campaign keeps the game and log of every run
                    // that changed what the game prints.)
                    fs::remove(game);
                    fs::remove(dir + "/v" + std::to_string(i) + ".log");
                }
                (void)w;
            }
        });
    for (std::thread& t : workers) t.join();
    EXPECT_GE(variants.size(), full ? 1000u : 2 * chunks.size() - 2);
    std::printf("%zu variants\n", variants.size());
    for (const std::string& f : failures) ADD_FAILURE() << f;
    if (failures.empty() && !keep) fs::remove_all(dir);
}

// Each reference from one chunk into another's table, written by the writer
// into the campaign's game, damaged to miss its table: the runner refuses
// the game at load with status 1 and a report naming the chunk. The values
// a game may hold there (-1 for none, a negative tile set for a tile layer
// without a tilemap, a view that follows an instance by its id) still play
// the game to its end.
TEST(Mutation, ReferencesThatMissTheirTableAreRefusedByChunk) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("references");
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(kngw::BuildProjectWithRooms(std::string(KN_SOURCE_DIR) + "/tests/mutation/game/manifest",
                                            dir + "/base.unx", &error))
        << error;
    fs::remove(dir + "/base.zqdebug");
    std::ifstream in(dir + "/base.unx", std::ios::binary);
    const std::vector<uint8_t> base((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<Chunk> chunks = Chunks(base);
    struct Case {
        std::string which;
        uint32_t value;
        std::string report;  // empty: the game plays to its end
    };
    std::vector<Case> cases;
    for (const Reference& r : kReferences) cases.push_back({r.which, r.value, std::string("Error on load\n") + r.report});
    const uint32_t none = 0xFFFFFFFFu;
    for (const char* which : {"room code", "instance code", "view follow", "room background", "layer background sprite",
                              "layer tile set", "layer sprite", "layer sequence", "layer particles", "emitter sprite",
                              "sound entry", "moment code"})
        cases.push_back({which, none, ""});
    // Every key kind's -1 names no asset (a text key's: the default font); a
    // texture group may list no fonts (an empty list, or none); a tag may
    // name any asset of any kind the file holds.
    for (const char* which : {"key sprite", "key sound", "key font", "key object", "key sequence", "key particles",
                              "key curve", "key colour curve"})
        cases.push_back({which, none, ""});
    cases.push_back({"group font count", 0, ""});
    cases.push_back({"group font list", 0, ""});
    cases.push_back({"tag asset", 0x01000000u, ""});
    cases.push_back({"tag asset", 0x0D000000u, ""});
    cases.push_back({"tag asset", 0x0C000000u, ""});
    cases.push_back({"layer tile set", 0xFFFFFFFBu, ""});
    cases.push_back({"view follow", 100000, ""});
    // A port may lie anywhere a signed word puts it: the game plays on.
    cases.push_back({"view port x", 0x7FFFFFFFu, ""});
    cases.push_back({"view port width", 0x7FFFFFFFu, ""});
    // An option's text offset moved one byte into its own text: still inside
    // the chunk and ended by the same NUL, but the start of no text.
    for (const char* which : {"option name", "option value"}) {
        const uint64_t at = ReferenceWord(base, chunks, which);
        uint32_t text = 0;
        if (at >= 8 && at + 4 <= base.size()) std::memcpy(&text, base.data() + at, 4);
        cases.push_back({which, text + 1,
                         std::string("Error on load\nThe EXTN chunk is damaged: the ") +
                             (which[7] == 'n' ? "name" : "value") + " of option 0 names offset " +
                             std::to_string(text + 1) + ", which starts no text of the string table"});
    }
    std::vector<std::string> failures;
    std::mutex lock;
    size_t next = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < kParallel; ++w)
        workers.emplace_back([&] {
            for (;;) {
                size_t i;
                {
                    std::lock_guard<std::mutex> g(lock);
                    if (next >= cases.size()) return;
                    i = next++;
                }
                const Case& c = cases[i];
                const std::string what = c.which + " = " + std::to_string(int32_t(c.value));
                const uint64_t at = ReferenceWord(base, chunks, c.which);
                if (at < 8 || at + 4 > base.size()) {
                    std::lock_guard<std::mutex> g(lock);
                    failures.push_back(what + ": the game holds no such reference");
                    continue;
                }
                std::vector<uint8_t> bytes = base;
                std::memcpy(bytes.data() + at, &c.value, 4);
                const std::string game = dir + "/r" + std::to_string(i) + ".unx";
                {
                    std::ofstream out(game, std::ios::binary);
                    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
                }
                const Outcome o = RunVariant(game, dir + "/r" + std::to_string(i) + ".log");
                std::string why;
                if (o.signalled || o.hung) why = "did not end by itself";
                else if (!c.report.empty() && o.status != 1) why = "status " + std::to_string(o.status) + ", not 1";
                else if (!c.report.empty() && o.output.find(c.report) == std::string::npos)
                    why = "no report \"" + c.report + "\"";
                else if (c.report.empty() && (o.status != 0 || o.output.find("###game_end###0") == std::string::npos))
                    why = "did not play to its end";
                std::lock_guard<std::mutex> g(lock);
                if (!why.empty()) failures.push_back(what + ": " + why + "\n" + o.output.substr(o.output.size() > 3000 ? o.output.size() - 3000 : 0));
            }
        });
    for (std::thread& t : workers) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    if (failures.empty()) fs::remove_all(dir);
}
