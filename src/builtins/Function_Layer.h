// The layer, element, tilemap, tile-word and tile-set builtins: the shared
// frame (default result, count check, target room, layer by name or id,
// element by id) and their handlers, provided by name; and the tilemap
// collision tests behind the collision builtins.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class CRoom;
class CLayer;
struct CLayerElementBase;

// Raises "<name>() - wrong number of arguments" unless argc == n.
bool Layer_CheckCount(int32_t argc, int32_t n, const char* name);
// A layer argument: a string is a name (case-insensitive, first in list
// order), anything else an id. Null when the room or the layer is missing.
CLayer* Layer_FromArg(CRoom* room, const RValue* args, int32_t i);
// The same, raising error (a complete text) when the layer is missing.
CLayer* Layer_FromArgOrRaise(CRoom* room, const RValue* args, int32_t i, const char* error);
// The element with the id of argument i in the target room when it is of the
// kind (0: any); null otherwise.
CLayerElementBase* Layer_ElementFromArg(const RValue* args, int32_t i, int32_t kind);

void Layer_ProvideBuiltins();    // layers, backgrounds, sprites, activation, legacy tiles
void Tilemap_ProvideBuiltins();  // tilemaps, tile words, tile sets
// Fills the collision builtins' tilemap entries.
void TilemapCollision_Install();
