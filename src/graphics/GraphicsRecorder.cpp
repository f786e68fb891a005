// A growable recording of triangle, line and point vertices whose colour can be
// swapped afterwards.
#include "graphics/GraphicsRecorder.h"

#include <cstring>
#include <initializer_list>

#include "core/MemoryManager.h"
#include "linux/Graphics_FunctionsM.h"

using V36 = Vertex_PosNormalColourUV;

// Gathers vertices into three lists that own their memory and grow on demand. Record turns strips
// and fans into plain lists, asking Reserve for the exact number of vertices first, because the
// appends do no bounds check. Recolour later rewrites matching vertices in place, and the
// destructor frees the lists.
GraphicsRecorder::~GraphicsRecorder() {
    for (RecordList* l : {&m_triangles, &m_lines, &m_points})
        if (l->verts) KN_FREE(l->verts);
}

bool GraphicsRecorder::Reserve(RecordList& list, int request) {
    int64_t want;
    if (request == -1) {
        // An exact fit; an empty list gives want 0, which frees the block and leaves a null
        // pointer.
        want = list.count;
    } else {
        if (request < 0) return false;
        if (int64_t(list.count) + request <= list.capacity) return true;
        // The first block is exactly the request, later ones double: capacity 8 with 7 used and 4
        // wanted gives 16. A request of 0 has already returned, so want is never 0 in the loop,
        // where doubling would not end.
        want = list.capacity == 0 ? request : list.capacity;
        while (want < int64_t(list.count) + request) want *= 2;
    }
    // The cap of 67108864 vertices also keeps want within int.
    if (want > (int64_t(1) << 26)) return false;
    if (want == list.capacity) return true;
    V36* fresh = nullptr;
    if (want > 0) {
        // The old block is freed only after the copy, so a failed allocation leaves the list
        // intact.
        fresh = static_cast<V36*>(KN_ALLOC(uint64_t(want) * sizeof(V36)));
        if (!fresh) return false;
        if (list.count) std::memcpy(fresh, list.verts, size_t(list.count) * sizeof(V36));
    }
    if (list.verts) KN_FREE(list.verts);
    list.verts = fresh;
    list.capacity = int(want);
    return true;
}

void GraphicsRecorder::Record(int kind, int n, const V36* v) {
    if (!v || n <= 0) return;
    auto append = [](RecordList& l, const V36& x) { l.verts[l.count++] = x; };
    switch (kind) {
        case 2:
            if (!Reserve(m_lines, n)) return;
            for (int i = 0; i < n; ++i) append(m_lines, v[i]);
            break;
        case 3:
            // Each inner point is stored twice: 4 points make 3 segments, or 6 vertices.
            if (n < 2 || !Reserve(m_lines, 2 * n - 2)) return;
            for (int i = 0; i + 1 < n; ++i) append(m_lines, v[i]), append(m_lines, v[i + 1]);
            break;
        case 4:
            if (!Reserve(m_triangles, n)) return;
            for (int i = 0; i < n; ++i) append(m_triangles, v[i]);
            break;
        case 5:
            // Every other triangle of a strip turns the other way; swapping its
            // first two vertices keeps the winding of the list the same.
            if (n < 3 || !Reserve(m_triangles, 3 * n - 6)) return;
            for (int i = 0; i + 2 < n; ++i) {
                if (i & 1) append(m_triangles, v[i + 1]), append(m_triangles, v[i]);
                else append(m_triangles, v[i]), append(m_triangles, v[i + 1]);
                append(m_triangles, v[i + 2]);
            }
            break;
        case 6:
            // Every triangle starts at v[0]: 5 vertices give 3 triangles, or 9 stored vertices.
            if (n < 3 || !Reserve(m_triangles, 3 * n - 6)) return;
            for (int i = 1; i + 1 < n; ++i)
                append(m_triangles, v[0]), append(m_triangles, v[i]), append(m_triangles, v[i + 1]);
            break;
        default:
            if (!Reserve(m_points, n)) return;
            for (int i = 0; i < n; ++i) append(m_points, v[i]);
            break;
    }
}

void GraphicsRecorder::Recolour(uint32_t colour) {
    if (m_colour & 1) return;
    // Vertices get the colour with bit 0 cleared, but m_colour keeps the bit. A new colour with
    // bit 0 set is therefore the last one taken.
    const uint32_t fresh = colour & ~1u;
    for (RecordList* l : {&m_triangles, &m_lines, &m_points})
        for (int i = 0; i < l->count; ++i)
            if (l->verts[i].colour == m_colour) l->verts[i].colour = fresh;
    // Called before m_colour changes, so the callback still sees the old value in Colour().
    if (releaseBuffers) releaseBuffers(this);
    m_colour = colour;
}
