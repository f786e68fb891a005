// Texture groups and streaming: the groups of the game data ("TGIN"), the
// named embedded images ("EMBI", the fallback texture among them) and the
// `TextureLoadManager`, which brings pages of dynamic groups and external
// pages into memory through small request machines advanced once per frame.
// File reads and decodes may finish on job workers; their callbacks find the
// request by id under "TextureLoadMutex" and only store results and states.
#pragma once
#include <atomic>
#include <cstdint>

class Mutex;
struct TPageEntry;
struct SpriteLoadRequest;

struct TextureGroupInfo {
    const char* name = nullptr;       // into the game data
    const char* directory = nullptr;  // null or empty: none
    const char* suffix = nullptr;
    int32_t type = 0;                 // 0 default (pages in the game data), else dynamic
    uint8_t loaded = 0, fetched = 0, failed = 0;
    int32_t textureCount = 0, spriteCount = 0, fontCount = 0, tilesetCount = 0;
    int32_t* textures = nullptr;  // texture ids once remapped (owned)
    int32_t* sprites = nullptr;   // resource indices (owned copies)
    int32_t* fonts = nullptr;
    int32_t* tilesets = nullptr;
};

struct EmbeddedImage {
    const char* name = nullptr;
    TPageEntry* entry = nullptr;
};

// Decoder kinds of a texture request.
enum : int32_t { kTexDecodeNone = -1, kTexDecodePNG = 1, kTexDecodeOwn = 2, kTexDecodeGIF = 3, kTexDecodeJPEG = 4 };

struct TextureLoadRequest {
    TextureLoadRequest(int textureId, bool fetch);
    ~TextureLoadRequest();
    int32_t id = 0;
    int32_t textureId = -1;
    uint8_t fetch = 0;
    char* fileName = nullptr;
    uint8_t* bytes = nullptr;
    int32_t byteCount = 0;
    uint8_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    int32_t decoder = kTexDecodeNone;
    std::atomic<int32_t> state{0};
    uint8_t cancelled = 0;
    struct TextureTableEntry* entry = nullptr;
    TextureLoadRequest* next = nullptr;
    TextureLoadRequest* prev = nullptr;
};

struct GroupLoadRequest {
    GroupLoadRequest(int group, bool fetch);
    int32_t id = 0;
    int32_t group = -1;
    uint8_t fetch = 0;
    std::atomic<int32_t> state{0};
    uint8_t cancelled = 0;
    GroupLoadRequest* next = nullptr;
    GroupLoadRequest* prev = nullptr;
};

// A doubly linked request list; destroying it deletes its elements.
template <class T>
struct RequestList {
    T* head = nullptr;
    T* tail = nullptr;
    int32_t count = 0;
    void Append(T* r) {
        r->next = nullptr;
        r->prev = tail;
        if (tail) tail->next = r;
        else head = r;
        tail = r;
        ++count;
    }
    void Remove(T* r) {
        if (r->prev) r->prev->next = r->next;
        else head = r->next;
        if (r->next) r->next->prev = r->prev;
        else tail = r->prev;
        r->next = r->prev = nullptr;
        --count;
    }
    void Clear() {
        while (head) {
            T* r = head;
            Remove(r);
            delete r;
        }
    }
};

class TextureLoadManager {
public:
    TextureLoadManager();
    ~TextureLoadManager();
    TextureLoadManager(const TextureLoadManager&) = delete;
    TextureLoadManager& operator=(const TextureLoadManager&) = delete;
    void Init();

    bool LoadGroup(int group, bool fetch, bool asynchronous);
    bool LoadGroup(const char* name, bool fetch, bool asynchronous);
    bool UnloadGroup(int group);
    bool UnloadGroup(const char* name);
    TextureGroupInfo* FindGroup(const char* name, int* index);

    void Update();
    bool ProcessTextureRequest(TextureLoadRequest* r, bool asynchronous);
    bool ProcessGroupRequest(GroupLoadRequest* r, bool asynchronous);
    bool ProcessSpriteRequest(SpriteLoadRequest* r, bool asynchronous);

    void CancelTextureRequests(int textureId, bool alsoGroups);
    void CancelTextureRequest(TextureLoadRequest* r, bool alsoGroups);
    void CancelGroupRequests(int group, bool alsoTextures);
    void CancelGroupRequest(GroupLoadRequest* r, bool alsoTextures);
    void CancelAll();

    TextureLoadRequest* FindTextureRequest(int id);
    GroupLoadRequest* FindGroupRequest(int id);
    int FindTextureRequestId(int textureId, bool fetchOnly);
    int FindGroupRequestId(int group, bool fetchOnly);

    // Sprite load requests (SpriteLoadRequest.h).
    SpriteLoadRequest* FindSpriteRequest(int id);
    int FindSpriteRequestId(int sprite);
    void CancelSpriteRequests(int sprite);
    void CancelSpriteRequest(SpriteLoadRequest* r);
    void DetachSpriteRequests(int sprite);
    void DetachSpriteRequest(SpriteLoadRequest* r);

    // Waits (bounded) for callbacks still outstanding, then frees every request.
    void DrainAndClear();

    RequestList<TextureLoadRequest> textureRequests;
    RequestList<SpriteLoadRequest> spriteRequests;
    RequestList<GroupLoadRequest> groupRequests;
    bool automaticLoading = true;
    bool debug = false;
    bool asynchronous = true;
    int32_t fallbackSprite = -1;
    Mutex* mutex = nullptr;
    bool initialised = false;

private:
    void FinishTexture(TextureLoadRequest* r, int next);
    bool StepTexture(TextureLoadRequest* r, bool asynchronous, bool* done);
    bool StepGroup(GroupLoadRequest* r, bool asynchronous, bool* done);
};

// The run's manager (null until start-up creates it).
extern TextureLoadManager* g_pTextureLoadManager;
// Creates and initialises the manager once; Destroy frees it with its requests.
void TextureLoadManager_Create();
void TextureLoadManager_Destroy();
// Callbacks of the file reader and of the decode jobs (any thread).
void TextureLoadManager_OnFileRead(uint8_t* bytes, int count, int requestId);
int TextureLoadManager_OnImageDecoded(uint8_t* pixels, int width, int height, intptr_t requestId);
// "TextureLoadMutex" (null before the manager exists).
Mutex* TextureLoadManager_Mutex();

// The next id of each kind of request: the counter's value, which then
// becomes value + 1 (0 after a value below -1).
int32_t TextureRequest_NextId(int32_t* counter);
int32_t SpriteRequest_NextId();

// Page files: the name a texture request reads (at most 259 characters).
void TextureLoad_PageFileName(int textureId, char* out, size_t outSize);
// Where page files are read: the save area first, then the folder set here
// (the game's own folder), then the bundle. Names with ".." are refused.
void TextureLoad_SetPageFolder(const char* folder);
uint8_t* TextureLoad_ReadPageFile(const char* name, int* size);
bool TextureLoad_PageFileExists(const char* name);

// Groups.
bool TextureGroup_LoadChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize);
bool EmbeddedImage_LoadChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize);
void TextureGroup_Clear();
int GR_TextureGroup_Count();
TextureGroupInfo* GR_TextureGroup_Get(int index);
TextureGroupInfo* GR_TextureGroup_FindByTexture(int textureId);
int GR_TextureGroup_IndexByTexture(int textureId);
void GR_TextureGroup_RemapTextures();
void GR_TextureGroup_AssignTextures();
// Remaps and assigns once both the groups and the pages are read.
void GR_TextureGroup_PagesReady();
void GR_TextureGroup_UpdateStatus(int group);
int GR_TextureGroup_GetStatus(int group);
const char* GR_TextureGroup_StatusName(int status);

int GR_EmbeddedImage_Count();
EmbeddedImage* GR_EmbeddedImage_Get(int index);
EmbeddedImage* GR_EmbeddedImage_Find(const char* name, bool bySubstring);
void GR_EmbeddedImage_FindFallback();
EmbeddedImage* GR_EmbeddedImage_Fallback();

// The group list of the debug overlay, drawn through the text operations given.
struct DebugTextOps {
    void (*drawOutlined)(float x, float y, const char* text) = nullptr;
    int (*width)(const char* text) = nullptr;
    int lineHeight = 0;
};
void GR_TextureGroup_DrawDebugInfo(const DebugTextOps& ops);

// Sprite services the streaming code needs from the sprite area: whether a
// sprite exists and the texture reference of its first frame (-1 none).
struct TextureSpriteHooks {
    bool (*exists)(int sprite) = nullptr;
    intptr_t (*firstFrameTexture)(int sprite) = nullptr;
};
void TextureLoad_SetSpriteHooks(const TextureSpriteHooks& hooks);
const TextureSpriteHooks& TextureLoad_SpriteHooks();

// The texture debug level (texture_debug_messages) and the log lines the
// device-texture code prints through it.
extern int g_TextureDebugMessages;
void Texture_LogUploaded(const struct CDeviceTexture* texture);
void Texture_LogFlushed(const struct CDeviceTexture* texture);
