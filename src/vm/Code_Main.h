// Code units: one compiled piece of game logic (script body, object event,
// timeline moment, room or instance creation code) with its bytecode buffer.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class VMBuffer;
struct VMFastInsn;
class ZQObjectBase;

struct CCode {
    CCode* m_pNext = nullptr;
    int32_t m_kind = 1;          // 1 or 2 executable, 3 constant value
    int32_t m_one = 1;
    const char* m_pSource = nullptr;
    RValue m_value;              // constant value (kind 3), unset otherwise
    VMBuffer* m_pVM = nullptr;
    VMBuffer* m_pLineInfo = nullptr;
    const char* m_pSource2 = nullptr;
    const char* m_pName = nullptr;
    int32_t m_index = -1;
    void* m_pNative = nullptr;
    int32_t m_unlisted = 0;
    int32_t m_startOffset = 0;
    int32_t m_localsCount = 0;
    int32_t m_argCount = 0;
    uint32_t m_flags = 0;        // bit 31 constructor, bits 0-2 from the record (bit 2: no locals object)
    ZQObjectBase* m_pStatic = nullptr;
    // The run loop's quick call: the start record found once per decoding of
    // m_pVM (m_leanFast is the decoding's records it was found in; -1 and
    // null until then, and never set for a constructor).
    const VMFastInsn* m_leanFast = nullptr;
    int32_t m_leanStart = -1;
    // Storage this unit owns (made at run time rather than pointing into the game data).
    char* m_pOwnedName = nullptr;
    char* m_pOwnedSource = nullptr;

    // From the game's code records (see Code_SetRecords).
    CCode(int32_t id, int32_t kindArg);
    // A unit over a buffer made elsewhere (the assembler); takes the buffer,
    // the line table and copies name and source.
    CCode(const char* name, VMBuffer* code, int32_t args, int32_t locals, uint32_t flags, VMBuffer* lineInfo,
          const char* source, int32_t startOffset = 0);
    virtual ~CCode();

    ZQObjectBase* GetStaticObject();
    bool IsConstructor() const { return (m_flags & 0x80000000u) != 0; }
};

constexpr uint32_t kCodeFlagKeepLocals = 0x2;  // method calls keep the locals object
constexpr uint32_t kCodeFlagNoLocals = 0x4;

extern CCode* g_pFirstCode;
extern int32_t g_TotalCodeBlocks;

// The code chunk as the loader hands it over: the image and the offsets of
// the code records, and the line tables of the debug side file by code index
// (each a u32 count of words followed by the words; null when absent).
void Code_SetRecords(const uint8_t* image, uint64_t imageSize, const uint32_t* recordOffsets, int32_t count,
                     bool oldFormat);
void Code_SetLineTables(const uint8_t* const* tables, const char* const* sources, int32_t count);
// Makes the global code list (room and instance creation code) build its
// units from the code records handed over above.
void Code_InstallCodeListServices();

bool Code_Execute(CInstance* self, CInstance* other, CCode* code, RValue* result, int flags);
bool Code_Run(CInstance* self, CInstance* other, CCode* code, RValue* result, int flags);
// Runs code whose result nobody wants; the result is released on every way
// out, an escaping script exception included.
void Code_RunDiscard(CInstance* self, CInstance* other, CCode* code);

// A method-style static holder ("[[Method]]") not stored anywhere.
ZQObjectBase* Method_CreatePrototype();
ZQObjectBase* Script_GetStaticObject(int32_t functionId);
// The shared prototype of method values (made by the script module), may be null.
extern ZQObjectBase* g_pFunctionPrototype;

void* Code_AllocMemory(uint64_t size);
void* Code_ReallocMemory(void* block, uint64_t size);
