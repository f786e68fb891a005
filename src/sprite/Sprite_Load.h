// Run-time sprite loading shared by the immediate loaders and the
// asynchronous sprite_add_ext path: the frame-count rule and the trimming of a
// decoded strip into per-frame page entries.
#pragma once
#include <cstdint>

struct TPageEntry;

// Frame counts below 1 count as 1; counts above this are refused (a frame
// list of that size could not be drawn or held in page entries anyway).
constexpr int kMaxRuntimeFrames = 0x8000;
int Sprite_ClampFrameCount(int frames);

// Trims each frame of a width x height RGBA strip cut into `frames` frames
// (frames already clamped, 1..kMaxRuntimeFrames) to its pixels with non-zero
// alpha. out receives `frames` entries (texture -1) whose page rectangle is
// the trimmed rectangle on the strip; a frame without such pixels gets a 2 x 2
// entry at -1, -1. bounds receives left, top, right, bottom over the frames
// with pixels, in frame coordinates (an inverted box when there are none).
void Sprite_TrimStrip(const uint8_t* pixels, int width, int height, int frames, TPageEntry* out, float bounds[4]);

// The decode step of an asynchronous load, safe on a worker thread: the file
// bytes decoded by their magic ("GIF8", PNG, "fioq"/"2zoq", FF D8 FF) and
// trimmed into per-frame entries. The result's blocks belong to the caller
// until a sprite takes them (CSprite::TakeLoadedStrip) or
// Sprite_FreeDecodedStrip releases them.
struct SpriteDecodedStrip {
    uint8_t* pixels = nullptr;  // width x height RGBA (Image_FreePixels)
    int width = 0, height = 0;
    int frames = 0;
    TPageEntry** entries = nullptr;  // frames entries, each a memory-manager block
    float bounds[4] = {0, 0, 0, 0};
};
enum : int { kSpriteDecodeOK = 0, kSpriteDecodeUnknown = -1, kSpriteDecodeFailed = -2 };
// frames below 1 count as 1; more than kMaxRuntimeFrames fail.
int Sprite_DecodeStrip(const uint8_t* bytes, uint32_t size, int frames, SpriteDecodedStrip* out);
void Sprite_FreeDecodedStrip(SpriteDecodedStrip* strip);

// The asynchronous steps of a sprite_add_ext load (see CSprite::RequestLoad).
// Each finds its request by id under the texture load manager's lock.
struct SpriteLoadRequest;
// File bytes (memory manager, taken over) or null: starts the decode job, or
// marks the read failed.
void Sprite_OnFileRead(uint8_t* data, int size, int requestId);
// The end of a sprite_add_ext download: status 200 with bytes (copied)
// starts the decode job; anything else records the status and marks the
// read failed. The load manager posts the result.
void Sprite_OnHttpData(int requestId, int httpStatus, const uint8_t* data, int64_t size);
// Starts the download of a sprite_add_ext request through the installed
// client (Sprite_SetHttpHooks); false when none is installed or it refused.
bool Sprite_StartDataDownload(const char* url, int requestId);
// Chooses the decoder by the bytes' magic and queues it (state 14 when the
// bytes are no known image or the job cannot start). Caller holds the lock.
void Sprite_DecodeLoadedData(SpriteLoadRequest* r);
// The decoder's completion, on a job worker: trims the strip into entries.
void Sprite_DecodeDone(uint8_t* pixels, int width, int height, int requestId);
// The finish hook of the load machine: the request's sprite takes the load.
bool Sprite_FinishLoadRequest(SpriteLoadRequest* r);

class CSpriteSkeleton;
// A skeleton sprite's size from its setup pose: the bounds of its region
// and mesh attachments (each skin tried in turn when the current one shows
// none). False, size unchanged, when nothing shows.
bool Sprite_SetupSkeletonPose(CSpriteSkeleton* skeleton, int32_t* width, int32_t* height);
// Makes the sprite a skeleton sprite of a loaded skeleton (taken over),
// sized by its setup pose; its index and name stay.
class CSprite;
void Sprite_TakeSkeleton(CSprite* sprite, CSpriteSkeleton* skeleton);
