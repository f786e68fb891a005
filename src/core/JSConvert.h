// Standard (ECMAScript-style) conversions and comparisons used where
// structs, strings and numbers meet: the VM's arithmetic and comparison
// instructions, string concatenation, keyed property access and the typed
// argument accessors for structs and digit-led strings.
//
// Routines that may run script code answer a status:
//   0 converted, 1 not convertible, 2 a script exception is unwinding (the
//   caller returns at once).
#pragma once
#include <cstdint>

struct RValue;
class CInstance;
class ZQObjectBase;

enum JSStatus : int32_t { kJSDone = 0, kJSFailed = 1, kJSUnwinding = 2 };

bool JS_ToBoolean(const RValue& value);
int32_t F_JS_ToNumber(RValue& out, const RValue& value, bool int64Mode);
int32_t F_JS_ToPrimitive(RValue& out, const RValue& value, int32_t hint);
int32_t JS_Object_DefaultValue(ZQObjectBase* object, RValue& out, int32_t hint);
int32_t F_JS_ToString(RValue& out, const RValue& value);
int32_t F_JS_ToInt32(RValue& out, const RValue& value);
int32_t F_JS_ToUint32(RValue& out, const RValue& value);
double JS_ToInteger(const RValue& value);
bool JS_IsNaNOrInfinity(double number);
bool JS_IsCallable(const RValue& value);
void JS_TypeOf(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
const char* JS_TypeName(const RValue& value);
int32_t JS_AbstractEquals(RValue& out, const RValue& x, const RValue& y);
bool JS_StrictEquals(const RValue& x, const RValue& y);
int32_t JS_AbstractRelationalComparison(RValue& out, const RValue& x, const RValue& y, bool leftFirst);

// Number cores of the conversions above.
double JS_NumberToInt32(double n);
double JS_NumberToUint32(double n);

// The struct runtime supplies property reads and calls of function objects;
// until it is installed, structs convert as objects without "valueOf" and
// "toString".
struct JSObjectHooks {
    // Reads property `name` of the object through its prototype chain into
    // out; false when absent.
    bool (*get)(ZQObjectBase* object, const char* name, RValue& out) = nullptr;
    // Calls the function object `function` with self and other set to
    // `self` and no arguments; answers a status.
    int32_t (*call)(ZQObjectBase* function, ZQObjectBase* self, RValue& result) = nullptr;
    // Instance id of an instance object (object kind 1).
    int32_t (*instanceId)(ZQObjectBase* instance) = nullptr;
};
extern JSObjectHooks g_JSObjectHooks;
