// The bytecode fix-ups of a freshly read game file. References to variables
// and functions are stored as chains of occurrences (each operand holds the
// distance to the next one); the readers here replace every link by the id it
// stands for. Every occurrence must lie inside the CODE chunk: a chain that
// leaves it is a corrupt file, refused before anything is written there.
#include <cstring>

#include "core/Code_Function.h"
#include "game/Runner_Form.h"
#include "vm/Code_Variable.h"
#include "vm/VMBuffer.h"
#include "run/Runner_Load.h"

namespace {

uint32_t Rd(const uint8_t* image, uint64_t off) {
    uint32_t v;
    std::memcpy(&v, image + off, 4);
    return v;
}
void Wr(uint8_t* image, uint64_t off, uint32_t v) { std::memcpy(image + off, &v, 4); }

// Both the instruction word and its operand inside the code chunk.
bool InCode(uint64_t insn) {
    const GameForm& g = g_GameForm;
    return insn >= g.codeChunkStart && insn + 8 <= g.codeChunkEnd && (insn & 3) == 0;
}

// Follows one variable's chain and writes its id; false on a broken chain.
bool PatchVariable(uint8_t* image, const char* name, int32_t id, int32_t count, uint32_t first, int linkBits) {
    uint64_t o = first;
    for (int32_t k = 0; k < count; k++) {
        if (!InCode(o)) {
            Form_Fatal("Error on load\nVariable %s has an occurrence outside the code\n", name);
            return false;
        }
        const uint32_t old = Rd(image, o + 4);
        Wr(image, o + 4, (old & 0xF8000000u) | ((uint32_t)id & 0x7FFFFFFu));
        // The link: a signed number in the low 28 (new) or 29 (old) bits.
        const int shift = 32 - linkBits;
        const int32_t link = (int32_t)(old << shift) >> shift;
        o = (uint64_t)((int64_t)o + link);
    }
    return true;
}

// Chain lengths are bounded by the number of instruction words a code chunk
// can hold, so a hostile count cannot make the walk run long.
int32_t ClampCount(int32_t count) {
    const GameForm& g = g_GameForm;
    const int64_t most = (int64_t)(g.codeChunkEnd - g.codeChunkStart) / 8 + 1;
    if (count < 0) return 0;
    return count > most ? (int32_t)most : count;
}

}  // namespace

bool VARI_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    FormView img{image, imageSize};
    FormView p{payload, size};
    if (size <= 31) {
        VariableNames_Init(0, 0, 0);
        return false;
    }
    if (!g_GameForm.newCodeFormat) {
        for (uint64_t e = 0; e + 12 <= size; e += 12) {
            uint32_t nameOff, first;
            int32_t count;
            p.U32(e, &nameOff);
            p.I32(e + 4, &count);
            p.U32(e + 8, &first);
            const char* name = img.Str(nameOff);
            const int id = name ? VariableNames_FindOrAdd(name) : -1;
            if (id < 0) {
                Form_Fatal("Error on load\nUnable to find variable %s\n", name ? name : "<bad name>");
                return false;
            }
            if (!PatchVariable(image, name, id, ClampCount(count), first, 29)) return false;
        }
        return true;
    }
    uint32_t globals, instances, maxLocals;
    p.U32(0, &globals);
    p.U32(4, &instances);
    p.U32(8, &maxLocals);
    if (instances == 0) instances = 2;
    VariableNames_Init((int)globals, (int)((size + 7) / 20), (int)maxLocals);
    for (uint64_t e = 12; e + 20 <= size; e += 20) {
        uint32_t nameOff, first;
        int32_t kind, varId, count;
        p.U32(e, &nameOff);
        if (nameOff == 0) break;
        p.I32(e + 4, &kind);
        p.I32(e + 8, &varId);
        p.I32(e + 12, &count);
        p.U32(e + 16, &first);
        const char* name = img.Str(nameOff);
        const int id = name ? VariableNames_Register(name, varId == -6 ? -6 : kind) : -1;
        if (id < 0) {
            Form_Fatal("Error on load\nUnable to find variable %s\n", name ? name : "<bad name>");
            return false;
        }
        if (!PatchVariable(image, name, id, ClampCount(count), first, 28)) return false;
    }
    return true;
}

namespace {
// Old opcode numbers (low five bits) to the current ones.
constexpr uint8_t kOldToNew[32] = {0x00, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                                   0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x15, 0x15, 0x15, 0x15,
                                   0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1F};
bool s_renumbered = false;
}  // namespace

bool Code_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    GameForm& g = g_GameForm;
    if (g.newCodeFormat) return true;
    // The first pass renumbers (before any unit is decoded); the second
    // pass's call finds it done.
    if (s_renumbered && g.image == image) return true;
    s_renumbered = true;
    FormView img{image, imageSize};
    std::vector<uint32_t> recs;
    FormView p{payload, size};
    uint32_t n = 0;
    p.U32(0, &n);
    if (n > (size - 4) / 4) n = size >= 4 ? (size - 4) / 4 : 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t rec, len;
        p.U32(4 + 4ull * i, &rec);
        if (!img.U32(rec + 4ull, &len)) continue;
        const uint64_t start = rec + 8ull;
        if (!img.Has(start, len)) continue;
        for (uint64_t pc = start; pc + 4 <= start + len;) {
            uint32_t w = Rd(image, pc);
            const uint32_t oldOp = w >> 24;
            const uint32_t newOp = (oldOp & 0xE0) | kOldToNew[oldOp & 0x1F];
            w = (w & 0x00FFFFFFu) | (newOp << 24);
            if ((newOp & 0x1F) == 0x15 && (oldOp & 0x1F) >= 0x11 && (oldOp & 0x1F) <= 0x16)
                w = (w & 0xFFFF00FFu) | (((oldOp & 0x1F) - 16) << 8);
            Wr(image, pc, w);
            uint64_t step = 4;
            if (w & 0x40000000u) step += (uint64_t)VM_GetTypeSize((int)((w >> 16) & 0xF));
            pc += step;
        }
    }
    return true;
}

void Form_ResetFixups() { s_renumbered = false; }

namespace {
bool ResolveFunction(const char* name, int32_t* index) {
    if (!name || !Builtin_Find(name, index) || *index < 0) {
        Form_Fatal("Error on load\nUnable to find function %s\n", name ? name : "<bad name>");
        return false;
    }
    return true;
}
}  // namespace

bool Function_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    FormView img{image, imageSize};
    FormView p{payload, size};
    GameForm& g = g_GameForm;
    if (!g.newCodeFormat) {
        for (uint64_t e = 0; e + 12 <= size; e += 12) {
            uint32_t nameOff, first;
            int32_t count;
            p.U32(e, &nameOff);
            p.I32(e + 4, &count);
            p.U32(e + 8, &first);
            const char* name = img.Str(nameOff);
            int32_t index;
            if (!ResolveFunction(name, &index)) return false;
            uint64_t o = first;
            for (int32_t k = 0, c = ClampCount(count); k < c; k++) {
                if (!InCode(o)) {
                    Form_Fatal("Error on load\nFunction %s has an occurrence outside the code\n", name);
                    return false;
                }
                const int32_t link = (int32_t)Rd(image, o + 4);
                Wr(image, o + 4, (uint32_t)index);
                o = (uint64_t)((int64_t)o + link);
            }
        }
        return true;
    }
    uint32_t n = 0;
    p.U32(0, &n);
    uint64_t e = 4;
    for (uint32_t i = 0; i < n; i++, e += 12) {
        uint32_t nameOff, first;
        int32_t count;
        if (!p.U32(e, &nameOff) || !p.I32(e + 4, &count) || !p.U32(e + 8, &first)) {
            Form_Fatal("Error on load\nThe function table runs past its chunk\n");
            return false;
        }
        const char* name = img.Str(nameOff);
        int32_t index;
        if (!ResolveFunction(name, &index)) return false;
        uint64_t o = first;
        for (int32_t k = 0, c = ClampCount(count); k < c; k++) {
            if (o < 4 || !InCode(o - 4)) {
                Form_Fatal("Error on load\nFunction %s has an occurrence outside the code\n", name);
                return false;
            }
            const uint32_t insn = Rd(image, o - 4);
            const int32_t link = (int32_t)Rd(image, o);
            Wr(image, o, (insn & 0xFFFF) == 0xFFF5 ? ((uint32_t)index | 0x6000000u) : (uint32_t)index);
            o = (uint64_t)((int64_t)o + link);
        }
    }
    // The local-variable name table that follows belongs to the variable
    // module; nothing of this runner reads it yet.
    return true;
}
