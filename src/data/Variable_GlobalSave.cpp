// Writes and reads the globals part of a saved game through a buffer; the
// globals themselves (cells and id bitmap) stay with the VM.
#include "data/Variable_GlobalSave.h"

#include <cstring>
#include <utility>
#include <vector>

#include "core/Args.h"
#include "core/Error_Raise.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ValueSerialise.h"
#include "core/IBuffer.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "vm/Variable_Global.h"

namespace {
// Stores the script globals in a buffer and restores them, keyed by name. Both directions follow
// one layout: the global count, the number of stored cells, a name and value for each, the bitmap
// capacity, then one integer per bitmap entry. Reading gathers and checks all of it before it
// assigns anything, so Variable_Global_Serialise and Variable_Global_Deserialise must change
// together.
constexpr int32_t kBufferS32 = 6;

void WriteS32(IBuffer* b, int32_t v) {
    RValue r;
    RValue_InitReal(&r, v);
    b->Write(kBufferS32, &r);
}
// Leaves v untouched on failure, and releases the temporary on both ways out.
bool ReadS32(IBuffer* b, int32_t* v) {
    RValue r;
    RValue_InitUndefined(&r);
    if (b->Read(kBufferS32, &r) != 0) {
        RValue_Release(&r);
        return false;
    }
    *v = Arg_GetInt32(&r, 0);
    RValue_Release(&r);
    return true;
}
} // namespace

void Variable_Global_Serialise(IBuffer* b) {
    WriteS32(b, Variable_Global_GetCount());
    ZQObjectBase* g = VM_GlobalObject();
    // Collected first because the number of cells has to precede them in the buffer, and unset
    // cells are known only after the walk.
    std::vector<std::pair<int32_t, RValue*>> cells;
    if (g && g->m_properties) {
        g->m_properties->ForEach([&](PropertyMap::Entry& e) {
            if (e.key >= 100000 && e.value && e.value->Kind() != VALUE_UNSET) cells.emplace_back(e.key, e.value);
        });
    }
    WriteS32(b, (int32_t)cells.size());
    for (auto& c : cells) {
        // Names are stored instead of ids; loading looks each name up again, so the ids need not
        // match those of the saving run.
        b->WriteString(Variable_GetName(0, c.first));
        RValue_Serialise(c.second, b);
    }
    const int32_t capacity = Variable_Global_Capacity();
    WriteS32(b, capacity);
    // Bitmap entry i stands for variable id 100000 + i, so entry 3 tells whether id 100003 is
    // marked.
    for (int32_t i = 0; i < capacity; i++) WriteS32(b, Variable_Global_IsMarked(100000 + i) ? 1 : 0);
}

// With apply false the same reading and checking takes place and the buffer advances equally, but
// the values are dropped and no global is assigned.
bool Variable_Global_Deserialise(IBuffer* b, bool apply) {
    int32_t g;
    if (!ReadS32(b, &g) || g != Variable_Global_GetCount()) {
        Error_Raise("Save game format has changed");
        return false;
    }
    int32_t n;
    // A stored cell takes at least one byte, so a count above the remaining bytes cannot be
    // genuine. This ends a damaged save before the loop starts.
    if (!ReadS32(b, &n) || n < 0 || n > b->Remaining()) {
        Error_Raise("Save game format has changed");
        return false;
    }
    // Read everything first so that a cut save leaves the globals as they were.
    std::vector<std::pair<int32_t, RValue>> values;
    bool ok = true;
    for (int32_t i = 0; i < n && ok; i++) {
        char* name = b->ReadString();
        RValue v;
        RValue_InitUndefined(&v);
        if (!name || !RValue_Deserialise(&v, b)) {
            KN_FREE(name);
            RValue_Release(&v);
            ok = false;
            break;
        }
        // The plain copy in values takes over what v holds. It is released once, either after the
        // assignment or in the failure path.
        if (apply) values.emplace_back(VariableNames_FindOrAdd(name), v);
        else RValue_Release(&v);
        KN_FREE(name);
    }
    int32_t cap = 0;
    if (ok && !ReadS32(b, &cap)) ok = false;
    if (ok && (cap < 0 || cap > b->Remaining())) ok = false;
    std::vector<uint8_t> bits;
    for (int32_t i = 0; ok && i < cap; i++) {
        RValue r;
        RValue_InitUndefined(&r);
        if (b->Read(kBufferS32, &r) != 0) ok = false;
        else bits.push_back(Arg_GetBool(&r, 0) ? 1 : 0);
        RValue_Release(&r);
    }
    if (!ok) {
        for (auto& v : values) RValue_Release(&v.second);
        Error_Raise("Save game format has changed");
        return false;
    }
    if (!apply) return true;
    // Reached only when the whole section was read, so bits holds exactly cap entries. The bitmap
    // is set after the values, which makes the saved marks the final state.
    for (auto& v : values) {
        Variable_Global_SetValue(v.first, ARRAY_INDEX_WHOLE, &v.second);
        RValue_Release(&v.second);
    }
    Variable_Global_SetBitmap(bits.data(), cap);
    return true;
}
