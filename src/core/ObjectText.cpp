// Text form of structs.
#include <cstring>

#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/StringBuilder.h"
#include "core/ValueText.h"

// Writes a struct as "{ name : value, name : value }" into result, taking the set entries of obj
// first and then those of each prototype up the chain. A null obj skips the loop and gives just
// the two braces with their spaces.
void Struct_ToString(RValue* result, ZQObjectBase* obj) {
    StringBuilder sb;
    sb.Append("{ ");
    bool first = true;
    for (ZQObjectBase* o = obj; o; o = o->m_prototype) {
        if (o->m_properties) {
            PropertyMap* map = o->m_properties;
            for (int i = 0; i < map->Size(); ++i) {
                PropertyMap::Entry& e = map->EntryAt(i);
                if (!e.hash) continue;
                RValue* cell = e.value;
                uint32_t k = cell->Kind();
                if (k == VALUE_UNSET) continue;
                // The flag spans all maps, so skipped entries and the step to a prototype leave no
                // stray comma.
                if (!first) sb.Append(", ");
                first = false;
                const char* name = g_ObjectServices.variableName ? g_ObjectServices.variableName(e.key) : nullptr;
                if (name) {
                    sb.Append(name);
                } else {
                    char buf[24];
                    // The longest int, -2147483648, needs 12 bytes with its terminator.
                    std::snprintf(buf, sizeof buf, "%d", e.key);
                    sb.Append(buf);
                }
                sb.Append(" : ");
                if (k == VALUE_UNDEFINED) {
                    sb.Append("undefined");
                } else if (k == VALUE_OBJECT && cell->pObj && VisitedSet_Contains(cell->pObj)) {
                    sb.Append("\"Warning: recursive struct found\"");
                } else {
                    RValue v;
                    RValue_InitUndefined(&v);
                    // The read gets obj, not o, so inherited values are also fetched on behalf of
                    // the starting struct.
                    RValue_GetIndexed(&v, cell, reinterpret_cast<CInstance*>(obj), ARRAY_INDEX_WHOLE, false, false);
                    int32_t len = 0;
                    char* text = RValue_ToText(&v, &len);
                    if (text) {
                        sb.Append(text, len);
                        KN_FREE(text);
                    }
                    RValue_Free(&v);
                }
            }
        }
        // Hands obj's m_reserved up one level per pass, so the whole chain ends with the same
        // value.
        if (o->m_prototype) o->m_prototype->m_reserved = o->m_reserved;
    }
    sb.Append(" }");
    RValue_SetString(result, sb.Text());
}
