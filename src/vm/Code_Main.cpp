// Code units: their records in the game file, line tables, construction and
// release, methods' static objects, and running a unit for engine code.
#include "vm/Code_Main.h"

#include <cstring>

#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "vm/Code_Records.h"
#include "vm/LineTable.h"
#include "vm/Script_Main.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Profile.h"

// Turns the code records of a loaded game image into CCode units and keeps the units on one global
// list from construction to destruction. The loader's tables are held by pointer, so
// Code_SetRecords and Code_SetLineTables have to run before a unit is built from an id.
// Code_ReadRecord checks a record, the constructor wraps its words in a VMBuffer, and Code_Execute
// passes the unit to VM_Execute or copies out its constant. Static objects are made on first
// request and stay rooted until their unit goes.
CCode* g_pFirstCode = nullptr;
int32_t g_TotalCodeBlocks = 0;
ZQObjectBase* g_pFunctionPrototype = nullptr;

namespace {
const uint8_t* s_image = nullptr;
uint64_t s_imageSize = 0;
const uint32_t* s_records = nullptr;
int32_t s_recordCount = 0;
bool s_oldFormat = false;
const uint8_t* const* s_lineTables = nullptr;
const char* const* s_lineSources = nullptr;
int32_t s_lineCount = 0;

// Copies the bytes, so off needs no alignment. It checks no bounds: callers test the range with
// InImage first.
uint32_t Rd32(uint64_t off) {
    uint32_t v;
    std::memcpy(&v, s_image + off, 4);
    return v;
}
// Compares len with what is left after off, so no sum can wrap. With an image of 100 bytes, off 96
// passes with len 4 and fails with len 5.
bool InImage(uint64_t off, uint64_t len) { return s_image && off <= s_imageSize && len <= s_imageSize - off; }

void Link(CCode* c) {
    c->m_pNext = g_pFirstCode;
    g_pFirstCode = c;
    g_TotalCodeBlocks++;
}
} // namespace

void Code_SetRecords(const uint8_t* image, uint64_t imageSize, const uint32_t* recordOffsets, int32_t count,
                     bool oldFormat) {
    // Nothing is copied: the image must outlive the units, whose names point into it.
    s_image = image;
    s_imageSize = imageSize;
    s_records = recordOffsets;
    s_recordCount = recordOffsets ? count : 0;
    s_oldFormat = oldFormat;
}

void Code_SetLineTables(const uint8_t* const* tables, const char* const* sources, int32_t count) {
    s_lineTables = tables;
    s_lineSources = sources;
    s_lineCount = tables ? count : 0;
}

void Code_InstallCodeListServices() {
    // The lambdas read the file's variables when called, so records set after this installation
    // are seen too.
    g_CodeListServices.make = [](int32_t codeIndex, int32_t kind) { return new CCode(codeIndex, kind); };
    g_CodeListServices.codeRecordCount = [] { return s_recordCount; };
    g_CodeListServices.haveCode = [] { return s_records != nullptr; };
}

bool Code_ReadRecord(int32_t index, CodeRecordUnit* u) {
    *u = CodeRecordUnit();
    if (index < 0 || index >= s_recordCount) return false;
    // Every reference into the image is checked: a corrupt record gives a
    // unit without code rather than a read outside the image.
    uint64_t rec = s_records[index];
    if (!InImage(rec, s_oldFormat ? 8 : 20)) return false;
    uint32_t nameOff = Rd32(rec);
    uint32_t len = Rd32(rec + 4);
    uint64_t code;
    if (s_oldFormat) {
        code = rec + 8;
    } else {
        uint32_t count = Rd32(rec + 8);
        int32_t rel;
        std::memcpy(&rel, s_image + rec + 12, 4);
        // The offset is signed and counts from its own field, so code may lie before its record:
        // rec 1000 and rel -212 give 800. A sum below zero wraps to a huge value, which InImage
        // refuses.
        code = (uint64_t)((int64_t)rec + 12 + rel);
        // One word packs locals in bits 0-15, args in bits 16-28 and flags above them: 0x40020005
        // gives 5 locals, 2 args and flags 2.
        u->locals = (int32_t)(count & 0xffff);
        u->args = (int32_t)((count >> 16) & 0x1fff);
        u->flags = (count >> 29) & 7;
        u->start = (int32_t)Rd32(rec + 16);
    }
    // A name without a NUL before the image ends stays null, but the record still counts.
    if (nameOff && nameOff < s_imageSize && std::memchr(s_image + nameOff, 0, s_imageSize - nameOff))
        u->name = reinterpret_cast<const char*>(s_image + nameOff);
    // Accepts only whole words at a word-aligned offset, with the start inside them. The offset is
    // what gets tested, so the image itself must begin on a word boundary for the pointer to be
    // aligned.
    if (len > 0 && (len & 3) == 0 && (code & 3) == 0 && InImage(code, len) && len < 0x7fffffff && u->start >= 0 &&
        (uint32_t)u->start < len) {
        u->words = reinterpret_cast<const uint32_t*>(s_image + code);
        u->size = (int32_t)len;
    } else if (len == 0 && InImage(code, 0)) {
        u->words = reinterpret_cast<const uint32_t*>(s_image + code);
        u->size = 0;
    }
    // Also reached when the code was refused, so callers must test words as well as the result.
    return true;
}

int32_t Code_RecordCount() { return s_recordCount; }

CCode::CCode(int32_t id, int32_t kindArg) {
    RValue_InitUnset(&m_value);
    // The low 31 bits are the record index and the sign bit marks a constructor: 0x80000005 is
    // constructor 5.
    m_index = id & 0x7fffffff;
    // Callers count kinds from zero, so an argument of 2 makes a constant unit.
    m_kind = kindArg + 1;
    if (id < 0) m_flags |= 0x80000000u;
    if (m_index < s_recordCount) {
        CodeRecordUnit u;
        if (Code_ReadRecord(m_index, &u)) {
            m_localsCount = u.locals;
            m_argCount = u.args;
            // ORed in, so the constructor bit set above survives.
            m_flags |= u.flags;
            m_startOffset = u.start;
            m_pName = u.name;
            // An empty record still gets a buffer, of size 0, while refused code leaves m_pVM
            // null. Code_Execute runs neither.
            if (u.words && u.size > 0)
                m_pVM = new VMBuffer(u.words, u.size, false, (uint32_t)m_localsCount, (uint32_t)m_argCount);
            else if (u.words)
                m_pVM = new VMBuffer(u.words, 0, false);
        }
        if (m_index < s_lineCount && s_lineTables[m_index]) {
            uint32_t n;
            std::memcpy(&n, s_lineTables[m_index], 4);
            // The limit keeps the byte size within int32_t: 0x1ffffffe words give 0x7ffffff8
            // bytes.
            if (n < 0x1fffffff)
                m_pLineInfo = new VMBuffer(reinterpret_cast<const uint32_t*>(s_lineTables[m_index] + 4),
                                           (int32_t)(n * 4), false);
            m_pSource = m_pSource2 = s_lineSources ? s_lineSources[m_index] : nullptr;
        }
    }
    Link(this);
}

CCode::CCode(const char* name, VMBuffer* code, int32_t args, int32_t locals, uint32_t flags, VMBuffer* lineInfo,
             const char* source, int32_t startOffset) {
    RValue_InitUnset(&m_value);
    m_kind = 1;
    m_pOwnedName = String_Duplicate(name ? name : "");
    m_pName = m_pOwnedName;
    m_pVM = code;
    m_argCount = args;
    m_localsCount = locals;
    m_flags = flags;
    m_pLineInfo = lineInfo;
    m_startOffset = startOffset;
    if (source) {
        m_pOwnedSource = String_Duplicate(source);
        m_pSource = m_pSource2 = m_pOwnedSource;
    }
    // Must be read before Link raises the count: the first unit ever listed gets index 0.
    m_index = g_TotalCodeBlocks;
    Link(this);
}

CCode::~CCode() {
    // Whoever sets m_unlisted must already have taken the unit off the list, or a dead pointer
    // would stay there.
    if (!m_unlisted) {
        // Walks the links rather than the units, so removing the head needs no special case.
        for (CCode** pp = &g_pFirstCode; *pp; pp = &(*pp)->m_pNext)
            if (*pp == this) {
                *pp = m_pNext;
                g_TotalCodeBlocks--;
                break;
            }
    }
    delete m_pVM;
    delete m_pLineInfo;
    RValue_FreeToUnset(&m_value);
    if (m_pStatic) GC_RemoveRoot(m_pStatic);
    // Needs the text's pointer, so it comes before that text is freed.
    if (m_pOwnedSource) LineTable_Forget(m_pOwnedSource);
    VM_FreeMemory(m_pOwnedName);
    VM_FreeMemory(m_pOwnedSource);
}

ZQObjectBase* Method_CreatePrototype() {
    ZQObjectBase* o = ZQObjectBase_Alloc(RValue_GetStructSlotCount(), VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
    if (!o) return nullptr;
    o->m_className = "[[Method]]";
    o->m_flags |= OBJFLAG_EXTENSIBLE;
    // Read at creation: an object made while the shared prototype is still null starts without
    // one.
    o->m_prototype = g_pFunctionPrototype;
    return o;
}

ZQObjectBase* CCode::GetStaticObject() {
    if (!m_pStatic) {
        m_pStatic = Method_CreatePrototype();
        // Kept for the life of the unit.
        if (m_pStatic) GC_AddRoot(m_pStatic);
    }
    return m_pStatic;
}

// Id 100007 asks for script 7 first. Without such a script, or when it has no code, the first
// listed unit with index 7 answers.
ZQObjectBase* Script_GetStaticObject(int32_t functionId) {
    if (functionId < 100000) return nullptr;
    CScript* s = Script_Get(functionId - 100000);
    if (s && s->m_pCode) return s->m_pCode->GetStaticObject();
    for (CCode* c = g_pFirstCode; c; c = c->m_pNext)
        if (c->m_index == functionId - 100000) return c->GetStaticObject();
    return nullptr;
}

// Returns true on every path, so the result does not tell whether anything ran.
bool Code_Execute(CInstance* self, CInstance* other, CCode* code, RValue* result, int /*flags*/) {
    if (!g_VMEnabled || !code) return true;
    if (code->m_kind == 1 || code->m_kind == 2) {
        if (code->m_pVM && code->m_pVM->m_size > 0) {
            if (g_VMProfiling && g_VMProfiler.begin) g_VMProfiler.begin(1, code->m_index);
            VM_Execute(code, self, other, result, nullptr, VM_CurrentArgCount(), VM_CurrentArgs());
            if (g_VMProfiling && g_VMProfiler.end) g_VMProfiler.end();
        }
    } else if (code->m_kind == 3 && result) {
        // The old value is released first, so result must hold an initialised value on entry.
        RValue_Release(result);
        RValue_Copy(result, &code->m_value);
    }
    return true;
}

bool Code_Run(CInstance* self, CInstance* other, CCode* code, RValue* result, int flags) {
    Code_Execute(self, other, code, result, flags);
    return true;
}

void Code_RunDiscard(CInstance* self, CInstance* other, CCode* code) {
    struct Result {
        RValue v;
        // Gives the destructor a valid value to release even when the code writes no result.
        Result() { RValue_InitUndefined(&v); }
        ~Result() { RValue_Release(&v); }
    } r;
    Code_Run(self, other, code, &r.v, 0);
}

void* Code_AllocMemory(uint64_t size) { return MemoryManager::Alloc(size, "Files/Code/Code_Main", 1, false); }
void* Code_ReallocMemory(void* block, uint64_t size) {
    return MemoryManager::ReAlloc(block, size, "Files/Code/Code_Main", 1);
}
