// Instruction handlers other than calls, returns, branches, environments
// and the arithmetic family: variable pushes and pops, dup, the break
// sub-codes, the typed fast paths the decoder picks, and the run loop's
// inline form of a decoded handler.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vm/JS_Object.h"
#include "core/Prefault.h"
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
#include "vm/VM_ExecParts.h"
#include "vm/VM_Profile.h"
#include "vm/VM_Try.h"
#include "vm/VM_Vars.h"
#include "vm/Variable_Access.h"
#include "vm/Variable_Global.h"

// Runs the value-moving instructions of the virtual machine. Handlers take the instruction word,
// the stack pointer, the operand words and the running context, and return the new stack pointer.
// Variable instructions go through DecodeRef, which pops index, instance and target, then ReadVar
// or WriteVar, which find the cell and report failure to DoPush or DoPop. VM_SelectOpHandler picks
// a typed shortcut at decode time, and VM_OpsFastOp turns that handler into the run loop's inline
// code. Shortcuts that can refuse must do so before changing the stack, because the general
// handler then starts again from the same pointer.
double g_CompareEpsilon = 0.00001;
// Starts out zeroed, and the function hooks in it are tested for null before they are called here.
// Without argumentNumber the argument number is parsed from the variable's name, and without
// getBuiltin or setBuiltin a builtin access fails and is reported by the push or pop.
KN_STARTUP_WRITTEN VMVariableHooks g_VMVariableHooks = {};
VMStructBuiltinIds g_VMStructBuiltinIds = {};

// Shared by the plain argument and argument-scope branches of WriteVar. Both return true after
// calling it, so DoPop does not report the same write a second time.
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
        // Static so that the returned pointer outlives the call. The next unnamed code overwrites
        // the text, so a result has to be used before InstName is called again.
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
    // Answers -2 for a name that is no argument variable, -1 for bare "argument", otherwise the
    // number. "argument12" gives 12, while "argument_count" gives -2 because strtol stops at the
    // underscore.
    const char* n = Variable_GetName(0, id);
    if (std::strncmp(n, "argument", 8) != 0) return -2;
    if (n[8] == 0) return -1;  // "argument": the index selects
    char* end;
    long v = std::strtol(n + 8, &end, 10);
    // The upper bound keeps the cast to 32 bits exact, and it also rejects the saturated value
    // strtol returns for a number that is too long.
    return (*end || v < 0 || v > 0x7fff0000) ? -2 : (int32_t)v;
}

// Names never change once given, so the number an id stands for is worked
// out once (INT32_MIN: not yet).
int32_t* s_argNumbers = nullptr;
// Count of entries in s_argNumbers. It is updated together with the pointer, so an id below it can
// be used as a subscript at once.
size_t s_argNumbersSize = 0;

// Fills the cache entry for one id, growing the table first when the id lies past its end. Growth
// leaves 1024 entries of headroom: id 100000 on an empty table allocates 101024 entries, so the
// ids that follow need no reallocation.
int32_t ArgumentNumberSlow(int32_t id) {
    if (id < 0) return -2;
    size_t i = (size_t)id;
    if (i >= s_argNumbersSize) {
        size_t n = i + 1024;
        auto* a = static_cast<int32_t*>(KN_REALLOC(s_argNumbers, n * sizeof(int32_t)));
        // A failed KN_REALLOC leaves the old table and its size in force. The answer is then
        // parsed from the name and not remembered.
        if (!a) return ArgumentNumberByName(id);
        // New entries must hold the "not yet" mark, since ArgumentNumberCached would take leftover
        // bytes for a real argument number.
        for (size_t k = s_argNumbersSize; k < n; k++) a[k] = INT32_MIN;
        s_argNumbers = a;
        s_argNumbersSize = n;
    }
    s_argNumbers[i] = ArgumentNumberByName(id);
    return s_argNumbers[i];
}

// The unsigned cast turns a negative id into a huge one, so it misses the table and
// ArgumentNumberSlow answers -2 for it.
inline int32_t ArgumentNumberCached(int32_t id) {
    if ((uint32_t)id < s_argNumbersSize && s_argNumbers[id] != INT32_MIN) return s_argNumbers[id];
    return ArgumentNumberSlow(id);
}

// Turns a variable id and its index into a position in the argument array, or a negative number
// when there is none. "argument" with index 2 gives 2, and without an index gives -1. "argument3"
// gives 3 whatever the index, which ReadVar and WriteVar then apply to the value inside that
// argument. An installed hook replaces this whole rule.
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
    // The static object is made on demand when create is set, as WriteVar asks. A read passes
    // false and gets null if none exists yet, which ReadVar treats as an unset variable and not as
    // a missing instance.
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
    // Accepts a null object so that ArgScopeCell can follow its chain of links without a test at
    // each step; a break anywhere ends in one null result.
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
    // Example: id 0x0203 names argument 3, two scopes out.
    const int32_t n = id & 0xff, depth = (id >> 8) & 0xff;
    *missing = false;
    if (holder) *holder = nullptr;
    if (depth == 0) return n < ctx->argc ? ctx->args + n : nullptr;
    // This start is already one scope out, so the loop below takes depth - 1 further steps. When
    // the call has no locals object, lazyScope serves as the start, provided ctx->depth is 0.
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
    // The caller needs the store for its write barrier. It stays null for scope 0, where the
    // argument sits in the call's own array and not inside a collected object.
    if (holder) *holder = store;
    return SlotOrMember(store, n);
}

// Reads a variable into out (unset when it does not exist). Answers false on
// a failed read (no instance, index out of range).
struct ReadFail {
    // Tells ReportReadFailure which message fits. With both flags clear a failed read gets the
    // general one. For badIndex the offending index and length are taken from g_ArrayIndexError,
    // so nothing may overwrite that record before the report.
    bool noInstance = false;
    bool badIndex = false;
};

// `owner` is the object the cell was found through: an accessor it holds
// (or inherits) acts on that object, not on the running instance.
bool ReadFromCell(RValue* out, RValue* cell, VMExec* ctx, int32_t index, ReadFail* fail, ZQObjectBase* owner = nullptr) {
    // A missing cell counts as a successful read that leaves out unset. That lets DoPush tell "not
    // set before reading" apart from a bad index or a missing instance.
    if (!cell) return true;
    CInstance* self = owner && RValue_IsPropertyAccessor(cell) ? VM_AsInstance(owner) : ctx->self;
    if (index == ARRAY_INDEX_WHOLE) {
        // With copy-on-write on, an array that has no owner yet is stamped with the current one
        // before a second reference to it is handed out.
        if (cell->Kind() == VALUE_ARRAY && cell->pArray && cell->pArray->owner == 0 && g_CopyOnWrite)
            cell->pArray->owner = g_ArrayOwner;
        // A plain copy would hand the accessor object itself to the script. Reading through
        // RValue_GetIndexed lets the accessor supply the value, with self chosen above.
        if (cell->Kind() == VALUE_OBJECT && RValue_IsPropertyAccessor(cell)) {
            RValue_GetIndexed(out, cell, self, index, false, false);
            return true;
        }
        RValue_Copy(out, cell);
        return true;
    }
    if (cell->Kind() == VALUE_UNSET) return true;
    // Cleared first so that a later report shows the index and length of this read and not of an
    // earlier one.
    ArrayIndexError_Clear();
    bool ok = RValue_GetIndexed(out, cell, self, index, false, false);
    if (!ok) fail->badIndex = true;
    return ok;
}

// Resolves a variable in two stages. Codes with storage of their own (locals, arguments, stack
// targets) are answered inside the switch. The others leave it with inst narrowed to a code that
// names an object, and share the builtin and member lookup below. out starts unset and may come
// back unset even when the answer is true.
bool ReadVar(RValue* out, VMExec* ctx, int inst, int32_t id, int32_t index, ReadFail* fail, const RValue* target,
             const RValue* key) {
    RValue_InitUnset(out);
    switch (inst) {
    case eInst_Local:
        return ReadFromCell(out, VM_LocalCell(ctx, id, false), ctx, index, fail);
    case eInst_LocalFirst:
        // Smaller ids skip the local lookup and go to self. An id in range whose local is absent
        // or unset also falls through to self.
        if (id >= 100000) {
            RValue* c = VM_LocalCell(ctx, id, false);
            if (c && c->Kind() != VALUE_UNSET) return ReadFromCell(out, c, ctx, index, fail);
        }
        inst = eInst_Self;
        break;
    case eInst_Arg: {
        int32_t n = ArgumentNumber(id, index);
        // Covers both a name that is no argument and bare "argument" without an index. The false
        // answer makes DoPush report the failure and push undefined.
        if (n < 0) return false;
        if (n >= ctx->argc) {
            // Not passed: undefined, as optional arguments expect.
            RValue_InitUndefined(out);
            return true;
        }
        // Borrowed bits: v takes no reference and must not be released. Either the element read or
        // RValue_Copy gives out a value of its own.
        RValue v;
        std::memcpy(&v, reinterpret_cast<uint8_t*>(ctx->args) + 16 * n, 16);
        // The last test separates argumentN[i] from argument[i]. In the second form the index has
        // already selected the argument, so applying it again would read an element inside that
        // argument.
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
        // An object or pointer target names its object directly. Any other kind apart from
        // undefined and unset is taken as an instance number further down, so the real 12.9 looks
        // up instance 12.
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
            // Answers true because the throw already reports the problem. DoPush tests
            // g_VMResume.pending before it looks at out.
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
        // Ids under 10000 are builtin variables, served by the hook and not stored as members of
        // the object.
        if (id < 10000 && g_VMVariableHooks.getBuiltin)
            return g_VMVariableHooks.getBuiltin(VM_AsInstance(obj), id, index, out);
        // Passing obj as the owner makes an accessor found on a prototype act on the object the
        // script named.
        return ReadFromCell(out, FindVarCell(obj, id), ctx, index, fail, obj);
    }
    case eInst_StackKeyed: {
        uint32_t k = target->Kind();
        // An array target turns the key into an element number, cutting a real key such as 2.7 to
        // 2. An object target turns the key into a string and uses it as a member name.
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
                // The nearest object that has the member wins, so an own member hides one of the
                // same name on a prototype. If none has it, out stays unset and DoPush reports
                // that.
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
        // The builtin code is settled by the id: one marked as global goes to the global object,
        // one from 10000 up is a member of self, and a lower one is a builtin variable of self.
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
        // Stops before the hook is called with no instance, so the script gets the "unable to find
        // any instance" message.
        if (!who && inst != eInst_Global) {
            fail->noInstance = true;
            return false;
        }
        return g_VMVariableHooks.getBuiltin(who, id, index, out);
    }
    ZQObjectBase* obj = TargetObject(ctx, inst, false);
    if (!obj) {
        // No static object yet means no static variable has been stored, so this is an unset
        // variable and not a missing instance.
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
    // Codes with storage of their own write and return inside the switch. The others set obj and
    // continue to the shared member write at the end. The answer is true when the write was done,
    // when it was deliberately dropped, and when an error was already raised; false asks DoPop to
    // report.
    ZQObjectBase* obj = nullptr;
    switch (inst) {
    case eInst_Local: {
        RValue* c = VM_LocalCell(ctx, id, true);
        if (!c) return false;
        // Keeps the locals object rooted while RValue_SetIndexed runs, since that can allocate.
        GCRootScope root(ctx->locals);
        RValue_SetIndexed(c, value, ctx->self, index);
        // This branch does not clear the flag itself. It relies on DoPop, which zeroes
        // g_ArrayIndexError.set before calling WriteVar.
        return !g_ArrayIndexError.set;
    }
    case eInst_LocalFirst:
        // Unlike the read of the same code, this write does not look for a local: it goes to the
        // global object if the id is marked as global, and to self otherwise.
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
        // The order matters for a self-assignment such as argument0 = argument0: the new reference
        // is taken and stored before the old one is dropped, so the shared content cannot be freed
        // in between.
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
        // Same load, change and store as for argumentN[i], with the whole value replaced when no
        // index is given.
        RValue cell = VM_LoadRV(reinterpret_cast<uint8_t*>(c));
        ArrayIndexError_Clear();
        RValue_SetIndexed(&cell, value, ctx->self, index);
        VM_StoreRV(reinterpret_cast<uint8_t*>(c), cell);
        // The enclosing scope's element store is a collected object, so the collector has to learn
        // of a new edge from it to an object, or to the holder of an array. Without a holder the
        // argument lies in the call's own array and no barrier is made.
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
            // With bad references allowed the write is dropped without a message, matching the
            // undefined that ReadVar returns for the same target.
            if (g_VMVariableHooks.allowBadReferences) return true;
            char msg[512];
            std::snprintf(msg, sizeof msg, "Variable %s.%s(%d, %d) cannot be resolved.", "<unknown>",
                          Variable_GetName(0, id), id, index);
            JS_ThrowReferenceError(msg);
            return true;
        } else {
            int32_t t = k == VALUE_INT32 ? target->v32 : k == VALUE_INT64 ? (int32_t)target->v64
                        : k == VALUE_REF ? RValue_RefIndex(target) : (int32_t)target->val;
            // An unknown instance leaves obj null. The test after the switch then answers false,
            // and DoPop raises the error.
            obj = g_VMInstanceServices.find ? VM_AsObject(g_VMInstanceServices.find(t)) : nullptr;
        }
        break;
    }
    case eInst_StackKeyed: {
        uint32_t k = target->Kind();
        if (k == VALUE_ARRAY) {
            int32_t i = key->Kind() == VALUE_INT32 ? key->v32 : key->Kind() == VALUE_INT64 ? (int32_t)key->v64 : (int32_t)key->val;
            ArrayIndexError_Clear();
            // target is const here, so a bit copy is handed over. It holds no reference of its own
            // and is not released.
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
            // The object is popped off the stack by now, so it is rooted across the calls that may
            // allocate a member or its value.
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
        // Ids that are neither marked global nor in the builtin range are ordinary members of
        // self.
        if (inst == eInst_Builtin) inst = eInst_Self;
        // create is true here, so the first write to a static variable brings the static object
        // into being.
        obj = TargetObject(ctx, inst, true);
        break;
    }
    if (!obj) return false;
    // Same split as in ReadVar: below 10000 is the builtin hook's business, except in the global
    // object, which stores its variables as members whatever their id.
    if (id >= 0 && id < 10000 && inst != eInst_Global) {
        if (!g_VMVariableHooks.setBuiltin) return false;
        return g_VMVariableHooks.setBuiltin(VM_AsInstance(obj), id, index, value);
    }
    // The lookup order is own slot array, own member, inherited accessor, then a new own slot. An
    // ordinary value on a prototype is therefore not changed: the object gets a member of its own
    // that hides it.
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
    // A setter has to run on the object being written; for a plain cell the running instance is
    // passed as in the other branches.
    RValue_SetIndexed(c, value, RValue_IsPropertyAccessor(c) ? VM_AsInstance(obj) : ctx->self, index);
    return !g_ArrayIndexError.set;
}

// One decoded variable reference. target and key hold values taken off the stack, so this struct
// owns their references until ReleaseRefValues drops them, while id, index and inst stay usable
// afterwards. target and key are unset unless inst is one of the two stack codes.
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
    // Without an operand there is no id and no index; the instance code comes from the instruction
    // itself and nothing is popped.
    if (!hasOperand) {
        r->id = -1;
        r->index = ARRAY_INDEX_WHOLE;
        r->inst = VM_Imm(w);
        return sp;
    }
    uint32_t ref = *op;
    r->id = (int32_t)(ref & kVarIdMask);
    // A multi-dimensional reference has an index on the stack even when the no-index bit is set.
    bool indexed = !(ref & kVarNoIndex) || (ref & kVarMultiDim);
    r->index = ARRAY_INDEX_WHOLE;
    if (indexed) {
        // The pop order is fixed by the layout the code leaves on the stack: index on top, then
        // instance, then the target. Reading them in another order would take the bytes of one for
        // another.
        r->index = VM_LoadI(sp);
        sp += 4;
    }
    if (ref & kVarInstImm) {
        r->inst = VM_Imm(w);
    } else {
        r->inst = VM_LoadI(sp);
        sp += 4;
    }
    // Added before the stack codes are compared, so the adjusted value decides whether a target is
    // popped. An instance code of 5 becomes 100005.
    if (ref & kVarAdd100000) r->inst += 100000;
    if (r->inst == eInst_StackTarget) {
        r->target = VM_LoadRV(sp);
        sp += 16;
    } else if (r->inst == eInst_StackKeyed) {
        // The key lies above its target. A keyed reference with no index and the instance in the
        // instruction pops 32 bytes: 16 for the key, then 16 for the target.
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

// Reads just inst, id and index from the reference, so DoPush may call it after the target and key
// have been released. A bad index is reported ahead of a missing instance.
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
        // Shows the running instance's own id in place of the code for self, when the host can
        // supply it.
        if (shown == eInst_Self && g_VMInstanceServices.id && ctx->self) shown = g_VMInstanceServices.id(ctx->self);
        Error_Fatal(ctx, "Push :: Execution Error - Variable Get %d.%s(%d, %d)", shown, name, r.id, r.index);
    }
}

} // namespace

uint8_t* VM_StackToRValue(RValue* out, uint32_t type, uint8_t* sp) { return StackToRValue(out, type, sp); }

namespace {

// Turns a popped operand of the given type into a script value (string
// pointer taken over). Answers false for a type that carries no value.
bool TypedToValue(RValue* out, uint32_t type, uint8_t** psp, bool int64Kind) {
    // Moves *psp past the operand on success and leaves it alone on failure. DoPop relies on that
    // for the undefined type, which takes no bytes from the stack.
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
        // DoPop passes false when the instruction's first type is int, which turns a 64-bit
        // integer into a real, and true when it is var, which keeps it whole. A real loses
        // exactness beyond 2^53.
        if (int64Kind) RValue_InitInt64(out, VM_LoadL(sp));
        else RValue_InitReal(out, (double)VM_LoadL(sp));
        *psp = sp + 8;
        return true;
    case eVMT_Bool: RValue_InitBool(out, VM_LoadI(sp) != 0); *psp = sp + 4; return true;
    // The stack's reference moves into out without being counted again, so the caller must release
    // the value once and must not touch the old stack bytes.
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

} // namespace

// ---------------------------------------------------------------------------
// Pushes.

uint8_t* DoPushI(uint32_t w, uint8_t* sp, const uint32_t*, VMExec*) {
    // The stack grows toward lower addresses, so a push lowers sp first and then stores.
    sp -= 4;
    VM_StoreI(sp, VM_Imm(w));
    return sp;
}

// Constants are copied straight from the operand. A variable is decoded, read into a value of its
// own and then pushed as 16 bytes. After a failed read undefined is pushed, so the code that
// follows finds the stack depth it expects if the error call returns.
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
        // This form carries its value in the instruction word and takes 4 bytes on the stack, like
        // an int.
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
            // Still fills the 8 bytes a string takes. The double 0.0 has all bits clear, so the
            // slot reads back as a null string pointer.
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
    // Released after the read, because the cell just read may live in the target and out has a
    // value of its own by now.
    ReleaseRefValues(&r);
    // An exception is on its way, so nothing is pushed. sp already stands past the index and
    // target.
    if (g_VMResume.pending) {
        RValue_Release(&out);
        return sp;
    }
    if (!ok) {
        RValue_Release(&out);
        // Error_Fatal may return control to the script, so out is made undefined after the report
        // and execution goes on with a full 16-byte value on the stack.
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
    // Null from VMF_PushLocal means it refused and sp is still good. That convention holds for the
    // other VMF_ calls whose result is tested in this way.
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
    // The hook may map arguments differently, and a negative number means the name alone does not
    // fix the argument. Both cases need DoPush, which is called before sp has been moved.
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
    // A kind that owns something needs a counted copy, or the argument and the stack would share
    // one reference and release it twice. For other kinds the 16 bytes are the whole value.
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
// Entry N must push argument N: VM_SelectOpHandler subscripts this table with the argument number,
// and VM_OpsFastOp searches it to get the number back. Both use the size 8 as a literal.
const VMHandler kPushArgN[8] = {DoPushArgN<0>, DoPushArgN<1>, DoPushArgN<2>, DoPushArgN<3>,
                                DoPushArgN<4>, DoPushArgN<5>, DoPushArgN<6>, DoPushArgN<7>};
} // namespace

uint8_t* DoPushLocal(uint32_t, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    int32_t id = (int32_t)(*op & kVarIdMask);
    RValue* c = VM_LocalCell(ctx, id, false);
    // The slow part below runs for a missing or unset cell and for a value the quick copy does not
    // take.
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

// Looks through the global object and its prototypes. A cell that is unset gets a second chance by
// name before the error is raised, so a script can fetch a builtin function as a value.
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

// Reads a builtin variable that belongs to no instance, hence the null instance handed to the
// hook. Without a builtinCount hook rows is 0, so ids from 0 up take the error path and undefined
// is pushed.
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
    // The first type tells how the operands lie on the stack, the second what kind of value is
    // stored. Once value and reference are popped, WriteVar does the store and this handler keeps
    // the job of releasing the popped values and reporting failure.
    uint32_t t1 = VM_Type1(w), t2 = VM_Type2(w);
    if (t1 == eVMT_Error) {
        // Swap form: move a value of the second type's size below the next bytes.
        int32_t n = g_VMStackSize[t2];
        int32_t below = (int8_t)(w & 0xff) * 4;
        int32_t moveBy = (int8_t)((w >> 8) & 0xff) * 4;
        if (n > 0 && below > 0) {
            uint8_t tmp[16];
            std::memcpy(tmp, sp, (size_t)n);
            // Source and destination overlap when below is larger than n, so memcpy would not do
            // here.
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
    // With int as the first type the value lies above the reference parts and must come off first.
    // With var it lies beneath them and can be reached only after DecodeRef.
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
            // The undefined type has no bytes on the stack, so the failed conversion is expected
            // and undefined is stored. For other types the reference values are released before
            // the error.
            if (t2 != eVMT_Undefined) {
                ReleaseRefValues(&r);
                Error_Fatal(ctx, "Pop :: Execution Engine");
                return sp;
            }
            RValue_InitUndefined(&value);
        }
    }
    if (deleteMode) {
        // Leaves the local in place and pushes an int: 1 when locals exist and this one is absent,
        // unset or undefined, and 0 otherwise.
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
    // Must come before the write: WriteVar's local branch and the choice of message below both
    // read this flag, and an old value would turn a good write into a failure.
    g_ArrayIndexError.set = 0;
    bool ok = WriteVar(ctx, r.inst, r.id, r.index, &value, &r.target, &r.key);
    // The popped reference is dropped whether or not the write worked.
    RValue_Release(&value);
    ReleaseRefValues(&r);
    // When an exception is pending it already carries the error, so no second one is raised.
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

// Tries the quick stores first, then moves the popped value into the cell where that is possible,
// and makes a full assignment otherwise. The moves return early because the cell has taken over
// the stack's reference; the other ways out release it.
uint8_t* DoPopLocal(uint32_t, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    uint32_t ref = *op;
    if (ref & kVarNoIndex) {
        RValue* const known = VM_KnownLocal(ctx, (int32_t)(ref & kVarIdMask));
        if (uint8_t* r = VMF_PopLocalPlain(known, sp)) return r;
        if (uint8_t* r = VMF_PopLocalObject(ctx, known, sp)) return r;
    } else {
        if (uint8_t* r = VMF_PopLocalElement(VM_KnownLocal(ctx, (int32_t)(ref & kVarIdMask)), sp)) return r;
    }
    int32_t index = ARRAY_INDEX_WHOLE;
    if (!(ref & kVarNoIndex)) {
        // The index sits above the value on the stack, so it is taken off first.
        index = VM_LoadI(sp);
        sp += 4;
    }
    RValue v = VM_LoadRV(sp);
    sp += 16;
    int32_t id = (int32_t)(ref & kVarIdMask);
    // When the call has no locals at all, the value is popped and released and nothing is stored.
    if (ctx->locals || ctx->lazyLocals) {
        RValue* c = VM_LocalCell(ctx, id, true);
        if (c) {
            uint32_t vk = v.Kind();
            // The cell holds nothing that needs releasing and the new value is neither array nor
            // object, so the bits can move in with the stack's reference. Releasing v after this
            // would take that reference away from the cell.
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
            // The general assignment takes a reference of its own, so v is still released at the
            // end.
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
    // A top byte of 0xff marks a break word, which shares this entry.
    if ((w >> 24) == 0xff) return DoBreak(w, sp, op, ctx, true);
    switch (VM_Type1(w)) {
    case eVMT_Double: case eVMT_Long: return sp + 8;
    case eVMT_Float: case eVMT_Int: case eVMT_Bool: return sp + 4;
    case eVMT_Var: {
        RValue v = VM_LoadRV(sp);
        // The kind is read before the release, because v is not to be looked at afterwards. The 16
        // bytes are popped even when the value turns out to be unset.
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

// Bit 15 of the low half selects between copying and swapping. Copying repeats the top n items,
// where the field holds n - 1: a field of 1 with type var copies 32 bytes.
uint8_t* DoDup(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    uint32_t t = VM_Type1(w);
    uint32_t imm = w & 0xffff;
    if (!(imm & 0x8000)) {
        int32_t n = (int32_t)(imm & 0x7fff) + 1;
        int32_t unit = t == eVMT_Var ? 16 : (t == eVMT_Double || t == eVMT_Long || t == eVMT_String) ? 8 : 4;
        // Relies on the value types up to string having the lowest numbers. Higher ones have no
        // stack form here and leave the stack as it is.
        if (t > eVMT_String) return sp;
        int32_t bytes = n * unit;
        // Growing may give back a different sp, so dst has to be worked out after this.
        if (sp - bytes < ctx->stackLow) sp = VM_GrowStack(sp, ctx, bytes);
        uint8_t* dst = sp - bytes;
        // The raw copy fixes the order and the size. The loops below then replace the duplicated
        // references with ones of their own, since otherwise two stack items would release one
        // reference.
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
                // Makes a new string from the text, so the two stack items do not share one string
                // object. A null pointer stays null.
                VM_StoreP(dst + 8 * i, s ? NewString(s->Text(), (size_t)s->Length()) : nullptr);
            }
        }
        return dst;
    }
    // Swap mode.
    int32_t unit;
    // The unit scales both counts below, so a swap works on items of one size.
    if (t == eVMT_Int) unit = 4;
    else if (t == eVMT_Var) unit = 16;
    else {
        if (t <= eVMT_String) Error_Fatal(ctx, "Argument type %d currently unhandled by DoDup swap mode", (int)t);
        return sp;
    }
    // Bits 0 to 10 count the items on top and bits 11 to 14 the items beneath them. The low half
    // 0x8801 with type int has 1 and 1, so the two topmost integers change places.
    int32_t top = (int32_t)(imm & 0x7ff) * unit;
    int32_t next = (int32_t)((imm >> 11) & 0xf) * unit;
    if (top <= 0 || next <= 0) return sp;
    // The count on top is at most 2047 items of 16 bytes, 32752 in all, so it fits this buffer.
    uint8_t tmp[2048 * 16];
    if (top > (int32_t)sizeof tmp) return sp;
    std::memcpy(tmp, sp, (size_t)top);
    // The items change places without any change in their references, so nothing is copied or
    // released. The ranges may overlap, hence memmove.
    std::memmove(sp, sp + top, (size_t)next);
    std::memcpy(sp + next, tmp, (size_t)top);
    return sp;
}

// ---------------------------------------------------------------------------
// break sub-codes.

uint8_t* DoBreak(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx, bool fromLoop) {
    // The low half of the word picks the sub-operation. Several of them work as a chain on nested
    // arrays: eBrk_PushAC steps into an element, and eBrk_PushAF or eBrk_PopAF then reads or
    // writes through the pointer it left on the stack.
    uint32_t sub = w & 0xffff;
    switch (sub) {
    case eBrk_PushRef: {
        // Splits the operand into its top byte and its low 24 bits. 0x05000012 gives the pair
        // 0x1000005 and 18.
        uint32_t v = *op;
        RValue r;
        RValue_InitRef(&r, (int32_t)(0x1000000 + (v >> 24)), (int32_t)(v & 0xffffff));
        sp -= 16;
        VM_StoreRV(sp, r);
        return sp;
    }
    case eBrk_IsNullish: {
        // Looks at the value without popping it, so afterwards the 4-byte answer lies above the
        // untouched 16 bytes.
        RValue v = VM_LoadRV(sp);
        bool n = v.Kind() == VALUE_UNDEFINED || v.Kind() == VALUE_NULL || (v.Kind() == VALUE_PTR && !v.ptr);
        sp -= 4;
        VM_StoreI(sp, n ? 1 : 0);
        return sp;
    }
    case eBrk_RestoreARef:
        // There is one place to save to: a second save before the restore overwrites the first,
        // and the restore empties it.
        g_RefArrayHolder = g_VMVariableHooks.savedArrayHolder;
        g_VMVariableHooks.savedArrayHolder = nullptr;
        return sp;
    case eBrk_SaveARef:
        g_VMVariableHooks.savedArrayHolder = g_RefArrayHolder;
        return sp;
    case eBrk_SetStatic: {
        ZQObjectBase* st = ctx->code ? ctx->code->GetStaticObject() : nullptr;
        if (st) {
            // Sets a marker member on the function's static object, which eBrk_IsStaticOk looks
            // for. The value stored does not matter to that test as long as it is not unset.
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
            // FindSlot does not add the member, so asking the question cannot make the answer
            // true.
            RValue* c = st ? st->FindSlot(g_VMStaticMarkerId) : nullptr;
            ok = c && c->Kind() != VALUE_UNSET;
        }
        sp -= 4;
        VM_StoreI(sp, ok ? 1 : 0);
        return sp;
    }
    case eBrk_SetOwner:
        // This is the owner that ReadFromCell and eBrk_PushAC stamp on arrays that have none yet.
        g_ArrayOwner = VM_LoadI(sp);
        return sp + 4;
    case eBrk_PushAC: {
        // Takes an index and an array, or a pointer to one, and leaves a pointer to the element,
        // which reuses the array's 16 bytes. For a[1][2] = v this step handles index 1 and
        // eBrk_PopAF handles index 2.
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
        // The array is about to be written to, so it gets its owner before the element cell is
        // requested.
        if (a && a->owner == 0) a->owner = g_ArrayOwner;
        if (index < 0) {
            Error_Fatal(ctx, "Variable Index [%d] out of range [%d]", index, a ? a->length : 0);
            return sp;
        }
        RValue* cell = RValue_ArrayCellForWrite(target, index);
        if (!cell) return sp;
        // The next step needs an array in this element. Whatever else was there is released and
        // replaced by a new empty array, and the collector is told of the edge between the two
        // holders.
        if (cell->Kind() != VALUE_ARRAY) {
            RValue_Release(cell);
            ScriptArray* inner = Array_Create();
            RValue_InitArray(cell, inner);
            if (target->pArray && target->pArray->holder && inner && inner->holder)
                GC_WriteBarrier(reinterpret_cast<ZQObjectBase*>(target->pArray->holder),
                                reinterpret_cast<ZQObjectBase*>(inner->holder));
        }
        // The pointer left on the stack holds no reference to the array it points into. The holder
        // is recorded here so that eBrk_PopAF can root it during the write.
        g_RefArrayHolder = target->pArray ? reinterpret_cast<ZQObjectBase*>(target->pArray->holder) : nullptr;
        RValue_Release(&v);
        RValue p;
        RValue_InitPtr(&p, cell);
        VM_StoreRV(sp, p);
        return sp;
    }
    case eBrk_PopAF: {
        // Takes 36 bytes off the stack: a 4-byte index, the pointer from eBrk_PushAC and the
        // value. All three are popped before the checks, so the error path leaves the stack at the
        // same depth as a good write.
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
            // Roots the array recorded by eBrk_PushAC, since the write may allocate. The record is
            // cleared afterwards so that it does not name this array in a later operation.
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
        // Accepts the array itself or a pointer from eBrk_PushAC. Just the first form holds a
        // reference, so that is the one released below.
        RValue* src = (v.Kind() == VALUE_PTR && v.ptr) ? static_cast<RValue*>(v.ptr) : &v;
        RValue out;
        RValue_InitUndefined(&out);
        ArrayIndexError_Clear();
        bool ok = RValue_GetIndexed(&out, src, ctx->self, index, false, false);
        if (src == &v) RValue_Release(&v);
        // Stored before the error is raised, so the slot holds a proper value instead of the array
        // that was just released.
        VM_StoreRV(sp, out);
        if (!ok) Error_Fatal(ctx, "Variable Index [%d] out of range [%d]", g_ArrayIndexError.index, g_ArrayIndexError.length);
        return sp;
    }
    case eBrk_ChkIndex: {
        // The index is checked in place and stays on the stack for the instruction that uses it.
        // Accepted values run from 0 to 31999.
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

// These thin wrappers give a typed operation an address of its own. VM_SelectOpHandler returns it,
// and VM_OpsFastOp recognises it by comparing pointers, so a new wrapper needs an entry in both.
uint8_t* DoAddII(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_AddII(sp); }
uint8_t* DoSubII(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_SubII(sp); }
uint8_t* DoAddDD(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_AddDD(sp); }
uint8_t* DoSubDD(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_SubDD(sp); }

// Reals (and, for set, 32-bit integers) take the quick road; everything else
// the full one.
template <int OP, char RT, char LT>
uint8_t* DoArithT(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    // RT is the form of the first type and LT of the second. OP counts 0 add, 1 subtract, 2
    // multiply, 3 divide, the same numbering as k in VM_SelectOpHandler.
    if (uint8_t* r = VMF_Arith<OP, RT, LT>(sp)) return r;
    return OP == 0 ? DoAdd(w, sp, op, ctx) : OP == 1 ? DoSub(w, sp, op, ctx) : OP == 2 ? DoMul(w, sp, op, ctx)
                                                                                  : DoDiv(w, sp, op, ctx);
}

template <char RT, char LT>
uint8_t* DoModT(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    // Same scheme as DoArithT: the quick form either finishes the operation or leaves the stack as
    // it was for DoMod.
    if (uint8_t* r = VMF_Mod<RT, LT>(sp)) return r;
    return DoMod(w, sp, op, ctx);
}

template <char RT, char LT>
uint8_t* DoSetT(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    // The comparison kind stays in the instruction word and is turned into a mask here. The inline
    // form keeps that mask in aux instead.
    if (uint8_t* r = VMF_Set<RT, LT>(VM_CompareMask(w), sp)) return r;
    return DoSet(w, sp, op, ctx);
}


// OP is 0 for and, 1 for or, 2 for xor, as in the bitwise form below. The operand types are
// settled at decode time, so there is no slow path to fall back to.
template <int OP>
uint8_t* DoLogicBB(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_LogicBB<OP>(sp); }
template <int OP>
uint8_t* DoBitsII(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_BitsII<OP>(sp); }
uint8_t* DoNotB(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_NotB(sp); }

// pop.v.i into a local without an index: the integer becomes a real.
uint8_t* DoPopLocalInt(uint32_t, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    int32_t id = (int32_t)(*op & kVarIdMask);
    // VM_KnownLocal can come back without a usable cell, in which case the local is looked up
    // again below and created if need be.
    if (uint8_t* r = VMF_PopLocalIntPlain(VM_KnownLocal(ctx, id), sp)) return r;
    int32_t v = VM_LoadI(sp);
    RValue* c = (ctx->locals || ctx->lazyLocals) ? VM_LocalCell(ctx, id, true) : nullptr;
    if (c) {
        // Writing over the cell directly is right only when there is nothing in it to release.
        // Otherwise RValue_Assign takes care of the old content.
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
    // The target is still on the stack if this refuses, so DoPush can decode the whole reference
    // from the beginning.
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
    // The lookup does not create the local. A missing one goes to DoPush, which pops the index
    // itself and reports the error.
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

// pop.v.i / pop.v.d of a variable of self, other or global without an index.
template <char T>
uint8_t* DoPopObjVarT(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    // T is the form of the value on the stack, 'i' for a 32-bit integer and 'd' for a double.
    if (uint8_t* r = VMF_PopObjVarT<T>(VM_VarTarget(ctx, VM_Imm(w)), (int32_t)(*op & kVarIdMask), sp)) return r;
    return DoPop(w, sp, op, ctx);
}

// push.v / pop.v.v (pop.v.i, pop.v.d) of a builtin instance variable of self
// or other without an index: the row's direct road when it has one.
uint8_t* DoPushBuiltinVar(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    // When this road is not open for the variable or the instance, DoPush goes through the
    // getBuiltin hook.
    if (uint8_t* r = VMF_PushBuiltinVar(VM_BuiltinVarInstance(ctx, VM_Imm(w)), (int32_t)(*op & kVarIdMask), sp))
        return r;
    return DoPush(w, sp, op, ctx);
}
template <char T>
uint8_t* DoPopBuiltinVar(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (uint8_t* r = VMF_PopBuiltinVar<T>(VM_BuiltinVarInstance(ctx, VM_Imm(w)), (int32_t)(*op & kVarIdMask), sp))
        return r;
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
// A double or a bool fits in a value whatever it holds, so these two conversions have no fallback,
// unlike the three above that must inspect a value's kind.
uint8_t* DoConvDoubleToVar(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_ConvDoubleToVar(sp); }
uint8_t* DoConvBoolToVar(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_ConvBoolToVar(sp); }

// Copies the bits without interpreting them, which is why one handler serves int, float and bool,
// and the next one double and 64-bit integers.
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

// Returns a handler for a case that can be settled from the instruction and its operand, or null
// when there is no typed path. The choice is made once, so a test may use only facts that cannot
// change while the code runs, or the handler chosen has to test again by itself.
VMHandler VM_SelectOpHandler(uint32_t w, const uint32_t* operand) {
    uint32_t op = VM_Op(w), t1 = VM_Type1(w), t2 = VM_Type2(w), mode = (w >> 8) & 0xf;
    // The whole top byte. The push and pop shortcuts demand the plain eOB_ code here in addition
    // to the operation in op.
    uint32_t ob = w >> 24;
    switch (op) {
    case eOp_Push:
        if (ob == eOB_Push && (t1 == eVMT_Int || t1 == eVMT_Float || t1 == eVMT_Bool)) return DoPushConst4;
        if (ob == eOB_Push && (t1 == eVMT_Double || t1 == eVMT_Long)) return DoPushConst8;
        if (ob == eOB_Push && t1 == eVMT_Var && (w & kOperandBit) && VM_Imm(w) == eInst_Local) {
            uint32_t ref = *operand;
            // These four flag tests recur below. Together they mean that DecodeRef would take
            // neither index nor instance off the stack, so a handler can use the id directly.
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000))
                return DoPushLocalVar;
            // The same tests with the no-index bit clear: one index lies on the stack and the
            // instance is still in the instruction.
            if ((ref & kVarInstImm) && !(ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000))
                return DoPushLocalElement;
        }
        if (ob == eOB_Push && t1 == eVMT_Var && (w & kOperandBit) &&
            (VM_Imm(w) == eInst_Self || VM_Imm(w) == eInst_Other || VM_Imm(w) == eInst_Global)) {
            uint32_t ref = *operand;
            // Ids below 10000 are left out, because for self and other they are builtin variables
            // and not members.
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000) &&
                (ref & kVarIdMask) >= 10000)
                return DoPushObjVar;
        }
        if (ob == eOB_Push && t1 == eVMT_Var && (w & kOperandBit) &&
            (VM_Imm(w) == eInst_Self || VM_Imm(w) == eInst_Other || VM_Imm(w) == eInst_Builtin)) {
            uint32_t ref = *operand;
            // The counterpart for builtin variables. The id must lie below kBuiltinVariableMax to
            // have a row for the direct road.
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000) &&
                (ref & kVarIdMask) < (uint32_t)kBuiltinVariableMax)
                return DoPushBuiltinVar;
        }
        if (ob == eOB_Push && t1 == eVMT_Var && (w & kOperandBit) && VM_Imm(w) == eInst_StackTarget) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000))
                return DoPushStackField;
        }
        if (ob == eOB_Push && t1 == eVMT_Var && (w & kOperandBit) && VM_Imm(w) == eInst_Arg) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000)) {
                // argument3 gets entry 3 of the table, while argument12 and bare "argument" get
                // DoPushArgVar. With a hook installed the number is not fixed here, and
                // DoPushArgVar looks at the hook again on each run.
                int32_t n = g_VMVariableHooks.argumentNumber ? -1 : ArgumentNumberCached((int32_t)(ref & kVarIdMask));
                if (n >= 0 && n < 8) return kPushArgN[n];
                return DoPushArgVar;
            }
        }
        return nullptr;
    case eOp_Pop:
        // Limited to a stored value of type var. Other value types through a stack target stay
        // with the general pop.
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
        if (ob == eOB_Pop && t1 == eVMT_Var && (t2 == eVMT_Int || t2 == eVMT_Double) &&
            (VM_Imm(w) == eInst_Self || VM_Imm(w) == eInst_Other || VM_Imm(w) == eInst_Global)) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000) &&
                (ref & kVarIdMask) >= 10000)
                return t2 == eVMT_Int ? DoPopObjVarT<'i'> : DoPopObjVarT<'d'>;
        }
        if (ob == eOB_Pop && t1 == eVMT_Var && (t2 == eVMT_Var || t2 == eVMT_Int || t2 == eVMT_Double) &&
            (VM_Imm(w) == eInst_Self || VM_Imm(w) == eInst_Other || VM_Imm(w) == eInst_Builtin)) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000) &&
                (ref & kVarIdMask) < (uint32_t)kBuiltinVariableMax)
                return t2 == eVMT_Var ? DoPopBuiltinVar<'v'> : t2 == eVMT_Int ? DoPopBuiltinVar<'i'> : DoPopBuiltinVar<'d'>;
        }
        // Covers an integer stored in a local, which DoPopLocalInt turns into a real.
        if (ob == eOB_Pop && t1 == eVMT_Var && t2 == eVMT_Int && VM_Imm(w) == eInst_Local) {
            uint32_t ref = *operand;
            if ((ref & kVarInstImm) && (ref & kVarNoIndex) && !(ref & kVarMultiDim) && !(ref & kVarAdd100000))
                return DoPopLocalInt;
        }
        return nullptr;
    case eOp_Conv:
        // Just the low two bits of the mode matter to these conversions, and they must be clear.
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
        // Pairs of the same plain type cannot fail over to a script conversion, so they get the
        // handlers without a slow path, ahead of the table below.
        if (op == eOp_Add && t1 == eVMT_Int && t2 == eVMT_Int) return DoAddII;
        if (op == eOp_Add && t1 == eVMT_Double && t2 == eVMT_Double) return DoAddDD;
        if (op == eOp_Sub && t1 == eVMT_Int && t2 == eVMT_Int) return DoSubII;
        if (op == eOp_Sub && t1 == eVMT_Double && t2 == eVMT_Double) return DoSubDD;
        char rt = FormOf(t1), lt = FormOf(t2);
        // Must match the OP numbers DoArithT uses to pick its fallback; a mismatch would run the
        // wrong operation whenever the quick form refuses.
        int k = op == eOp_Add ? 0 : op == eOp_Sub ? 1 : op == eOp_Mul ? 2 : 3;
// The list macro expands this into one test for each combination it names. A type with no form
// gives 0 from FormOf and matches none of the letters, so it ends at the null below.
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
        // Any mode bit sends the operation to the general handler. Otherwise two bools get the
        // logical form and two ints the bitwise one, and mixed types get neither.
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
        // The comparison kind uses the bits that hold the mode in other instructions. Values
        // outside 1 to 6 have no quick form.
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
    // Translates a handler pointer into the run loop's inline code and puts what that code needs
    // from the operand into aux, so the operand need not be decoded again at run time. aux is left
    // alone for forms that need nothing. A handler not listed here yields eFop_Handler.
    uint32_t t1 = VM_Type1(w);
    if (h == DoPushI) return eFop_PushI;
    if (h == DoPushConst4) {
        // Goes through an unsigned 32-bit value, so the upper half of aux is clear: the integer -1
        // arrives as 4294967295, and its low 4 bytes are the ones that count.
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
// Uses the same list as VM_SelectOpHandler, so a combination added there is mapped here too,
// provided the run loop has an eFop_ code of that name.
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
// The mask is computed once here, so the inline comparison does not look at the instruction word
// again.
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
    // Low bits of zero mean copy mode with a single item. Strings and values need references of
    // their own for the copy, so they stay with DoDup.
    if (h == DoDup && !(w & 0xffff)) {
        // One item without references: a plain copy.
        if (t1 == eVMT_Float || t1 == eVMT_Int || t1 == eVMT_Bool) return eFop_Dup4;
        if (t1 == eVMT_Double || t1 == eVMT_Long) return eFop_Dup8;
        return eFop_Handler;
    }
    // Break words also arrive at DoPopNull and must reach it, so they are kept out. A string has
    // to be released and stays with the handler.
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
        // One handler serves both cases, so the no-index bit decides here which inline form
        // applies.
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
    // aux packs two numbers: the id in the low 32 bits and the instance code in the high 32. Code
    // -1 with id 10005 gives 0xffffffff00002715. Going through unsigned types keeps the shift well
    // defined for negative codes.
    if (h == DoPushObjVar || h == DoPopObjVar) {
        *aux = (int64_t)(*operand & kVarIdMask) | (int64_t)((uint64_t)(uint32_t)VM_Imm(w) << 32);
        return h == DoPushObjVar ? eFop_PushObjVar : eFop_PopObjVar;
    }
    if (h == DoPopObjVarT<'i'> || h == DoPopObjVarT<'d'>) {
        *aux = (int64_t)(*operand & kVarIdMask) | (int64_t)((uint64_t)(uint32_t)VM_Imm(w) << 32);
        return h == DoPopObjVarT<'i'> ? eFop_PopObjVarI : eFop_PopObjVarD;
    }
    // Of the builtin pops just the 'v' form has an inline code. The 'i' and 'd' forms fall through
    // to eFop_Handler and are called as functions.
    if (h == DoPushBuiltinVar || h == DoPopBuiltinVar<'v'>) {
        *aux = (int64_t)(*operand & kVarIdMask) | (int64_t)((uint64_t)(uint32_t)VM_Imm(w) << 32);
        return h == DoPushBuiltinVar ? eFop_PushBVar : eFop_PopBVar;
    }
    if (h == DoPushStackField || h == DoPopStackField || h == DoPushLocalElement) {
        *aux = (int64_t)(*operand & kVarIdMask);
        return h == DoPushStackField ? eFop_PushStackField
             : h == DoPopStackField  ? eFop_PopStackField
                                     : eFop_PushLocalElement;
    }
    // The position in the table is the argument number, and that is what aux carries.
    for (int n = 0; n < 8; n++) {
        if (h == kPushArgN[n]) {
            *aux = n;
            return eFop_PushArg;
        }
    }
    return eFop_Handler;
}
