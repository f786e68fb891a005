// JSON text and runner values, both ways, over json-c: json_encode and
// json_decode with data structures (nested maps and lists marked in their
// values), json_stringify and json_parse with script values. NaN, the
// infinities and 64-bit integers a double cannot hold travel as the special
// strings "@@nan$$", "@@infinity$$", "@@-infinity$$" and "@i64@<hex>$i64$".
// Nesting is bounded both ways (kJsonMaxDepth): deeper text does not parse,
// and deeper values are written as null.
#pragma once
#include <cstdint>

#include "vm/JS_Object.h"  // kJsonMaxDepth
#include "core/RValue.h"

struct json_object;

void JSON_ProvideBuiltins();

// A new json-c tree of the value (null for JSON null); free with
// json_object_put.
json_object* JSON_FromValue(const RValue* value);
json_object* JSON_FromDsMap(int32_t mapIndex);
void JSON_ToValue(json_object* node, RValue* out);
// out becomes undefined, then the value of the text; false when the text does
// not parse (a null text parses to nothing and answers true).
bool JSON_ParseToValue(RValue* out, const char* text);
// A parsed tree of the text, or null when it does not parse.
json_object* JSON_Parse(const char* text);
// A new memory-manager copy of the map's plain JSON text, or null when the
// map does not exist.
char* JSON_EncodeDsMap(int32_t mapIndex);
// Text that does not parse gives -1; an index below 0 gives a new map of the
// text's object; an existing map gets the members it lacks and gives -1.
int32_t JSON_DecodeToDsMap(const char* text, int32_t mapIndex);
int32_t JSON_ObjectToDsMap(json_object* object);
