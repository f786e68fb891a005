// Building the structs and arrays that builtins hand back as descriptions.
// Each new struct or array is attached to its parent as soon as it is made,
// so the rooted outer struct keeps it alive while the rest is filled in.
#pragma once
#include <cstdint>

#include "core/ObjectBase.h"

struct ScriptArray;

// Properties of description structs: enumerable, configurable, writable.
constexpr uint32_t kStructMember = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;

// A new struct stored in parent under name.
ZQObjectBase* Struct_NewChildStruct(ZQObjectBase* parent, const char* name);
// A new array of n cells stored in parent under name.
ScriptArray* Struct_NewChildArray(ZQObjectBase* parent, const char* name, int32_t n);
// A new struct stored as element i of the array (null when i is outside it).
ZQObjectBase* Array_NewStructAt(ScriptArray* a, int32_t i);
