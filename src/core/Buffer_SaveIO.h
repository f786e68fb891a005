// Typed writes and bounded typed reads of the saved-game forms (instances,
// rooms, the run state). A read past the used size of the buffer, or of a
// value that is not a number, clears `ok` and yields 0, so a cut or damaged
// save is refused instead of read past its end.
#pragma once

#include <cstdint>

#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/IBuffer.h"

namespace saveio {

inline void Put(IBuffer* b, int32_t type, double d) {
    RValue v;
    RValue_InitReal(&v, d);
    b->Write(type, &v);
}
inline void PutS(IBuffer* b, int32_t v) { Put(b, BUFFER_S32, v); }
inline void PutU(IBuffer* b, uint32_t v) { Put(b, BUFFER_U32, v); }
inline void PutF(IBuffer* b, float v) { Put(b, BUFFER_F32, v); }
inline void PutB(IBuffer* b, bool v) { PutS(b, v ? 1 : 0); }
inline void PutText(IBuffer* b, const char* t) { b->WriteString(t ? t : ""); }

struct Reader {
    IBuffer* b;
    bool ok = true;
    double Num(int32_t type) {
        RValue v;
        RValue_InitUndefined(&v);
        // Stored data ends at the used size, whatever the block's capacity.
        const bool got = b->Read(type, &v) == 0 && b->m_cursor <= b->m_usedSize;
        const uint32_t k = v.Kind();
        double d = 0;
        if (got && k == VALUE_REAL) d = v.val;
        else if (got && k == VALUE_INT32) d = v.v32;
        else if (got && k == VALUE_INT64) d = (double)v.v64;
        else if (got && k == VALUE_BOOL) d = v.val;
        else ok = false;
        RValue_Release(&v);
        return ok ? d : 0;
    }
    int32_t S() { return (int32_t)Num(BUFFER_S32); }
    uint32_t U() { return (uint32_t)Num(BUFFER_U32); }
    float F() { return (float)Num(BUFFER_F32); }
    bool B() { return Num(BUFFER_S32) > 0.5; }
    // A new memory-manager copy; null (and not ok) when the text is cut.
    char* Text() {
        char* t = b->ReadString();
        if (!t || b->m_cursor > b->m_usedSize) {
            KN_FREE(t);
            ok = false;
            return nullptr;
        }
        return t;
    }
};

}  // namespace saveio
