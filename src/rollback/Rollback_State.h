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
#include <unordered_map>
#include <vector>

#include "core/RValue.h"

class CInstance;
class ZQObjectBase;
class CScriptRef;
struct ScriptArray;

// Deepest nesting of arrays and structs written or read.
constexpr int32_t kRollbackMaxDepth = 256;

// Little-endian byte sink with no alignment; int32 fields can be patched.
class RollbackWriter {
public:
    std::vector<uint8_t> bytes;
    void Raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void U8(uint8_t v) { bytes.push_back(v); }
    void I16(int16_t v) { Raw(&v, 2); }
    void U32(uint32_t v) { Raw(&v, 4); }
    void I32(int32_t v) { Raw(&v, 4); }
    void F32(float v) { Raw(&v, 4); }
    void F64(double v) { Raw(&v, 8); }
    void U64(uint64_t v) { Raw(&v, 8); }
    // Text and its NUL; a missing text is the one-character text 0x04.
    void Str(const char* s);
    size_t Pos() const { return bytes.size(); }
    void PatchI32(size_t pos, int32_t v) { std::memcpy(&bytes[pos], &v, 4); }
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

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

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

private:
    int32_t m_nextRef = 0;
    int32_t m_depth = 0;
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
};

// The live managed instances a save writes, in the all-instances order.
std::vector<CInstance*> RollbackState_CollectManaged();
// Appends the instance count and records; ids gets the id table (count, then
// each id).
void RollbackState_SaveInstances(RollbackWriter& w, std::vector<int32_t>* ids);
// Puts the managed instances back as the record says (the reader positioned
// at the instance count); ids is the table without its count, or null for a
// record without one. False when a record fails to read; the instances made
// by the load are then removed again.
bool RollbackState_LoadInstances(RollbackReader& r, const std::vector<int32_t>* ids);
