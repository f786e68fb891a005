#include "core/ValueSerialise.h"

#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "core/IBuffer.h"

namespace {

void WriteNumber(IBuffer* b, int32_t type, double d)
{
    RValue v;
    RValue_InitReal(&v, d);
    b->Write(type, &v);
}

void WriteInt64(IBuffer* b, int64_t i)
{
    RValue v;
    RValue_InitInt64(&v, i);
    b->Write(BUFFER_U64, &v);
}

// Arrays on the path from the outermost value: a value that contains itself
// is written once, its inner occurrences as undefined.
struct SavePath {
    const ScriptArray* arrays[kSerialiseMaxDepth];
    int32_t depth = 0;
    bool Contains(const ScriptArray* a) const
    {
        for (int32_t i = 0; i < depth; ++i)
            if (arrays[i] == a) return true;
        return false;
    }
};

void Serialise(const RValue* v, IBuffer* b, SavePath& path)
{
    uint32_t kind = v->Kind();
    if (kind == VALUE_PTR) kind = VALUE_UNDEFINED;  // an address means nothing to another run
    if (kind == VALUE_ARRAY && v->pArray && (path.depth >= kSerialiseMaxDepth || path.Contains(v->pArray)))
        kind = VALUE_UNDEFINED;
    // The stored kind word keeps the value's top byte, as stored in the value.
    uint32_t word = kind == v->Kind() ? v->kind : kind;
    WriteNumber(b, BUFFER_U32, double(word));
    switch (kind) {
    case VALUE_REAL:
    case VALUE_BOOL:
        WriteNumber(b, BUFFER_F64, v->val);
        break;
    case VALUE_STRING: {
        if (v->pString && v->pString->text) {
            b->Write(BUFFER_STRING, const_cast<RValue*>(v));  // read only
            break;
        }
        // A string without text is stored as the one-character text 0x04.
        RValue s;
        RValue_InitUndefined(&s);
        RValue_SetString(&s, "\x04");
        b->Write(BUFFER_STRING, &s);
        RValue_Free(&s);
        break;
    }
    case VALUE_ARRAY: {
        ScriptArray* a = v->pArray;
        int32_t length = a ? a->length : 0;
        WriteNumber(b, BUFFER_S32, double(length));
        if (!a) break;
        path.arrays[path.depth++] = a;
        for (int32_t i = 0; i < a->length; ++i) Serialise(&a->items[i], b, path);
        --path.depth;
        break;
    }
    case VALUE_INT64:
    case VALUE_REF:
        WriteInt64(b, v->v64);
        break;
    case VALUE_INT32:
        WriteNumber(b, BUFFER_S32, double(v->v32));
        break;
    default:
        break;
    }
}

bool ReadItem(IBuffer* b, int32_t type, RValue* out) { return b->Read(type, out) == 0; }

// Bytes the buffer still holds after the cursor.
int64_t BytesLeft(IBuffer* b) { return b->m_size > b->m_cursor ? int64_t(b->m_size) - b->m_cursor : 0; }

bool Deserialise(RValue* out, IBuffer* b, int32_t depth)
{
    RValue_Free(out);
    RValue item;
    RValue_InitUndefined(&item);
    if (!ReadItem(b, BUFFER_S32, &item)) return false;
    uint32_t word = uint32_t(item.v32);
    uint32_t kind = word & KIND_MASK;
    bool ok = true;
    switch (kind) {
    case VALUE_REAL:
    case VALUE_BOOL:
        ok = ReadItem(b, BUFFER_F64, &item) && item.Kind() == VALUE_REAL;
        if (ok) {
            out->val = item.val;
            out->flags = 0;
            out->kind = word;
        }
        break;
    case VALUE_STRING:
        ok = ReadItem(b, BUFFER_STRING, &item) && item.Kind() == VALUE_STRING;
        if (ok) {
            *out = item;  // the item's fresh string record moves into out
            out->flags = 0;
            out->kind = word;
            RValue_InitUndefined(&item);
        }
        break;
    case VALUE_ARRAY: {
        if (depth >= kSerialiseMaxDepth) { ok = false; break; }
        if (!ReadItem(b, BUFFER_S32, &item)) { ok = false; break; }
        int32_t length = item.v32 > 0 ? item.v32 : 0;
        // Every element takes at least its 4-byte kind word.
        if (int64_t(length) * 4 > BytesLeft(b)) { ok = false; break; }
        ScriptArray* a = Array_Create();
        if (!a) { ok = false; break; }
        a->owner = 0;
        RValue_InitArray(out, a);
        out->kind = word;
        if (ZQObjectBase* top = GC_TopRoot()) GC_WriteBarrier(top, reinterpret_cast<ZQObjectBase*>(a->holder));
        GCRootScope root(reinterpret_cast<ZQObjectBase*>(a->holder));
        if (length > 0) {
            if (!Array_Reserve(a, length)) { ok = false; break; }
            a->length = length;  // cells hold the number 0 until read
        }
        for (int32_t i = 0; i < length && ok; ++i) ok = Deserialise(&a->items[i], b, depth + 1);
        break;
    }
    case VALUE_PTR:
        // Older saves stored a raw address; it is read and dropped.
        ok = ReadItem(b, BUFFER_U64, &item);
        RValue_InitUndefined(out);
        break;
    case VALUE_INT64:
    case VALUE_REF:
        ok = ReadItem(b, BUFFER_U64, &item) && item.Kind() == VALUE_INT64;
        if (ok) {
            out->v64 = item.v64;
            out->flags = 0;
            out->kind = word;
        }
        break;
    case VALUE_INT32:
        ok = ReadItem(b, BUFFER_S32, &item) && item.Kind() == VALUE_INT32;
        if (ok) RValue_InitInt32(out, item.v32), out->kind = word;
        break;
    case VALUE_OBJECT:
        // Structs are not stored; they read back as a struct without object.
        out->v64 = 0;
        out->flags = 0;
        out->kind = word;
        break;
    case VALUE_UNDEFINED:
    case VALUE_NULL:
        out->v64 = 0;
        out->flags = 0;
        out->kind = word;
        break;
    case VALUE_VEC3:
    case VALUE_VEC4:
    case VALUE_VEC44:
    case VALUE_ACCESSOR:
    case VALUE_ITERATOR:
        // Nothing is stored for these; without their payload they are undefined.
        RValue_InitUndefined(out);
        break;
    default:
        ok = false;  // not a kind word
        break;
    }
    RValue_Free(&item);
    if (!ok) RValue_Free(out);
    return ok;
}

}  // namespace

void RValue_Serialise(const RValue* value, IBuffer* buffer)
{
    if (!value || !buffer) return;
    SavePath path;
    Serialise(value, buffer, path);
}

bool RValue_Deserialise(RValue* out, IBuffer* buffer)
{
    if (!out || !buffer) return false;
    return Deserialise(out, buffer, 0);
}
