// CSprite: the sprite resource. Frames of one size on texture pages (or in
// run-time textures), an origin, a bounding box and its mode, optional 1-bit
// collision masks, a playback speed and a kind of content (bitmap, vector,
// skeleton). Instances, layers, fonts and the drawing builtins read it.
// Main thread only.
#pragma once
#include <cstdint>
#include <vector>

struct TPageEntry;
struct SpriteLoadRequest;
class CBitmap32;
class TBitmap;
class CInstance;
class CSpriteSkeleton;
class CNineSliceData;
struct CVectorData;

enum SpriteType : int32_t { SPRITE_BITMAP = 0, SPRITE_VECTOR = 1, SPRITE_SKELETON = 2 };
enum SpriteBBoxMode : int32_t { BBOX_AUTOMATIC = 0, BBOX_FULL = 1, BBOX_MANUAL = 2 };
// How collisions test the sprite: box only, the per-pixel masks, the rotated
// box, or a skeleton's bounding-box attachments.
enum SpriteCollisionKind : int32_t {
    SPRITE_COLLISION_BOX = 0,
    SPRITE_COLLISION_PRECISE = 1,
    SPRITE_COLLISION_ROTATED = 2,
    SPRITE_COLLISION_SKELETON = 3,
};
// Mask shapes of sprite_collision_mask.
enum : int { MASK_SHAPE_PRECISE = 0, MASK_SHAPE_RECTANGLE = 1, MASK_SHAPE_ELLIPSE = 2, MASK_SHAPE_DIAMOND = 3 };

constexpr int32_t kSkeletonFrameCount = 0x7fffffff;

// One run-time mask: ((width + 7) / 8) x height bytes, most significant bit
// leftmost, rows from the top; a set bit is solid.
struct SpriteMask {
    int32_t byteSize;
    uint8_t* bits;
};

// Where a sprite record lives: the game data image, its size and the header's
// version-2 flag (speeds, sequences and nine-slices are only stored then).
struct SpriteLoadContext {
    const uint8_t* image = nullptr;
    uint64_t size = 0;
    bool version2 = false;
};

// How a run-time image becomes frames: the strip's frame count (below 1 counts
// as 1), the collision kind (precise), keying out the bottom-left colour,
// smoothing its edges, the origin, and whether the pixels are copied with
// their alpha (keepAlpha) or converted first (alpha made opaque).
struct SpriteLoadOptions {
    int frames = 1;
    bool precise = false;
    bool removeBackground = false;
    bool smooth = false;
    int originX = 0;
    int originY = 0;
    bool keepAlpha = true;
};

// An axis-aligned box in floats: left, top, right, bottom.
struct SpriteBox {
    float left, top, right, bottom;
};

class CSprite {
public:
    CSprite();
    virtual ~CSprite();
    CSprite(const CSprite&) = delete;
    CSprite& operator=(const CSprite&) = delete;

    void Reset();
    // Fills the sprite from its record at recordOffset. False (with a console
    // message, the sprite left empty) when the record runs outside the image
    // or holds impossible sizes.
    bool LoadFromChunk(uint32_t recordOffset, const SpriteLoadContext& ctx);
    void Assign(const CSprite* source);
    // Attaches a nine-slice struct (null detaches); the collector keeps an
    // attached struct alive.
    void SetNineSliceData(CNineSliceData* data);
    // The sprite draws as a nine-slice.
    bool NineSliceEnabled() const;
    // The collision box in the instance's local space under a scale
    // (left, top, right, bottom, origin at 0): a nine-slice sprite maps its
    // box through the slices, so borders keep their size.
    void GetLocalBox(float xscale, float yscale, bool integerMode, float out[4]) const;

    intptr_t GetFrameTexture(int frame) const;
    // A new float[4] the caller frees with KN_FREE.
    float* GetFrameBounds(int frame) const;
    TBitmap* GetSaveBitmap(int frame) const;
    void CreateTextures();
    void CreateFrameEntries();
    void FreeTextures();
    void ComputeMaxRadius();
    // Frames as bitmaps from pixels (run-time sprites and tests): takes the
    // bitmaps over, sets the size and makes textures, entries, box and masks.
    void SetFromBitmaps(CBitmap32** bitmaps, int count, int originX, int originY, bool precise);

    // Run-time loading and editing of frames (Sprite_Load.cpp). The loaders
    // answer false, leaving the sprite reset, on unreadable files or images.
    bool LoadFromFile(const char* path, const SpriteLoadOptions& o);
    // PNG, GIF or JPEG chosen by the first bytes; anything else is refused.
    bool LoadFromImage(const uint8_t* bytes, uint32_t size, const SpriteLoadOptions& o);
    // width x height RGBA pixels cut into a horizontal strip of frames.
    bool LoadFromPixels(const uint8_t* pixels, int width, int height, const SpriteLoadOptions& o);
    void SetFromBitmap(const TBitmap* bitmap, bool precise, bool transparent, bool smooth, bool preload, int originX,
                       int originY, bool keepAlpha);
    void AddFrameFromBitmap(const TBitmap* bitmap, bool removeBackground, bool smooth, bool keepAlpha);
    // sprite_merge: appends the source's frames, scaled to this sprite's size.
    // False (after a script error) when this sprite belongs to the game file.
    bool AddFromSprite(const CSprite* source);
    // sprite_set_alpha_from_sprite: each frame's alpha becomes at most the
    // luminance of the source frame (frame i from source frame i modulo its
    // count). Frames that live only in textures are read back first.
    void SetAlphaFromSprite(const CSprite* source);
    // A frame read back from its texture page at its untrimmed size (null
    // when the page is missing, not loaded or not of the 32-bit format).
    CBitmap32* GenerateBitmapDataForFrame(int frame) const;
    // Bitmaps for every frame; false at the first frame that cannot be read.
    bool GenerateBitmaps();
    // The end of an asynchronous load: one texture for the whole strip (from
    // the decoded pixels when given, else from the encoded file bytes) and
    // the trimmed per-frame entries of Sprite_TrimStrip, which the sprite
    // takes over (the array and each entry, memory-manager blocks). False,
    // with nothing taken, when no texture can be made.
    bool TakeLoadedStrip(const uint8_t* pixels, int width, int height, const uint8_t* encoded, uint32_t encodedSize,
                         int frames, TPageEntry** entries, const float bounds[4], int originX, int originY);
    // sprite_add_ext: lists a load request for this sprite with the texture
    // load manager and reads the file (save area, or the bundle when
    // inBundle); the rest follows asynchronously. False without a manager.
    bool RequestLoad(const char* name, int frames, int originX, int originY, bool prefetch, bool inBundle);
    // sprite_add_ext of a URL: the same request, its bytes downloaded instead
    // of read (Sprite_OnHttpData). False without a manager.
    bool RequestDownload(const char* url, int frames, int originX, int originY, bool prefetch);
    // The request's end on the main thread: the sprite takes one texture made
    // from the file's bytes and the trimmed per-frame entries (prefetch
    // uploads the kept pixels at once). False, with nothing taken, otherwise.
    bool FinishLoad(SpriteLoadRequest* request);

    // Vector content (Sprite_VectorLoad.cpp, Sprite_VectorDraw.cpp). The
    // reader answers false, with a console line, on a damaged block; the
    // entries are the record's frame entries that bitmaps may name.
    bool LoadVectorData(const uint8_t* block, uint64_t size, int originX, int originY,
                        std::vector<const TPageEntry*> entries);
    void FreeVectorData();
    void CreateMasksFromRLE(const std::vector<std::vector<uint8_t>>& streams);
    // One frame: colour 0xBBGGRR, angle in degrees, alpha 0..1.
    void DrawVector(int frame, uint32_t colour, float originX, float originY, float x, float y, float xscale,
                    float yscale, float angle, float alpha);

    // Bounding boxes and masks.
    void ComputeBoundingBox();
    void SetBBoxMode(int mode);
    void SetManualBBox(float left, float top, float right, float bottom);
    void CreateMasks();
    void FreeMasks();
    void SetCollisionMask(bool separate, int mode, const float box[4], int kind, uint32_t tolerance);
    void BuildShapeMask(const uint8_t* base, uint8_t* out, const CBitmap32* bitmap, int kind) const;
    const uint8_t* GetFrameMask(int frame) const;
    bool TestMaskBit(const uint8_t* mask, int x, int y) const;
    int MaskStride() const { return (m_width + 7) / 8; }
    int MaskBytes() const { return MaskStride() * m_height; }

    // Drawing (colours 0xBBGGRR, angles in degrees, alpha 0..1).
    void Draw(uint32_t colour, float frame, float x, float y, float xscale, float yscale, float angle, float alpha);
    void DrawInstance(CInstance* inst);
    void DrawSimple(float frame, float x, float y);
    void DrawInstanceSimple(CInstance* inst);
    void DrawPos(int frame, uint32_t colour, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
                 float y4, float alpha);
    void DrawStretched(int frame, uint32_t colour, float x, float y, float width, float height, float alpha);
    void DrawPart(int frame, uint32_t colour, float left, float top, float width, float height, float x, float y,
                  float xscale, float yscale, float alpha);
    void DrawGeneral(int frame, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                     float width, float height, float x, float y, float xscale, float yscale, float angle,
                     float alpha);
    void DrawTiled(int frame, bool tileH, bool tileV, uint32_t colour, float x, float y, float xscale, float yscale,
                   float areaL, float areaT, float areaW, float areaH, float alpha);

    // Mask tests (instance collision). Positions are the instances' rounded
    // positions; boxes the instances' world boxes {left, top, right, bottom}.
    static bool PreciseCollision(const CSprite* a, int frameA, const float* boxA, const CSprite* b, int frameB,
                                 const float* boxB, float ax, float ay, float axs, float ays, float aangle, float bx,
                                 float by, float bxs, float bys, float bangle);
    static bool PreciseCollisionInteger(const CSprite* a, int frameA, const float* boxA, const CSprite* b,
                                        int frameB, const float* boxB, float ax, float ay, float axs, float ays,
                                        float aangle, float bx, float by, float bxs, float bys, float bangle);
    bool CollisionPoint(int frame, const float* box, int x, int y, int px, int py, float xscale, float yscale,
                        float angle) const;
    bool CollisionRectangle(int frame, const float* box, int x, int y, const float* rect, float xscale,
                            float yscale, float angle) const;
    bool CollisionEllipse(int frame, const float* box, int x, int y, const float* rect, float xscale, float yscale,
                          float angle) const;
    bool CollisionLine(int frame, const float* box, int x, int y, int x1, int y1, int x2, int y2, float xscale,
                       float yscale, float angle) const;
    SpriteBox GetLocalBox(float xscale, float yscale) const;

    // Fields.
    int32_t m_runtimeMaskCount = 0;
    SpriteMask* m_runtimeMasks = nullptr;
    int32_t m_bitmapCount = 0;
    CBitmap32** m_bitmaps = nullptr;
    int32_t m_textureCount = 0;
    int32_t* m_textures = nullptr;
    TPageEntry** m_frameEntries = nullptr;
    CSpriteSkeleton* m_skeleton = nullptr;
    CVectorData* m_vector = nullptr;
    const uint8_t* m_storedMasks = nullptr;
    const char* m_name = nullptr;
    CNineSliceData* m_nineSlice = nullptr;  // attached by the nine-slice code
    uint32_t m_sequenceOffset = 0;          // record offset of the stored sequence, 0 = none
    uint32_t m_nineSliceOffset = 0;         // record offset of the stored nine-slice, 0 = none
    int32_t m_bboxMode = BBOX_AUTOMATIC;
    float m_bbox[4] = {0, 0, 0, 0};  // left, top, right, bottom
    int32_t m_frameCount = 0;
    int32_t m_width = 1;
    int32_t m_height = 1;
    int32_t m_originX = 0;
    int32_t m_originY = 0;
    int32_t m_maxRadius = 0;
    int32_t m_ownedEntryCount = 0;
    int32_t m_index = 0;
    int32_t m_storedMaskCount = 0;
    float m_playbackSpeed = 30.0f;
    int32_t m_speedType = 0;
    int32_t m_type = SPRITE_BITMAP;
    bool m_fromGameFile = false;
    int32_t m_collisionKind = SPRITE_COLLISION_PRECISE;
    bool m_masksOwned = false;
    bool m_transparent = true;
    bool m_smooth = false;
    bool m_preload = true;
    bool m_separateMasks = true;
    bool m_ownsEntries = false;

    bool HasSequence() const { return m_sequenceOffset != 0; }
    // Frees owned entries and the entry list (frames then draw from textures).
    void FreeFrameEntries();
};

// False when the sphere lies wholly outside one of the six planes {a, b, c, d}.
bool Frustum_ContainsSphere(const float planes[6][4], const float centre[3], float radius);

// Maximum distance from the origin to a frame corner, rounded up.
int32_t Sprite_MaxRadius(int width, int height, int originX, int originY);
