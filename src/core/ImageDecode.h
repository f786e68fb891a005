// Image decoding: PNG, JPEG, GIF and the runner's own compressed format
// ("fioq", and "2zoq" which wraps a "fioq" image in a bzip2 stream).
//
// Every decoder takes a complete file held in memory and yields width x height
// pixels of four bytes each (red, green, blue, alpha; straight alpha), rows from
// the top without padding. Images arrive from game files, save files and URLs,
// so every decoder is bounded by its input and fails with null on bad data.
#pragma once
#include <cstdint>

enum ImageKind : int {
    IMAGE_UNKNOWN = 0,
    IMAGE_QOIF = 1,  // "fioq" or "2zoq"
    IMAGE_GIF = 2,
    IMAGE_PNG = 3,
    IMAGE_JPEG = 4,
};

constexpr uint32_t kMagicQOIF = 0x716F6966u;  // "fioq"
constexpr uint32_t kMagicQOZ2 = 0x716F7A32u;  // "2zoq"
constexpr uint32_t kMagicGIF = 0x38464947u;   // "GIF8"
constexpr uint32_t kMagicPNG = 0x474E5089u;   // 0x89 "PNG"

// Chooses the decoder by the first four bytes; fewer than four bytes is unknown.
ImageKind Image_GetKind(const void* bytes, uint32_t count);
// Header-only size of any supported image; false (and -1 x -1) when unknown or bad.
bool Image_ReadSize(const void* bytes, uint32_t count, int* width, int* height);
// Decodes any supported image; free the result with Image_FreePixels.
uint8_t* Image_Decode(const void* bytes, uint32_t count, int* width, int* height);
void Image_FreePixels(void* pixels);

// Upper bound on the pixels of one decoded image (and on each side), so that a
// tiny header cannot ask for gigabytes. Defaults: 16384 per side, 2^28 pixels.
void Image_SetLimits(int maxSide, int64_t maxPixels);
bool Image_SizeAllowed(int64_t width, int64_t height);

// The runner's own format.
uint8_t* ReadQOIF(const void* bytes, uint32_t count, int* width, int* height, bool halve = false);
void QOIF_Free(void* pixels);
bool QOIF_ReadSize(const void* bytes, uint32_t count, int* width, int* height);

// PNG. PNG_Decode uses one shared decoder that lives until PNG_Free; a second
// PNG_Decode before PNG_Free returns the first image again.
uint8_t* PNG_Decode(const void* bytes, uint32_t count, int* width, int* height, bool halve);
void PNG_Free();
bool PNG_ReadSize(const void* bytes, uint32_t count, int* width, int* height);
// Decodes into a new buffer owned by the caller (Image_FreePixels); no shared
// state, safe on any thread. Halves by the global texture scale when asked.
uint8_t* PNG_DecodeOwned(const void* bytes, uint32_t count, int* width, int* height, bool halve);

struct PNGReader;
PNGReader* PNGReader_Create(const void* bytes, uint32_t count);
bool ReadPNG(PNGReader* reader);
void PNGReader_Destroy(PNGReader* reader);
uint8_t* PNGReader_Pixels(PNGReader* reader, int* width, int* height);

// JPEG (libjpeg 6b interface).
uint8_t* ReadJPEG(const void* bytes, uint32_t count, int* width, int* height, bool halve = false);
void JPEG_Free(void* pixels);
bool JPEG_ReadSize(const void* bytes, uint32_t count, int* width, int* height);

// GIF (giflib 5): the first image of the file on its logical screen.
uint8_t* ReadGIF(const void* bytes, uint32_t count, int* width, int* height, bool halve = false,
                 bool fixEdges = true);
void GIF_Free(void* pixels);
bool GIF_ReadSize(const void* bytes, uint32_t count, int* width, int* height);

// Decode jobs. The callback receives (pixels or null, width, height, user
// value); the pixels then belong to the receiver (Image_FreePixels).
using ImageDecodeCallback = int (*)(uint8_t* pixels, int width, int height, intptr_t user);
struct ImageDecodeJob;
using ImageJobBody = int (*)(void* job);
// The job system the queue functions hand their bodies to: returns a task id,
// -1 when it could not queue. Without one set the queue functions return false
// and the caller decodes another way.
using ImageJobQueueFn = int64_t (*)(ImageJobBody body, void* job, int64_t dependency);
void Image_SetJobQueue(ImageJobQueueFn fn);

bool PNG_QueueDecode(const void* bytes, uint32_t count, ImageDecodeCallback cb, intptr_t user,
                     int64_t taskToken, bool halve);
bool QOIF_QueueDecode(const void* bytes, uint32_t count, ImageDecodeCallback cb, intptr_t user,
                      int64_t taskToken, bool halve);
bool JPEG_QueueDecode(const void* bytes, uint32_t count, ImageDecodeCallback cb, intptr_t user,
                      int64_t taskToken, bool halve);
bool GIF_QueueDecode(const void* bytes, uint32_t count, ImageDecodeCallback cb, intptr_t user,
                     int64_t taskToken, bool halve);

// Halving helpers (PNG global texture scale, mipmaps). Work in place when
// dst == src and the destination is half the source.
void HalfTextureRGBA(int dw, int dh, uint8_t* dst, int sw, int sh, const uint8_t* src);
void HalfTextureRGB(int dw, int dh, uint8_t* dst, int sw, int sh, const uint8_t* src);

// Global texture scale (1, 2, 4, ...): PNG decodes with halve set are reduced by it.
extern int g_TextureGlobalScale;
