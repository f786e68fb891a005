// What the interpreter's own files share beyond VM_Internal.h: the run loop
// (VM_Exec.cpp) the entry points drive, the stack blocks' cold entries, and
// small helpers of calls, returns, call sites and operand reading used by
// several of those files (inline where they were inlined before the files
// were parted, out of line where they were not).
#pragma once
#include <cstdint>
#include <cstring>

#include "core/GCObjects.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Internal.h"

// The threaded run loop; returns when the code has finished, or at once when
// a resume request targets an enclosing context.
void VM_RunLoop(VMExec* ctx, uint8_t*& sp);

// Moves `bytes` at sp down by `by` bytes.
inline uint8_t* MoveDown(uint8_t* sp, int32_t bytes, int32_t by) {
    std::memmove(sp - by, sp, (size_t)bytes);
    return sp - by;
}

// Clears the first N bytes at p (16-byte aligned) with vector stores: for
// the few hundred bytes of a context or a frame these beat the string-store
// instruction a memset of that size becomes, whose start-up dominates a
// callback from native code.
template <size_t N>
inline void ClearAligned(void* p) {
    uint8_t* b = static_cast<uint8_t*>(p);
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= N; i += 16) {
        _mm_store_si128(reinterpret_cast<__m128i*>(b + i), _mm_setzero_si128());
        asm volatile("");  // stays a run of stores, not a memset call
    }
#endif
    if (i < N) std::memset(b + i, 0, N - i);
}

inline void SetUndefined(uint8_t* p, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        RValue u;
        RValue_InitUndefined(&u);
        VM_StoreRV(p + 16 * i, u);
    }
}

// The function number a call value names (a number, or a script reference);
// false in ok for anything else.
inline int32_t VM_ValueToInt(const RValue& v, bool* ok) {
    *ok = true;
    switch (v.Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        // A real outside the int range (or NaN) names no function: it gives
        // the lowest int, which every caller reports as an invalid index,
        // without the undefined conversion.
        if (!(v.val > -2147483649.0 && v.val < 2147483648.0)) return INT32_MIN;
        return (int32_t)v.val;
    case VALUE_INT32: return v.v32;
    case VALUE_INT64: return (int32_t)v.v64;
    case VALUE_REF:
        // A script reference holds the function number itself (a script is
        // 100000 plus its slot), as pushed references carry it.
        if (RValue_RefType(&v) == REFTYPE_SCRIPT) return RValue_RefIndex(&v);
        *ok = false;
        return 0;
    default: *ok = false; return 0;
    }
}

// The value a ret instruction of the given data type returns from sp (out of
// line: the run loop's return keeps its registers few; VM_Calls.cpp).
RValue VM_ReturnValue(uint32_t type, const uint8_t* sp);

// A site's argument `which` with no global cell kept: an unset cell (the
// plain road) under an epoch already past, so the next call looks again.
extern const RValue g_VMNoGlobalCell;
inline void VM_SiteForgetGlobal(VMCallSite* s, int which) {
    s->globalCell[which] = &g_VMNoGlobalCell;
    s->globalStamp[which] = g_PropertyCellEpoch.load(std::memory_order_relaxed) - 1;
}

// Reads one stack operand of a data type as a script value; returns the
// stack pointer past it.
inline uint8_t* StackToRValue(RValue* out, uint32_t type, uint8_t* sp) {
    switch (type) {
    case eVMT_Double: RValue_InitReal(out, VM_LoadD(sp)); return sp + 8;
    case eVMT_Float: {
        float f;
        std::memcpy(&f, sp, 4);
        RValue_InitReal(out, f);
        return sp + 4;
    }
    case eVMT_Int: RValue_InitReal(out, VM_LoadI(sp)); return sp + 4;
    case eVMT_Long: RValue_InitReal(out, (double)VM_LoadL(sp)); return sp + 8;
    case eVMT_Bool: RValue_InitBool(out, VM_LoadI(sp) != 0); return sp + 4;
    case eVMT_Var: *out = VM_LoadRV(sp); return sp + 16;
    case eVMT_String:
        out->pString = static_cast<SharedString*>(VM_LoadP(sp));
        out->flags = 0;
        out->kind = VALUE_STRING;
        return sp + 8;
    case eVMT_Undefined: RValue_InitUndefined(out); return sp;
    default: RValue_InitUnset(out); return sp;
    }
}

// A new shared string of len bytes of text (its one reference the caller's).
inline SharedString* NewString(const char* text, size_t len) {
    RValue v;
    RValue_InitStringN(&v, text, (uint32_t)len);
    return v.pString;
}

// Stack blocks (VM_Entry.cpp): 16 KB blocks recycled through a free list
// for the entry points; what stack growth and shutdown need of them.
void VM_FreeStackBlock(uint8_t* block, bool fromPool);
void VM_NoteStackBlockTaken();  // a grown block, given back through VM_FreeStackBlock
void VM_FreeStackPool();

// A fused call site's fast form found again after the builtins or their fast
// forms changed (VM_Fuse.cpp).
void VM_ResolveCallSite(VMCallSite* s);
