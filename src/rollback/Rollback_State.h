// The rollback state record: the byte layout of a saved frame (frame, room,
// managed instances with their variables and everything reachable from them,
// the players' input block, the random state), its writer and its reader.
// Records also come from peers and files, so the reader is bounded
// everywhere: counts, lengths, texts, reference ids and nesting depth.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/RValue.h"

class CInstance;
class ZQObjectBase;
class CScriptRef;
class CAnimCurve;
class CAnimCurveChannel;
class CCurvePoint;
struct ScriptArray;

// Deepest nesting of arrays and structs written or read.
constexpr int32_t kRollbackMaxDepth = 256;

// Little-endian byte sink with no alignment; int32 fields can be patched.
// Room (n) hands out n writable bytes with one bounds check, so a record of
// fixed fields is written with Put and committed once.
class RollbackWriter {
public:
    explicit RollbackWriter(size_t reserve = 0) { Reserve(reserve); }
    ~RollbackWriter() { delete[] m_buf; }
    RollbackWriter(const RollbackWriter&) = delete;
    RollbackWriter& operator=(const RollbackWriter&) = delete;

    const uint8_t* Data() const { return m_buf; }
    size_t Size() const { return m_size; }
    size_t Pos() const { return m_size; }
    std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(m_buf, m_buf + m_size); }
    // Hands the bytes over as an array made with new[]; the writer is empty
    // afterwards.
    uint8_t* Release() {
        uint8_t* b = m_buf;
        m_buf = nullptr;
        m_size = m_cap = 0;
        return b;
    }
    void Reserve(size_t n) {
        if (n > m_cap) Grow(n - m_size);
    }
    uint8_t* Room(size_t n) {
        if (n > m_cap - m_size) Grow(n);
        return m_buf + m_size;
    }
    void Commit(const uint8_t* end) { m_size = (size_t)(end - m_buf); }
    template <class T>
    static void Put(uint8_t*& p, T v) {
        std::memcpy(p, &v, sizeof v);
        p += sizeof v;
    }

    void Raw(const void* p, size_t n) {
        if (!n) return;
        std::memcpy(Room(n), p, n);
        m_size += n;
    }
    void U8(uint8_t v) { Fixed(v); }
    void I16(int16_t v) { Fixed(v); }
    void U32(uint32_t v) { Fixed(v); }
    void I32(int32_t v) { Fixed(v); }
    void F32(float v) { Fixed(v); }
    void F64(double v) { Fixed(v); }
    void U64(uint64_t v) { Fixed(v); }
    // Text and its NUL; a missing text is the one-character text 0x04.
    void Str(const char* s);
    void PatchI32(size_t pos, int32_t v) { std::memcpy(m_buf + pos, &v, 4); }

private:
    template <class T>
    void Fixed(T v) {
        uint8_t* p = Room(sizeof v);
        Put(p, v);
        m_size += sizeof v;
    }
    void Grow(size_t n);
    uint8_t* m_buf = nullptr;
    size_t m_size = 0;
    size_t m_cap = 0;
};

// Bounded little-endian reader: a read past the end fails, leaves the value
// zero and keeps failing.
class RollbackReader {
public:
    RollbackReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool ok = true;
    size_t Pos() const { return m_pos; }
    size_t Left() const { return m_size - m_pos; }
    bool Raw(void* out, size_t n);
    uint8_t U8() { uint8_t v = 0; Raw(&v, 1); return v; }
    int16_t I16() { int16_t v = 0; Raw(&v, 2); return v; }
    uint32_t U32() { uint32_t v = 0; Raw(&v, 4); return v; }
    int32_t I32() { int32_t v = 0; Raw(&v, 4); return v; }
    float F32() { float v = 0; Raw(&v, 4); return v; }
    double F64() { double v = 0; Raw(&v, 8); return v; }
    uint64_t U64() { uint64_t v = 0; Raw(&v, 8); return v; }
    // A NUL-terminated text inside the bytes left (fails without a NUL).
    std::string Str();
    // The same without a copy: a view into the record.
    std::string_view StrView();

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Instance references are the kind word and a 4-byte position (or id).
// Every other reference keeps its family: its kind word carries this bit
// and its whole 64-bit payload follows, so it reads back unchanged instead
// of turning into an instance reference.
constexpr uint32_t kRollbackOtherRefBit = 0x80000000u;

enum RollbackRefKind : uint8_t { kRefFirst = 0, kRefSeen = 1, kRefSelf = 2, kRefNone = 3 };

class RollbackSerializer {
public:
    // Positions of the saved instances in list order; an empty list writes
    // instance references unchanged.
    explicit RollbackSerializer(const std::vector<CInstance*>& instances);
    bool WriteInstance(RollbackWriter& w, CInstance* inst);
    bool WriteValue(RollbackWriter& w, CInstance* inst, const RValue* v);
    bool WriteVariables(RollbackWriter& w, CInstance* inst, ZQObjectBase* obj, int32_t& count);
    bool WriteReference(RollbackWriter& w, CInstance* inst, const void* object);
    bool WriteObject(RollbackWriter& w, CInstance* inst, const RValue* v);
    // A curve's channels and a channel's points are written inline, without
    // reference ids or member sections of their own.
    void WriteCurveChannel(RollbackWriter& w, CInstance* inst, const CAnimCurveChannel* channel);

private:
    int32_t m_nextRef = 0;
    int32_t m_depth = 0;
    // Variables being written, as a stack: each object's entries sit above
    // those of the objects that hold it.
    std::vector<std::pair<int32_t, RValue*>> m_vars;
    std::unordered_map<const void*, int32_t> m_objects;
    std::unordered_map<int32_t, int32_t> m_positions;
};

class RollbackDeserializer {
public:
    explicit RollbackDeserializer(std::vector<int32_t> savedIds) : m_ids(std::move(savedIds)) {}
    bool ReadInstance(RollbackReader& r, CInstance* inst, bool isNew);
    bool ReadVariables(RollbackReader& r, CInstance* inst, ZQObjectBase* obj);
    bool ReadValue(RollbackReader& r, CInstance* inst, ZQObjectBase* container, RValue* out);
    bool ReadArray(RollbackReader& r, CInstance* inst, ZQObjectBase* container, RValue* out);
    bool ReadObject(RollbackReader& r, CInstance* inst, ZQObjectBase* container, RValue* out);
    // True when the body ends with the reference (seen, self, bad kind).
    bool ReadReference(RollbackReader& r, CInstance* inst, ZQObjectBase* container, RValue* out, int32_t objectKind);
    // The new array or object (null for a kind that cannot be made).
    void* CreateObject(RValue* out, int32_t objectKind, ZQObjectBase* container);
    void ResolvePending();
    // The inline bodies of curves, channels and points; a null target reads
    // and drops the body.
    bool ReadAnimCurve(RollbackReader& r, CAnimCurve* curve);
    bool ReadCurveChannel(RollbackReader& r, CAnimCurveChannel* channel);
    bool ReadCurvePoint(RollbackReader& r, CCurvePoint* point);

private:
    // Where the value being read will live: a member of an object, an
    // element of an array or a method's bound self.
    struct Place {
        ZQObjectBase* holder = nullptr;
        std::string name;
        ScriptArray* array = nullptr;
        int32_t index = -1;
        CScriptRef* method = nullptr;
    };
    struct Pending {
        Place place;
        int32_t id;
        int32_t object;
    };
    Place m_place;
    std::vector<int32_t> m_ids;
    struct Made {
        bool isArray;
        void* p;  // ScriptArray or ZQObjectBase
    };
    std::unordered_map<int32_t, Made> m_refs;  // reference id -> what was made for it
    CScriptRef* MakeMethod(int32_t functionIndex, RValue* out, ZQObjectBase* container);
    std::vector<Pending> m_pending;
    int32_t m_depth = 0;
    // Variable ids of the names met at each entry position of a member
    // section: records of one object kind repeat their names in the same
    // order, so most names are resolved by one comparison.
    std::vector<std::pair<std::string, int32_t>> m_names;
    int32_t VariableId(size_t entry, std::string_view name);
};

// The live managed instances a save writes, in the all-instances order.
std::vector<CInstance*> RollbackState_CollectManaged();
// Appends the instance count and records; ids gets the id table (count, then
// each id) and layers the layer each saved instance is on (-1 for none), in
// the same order. The record itself has no layer field: the table beside it
// carries them so that a load can put a moved instance back.
void RollbackState_SaveInstances(RollbackWriter& w, std::vector<int32_t>* ids,
                                 std::vector<int32_t>* layers = nullptr);
// Puts the managed instances back as the record says (the reader positioned
// at the instance count); ids is the table without its count, or null for a
// record without one; layers, when given, holds one layer id per saved id.
// False when a record fails to read; the instances made by the load are then
// removed again.
bool RollbackState_LoadInstances(RollbackReader& r, const std::vector<int32_t>* ids,
                                 const std::vector<int32_t>* layers = nullptr);
