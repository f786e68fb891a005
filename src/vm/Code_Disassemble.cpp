// The disassembler: opcode names, data-type suffixes, and a code unit's
// instructions printed one per line to a console.
#include "vm/Code_Disassemble.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/Console.h"
#include "vm/Code_Strings.h"
#include "vm/Code_Variable.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Builtins.h"

// Turns instruction words into one-line text. The walk at the end hands each byte offset to the
// single-instruction printer, which returns the offset of the next one, so instructions are
// visited in storage order and branches are not followed. The opcode's top byte picks the name,
// and for 0xFF the low 16 bits pick it instead. The string "unknown" doubles as a signal: the
// suffix counter and the printer both compare against it to leave out types and operands, so
// changing that text means changing those comparisons too.
const char* Code_OpcodeName(uint32_t opcodeByte, uint32_t word) {
    switch (opcodeByte & 0xff) {
    case 0xC0: return "push";
    case 0x80: return "pushv";
    case 0xC1: return "push.l";
    case 0xC2: return "push.g";
    case 0xC3: return "push.b";
    case 0x84: return "push.i";
    case 0x45: return "pop";
    case 0x05: return "popv";
    case 0x86: return "dup";
    case 0x07: return "conv";
    case 0x08: return "mul";
    case 0x09: return "div";
    case 0x0A: return "rem";
    case 0x0B: return "mod";
    case 0x0C: return "add";
    case 0x0D: return "sub";
    case 0x0E: return "and";
    case 0x0F: return "or";
    case 0x10: return "xor";
    case 0x11: return "neg";
    case 0x12: return "not";
    case 0x13: return "shl";
    case 0x14: return "shr";
    case 0x15: return "set";
    case 0xB6: return "b";
    case 0xB7: return "bt";
    case 0xB8: return "bf";
    case 0xD9:
    case 0x99: return "call";
    case 0xBA: return "pushenv";
    case 0xBB: return "popenv";
    case 0x9C: return "ret";
    case 0x9D: return "exit";
    case 0x9E: return "popz";
    case 0xFF:
        switch (word & 0xffff) {
        case eBrk_PushRef: return "pushref";
        case eBrk_IsNullish: return "isnullish";
        case eBrk_RestoreARef: return "restorearef";
        case eBrk_SaveARef: return "savearef";
        case eBrk_SetStatic: return "setstatic";
        case eBrk_IsStaticOk: return "isstaticok";
        case eBrk_SetOwner: return "setowner";
        case eBrk_PushAC: return "pushac";
        case eBrk_PopAF: return "popaf";
        case eBrk_PushAF: return "pushaf";
        case eBrk_ChkIndex: return "chkindex";
        default: return "break";
        }
    default: return "unknown";
    }
}

// The mask keeps the index within the sixteen entries. Types 10 to 14 have no suffix and add
// nothing to the name, while 15 gives ".e".
const char* Code_TypeSuffix(uint32_t type) {
    static const char* const s[16] = {".d", ".f", ".i", ".l", ".b", ".v", ".s", ".ds",
                                      ".~", ".u", "", "", "", "", "", ".e"};
    return s[type & 0xf];
}

int Code_TypeSuffixCount(uint32_t word) {
    // This test must come first, since the switch below would give an unrecognised opcode such as
    // 0x00 a count from its default case.
    if (!std::strcmp(Code_OpcodeName(word >> 24, word), "unknown")) return 0;
    switch (VM_Op(word)) {
    case eOp_Pop: case eOp_Conv: case eOp_Mul: case eOp_Div: case eOp_Rem: case eOp_Mod:
    case eOp_Add: case eOp_Sub: case eOp_And: case eOp_Or: case eOp_Xor: case eOp_Shl:
    case eOp_Shr: case eOp_Set:
        return 2;
    case eOp_B: case eOp_BT: case eOp_BF: case eOp_PushEnv: case eOp_PopEnv:
        return 0;
    default:
        return 1;
    }
}

namespace {
// Only ever adds spaces; text already at or past the column stays as it is.
void PadTo(std::string& s, size_t col) {
    if (s.size() < col) s.append(col - s.size(), ' ');
}
} // namespace

// The offset counts bytes, and a whole word must be readable there because it is fetched before
// the size is checked. A null console suppresses the output but still yields the next offset.
int Code_DisassembleOne(const uint32_t* code, int offset, tagIConsole* console, int size) {
    const uint32_t* wp = code + offset / 4;
    uint32_t w = *wp;
    int len = (int)VM_InsnLength(w);
    // An instruction running past the end is dumped only up to size and its operand is not
    // decoded. With offset 4, length 8 and size 8, only 4 bytes are shown.
    bool cut = offset + len > size;
    if (cut) len = size - offset;
    char tmp[512];
    std::string line;
    std::snprintf(tmp, sizeof tmp, "[%08x] %08x : ", (unsigned)(uintptr_t)wp, (unsigned)offset);
    line += tmp;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(wp);
    // Bytes appear in memory order, so on a little-endian host the opcode byte comes last in its
    // word.
    for (int i = 0; i < len; i++) {
        std::snprintf(tmp, sizeof tmp, "%02x", bytes[i]);
        line += tmp;
    }
    // The prefix takes 22 characters, so a 4-byte instruction reaches 30 and gets 6 spaces.
    PadTo(line, 36);
    const char* mn = Code_OpcodeName(w >> 24, w);
    line += mn;
    int ns = Code_TypeSuffixCount(w);
    if (ns >= 1) line += Code_TypeSuffix(VM_Type1(w));
    if (ns >= 2) line += Code_TypeSuffix(VM_Type2(w));
    PadTo(line, 46);
    if (std::strcmp(mn, "unknown") == 0) {
        // nothing more to say
    } else if ((w >> 24) == eOB_PushI) {
        std::snprintf(tmp, sizeof tmp, "%d", VM_Imm(w));
        line += tmp;
    } else if ((w & kOperandBit) && !cut && g_VMOperandSize[VM_Type1(w)] > 0) {
        const uint32_t* op = wp + 1;
        switch (VM_Type1(w)) {
        case eVMT_Double: {
            double d;
            // Operands follow a 4-byte word and may not be aligned for an 8-byte type, hence the
            // copy.
            std::memcpy(&d, op, 8);
            std::snprintf(tmp, sizeof tmp, "%f", d);
            line += tmp;
            break;
        }
        case eVMT_Float: {
            float f;
            std::memcpy(&f, op, 4);
            std::snprintf(tmp, sizeof tmp, "%f", (double)f);
            line += tmp;
            break;
        }
        case eVMT_Int: {
            int32_t v = (int32_t)*op;
            // Only a call with an index from 0 to 99999 is looked up; other values, or a null
            // name, print as a number.
            const char* name = (VM_Op(w) == eOp_Call && v >= 0 && v < 100000) ? VM_BuiltinName(v) : nullptr;
            if (name) {
                line += name;
            } else {
                std::snprintf(tmp, sizeof tmp, "%d", v);
                line += tmp;
            }
            break;
        }
        case eVMT_Long: {
            int64_t l;
            std::memcpy(&l, op, 8);
            std::snprintf(tmp, sizeof tmp, "%lld", (long long)l);
            line += tmp;
            break;
        }
        case eVMT_Bool: line += *op ? "true" : "false"; break;
        case eVMT_Var:
            // Without this flag the low bits are not used as a variable id, and a placeholder is
            // printed.
            if (*op & kVarInstImm) {
                line += "$";
                line += Variable_GetName(VM_Imm(w), (int)(*op & kVarIdMask));
                line += "$";
            } else {
                line += "$unknown$";
            }
            break;
        case eVMT_String:
        case eVMT_DbgString: {
            const char* s = VM_Type1(w) == eVMT_String ? Code_GetString((int)*op, nullptr) : Code_GetDebugString((int)*op);
            line += "\"";
            line += s ? s : "";
            line += "\"";
            break;
        }
        default: break;
        }
    } else if ((w & kOperandBit) && VM_Type1(w) == eVMT_Error) {
        std::snprintf(tmp, sizeof tmp, "%d", VM_Imm(w));
        line += tmp;
    } else if (!(w & kOperandBit) && (w & (1u << 29))) {
        // The distance counts words from the start of this instruction: offset 0x20 with distance
        // -3 gives 0x14.
        std::snprintf(tmp, sizeof tmp, "0x%08x", (unsigned)(offset + 4 * VM_BranchDist(w)));
        line += tmp;
    }
    line += "\n";
    if (console) console->Output("%s", line.c_str());
    // The full length is returned even for a cut instruction, which carries the caller's loop past
    // the end.
    return offset + (int)VM_InsnLength(w);
}

void Code_Disassemble(const char* name, const VMBuffer* buffer, tagIConsole* console) {
    if (!buffer || !console) return;
    (void)name;
    for (int o = 0; o < buffer->m_size;) o = Code_DisassembleOne(buffer->m_pWords, o, console, buffer->m_size);
}
