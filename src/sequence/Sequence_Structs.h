// The script face of the sequence model: every model object is a struct of
// a named class whose shared prototype holds one accessor per property.
// Accessors receive the element index of the access (ARRAY_INDEX_WHOLE for
// the property itself); list properties hand out new arrays of the live
// objects and take whole-array writes only.
#pragma once
#include <cstdint>

#include "core/Matrix44.h"

class ZQObjectBase;
class CSequenceBaseTrack;

// Binds a model object to its struct class by its object kind (and track
// type or key class); the model's constructors call it once the kind is set.
void SequenceStruct_Bind(ZQObjectBase* obj);

// m = m x O x S x R x T: the point is moved by -origin, scaled, rotated
// (degrees) and then placed at the position.
void Matrix_BuildSequenceTransform(Matrix44* m, float posx, float posy, float scalex, float scaley, float rotation,
                                   float xorigin, float yorigin);

// Parameter number of a track name (case-insensitive), 0 for others.
int32_t SequenceTrack_SubTypeFromName(const char* name);

// The key class of a builtin type number (1-7, 13-18), 0 when none.
int32_t SequenceKey_ClassOfType(int32_t type);
