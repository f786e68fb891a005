// Plain script structs made by native code: class "Object" and one shared
// "___struct___" prototype whose only member is "toString".
#pragma once
#include "core/RValue.h"

class ZQObjectBase;

// `result` holds a freshly allocated struct (RValue_InitStruct); it gets the
// class name "Object", the default hooks and the shared plain-struct
// prototype. The object's kind is left as the caller set it. Shaped like a
// builtin handler so it can stand where one is expected.
void Struct_Construct(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// RValue_InitStruct followed by Struct_Construct.
void Struct_InitPlain(RValue* out);
// The shared plain-struct prototype (null before the first Struct_Construct).
ZQObjectBase* Struct_PlainPrototype();
