// Bytecode buffers: the instruction words, pre-decoding them into one
// handler per instruction and the offset-to-index map shared per buffer.
#include "vm/VMBuffer.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/MemoryManager.h"
#include "vm/VM_Internal.h"

// Holds bytecode words and turns them into the arrays the interpreter runs from. Decode looks the
// words up by address in a registry and either shares a live decoding or builds one: it checks the
// instruction lengths, fills the handlers and the offset map, then makes the loop records, gives
// locals their slots and lastly fuses runs, since the later stages read what the earlier ones
// wrote. The decoding is reference-counted and its array pointers are copied onto the buffer, so
// FreeDecoded clears them and has to run before the words are freed or replaced.
const uint8_t g_VMOperandSize[16] = {8, 4, 4, 8, 4, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0};
// Stack sizes differ from operand sizes where the operand is only a reference: a var operand is
// one 4-byte word but takes 16 bytes on the stack, and a string goes from 4 to 8.
const uint8_t g_VMStackSize[16] = {8, 4, 4, 8, 4, 16, 8, 8, 0, 0, 0, 0, 0, 0, 0, 4};

int VM_GetTypeSize(int type) {
    static const int8_t sizes[7] = {8, 4, 4, 8, 4, 4, 4};
    return (type >= 0 && type < 7) ? sizes[type] : 0;
}

int VM_StackSizeOfType(int type) {
    static const int8_t sizes[7] = {8, 4, 4, 8, 4, 16, 8};
    return (type >= 0 && type < 7) ? sizes[type] : 0;
}

namespace {
// Decoded blocks keyed by the address of their words. Only the main thread
// decodes, so no lock.
std::unordered_map<const uint32_t*, VMDecoded*>& Registry() {
    // Allocated once and never deleted, so buffers destroyed during program exit can still look
    // themselves up here.
    static auto* reg = new std::unordered_map<const uint32_t*, VMDecoded*>();
    return *reg;
}
} // namespace

int VMBuffer_DecodedCount() { return (int)Registry().size(); }

namespace {

// The local variable id an instruction names, or -1: push.l, and push or pop
// of a variable whose instance code is local.
int32_t NamedLocal(const uint32_t* at, const uint32_t* next) {
    const uint32_t w = at[0];
    // The last test guards the read of at[1]: a type with a zero operand size leaves the next
    // instruction right behind the word.
    if (!(w & kOperandBit) || at + 1 >= next) return -1;
    const uint32_t op = VM_Op(w);
    if (op == eOp_PushLocal) return (int32_t)(at[1] & kVarIdMask);
    if (VM_Imm(w) != eInst_Local) return -1;
    if (op == eOp_Push && VM_Type1(w) == eVMT_Var) return (int32_t)(at[1] & kVarIdMask);
    if (op == eOp_Pop && (VM_Type1(w) == eVMT_Var || VM_Type1(w) == eVMT_Int)) return (int32_t)(at[1] & kVarIdMask);
    return -1;
}

bool IsLocalRecord(uint8_t op) {
    return op == eFop_PushLocal || op == eFop_PopLocal || op == eFop_PopLocalElement || op == eFop_PopLocalInt ||
           op == eFop_PushLocalElement || op == eFop_PushLoc;
}

// Gives every local the words name a slot, and the records of local accesses
// their slot (aux: id in the low half, slot in the high half).
void AssignLocalSlots(VMDecoded* d) {
    std::unordered_map<int32_t, int32_t> slots;
    std::vector<int32_t> ids;
    auto slotOf = [&](int32_t id) {
        // emplace does nothing for an id already seen, so slots follow first use: ids 9, 4, 9 give
        // slots 0, 1, 0.
        auto [it, added] = slots.emplace(id, (int32_t)ids.size());
        if (added) ids.push_back(id);
        return it->second;
    };
    for (int32_t k = 0; k < d->count; k++) {
        VMFastInsn& r = d->fast[k];
        if (IsLocalRecord(r.plain)) {
            const int32_t id = (int32_t)(uint32_t)r.aux;
            // Id 9 in slot 1 gives 0x0000000100000009. The cast through uint32_t keeps sign bits
            // out of the slot half.
            r.aux = (int64_t)(uint32_t)id | ((int64_t)slotOf(id) << 32);
        } else if (int32_t id = NamedLocal(d->ptrs[k], d->ptrs[k + 1]); id >= 0) {
            slotOf(id);
        }
    }
    d->localCount = (int32_t)ids.size();
    if (ids.empty()) return;
    // At most half the table gets filled, so a probe for an unknown id reaches an empty entry and
    // stops. Five ids grow size from 8 to 16, giving the mask 15.
    uint32_t size = 8;
    while (size < 2 * ids.size()) size *= 2;
    d->localMask = size - 1;
    d->localIds = static_cast<int32_t*>(KN_ALLOC(sizeof(int32_t) * ids.size()));
    std::memcpy(d->localIds, ids.data(), sizeof(int32_t) * ids.size());
    d->localTable = static_cast<int32_t*>(KN_ALLOC(sizeof(int32_t) * 2 * size));
    for (uint32_t i = 0; i < 2 * size; i++) d->localTable[i] = -1;
    for (int32_t s = 0; s < (int32_t)ids.size(); s++) {
        uint32_t h = (uint32_t)ids[s] & d->localMask;
        while (d->localTable[2 * h] != -1) h = (h + 1) & d->localMask;
        d->localTable[2 * h] = ids[s];
        d->localTable[2 * h + 1] = s;
    }
}

} // namespace

VMBuffer::VMBuffer(const uint32_t* words, int32_t sizeBytes, bool owned, uint32_t countLo, uint32_t countHi)
    : m_size(sizeBytes < 0 ? 0 : sizeBytes), m_countLo(countLo), m_countHi(countHi),
      m_pWords(const_cast<uint32_t*>(words)), m_owned(owned) {}

VMBuffer::~VMBuffer() {
    FreeDecoded();
    if (m_owned) delete[] m_pWords;
    m_pWords = nullptr;
}

bool VMBuffer::Decode() {
    if (m_pDecoded) return true;
    auto& reg = Registry();
    auto it = reg.find(m_pWords);
    // The address alone is not enough: the size must match too, or the shared offsets would cover
    // a different number of words.
    if (it != reg.end() && it->second->size == m_size) {
        VMDecoded* d = it->second;
        d->refs++;
        m_pDecoded = d;
        m_pHandlers = d->handlers;
        m_pMap = d->map;
        m_pOffsets = d->offsets;
        m_pInsnPtrs = d->ptrs;
        m_pFast = d->fast;
        m_pSites = reinterpret_cast<uint8_t*>(d->sites);
        m_numInsns = d->count;
        m_numLocalSlots = d->localCount;
        m_pLocalIds = d->localIds;
        return true;
    }
    const int32_t nWords = m_size / 4;
    // Count instructions; a word whose operand would run past the end makes
    // the block malformed (the last instruction is cut).
    int32_t count = 0;
    for (int32_t o = 0; o < nWords * 4;) {
        uint32_t len = VM_InsnLength(m_pWords[o / 4]);
        // Nothing is allocated yet, so failing here leaves the buffer undecoded. A push of a
        // double in an 8-byte block has length 12 and fails.
        if (o + (int32_t)len > nWords * 4) return false;
        o += (int32_t)len;
        count++;
    }
    auto* d = static_cast<VMDecoded*>(KN_CALLOC(sizeof(VMDecoded)));
    d->words = m_pWords;
    d->size = m_size;
    d->count = count;
    d->refs = 1;
    d->handlers = static_cast<VMHandler*>(KN_CALLOC(sizeof(VMHandler) * (count + 1)));
    d->map = static_cast<int32_t*>(KN_ALLOC(sizeof(int32_t) * (nWords + 1)));
    d->offsets = static_cast<int32_t*>(KN_ALLOC(sizeof(int32_t) * (count + 1)));
    d->ptrs = static_cast<const uint32_t**>(KN_ALLOC(sizeof(uint32_t*) * (count + 1)));
    for (int32_t i = 0; i < nWords; i++) d->map[i] = -1;
    // Makes the offset just past the last word a valid branch target, one that lands on the
    // closing record.
    d->map[nWords] = count;
    int32_t i = 0;
    for (int32_t o = 0; o < nWords * 4; i++) {
        uint32_t w = m_pWords[o / 4];
        d->map[o / 4] = i;
        d->offsets[i] = o;
        d->ptrs[i] = &m_pWords[o / 4];
        d->handlers[i] = VM_SelectHandler(w, &m_pWords[o / 4 + 1]);
        o += (int32_t)VM_InsnLength(w);
    }
    d->offsets[count] = nWords * 4;
    d->ptrs[count] = m_pWords + nWords;
    // The loop's records need the whole map (branch targets).
    d->fast = static_cast<VMFastInsn*>(KN_CALLOC(sizeof(VMFastInsn) * (count + 1)));
    for (int32_t k = 0; k < count; k++) {
        d->fast[k] = VM_SelectFastInsn(d, k);
        d->fast[k].plain = d->fast[k].op;
        d->fast[k].span = 1;
    }
    d->fast[count].op = d->fast[count].plain = eFop_End;
    // Slots go into the records before fusing, because a fused run reads what it needs from the
    // records it covers.
    AssignLocalSlots(d);
    if (g_VMFuse) VM_FuseRecords(d);
    // Both forms of each record count: a breakpoint makes a fused record run
    // its plain operation.
    d->inLoop = true;
    for (int32_t k = 0; k < count && d->inLoop; k++)
        d->inLoop = VM_FastOpStaysInLoop(d->fast[k].op) && VM_FastOpStaysInLoop(d->fast[k].plain);
    if (it != reg.end()) {
        // Same address, different length: keep the registered one; this
        // buffer owns its own private decoding.
        d->refs = 1;
    } else {
        reg[m_pWords] = d;
    }
    m_pDecoded = d;
    m_pHandlers = d->handlers;
    m_pMap = d->map;
    m_pOffsets = d->offsets;
    m_pInsnPtrs = d->ptrs;
    m_pFast = d->fast;
    m_pSites = reinterpret_cast<uint8_t*>(d->sites);
    m_numInsns = count;
    m_numLocalSlots = d->localCount;
    m_pLocalIds = d->localIds;
    return true;
}

void VMBuffer::Unfuse(int32_t offset) {
    VMDecoded* d = m_pDecoded;
    // Offsets that are negative, past the end or not on a word are ignored. So are those of
    // operand words, which the map lookup below gives as -1.
    if (!d || offset < 0 || offset >= d->size || (offset & 3)) return;
    int32_t i = d->map[offset >> 2];
    if (i < 0) return;
    // Runs reach back at most the longest span (a record's span is a byte).
    for (int32_t j = i; j >= 0 && j > i - 256; j--) {
        VMFastInsn& r = d->fast[j];
        // The record at j covers j to j + span - 1. With span 3 at index 10, a breakpoint at 12
        // unfuses the run and one at 13 does not.
        if (r.span > i - j) {
            r.op = r.plain;
            r.span = 1;
        }
    }
}

void VMBuffer::FreeDecoded() {
    // Running calls of this code number their locals by this decoding.
    if (m_pLocalIds && g_pCurrentExec) VM_KeepCellIds(this);
    VMDecoded* d = m_pDecoded;
    m_pDecoded = nullptr;
    m_pHandlers = nullptr;
    m_pMap = nullptr;
    m_pOffsets = nullptr;
    m_pInsnPtrs = nullptr;
    m_pFast = nullptr;
    m_pSites = nullptr;
    m_numInsns = 0;
    m_numLocalSlots = 0;
    m_pLocalIds = nullptr;
    // Other buffers over the same words may still hold the decoding; only the last one goes on to
    // free it.
    if (!d || --d->refs > 0) return;
    auto& reg = Registry();
    auto it = reg.find(d->words);
    // A private decoding has the same address as the registered one, which must stay in the
    // registry.
    if (it != reg.end() && it->second == d) reg.erase(it);
    KN_FREE(d->handlers);
    KN_FREE(d->map);
    KN_FREE(d->offsets);
    KN_FREE(d->ptrs);
    KN_FREE(d->fast);
    KN_FREE(d->localTable);
    KN_FREE(d->localIds);
    KN_FREE(d->sites);
    KN_FREE(d);
}

// ---------------------------------------------------------------------------

VMWriteBuffer::VMWriteBuffer(int32_t initialBytes) {
    if (initialBytes < 4) initialBytes = 4;
    initialBytes = (initialBytes + 3) & ~3;
    m_pWords = new uint32_t[initialBytes / 4];
    m_capacity = initialBytes;
    m_owned = true;
    m_size = 0;
}

VMWriteBuffer::~VMWriteBuffer() = default;

void VMWriteBuffer::Reserve(int32_t bytes) {
    if (m_capacity - m_write * 4 >= bytes) return;
    int32_t cap = m_capacity ? m_capacity : 4;
    while (cap - m_write * 4 < bytes) cap *= 2;
    auto* nw = new uint32_t[cap / 4];
    if (m_write) std::memcpy(nw, m_pWords, (size_t)m_write * 4);
    // The decoding is keyed by the old address and points into the old words, so it is let go
    // before they are deleted.
    FreeDecoded();
    delete[] m_pWords;
    m_pWords = nw;
    m_capacity = cap;
}

void VMWriteBuffer::Emit(int count, const uint32_t* words) {
    Reserve(count * 4);
    std::memcpy(m_pWords + m_write, words, (size_t)count * 4);
    m_write += count;
    m_size = m_write * 4;
}

void VMWriteBuffer::EmitDouble(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    // Low word first: 1.0 gives 0x00000000, then 0x3FF00000.
    uint32_t w[2] = {(uint32_t)b, (uint32_t)(b >> 32)};
    Emit(2, w);
}

void VMWriteBuffer::EmitFloat(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    Emit(b);
}

void VMWriteBuffer::EmitInt64(int64_t l) {
    uint32_t w[2] = {(uint32_t)(uint64_t)l, (uint32_t)((uint64_t)l >> 32)};
    Emit(2, w);
}

uint32_t* VMWriteBuffer::Release(int32_t* sizeBytes) {
    // Comes first, since the decoding points into words the caller may delete at any time from
    // here on.
    FreeDecoded();
    uint32_t* w = m_pWords;
    if (sizeBytes) *sizeBytes = m_write * 4;
    m_pWords = nullptr;
    m_capacity = 0;
    m_write = 0;
    m_size = 0;
    m_owned = false;
    return w;
}
