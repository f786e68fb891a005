// Description structs and arrays of the builtins.
#include "builtins/Builtin_Struct.h"

#include "vm/Struct_Construct.h"
#include "core/GCObjects.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"

// Creates structs and arrays directly inside a parent and returns plain pointers to them. The
// parent's member or array cell is what keeps the new object alive, so callers fill it in but do
// not release it.
ZQObjectBase* Struct_NewChildStruct(ZQObjectBase* parent, const char* name) {
    RValue v;
    Struct_InitPlain(&v);
    parent->AddValue(name, &v, kStructMember);
    ZQObjectBase* s = v.pObj;
    RValue_Release(&v);
    return s;
}

ScriptArray* Struct_NewChildArray(ZQObjectBase* parent, const char* name, int32_t n) {
    ScriptArray* a = Array_Create();
    RValue v;
    RValue_InitArray(&v, a);
    parent->AddValue(name, &v, kStructMember);
    RValue_Release(&v);
    if (a && n > 0) Array_SetLength(a, n);
    return a;
}

ZQObjectBase* Array_NewStructAt(ScriptArray* a, int32_t i) {
    RValue* cell = a ? Array_GetElement(a, i) : nullptr;
    if (!cell) return nullptr;
    // The old value goes first, so the new struct does not overwrite something the cell still
    // holds.
    RValue_Release(cell);
    Struct_InitPlain(cell);
    return cell->pObj;
}
