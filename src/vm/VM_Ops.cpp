// Instruction handlers other than calls, returns, branches and environments:
// variable pushes and pops, dup, conversions, arithmetic, bitwise, logic,
// comparison and the break sub-codes.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/JS_Object.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/JSConvert.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/ValueParse.h"
#include "vm/Code_Main.h"
#include "vm/Code_Strings.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Error.h"
#include "vm/VM_Internal.h"
#include "vm/VM_Profile.h"
#include "vm/VM_Try.h"
#include "vm/VM_Vars.h"
#include "vm/Variable_Access.h"
#include "vm/Variable_Global.h"

double g_CompareEpsilon = 0.00001;
VMVariableHooks g_VMVariableHooks = {};
VMStructBuiltinIds g_VMStructBuiltinIds = {};

void VM_RaiseArgumentAccess(VMExec* ctx) {
    Error_Fatal(ctx, "illegal access of argument, argument is not provided to script");
}

namespace {

// ---------------------------------------------------------------------------
// Variable access.

const char* InstName(int inst) {
    switch (inst) {
    case eInst_Self: return "self";
    case eInst_Other: return "other";
    case eInst_Global: return "global";
    case eInst_Local: return "local";
    case eInst_Static: return "static";
    case eInst_Builtin: return "builtin";
    default: {
        static char buf[32];
        std::snprintf(buf, sizeof buf, "%d", inst);
        return buf;
    }
    }
}

// Cell of id in obj or along its prototypes, without creating one.
RValue* FindVarCell(ZQObjectBase* obj, int32_t id) { return VM_FindVarCell(obj, id); }

// The argument number named by an argument variable id: "argument" with the
// index, or "argumentN".
int32_t ArgumentNumberByName(int32_t id) {
    const char* n = Variable_GetName(0, id);
    if (std::strncmp(n, "argument", 8) != 0) return -2;
    if (n[8] == 0) return -1;  // "argument": the index selects
    char* end;
    long v = std::strtol(n + 8, &end, 10);
    return (*end || v < 0 || v > 0x7fff0000) ? -2 : (int32_t)v;
}

// Names never change once given, so the number an id stands for is worked
// out once (INT32_MIN: not yet).
int32_t* s_argNumbers = nullptr;
size_t s_argNumbersSize = 0;

int32_t ArgumentNumberSlow(int32_t id) {
    if (id < 0) return -2;
    size_t i = (size_t)id;
    if (i >= s_argNumbersSize) {
        size_t n = i + 1024;
        auto* a = static_cast<int32_t*>(KN_REALLOC(s_argNumbers, n * sizeof(int32_t)));
        if (!a) return ArgumentNumberByName(id);
        for (size_t k = s_argNumbersSize; k < n; k++) a[k] = INT32_MIN;
        s_argNumbers = a;
        s_argNumbersSize = n;
    }
    s_argNumbers[i] = ArgumentNumberByName(id);
    return s_argNumbers[i];
}

inline int32_t ArgumentNumberCached(int32_t id) {
    if ((uint32_t)id < s_argNumbersSize && s_argNumbers[id] != INT32_MIN) return s_argNumbers[id];
    return ArgumentNumberSlow(id);
}

int32_t ArgumentNumber(int32_t id, int32_t index) {
    if (g_VMVariableHooks.argumentNumber) return g_VMVariableHooks.argumentNumber(id, index);
    int32_t n = ArgumentNumberCached(id);
    if (n == -2) return -1;
    if (n == -1) return index == ARRAY_INDEX_WHOLE ? -1 : index;
    return n;
}

// The object an instance code names for plain variable access.
ZQObjectBase* TargetObject(VMExec* ctx, int inst, bool create) {
    switch (inst) {
    case eInst_Self: return VM_AsObject(ctx->self);
    case eInst_Other: return VM_AsObject(ctx->other);
    case eInst_Global: return VM_GlobalObject();
    case eInst_Static: return ctx->code ? (create || ctx->code->m_pStatic ? ctx->code->GetStaticObject() : nullptr) : nullptr;
    default:
        // "all" reads as an object index: its first active instance.
        if ((inst >= 0 || inst == eInst_All) && g_VMInstanceServices.find)
            return VM_AsObject(g_VMInstanceServices.find(inst));
        return nullptr;
    }
}

// A slot of an object: its slot array first, then its members by id.
RValue* SlotOrMember(ZQObjectBase* o, int32_t id) {
    if (!o) return nullptr;
    RValue* c = o->SlotCell(id);
    return c ? c : o->FindSlot(id);
}

// The argument an argument-scope code names: the id's low byte is the
// argument number, the next byte how many scopes out it lives. Scope 0 is
// the running call's own argument array. An enclosing scope is reached
// through the prototypes of the call's locals; the scope object keeps its
// arguments object in its first slot, whose element store (second slot)
// holds them. Null past the passed arguments; *missing is set (and the
// error raised) when a link of that chain is not there.
RValue* ArgScopeCell(VMExec* ctx, int32_t id, bool* missing, ZQObjectBase** holder = nullptr) {
    const int32_t n = id & 0xff, depth = (id >> 8) & 0xff;
    *missing = false;
    if (holder) *holder = nullptr;
    if (depth == 0) return n < ctx->argc ? ctx->args + n : nullptr;
    ZQObjectBase* o = ctx->locals ? ctx->locals->m_prototype : ctx->depth == 0 ? ctx->lazyScope : nullptr;
    for (int32_t d = 1; d < depth && o; ++d) o = o->m_prototype;
    RValue* c = SlotOrMember(o, 0);
    ZQObjectBase* args = c && c->Kind() == VALUE_OBJECT ? c->pObj : nullptr;
    c = SlotOrMember(args, 1);
    ZQObjectBase* store = c && c->Kind() == VALUE_OBJECT ? c->pObj : nullptr;
    if (!store) {
        Error_Fatal(ctx, "Unable to find any instance for argument scope '%d / %d'", depth, n);
        *missing = true;
        return nullptr;
    }
    if (holder) *holder = store;
    return SlotOrMember(store, n);
}

// Reads a variable into out (unset when it does not exist). Answers false on
// a failed read (no instance, index out of range).
struct ReadFail {
    bool noInstance = false;
    bool badIndex = false;
};

// `owner` is the object the cell was found through: an accessor it holds
// (or inherits) acts on that object, not on the running instance.
bool ReadFromCell(RValue* out, RValue* cell, VMExec* ctx, int32_t index, ReadFail* fail, ZQObjectBase* owner = nullptr) {
    if (!cell) return true;
    CInstance* self = owner && RValue_IsPropertyAccessor(cell) ? VM_AsInstance(owner) : ctx->self;
    if (index == ARRAY_INDEX_WHOLE) {
        if (cell->Kind() == VALUE_ARRAY && cell->pArray && cell->pArray->owner == 0 && g_CopyOnWrite)
            cell->pArray->owner = g_ArrayOwner;
        if (cell->Kind() == VALUE_OBJECT && RValue_IsPropertyAccessor(cell)) {
            RValue_GetIndexed(out, cell, self, index, false, false);
            return true;
        }
        RValue_Copy(out, cell);
        return true;
    }
    if (cell->Kind() == VALUE_UNSET) return true;
    ArrayIndexError_Clear();
    bool ok = RValue_GetIndexed(out, cell, self, index, false, false);
    if (!ok) fail->badIndex = true;
    return ok;
}

bool ReadVar(RValue* out, VMExec* ctx, int inst, int32_t id, int32_t index, ReadFail* fail, const RValue* target,
             const RValue* key) {
    RValue_InitUnset(out);
    switch (inst) {
    case eInst_Local:
        return ReadFromCell(out, VM_LocalCell(ctx, id, false), ctx, index, fail);
    case eInst_LocalFirst:
        if (id >= 100000) {
            RValue* c = VM_LocalCell(ctx, id, false);
            if (c && c->Kind() != VALUE_UNSET) return ReadFromCell(out, c, ctx, index, fail);
        }
        inst = eInst_Self;
        break;
    case eInst_Arg: {
        int32_t n = ArgumentNumber(id, index);
        if (n < 0) return false;
        if (n >= ctx->argc) {
            // Not passed: undefined, as optional arguments expect.
            RValue_InitUndefined(out);
            return true;
        }
        RValue v;
        std::memcpy(&v, reinterpret_cast<uint8_t*>(ctx->args) + 16 * n, 16);
        if (index != ARRAY_INDEX_WHOLE && !g_VMVariableHooks.argumentNumber && ArgumentNumberCached(id) >= 0) {
            // argumentN[i] reads one element of that argument.
            ArrayIndexError_Clear();
            bool ok = RValue_GetIndexed(out, &v, ctx->self, index, false, false);
            if (!ok) fail->badIndex = true;
            return ok;
        }
        RValue_Copy(out, &v);
        return true;
    }
    case eInst_ArgScope: {
        bool missing;
        const RValue* c = ArgScopeCell(ctx, id, &missing);
        if (missing || !c) {
            // Not passed: undefined, as for the plain argument variables
            // (a missing scope has raised its error already).
            RValue_InitUndefined(out);
            return true;
        }
        RValue v;
        std::memcpy(&v, c, 16);
        return ReadFromCell(out, &v, ctx, index, fail);
    }
    case eInst_StackTarget: {
        uint32_t k = target->Kind();
        ZQObjectBase* obj = nullptr;
        if (k == VALUE_OBJECT || k == VALUE_PTR) {
            obj = static_cast<ZQObjectBase*>(target->ptr);
        } else if (k == VALUE_UNDEFINED || k == VALUE_UNSET) {
            if (g_VMVariableHooks.allowBadReferences) {
                RValue_InitUndefined(out);
                return true;
            }
            char msg[512];
            std::snprintf(msg, sizeof msg, "Variable %s.%s(%d, %d) cannot be resolved.", "<unknown>",
                          Variable_GetName(0, id), id, index);
            JS_ThrowReferenceError(msg);
            return true;
        } else {
            int32_t t = k == VALUE_INT32 ? target->v32 : k == VALUE_INT64 ? (int32_t)target->v64
                        : k == VALUE_REF ? RValue_RefIndex(target) : (int32_t)target->val;
            obj = g_VMInstanceServices.find ? VM_AsObject(g_VMInstanceServices.find(t)) : nullptr;
            if (!obj) {
                Error_Fatal(ctx, "Unable to find instance for object index %d", t);
                return true;
            }
        }
        if (id < 10000 && g_VMVariableHooks.getBuiltin)
            return g_VMVariableHooks.getBuiltin(VM_AsInstance(obj), id, index, out);
        return ReadFromCell(out, FindVarCell(obj, id), ctx, index, fail, obj);
    }
    case eInst_StackKeyed: {
        uint32_t k = target->Kind();
        if (k == VALUE_ARRAY) {
            int32_t i = key->Kind() == VALUE_INT32 ? key->v32 : key->Kind() == VALUE_INT64 ? (int32_t)key->v64 : (int32_t)key->val;
            ArrayIndexError_Clear();
            bool ok = RValue_GetIndexed(out, const_cast<RValue*>(target), ctx->self, i, false, false);
            if (!ok) fail->badIndex = true;
            return ok;
        }
        if (k == VALUE_OBJECT && target->pObj) {
            RValue s;
            RValue_InitUndefined(&s);
            if (F_JS_ToString(s, *key) == 0 && s.Kind() == VALUE_STRING) {
                RValue* c = nullptr;
                for (ZQObjectBase* o = target->pObj; o && !c; o = o->m_prototype) c = o->FindMember(RValue_StringText(&s));
                if (c) ReadFromCell(out, c, ctx, ARRAY_INDEX_WHOLE, fail, target->pObj);
            }
            RValue_Release(&s);
            return true;
        }
        char msg[512];
        std::snprintf(msg, sizeof msg, "Variable %s.%s(%d, %d) cannot be resolved.", "<unknown>",
                      Variable_GetName(0, id), id, index);
        JS_ThrowReferenceError(msg);
        return true;
    }
    case eInst_Noone:
        fail->noInstance = true;
        return false;
    default: break;
    }
    if (inst == eInst_Builtin) {
        if (Variable_Global_IsMarked(id)) inst = eInst_Global;
        else if (id >= 100000 || id >= 10000) inst = eInst_Self;
        else if (g_VMVariableHooks.getBuiltin) return g_VMVariableHooks.getBuiltin(ctx->self, id, index, out);
        else return false;
    }
    // Global variables live in the global object whatever their id.
    if (id >= 0 && id < 10000 && inst != eInst_Global) {
        if (!g_VMVariableHooks.getBuiltin) return false;
        CInstance* who = inst == eInst_Self ? ctx->self : inst == eInst_Other ? ctx->other
                         : VM_AsInstance(TargetObject(ctx, inst, false));
        if (!who && inst != eInst_Global) {
            fail->noInstance = true;
            return false;
        }
        return g_VMVariableHooks.getBuiltin(who, id, index, out);
    }
    ZQObjectBase* obj = TargetObject(ctx, inst, false);
    if (!obj) {
        if (inst == eInst_Static) return true;
        fail->noInstance = true;
        return false;
    }
    const bool ok = ReadFromCell(out, FindVarCell(obj, id), ctx, index, fail);
    if (ok && inst == eInst_Global && index == ARRAY_INDEX_WHOLE && out->Kind() == VALUE_UNSET) {
        // An unset global named like a builtin function reads as its
        // method, as push.g reads it.
        RValue_Release(out);
        Variable_Global_GetValue(id, ARRAY_INDEX_WHOLE, out, false, false);
    }
    return ok;
}

// Writes value to a variable. Answers false on failure.
bool WriteVar(VMExec* ctx, int inst, int32_t id, int32_t index, const RValue* value, const RValue* target,
              const RValue* key) {
    ZQObjectBase* obj = nullptr;
    switch (inst) {
    case eInst_Local: {
        RValue* c = VM_LocalCell(ctx, id, true);
        if (!c) return false;
        GCRootScope root(ctx->locals);
        RValue_SetIndexed(c, value, ctx->self, index);
        return !g_ArrayIndexError.set;
    }
    case eInst_LocalFirst:
        if (Variable_Global_IsMarked(id)) {
            obj = VM_GlobalObject();
            inst = eInst_Global;
        } else {
            obj = VM_AsObject(ctx->self);
            inst = eInst_Self;
        }
        break;
    case eInst_Arg: {
        int32_t n = ArgumentNumber(id, index);
        // Only the passed arguments can be written: anything past them is
        // the caller's stack.
        if (n < 0 || n >= ctx->argc) {
            VM_RaiseArgumentAccess(ctx);
            return true;
        }
        uint8_t* p = reinterpret_cast<uint8_t*>(ctx->args) + 16 * n;
        if (index != ARRAY_INDEX_WHOLE && !g_VMVariableHooks.argumentNumber && ArgumentNumberCached(id) >= 0) {
            // argumentN[i] = v changes one element of that argument.
            RValue cell = VM_LoadRV(p);
            ArrayIndexError_Clear();
            RValue_SetIndexed(&cell, value, ctx->self, index);
            VM_StoreRV(p, cell);
            return !g_ArrayIndexError.set;
        }
        RValue old = VM_LoadRV(p);
        RValue nv;
        RValue_Copy(&nv, value);
        VM_StoreRV(p, nv);
        RValue_Release(&old);
        return true;
    }
    case eInst_ArgScope: {
        bool missing;
        ZQObjectBase* holder;
        RValue* c = ArgScopeCell(ctx, id, &missing, &holder);
        if (missing) return true;
        // Only the passed arguments can be written: anything past them is
        // the caller's stack.
        if (!c) {
            VM_RaiseArgumentAccess(ctx);
            return true;
        }
        RValue cell = VM_LoadRV(reinterpret_cast<uint8_t*>(c));
        ArrayIndexError_Clear();
        RValue_SetIndexed(&cell, value, ctx->self, index);
        VM_StoreRV(reinterpret_cast<uint8_t*>(c), cell);
        if (holder && cell.Kind() == VALUE_OBJECT && cell.pObj) GC_WriteBarrier(holder, cell.pObj);
        if (holder && cell.Kind() == VALUE_ARRAY && cell.pArray && cell.pArray->holder)
            GC_WriteBarrier(holder, reinterpret_cast<ZQObjectBase*>(cell.pArray->holder));
        return !g_ArrayIndexError.set;
    }
    case eInst_StackTarget: {
        uint32_t k = target->Kind();
        if (k == VALUE_OBJECT || k == VALUE_PTR) {
            obj = static_cast<ZQObjectBase*>(target->ptr);
        } else if (k == VALUE_UNDEFINED || k == VALUE_UNSET) {
            if (g_VMVariableHooks.allowBadReferences) return true;
            char msg[512];
            std::snprintf(msg, sizeof msg, "Variable %s.%s(%d, %d) cannot be resolved.", "<unknown>",
                          Variable_GetName(0, id), id, index);
            JS_ThrowReferenceError(msg);
            return true;
        } else {
            int32_t t = k == VALUE_INT32 ? target->v32 : k == VALUE_INT64 ? (int32_t)target->v64
                        : k == VALUE_REF ? RValue_RefIndex(target) : (int32_t)target->val;
            obj = g_VMInstanceServices.find ? VM_AsObject(g_VMInstanceServices.find(t)) : nullptr;
        }
        break;
    }
    case eInst_StackKeyed: {
        uint32_t k = target->Kind();
        if (k == VALUE_ARRAY) {
            int32_t i = key->Kind() == VALUE_INT32 ? key->v32 : key->Kind() == VALUE_INT64 ? (int32_t)key->v64 : (int32_t)key->val;
            ArrayIndexError_Clear();
            RValue t = *target;
            RValue_SetIndexed(&t, value, ctx->self, i);
            return !g_ArrayIndexError.set;
        }
        if (k == VALUE_OBJECT && target->pObj) {
            RValue s;
            RValue_InitUndefined(&s);
            if (F_JS_ToString(s, *key) != 0 || s.Kind() != VALUE_STRING) {
                RValue_Release(&s);
                Error_Raise("could not convert array-style access key to a string");
                return true;
            }
            GCRootScope root(target->pObj);
            RValue* c = target->pObj->GetOrAddMember(RValue_StringText(&s));
            RValue_Release(&s);
            if (c) RValue_SetIndexed(c, value, ctx->self, ARRAY_INDEX_WHOLE);
            return true;
        }
        if (g_VMVariableHooks.allowBadReferences) return true;
        char msg[512];
        std::snprintf(msg, sizeof msg, "Variable %s[%s](%d, %d) cannot be resolved.", "<unknown>", "<key>", id, index);
        JS_ThrowReferenceError(msg);
        return true;
    }
    case eInst_All:
    case eInst_Noone:
        return false;
    default:
        if (inst == eInst_Builtin && Variable_Global_IsMarked(id)) inst = eInst_Global;
        if (inst >= 0) {
            // Every instance the object index designates; a target with no
            // instance is reported by the write itself.
            bool any = g_VMInstanceServices.find && g_VMInstanceServices.find(inst);
            bool ok = g_VariableInstanceHooks.setOfTarget &&
                      g_VariableInstanceHooks.setOfTarget(inst, id, index, const_cast<RValue*>(value));
            return ok || !any;
        }
        if (inst == eInst_Builtin && id < 10000 && id >= 0) {
            if (!g_VMVariableHooks.setBuiltin) return false;
            return g_VMVariableHooks.setBuiltin(ctx->self, id, index, value);
        }
        if (inst == eInst_Builtin) inst = eInst_Self;
        obj = TargetObject(ctx, inst, true);
        break;
    }
    if (!obj) return false;
    if (id >= 0 && id < 10000 && inst != eInst_Global) {
        if (!g_VMVariableHooks.setBuiltin) return false;
        return g_VMVariableHooks.setBuiltin(VM_AsInstance(obj), id, index, value);
    }
    RValue* c = obj->SlotCell(id);
    if (!c) c = obj->FindSlot(id);
    // A member the object does not have but a prototype holds as an
    // accessor (native classes) is written through the accessor's setter,
    // acting on this object.
    for (ZQObjectBase* o = c ? nullptr : obj->m_prototype; o && !c; o = o->m_prototype)
        if (RValue* pc = o->FindSlot(id); pc && RValue_IsPropertyAccessor(pc)) c = pc;
    if (!c) c = obj->FindOrAllocSlot(id);
    if (!c) return false;
    GCRootScope root(obj);
    ArrayIndexError_Clear();
    RValue_SetIndexed(c, value, RValue_IsPropertyAccessor(c) ? VM_AsInstance(obj) : ctx->self, index);
    return !g_ArrayIndexError.set;
}

struct VarRef {
    int32_t id;
    int32_t index;
    int inst;
    RValue target;
    RValue key;
};

// Decodes the reference word and pops index, instance and targets.
uint8_t* DecodeRef(uint32_t w, const uint32_t* op, bool hasOperand, uint8_t* sp, VarRef* r) {
    RValue_InitUnset(&r->target);
    RValue_InitUnset(&r->key);
    if (!hasOperand) {
        r->id = -1;
        r->index = ARRAY_INDEX_WHOLE;
        r->inst = VM_Imm(w);
        return sp;
    }
    uint32_t ref = *op;
    r->id = (int32_t)(ref & kVarIdMask);
    bool indexed = !(ref & kVarNoIndex) || (ref & kVarMultiDim);
    r->index = ARRAY_INDEX_WHOLE;
    if (indexed) {
        r->index = VM_LoadI(sp);
        sp += 4;
    }
    if (ref & kVarInstImm) {
        r->inst = VM_Imm(w);
    } else {
        r->inst = VM_LoadI(sp);
        sp += 4;
    }
    if (ref & kVarAdd100000) r->inst += 100000;
    if (r->inst == eInst_StackTarget) {
        r->target = VM_LoadRV(sp);
        sp += 16;
    } else if (r->inst == eInst_StackKeyed) {
        r->key = VM_LoadRV(sp);
        sp += 16;
        r->target = VM_LoadRV(sp);
        sp += 16;
    }
    return sp;
}

void ReleaseRefValues(VarRef* r) {
    RValue_Release(&r->target);
    RValue_Release(&r->key);
}

void ReportReadFailure(VMExec* ctx, const VarRef& r, const ReadFail& f) {
    const char* name = Variable_GetName(r.inst, r.id);
    if (f.badIndex) {
        Error_Fatal(ctx, "Push :: Execution Error - Variable Index [%d] out of range [%d] - %d.%s(%d,%d)",
                    g_ArrayIndexError.index, g_ArrayIndexError.length, r.inst, name, r.id, r.index);
    } else if (f.noInstance) {
        Error_Fatal(ctx, "Unable to find any instance for object index '%d' name '%s'", r.inst,
                    g_VMErrorHost.objectName && r.inst >= 0 ? g_VMErrorHost.objectName(r.inst) : "<undefined>");
    } else {
        int32_t shown = r.inst;
        if (shown == eInst_Self && g_VMInstanceServices.id && ctx->self) shown = g_VMInstanceServices.id(ctx->self);
        Error_Fatal(ctx, "Push :: Execution Error - Variable Get %d.%s(%d, %d)", shown, name, r.id, r.index);
    }
}

// ---------------------------------------------------------------------------
// Reading operands as script values.

uint8_t* StackToRValue(RValue* out, uint32_t type, uint8_t* sp) {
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

} // namespace

uint8_t* VM_StackToRValue(RValue* out, uint32_t type, uint8_t* sp) { return StackToRValue(out, type, sp); }

namespace {

// Turns a popped operand of the given type into a script value (string
// pointer taken over). Answers false for a type that carries no value.
bool TypedToValue(RValue* out, uint32_t type, uint8_t** psp, bool int64Kind) {
    uint8_t* sp = *psp;
    switch (type) {
    case eVMT_Double: RValue_InitReal(out, VM_LoadD(sp)); *psp = sp + 8; return true;
    case eVMT_Float: {
        float f;
        std::memcpy(&f, sp, 4);
        RValue_InitReal(out, f);
        *psp = sp + 4;
        return true;
    }
    case eVMT_Int: RValue_InitReal(out, VM_LoadI(sp)); *psp = sp + 4; return true;
    case eVMT_Long:
        if (int64Kind) RValue_InitInt64(out, VM_LoadL(sp));
        else RValue_InitReal(out, (double)VM_LoadL(sp));
        *psp = sp + 8;
        return true;
    case eVMT_Bool: RValue_InitBool(out, VM_LoadI(sp) != 0); *psp = sp + 4; return true;
    case eVMT_Var: *out = VM_LoadRV(sp); *psp = sp + 16; return true;
    case eVMT_String:
        out->pString = static_cast<SharedString*>(VM_LoadP(sp));
        out->flags = 0;
        out->kind = VALUE_STRING;
        *psp = sp + 8;
        return true;
    default: return false;
    }
}

SharedString* NewString(const char* text, size_t len) {
    RValue v;
    RValue_InitStringN(&v, text, (uint32_t)len);
    return v.pString;
}

} // namespace

// ---------------------------------------------------------------------------
// Pushes.

uint8_t* DoPushI(uint32_t w, uint8_t* sp, const uint32_t*, VMExec*) {
    sp -= 4;
    VM_StoreI(sp, VM_Imm(w));
    return sp;
}

uint8_t* DoPush(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    uint32_t t = VM_Type1(w);
    bool hasOp = (w & kOperandBit) != 0;
    switch (t) {
    case eVMT_Double:
    case eVMT_Long:
        sp -= 8;
        std::memcpy(sp, op, 8);
        return sp;
    case eVMT_Float:
    case eVMT_Int:
    case eVMT_Bool:
        sp -= 4;
        std::memcpy(sp, op, 4);
        return sp;
    case eVMT_Error:
        sp -= 4;
        VM_StoreI(sp, VM_Imm(w));
        return sp;
    case eVMT_String: {
        sp -= 8;
        VM_StoreP(sp, Code_StringConstant((int)*op));
        return sp;
    }
    case eVMT_DbgString: {
        const char* s = Code_GetDebugString((int)*op);
        sp -= 8;
        if (!s) {
            VM_StoreD(sp, 0.0);
        } else {
            VM_StoreP(sp, NewString(s, std::strlen(s)));
        }
        return sp;
    }
    case eVMT_Var: break;
    default: return sp;
    }
    VarRef r;
    sp = DecodeRef(w, op, hasOp, sp, &r);
    RValue out;
    ReadFail fail;
    GCRootScope root(nullptr);
    bool ok = ReadVar(&out, ctx, r.inst, r.id, r.index, &fail, &r.target, &r.key);
    ReleaseRefValues(&r);
    if (g_VMResume.pending) {
        RValue_Release(&out);
        return sp;
    }
    if (!ok) {
        RValue_Release(&out);
        ReportReadFailure(ctx, r, fail);
        RValue_InitUndefined(&out);
    } else if (out.Kind() == VALUE_UNSET) {
        Error_Fatal(ctx, "Variable %s.%s(%d, %d) not set before reading it.", InstName(r.inst),
                    Variable_GetName(r.inst, r.id), r.id, r.index);
        RValue_InitUndefined(&out);
    }
    sp -= 16;
    VM_StoreRV(sp, out);
    return sp;
}

namespace {
// Fast form of push.v for a local without an index.
uint8_t* DoPushLocalVar(uint32_t, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    int32_t id = (int32_t)(*op & kVarIdMask);
    if (uint8_t* r = VMF_PushLocal(VM_LocalCell(ctx, id, false), sp)) return r;
    // The fast form refuses only a missing or unset local.
    Error_Fatal(ctx, "Variable %s.%s(%d, %d) not set before reading it.", "local", Variable_GetName(-7, id), id,
                ARRAY_INDEX_WHOLE);
    sp -= 16;
    RValue u;
    RValue_InitUndefined(&u);
    VM_StoreRV(sp, u);
    return sp;
}
} // namespace

namespace {
// Fast form of push.v for an argument variable without an index.
uint8_t* DoPushArgVar(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    int32_t id = (int32_t)(*op & kVarIdMask);
    if (g_VMVariableHooks.argumentNumber) return DoPush(w, sp, op, ctx);
    int32_t n = ArgumentNumberCached(id);
    if (n < 0) return DoPush(w, sp, op, ctx);
    sp -= 16;
    if (n >= ctx->argc) {
        RValue u;
        RValue_InitUndefined(&u);
        VM_StoreRV(sp, u);
        return sp;
    }
    RValue v = VM_LoadRV(reinterpret_cast<uint8_t*>(ctx->args) + 16 * n);
    if (RValue_IsOwningKind(v.kind)) {
        RValue c;
        RValue_Copy(&c, &v);
        VM_StoreRV(sp, c);
    } else {
        VM_StoreRV(sp, v);
    }
    return sp;
}
} // namespace

namespace {
// push.v of argument N (known when the code was decoded).
template <int N>
uint8_t* DoPushArgN(uint32_t, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    return VMF_PushArg(N, sp, ctx);
}
const VMHandler kPushArgN[8] = {DoPushArgN<0>, DoPushArgN<1>, DoPushArgN<2>, DoPushArgN<3>,
                                DoPushArgN<4>, DoPushArgN<5>, DoPushArgN<6>, DoPushArgN<7>};
} // namespace

uint8_t* DoPushLocal(uint32_t, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    int32_t id = (int32_t)(*op & kVarIdMask);
    RValue* c = VM_LocalCell(ctx, id, false);
    if (uint8_t* r = VMF_PushSlotCopy(c, sp)) return r;
    RValue v;
    if (c) RValue_Copy(&v, c);
    else RValue_InitUnset(&v);
    if (v.Kind() == VALUE_UNSET) {
        Error_Fatal(ctx, "local variable %s(%d) not set before reading it.", Variable_GetName(-7, id), id);
        RValue_InitUndefined(&v);
    }
    sp -= 16;
    VM_StoreRV(sp, v);
    return sp;
}

uint8_t* DoPushGlobal(uint32_t, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    int32_t id = (int32_t)(*op & kVarIdMask);
    RValue* c = FindVarCell(VM_GlobalObject(), id);
    if (uint8_t* r = VMF_PushSlotCopy(c, sp)) return r;
    RValue v;
    if (c) RValue_Copy(&v, c);
    else RValue_InitUnset(&v);
    if (v.Kind() == VALUE_UNSET) {
        // An unset global named like a builtin function reads as its method.
        RValue_Release(&v);
        Variable_Global_GetValue(id, ARRAY_INDEX_WHOLE, &v, false, false);
    }
    if (v.Kind() == VALUE_UNSET) {
        Error_Fatal(ctx, "global variable name '%s' index (%d) not set before reading it.", Variable_GetName(-5, id), id);
        RValue_InitUndefined(&v);
    }
    sp -= 16;
    VM_StoreRV(sp, v);
    return sp;
}

uint8_t* DoPushBuiltin(uint32_t, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    int32_t id = (int32_t)(*op & kVarIdMask);
    int32_t rows = g_VMVariableHooks.builtinCount ? g_VMVariableHooks.builtinCount() : 0;
    RValue v;
    RValue_InitUndefined(&v);
    if (id < rows && g_VMVariableHooks.getBuiltin) {
        g_VMVariableHooks.getBuiltin(nullptr, id, ARRAY_INDEX_WHOLE, &v);
    } else {
        Error_Fatal(ctx, "DoPushBuiltin :: variable index is out of range %d max is %d", id, rows);
    }
    sp -= 16;
    VM_StoreRV(sp, v);
    return sp;
}

// ---------------------------------------------------------------------------
// Pops.

uint8_t* DoPop(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    uint32_t t1 = VM_Type1(w), t2 = VM_Type2(w);
    if (t1 == eVMT_Error) {
        // Swap form: move a value of the second type's size below the next bytes.
        int32_t n = g_VMStackSize[t2];
        int32_t below = (int8_t)(w & 0xff) * 4;
        int32_t moveBy = (int8_t)((w >> 8) & 0xff) * 4;
        if (n > 0 && below > 0) {
            uint8_t tmp[16];
            std::memcpy(tmp, sp, (size_t)n);
            std::memmove(sp, sp + n, (size_t)below);
            std::memcpy(sp + below, tmp, (size_t)n);
        }
        return sp + moveBy;
    }
    if (t1 != eVMT_Int && t1 != eVMT_Var) {
        Error_Fatal(ctx, "Pop :: Execution Error - Instruction malformed");
        return sp;
    }
    RValue value;
    bool deleteMode = false;
    if (t1 == eVMT_Int) {
        if (!TypedToValue(&value, t2, &sp, false)) {
            Error_Fatal(ctx, "Pop :: Execution Engine");
            return sp;
        }
    }
    VarRef r;
    sp = DecodeRef(w, op, (w & kOperandBit) != 0, sp, &r);
    if (t1 == eVMT_Var) {
        if (t2 == eVMT_Delete) {
            deleteMode = true;
            RValue_InitUndefined(&value);
        } else if (!TypedToValue(&value, t2, &sp, true)) {
            if (t2 != eVMT_Undefined) {
                ReleaseRefValues(&r);
                Error_Fatal(ctx, "Pop :: Execution Engine");
                return sp;
            }
            RValue_InitUndefined(&value);
        }
    }
    if (deleteMode) {
        if (r.inst == eInst_Local) {
            RValue* c = VM_LocalCell(ctx, r.id, false);
            bool undef = (ctx->locals || ctx->lazyLocals) ? (!c || c->Kind() == VALUE_UNDEFINED || c->Kind() == VALUE_UNSET) : false;
            ReleaseRefValues(&r);
            sp -= 4;
            VM_StoreI(sp, undef ? 1 : 0);
            return sp;
        }
        if (r.inst == eInst_ArgScope) {
            sp -= 4;
            VM_StoreI(sp, 0);
            return sp;
        }
        if ((r.inst == eInst_StackTarget || r.inst == eInst_StackKeyed) && r.target.Kind() == VALUE_UNSET) {
            JS_ThrowReferenceError("Cannot find variable to delete");
            return sp;
        }
        ReleaseRefValues(&r);
        return sp;
    }
    g_ArrayIndexError.set = 0;
    bool ok = WriteVar(ctx, r.inst, r.id, r.index, &value, &r.target, &r.key);
    RValue_Release(&value);
    ReleaseRefValues(&r);
    if (!ok && !g_VMResume.pending) {
        const char* name = Variable_GetName(r.inst, r.id);
        if (r.inst == eInst_All || r.inst == eInst_Noone || r.inst < eInst_Static || r.inst == -11 || r.inst == -12 ||
            r.inst == -14) {
            Error_Fatal(ctx, "Pop :: Execution Error - Variable references invalid object (%d).%s", r.inst, name);
        } else if (g_ArrayIndexError.set) {
            Error_Fatal(ctx, "Pop :: Execution Error - Variable Index [%d] out of range [%d] - %d.%s(%d,%d)",
                        g_ArrayIndexError.index, g_ArrayIndexError.length, r.inst, name, r.id, r.index);
        } else {
            Error_Fatal(ctx, "Pop :: Execution Error - Variable set failed %s - read only variable?", name);
        }
    }
    return sp;
}

uint8_t* DoPopLocal(uint32_t, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    uint32_t ref = *op;
    if (ref & kVarNoIndex) {
        if (uint8_t* r = VMF_PopLocalPlain(VM_KnownLocal(ctx, (int32_t)(ref & kVarIdMask)), sp)) return r;
    } else {
        if (uint8_t* r = VMF_PopLocalElement(VM_KnownLocal(ctx, (int32_t)(ref & kVarIdMask)), sp)) return r;
    }
    int32_t index = ARRAY_INDEX_WHOLE;
    if (!(ref & kVarNoIndex)) {
        index = VM_LoadI(sp);
        sp += 4;
    }
    RValue v = VM_LoadRV(sp);
    sp += 16;
    int32_t id = (int32_t)(ref & kVarIdMask);
    if (ctx->locals || ctx->lazyLocals) {
        RValue* c = VM_LocalCell(ctx, id, true);
        if (c) {
            uint32_t vk = v.Kind();
            if (index == ARRAY_INDEX_WHOLE && !RValue_IsOwningKind(c->kind) && c->Kind() != VALUE_PTR &&
                vk != VALUE_ARRAY && vk != VALUE_OBJECT) {
                // Plain value into a plain cell: a move.
                *c = v;
                return sp;
            }
            if (index == ARRAY_INDEX_WHOLE && vk == VALUE_ARRAY) {
                const uint32_t ck = c->Kind();
                const bool cellArray = ck == VALUE_ARRAY;
                if (cellArray || (!RValue_IsOwningKind(c->kind) && ck != VALUE_PTR)) {
                    // The stack's reference moves in.
                    VM_MoveArrayIntoLocal(ctx, c, v, cellArray);
                    return sp;
                }
            }
            GCRootScope root(ctx->locals);
            ArrayIndexError_Clear();
            RValue_SetIndexed(c, &v, ctx->self, index);
            if (g_ArrayIndexError.set) {
                RValue_Release(&v);
                Error_Fatal(ctx, "Pop :: Execution Error - Variable Index [%d] out of range [%d] - %d.%s(%d,%d)",
                            g_ArrayIndexError.index, g_ArrayIndexError.length, -7, Variable_GetName(-7, id), id, index);
                return sp;
            }
        }
    }
    RValue_Release(&v);
    return sp;
}

uint8_t* DoPopNull(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if ((w >> 24) == 0xff) return DoBreak(w, sp, op, ctx, true);
    switch (VM_Type1(w)) {
    case eVMT_Double: case eVMT_Long: return sp + 8;
    case eVMT_Float: case eVMT_Int: case eVMT_Bool: return sp + 4;
    case eVMT_Var: {
        RValue v = VM_LoadRV(sp);
        bool unset = v.Kind() == VALUE_UNSET;
        RValue_Release(&v);
        sp += 16;
        if (unset) JS_ThrowReferenceError("DoPopNull : Could not find variable");
        return sp;
    }
    case eVMT_String: {
        auto* s = static_cast<SharedString*>(VM_LoadP(sp));
        if (s) SharedString_Release(s);
        return sp + 8;
    }
    default: return sp;
    }
}

uint8_t* DoDup(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    uint32_t t = VM_Type1(w);
    uint32_t imm = w & 0xffff;
    if (!(imm & 0x8000)) {
        int32_t n = (int32_t)(imm & 0x7fff) + 1;
        int32_t unit = t == eVMT_Var ? 16 : (t == eVMT_Double || t == eVMT_Long || t == eVMT_String) ? 8 : 4;
        if (t > eVMT_String) return sp;
        int32_t bytes = n * unit;
        if (sp - bytes < ctx->stackLow) sp = VM_GrowStack(sp, ctx, bytes);
        uint8_t* dst = sp - bytes;
        std::memcpy(dst, sp, (size_t)bytes);
        if (t == eVMT_Var) {
            for (int32_t i = 0; i < n; i++) {
                RValue v = VM_LoadRV(dst + 16 * i);
                RValue c;
                RValue_Copy(&c, &v);
                VM_StoreRV(dst + 16 * i, c);
            }
        } else if (t == eVMT_String) {
            for (int32_t i = 0; i < n; i++) {
                auto* s = static_cast<SharedString*>(VM_LoadP(dst + 8 * i));
                VM_StoreP(dst + 8 * i, s ? NewString(s->Text(), (size_t)s->Length()) : nullptr);
            }
        }
        return dst;
    }
    // Swap mode.
    int32_t unit;
    if (t == eVMT_Int) unit = 4;
    else if (t == eVMT_Var) unit = 16;
    else {
        if (t <= eVMT_String) Error_Fatal(ctx, "Argument type %d currently unhandled by DoDup swap mode", (int)t);
        return sp;
    }
    int32_t top = (int32_t)(imm & 0x7ff) * unit;
    int32_t next = (int32_t)((imm >> 11) & 0xf) * unit;
    if (top <= 0 || next <= 0) return sp;
    uint8_t tmp[2048 * 16];
    if (top > (int32_t)sizeof tmp) return sp;
    std::memcpy(tmp, sp, (size_t)top);
    std::memmove(sp, sp + top, (size_t)next);
    std::memcpy(sp + next, tmp, (size_t)top);
    return sp;
}

// ---------------------------------------------------------------------------
// Operand reading for the typed arithmetic, bitwise and comparison modes.

namespace {

enum Eff : uint8_t { E_D, E_F, E_I, E_L, E_B, E_S, E_V, E_U, E_A, E_NONE };

struct Operand {
    Eff e;
    bool staticV;     // the static type was v (result is a 16-byte value)
    bool staticS;
    uint32_t kind;    // v operands: the value's kind
    double d;
    int64_t l;
    SharedString* s;  // owned reference (released by the caller)
    RValue v;         // v operands: the whole value
    int32_t size;
};

void ReadOperand(uint32_t type, const uint8_t* p, Operand* o) {
    o->staticV = type == eVMT_Var;
    o->staticS = type == eVMT_String;
    o->s = nullptr;
    o->kind = 0;
    o->d = 0;
    o->l = 0;
    switch (type) {
    case eVMT_Double: o->e = E_D; o->d = VM_LoadD(p); o->size = 8; return;
    case eVMT_Float: {
        float f;
        std::memcpy(&f, p, 4);
        o->e = E_F;
        o->d = f;
        o->size = 4;
        return;
    }
    case eVMT_Int: o->e = E_I; o->l = VM_LoadI(p); o->d = (double)o->l; o->size = 4; return;
    case eVMT_Long: o->e = E_L; o->l = VM_LoadL(p); o->d = (double)o->l; o->size = 8; return;
    case eVMT_Bool: o->e = E_B; o->l = VM_LoadI(p); o->d = (double)o->l; o->size = 4; return;
    case eVMT_String: o->e = E_S; o->s = static_cast<SharedString*>(VM_LoadP(p)); o->size = 8; return;
    case eVMT_Var: {
        o->size = 16;
        o->v = VM_LoadRV(p);
        o->kind = o->v.Kind();
        switch (o->kind) {
        case VALUE_REAL: case VALUE_BOOL: o->e = E_D; o->d = o->v.val; return;
        case VALUE_STRING: o->e = E_S; o->s = o->v.pString; return;
        case VALUE_INT32: o->e = E_I; o->l = o->v.v32; o->d = (double)o->l; return;
        case VALUE_INT64: o->e = E_L; o->l = o->v.v64; o->d = (double)o->l; return;
        case VALUE_ARRAY: o->e = E_A; return;
        case VALUE_UNDEFINED: o->e = E_U; return;
        default: o->e = E_V; return;
        }
    }
    default: o->e = E_NONE; o->size = 0; return;
    }
}

void ReleaseOperand(Operand* o) {
    if (o->e == E_S && o->s) {
        SharedString_Release(o->s);
        o->s = nullptr;
    } else if (o->staticV) {
        RValue_Release(&o->v);
    }
}

const char* KindFault(const Operand& o, bool isNeg) {
    switch (o.kind) {
    case VALUE_ARRAY: return "illegal array use";
    case VALUE_PTR: return "illegal pointer use";
    case VALUE_UNDEFINED: return "undefined value";
    case VALUE_REF: return isNeg ? "illegal reference use" : "Malformed variable";
    default: return "Malformed variable";
    }
}

// A faulty v operand: raises the handler's text.
bool CheckKinds(VMExec* ctx, const char* op, const Operand& R, const Operand& L, bool plainTexts) {
    const Operand* bad[2] = {&R, &L};
    for (int i = 0; i < 2; i++) {
        const Operand& o = *bad[i];
        if (o.e == E_A || o.e == E_U || o.e == E_V) {
            const char* t = KindFault(o, false);
            if (plainTexts) {
                Error_Fatal(ctx, "%s", std::strcmp(t, "Malformed variable") == 0 ? "Variable is malformed" : t);
            } else {
                Error_Fatal(ctx, "%s :%d: %s", op, i + 1, t);
            }
            return false;
        }
    }
    return true;
}

double StringToReal(SharedString* s, bool* ok) {
    double d = 0;
    *ok = String_TryParseReal(s ? s->Text() : "", &d);
    return d;
}

int64_t StringToInt64(SharedString* s) {
    int64_t v = 0;
    const char* t = s ? s->Text() : "";
    if (!String_ParseInt64(t, &v)) Error_Raise("unable to convert string \"%s\" to int64", t);
    return v;
}

// Writes a result of letter e into the slot that starts where the operands began.
uint8_t* PutResult(uint8_t* end, bool asValue, Eff e, double d, int64_t l, SharedString* s) {
    if (asValue) {
        RValue v;
        switch (e) {
        case E_D: RValue_InitReal(&v, d); break;
        case E_I: RValue_InitInt32(&v, (int32_t)l); break;
        case E_L: RValue_InitInt64(&v, l); break;
        case E_B: RValue_InitBool(&v, l != 0); break;
        case E_S: v.pString = s; v.flags = 0; v.kind = VALUE_STRING; break;
        default: RValue_InitUndefined(&v); break;
        }
        VM_StoreRV(end - 16, v);
        return end - 16;
    }
    switch (e) {
    case E_D: VM_StoreD(end - 8, d); return end - 8;
    case E_L: VM_StoreL(end - 8, l); return end - 8;
    case E_S: VM_StoreP(end - 8, s); return end - 8;
    case E_I: case E_B: VM_StoreI(end - 4, (int32_t)l); return end - 4;
    default: return end;
    }
}

inline int32_t Trunc32(double d) {
    if (!(d > -2147483649.0 && d < 2147483648.0)) return d != d ? 0 : (d < 0 ? INT32_MIN : INT32_MAX);
    return (int32_t)d;
}
inline int64_t Trunc64(double d) {
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return d != d ? 0 : (d < 0 ? INT64_MIN : INT64_MAX);
    return (int64_t)d;
}
inline int64_t Wrap64Add(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }
inline int64_t Wrap64Sub(int64_t a, int64_t b) { return (int64_t)((uint64_t)a - (uint64_t)b); }
inline int64_t Wrap64Mul(int64_t a, int64_t b) { return (int64_t)((uint64_t)a * (uint64_t)b); }
inline int32_t Wrap32(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }

// Numeric result letter of an arithmetic pair (d, i, l): d wins, then l, then i.
inline Eff NumPair(Eff L, Eff R) {
    if (L == E_D || R == E_D) return E_D;
    if (L == E_L || R == E_L) return E_L;
    return E_I;
}
inline bool IsNum(Eff e) { return e == E_D || e == E_I || e == E_L; }

// Script-conversion arithmetic (sub, mul, div, mod, add mode 2).
struct ScriptTexts {
    const char* before;
    const char* after;
    const char* convL;
    const char* convR;
};

uint8_t* ScriptNumeric(uint32_t w, uint8_t* sp, VMExec*, char op, const ScriptTexts& t) {
    RValue r, l;
    uint8_t* p = StackToRValue(&r, VM_Type1(w), sp);
    uint8_t* end = StackToRValue(&l, VM_Type2(w), p);
    auto release = [&]() {
        RValue_Release(&r);
        RValue_Release(&l);
    };
    if (l.Kind() == VALUE_UNSET) {
        release();
        JS_ThrowReferenceError(t.before);
        return end;
    }
    if (r.Kind() == VALUE_UNSET) {
        release();
        JS_ThrowReferenceError(t.after);
        return end;
    }
    RValue ln, rn;
    RValue_InitUndefined(&ln);
    RValue_InitUndefined(&rn);
    int32_t s = F_JS_ToNumber(ln, l, false);
    if (s) {
        release();
        if (s == 1) JS_ThrowTypeError(t.convL);
        return end;
    }
    s = F_JS_ToNumber(rn, r, false);
    if (s) {
        release();
        if (s == 1) JS_ThrowTypeError(t.convR);
        return end;
    }
    double a = ln.val, b = rn.val, res;
    switch (op) {
    case '+': res = a + b; break;
    case '-': res = a - b; break;
    case '*': res = a * b; break;
    case '/': res = a / b; break;
    default: {
        // ECMAScript remainder.
        if (std::isnan(a) || std::isnan(b) || std::isinf(a) || b == 0) {
            uint64_t bits = 0x7FFFFFFFFFFFFFFFull;
            std::memcpy(&res, &bits, 8);
        } else if (std::isinf(b) || a == 0) {
            res = a;
        } else {
            res = std::fmod(a, b);
        }
    }
    }
    release();
    RValue out;
    RValue_InitReal(&out, res);
    VM_StoreRV(end - 16, out);
    return end - 16;
}

uint8_t* ScriptAdd(uint32_t w, uint8_t* sp, VMExec*) {
    RValue r, l;
    uint8_t* p = StackToRValue(&r, VM_Type1(w), sp);
    uint8_t* end = StackToRValue(&l, VM_Type2(w), p);
    auto release = [&]() {
        RValue_Release(&r);
        RValue_Release(&l);
    };
    if (l.Kind() == VALUE_UNSET) {
        release();
        JS_ThrowReferenceError("could not find variable before '+' operator");
        return end;
    }
    if (r.Kind() == VALUE_UNSET) {
        release();
        JS_ThrowReferenceError("could not find variable after '+' operator");
        return end;
    }
    RValue lp, rp;
    RValue_InitUndefined(&lp);
    RValue_InitUndefined(&rp);
    if (F_JS_ToPrimitive(lp, l, 0)) {
        release();
        JS_ThrowTypeError("Could not convert left-hand-side of add operator to a primitive");
        return end;
    }
    if (F_JS_ToPrimitive(rp, r, 0)) {
        release();
        RValue_Release(&lp);
        JS_ThrowTypeError("Could not convert right-hand-side of add operator to a primitive");
        return end;
    }
    RValue out;
    if (lp.Kind() == VALUE_STRING || rp.Kind() == VALUE_STRING) {
        RValue ls, rs;
        RValue_InitUndefined(&ls);
        RValue_InitUndefined(&rs);
        F_JS_ToString(ls, lp);
        F_JS_ToString(rs, rp);
        out.pString = SharedString_Concat(ls.Kind() == VALUE_STRING ? ls.pString : nullptr,
                                          rs.Kind() == VALUE_STRING ? rs.pString : nullptr);
        out.flags = 0;
        out.kind = VALUE_STRING;
        RValue_Release(&ls);
        RValue_Release(&rs);
    } else {
        RValue ln, rn;
        RValue_InitUndefined(&ln);
        RValue_InitUndefined(&rn);
        int32_t sl = F_JS_ToNumber(ln, lp, false);
        int32_t sr = sl ? 0 : F_JS_ToNumber(rn, rp, false);
        if (sl || sr) {
            release();
            RValue_Release(&lp);
            RValue_Release(&rp);
            if (sl == 1) JS_ThrowTypeError("Could not convert left-hand-side of add operator to a number");
            else if (sr == 1) JS_ThrowTypeError("Could not convert right-hand-side of add operator to a number");
            return end;
        }
        RValue_InitReal(&out, ln.val + rn.val);
    }
    release();
    RValue_Release(&lp);
    RValue_Release(&rp);
    VM_StoreRV(end - 16, out);
    return end - 16;
}

enum ArithOp { A_ADD, A_SUB, A_MUL, A_DIV, A_REM, A_MOD };
const char* const kArithName[] = {"DoAdd", "DoSub", "DoMul", "DoDiv", "DoRem", "DoMod"};

uint8_t* TypedArith(uint32_t w, uint8_t* sp, VMExec* ctx, ArithOp op) {
    Operand R, L;
    ReadOperand(VM_Type1(w), sp, &R);
    ReadOperand(VM_Type2(w), sp + R.size, &L);
    uint8_t* end = sp + R.size + L.size;
    bool asValue = R.staticV || L.staticV;
    const char* nm = kArithName[op];
    if (!CheckKinds(ctx, nm, R, L, op == A_MUL)) {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        return end;
    }
    // Strings become numbers for everything but add and mul.
    if (op != A_ADD && op != A_MUL) {
        Operand* ops[2] = {&R, &L};
        for (Operand* o : ops) {
            if (o->e != E_S) continue;
            bool ok;
            double d = StringToReal(o->s, &ok);
            if (!ok) {
                const char* t = o->s ? o->s->Text() : "";
                Error_Raise("unable to convert string \"%s\" to float", t);
                ReleaseOperand(&R);
                ReleaseOperand(&L);
                if ((op == A_DIV || op == A_REM) && o == &R && o->staticV)
                    Error_Fatal(ctx, "%s :1: Execution Engine - Cannot operate on string type", nm);
                else
                    Error_Fatal(ctx, "%s :: Execution Engine - Cannot operate on string type", nm);
                return end;
            }
            SharedString_Release(o->s);
            o->s = nullptr;
            o->e = E_D;
            o->d = d;
            if (o->staticS) {
                o->staticS = false;
            }
            if (o->staticV) RValue_InitReal(&o->v, d);
        }
    }
    Eff le = L.e, re = R.e;
    // f and b take part in no arithmetic.
    if (le == E_F || re == E_F || le == E_B || re == E_B || le == E_NONE || re == E_NONE) {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, op == A_SUB ? "DoSub:: Execution Error" : "%s :: Execution Error", nm);
        return end;
    }
    uint8_t* res = end;
    if (op == A_ADD && (le == E_S || re == E_S)) {
        if (le == E_S && re == E_S) {
            // A left string that only this operand holds (a fresh result, as
            // in a + b + c) takes the right text onto its own block; anything
            // shared gets a new string made in one block from both stored
            // lengths.
            SharedString* s = nullptr;
            if (L.s && R.s && SharedString_AppendInPlace(L.s, R.s->Text(), (uint32_t)R.s->Length())) {
                s = L.s;
                L.s = nullptr;
                L.v.pString = nullptr;
            } else {
                s = SharedString_Concat(L.s, R.s);
            }
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            return PutResult(end, asValue, E_S, 0, 0, s);
        }
        if (le == E_S) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "DoAdd :: Execution Error");
            return end;
        }
        // number + string
        if (le == E_D) {
            bool ok;
            double d = StringToReal(R.s, &ok);
            if (!ok) Error_Raise("unable to convert string \"%s\" to float", R.s ? R.s->Text() : "");
            res = PutResult(end, asValue, E_D, L.d + (double)Trunc32(d), 0, nullptr);
        } else if (le == E_I) {
            int64_t v = StringToInt64(R.s);
            res = PutResult(end, asValue, E_I, 0, Wrap32(L.l + (int64_t)(int32_t)(uint32_t)v), nullptr);
        } else {
            res = PutResult(end, asValue, E_L, 0, Wrap64Add(L.l, StringToInt64(R.s)), nullptr);
        }
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        return res;
    }
    if (op == A_MUL && (le == E_S || re == E_S)) {
        if (re == E_S && (le == E_D || le == E_I)) {
            int32_t n = le == E_I ? (int32_t)L.l : Trunc32(L.d);
            std::string text = R.s ? R.s->Text() : "";
            // A string's length is held in 31 bits: a longer repetition is
            // refused rather than attempted.
            if (n > 0 && (uint64_t)text.size() * (uint64_t)n > 0x7FFFFFFFull) {
                ReleaseOperand(&R);
                ReleaseOperand(&L);
                Error_Fatal(ctx, "DoMul :: Execution Error - string too long");
                return end;
            }
            std::string out;
            if (n > 0) {
                out.reserve(text.size() * (size_t)n);
                for (int32_t i = 0; i < n; i++) out += text;
            }
            SharedString* s = NewString(out.data(), out.size());
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            return PutResult(end, asValue, E_S, 0, 0, s);
        }
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, "DoMul :: Execution Error");
        return end;
    }
    if (!IsNum(le) || !IsNum(re)) {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, op == A_SUB ? "DoSub:: Execution Error" : "%s :: Execution Error", nm);
        return end;
    }
    Eff e = NumPair(le, re);
    double d = 0;
    int64_t l = 0;
    switch (op) {
    case A_ADD:
        if (e == E_D) d = L.d + R.d;
        else l = Wrap64Add(L.l, R.l);
        break;
    case A_SUB:
        if (e == E_D) d = L.d - R.d;
        else l = Wrap64Sub(L.l, R.l);
        break;
    case A_MUL:
        if (e == E_D) d = L.d * R.d;
        else l = Wrap64Mul(L.l, R.l);
        break;
    case A_DIV:
        if (e == E_D) {
            d = L.d / R.d;
        } else {
            int64_t rv = e == E_I ? (int64_t)(int32_t)R.l : R.l;
            if (rv == 0) {
                ReleaseOperand(&R);
                ReleaseOperand(&L);
                Error_Fatal(ctx, "DoDiv :: Divide by zero");
                return PutResult(end, asValue, e, 0, 0, nullptr);
            }
            l = (rv == -1) ? Wrap64Sub(0, L.l) : L.l / rv;
        }
        break;
    case A_REM: {
        // Integer division.
        bool zero;
        if (re == E_D) zero = Trunc32(std::fabs(R.d)) == 0;
        else zero = R.l == 0;
        if (zero) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "DoRem :: Divide by zero");
            return end;
        }
        if (le == E_D && re == E_L) {
            e = E_L;
            int64_t a = Trunc64(L.d);
            l = R.l == -1 ? Wrap64Sub(0, a) : a / R.l;
        } else if (le == E_I && re == E_D) {
            e = E_D;
            int32_t b = Trunc32(R.d);
            d = (double)(b == -1 ? Wrap32(-(int64_t)L.l) : (int32_t)L.l / b);
        } else if (le == E_D || re == E_D) {
            e = E_D;
            int64_t a = le == E_D ? Trunc64(L.d) : L.l;
            int64_t b = re == E_D ? Trunc64(R.d) : R.l;
            if (b == 0) b = 1;
            d = (double)(b == -1 ? Wrap64Sub(0, a) : a / b);
        } else {
            l = R.l == -1 ? Wrap64Sub(0, L.l) : L.l / R.l;
        }
        break;
    }
    case A_MOD: {
        bool zero = re == E_D ? std::fabs(R.d) < 1e-10 : R.l == 0;
        if (zero) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "DoMod :: Divide by zero");
            return end;
        }
        if (e == E_D) d = std::fmod(le == E_D ? L.d : (double)L.l, re == E_D ? R.d : (double)R.l);
        else l = R.l == -1 ? 0 : L.l % R.l;
        break;
    }
    }
    if (e == E_I) l = Wrap32(l);
    ReleaseOperand(&R);
    ReleaseOperand(&L);
    return PutResult(end, asValue, e, d, l, nullptr);
}

} // namespace

uint8_t* DoAdd(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    uint32_t mode = (w >> 8) & 0xf;
    if (mode == 1) return ScriptAdd(w, sp, ctx);
    if (mode == 2)
        return ScriptNumeric(w, sp, ctx, '+',
                             {"could not find variable before '+'", "could not find variable after '+'",
                              "Could not convert left-hand-side of add operator to a number # 2",
                              "Could not convert right-hand-side of add operator to a number # 2"});
    return TypedArith(w, sp, ctx, A_ADD);
}

uint8_t* DoSub(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    if (((w >> 8) & 0xf) == 1)
        return ScriptNumeric(w, sp, ctx, '-',
                             {"could not find variable before '-'", "could not find variable after '-'",
                              "Could not convert left-hand-side of subtraction operator to a number",
                              "Could not convert right-hand-side of subtraction operator to a number"});
    return TypedArith(w, sp, ctx, A_SUB);
}

uint8_t* DoMul(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    if (((w >> 8) & 0xf) == 1)
        return ScriptNumeric(w, sp, ctx, '*',
                             {"could not find lhs variable on multiply", "could not find lhs variable on multiply",
                              "Could not convert left-hand-side of '*' operator to a number",
                              "Could not convert right-hand-side of '*' operator to a number"});
    return TypedArith(w, sp, ctx, A_MUL);
}

uint8_t* DoDiv(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    if (((w >> 8) & 0xf) == 1)
        return ScriptNumeric(w, sp, ctx, '/',
                             {"could not find lhs variable on div", "could not find lhs variable on div",
                              "Could not convert left-hand-side of '/' operator to a number",
                              "Could not convert right-hand-side of '/' operator to a number"});
    return TypedArith(w, sp, ctx, A_DIV);
}

uint8_t* DoRem(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedArith(w, sp, ctx, A_REM); }

uint8_t* DoMod(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    if (((w >> 8) & 0xf) == 1)
        return ScriptNumeric(w, sp, ctx, '%',
                             {"could not find lhs variable on mod", "could not find lhs variable on mod",
                              "Could not convert left-hand-side of '%' operator to a number",
                              "Could not convert right-hand-side of '%' operator to a number"});
    return TypedArith(w, sp, ctx, A_MOD);
}

// ---------------------------------------------------------------------------
// Negation, bitwise and logical operations (typed numeric paths; the script
// modes convert through the standard conversions).

uint8_t* DoNeg(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    uint32_t t = VM_Type1(w);
    uint32_t mode = (w >> 8) & 0xf;
    if (mode == 1 || mode == 2) {
        RValue v;
        uint8_t* end = StackToRValue(&v, t, sp);
        if (v.Kind() == VALUE_UNSET) {
            JS_ThrowReferenceError(mode == 1 ? "could not find lhs variable in unary-" : "could not find lhs variable in unary - #2");
            return end;
        }
        RValue n;
        RValue_InitUndefined(&n);
        int32_t s = F_JS_ToNumber(n, v, false);
        RValue_Release(&v);
        if (s) {
            if (s == 1) JS_ThrowTypeError("Unary - could not convert expr to a number");
            return end;
        }
        double r = n.val;
        if (mode == 1) {
            // A negated NaN stays the positive quiet NaN, so its text form has no sign.
            if (r != r) {
                uint64_t bits = 0x7FFFFFFFFFFFFFFFull;
                std::memcpy(&r, &bits, 8);
            } else {
                r = -r;
            }
        }
        RValue out;
        RValue_InitReal(&out, r);
        VM_StoreRV(end - 16, out);
        return end - 16;
    }
    switch (t) {
    case eVMT_Double: VM_StoreD(sp, -VM_LoadD(sp)); return sp;
    case eVMT_Float: {
        float f;
        std::memcpy(&f, sp, 4);
        f = -f;
        std::memcpy(sp, &f, 4);
        return sp;
    }
    case eVMT_Int: case eVMT_Bool: VM_StoreI(sp, Wrap32(-(int64_t)VM_LoadI(sp))); return sp;
    case eVMT_Long: VM_StoreL(sp, Wrap64Sub(0, VM_LoadL(sp))); return sp;
    case eVMT_String: {
        auto* s = static_cast<SharedString*>(VM_LoadP(sp));
        bool ok;
        double d = StringToReal(s, &ok);
        if (s) SharedString_Release(s);
        if (!ok) {
            Error_Fatal(ctx, "DoNeg :: Execution Engine - Cannot operate on string type");
            return sp + 8;
        }
        RValue out;
        RValue_InitReal(&out, -d);
        VM_StoreRV(sp - 8, out);
        return sp - 8;
    }
    case eVMT_Var: {
        RValue v = VM_LoadRV(sp);
        switch (v.Kind()) {
        case VALUE_REAL: case VALUE_BOOL: v.val = -v.val; break;
        case VALUE_INT32: v.v32 = Wrap32(-(int64_t)v.v32); break;
        case VALUE_INT64: v.v64 = Wrap64Sub(0, v.v64); break;
        case VALUE_STRING: {
            bool ok;
            double d = StringToReal(v.pString, &ok);
            RValue_Release(&v);
            if (!ok) {
                Error_Fatal(ctx, "DoNeg :: Execution Engine - Cannot operate on string type");
                return sp;
            }
            RValue_InitReal(&v, -d);
            break;
        }
        default: {
            Operand o;
            ReadOperand(t, sp, &o);
            Error_Fatal(ctx, "DoNeg :1: %s", KindFault(o, true));
            return sp;
        }
        }
        VM_StoreRV(sp, v);
        return sp;
    }
    default: return sp;
    }
}

namespace {

enum BitOp { B_AND, B_OR, B_XOR, B_SHL, B_SHR };
const char* const kBitName[] = {"DoAnd", "DoOr", "DoXor", "DoShl", "DoShr"};

uint8_t* ScriptBits(uint32_t w, uint8_t* sp, BitOp op) {
    static const char* const sym[] = {"&", "|", "^", "<<", ">>"};
    RValue r, l;
    uint8_t* p = StackToRValue(&r, VM_Type1(w), sp);
    uint8_t* end = StackToRValue(&l, VM_Type2(w), p);
    char msg[128];
    if (l.Kind() == VALUE_UNSET || r.Kind() == VALUE_UNSET) {
        std::snprintf(msg, sizeof msg, "could not find variable %s '%s'", l.Kind() == VALUE_UNSET ? "before" : "after",
                      sym[op]);
        RValue_Release(&r);
        RValue_Release(&l);
        JS_ThrowReferenceError(msg);
        return end;
    }
    bool unsignedShr = op == B_SHR && (w & 0x8000);
    RValue ln, rn;
    RValue_InitUndefined(&ln);
    RValue_InitUndefined(&rn);
    int32_t s1 = unsignedShr ? F_JS_ToUint32(ln, l) : F_JS_ToInt32(ln, l);
    // The right side is not converted once the left has failed (its
    // conversion could run script code while an exception is pending).
    int32_t s2 = s1 ? 0 : (op == B_SHR) ? F_JS_ToUint32(rn, r) : F_JS_ToInt32(rn, r);
    RValue_Release(&r);
    RValue_Release(&l);
    if (s1 || s2) {
        std::snprintf(msg, sizeof msg, "%s - could not convert %s expr to a number", kBitName[op], s1 ? "lhs" : "rhs");
        if ((s1 ? s1 : s2) == 1) JS_ThrowTypeError(msg);
        return end;
    }
    double res;
    int32_t a = (int32_t)(int64_t)ln.val;
    uint32_t ua = (uint32_t)(int64_t)ln.val;
    uint32_t b = (uint32_t)(int64_t)rn.val;
    switch (op) {
    case B_AND: res = (double)(a & (int32_t)b); break;
    case B_OR: res = (double)(a | (int32_t)b); break;
    case B_XOR: res = (double)(a ^ (int32_t)b); break;
    case B_SHL: res = (double)(int32_t)((uint32_t)a << (b & 31)); break;
    default: res = unsignedShr ? (double)(ua >> (b & 31)) : (double)(a >> (b & 31)); break;
    }
    RValue out;
    RValue_InitReal(&out, res);
    VM_StoreRV(end - 16, out);
    return end - 16;
}

uint8_t* TypedBits(uint32_t w, uint8_t* sp, VMExec* ctx, BitOp op) {
    if ((w >> 8) & 0xf) return ScriptBits(w, sp, op);
    Operand R, L;
    ReadOperand(VM_Type1(w), sp, &R);
    ReadOperand(VM_Type2(w), sp + R.size, &L);
    uint8_t* end = sp + R.size + L.size;
    bool asValue = R.staticV || L.staticV;
    const char* nm = kBitName[op];
    const Operand* both[2] = {&R, &L};
    for (int i = 0; i < 2; i++) {
        const Operand& o = *both[i];
        if (o.e == E_A || o.e == E_U || o.e == E_V) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "%s :%s: %s", nm, (op == B_SHL && i == 0) ? "" : (i == 0 ? "1" : "2"), KindFault(o, false));
            return end;
        }
    }
    Operand* ops[2] = {&R, &L};
    for (Operand* o : ops) {
        if (o->e != E_S) continue;
        bool ok;
        double d = StringToReal(o->s, &ok);
        if (!ok) {
            Error_Raise("unable to convert string \"%s\" to float", o->s ? o->s->Text() : "");
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "%s :: Execution Engine - Cannot operate on string type", nm);
            return end;
        }
        SharedString_Release(o->s);
        o->s = nullptr;
        o->e = E_D;
        o->d = d;
        if (o->staticV) RValue_InitReal(&o->v, d);
    }
    Eff le = L.e, re = R.e;
    if (op == B_SHL || op == B_SHR) {
        bool uns = op == B_SHR && (w & 0x8000);
        if (!IsNum(le) || !IsNum(re)) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "%s :: Execution Error", nm);
            return end;
        }
        int64_t cnt = re == E_D ? Trunc64(R.d) : R.l;
        uint8_t* res;
        if (le == E_I && re == E_I) {
            int32_t a = (int32_t)L.l;
            int32_t v = op == B_SHL ? (int32_t)((uint32_t)a << (cnt & 31)) : (a >> (cnt & 31));
            if (uns) v &= 0x7FFFFFFF;
            res = PutResult(end, asValue, E_I, 0, v, nullptr);
        } else if (le == E_I && re == E_D) {
            int32_t a = (int32_t)L.l;
            int32_t v = op == B_SHL ? (int32_t)((uint32_t)a << (cnt & 31)) : (a >> (cnt & 31));
            if (uns) v &= 0x7FFFFFFF;
            res = PutResult(end, asValue, E_D, (double)v, 0, nullptr);
        } else {
            int64_t a = le == E_D ? Trunc64(L.d) : L.l;
            int64_t v = op == B_SHL ? (int64_t)((uint64_t)a << (cnt & 63)) : (a >> (cnt & 63));
            if (uns) v &= 0x7FFFFFFFFFFFFFFFll;
            if (le == E_D || re == E_D) res = PutResult(end, asValue, E_D, (double)v, 0, nullptr);
            else res = PutResult(end, asValue, E_L, 0, v, nullptr);
        }
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        return res;
    }
    auto apply = [op](int64_t a, int64_t b) -> int64_t {
        return op == B_AND ? (a & b) : op == B_OR ? (a | b) : (a ^ b);
    };
    uint8_t* res;
    if (le == E_B && re == E_B) {
        int64_t a = L.l != 0, b = R.l != 0;
        res = PutResult(end, asValue, E_B, 0, op == B_AND ? (a && b) : op == B_OR ? (a || b) : (a != b), nullptr);
    } else if ((le == E_B && re == E_D) || (le == E_D && re == E_B)) {
        if (op == B_XOR) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "%s :: Execution Error", nm);
            return end;
        }
        int64_t a = le == E_D ? Trunc64(L.d) : L.l, b = re == E_D ? Trunc64(R.d) : R.l;
        res = PutResult(end, asValue, E_D, (double)apply(a, b), 0, nullptr);
    } else if (IsNum(le) && IsNum(re)) {
        if (le == E_D || re == E_D) {
            int64_t a = le == E_D ? Trunc64(L.d) : L.l, b = re == E_D ? Trunc64(R.d) : R.l;
            res = PutResult(end, asValue, E_D, (double)apply(a, b), 0, nullptr);
        } else if (le == E_I && re == E_I) {
            res = PutResult(end, asValue, E_I, 0, Wrap32(apply(L.l, R.l)), nullptr);
        } else {
            res = PutResult(end, asValue, E_L, 0, apply(L.l, R.l), nullptr);
        }
    } else {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, "%s :: Execution Error", nm);
        return end;
    }
    ReleaseOperand(&R);
    ReleaseOperand(&L);
    return res;
}

} // namespace

uint8_t* DoAnd(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedBits(w, sp, ctx, B_AND); }
uint8_t* DoOr(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedBits(w, sp, ctx, B_OR); }
uint8_t* DoXor(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedBits(w, sp, ctx, B_XOR); }
uint8_t* DoShl(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedBits(w, sp, ctx, B_SHL); }
uint8_t* DoShr(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedBits(w, sp, ctx, B_SHR); }

uint8_t* DoNot(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    uint32_t t = VM_Type1(w);
    uint32_t mode = (w >> 8) & 0xf;
    if (mode == 1 || mode == 2) {
        RValue v;
        uint8_t* end = StackToRValue(&v, t, sp);
        if (v.Kind() == VALUE_UNSET) {
            JS_ThrowReferenceError(mode == 1 ? "could not find lhs variable in logical not" : "could not find lhs variable in binary not");
            return end;
        }
        if (mode == 1) {
            bool b = JS_ToBoolean(v);
            RValue_Release(&v);
            VM_StoreI(end - 4, b ? 0 : 1);
            return end - 4;
        }
        RValue n;
        RValue_InitUndefined(&n);
        int32_t s = F_JS_ToInt32(n, v);
        RValue_Release(&v);
        if (s) {
            if (s == 1) JS_ThrowTypeError("Unary ~ could not convert expr to a number");
            return end;
        }
        RValue out;
        RValue_InitReal(&out, (double)~(int32_t)(int64_t)n.val);
        VM_StoreRV(end - 16, out);
        return end - 16;
    }
    switch (t) {
    case eVMT_Double: VM_StoreD(sp, (double)~Trunc64(VM_LoadD(sp))); return sp;
    case eVMT_Float: {
        float f;
        std::memcpy(&f, sp, 4);
        f = (float)~Trunc32(f);
        std::memcpy(sp, &f, 4);
        return sp;
    }
    case eVMT_Int: VM_StoreI(sp, ~VM_LoadI(sp)); return sp;
    case eVMT_Long: VM_StoreL(sp, ~VM_LoadL(sp)); return sp;
    case eVMT_Bool: VM_StoreI(sp, VM_LoadI(sp) == 0 ? 1 : 0); return sp;
    case eVMT_String: {
        auto* s = static_cast<SharedString*>(VM_LoadP(sp));
        bool ok;
        double d = StringToReal(s, &ok);
        if (s) SharedString_Release(s);
        if (!ok) {
            Error_Fatal(ctx, "DoNot :: Execution Engine - Cannot operate on string type");
            return sp + 8;
        }
        RValue out;
        RValue_InitReal(&out, (double)~Trunc64(d));
        VM_StoreRV(sp - 8, out);
        return sp - 8;
    }
    case eVMT_Var: {
        RValue v = VM_LoadRV(sp);
        switch (v.Kind()) {
        case VALUE_REAL: case VALUE_BOOL: v.val = (double)~Trunc64(v.val); break;
        case VALUE_INT32: v.v32 = ~v.v32; break;
        case VALUE_INT64: v.v64 = ~v.v64; break;
        case VALUE_STRING: {
            bool ok;
            double d = StringToReal(v.pString, &ok);
            RValue_Release(&v);
            if (!ok) {
                Error_Fatal(ctx, "DoNot :: Execution Engine - Cannot operate on string type");
                return sp;
            }
            RValue_InitReal(&v, (double)~Trunc64(d));
            break;
        }
        case VALUE_ARRAY: Error_Fatal(ctx, "DoNot :: illegal array use"); return sp;
        default: Error_Fatal(ctx, "DoNot :: Malformed variable"); return sp;
        }
        VM_StoreRV(sp, v);
        return sp;
    }
    default: return sp;
    }
}

// ---------------------------------------------------------------------------
// Conversions.

uint8_t* DoConvIntToVar(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_ConvIntToVar(sp); }

uint8_t* DoConv(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    uint32_t src = VM_Type1(w), dst = VM_Type2(w);
    uint32_t mode = (w >> 8) & 0xf;
    if (mode & 3) {
        RValue v;
        uint8_t* end = StackToRValue(&v, src, sp);
        if (v.Kind() == VALUE_UNSET) {
            JS_ThrowReferenceError("could not find lhs variable on conv");
            return end;
        }
        if (mode & 1) {
            bool b = JS_ToBoolean(v);
            RValue_Release(&v);
            VM_StoreI(end - 4, b ? 1 : 0);
            return end - 4;
        }
        RValue n;
        RValue_InitUndefined(&n);
        int32_t s = F_JS_ToNumber(n, v, false);
        RValue_Release(&v);
        if (s) {
            if (s == 1) JS_ThrowTypeError("DoConv - could not convert expr to a number");
            return end;
        }
        RValue out;
        RValue_InitReal(&out, n.val);
        VM_StoreRV(end - 16, out);
        return end - 16;
    }
    Operand o;
    ReadOperand(src, sp, &o);
    uint8_t* end = sp + o.size;
    if (o.e == E_NONE || dst > eVMT_String) {
        ReleaseOperand(&o);
        Error_Fatal(ctx, "DoConv :: Execution Error");
        return end;
    }
    if (o.staticV) {
        switch (o.kind) {
        case VALUE_PTR: case VALUE_OBJECT: case VALUE_INT64: o.e = E_L; o.l = o.v.v64; break;
        case VALUE_REF: o.e = E_I; o.l = (int32_t)(uint32_t)o.v.v64; break;
        case VALUE_UNDEFINED: case VALUE_NULL:
            if (dst == eVMT_Bool) {
                VM_StoreI(end - 4, 0);
                return end - 4;
            }
            Error_Fatal(ctx, "DoConv :1: illegal undefined/null use");
            return end;
        case VALUE_ARRAY: Error_Fatal(ctx, "DoConv :1: illegal array use"); return end;
        case VALUE_UNSET: Error_Fatal(ctx, "DoConv :1: Could not find variable"); return end;
        case VALUE_REAL: case VALUE_BOOL: case VALUE_STRING: case VALUE_INT32: break;
        default: Error_Fatal(ctx, "DoConv :1: Malformed variable"); return end;
        }
        // a v -> v conversion keeps bool kind when the source is a bool
        if (dst == eVMT_Var && o.kind == VALUE_BOOL) {
            VM_StoreRV(end - 16, o.v);
            return end - 16;
        }
    }
    Eff e = o.e;
    switch (dst) {
    case eVMT_Double:
    case eVMT_Float: {
        double d;
        if (e == E_S) {
            bool ok;
            d = StringToReal(o.s, &ok);
            if (!ok) Error_Raise("unable to convert string \"%s\" to float", o.s ? o.s->Text() : "");
            SharedString_Release(o.s);
        } else if (e == E_B) {
            d = o.l ? 1.0 : 0.0;
        } else {
            d = (e == E_I || e == E_L) ? (double)o.l : o.d;
        }
        if (dst == eVMT_Double) {
            VM_StoreD(end - 8, d);
            return end - 8;
        }
        float f = (float)d;
        std::memcpy(end - 4, &f, 4);
        return end - 4;
    }
    case eVMT_Int:
    case eVMT_Long: {
        int64_t l;
        if (e == E_S) {
            l = StringToInt64(o.s);
            SharedString_Release(o.s);
        } else if (e == E_D || e == E_F) {
            l = Trunc64(o.d);
        } else if (e == E_B) {
            l = o.l ? 1 : 0;
        } else {
            l = o.l;
        }
        if (dst == eVMT_Int) {
            VM_StoreI(end - 4, (e == E_D || e == E_F) ? Trunc32(o.d) : Wrap32(l));
            return end - 4;
        }
        VM_StoreL(end - 8, l);
        return end - 8;
    }
    case eVMT_Bool: {
        int32_t b;
        if (e == E_S) {
            bool v = false;
            if (!String_TryParseBool(o.s ? o.s->Text() : "", &v))
                Error_Raise("unable to convert string \"%s\" to bool", o.s ? o.s->Text() : "");
            b = v ? 1 : 0;
            SharedString_Release(o.s);
        } else if (e == E_D || e == E_F) {
            b = o.d > 0.5 ? 1 : 0;
        } else if (e == E_B) {
            b = o.l != 0;
        } else {
            b = o.l > 0 ? 1 : 0;
        }
        VM_StoreI(end - 4, b);
        return end - 4;
    }
    case eVMT_Var: {
        RValue v;
        switch (e) {
        case E_D: case E_F: RValue_InitReal(&v, o.d); break;
        case E_I: RValue_InitReal(&v, (double)o.l); break;
        case E_L: RValue_InitInt64(&v, o.l); break;
        case E_B: RValue_InitBool(&v, o.l != 0); break;
        case E_S: v.pString = o.s; v.flags = 0; v.kind = VALUE_STRING; break;
        default: RValue_InitUndefined(&v); break;
        }
        if (o.staticV && o.kind == VALUE_INT32 && e == E_I) RValue_InitReal(&v, (double)o.l);
        VM_StoreRV(end - 16, v);
        return end - 16;
    }
    case eVMT_String: {
        char buf[64];
        SharedString* s;
        switch (e) {
        case E_D: case E_F: std::snprintf(buf, sizeof buf, "%g", o.d); s = NewString(buf, std::strlen(buf)); break;
        case E_I: std::snprintf(buf, sizeof buf, "%d", (int32_t)o.l); s = NewString(buf, std::strlen(buf)); break;
        case E_L: std::snprintf(buf, sizeof buf, "%lld", (long long)o.l); s = NewString(buf, std::strlen(buf)); break;
        case E_B: s = NewString(o.l ? "true" : "false", o.l ? 4 : 5); break;
        default: s = o.s; break;
        }
        VM_StoreP(end - 8, s);
        return end - 8;
    }
    default: return end;
    }
}

// ---------------------------------------------------------------------------
// Comparison.

namespace {

inline int32_t Decide(int kind, double d, double eps) { return VM_DecideCompare(kind, d, eps); }

inline int32_t DecideSign(int kind, int s) {
    switch (kind) {
    case 1: return s < 0;
    case 2: return s <= 0;
    case 3: return s == 0;
    case 4: return s != 0;
    case 5: return s >= 0;
    case 6: return s > 0;
    default: return 0;
    }
}

uint8_t* ScriptCompare(uint32_t w, uint8_t* sp, int kind) {
    RValue r, l;
    uint8_t* p = StackToRValue(&r, VM_Type1(w), sp);
    uint8_t* end = StackToRValue(&l, VM_Type2(w), p);
    auto release = [&]() {
        RValue_Release(&r);
        RValue_Release(&l);
    };
    int32_t result = 0;
    if (kind >= 7 && kind <= 10) {
        if (l.Kind() == VALUE_UNSET || r.Kind() == VALUE_UNSET) {
            release();
            JS_ThrowReferenceError("could not find lhs variable on assignment");
            return end;
        }
        RValue out;
        RValue_InitUndefined(&out);
        int32_t s = (kind == 7 || kind == 10) ? JS_AbstractRelationalComparison(out, l, r, true)
                                              : JS_AbstractRelationalComparison(out, r, l, false);
        release();
        if (s) return end;
        bool isUndef = out.Kind() == VALUE_UNDEFINED;
        bool t = !isUndef && out.val != 0;
        result = (kind == 7 || kind == 8) ? (t ? 1 : 0) : (!isUndef && !t ? 1 : 0);
    } else if (kind == 11) {
        if (l.Kind() == VALUE_UNSET || r.Kind() == VALUE_UNSET) {
            bool before = l.Kind() == VALUE_UNSET;
            release();
            JS_ThrowReferenceError(before ? "could not find variable before 'in'" : "could not find variable after 'in'");
            return end;
        }
        if (r.Kind() != VALUE_OBJECT || !r.pObj) {
            release();
            JS_ThrowTypeError("right-hand side of in operator must be an object");
            return end;
        }
        RValue s;
        RValue_InitUndefined(&s);
        if (F_JS_ToString(s, l)) {
            release();
            JS_ThrowTypeError("could not convert left-hand side of in operator to a string");
            return end;
        }
        // Found along the prototype chain; a read that adds nothing (a member
        // lookup would make an empty cell for any known name).
        if (JS_HasProperty(r.pObj, RValue_StringText(&s))) result = 1;
        RValue_Release(&s);
        release();
    } else if (kind == 12 || kind == 13) {
        if (l.Kind() == VALUE_UNSET || r.Kind() == VALUE_UNSET) {
            bool before = l.Kind() == VALUE_UNSET;
            release();
            JS_ThrowReferenceError(before ? "could not find variable before comparison" : "could not find variable after comparison");
            return end;
        }
        RValue out;
        RValue_InitUndefined(&out);
        int32_t s = JS_AbstractEquals(out, l, r);
        release();
        if (s) return end;
        bool eq = out.val != 0;
        result = kind == 12 ? eq : !eq;
    } else {
        if (l.Kind() == VALUE_UNSET || r.Kind() == VALUE_UNSET) {
            bool before = l.Kind() == VALUE_UNSET;
            release();
            JS_ThrowReferenceError(before ? "could not find variable before '==='/'!=='" : "could not find variable after '==='/'!=='");
            return end;
        }
        bool eq = JS_StrictEquals(l, r);
        release();
        result = kind == 14 ? eq : !eq;
    }
    VM_StoreI(end - 4, result);
    return end - 4;
}

// Effective letter of a comparison operand (array, pointer and struct compare by identity).
void CmpOperand(uint32_t type, const uint8_t* p, Operand* o) {
    ReadOperand(type, p, o);
    if (!o->staticV) return;
    switch (o->kind) {
    case VALUE_PTR: case VALUE_OBJECT: o->e = E_A; o->l = o->v.v64; break;
    case VALUE_ARRAY: o->e = E_A; o->l = o->v.v64; break;
    case VALUE_REF: o->e = E_I; o->l = (int32_t)(uint32_t)o->v.v64; o->d = (double)o->l; break;
    default: break;
    }
}

} // namespace

uint8_t* DoSet(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    int kind = (int)((w >> 8) & 0xf);
    if (kind >= 7) return ScriptCompare(w, sp, kind);
    Operand R, L;
    CmpOperand(VM_Type1(w), sp, &R);
    CmpOperand(VM_Type2(w), sp + R.size, &L);
    uint8_t* end = sp + R.size + L.size;
    double eps = g_CompareEpsilon;
    int32_t res = 0;
    auto done = [&](int32_t v) {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        VM_StoreI(end - 4, v);
        return end - 4;
    };
    if (R.e == E_V || L.e == E_V) {
        bool right = R.e == E_V;
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, right ? "DoSet :1: Malformed variable" : "DoSet :2: Malformed variable");
        return end;
    }
    // Arrays only compare for (in)equality, or with undefined or arrays.
    bool rArr = R.staticV && R.kind == VALUE_ARRAY, lArr = L.staticV && L.kind == VALUE_ARRAY;
    if ((rArr || lArr) && kind != 3 && kind != 4 && !((rArr || R.e == E_U) && (lArr || L.e == E_U))) {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, "illegal array use");
        return end;
    }
    Eff le = L.e, re = R.e;
    bool lnum = IsNum(le), rnum = IsNum(re);
    if (le == E_D && re == E_D) {
        double d = L.d - R.d;
        if (d != d) {
            if (std::isinf(L.d) && std::isinf(R.d)) d = 0;
            else if (L.d != L.d && R.d != R.d) d = 2 * eps;
        }
        res = Decide(kind, d, eps);
    } else if (lnum && rnum && (le == E_D || re == E_D)) {
        res = Decide(kind, L.d - R.d, eps);
    } else if (lnum && rnum) {
        res = Decide(kind, (double)Wrap64Sub(L.l, R.l), eps);
    } else if ((le == E_B && (re == E_I || re == E_L || re == E_B)) || (re == E_B && (le == E_I || le == E_L))) {
        res = Decide(kind, (double)(L.l - R.l), eps);
    } else if ((le == E_D && re == E_B) || (le == E_B && re == E_D)) {
        res = Decide(kind, (double)Trunc32(L.d - R.d), eps);
    } else if (le == E_S && re == E_S) {
        const char* a = L.s && L.s->text ? L.s->text : nullptr;
        const char* b = R.s && R.s->text ? R.s->text : nullptr;
        int s = std::strcmp(a ? a : "", b ? b : "");
        res = DecideSign(kind, s < 0 ? -1 : s > 0 ? 1 : 0);
    } else if ((le == E_S && (re == E_D || re == E_F)) || (re == E_S && (le == E_D || le == E_F))) {
        SharedString* s = le == E_S ? L.s : R.s;
        bool ok;
        double v = StringToReal(s, &ok);
        if (!ok) {
            if (kind == 3 || kind == 4) return done(kind == 4);
            Error_Raise("unable to convert string \"%s\" to float", s ? s->Text() : "");
        }
        double d = le == E_S ? v - R.d : L.d - v;
        if (d != d && std::isinf(v)) d = 0;
        res = Decide(kind, d, eps);
    } else if ((le == E_S && (re == E_I || re == E_L)) || (re == E_S && (le == E_I || le == E_L))) {
        SharedString* s = le == E_S ? L.s : R.s;
        int64_t v = 0;
        if (!String_ParseInt64(s ? s->Text() : "", &v)) {
            if (kind == 3 || kind == 4) return done(kind == 4);
            Error_Raise("unable to convert string \"%s\" to int64", s ? s->Text() : "");
        }
        res = Decide(kind, (double)(le == E_S ? Wrap64Sub(v, R.l) : Wrap64Sub(L.l, v)), eps);
    } else if ((le == E_S && re == E_B) || (le == E_B && re == E_S)) {
        SharedString* s = le == E_S ? L.s : R.s;
        bool v = false;
        if (!String_TryParseBool(s ? s->Text() : "", &v)) {
            if (kind == 3 || kind == 4) return done(kind == 4);
            Error_Raise("unable to convert string \"%s\" to bool", s ? s->Text() : "");
        }
        res = Decide(kind, (double)(le == E_S ? (int64_t)v - R.l : L.l - (int64_t)v), eps);
    } else if (le == E_A && re == E_A) {
        if (kind == 3) res = L.l == R.l;
        else if (kind == 4) res = L.l != R.l;
        else res = DecideSign(kind, L.l < R.l ? -1 : L.l > R.l ? 1 : 0);
    } else if (le == E_U && re == E_U) {
        res = Decide(kind, 0, eps);
    } else {
        res = kind == 4;
    }
    return done(res);
}

// ---------------------------------------------------------------------------
// break sub-codes.

uint8_t* DoBreak(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx, bool fromLoop) {
    uint32_t sub = w & 0xffff;
    switch (sub) {
    case eBrk_PushRef: {
        uint32_t v = *op;
        RValue r;
        RValue_InitRef(&r, (int32_t)(0x1000000 + (v >> 24)), (int32_t)(v & 0xffffff));
        sp -= 16;
        VM_StoreRV(sp, r);
        return sp;
    }
    case eBrk_IsNullish: {
        RValue v = VM_LoadRV(sp);
        bool n = v.Kind() == VALUE_UNDEFINED || v.Kind() == VALUE_NULL || (v.Kind() == VALUE_PTR && !v.ptr);
        sp -= 4;
        VM_StoreI(sp, n ? 1 : 0);
        return sp;
    }
    case eBrk_RestoreARef:
        g_RefArrayHolder = g_VMVariableHooks.savedArrayHolder;
        g_VMVariableHooks.savedArrayHolder = nullptr;
        return sp;
    case eBrk_SaveARef:
        g_VMVariableHooks.savedArrayHolder = g_RefArrayHolder;
        return sp;
    case eBrk_SetStatic: {
        ZQObjectBase* st = ctx->code ? ctx->code->GetStaticObject() : nullptr;
        if (st) {
            RValue* c = st->FindOrAllocSlot(g_VMStaticMarkerId);
            if (c) {
                RValue_Release(c);
                RValue_InitReal(c, 1.0);
            }
        }
        return sp;
    }
    case eBrk_IsStaticOk: {
        bool ok = false;
        if (ctx->code) {
            ZQObjectBase* st = ctx->code->GetStaticObject();
            RValue* c = st ? st->FindSlot(g_VMStaticMarkerId) : nullptr;
            ok = c && c->Kind() != VALUE_UNSET;
        }
        sp -= 4;
        VM_StoreI(sp, ok ? 1 : 0);
        return sp;
    }
    case eBrk_SetOwner:
        g_ArrayOwner = VM_LoadI(sp);
        return sp + 4;
    case eBrk_PushAC: {
        int32_t index = VM_LoadI(sp);
        sp += 4;
        RValue v = VM_LoadRV(sp);
        RValue* target = &v;
        if (v.Kind() == VALUE_PTR && v.ptr) target = static_cast<RValue*>(v.ptr);
        if (target->Kind() != VALUE_ARRAY) {
            Error_Raise("variable is not an array");
            return sp;
        }
        ScriptArray* a = target->pArray;
        if (a && a->owner == 0) a->owner = g_ArrayOwner;
        if (index < 0) {
            Error_Fatal(ctx, "Variable Index [%d] out of range [%d]", index, a ? a->length : 0);
            return sp;
        }
        RValue* cell = RValue_ArrayCellForWrite(target, index);
        if (!cell) return sp;
        if (cell->Kind() != VALUE_ARRAY) {
            RValue_Release(cell);
            ScriptArray* inner = Array_Create();
            RValue_InitArray(cell, inner);
            if (target->pArray && target->pArray->holder && inner && inner->holder)
                GC_WriteBarrier(reinterpret_cast<ZQObjectBase*>(target->pArray->holder),
                                reinterpret_cast<ZQObjectBase*>(inner->holder));
        }
        g_RefArrayHolder = target->pArray ? reinterpret_cast<ZQObjectBase*>(target->pArray->holder) : nullptr;
        RValue_Release(&v);
        RValue p;
        RValue_InitPtr(&p, cell);
        VM_StoreRV(sp, p);
        return sp;
    }
    case eBrk_PopAF: {
        int32_t index = VM_LoadI(sp);
        sp += 4;
        RValue p = VM_LoadRV(sp);
        sp += 16;
        RValue value = VM_LoadRV(sp);
        sp += 16;
        if (p.Kind() != VALUE_PTR || !p.ptr) {
            RValue_Release(&value);
            Error_Raise("Array setup incorrect");
            return sp;
        }
        {
            GCRootScope root(g_RefArrayHolder);
            ArrayIndexError_Clear();
            RValue_SetIndexed(static_cast<RValue*>(p.ptr), &value, ctx->self, index);
        }
        RValue_Release(&value);
        g_RefArrayHolder = nullptr;
        if (g_ArrayIndexError.set)
            Error_Fatal(ctx, "Variable Index [%d] out of range [%d]", g_ArrayIndexError.index, g_ArrayIndexError.length);
        return sp;
    }
    case eBrk_PushAF: {
        int32_t index = VM_LoadI(sp);
        sp += 4;
        RValue v = VM_LoadRV(sp);
        RValue* src = (v.Kind() == VALUE_PTR && v.ptr) ? static_cast<RValue*>(v.ptr) : &v;
        RValue out;
        RValue_InitUndefined(&out);
        ArrayIndexError_Clear();
        bool ok = RValue_GetIndexed(&out, src, ctx->self, index, false, false);
        if (src == &v) RValue_Release(&v);
        VM_StoreRV(sp, out);
        if (!ok) Error_Fatal(ctx, "Variable Index [%d] out of range [%d]", g_ArrayIndexError.index, g_ArrayIndexError.length);
        return sp;
    }
    case eBrk_ChkIndex: {
        int32_t i = VM_LoadI(sp);
        if (i < 0) Error_Fatal(ctx, "Array index must be positive");
        else if (i >= 32000) Error_Fatal(ctx, "Array index must be < %d", 32000);
        return sp;
    }
    case 0: {
        // Breakpoint: the debugger pauses here when attached.
        if (w == 0xFFFF0000u && g_VMDebugger.breakWord) return g_VMDebugger.breakWord(sp, op, ctx);
        if (g_VMDebugger.isConnected && g_VMDebugger.isConnected() && g_VMDebugger.pauseLoop) g_VMDebugger.pauseLoop();
        (void)fromLoop;
        return sp;
    }
    default:
        Error_Fatal(ctx, "Unhandled break instruction %08x", w);
        return sp;
    }
}

// ---------------------------------------------------------------------------
// Typed fast paths chosen when the code is decoded.

namespace {

uint8_t* DoAddII(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_AddII(sp); }
uint8_t* DoSubII(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_SubII(sp); }
uint8_t* DoAddDD(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_AddDD(sp); }
uint8_t* DoSubDD(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_SubDD(sp); }

// Reals (and, for set, 32-bit integers) take the quick road; everything else
// the full one.
template <int OP, char RT, char LT>
uint8_t* DoArithT(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_Arith<OP, RT, LT>(sp)) return r;
    return OP == 0 ? DoAdd(w, sp, op, ctx) : OP == 1 ? DoSub(w, sp, op, ctx) : OP == 2 ? DoMul(w, sp, op, ctx)
                                                                                  : DoDiv(w, sp, op, ctx);
}

template <char RT, char LT>
uint8_t* DoModT(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_Mod<RT, LT>(sp)) return r;
    return DoMod(w, sp, op, ctx);
}

template <char RT, char LT>
uint8_t* DoSetT(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_Set<RT, LT>(VM_CompareMask(w), sp)) return r;
    return DoSet(w, sp, op, ctx);
}


template <int OP>
uint8_t* DoLogicBB(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_LogicBB<OP>(sp); }
template <int OP>
uint8_t* DoBitsII(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_BitsII<OP>(sp); }
uint8_t* DoNotB(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_NotB(sp); }

// pop.v.i into a local without an index: the integer becomes a real.
uint8_t* DoPopLocalInt(uint32_t, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    int32_t id = (int32_t)(*op & kVarIdMask);
    if (uint8_t* r = VMF_PopLocalIntPlain(VM_KnownLocal(ctx, id), sp)) return r;
    int32_t v = VM_LoadI(sp);
    RValue* c = (ctx->locals || ctx->lazyLocals) ? VM_LocalCell(ctx, id, true) : nullptr;
    if (c) {
        if (!RValue_IsOwningKind(c->kind) && c->Kind() != VALUE_PTR) RValue_InitReal(c, v);
        else {
            RValue nv;
            RValue_InitReal(&nv, v);
            RValue_Assign(c, &nv);
        }
    }
    return sp + 4;
}



// push.v of a struct member through the target on the stack, without an index.
uint8_t* DoPushStackField(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_PushStackField((int32_t)(*op & kVarIdMask), sp)) return r;
    return DoPush(w, sp, op, ctx);
}

// pop.v.v into a struct member through the target on the stack, without an index.
uint8_t* DoPopStackField(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_PopStackField((int32_t)(*op & kVarIdMask), sp)) return r;
    return DoPop(w, sp, op, ctx);
}

// push.v local.a[] with the index on the stack: an element of an array in a local.
uint8_t* DoPushLocalElement(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_PushLocalElement(VM_LocalCell(ctx, (int32_t)(*op & kVarIdMask), false), sp)) return r;
    return DoPush(w, sp, op, ctx);
}

// push.v / pop.v.v of a variable of self, other or global without an index.
uint8_t* DoPushObjVar(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_PushObjVar(VM_VarTarget(ctx, VM_Imm(w)), (int32_t)(*op & kVarIdMask), sp)) return r;
    return DoPush(w, sp, op, ctx);
}
uint8_t* DoPopObjVar(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_PopObjVar(VM_VarTarget(ctx, VM_Imm(w)), (int32_t)(*op & kVarIdMask), sp)) return r;
    return DoPop(w, sp, op, ctx);
}

// conv.v.i of a real: truncation toward zero.
uint8_t* DoConvVarToInt(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_ConvVarToInt(sp)) return r;
    return DoConv(w, sp, op, ctx);
}
uint8_t* DoConvVarToBool(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_ConvVarToBool(sp)) return r;
    return DoConv(w, sp, op, ctx);
}
uint8_t* DoConvVarToDouble(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_ConvVarToDouble(sp)) return r;
    return DoConv(w, sp, op, ctx);
}
uint8_t* DoConvDoubleToVar(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_ConvDoubleToVar(sp); }
uint8_t* DoConvBoolToVar(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_ConvBoolToVar(sp); }

uint8_t* DoPushConst4(uint32_t, uint8_t* sp, const uint32_t* op, VMExec*) {
    sp -= 4;
    std::memcpy(sp, op, 4);
    return sp;
}
uint8_t* DoPushConst8(uint32_t, uint8_t* sp, const uint32_t* op, VMExec*) {
    sp -= 8;
    std::memcpy(sp, op, 8);
    return sp;
}

} // namespace

// The stack form of a data type for the typed fast paths ('v' value, 'i'
// 32-bit integer, 'd' double; 0 for the rest).
static char FormOf(uint32_t t) { return t == eVMT_Var ? 'v' : t == eVMT_Int ? 'i' : t == eVMT_Double ? 'd' : 0; }

VMHandler VM_SelectOpHandler(uint32_t w, const uint32_t* operand) {
    uint32_t op = VM_Op(w), t1 = VM_Type1(w), t2 = VM_Type2(w), mode = (w >> 8) & 0xf;
    uint32_t ob = w >> 24;
    switch (op) {
    case eOp_Push:
        if (ob == eOB_Push && (t1 == eVMT_Int || t1 == eVMT_Float || t1 == eVMT_Bool)) return DoPushConst4;
        if (ob == eOB_Push && (t1 == eVMT_Double || t1 == eVMT_Long)) return DoPushConst8;
        if (ob == eOB_Push && t1 == eVMT_Var && (w & kOperandBit) && VM_Imm(w) == eInst_Local) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000))
                return DoPushLocalVar;
            if ((ref & kVarInstImm) && !(ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000))
                return DoPushLocalElement;
        }
        if (ob == eOB_Push && t1 == eVMT_Var && (w & kOperandBit) &&
            (VM_Imm(w) == eInst_Self || VM_Imm(w) == eInst_Other || VM_Imm(w) == eInst_Global)) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000) &&
                (ref & kVarIdMask) >= 10000)
                return DoPushObjVar;
        }
        if (ob == eOB_Push && t1 == eVMT_Var && (w & kOperandBit) && VM_Imm(w) == eInst_StackTarget) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000))
                return DoPushStackField;
        }
        if (ob == eOB_Push && t1 == eVMT_Var && (w & kOperandBit) && VM_Imm(w) == eInst_Arg) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000)) {
                int32_t n = g_VMVariableHooks.argumentNumber ? -1 : ArgumentNumberCached((int32_t)(ref & kVarIdMask));
                if (n >= 0 && n < 8) return kPushArgN[n];
                return DoPushArgVar;
            }
        }
        return nullptr;
    case eOp_Pop:
        if (ob == eOB_Pop && t1 == eVMT_Var && t2 == eVMT_Var && VM_Imm(w) == eInst_StackTarget) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000))
                return DoPopStackField;
        }
        if (ob == eOB_Pop && t1 == eVMT_Var && t2 == eVMT_Var &&
            (VM_Imm(w) == eInst_Self || VM_Imm(w) == eInst_Other || VM_Imm(w) == eInst_Global)) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000) &&
                (ref & kVarIdMask) >= 10000)
                return DoPopObjVar;
        }
        if (ob == eOB_Pop && t1 == eVMT_Var && t2 == eVMT_Int && VM_Imm(w) == eInst_Local) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000))
                return DoPopLocalInt;
        }
        return nullptr;
    case eOp_Conv:
        if (t1 == eVMT_Var && t2 == eVMT_Int && (mode & 3) == 0) return DoConvVarToInt;
        if (t1 == eVMT_Var && t2 == eVMT_Bool && (mode & 3) == 0) return DoConvVarToBool;
        if (t1 == eVMT_Var && t2 == eVMT_Double && (mode & 3) == 0) return DoConvVarToDouble;
        if (t1 == eVMT_Double && t2 == eVMT_Var && (mode & 3) == 0) return DoConvDoubleToVar;
        if (t1 == eVMT_Bool && t2 == eVMT_Var && (mode & 3) == 0) return DoConvBoolToVar;
        return nullptr;
    case eOp_Add:
    case eOp_Sub:
    case eOp_Mul:
    case eOp_Div: {
        // Modes that take the script conversions stay with the handlers.
        if (op == eOp_Add ? mode != 0 : mode == 1) return nullptr;
        if (op == eOp_Add && t1 == eVMT_Int && t2 == eVMT_Int) return DoAddII;
        if (op == eOp_Add && t1 == eVMT_Double && t2 == eVMT_Double) return DoAddDD;
        if (op == eOp_Sub && t1 == eVMT_Int && t2 == eVMT_Int) return DoSubII;
        if (op == eOp_Sub && t1 == eVMT_Double && t2 == eVMT_Double) return DoSubDD;
        char rt = FormOf(t1), lt = FormOf(t2);
        int k = op == eOp_Add ? 0 : op == eOp_Sub ? 1 : op == eOp_Mul ? 2 : 3;
#define KN_PICK(name, OP, RT, LT) \
        if (k == OP && rt == RT && lt == LT) return DoArithT<OP, RT, LT>;
        KN_FAST_ARITH(KN_PICK)
#undef KN_PICK
        return nullptr;
    }
    case eOp_Mod: {
        if (mode == 1) return nullptr;
        char rt = FormOf(t1), lt = FormOf(t2);
#define KN_PICK(name, RT, LT) \
        if (rt == RT && lt == LT) return DoModT<RT, LT>;
        KN_FAST_MOD(KN_PICK)
#undef KN_PICK
        return nullptr;
    }
    case eOp_And:
    case eOp_Or:
    case eOp_Xor: {
        if (mode) return nullptr;
        int k = op == eOp_And ? 0 : op == eOp_Or ? 1 : 2;
        if (t1 == eVMT_Bool && t2 == eVMT_Bool) return k == 0 ? DoLogicBB<0> : k == 1 ? DoLogicBB<1> : DoLogicBB<2>;
        if (t1 == eVMT_Int && t2 == eVMT_Int) return k == 0 ? DoBitsII<0> : k == 1 ? DoBitsII<1> : DoBitsII<2>;
        return nullptr;
    }
    case eOp_Not:
        if (mode == 0 && t1 == eVMT_Bool) return DoNotB;
        return nullptr;
    case eOp_Set: {
        int kind = (int)((w >> 8) & 0xf);
        if (kind < 1 || kind > 6) return nullptr;
        char rt = FormOf(t1), lt = FormOf(t2);
#define KN_PICK(name, RT, LT) \
        if (rt == RT && lt == LT) return DoSetT<RT, LT>;
        KN_FAST_SET(KN_PICK)
#undef KN_PICK
        return nullptr;
    }
    default: return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The run loop's inline form of a decoded handler (see VMFastOp).

uint8_t VM_OpsFastOp(VMHandler h, uint32_t w, const uint32_t* operand, int64_t* aux) {
    uint32_t t1 = VM_Type1(w);
    if (h == DoPushI) return eFop_PushI;
    if (h == DoPushConst4) {
        uint32_t v;
        std::memcpy(&v, operand, 4);
        *aux = (int64_t)v;
        return eFop_PushC4;
    }
    if (h == DoPushConst8) {
        std::memcpy(aux, operand, 8);
        return eFop_PushC8;
    }
    if (h == DoAddII) return eFop_AddII;
    if (h == DoSubII) return eFop_SubII;
    if (h == DoAddDD) return eFop_AddDD;
    if (h == DoSubDD) return eFop_SubDD;
#define KN_MAP(name, OP, RT, LT) \
    if (h == DoArithT<OP, RT, LT>) return eFop_##name;
    KN_FAST_ARITH(KN_MAP)
#undef KN_MAP
    if (h == DoLogicBB<0>) return eFop_AndBB;
    if (h == DoLogicBB<1>) return eFop_OrBB;
    if (h == DoLogicBB<2>) return eFop_XorBB;
    if (h == DoBitsII<0>) return eFop_AndII;
    if (h == DoBitsII<1>) return eFop_OrII;
    if (h == DoBitsII<2>) return eFop_XorII;
    if (h == DoNotB) return eFop_NotB;
#define KN_MAP(name, RT, LT)          \
    if (h == DoSetT<RT, LT>) {        \
        *aux = VM_CompareMask(w);     \
        return eFop_##name;           \
    }
    KN_FAST_SET(KN_MAP)
#undef KN_MAP
#define KN_MAP(name, RT, LT) \
    if (h == DoModT<RT, LT>) return eFop_##name;
    KN_FAST_MOD(KN_MAP)
#undef KN_MAP
    if (h == DoConvIntToVar) return eFop_ConvIV;
    if (h == DoConvVarToInt) return eFop_ConvVI;
    if (h == DoConvVarToBool) return eFop_ConvVB;
    if (h == DoConvVarToDouble) return eFop_ConvVD;
    if (h == DoConvDoubleToVar) return eFop_ConvDV;
    if (h == DoConvBoolToVar) return eFop_ConvBV;
    if (h == DoDup && !(w & 0xffff)) {
        // One item without references: a plain copy.
        if (t1 == eVMT_Float || t1 == eVMT_Int || t1 == eVMT_Bool) return eFop_Dup4;
        if (t1 == eVMT_Double || t1 == eVMT_Long) return eFop_Dup8;
        return eFop_Handler;
    }
    if (h == DoPopNull && (w >> 24) != 0xff) {
        if (t1 == eVMT_Float || t1 == eVMT_Int || t1 == eVMT_Bool) return eFop_PopZ4;
        if (t1 == eVMT_Double || t1 == eVMT_Long) return eFop_PopZ8;
        if (t1 == eVMT_Var) return eFop_PopZV;
        return eFop_Handler;
    }
    if (h == DoPushLocalVar) {
        *aux = (int64_t)(*operand & kVarIdMask);
        return eFop_PushLocal;
    }
    if (h == DoPopLocal) {
        *aux = (int64_t)(*operand & kVarIdMask);
        return (*operand & kVarNoIndex) ? eFop_PopLocal : eFop_PopLocalElement;
    }
    if (h == DoPopLocalInt) {
        *aux = (int64_t)(*operand & kVarIdMask);
        return eFop_PopLocalInt;
    }
    if (h == DoPushLocal || h == DoPushGlobal) {
        *aux = (int64_t)(*operand & kVarIdMask);
        return h == DoPushLocal ? eFop_PushLoc : eFop_PushGlb;
    }
    if (h == DoPushObjVar || h == DoPopObjVar) {
        *aux = (int64_t)(*operand & kVarIdMask) | (int64_t)((uint64_t)(uint32_t)VM_Imm(w) << 32);
        return h == DoPushObjVar ? eFop_PushObjVar : eFop_PopObjVar;
    }
    if (h == DoPushStackField || h == DoPopStackField || h == DoPushLocalElement) {
        *aux = (int64_t)(*operand & kVarIdMask);
        return h == DoPushStackField ? eFop_PushStackField
             : h == DoPopStackField  ? eFop_PopStackField
                                     : eFop_PushLocalElement;
    }
    for (int n = 0; n < 8; n++) {
        if (h == kPushArgN[n]) {
            *aux = n;
            return eFop_PushArg;
        }
    }
    return eFop_Handler;
}
