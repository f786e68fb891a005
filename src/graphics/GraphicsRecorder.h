// A growable recording of 36-byte vertices in three lists (triangles, lines,
// points) with a colour that can be swapped afterwards. Strips and fans are
// stored as plain lists. The back end can draw a recording from vertex
// buffers; nothing in the runner records into one yet.
#pragma once
#include <cstdint>

struct Vertex_PosNormalColourUV;

struct RecordList {
    Vertex_PosNormalColourUV* verts = nullptr;
    int count = 0;
    int capacity = 0;
};

class GraphicsRecorder {
public:
    explicit GraphicsRecorder(uint32_t colour) : m_colour(colour) {}
    ~GraphicsRecorder();
    GraphicsRecorder(const GraphicsRecorder&) = delete;
    GraphicsRecorder& operator=(const GraphicsRecorder&) = delete;

    // kind: 2 line list, 3 line strip, 4 triangle list, 5 triangle strip,
    // 6 triangle fan, anything else points.
    void Record(int kind, int count, const Vertex_PosNormalColourUV* vertices);
    // Vertices of the stored colour take the new one (bit 0 cleared); nothing
    // happens while the stored colour has bit 0 set.
    void Recolour(uint32_t colour);
    // Room for request more vertices (doubling); -1 shrinks to the count.
    static bool Reserve(RecordList& list, int request);

    const RecordList& Triangles() const { return m_triangles; }
    const RecordList& Lines() const { return m_lines; }
    const RecordList& Points() const { return m_points; }
    uint32_t Colour() const { return m_colour; }
    // Called when the recording changes so that buffers made from it go.
    void (*releaseBuffers)(GraphicsRecorder* recorder) = nullptr;

private:
    RecordList m_triangles, m_lines, m_points;
    uint32_t m_colour;
};
