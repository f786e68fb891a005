// The buffer registry: every script-visible buffer lives in one slot array
// and is named by its slot index (handles of reference type 0x8000001).
// Slots live in segments that never move, so a lookup by index needs no lock
// while job workers create buffers; "Buffer_Alloc" guards allocation and
// freeing.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class IBuffer;

// A slot now holding the placeholder (never answered by Buffer_Get).
int32_t Buffer_Alloc();
// -1 (and the script error) for an unknown kind.
int32_t Buffer_Create(int32_t size, int32_t kind, int32_t alignment);
// Registers a buffer built by the caller; answers its index.
int32_t Buffer_Register(IBuffer* buffer);
// Fast kind: the bytes are copied (the caller keeps memory); other kinds
// adopt the block (freed by the buffer when owns is set).
int32_t Buffer_CreateFromMemory(void* memory, int32_t length, bool owns, int32_t kind, int32_t alignment);
// The live buffer at index, or null (free slot, placeholder, out of range).
IBuffer* Buffer_Get(int32_t index);
void Buffer_Free(int32_t index);
void Buffer_FreeAll();
int32_t Buffer_Count(int32_t* lastUsedIndex, int32_t* slotCount);
int32_t Buffer_WriteByIndex(int32_t index, int32_t type, RValue* value);
int32_t Buffer_WriteBytesByIndex(int32_t index, const void* bytes, int32_t count);

// Creates the locks and installs the buffer services other modules reach
// through hooks (extension table, saved games). Start-up calls it once.
void Buffer_Init();
void Buffer_RegisterBuiltins();
void Buffer_ProvideBuiltins();
// The binary-buffer copies of vertex buffers (Buffer_VertexCopy).
void BufferVertexCopy_ProvideBuiltins();
