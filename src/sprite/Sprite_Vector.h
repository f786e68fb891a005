// Vector sprites: the in-memory model of a vector data block (a dictionary
// of shapes cut into triangle meshes and of bitmaps, and a timeline of
// display lists), its reader, the gradient and bitmap textures made at load,
// and the drawing of one frame with stencil clip masks and anti-aliasing
// fringes. Main thread only; drawing shares static point buffers.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Matrix44.h"

class CSprite;
struct TPageEntry;
struct CDeviceTexture;

// Fringes of vector shapes: drawn when enabled, this wide in screen pixels.
extern bool g_VectorAAEnabled;
extern float g_VectorAALevel;

enum VectorItemKind : int32_t { VECTOR_ITEM_SHAPE = 1, VECTOR_ITEM_BITMAP = 2 };
enum VectorFillKind : int32_t { VECTOR_FILL_SOLID = 1, VECTOR_FILL_GRADIENT = 2, VECTOR_FILL_BITMAP = 3 };

// Blocks read points into fixed buffers of this many points.
constexpr int32_t kVectorMaxPoints = 65536;

struct VectorGradientRecord {
    int32_t ratio;
    uint32_t colour;  // red in the low byte
};

struct VectorFill {
    int32_t kind = 0;
    uint32_t colour = 0;       // solid
    int32_t gradientType = 0;  // gradient: 0 linear, 1 radial
    int32_t mode = 0;          // bitmap: 0 or 2 repeat, 1 or 3 clamp
    int32_t bitmapId = 0;
    int32_t bitmapItem = -1;  // dictionary position of the bitmap, -1 none
    int32_t frameEntry = -1;  // gradient: the sprite's frame entry holding its texture
    Matrix44 transform{};     // shape coordinates to the gradient square / bitmap pixels
    std::vector<VectorGradientRecord> records;
    int32_t textureId = -1;  // gradient texture made at load
};

// One cut piece of a shape (arrays as stored; indices checked at load).
struct VectorMesh {
    int32_t kept = 0;
    int32_t fillStyle = -1;
    int32_t lineStyle = -1;
    std::vector<float> fillPoints;         // A (x, y) pairs, twips
    std::vector<uint16_t> second;          // 2B values, unused
    std::vector<uint16_t> fillTriangles;   // 3C
    std::vector<float> linePoints;         // D pairs
    std::vector<uint16_t> lineTriangles;   // 3E
    std::vector<uint16_t> fillFringe;      // 2F
    std::vector<float> fillFringeVectors;  // G pairs
    std::vector<uint16_t> lineFringe;      // 2H
    std::vector<float> lineFringeVectors;  // I pairs
    int32_t FillPointCount() const { return int32_t(fillPoints.size() / 2); }
    int32_t LinePointCount() const { return int32_t(linePoints.size() / 2); }
};

struct VectorStyleGroup {
    std::vector<VectorMesh> meshes;
    std::vector<std::unique_ptr<VectorFill>> fills;  // null entries allowed
    std::vector<uint32_t> lineColours;
};

struct VectorItem {
    int32_t kind = 0;
    int32_t id = 0;
    // Shapes.
    int32_t kept[4] = {0, 0, 0, 0};
    std::vector<VectorStyleGroup> groups;
    // Bitmaps.
    int32_t bitmapType = 0;
    int32_t width = 0, height = 0;    // stored size
    int32_t frameEntry = -1;          // version 8 and above: the sprite's frame entry
    int32_t textureId = -1;           // made from embedded pixels
    int32_t decodedWidth = 0, decodedHeight = 0;
};

struct VectorDisplayObject {
    int32_t placed = 0;
    int32_t item = 0;
    int32_t depth = 0;
    int32_t clipDepth = 0;
    int32_t mult[4] = {256, 256, 256, 256};
    int32_t add[4] = {0, 0, 0, 0};
    int32_t fringeAdd[4] = {0, 0, 0, 0};
    float bounds[4] = {0, 0, 0, 0};
    Matrix44 transform{};
};

struct VectorFrame {
    std::vector<VectorDisplayObject> objects;
    float bounds[4] = {0, 0, 0, 0};  // left, right, top, bottom in pixels
};

struct VectorTimeline {
    int32_t kept = 0;
    float bounds[4] = {0, 0, 0, 0};  // left, right, top, bottom in pixels
    int32_t width = 0, height = 0;
    std::vector<VectorFrame> frames;
};

// A number no other vector data of this run has had: images cached of a
// sprite's data stay with the data, not with a reused address.
uint64_t Vector_NextSerial();

// Everything a vector sprite holds; the sprite owns it.
struct CVectorData {
    uint64_t serial = Vector_NextSerial();
    int32_t version = 4;
    std::vector<VectorItem> items;
    VectorTimeline timeline;
    std::vector<std::vector<uint8_t>> maskStreams;  // run-length collision masks
    std::vector<const TPageEntry*> entries;         // record frame entries (version 8 bitmaps)
    ~CVectorData();
};

// Gradient colour at a ratio (clamped to 0..255) from sorted records.
uint32_t VectorGradient_ColourAt(const std::vector<VectorGradientRecord>& records, int32_t ratio);
// The texels of a gradient: 256 x 1 for type 0, 64 x 64 for type 1; false
// (nothing made) for other types. Pixels are RGBA bytes.
bool VectorGradient_Texels(const VectorFill& fill, std::vector<uint8_t>* pixels, int* width, int* height);
// A gradient's texture id (-1 when none can be made).
int VectorGradient_CreateTexture(const VectorFill& fill);
// Decodes an embedded bitmap (type 0..9) into RGBA pixels; false leaves it
// without a texture. data1..3 are the three stored byte runs.
bool VectorBitmap_Decode(int32_t type, int32_t width, int32_t height, const uint8_t* data1, uint32_t len1,
                         const uint8_t* data2, uint32_t len2, const uint8_t* data3, uint32_t len3,
                         const uint8_t* jpegTables, uint32_t tablesLen, std::vector<uint8_t>* pixels, int* outW,
                         int* outH);

// Reads a vector block of size bytes. On a block that does not hold what
// its counts claim, answers null and puts a short reason in *why.
std::unique_ptr<CVectorData> Vector_ReadBlock(const uint8_t* block, uint64_t size, const char** why);
// Decodes one run-length mask stream into a ((width + 7) / 8) x height mask.
void Vector_DecodeRLE(const uint8_t* runs, uint32_t length, int width, int height, uint8_t* out);

// Reads a whole ".zqs" file (save area first, then the bundle) into the
// sprite; false when missing, unreadable or damaged. On success the sprite
// is a vector sprite.
bool Sprite_LoadVectorFile(CSprite* sprite, const char* path, int originX, int originY);
