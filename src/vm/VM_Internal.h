// Helpers shared by the interpreter's source files. The VM stack holds
// values of 4, 8 and 16 bytes packed by the bytecode's own sizes, so a
// 16-byte value may sit at any 4-byte boundary: every stack access goes
// through these copies.
#pragma once
#include <cstring>

#include "core/RValue.h"
#include "vm/VM_Exec.h"

inline RValue VM_LoadRV(const uint8_t* p) {
    RValue v;
    std::memcpy(&v, p, 16);
    return v;
}
inline void VM_StoreRV(uint8_t* p, const RValue& v) { std::memcpy(p, &v, 16); }
inline int32_t VM_LoadI(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void VM_StoreI(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
inline int64_t VM_LoadL(const uint8_t* p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void VM_StoreL(uint8_t* p, int64_t v) { std::memcpy(p, &v, 8); }
inline double VM_LoadD(const uint8_t* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void VM_StoreD(uint8_t* p, double v) { std::memcpy(p, &v, 8); }
inline void* VM_LoadP(const uint8_t* p) {
    void* v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void VM_StoreP(uint8_t* p, const void* v) { std::memcpy(p, &v, 8); }

// Releases the 16-byte value stored at p and leaves it undefined.
inline void VM_ReleaseAt(uint8_t* p) {
    uint32_t kind;
    std::memcpy(&kind, p + 12, 4);
    if (RValue_IsOwningKind(kind) || (kind & KIND_MASK) == VALUE_PTR) {
        RValue v = VM_LoadRV(p);
        RValue_Release(&v);
    }
    static const uint8_t undef[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, VALUE_UNDEFINED, 0, 0, 0};
    std::memcpy(p, undef, 16);
}

// The cell of a local variable in the context's locals object (cached).
RValue* VM_LocalCellSlow(VMExec* ctx, int32_t id, bool create);
inline RValue* VM_LocalCell(VMExec* ctx, int32_t id, bool create) {
    uint32_t h = (uint32_t)id & (VMLocalsCache::kSize - 1);
    if (ctx->lcache.ids[h] == id) return ctx->lcache.cells[h];
    return VM_LocalCellSlow(ctx, id, create);
}

// Frames by their distance from the top of the stack block.
inline VMFrame* VM_FrameAt(VMExec* ctx, int32_t dist) {
    return dist < 0 ? nullptr : reinterpret_cast<VMFrame*>(ctx->Top() - dist);
}
inline int32_t VM_DistFromTop(VMExec* ctx, const void* p) {
    return (int32_t)(ctx->Top() - static_cast<const uint8_t*>(p));
}

// Shared handler pieces.
uint8_t* VM_DoCallBuiltinIndex(int32_t f, int32_t argc, uint8_t* sp, VMExec* ctx);
uint8_t* VM_DoCallExtension(int32_t f, int32_t argc, uint8_t* sp, VMExec* ctx);
bool VM_HasTryHandlerFrom(VMExec* ctx);
void VM_FreeTryRecords(VMFrame* f);
// The statics-initialised marker id.
extern int32_t g_VMStaticMarkerId;
extern bool g_VMThrowErrors;

// Handlers defined in VM_Ops.cpp.
uint8_t* DoPush(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPushLocal(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPushGlobal(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPushBuiltin(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPushI(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPop(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPopLocal(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoDup(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoConv(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoConvIntToVar(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoMul(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoDiv(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoRem(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoMod(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoAdd(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoSub(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoAnd(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoOr(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoXor(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoNeg(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoNot(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoShl(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoShr(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoSet(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPopNull(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoBreak(uint32_t, uint8_t*, const uint32_t*, VMExec*, bool fromLoop);
// Specialised forms chosen by the pre-decoder.
VMHandler VM_SelectOpHandler(uint32_t word, const uint32_t* operand);
