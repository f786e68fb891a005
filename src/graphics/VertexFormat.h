// User vertex formats: the elements a script declares for one vertex of its
// vertex buffers, the format table (ids 0x1000000 | n, never reused) with a
// one-entry lookup cache, and the format under construction. Main thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "linux/Graphics_FunctionsM.h"

struct VertexElement {
    int32_t offset;
    int32_t type;   // 1..6
    int32_t usage;
    int32_t bit;    // 1 << position in the format
};

// The back end reads the GLVertexFormat part (elements mirrored as
// GLVertexElement, stride, attribute description).
struct CVertexFormat : GLVertexFormat {
    int32_t id = 0;                        // 0 while being built
    std::vector<VertexElement> elems;
    std::vector<GLVertexElement> glElems;
    int32_t elementMask = 0;
    int32_t usageMask = 0;

    void AddElement(int32_t type, int32_t usage, int32_t bit);
    bool Equals(const CVertexFormat& other) const;
};

// Byte size of an element type (0 for anything but 1..6).
int32_t VertexFormat_TypeSize(int32_t type);
CVertexFormat* VertexFormat_Find(int32_t id);
void VertexFormat_Delete(CVertexFormat* format);
void VertexFormat_FreeAll();
// For the back end's findVertexFormat hook.
const GLVertexFormat* VertexFormat_FindGL(int id);

void VertexFormat_ProvideBuiltins();
