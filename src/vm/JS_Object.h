// The struct runtime of the script language: the shared Object and function
// prototypes, function objects, accessor descriptors, the per-object property
// hooks, property reads, writes and deletes through prototype chains, the
// "Arguments" and "Array" objects, calls of function objects from native
// code, error objects and the hook builtins the compiled code calls.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class ZQObjectBase;
class CScriptRef;
class CInstance;
struct json_object;

// ---------------------------------------------------------------------------
// Set-up.

// Installs the object services, the conversion hooks and the standard hooks
// (after the VM has been initialised). Safe to call more than once.
void JS_InitStructRuntime();
// Forgets the shared prototypes (shutdown).
void JS_ShutdownStructRuntime();
// Registers the hook builtins ("@@NewKNLObject@@" and the rest) in their
// fixed order; names already registered are left as they are.
void JS_RegisterBuiltins();

// ---------------------------------------------------------------------------
// Shared objects and function objects.

extern ZQObjectBase* g_pObjectPrototype;

ZQObjectBase* JS_MakeObjectPrototype();
ZQObjectBase* JS_GetObjectPrototype();    // made on first use
ZQObjectBase* JS_GetFunctionPrototype();  // the script module's, or a stand-in
void JS_InstallStandardHooks(ZQObjectBase* obj);

// out (live value) becomes a new plain object with the Object prototype.
void JS_InitObject(RValue* out);
// The same in the builtin form (construct callback of native functions).
void JS_InitObjectBuiltin(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
CScriptRef* JS_NewNativeFunction(BuiltinHandler handler, int32_t length, bool constructible);
void JS_InitFunctionObject(RValue* out);
ZQObjectBase* JS_NewNativeAccessor(BuiltinHandler getter, BuiltinHandler setter);
// out (live value) becomes a function object calling script `scriptIndex`
// (0-based), constructor flag and construction prototype from its code.
void JS_MakeScriptFunction(RValue* out, int32_t scriptIndex, ZQObjectBase* boundSelf);
// out (live value) becomes a new function object calling what src calls
// (same script or code, same static scope), bound to boundSelf.
void JS_CopyMethod(RValue* out, CScriptRef* src, ZQObjectBase* boundSelf);
bool JS_IsFunctionObject(const ZQObjectBase* obj);
// 0 not an instance (or not a struct), 1 an instance, 2 the function has no
// prototype object.
int JS_OrdinaryHasInstance(ZQObjectBase* function, RValue* value);
void JS_Object_ToString(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// A new json-c object of the struct's own and then inherited properties
// (methods and unset members left out; a cycle gives JSON null). json-c
// allocates with its own allocator; free with json_object_put.
json_object* JS_StructToJson(ZQObjectBase* obj);
// Containers nested deeper than this are written as JSON null (and JSON text
// nested deeper does not parse).
constexpr int kJsonMaxDepth = 1000;
json_object* Struct_ToJSON(ZQObjectBase* obj);
// The JSON builtins install their value writer here; member values go
// through it (it may come back to Struct_ToJSON for member structs).
using JSValueWriter = json_object* (*)(const RValue* value);
extern JSValueWriter g_JSValueToJson;
CInstance* Instance_ResolveFirst(int32_t target, CInstance* self, CInstance* other);
void JS_InsertPrototype(ZQObjectBase* obj, ZQObjectBase* newPrototype, ZQObjectBase* itsPrototype);
int JS_RadixDigitValue(int ch, int radix);
bool JS_IsRadixDigit(int ch, int radix);

// ---------------------------------------------------------------------------
// Property hooks and operations.

void Struct_GetOwnProperty(ZQObjectBase* obj, RValue* out, const char* name);
void Struct_DeleteProperty(ZQObjectBase* obj, RValue* out, const char* name, bool strict);
int Struct_DefineOwnProperty(ZQObjectBase* obj, const char* name, RValue* value, bool throwOnFail);
// The same standard hooks under the names other modules know them by.
inline void JS_GetOwnPropertyDefault(ZQObjectBase* obj, RValue* out, const char* name) {
    Struct_GetOwnProperty(obj, out, name);
}
inline void JS_DeletePropertyDefault(ZQObjectBase* obj, RValue* out, const char* name, bool strict) {
    Struct_DeleteProperty(obj, out, name, strict);
}
inline int JS_DefineOwnPropertyDefault(ZQObjectBase* obj, const char* name, RValue* value, bool throwOnFail) {
    return Struct_DefineOwnProperty(obj, name, value, throwOnFail);
}

// out is a live value in all of these; "unset" (kind 0xffffff) means absent.
void JS_GetOwnPropertyFromChain(ZQObjectBase* obj, RValue* out, const char* name);
bool JS_HasProperty(ZQObjectBase* obj, const char* name);
uint32_t JS_GetProperty(ZQObjectBase* obj, RValue* out, const char* name);
void JS_Object_Get(ZQObjectBase* obj, RValue* out, const char* name);
bool JS_Object_CanPut(ZQObjectBase* obj, const char* name);
void JS_AccessorGet(ZQObjectBase* self, RValue* out, const RValue* accessor);
void JS_AccessorSet(ZQObjectBase* self, const RValue* newValue, const RValue* accessor);
void JS_Object_Put(ZQObjectBase* obj, const RValue* newValue, const char* name, bool throwOnFail);
int JS_DefineOwnProperty(ZQObjectBase* obj, const char* name, RValue* value, bool throwOnFail);
int JS_DefineOwnPropertyByKey(ZQObjectBase* obj, const RValue* key, RValue* value, bool throwOnFail);

// Calls: status 0 done, 1 not callable, 2 an exception is unwinding.
int JS_CallFunctionObject(CInstance* self, CInstance* other, RValue* result, ZQObjectBase* function, int32_t argc,
                          RValue* args);
int JS_CallValue(CInstance* self, CInstance* other, RValue* result, const RValue* value, int32_t argc, RValue* args);
int JS_CallValueSelf(CInstance* self, RValue* result, const RValue* value, int32_t argc, RValue* args);
// A struct's own member cell by name without creating it (found tells an
// absent member from a present one); null for a null object or name.
RValue* Struct_GetMember(ZQObjectBase* obj, const char* name, bool* found);
// Calls the struct's member `name` when it is a method, with the struct as
// self and other; does nothing otherwise.
void Struct_CallMethod(ZQObjectBase* obj, const char* name, int32_t argc, RValue* args);
void JS_Construct(RValue* out, ZQObjectBase* function, CInstance* other, int32_t argc, RValue* args);
void JS_CreateArgumentsObject(RValue* out, ZQObjectBase* function, int32_t argc, RValue* args, bool strict);

// "Arguments" and "Array" objects.
void Arguments_GetOwnProperty(ZQObjectBase* obj, RValue* out, const char* name);
void Arguments_Put(ZQObjectBase* obj, const char* name, const RValue* value);
void JSArray_GetOwnProperty(ZQObjectBase* obj, RValue* out, const char* name);
bool JS_ArrayGet(const RValue* array, const RValue* key, RValue* out);
void JS_ArrayPut(const RValue* array, const RValue* key, const RValue* value);
int JSArray_PutIndex(ZQObjectBase* obj, const char* name, RValue* value, bool throwOnFail);
int JSArray_DefineOwnProperty(ZQObjectBase* obj, const char* name, RValue* value, bool throwOnFail);
void JSArray_SetElement(ZQObjectBase* store, uint32_t index, const RValue* value);
uint32_t JSArray_GetLength(const RValue* array);
void JSArray_SetLength(const RValue* array, uint32_t length);
bool JS_IsArray(const RValue* value);
// A new "Array" object (Object prototype, element store in slot 1).
void JS_NewArrayObject(RValue* out, uint32_t length);

// ---------------------------------------------------------------------------
// Error objects and exceptions (throw, unwinding and the try hooks are the
// VM's: vm/VM_Try.h).

// out (live value) becomes a new error object of the class; its message is
// argument 0 read as a string when argc > 0.
void JS_CreateErrorObject(const char* className, ZQObjectBase* classPrototype, RValue* out, int32_t argc,
                          RValue* args);
// Builds an error object of the class with the message and throws it.
void JS_ThrowError(const char* className, const char* message);
void JS_ThrowSyntaxError(const char* message);
void JS_ThrowRangeError(const char* message);
void JS_ThrowUnimplemented();
// Error-class constructors in the builtin form.
void F_JS_SyntaxError(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_RangeError(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_ReferenceError(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_TypeError(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_URIError(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// "exception_unhandled_handler": installs the handler, answers the previous one.
void F_ExceptionUnhandledHandler(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// "$FAIL", "$ERROR", "ERROR", "testFailed".
void F_JS_Fail(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// ---------------------------------------------------------------------------
// Hook builtins of the object syntax.
void F_NewKNLObject(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_This(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_Global(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_New(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_Delete(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_InstanceOf(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_Null(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_NullObject(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_Other(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_GetInstance(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_GlobalScope(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_NewObject(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_NewProperty(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JS_CopyStatic(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
