// User vertex buffers: the table (index = handle), the checked and the fast
// vertex builders (swapped by release mode), freezing into a GPU buffer and
// submitting with batch splitting. Main thread only.
#pragma once
#include <cstdint>

#include "linux/Graphics_FunctionsM.h"

struct CVertexFormat;

struct CVertexBuffer {
    uint8_t* data = nullptr;            // null once frozen
    uint32_t capacity = 0;
    uint32_t writeOffset = 0;
    uint32_t elementCounter = 0;        // fast builder: elements of the current vertex
    uint32_t elementsPerVertex = 0;
    uint32_t mask = 0;                  // checked builder: elements written in the current vertex
    uint32_t vertexCount = 0;
    bool frozen = false;
    int32_t buildingFormatId = -1;
    int32_t formatId = -1;
    // The stride of the format given to vertex_begin, kept here so the fast
    // builder never follows a pointer to a format deleted meanwhile.
    uint32_t buildingStride = 0;
    CVertexBufferObject* gpu = nullptr;

    int Freeze();
    // Makes room for `bytes` more bytes past the write offset (grows by half
    // plus one vertex); false when that would pass 4 GiB.
    bool Reserve(uint32_t stride, uint32_t bytes);
};

int VertexBuffer_Create(uint32_t size);
CVertexBuffer* VertexBuffer_Get(int index);
bool VertexBuffer_Delete(int index);
void VertexBuffer_DeleteAllGPU();
void VertexBuffer_FreeAll();
void VertexBuffer_Submit(int index, int primitive, const struct RValue* textureArg);
// true: the checked builder's handlers, false: the fast ones.
void VertexBuilder_SetChecked(bool checked);

void VertexBuffer_ProvideBuiltins();
