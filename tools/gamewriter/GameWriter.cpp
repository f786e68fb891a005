/*
 * Turns a text manifest and the assembler source it names into a binary game file, and the same
 * source into a matching debug file. ParseManifest fills a Project; Writer::Run assembles its
 * source, numbers the units and appends one chunk after another to an Image. Offsets and sizes are
 * written as zero and patched once known, with string references patched last of all. Units are
 * identified by their position in the source throughout, which is what keeps the chunks,
 * FindCodeUnit and the debug file in agreement.
 */
#include "GameWriter.h"
#include "GameWriter_Text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "KnAsm.h"

namespace kngw {

namespace {

// Reads the file in binary mode so that no byte is translated. An empty file succeeds with empty
// text; if the file cannot be opened, the output is left alone.
bool ReadFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

std::string Join(const std::string& dir, const std::string& file) {
    // An absolute file name ignores the directory.
    if (file.empty() || file[0] == '/' || dir.empty()) return file;
    return dir + "/" + file;
}

// Accepts a whole-string integer in C notation: "0x10" is 16 and "010" is 8. Trailing characters
// make it fail, as in "12px", but the value may already have been overwritten by then, so callers
// must test the result first.
bool ToInt(const std::string& s, long long* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    *v = std::strtoll(s.c_str(), &end, 0);
    return end && *end == 0;
}

// The file being written: chunks appended in order, string references
// patched once the string table's place is known.
class Image {
public:
    std::vector<uint8_t> b;
    // Each entry is the position of a zero word and the text it must point to. Strings() fills the
    // words in, so Str must not be called after it.
    std::vector<std::pair<size_t, std::string>> strRefs;

    size_t Pos() const { return b.size(); }
    // Copies the word in the host's byte order, so a little-endian file needs a little-endian
    // host.
    void U32(uint32_t v) { b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); }
    void I32(int32_t v) { U32((uint32_t)v); }
    // The low word goes first.
    void U64(uint64_t v) {
        U32((uint32_t)v);
        U32((uint32_t)(v >> 32));
    }
    void F32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        U32(v);
    }
    void Str(const std::string& s) {
        strRefs.emplace_back(Pos(), s);
        U32(0);
    }
    // memcpy is used because the buffer holds bytes: it needs no alignment and breaks no aliasing
    // rule. The four bytes must already exist.
    void Set(size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
    uint32_t Get(size_t at) const {
        uint32_t v;
        std::memcpy(&v, &b[at], 4);
        return v;
    }
    // Writes the four-letter id and a zero length, and returns where the payload starts. EndChunk
    // needs that position, since the length sits in the word just before it.
    size_t BeginChunk(const char* id) {
        b.insert(b.end(), id, id + 4);
        U32(0);
        return Pos();
    }
    void EndChunk(size_t payload) {
        while (b.size() % 4) b.push_back(0);
        // Taken after the padding, so the length counts it: a payload of 5 bytes gets 3 zero bytes
        // and a length of 8. The next chunk therefore starts on a 4-byte boundary.
        Set(payload - 4, (uint32_t)(Pos() - payload));
    }
    // An offset table of n entries; returns where it starts.
    size_t Table(size_t n) {
        // The count precedes the entries and the returned position is that of entry 0, so callers
        // patch entry i at the position plus 4 * i.
        U32((uint32_t)n);
        const size_t at = Pos();
        for (size_t i = 0; i < n; i++) U32(0);
        return at;
    }
};

// Holds the state of one output file. unitIndex maps a unit's name to its place in mod.codes and
// must be filled before any chunk refers to code; objectIndex is filled by Objects() and read
// again by Tags().
struct Writer {
    const Project& p;
    std::string* error;
    Image img;
    knasm::AsmModule mod;
    std::map<std::string, int32_t> unitIndex;
    std::map<std::string, int32_t> objectIndex;

    Writer(const Project& pr, std::string* e) : p(pr), error(e) {}

    bool Unit(const std::string& name, int32_t* index) {
        // An empty name or "-" means "no code" and succeeds with -1, so a caller that needs a real
        // unit has to test the index as well.
        if (name.empty() || name == "-") {
            *index = -1;
            return true;
        }
        auto it = unitIndex.find(name);
        if (it == unitIndex.end()) return Fail(error, "unknown code unit: " + name);
        *index = it->second;
        return true;
    }

    // {action count 1, offset} -> an action record whose word at 32 is the code index.
    bool ActionList(const std::string& unit) {
        int32_t index;
        if (!Unit(unit, &index)) return false;
        U32(1);
        // Points just past this word, where the record starts. With the word at position 100 it
        // holds 104; eight zero words follow, and the code index lands at 104 + 32 = 136.
        img.U32((uint32_t)(img.Pos() + 4));
        for (int i = 0; i < 8; i++) img.U32(0);
        img.I32(index);
        return true;
    }
    void U32(uint32_t v) { img.U32(v); }

    void Header() {
        // The numbers beside the fields are byte offsets from the payload's start. Their order and
        // width are the format, so a field added or dropped shifts all that follow.
        const size_t c = img.BeginChunk("GEN8");
        const size_t base = img.Pos();
        // The first byte is 1 when the game does not wait for a debugger, the reverse of the
        // project's setting.
        uint8_t head[4] = {(uint8_t)(p.debuggerWait ? 0 : 1), (uint8_t)p.bytecodeVersion, 0, 0};
        img.b.insert(img.b.end(), head, head + 4);
        img.U32(0);                      // 4
        img.Str("Default");              // 8
        // Object instances placed by the project take no part in this number; it grows only with
        // the object definitions, so three objects give 100003.
        img.U32(100000 + (uint32_t)p.objects.size());  // 12 last object id
        img.U32(10000000);               // 16 last tile id
        img.U32(p.gameId);               // 20
        for (int i = 0; i < 4; i++) img.U32(0x4B4E0000u + (uint32_t)i);  // 24 identifier bytes
        img.Str(p.name);                 // 40
        img.U32(p.majorVersion);         // 44 major version
        for (int i = 0; i < 3; i++) img.U32(0);  // 48
        img.U32(p.width);                // 60
        img.U32(p.height);               // 64
        img.U32(p.infoFlags);            // 68
        for (int i = 0; i < 7; i++) img.U32(0);  // 72
        img.Str(p.name);                 // 100 display name
        img.U64(0);                      // 104
        img.U64(0);                      // 112 function flags
        img.U32(0);                      // 120
        img.U32(6502);                   // 124 debugger port
        // From here on offsets depend on the room count. The list starts at 132, so with two rooms
        // the ten zero words start at 140 and the speed lands at 180.
        img.U32((uint32_t)p.rooms.size());  // 128
        for (int32_t r : p.rooms) img.I32(r);
        for (int i = 0; i < 10; i++) img.U32(0);
        img.F32(p.speed);
        (void)base;
        img.EndChunk(c);
    }

    void Options() {
        // The chunk is left out unless the manifest set an option or a window colour, or defined a
        // constant.
        if (!p.haveOptions && p.constants.empty()) return;
        const size_t c = img.BeginChunk("OPTN");
        img.I32(-1);
        img.U32(2);
        img.U64(p.optionBits);
        img.U32(100);  // 16
        img.U32(p.windowColour);
        for (int i = 0; i < 3; i++) img.U32(0);  // 24-32
        img.U32(0);  // 36
        img.U32(0);  // 40
        img.U32(0);  // 44
        img.U32(0);  // 48
        img.U32(0);  // 52
        img.U32(0);  // 56
        // The constants follow as pairs of string references, name then value, in manifest order.
        img.U32((uint32_t)p.constants.size());
        for (const auto& kv : p.constants) {
            img.Str(kv.first);
            img.Str(kv.second);
        }
        img.EndChunk(c);
    }

    void Languages() {
        if (p.languages.empty()) return;
        // Collects the text ids of all languages, each once and in order of first appearance. This
        // shared list fixes the column order for every language written below.
        std::vector<std::string> ids;
        for (const LanguageDef& l : p.languages)
            for (const auto& t : l.texts) {
                bool seen = false;
                for (const std::string& s : ids) seen = seen || s == t.first;
                if (!seen) ids.push_back(t.first);
            }
        const size_t c = img.BeginChunk("LANG");
        img.U32(1);
        img.U32((uint32_t)p.languages.size());
        img.U32((uint32_t)ids.size());
        for (const std::string& s : ids) img.Str(s);
        for (const LanguageDef& l : p.languages) {
            img.Str(l.name);
            img.Str(l.region);
            for (const std::string& id : ids) {
                // A language writes one string per id even when it lacks the text, which then
                // stays empty; skipping it would shift the later texts to wrong ids. If an id
                // occurs twice in a language, the last text wins.
                std::string text;
                for (const auto& t : l.texts)
                    if (t.first == id) text = t.second;
                img.Str(text);
            }
        }
        img.EndChunk(c);
    }

    bool Scripts() {
        // Scripts keep their source order, and the place in this list is the script's number.
        // Tags() counts the same way, so the two must change together.
        std::vector<const knasm::AsmCode*> scripts;
        for (const knasm::AsmCode& c : mod.codes)
            if (c.isScript) scripts.push_back(&c);
        const size_t c = img.BeginChunk("SCPT");
        const size_t table = img.Table(scripts.size());
        for (size_t i = 0; i < scripts.size(); i++) {
            img.Set(table + 4 * i, (uint32_t)img.Pos());
            img.Str(scripts[i]->name);
            // The entry holds the unit's index among all units, not among scripts; bit 31 marks a
            // constructor.
            img.I32(unitIndex[scripts[i]->name] | (scripts[i]->isConstructor ? (int32_t)0x80000000 : 0));
        }
        img.EndChunk(c);
        return true;
    }

    bool CodeList(const char* id, const std::vector<std::string>& units) {
        // An empty list writes no chunk at all.
        if (units.empty()) return true;
        const size_t c = img.BeginChunk(id);
        img.U32((uint32_t)units.size());
        for (const std::string& u : units) {
            int32_t index;
            // Unit() accepts "-" as "no code", but an entry of this list must name a real unit,
            // hence the second test.
            if (!Unit(u, &index) || index < 0) return Fail(error, "unknown code unit: " + u);
            img.I32(index);
        }
        img.EndChunk(c);
        return true;
    }

    bool Timelines() {
        if (p.timelines.empty()) return true;
        const size_t c = img.BeginChunk("TMLN");
        const size_t table = img.Table(p.timelines.size());
        std::vector<size_t> momentSlots;
        for (size_t i = 0; i < p.timelines.size(); i++) {
            const TimelineDef& t = p.timelines[i];
            img.Set(table + 4 * i, (uint32_t)img.Pos());
            img.Str(t.name);
            img.U32((uint32_t)t.moments.size());
            // The {time, offset} pairs of a timeline form one block, with the action lists behind
            // it. The offset of moment k is at first + 8 * k + 4 and is patched when its list is
            // written.
            const size_t first = img.Pos();
            for (const MomentDef& m : t.moments) {
                img.I32(m.time);
                img.U32(0);
            }
            for (size_t k = 0; k < t.moments.size(); k++) {
                img.Set(first + 8 * k + 4, (uint32_t)img.Pos());
                if (!ActionList(t.moments[k].unit)) return false;
            }
        }
        img.EndChunk(c);
        return true;
    }

    bool Objects() {
        if (p.objects.empty()) return true;
        // All names are numbered before the first record is written, so a parent or a collision
        // may name an object defined later. If two objects share a name, the later one is found.
        for (size_t i = 0; i < p.objects.size(); i++) objectIndex[p.objects[i].name] = (int32_t)i;
        const size_t c = img.BeginChunk("OBJT");
        const size_t table = img.Table(p.objects.size());
        for (size_t i = 0; i < p.objects.size(); i++) {
            const ObjectDef& o = p.objects[i];
            // A parent given by name takes precedence over the numeric one.
            int32_t parent = o.parent;
            if (!o.parentName.empty()) {
                auto it = objectIndex.find(o.parentName);
                if (it == objectIndex.end()) return Fail(error, "unknown parent object: " + o.parentName);
                parent = it->second;
            }
            img.Set(table + 4 * i, (uint32_t)img.Pos());
            img.Str(o.name);
            img.I32(o.sprite);
            img.U32(o.visible);
            img.U32(o.managed);
            img.U32(o.solid);
            img.I32(o.depth);
            img.U32(o.persistent);
            img.I32(parent);
            img.I32(o.mask);
            // Older versions have no physics fields, so they must be absent there, not zero.
            if (p.bytecodeVersion >= 6) {
                img.U32(o.physics);
                img.U32(o.sensor);
                img.I32(o.shape);
                img.F32(o.density);
                img.F32(o.restitution);
                img.I32(o.group);
                img.F32(o.linearDamping);
                img.F32(o.angularDamping);
                // Counts points, not floats: eight numbers make four points. The count comes
                // before the version 9 fields, while the points themselves come after them.
                img.U32(uint32_t(o.shapePoints.size() / 2));
                if (p.bytecodeVersion >= 9) {
                    img.F32(o.friction);
                    img.U32(o.awake);
                    img.U32(o.kinematic);
                }
                for (size_t k = 0; k + 1 < o.shapePoints.size(); k += 2) {
                    img.F32(o.shapePoints[k]);
                    img.F32(o.shapePoints[k + 1]);
                }
            }
            // Event table: 15 types, each a list of event records.
            img.U32(15);
            const size_t types = img.Pos();
            for (int t = 0; t < 15; t++) img.U32(0);
            for (int t = 0; t < 15; t++) {
                std::vector<const EventDef*> evs;
                for (const EventDef& e : o.events)
                    if (e.type == t) evs.push_back(&e);
                // A type without events still gets an offset, to a list whose count is zero.
                img.Set(types + 4 * (size_t)t, (uint32_t)img.Pos());
                const size_t list = img.Table(evs.size());
                for (size_t k = 0; k < evs.size(); k++) {
                    img.Set(list + 4 * k, (uint32_t)img.Pos());
                    // A collision event names the other object, and that object's index becomes
                    // the subtype.
                    int32_t sub = evs[k]->subtype;
                    if (!evs[k]->otherName.empty()) {
                        auto it = objectIndex.find(evs[k]->otherName);
                        if (it == objectIndex.end()) return Fail(error, "unknown object: " + evs[k]->otherName);
                        sub = it->second;
                    }
                    img.I32(sub);
                    if (!ActionList(evs[k]->unit)) return false;
                }
            }
        }
        img.EndChunk(c);
        return true;
    }

    // Files of version 14 and older: old opcode numbers, bytecode right after
    // each record's length, and variable and function tables without headers.
    static uint32_t OldWord(uint32_t w) {
        // Indexed by the low five bits of the opcode; 0xFF marks an operation without an old
        // number.
        static const uint8_t kNewToOld[32] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                              0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0xFF,
                                              0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0xFF, 0x1F};
        const uint32_t op = w >> 24;
        uint32_t low = kNewToOld[op & 0x1F];
        // Here one new operation stands for six old ones, chosen by the kind byte in bits 8-15:
        // kinds 1 to 6 give 0x11 to 0x16. Any other kind has no old form.
        if ((op & 0x1F) == 0x15) {
            const uint32_t kind = (w >> 8) & 0xFF;
            if (kind < 1 || kind > 6) return 0xFFFFFFFFu;
            low = 0x10 + kind;
        }
        if (low == 0xFF) return 0xFFFFFFFFu;
        // Only the low five bits of the opcode change; its top three bits and the lower 24 bits of
        // the word stay. Opcode 0x55 with kind 2 becomes 0x40 | 0x12 = 0x52.
        return (w & 0x00FFFFFFu) | (((op & 0xE0) | (low & 0x1F)) << 24);
    }

    // Writes the three code chunks for old files. While the bytecode is copied, the position of
    // each reference is noted by name; the variable and function chunks then link those positions
    // into chains inside the bytecode already written.
    bool CodeOld() {
        const size_t c = img.BeginChunk("CODE");
        const size_t table = img.Table(mod.codes.size());
        struct Occ {
            std::vector<size_t> at;
        };
        std::map<std::string, Occ> vars, funcs;
        std::vector<std::string> varOrder, funcOrder;
        for (size_t i = 0; i < mod.codes.size(); i++) {
            const knasm::AsmCode& u = mod.codes[i];
            img.Set(table + 4 * i, (uint32_t)img.Pos());
            img.Str(u.name);
            img.U32((uint32_t)(u.words.size() * 4));
            const size_t code = img.Pos();
            // Tells instruction words from operand words. Only the former are renumbered, as an
            // operand's top byte is data and would be damaged by the translation.
            std::vector<bool> isInsn(u.words.size(), false);
            for (int32_t o : u.insnOffsets)
                if (o >= 0 && (size_t)o / 4 < isInsn.size()) isInsn[(size_t)o / 4] = true;
            for (size_t k = 0; k < u.words.size(); k++) {
                // An operation the old format lacks stops the build with the unit's name;
                // otherwise the failure marker itself would be written as code.
                if (isInsn[k] && OldWord(u.words[k]) == 0xFFFFFFFFu) {
                    char b[96];
                    std::snprintf(b, sizeof b, "%s: opcode 0x%02X has no number in the old code format",
                                  u.name.c_str(), u.words[k] >> 24);
                    return Fail(error, b);
                }
                img.U32(isInsn[k] ? OldWord(u.words[k]) : u.words[k]);
            }
            for (const knasm::Reloc& r : u.relocs) {
                const size_t insn = code + (size_t)r.insnOffset;
                std::string name = r.name;
                if (r.kind == knasm::kRefFunction) {
                    // A call may use a script's short name. If a script unit with the prefixed
                    // name exists, the full name is used, so that both spellings share one chain.
                    auto sc = unitIndex.find("knl_Script_" + name);
                    if (sc != unitIndex.end() && mod.codes[(size_t)sc->second].isScript) name = sc->first;
                }
                auto& m = r.kind == knasm::kRefVariable ? vars : funcs;
                auto& order = r.kind == knasm::kRefVariable ? varOrder : funcOrder;
                // The map sorts by name, so the order of first use is kept separately; it decides
                // the order of the records.
                if (!m.count(name)) order.push_back(name);
                m[name].at.push_back(insn);  // both point at the instruction
            }
        }
        img.EndChunk(c);
        const size_t v = img.BeginChunk("VARI");
        for (const std::string& n : varOrder) {
            Occ& o = vars[n];
            for (size_t k = 0; k < o.at.size(); k++) {
                // The link is the distance to the next use: uses at 100, 140 and 200 hold 40, 60
                // and 0, where 0 ends the chain.
                const uint32_t link = k + 1 < o.at.size() ? (uint32_t)(o.at[k + 1] - o.at[k]) : 0;
                // The chain is stored in the operand, one word after the instruction. Its top five
                // bits describe the reference and must survive.
                img.Set(o.at[k] + 4, (img.Get(o.at[k] + 4) & 0xF8000000u) | link);
            }
            img.Str(n);
            img.I32((int32_t)o.at.size());
            img.U32((uint32_t)o.at.front());
        }
        // A table of 31 bytes or less reads as "no variables": pad it with
        // names that nothing refers to.
        for (size_t k = varOrder.size(); k < 3; k++) {
            // A record is 12 bytes, so two make only 24 while three make 36, enough to pass the
            // limit. With one real variable, two of these are added.
            img.Str("__kn_unused" + std::to_string(k));
            img.I32(0);
            img.U32(0);
        }
        img.EndChunk(v);
        const size_t f = img.BeginChunk("FUNC");
        for (const std::string& n : funcOrder) {
            Occ& o = funcs[n];
            // Unlike a variable's, a function's operand has no bits to keep, so the link replaces
            // the whole word.
            for (size_t k = 0; k < o.at.size(); k++)
                img.Set(o.at[k] + 4, k + 1 < o.at.size() ? (uint32_t)(o.at[k + 1] - o.at[k]) : 0);
            img.Str(n);
            img.I32((int32_t)o.at.size());
            img.U32((uint32_t)o.at.front());
        }
        img.EndChunk(f);
        return true;
    }

    bool Code() {
        // The old layout differs in record shape, opcode numbers and table headers, so it has its
        // own path.
        if (p.bytecodeVersion <= 14) return CodeOld();
        // Records first, then the bytecode of every unit.
        const size_t c = img.BeginChunk("CODE");
        const size_t table = img.Table(mod.codes.size());
        std::vector<size_t> recs;
        for (size_t i = 0; i < mod.codes.size(); i++) {
            const knasm::AsmCode& u = mod.codes[i];
            img.Set(table + 4 * i, (uint32_t)img.Pos());
            // Remembered because the bytecode offset in the record is known only after all records
            // are out.
            recs.push_back(img.Pos());
            img.Str(u.name);
            img.U32((uint32_t)(u.words.size() * 4));
            // Packs locals into bits 0-15, args into bits 16-28 and flags into bits 29-31. Two
            // locals, one argument and flags 1 give 0x20010002; larger values are cut by the
            // masks.
            img.U32(((uint32_t)u.locals & 0xFFFF) | (((uint32_t)u.args & 0x1FFF) << 16) | ((u.flags & 7) << 29));
            img.U32(0);  // relative offset of the bytecode, below
            img.U32(0);  // start offset
        }
        // Chains: per name, the file offsets of its occurrences in order.
        struct Occ {
            std::vector<size_t> at;
            int32_t instType = 0;
        };
        std::map<std::string, Occ> vars;
        std::vector<std::string> varOrder;
        std::map<std::string, Occ> funcs;
        std::vector<std::string> funcOrder;
        for (size_t i = 0; i < mod.codes.size(); i++) {
            const knasm::AsmCode& u = mod.codes[i];
            const size_t code = img.Pos();
            // The offset is relative to the field that holds it, 12 bytes into the record. With
            // the record at 1000 and its code at 1500 the value is 1500 - 1012 = 488.
            const int32_t rel = (int32_t)((int64_t)code - (int64_t)(recs[i] + 12));
            img.Set(recs[i] + 12, (uint32_t)rel);
            for (uint32_t w : u.words) img.U32(w);
            for (const knasm::Reloc& r : u.relocs) {
                const size_t insn = code + (size_t)r.insnOffset;
                if (r.kind == knasm::kRefVariable) {
                    if (!vars.count(r.name)) varOrder.push_back(r.name);
                    Occ& o = vars[r.name];
                    // Variables are chained by name alone, and the first use decides the scope
                    // written in the record.
                    if (o.at.empty()) o.instType = r.instType;
                    o.at.push_back(insn);
                } else {
                    // Scripts are called by their full name in the file.
                    std::string name = r.name;
                    auto s = unitIndex.find("knl_Script_" + name);
                    if (s != unitIndex.end() && mod.codes[(size_t)s->second].isScript) name = s->first;
                    if (!funcs.count(name)) funcOrder.push_back(name);
                    // Function chains run from operand to operand here, while variable chains run
                    // from instruction to instruction. The patching below therefore adds 4 for
                    // variables only.
                    funcs[name].at.push_back(insn + 4);  // the operand
                }
            }
        }
        img.EndChunk(c);

        // Variable links live in the low 27 bits; the reference's type bits stay.
        const size_t v = img.BeginChunk("VARI");
        int32_t globals = 0, instances = 0, maxLocals = 0;
        for (const knasm::AsmCode& u : mod.codes) maxLocals = std::max(maxLocals, u.locals);
        // Scope -5 counts as global and every other scope as instance, so the two counts add up to
        // the number of records.
        for (const std::string& n : varOrder) (vars[n].instType == -5 ? globals : instances)++;
        img.U32((uint32_t)globals);
        img.U32((uint32_t)instances);
        img.U32((uint32_t)maxLocals);
        for (const std::string& n : varOrder) {
            Occ& o = vars[n];
            for (size_t k = 0; k < o.at.size(); k++) {
                const uint32_t link = k + 1 < o.at.size() ? (uint32_t)(o.at[k + 1] - o.at[k]) : 0;
                // A longer distance would spill into the type bits above bit 26.
                if (link > 0x7FFFFFF) return Fail(error, "code too large for a variable chain");
                const uint32_t old = img.Get(o.at[k] + 4);
                img.Set(o.at[k] + 4, (old & 0xF8000000u) | link);
            }
            img.Str(n);
            img.I32(o.instType);
            img.I32(0);
            img.I32((int32_t)o.at.size());
            // The reader enters the chain at this first use and follows the links, so it must
            // match the start of the list used above.
            img.U32((uint32_t)o.at.front());
        }
        img.EndChunk(v);

        const size_t f = img.BeginChunk("FUNC");
        img.U32((uint32_t)funcOrder.size());
        for (const std::string& n : funcOrder) {
            Occ& o = funcs[n];
            for (size_t k = 0; k < o.at.size(); k++)
                img.Set(o.at[k], k + 1 < o.at.size() ? (uint32_t)(o.at[k + 1] - o.at[k]) : 0);
            img.Str(n);
            img.I32((int32_t)o.at.size());
            img.U32((uint32_t)o.at.front());
        }
        img.U32(0);  // local-variable names: none
        img.EndChunk(f);
        return true;
    }

    bool Tags() {
        if (p.tags.empty()) return true;
        // Distinct tag names in order of first use; they are written once ahead of the assets.
        std::vector<std::string> names;
        for (const TagDef& t : p.tags)
            for (const std::string& s : t.tags) {
                bool seen = false;
                for (const std::string& n : names) seen = seen || n == s;
                if (!seen) names.push_back(s);
            }
        const size_t c = img.BeginChunk("TAGS");
        img.U32(1);
        img.U32((uint32_t)names.size());
        for (const std::string& n : names) img.Str(n);
        const size_t table = img.Table(p.tags.size());
        for (size_t i = 0; i < p.tags.size(); i++) {
            const TagDef& t = p.tags[i];
            long long idx;
            int32_t index = -1;
            // A number is taken as the index itself, before any lookup by name. Names are resolved
            // only for types 0, 8 and 6, through objects, timelines and scripts.
            if (ToInt(t.asset, &idx)) {
                index = (int32_t)idx;
            } else if (t.type == 0 && objectIndex.count(t.asset)) {
                index = objectIndex[t.asset];
            } else if (t.type == 8) {
                for (size_t k = 0; k < p.timelines.size(); k++)
                    if (p.timelines[k].name == t.asset) index = (int32_t)k;
            } else if (t.type == 6) {
                // Counts scripts only, to match the numbering of the script chunk: a script that
                // is the fifth unit but the second script gets 1.
                int32_t n = 0;
                for (const knasm::AsmCode& u : mod.codes)
                    if (u.isScript) {
                        if (u.name == t.asset || u.name == "knl_Script_" + t.asset) index = n;
                        n++;
                    }
            }
            // Catches a name that was not found and also a negative number given directly.
            if (index < 0) return Fail(error, "unknown tagged asset: " + t.asset);
            img.Set(table + 4 * i, (uint32_t)img.Pos());
            // The type takes the top byte and the index the lower 24 bits: type 6 with index 2
            // gives 0x06000002.
            img.U32(((uint32_t)t.type << 24) | ((uint32_t)index & 0xFFFFFF));
            img.U32((uint32_t)t.tags.size());
            for (const std::string& s : t.tags) img.Str(s);
        }
        img.EndChunk(c);
        return true;
    }

    void Strings() {
        // push.s operands index the assembler's strings: they come first.
        std::vector<std::string> all = mod.strings;
        std::map<std::string, size_t> index;
        // emplace keeps the first position of a repeated text. The assembler's list itself stays
        // as it is, duplicates included, since its positions are operands in the code.
        for (size_t i = 0; i < all.size(); i++) index.emplace(all[i], i);
        // The size before the push is the index the new text will get, so a text used by many
        // references is stored once.
        for (const auto& r : img.strRefs)
            if (index.emplace(r.second, all.size()).second) all.push_back(r.second);
        const size_t c = img.BeginChunk("STRG");
        const size_t table = img.Table(all.size());
        std::vector<size_t> textAt(all.size());
        for (size_t i = 0; i < all.size(); i++) {
            img.Set(table + 4 * i, (uint32_t)img.Pos());
            // The length leaves out the closing zero and the padding: "abcd" has length 4 but
            // takes 8 bytes.
            img.U32((uint32_t)all[i].size());
            textAt[i] = img.Pos();
            img.b.insert(img.b.end(), all[i].begin(), all[i].end());
            img.b.push_back(0);
            while (img.b.size() % 4) img.b.push_back(0);
        }
        img.EndChunk(c);
        // References point at the first character, not at the length word before it.
        for (const auto& r : img.strRefs) img.Set(r.first, (uint32_t)textAt[index[r.second]]);
    }

    // "PATH": slot count, record offsets; a record is name, kind, closed,
    // precision, point count and the points {x, y, speed}.
    void Paths() {
        if (p.paths.empty()) return;
        const size_t c = img.BeginChunk("PATH");
        const size_t table = img.Table(p.paths.size());
        for (size_t i = 0; i < p.paths.size(); i++) {
            const PathDef& d = p.paths[i];
            img.Set(table + 4 * i, (uint32_t)img.Pos());
            img.Str(d.name);
            img.I32(d.kind);
            img.U32(d.closed ? 1 : 0);
            img.I32(d.precision);
            // A point is three floats, so the count is a third of the list.
            img.U32((uint32_t)(d.points.size() / 3));
            for (float f : d.points) img.F32(f);
        }
        img.EndChunk(c);
    }

    // Builds the whole file in memory and hands it over at the end, so the output is untouched on
    // failure. The buffer is moved out, which makes a Writer good for one run.
    bool Run(std::vector<uint8_t>* out) {
        std::string asmError;
        if (!knasm::Assemble(p.source, &mod, &asmError, nullptr)) return Fail(error, asmError);
        for (size_t i = 0; i < mod.codes.size(); i++) {
            // Other chunks refer to units by name, so two units with one name could not be told
            // apart.
            if (unitIndex.count(mod.codes[i].name)) return Fail(error, "code unit defined twice: " + mod.codes[i].name);
            unitIndex[mod.codes[i].name] = (int32_t)i;
        }
        img.b.insert(img.b.end(), {'F', 'O', 'R', 'M', 0, 0, 0, 0});
        Header();
        Options();
        Languages();
        for (const RawChunk& r : p.chunks) {
            // BeginChunk copies exactly four bytes, so a shorter id must not get that far.
            if (r.id.size() != 4) return Fail(error, "chunk id must be four letters: " + r.id);
            const size_t c = img.BeginChunk(r.id.c_str());
            img.b.insert(img.b.end(), r.payload.begin(), r.payload.end());
            img.EndChunk(c);
        }
        if (!Scripts() || !CodeList("GLOB", p.globalInit) || !CodeList("KNEN", p.gameEnd)) return false;
        // Objects() has to run before Tags(), which looks up object names in the index it fills.
        if (!Objects() || !Timelines() || !Code() || !Tags()) return false;
        Paths();
        // Has to be the last chunk: it needs every string reference made by the others, and only
        // then are the text positions known.
        Strings();
        // The outer size leaves out its own 8-byte header: a file of 1000 bytes stores 992.
        img.Set(4, (uint32_t)(img.b.size() - 8));
        *out = std::move(img.b);
        return true;
    }
};

}  // namespace

// Reads the manifest line by line. At most one of obj, path and tl is set, and that open block
// takes all lines up to its "end"; otherwise the line is a top-level directive. The project is
// filled as lines are read, so after a failure it holds whatever came before the bad line.
bool ParseManifest(const std::string& text, const std::string& baseDir, Project* out, std::string* error) {
    Project& p = *out;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    ObjectDef* obj = nullptr;
    TimelineDef* tl = nullptr;
    LanguageDef* lang = nullptr;
    PathDef* path = nullptr;
    auto bad = [&](const std::string& m) { return Fail(error, "line " + std::to_string(lineNo) + ": " + m); };
    auto num = [&](const std::string& s, long long* v) { return ToInt(s, v); };
    while (std::getline(in, line)) {
        lineNo++;
        // A '#' starts a comment anywhere in the line, so no value, not even a language text, can
        // contain one.
        const size_t hash = line.find('#');
        const std::string body = hash == std::string::npos ? line : line.substr(0, hash);
        std::vector<std::string> t = Split(body);
        if (t.empty()) continue;
        const std::string& d = t[0];
        long long a = 0, b = 0;
        if (obj) {
            if (d == "end") obj = nullptr;
            else if (d == "parent" && t.size() == 2) obj->parentName = t[1];
            else if (d == "sprite" && t.size() == 2 && num(t[1], &a)) obj->sprite = (int32_t)a;
            else if (d == "mask" && t.size() == 2 && num(t[1], &a)) obj->mask = (int32_t)a;
            else if (d == "depth" && t.size() == 2 && num(t[1], &a)) obj->depth = (int32_t)a;
            else if (d == "solid") obj->solid = true;
            else if (d == "persistent") obj->persistent = true;
            else if (d == "invisible") obj->visible = false;
            else if (d == "managed") obj->managed = true;
            else if (d == "physics" && t.size() >= 9 && (t.size() - 9) % 2 == 0) {
                obj->physics = true;
                obj->shape = std::stoi(t[1]);
                obj->density = std::stof(t[2]);
                obj->restitution = std::stof(t[3]);
                obj->friction = std::stof(t[4]);
                obj->linearDamping = std::stof(t[5]);
                obj->angularDamping = std::stof(t[6]);
                obj->group = std::stoi(t[7]);
                // Bit 0 makes a sensor, bit 1 a kinematic body, and bit 2 switches awake off.
                // Flags 5 therefore mean a sensor that starts asleep.
                const int flags = std::stoi(t[8]);
                obj->sensor = flags & 1;
                obj->kinematic = flags & 2;
                obj->awake = !(flags & 4);
                obj->shapePoints.clear();
                // The tokens after the flags are x, y pairs; the test on the token count has
                // already ruled out an odd number.
                for (size_t k = 9; k < t.size(); ++k) obj->shapePoints.push_back(std::stof(t[k]));
            }
            else if (d == "event" && t.size() == 4 && num(t[1], &a) && num(t[2], &b))
                obj->events.push_back({(int32_t)a, (int32_t)b, t[3] == "-" ? "" : t[3], ""});
            else if (d == "collision" && t.size() == 3)
                obj->events.push_back({4, 0, t[2] == "-" ? "" : t[2], t[1]});
            else return bad("unknown object line: " + d);
            continue;
        }
        if (path) {
            if (d == "end") path = nullptr;
            else if (d == "point" && (t.size() == 3 || t.size() == 4)) {
                path->points.push_back(std::strtof(t[1].c_str(), nullptr));
                path->points.push_back(std::strtof(t[2].c_str(), nullptr));
                // A point without a speed gets 100.
                path->points.push_back(t.size() == 4 ? std::strtof(t[3].c_str(), nullptr) : 100.0f);
            } else return bad("unknown path line: " + d);
            continue;
        }
        if (tl) {
            if (d == "end") tl = nullptr;
            else if (d == "moment" && t.size() == 3 && num(t[1], &a)) tl->moments.push_back({(int32_t)a, t[2]});
            else return bad("unknown timeline line: " + d);
            continue;
        }
        if (lang && d == "text" && t.size() >= 2) {
            lang->texts.emplace_back(t[1], After(body, 2));
            continue;
        }
        // A language block has no "end": the first line other than a text closes it, and a later
        // text line is then an unknown directive.
        lang = nullptr;
        if (d == "game" && t.size() >= 2) p.name = After(body, 1);
        else if (d == "version" && t.size() == 2 && num(t[1], &a)) p.bytecodeVersion = (int)a;
        else if (d == "gameid" && t.size() == 2 && num(t[1], &a)) p.gameId = (uint32_t)a;
        else if (d == "window" && t.size() == 3 && num(t[1], &a) && num(t[2], &b)) {
            p.width = (uint32_t)a;
            p.height = (uint32_t)b;
        } else if (d == "flags" && t.size() == 2 && num(t[1], &a)) p.infoFlags = (uint32_t)a;
        else if (d == "major" && t.size() == 2 && num(t[1], &a)) p.majorVersion = (uint32_t)a;
        else if (d == "speed" && t.size() == 2) p.speed = std::strtof(t[1].c_str(), nullptr);
        else if (d == "debugger" && t.size() == 2) p.debuggerWait = t[1] == "on";
        else if (d == "rooms") {
            // Several such lines add to one list, and the order of mention is the order in the
            // file.
            for (size_t i = 1; i < t.size(); i++) {
                if (!num(t[i], &a)) return bad("bad room index: " + t[i]);
                p.rooms.push_back((int32_t)a);
            }
        } else if (d == "source" && t.size() == 2) {
            std::string src;
            if (!ReadFile(Join(baseDir, t[1]), &src)) return bad("cannot read " + t[1]);
            p.source += src;
            // Sources are joined into one text, so a missing final newline would merge the last
            // line of one file with the first of the next.
            if (!src.empty() && src.back() != '\n') p.source += "\n";
        } else if (d == "glob" && t.size() == 2) p.globalInit.push_back(t[1]);
        else if (d == "gameend" && t.size() == 2) p.gameEnd.push_back(t[1]);
        else if (d == "object" && t.size() == 2) {
            p.objects.emplace_back();
            // The pointer into the vector stays valid because no other object can be added before
            // this block's "end".
            obj = &p.objects.back();
            obj->name = t[1];
        } else if (d == "timeline" && t.size() == 2) {
            p.timelines.emplace_back();
            tl = &p.timelines.back();
            tl->name = t[1];
        } else if (d == "option" && t.size() == 2 && num(t[1], &a)) {
            p.optionBits = (uint64_t)a;
            // Makes Options() write its chunk even when the given value is zero.
            p.haveOptions = true;
        } else if (d == "windowcolour" && t.size() == 2 && num(t[1], &a)) {
            p.windowColour = (uint32_t)a;
            p.haveOptions = true;
        } else if (d == "constant" && t.size() >= 2) p.constants.emplace_back(t[1], After(body, 2));
        else if (d == "tag" && t.size() >= 4 && num(t[1], &a)) {
            TagDef td;
            td.type = (int32_t)a;
            // Kept as text here, since the asset may be defined further down; Writer::Tags()
            // resolves it.
            td.asset = t[2];
            td.tags.assign(t.begin() + 3, t.end());
            p.tags.push_back(td);
        } else if (d == "language" && t.size() >= 2) {
            p.languages.push_back({t[1], t.size() >= 3 ? t[2] : "", {}});
            lang = &p.languages.back();
        } else if (d == "path" && t.size() >= 2) {
            p.paths.emplace_back();
            path = &p.paths.back();
            path->name = t[1];
            // Options may come in any order, and the last of two opposing ones wins. "precision"
            // also consumes the token after it.
            for (size_t i = 2; i < t.size(); i++) {
                if (t[i] == "smooth") path->kind = 1;
                else if (t[i] == "straight") path->kind = 0;
                else if (t[i] == "open") path->closed = false;
                else if (t[i] == "closed") path->closed = true;
                else if (t[i] == "precision" && i + 1 < t.size() && num(t[i + 1], &a)) path->precision = (int32_t)a, i++;
                else return bad("unknown path option: " + t[i]);
            }
        } else if (d == "chunk" && t.size() == 3) {
            std::string data;
            if (!ReadFile(Join(baseDir, t[2]), &data)) return bad("cannot read " + t[2]);
            // The payload is passed through as it is; the length of the id is tested only when the
            // file is written.
            p.chunks.push_back({t[1], std::vector<uint8_t>(data.begin(), data.end())});
        } else {
            return bad("unknown directive: " + d);
        }
    }
    // A block still open at the end of the text is an error, because its missing "end" may have
    // swallowed later directives.
    if (obj) return Fail(error, "object " + obj->name + " has no end");
    if (tl) return Fail(error, "timeline " + tl->name + " has no end");
    if (path) return Fail(error, "path " + path->name + " has no end");
    return true;
}

bool FindCodeUnit(const Project& project, const std::string& unit, int32_t* index, std::string* error) {
    knasm::AsmModule mod;
    std::string asmError;
    if (!knasm::Assemble(project.source, &mod, &asmError, nullptr)) return Fail(error, asmError);
    // The position found is the index the game file uses for this unit, since both assemble the
    // same text. The whole source must assemble for the lookup to work.
    for (size_t i = 0; i < mod.codes.size(); i++)
        if (mod.codes[i].name == unit) {
            *index = int32_t(i);
            return true;
        }
    return Fail(error, "unknown code unit: " + unit);
}

bool WriteGame(const Project& project, std::vector<uint8_t>* out, std::string* error) {
    Writer w(project, error);
    return w.Run(out);
}

// Assembles the same source as WriteGame, so record i here describes code i of the game file. A
// change in the source calls for writing both files again.
bool WriteDebugFile(const Project& project, std::vector<uint8_t>* out, std::string* error) {
    knasm::AsmModule mod;
    std::string asmError;
    if (!knasm::Assemble(project.source, &mod, &asmError, nullptr)) return Fail(error, asmError);
    std::vector<uint8_t> b = {'F', 'O', 'R', 'M', 0, 0, 0, 0};
    // Builds the word byte by byte, low byte first, so the result does not depend on the host.
    auto u32 = [&b](uint32_t v) {
        for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
    };
    auto set = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
    };
    const uint32_t n = uint32_t(mod.codes.size());
    // DBGI: n indices (code i uses record i), m = n record offsets, records.
    b.insert(b.end(), {'D', 'B', 'G', 'I'});
    // Position of the chunk's size word, which is patched when the chunk is complete. With the
    // word at 12 and the chunk ending at 112, the size is 112 - 12 - 4 = 96.
    size_t size = b.size();
    u32(0);
    u32(n);
    // The mapping is the identity, as each code has a record of its own.
    for (uint32_t i = 0; i < n; i++) u32(i);
    u32(n);
    const size_t offsets = b.size();
    for (uint32_t i = 0; i < n; i++) u32(0);
    for (uint32_t i = 0; i < n; i++) {
        const knasm::AsmCode& c = mod.codes[i];
        set(offsets + 4 * i, uint32_t(b.size()));
        // Counts words, not pairs: three line entries give 6.
        u32(uint32_t(c.lineTable.size()));
        for (uint32_t w : c.lineTable) u32(w);
    }
    set(size, uint32_t(b.size() - size - 4));
    // SCPT: the source texts by code index.
    b.insert(b.end(), {'S', 'C', 'P', 'T'});
    size = b.size();
    u32(0);
    u32(n);
    const size_t texts = b.size();
    for (uint32_t i = 0; i < n; i++) u32(0);
    for (uint32_t i = 0; i < n; i++) {
        const std::string& src = mod.codes[i].source;
        // A unit without source text keeps offset 0.
        if (src.empty()) continue;
        set(texts + 4 * i, uint32_t(b.size()));
        b.insert(b.end(), src.begin(), src.end());
        b.push_back(0);
        while (b.size() % 4) b.push_back(0);
    }
    set(size, uint32_t(b.size() - size - 4));
    set(4, uint32_t(b.size() - 8));
    *out = std::move(b);
    return true;
}

std::string DebugFilePath(const std::string& gamePath) {
    const size_t slash = gamePath.find_last_of('/');
    const size_t dot = gamePath.rfind('.');
    // A dot before the last slash belongs to a directory, so "a.b/game" gets the suffix appended,
    // while "out/game.win" becomes "out/game.zqdebug".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return gamePath + ".zqdebug";
    return gamePath.substr(0, dot) + ".zqdebug";
}

bool BuildProject(const std::string& manifestPath, const std::string& outPath, std::string* error) {
    std::string text;
    if (!ReadFile(manifestPath, &text)) return Fail(error, "cannot read " + manifestPath);
    const size_t slash = manifestPath.find_last_of('/');
    // Files named in the manifest are looked up relative to its own directory, not the working
    // directory.
    const std::string dir = slash == std::string::npos ? "." : manifestPath.substr(0, slash);
    Project p;
    if (!ParseManifest(text, dir, &p, error)) return false;
    std::vector<uint8_t> image;
    if (!WriteGame(p, &image, error)) return false;
    // Opened only after the image is complete, so a failed build does not truncate an existing
    // output file.
    std::ofstream o(outPath, std::ios::binary);
    if (!o) return Fail(error, "cannot write " + outPath);
    o.write(reinterpret_cast<const char*>(image.data()), (std::streamsize)image.size());
    return o.good() || Fail(error, "cannot write " + outPath);
}

}  // namespace kngw
