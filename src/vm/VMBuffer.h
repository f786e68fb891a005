// Bytecode words, the instruction format and the pre-decoded form the
// interpreter runs.
//
// One little-endian 32-bit word per instruction, optionally followed by one
// operand whose size comes from the first data type. Pre-decoding turns a
// buffer into one handler per instruction plus the offset-to-index map, shared
// by every buffer over the same words.
#pragma once
#include <cstdint>
#include "core/Builtin_Fast.h"

struct VMExec;

// Every instruction handler: (word, VM stack pointer, operand address, running
// context) -> new stack pointer. The stack grows toward lower addresses.
typedef uint8_t* (*VMHandler)(uint32_t word, uint8_t* sp, const uint32_t* operand, VMExec* ctx);

// Data type codes (bits 16-19 first type, 20-23 second type).
enum VMType : uint32_t {
    eVMT_Double = 0,
    eVMT_Float = 1,
    eVMT_Int = 2,
    eVMT_Long = 3,
    eVMT_Bool = 4,
    eVMT_Var = 5,
    eVMT_String = 6,
    eVMT_DbgString = 7,
    eVMT_Delete = 8,
    eVMT_Undefined = 9,
    eVMT_Error = 15,
};

// Handler indices (opcode & 0x1f).
enum VMOp : uint32_t {
    eOp_Push = 0, eOp_PushLocal = 1, eOp_PushGlobal = 2, eOp_PushBuiltin = 3, eOp_PushI = 4,
    eOp_Pop = 5, eOp_Dup = 6, eOp_Conv = 7, eOp_Mul = 8, eOp_Div = 9, eOp_Rem = 10, eOp_Mod = 11,
    eOp_Add = 12, eOp_Sub = 13, eOp_And = 14, eOp_Or = 15, eOp_Xor = 16, eOp_Neg = 17, eOp_Not = 18,
    eOp_Shl = 19, eOp_Shr = 20, eOp_Set = 21, eOp_B = 22, eOp_BT = 23, eOp_BF = 24, eOp_Call = 25,
    eOp_PushEnv = 26, eOp_PopEnv = 27, eOp_Ret = 28, eOp_Exit = 29, eOp_PopZ = 30, eOp_Break = 31,
};

// Opcode bytes as the bytecode carries them.
enum VMOpcodeByte : uint32_t {
    eOB_Push = 0xC0, eOB_PushV = 0x80, eOB_PushLocal = 0xC1, eOB_PushGlobal = 0xC2, eOB_PushBuiltin = 0xC3,
    eOB_PushI = 0x84, eOB_Pop = 0x45, eOB_PopV = 0x05, eOB_Dup = 0x86, eOB_Conv = 0x07, eOB_Mul = 0x08,
    eOB_Div = 0x09, eOB_Rem = 0x0A, eOB_Mod = 0x0B, eOB_Add = 0x0C, eOB_Sub = 0x0D, eOB_And = 0x0E,
    eOB_Or = 0x0F, eOB_Xor = 0x10, eOB_Neg = 0x11, eOB_Not = 0x12, eOB_Shl = 0x13, eOB_Shr = 0x14,
    eOB_Set = 0x15, eOB_B = 0xB6, eOB_BT = 0xB7, eOB_BF = 0xB8, eOB_Call = 0xD9, eOB_CallV = 0x99,
    eOB_PushEnv = 0xBA, eOB_PopEnv = 0xBB, eOB_Ret = 0x9C, eOB_Exit = 0x9D, eOB_PopZ = 0x9E, eOB_Break = 0xFF,
};

// Sub-codes of break (the 16-bit immediate).
enum VMBreakCode : uint32_t {
    eBrk_PushRef = 0xfff5, eBrk_IsNullish = 0xfff6, eBrk_RestoreARef = 0xfff7, eBrk_SaveARef = 0xfff8,
    eBrk_SetStatic = 0xfff9, eBrk_IsStaticOk = 0xfffa, eBrk_SetOwner = 0xfffb, eBrk_PushAC = 0xfffc,
    eBrk_PopAF = 0xfffd, eBrk_PushAF = 0xfffe, eBrk_ChkIndex = 0xffff,
};

// Variable reference word bits.
constexpr uint32_t kVarIdMask = 0x07FFFFFF;
constexpr uint32_t kVarMultiDim = 1u << 28;
constexpr uint32_t kVarInstImm = 1u << 29;
constexpr uint32_t kVarAdd100000 = 1u << 30;
constexpr uint32_t kVarNoIndex = 1u << 31;
constexpr uint32_t kOperandBit = 1u << 30;

// Instance codes of variable accesses.
enum VMInstCode : int {
    eInst_Self = -1, eInst_Other = -2, eInst_All = -3, eInst_Noone = -4, eInst_Global = -5,
    eInst_Builtin = -6, eInst_Local = -7, eInst_LocalFirst = -8, eInst_StackTarget = -9,
    eInst_StackKeyed = -10, eInst_ArgScope = -13, eInst_Arg = -15, eInst_Static = -16,
};

extern const uint8_t g_VMOperandSize[16];  // run-time operand bytes per type
extern const uint8_t g_VMStackSize[16];    // bytes on the VM stack per type (15 takes 4)

inline uint32_t VM_OpcodeByte(uint32_t w) { return w >> 24; }
inline uint32_t VM_Op(uint32_t w) { return (w >> 24) & 0x1f; }
inline uint32_t VM_Type1(uint32_t w) { return (w >> 16) & 0xf; }
inline uint32_t VM_Type2(uint32_t w) { return (w >> 20) & 0xf; }
inline int32_t VM_Imm(uint32_t w) { return (int16_t)(w & 0xffff); }
inline int32_t VM_BranchDist(uint32_t w) { return ((int32_t)(w << 9)) >> 9; }
// Length of the instruction in bytes: 4, plus the operand when bit 30 is set.
inline uint32_t VM_InsnLength(uint32_t w) {
    return 4u + ((w & kOperandBit) ? g_VMOperandSize[(w >> 16) & 0xf] : 0u);
}

int VM_GetTypeSize(int type);     // the loader's operand sizes (0 for codes 7 and above)
int VM_StackSizeOfType(int type); // stack bytes for codes 0-6, 0 for the rest

// One instruction as the run loop sees it: the inline operation that stands
// for its handler (0: call the handler), the word, and what the operation
// needs (a constant, a variable id, an argument number, a branch target's
// instruction index). A record may head a fused run: then `op` does the
// work of `span` records at once, reading what it needs from the records
// after it, and `plain` is the record's own operation, which runs instead
// when the fused form declines (every record of the run keeps its own
// operation, so a branch into the middle runs unfused).
struct VMFastInsn {
    uint8_t op;
    uint8_t plain;
    uint8_t span;
    uint8_t pad;
    uint32_t word;
    int64_t aux;
};
static_assert(sizeof(VMFastInsn) == 16, "one instruction record is 16 bytes");

// What a fused builtin call run (see VM_FuseRecords) keeps of its call: the
// builtin's fast form as found for the entry's handler at `generation` (see
// g_BuiltinGeneration; found again when that moves on), what follows the
// call, and for runs of pushes the arguments made ready once: constants as
// values the argument list points at, and the records of the arguments read
// at each call. The call record's aux holds the site's number in its high
// half, as the byte offset of the site's end from the start of the sites.
// The argument list is filled at each call: fast forms never run scripts,
// so a site is never in use twice at once (and code runs on one thread).
constexpr int32_t kVMCallSiteArgs = 16;
struct VMCallSite {
    BuiltinFastForm fast;     // null: no fast form (the plain call runs)
    uint32_t generation;      // 0: not found yet
    uint32_t ready;           // generation when there is a fast form, else 0 (one test for both)
    uint32_t lean;            // the same, for a form that makes no collectable objects (called bare)
    int32_t builtin;          // the builtin's index
    uint8_t allocates;        // the form makes collectable objects
    uint8_t argc;
    uint8_t reads;            // arguments read at each call (FCallN)
    uint8_t tail;             // what takes the result (VMCallTail)
    uint32_t localArgs;       // bit i: argument i is read from a local
    uint32_t constArgs;       // bit i: argument i is a constant (consts[i])
    // Two-argument runs: which arguments are globals (bit i: argument
    // record i of the run), and the member cell each found with the cell
    // epoch it was found under (g_PropertyCellEpoch, which also moves on
    // when the global object is replaced or gains slot cells); until found,
    // an unset cell under a past epoch.
    uint8_t globalArgs;
    uint32_t globalStamp[2];
    const RValue* globalCell[2];
    uint8_t readArg[kVMCallSiteArgs];    // argument number of each read
    int32_t readRecord[kVMCallSiteArgs]; // its push record, from the run's head
    const RValue* argv[kVMCallSiteArgs];
    RValue consts[kVMCallSiteArgs];
};
// What takes a fused call's result: nothing fused, popz.v (dropped),
// pop.v.v local.x (stored into a local) or pop.v.v into a variable of self,
// other or global (two bits).
enum VMCallTail : uint8_t { eCallTail_None = 0, eCallTail_PopZ = 1, eCallTail_PopLocal = 2, eCallTail_PopObjVar = 3 };

// The decoded form of one block of words, shared by every buffer over those
// words. Reference-counted: the last buffer to let go frees it and removes it
// from the registry, so no buffer can run on freed arrays.
struct VMDecoded {
    const uint32_t* words;
    int32_t size;        // bytes
    int32_t count;       // instructions
    int32_t refs;
    VMHandler* handlers; // count + 1 (the spare slot is null)
    int32_t* map;        // size/4 + 1: instruction index at each start, -1 elsewhere; map[size/4] = count
    int32_t* offsets;    // count + 1: byte offset of each instruction; offsets[count] = size
    const uint32_t** ptrs; // count + 1: address of each instruction word (the loop's fetch)
    VMFastInsn* fast;      // count + 1: the loop's records; fast[count] ends the code
    // The code's local variables by slot: each local id the words name gets
    // a slot index (in order of first use), which the records of local
    // accesses carry in the high half of their aux. A running call keeps one
    // cell pointer per slot (see VMExec::slots).
    int32_t localCount;
    uint32_t localMask;    // table size - 1 (a power of two minus one)
    int32_t* localTable;   // (id, slot) pairs, open addressing; id -1 is empty
    int32_t* localIds;     // localCount: the id of each slot
    VMCallSite* sites;     // the fused builtin calls' sites (siteCount of siteCapacity)
    int32_t siteCount;
    int32_t siteCapacity;
    // Every record, fused or plain, is an operation that never leaves the
    // run loop except through its handler (see VM_FastOpStaysInLoop).
    bool inLoop;
};

// The slot of local id in a decoded block, or -1 when its words never name it.
inline int32_t VM_LocalSlotOf(const VMDecoded* d, int32_t id) {
    if (!d || !d->localTable) return -1;
    for (uint32_t h = (uint32_t)id & d->localMask;; h = (h + 1) & d->localMask) {
        int32_t k = d->localTable[2 * h];
        if (k == id) return d->localTable[2 * h + 1];
        if (k == -1) return -1;
    }
}

class VMBuffer {
public:
    VMBuffer() = default;
    // Over existing words; the buffer frees them with delete[] when owned.
    VMBuffer(const uint32_t* words, int32_t sizeBytes, bool owned, uint32_t countLo = 0, uint32_t countHi = 0);
    virtual ~VMBuffer();

    // Decodes (or shares the decoding of) the words. Returns false when the
    // words are malformed (an instruction runs past the end).
    bool Decode();
    void FreeDecoded();
    // Makes the instruction at byte offset `offset` run on its own record:
    // any fused run that covers it falls back to its plain operations (a
    // breakpoint placed there must see the instruction). Every buffer that
    // shares the decoding is affected, since they share the words.
    void Unfuse(int32_t offset);

    int32_t m_size = 0;
    uint32_t m_countLo = 0, m_countHi = 0;
    uint32_t* m_pWords = nullptr;
    VMHandler* m_pHandlers = nullptr;
    int32_t* m_pMap = nullptr;
    int32_t* m_pOffsets = nullptr;
    const uint32_t** m_pInsnPtrs = nullptr;
    const VMFastInsn* m_pFast = nullptr;
    uint8_t* m_pSites = nullptr;  // VMDecoded::sites, addressed by byte offset (see VMCallSite)
    int32_t m_numInsns = 0;
    int32_t m_numLocalSlots = 0;  // locals the decoding numbers (VMDecoded::localCount)
    const int32_t* m_pLocalIds = nullptr;  // VMDecoded::localIds
    VMDecoded* m_pDecoded = nullptr;
    bool m_owned = false;
};

// A growing buffer of instruction words (the assembler writes with it).
class VMWriteBuffer : public VMBuffer {
public:
    explicit VMWriteBuffer(int32_t initialBytes = 64);
    ~VMWriteBuffer() override;
    void Reserve(int32_t bytes);
    void Emit(uint32_t word) { Reserve(4); m_pWords[m_write++] = word; m_size = m_write * 4; }
    void Emit(int count, const uint32_t* words);
    void EmitDouble(double d);
    void EmitFloat(float f);
    void EmitInt32(int32_t i) { Emit((uint32_t)i); }
    void EmitInt64(int64_t l);
    void EmitBool(bool b) { Emit(b ? 1u : 0u); }
    int32_t Capacity() const { return m_capacity; }
    int32_t Position() const { return m_write * 4; }
    // Hands the words over (caller frees with delete[]); the buffer is empty afterwards.
    uint32_t* Release(int32_t* sizeBytes);

private:
    int32_t m_capacity = 0; // bytes
    int32_t m_write = 0;    // words written
};

// Handler tables. The plain table is indexed by (opcode & 0x1f); the decoder
// chooses specialised handlers through VM_SelectHandler.
extern VMHandler g_VMHandlers[32];
VMHandler VM_SelectHandler(uint32_t word, const uint32_t* operand);
// The run loop's record for instruction `index` of a decoded block whose
// handlers, map and offsets are complete.
VMFastInsn VM_SelectFastInsn(const VMDecoded* d, int32_t index);
// Fuses the common runs of a decoded block's records (see VMFastInsn).
void VM_FuseRecords(VMDecoded* d);
// Whether decoding fuses records (on by default; off runs every record on
// its own, for comparisons).
extern bool g_VMFuse;

// Registry diagnostics (tests): number of distinct decoded blocks alive.
int VMBuffer_DecodedCount();
