// Texture groups, embedded images and the streaming request machines. See
// TextureLoadManager.h for the roles; the machines follow the state numbers
// named at each step.
#include "graphics/TextureLoadManager.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Console.h"
#include "core/JobManager.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "graphics/Graphics_Texture.h"
#include "core/ImageDecode.h"
#include "graphics/SpriteLoadRequest.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileM.h"

// Loads texture pages on request and keeps the group and embedded-image tables read from the game
// data. A request is a small state machine: a synchronous call runs it to its end, while an
// asynchronous one joins a list that Update advances. File bytes and decoded pixels come back
// through two callbacks, which find the request by id and move it out of its waiting state. The
// manager's mutex guards the lists and is taken again by the same thread in nested calls, so it
// must allow that. Groups derive their status from the table entries of their pages.
TextureLoadManager* g_pTextureLoadManager = nullptr;
// At 0 nothing is printed, at 1 pages made and textures that belong to a group are reported, and
// above 1 textures without a group as well.
int g_TextureDebugMessages = 0;

namespace {

// Texture request states.
enum : int32_t {
    // An asynchronous fetch of a page outside the save area runs 0, 1, 2, 3, 4, 6, 8, 10, and
    // without fetch 0, 1, 2, 5, 8, 10. A synchronous load never enters the waiting states: 0, 1,
    // 5, 8, 10, with 7 before 8 when fetching. States 9 and 11 to 14 are endings that lead to 10
    // on the next step.
    kTexNew = 0, kTexLocate = 1, kTexWaitFile = 2, kTexDecode = 3, kTexWaitDecode = 4, kTexCreate = 5,
    kTexCreateUpload = 6, kTexFetch = 7, kTexLoaded = 8, kTexCancelled = 9, kTexFinished = 10,
    kTexNoEntry = 11, kTexFileFailed = 12, kTexDecodeFailed = 13, kTexOther = 14,
};
// Group request states.
enum : int32_t { kGrpNew = 0, kGrpWaiting = 1, kGrpDone = 2, kGrpCancelled = 3, kGrpFinished = 4,
                 kGrpInvalid = 5, kGrpFailed = 6 };

// The position in this vector is the group number that page entries store in their group field.
// The texts in a record point into the game image, while its id arrays are owned by the record.
constinit std::vector<TextureGroupInfo> s_groups;
constinit std::vector<EmbeddedImage> s_embedded;
int s_fallbackImage = -1;
// Set once the lists hold texture ids instead of page indices, and cleared when the table is
// replaced, so that the conversion runs once per table.
bool s_groupsAssigned = false;
// Made on first use: not every compiler can build a string at compile time.
std::string& PageFolder() {
    static std::string folder;
    return folder;
}
TextureSpriteHooks s_spriteHooks;
SpriteLoadHooks s_spriteLoadHooks;

int32_t s_textureCounter = 0, s_groupCounter = 0, s_spriteCounter = 0;

// A borrowed texture does not count, so a request for such a page still goes on to make the page's
// own texture.
bool Resident(const TextureTableEntry* e) { return e && e->texture && !e->borrowed; }

bool ValidGroup(int g) { return g >= 0 && size_t(g) < s_groups.size(); }

uint32_t Read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A NUL-terminated text at an offset of the image; null for offset 0.
bool ReadText(const uint8_t* image, uint64_t size, uint32_t off, const char** out) {
    *out = nullptr;
    if (off == 0) return true;
    if (off >= size) return false;
    // The terminator must lie inside the image as well, or a later strlen on the text would run
    // past its end.
    const void* end = std::memchr(image + off, 0, size_t(size - off));
    if (!end) return false;
    *out = reinterpret_cast<const char*>(image + off);
    return true;
}

// A list {int32 count, count int32 values}; offset 0 is an empty list.
bool ReadList(const uint8_t* image, uint64_t size, uint32_t off, std::vector<int32_t>* out) {
    out->clear();
    if (off == 0) return true;
    if (uint64_t(off) + 4 > size) return false;
    const int32_t count = int32_t(Read32(image + off));
    // The sums are 64-bit, so a huge count cannot wrap round and pass. With a size of 100 and a
    // list at 84, three values end at 84 + 4 + 12 = 100 and fit; four do not.
    if (count < 0 || uint64_t(off) + 4 + uint64_t(count) * 4 > size) return false;
    out->resize(size_t(count));
    for (int32_t i = 0; i < count; ++i) (*out)[size_t(i)] = int32_t(Read32(image + off + 4 + size_t(i) * 4));
    return true;
}

// An empty list becomes null with a count of 0, which the loops over it accept. The array belongs
// to the caller, and FreeGroup returns it.
int32_t* OwnedCopy(const std::vector<int32_t>& v) {
    if (v.empty()) return nullptr;
    int32_t* p = static_cast<int32_t*>(KN_ALLOC(v.size() * sizeof(int32_t)));
    std::memcpy(p, v.data(), v.size() * sizeof(int32_t));
    return p;
}

// Releases the four arrays but not the texts, which lie in the game image. Resetting the record
// keeps stale pointers and counts from being used or freed again.
void FreeGroup(TextureGroupInfo& g) {
    KN_FREE(g.textures);
    KN_FREE(g.sprites);
    KN_FREE(g.fonts);
    KN_FREE(g.tilesets);
    g = TextureGroupInfo{};
}

bool HasParentSegment(const char* name) {
    const std::string s = name;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find_first_of("/\\", start);
        if (end == std::string::npos) end = s.size();
        if (s.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// An empty result means that the folder has no candidate, and FileExists answers false for it, so
// callers need no test of their own. This covers an unset folder, a null name, a parent segment
// and a leading slash.
std::string PageFolderPath(const char* name) {
    if (PageFolder().empty() || !name || HasParentSegment(name) || name[0] == '/') return {};
    return PageFolder() + "/" + name;
}

bool FileExists(const std::string& path) {
    if (path.empty()) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Keeps the owned file name of a request.
void SetFileName(TextureLoadRequest* r, const char* name) {
    // The old text is freed before the new one is read, so name must not be the request's own
    // fileName.
    KN_FREE(r->fileName);
    const size_t n = std::strlen(name);
    r->fileName = static_cast<char*>(KN_ALLOC(n + 1));
    std::memcpy(r->fileName, name, n + 1);
}

void FreeBytes(TextureLoadRequest* r) {
    KN_FREE(r->bytes);
    r->bytes = nullptr;
    r->byteCount = 0;
}
void FreePixels(TextureLoadRequest* r) {
    if (r->pixels) Image_FreePixels(r->pixels);
    r->pixels = nullptr;
}

// Makes the device texture of a page from its file bytes (states 5 and 6).
bool CreatePageTexture(TextureLoadRequest* r) {
    if (g_TextureDebugMessages > 0)
        g_pConsole->Output("Loaded texture - %s - %d(%08x)\n", r->fileName ? r->fileName : "", r->byteCount,
                           unsigned(r->byteCount));
    DeviceTextureInfo info;
    CDeviceTexture* t = Graphics::CreateTextureFromImage(r->bytes, uint32_t(r->byteCount), &info, 6, false);
    // On failure the bytes still belong to the request, and StepTexture frees them.
    if (!t) return false;
    r->bytes = nullptr;  // the device texture owns them now
    r->byteCount = 0;
    TextureTableEntry* e = r->entry;
    t->textureId = r->textureId;
    e->texture = t;
    e->borrowed = 0;
    e->loadError = 0;
    // A size below 1 is raised to 1 so that the inverses stay finite; a 256-wide page gets 1 / 256
    // = 0.00390625.
    const int w = info.width > 0 ? info.width : 1, h = info.height > 0 ? info.height : 1;
    e->width = e->texWidth = int16_t(w);
    e->height = e->texHeight = int16_t(h);
    e->invTexWidth = 1.0f / float(w);
    e->invTexHeight = 1.0f / float(h);
    return true;
}

// Decides by the content of the bytes, not by the file name. kTexDecodeNone makes StepTexture go
// on to state 5 without a decode.
int DecoderOf(const uint8_t* bytes, int count) {
    switch (Image_GetKind(bytes, uint32_t(count))) {
        case IMAGE_PNG: return kTexDecodePNG;
        case IMAGE_QOIF: return kTexDecodeOwn;
        case IMAGE_GIF: return kTexDecodeGIF;
        case IMAGE_JPEG: return kTexDecodeJPEG;
        default: return kTexDecodeNone;
    }
}

// False means that no decode was queued and no callback will follow from here; StepTexture then
// decodes on the spot and reports the result itself.
bool QueueDecode(int kind, const uint8_t* bytes, int count, ImageDecodeCallback cb, intptr_t user, int64_t token) {
    switch (kind) {
        case kTexDecodePNG: return PNG_QueueDecode(bytes, uint32_t(count), cb, user, token, true);
        case kTexDecodeOwn: return QOIF_QueueDecode(bytes, uint32_t(count), cb, user, token, true);
        case kTexDecodeGIF: return GIF_QueueDecode(bytes, uint32_t(count), cb, user, token, true);
        case kTexDecodeJPEG: return JPEG_QueueDecode(bytes, uint32_t(count), cb, user, token, true);
        default: return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Ids, records

int32_t TextureRequest_NextId(int32_t* counter) {
    // The value before the step is returned, so a counter at 0 yields 0, 1, 2. The id finders use
    // -1 for no request.
    const int32_t v = *counter;
    *counter = v < -1 ? 0 : v + 1;
    return v;
}
int32_t SpriteRequest_NextId() { return TextureRequest_NextId(&s_spriteCounter); }

TextureLoadRequest::TextureLoadRequest(int texture, bool f) : textureId(texture), fetch(f ? 1 : 0) {
    id = TextureRequest_NextId(&s_textureCounter);
}
// Releases whatever the request still holds. A step that gives a buffer away has to null the
// field, as CreatePageTexture does, or it would be freed twice.
TextureLoadRequest::~TextureLoadRequest() {
    KN_FREE(fileName);
    KN_FREE(bytes);
    if (pixels) Image_FreePixels(pixels);
}

GroupLoadRequest::GroupLoadRequest(int g, bool f) : group(g), fetch(f ? 1 : 0) {
    id = TextureRequest_NextId(&s_groupCounter);
}

// ---------------------------------------------------------------------------
// Page files

void TextureLoad_SetPageFolder(const char* folder) { PageFolder() = folder ? folder : ""; }

// Asks the same three places as TextureLoad_ReadPageFile; the two must stay in step, because
// StepTexture refuses a page on this answer before it queues a read.
bool TextureLoad_PageFileExists(const char* name) {
    if (!name) return false;
    return LoadSave_SaveFileExists(name) || FileExists(PageFolderPath(name)) || LoadSave_BundleFileExists(name);
}

// The first place that has the name wins: save area, then page folder, then bundle. A save file
// therefore hides a page of the same name in the other two. The caller owns the bytes and frees
// them with KN_FREE.
uint8_t* TextureLoad_ReadPageFile(const char* name, int* size) {
    *size = 0;
    if (!name) return nullptr;
    if (LoadSave_SaveFileExists(name)) return LoadSave_ReadSaveFile(name, size);
    const std::string beside = PageFolderPath(name);
    if (FileExists(beside)) return LoadSave_ReadFile(beside.c_str(), size);
    return LoadSave_ReadBundleFile(name, size);
}

// A page with index 3 in group ui, with directory tex and suffix .png, becomes tex/ui_3.png;
// without a directory it is ui_3.png. A page outside any group is named by its page index, such as
// texture_7.zqtex. An unknown texture id leaves an empty text.
void TextureLoad_PageFileName(int textureId, char* out, size_t outSize) {
    if (outSize == 0) return;
    out[0] = 0;
    TextureTableEntry* e = GR_Texture_Find(textureId);
    if (!e) return;
    if (ValidGroup(e->group)) {
        const TextureGroupInfo& g = s_groups[size_t(e->group)];
        const char* name = g.name ? g.name : "";
        const char* suffix = g.suffix ? g.suffix : "";
        if (g.directory && *g.directory)
            std::snprintf(out, outSize, "%s/%s_%d%s", g.directory, name, e->indexInGroup, suffix);
        else
            std::snprintf(out, outSize, "%s_%d%s", name, e->indexInGroup, suffix);
    } else {
        std::snprintf(out, outSize, "texture_%d.zqtex", e->pageIndex);
    }
}

// ---------------------------------------------------------------------------
// Manager

TextureLoadManager::TextureLoadManager() = default;

TextureLoadManager::~TextureLoadManager() {
    textureRequests.Clear();
    spriteRequests.Clear();
    groupRequests.Clear();
    delete mutex;
}

// Has to run before any method that locks. A second call keeps the mutex already made.
void TextureLoadManager::Init() {
    if (!mutex) mutex = new Mutex("TextureLoadMutex");
    initialised = true;
}

namespace {
// Decode jobs run on the job workers.
struct ImageJobTask {
    ImageJobBody body;
    void* job;
};
// Adapts the image decoders' job interface to the job manager. The small wrapper is deleted in
// exactly one place: after the body has run, in the second callback, or below when queuing fails
// with -1. A negative dependency means that the job waits for none.
int64_t QueueImageJob(ImageJobBody body, void* job, int64_t dependency) {
    if (!g_pJobManager) return -1;
    ImageJobTask* task = new ImageJobTask{body, job};
    const int32_t dep = int32_t(dependency);
    const int64_t id = g_pJobManager->QueueTask(
        [](void* p) {
            ImageJobTask* t = static_cast<ImageJobTask*>(p);
            t->body(t->job);
            delete t;
        },
        [](void* p) { delete static_cast<ImageJobTask*>(p); }, task, -1, dependency >= 0 ? &dep : nullptr, dependency >= 0 ? 1 : 0, false);
    if (id == -1) delete task;
    return id;
}
}  // namespace

namespace {
// Page files are read on a job worker, so a frame that starts many page
// loads does not wait for the disk; the read reports through
// TextureLoadManager_OnFileRead like any file callback. False without
// workers (the caller reads at once).
struct PageReadTask {
    char name[260];
    // The id is carried instead of a pointer, because the request may be gone when the read
    // reports; the callback then finds nothing and frees the bytes.
    int requestId;
};
bool QueuePageRead(const char* name, int requestId) {
    if (!g_pJobManager || g_pJobManager->WorkerCount() == 0) return false;
    auto* task = new PageReadTask;
    // The caller's name lies on its stack and must be copied before the worker runs. Both buffers
    // hold 260 characters, so the copy is not cut.
    std::snprintf(task->name, sizeof task->name, "%s", name);
    task->requestId = requestId;
    const int64_t id = g_pJobManager->QueueTask(
        [](void* p) {
            auto* t = static_cast<PageReadTask*>(p);
            int size = 0;
            uint8_t* bytes = TextureLoad_ReadPageFile(t->name, &size);
            TextureLoadManager_OnFileRead(bytes, size, t->requestId);
            delete t;
        },
        [](void* p) {
            // A read that never runs still ends its request (as unreadable).
            auto* t = static_cast<PageReadTask*>(p);
            TextureLoadManager_OnFileRead(nullptr, 0, t->requestId);
            delete t;
        },
        task, -1, nullptr, 0, false);
    // A refused task is still owned here. Returning false makes StepTexture read the file on its
    // own thread.
    if (id == -1) {
        delete task;
        return false;
    }
    return true;
}
}  // namespace

void TextureLoadManager_Create() {
    // Comes before the early return, so a second call made once the job manager exists still
    // installs the queue.
    if (g_pJobManager) Image_SetJobQueue(QueueImageJob);
    if (g_pTextureLoadManager) return;
    g_pTextureLoadManager = new TextureLoadManager();
    g_pTextureLoadManager->Init();
}

void TextureLoadManager_Destroy() {
    if (!g_pTextureLoadManager) return;
    // The global pointer must still be set while draining, because the callbacks reach the manager
    // through it. With a null pointer they would drop their results, and the waiting requests
    // would hold up the loop until its deadline.
    g_pTextureLoadManager->DrainAndClear();
    delete g_pTextureLoadManager;
    g_pTextureLoadManager = nullptr;
    Image_SetJobQueue(nullptr);
}

Mutex* TextureLoadManager_Mutex() { return g_pTextureLoadManager ? g_pTextureLoadManager->mutex : nullptr; }

void TextureLoadManager::DrainAndClear() {
    // A request whose file read or decode is still out must outlive it: the
    // job holds its bytes. Wait a bounded time for those to report.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool waiting = false;
        {
            // The lock covers the scan alone. The callbacks need the same mutex, so holding it
            // during the sleep would stop the very results this loop waits for.
            MutexLock lock(mutex);
            for (TextureLoadRequest* r = textureRequests.head; r; r = r->next)
                if (r->state == kTexWaitFile || r->state == kTexWaitDecode) waiting = true;
            for (SpriteLoadRequest* r = spriteRequests.head; r; r = r->next)
                if (r->outstanding.load() > 0) waiting = true;
        }
        if (!waiting || Clock::now() > deadline) break;
        // With no workers the queued jobs would never run by themselves, so this thread runs them.
        if (g_pJobManager && g_pJobManager->WorkerCount() == 0) g_pJobManager->RunMainQueue(1000);
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    MutexLock lock(mutex);
    textureRequests.Clear();
    spriteRequests.Clear();
    groupRequests.Clear();
}

// Ends a texture request: refreshes its group's status and finishes it.
void TextureLoadManager::FinishTexture(TextureLoadRequest* r, int) {
    // Refreshing the stored flags here lets GR_TextureGroup_GetStatus notice pages that were
    // loaded without any group request.
    if (r->entry && r->entry->inUse && ValidGroup(r->entry->group)) GR_TextureGroup_UpdateStatus(r->entry->group);
    r->state = kTexFinished;
}

// Takes one step and returns, with the caller holding the mutex. Most branches just choose the
// next state, so a failure is wound up by the default case on the following step. The result
// counts only once done is set.
bool TextureLoadManager::StepTexture(TextureLoadRequest* r, bool async, bool* done) {
    *done = false;
    TextureTableEntry* e = r->entry;
    // Goes to the fetch state only if the request asked for it and the caller allows it.
    auto residentNext = [&](bool fetchable) {
        r->state = (r->fetch && fetchable) ? kTexFetch : kTexLoaded;
    };
    switch (int32_t(r->state)) {
        case kTexNew:
            // The entry is looked up once and kept on the request. An unknown id is still queued
            // in asynchronous mode and ends through state 11 during later updates.
            r->entry = GR_Texture_Find(r->textureId);
            r->state = r->entry ? kTexLocate : kTexNoEntry;
            if (async) {
                textureRequests.Append(r);
                *done = true;  // the step ends the call; the request lives on in the list
                return true;
            }
            return false;
        case kTexLocate: {
            if (r->cancelled) { r->state = kTexCancelled; return false; }
            if (!e) { r->state = kTexNoEntry; return false; }
            // A page that is already there needs no file, but a fetching request still passes
            // through state 7.
            if (Resident(e)) { residentNext(true); return false; }
            char name[260];
            TextureLoad_PageFileName(r->textureId, name, sizeof name);
            SetFileName(r, name);
            int size = 0;
            uint8_t* bytes = nullptr;
            // A save file is read at once even in asynchronous mode; only pages from the folder or
            // the bundle go to a worker.
            if (LoadSave_SaveFileExists(name) || !async) {
                bytes = TextureLoad_ReadPageFile(name, &size);
            } else {
                // The platform's file reader reads at once and calls back
                // before it returns; a name it cannot find is refused.
                if (!TextureLoad_PageFileExists(name)) {
                    e->loadError = -1;
                    r->state = kTexFileFailed;
                    return false;
                }
                // Must be set before the read is queued or reported, since the callback discards
                // bytes for a request in any other state.
                r->state = kTexWaitFile;
                const int requestId = r->id;
                if (!QueuePageRead(name, requestId)) {
                    bytes = TextureLoad_ReadPageFile(name, &size);
                    // Uses the same callback as a worker would, so this thread takes the mutex a
                    // second time and the state changes before the step returns.
                    TextureLoadManager_OnFileRead(bytes, size, requestId);
                }
                return false;
            }
            if (!bytes || size <= 0) {
                KN_FREE(bytes);
                e->loadError = -1;
                r->state = kTexFileFailed;
                return false;
            }
            r->bytes = bytes;
            r->byteCount = size;
            // Only an asynchronous fetch decodes ahead; otherwise state 5 makes the texture from
            // the file bytes as they are.
            r->state = (async && r->fetch) ? kTexDecode : kTexCreate;
            return false;
        }
        // Only the callbacks leave these two states. A cancel flag set in the meantime is not
        // looked at until one of them has moved the request on.
        case kTexWaitFile:
        case kTexWaitDecode:
            return false;
        case kTexDecode: {
            if (r->cancelled) { FreeBytes(r); r->state = kTexCancelled; return false; }
            if (!e) { r->state = kTexNoEntry; return false; }
            // Another request for the same page may have made its texture while this one waited
            // for the file; the bytes are then surplus.
            if (Resident(e)) { FreeBytes(r); residentNext(true); return false; }
            if (!r->bytes) { e->loadError = -1; r->state = kTexFileFailed; return false; }
            r->decoder = DecoderOf(r->bytes, r->byteCount);
            // Content that matches no decoder is not refused yet: state 5 tries to read a size
            // from it and fails the request there.
            if (r->decoder == kTexDecodeNone) {
                r->state = kTexCreate;
                return false;
            }
            // Set before queuing for the same reason as the file wait: the fallback below reports
            // at once. The bytes stay on the request, since the decoder reads them and state 6
            // makes the texture from them.
            r->state = kTexWaitDecode;
            if (!QueueDecode(r->decoder, r->bytes, r->byteCount, TextureLoadManager_OnImageDecoded, r->id, -1)) {
                // No job system: decode here, so that a damaged page still
                // ends its request as failed rather than at its first draw.
                int w = 0, h = 0;
                uint8_t* px = Image_Decode(r->bytes, uint32_t(r->byteCount), &w, &h);
                TextureLoadManager_OnImageDecoded(px, w, h, r->id);
            }
            return false;
        }
        case kTexCreate:
        case kTexCreateUpload: {
            // Both states create the texture from the file bytes; state 6 also carries decoded
            // pixels and uploads them.
            const bool upload = r->state == kTexCreateUpload;
            if (r->cancelled) { FreeBytes(r); FreePixels(r); r->state = kTexCancelled; return false; }
            if (!e) { r->state = kTexNoEntry; return false; }
            // The texture may have appeared while the decode ran. From state 6 the request then
            // goes straight to loaded, without a prefetch, even if it asked for a fetch.
            if (Resident(e)) { FreeBytes(r); FreePixels(r); residentNext(!upload); return false; }
            if (!r->bytes) { FreePixels(r); e->loadError = -1; r->state = kTexFileFailed; return false; }
            // Bytes that are no image cannot become a page.
            int w = 0, h = 0;
            // The size is tested first, so CreatePageTexture is not called for bytes without a
            // usable width and height. If it fails itself, the bytes are still the request's and
            // are freed below.
            if (!Image_ReadSize(r->bytes, uint32_t(r->byteCount), &w, &h) || w <= 0 || h <= 0 ||
                !CreatePageTexture(r)) {
                FreeBytes(r);
                FreePixels(r);
                e->loadError = -1;
                r->state = kTexDecodeFailed;
                return false;
            }
            if (upload) {
                if (r->pixels) Graphics::UploadTexturePixels(e->texture, r->pixels, r->width, r->height);
                FreePixels(r);
                // The fetch state is passed over because the pixels were uploaded just now.
                r->state = kTexLoaded;
            } else {
                residentNext(true);
            }
            return false;
        }
        case kTexFetch:
            if (r->cancelled) { r->state = kTexCancelled; return false; }
            // The page may have been freed since the last update, so it is looked at again; the
            // request ends as loaded either way.
            if (Resident(e)) Graphics::PrefetchTexture(e->texture);
            r->state = kTexLoaded;
            return false;
        case kTexLoaded:
        case kTexCancelled:
            FinishTexture(r, 0);
            *done = true;
            // Tells only whether the entry was found, so a cancelled request returns the same as a
            // loaded one.
            return e != nullptr;
        case kTexFinished:
            *done = true;
            return false;
        default:
            // 11 no entry, 12 unreadable, 13 undecodable, 14: the page is
            // marked, so its group's failed flag follows and waiting group
            // requests end instead of waiting for ever.
            if (e && e->inUse && r->state != kTexNoEntry) e->loadError = -1;
            FinishTexture(r, 0);
            *done = true;
            return false;
    }
}

// An asynchronous call takes a single step, which puts a new request on the list; from then on
// Update steps and deletes it. A synchronous call runs to the end and leaves the request with the
// caller, who deletes it as StepGroup does.
bool TextureLoadManager::ProcessTextureRequest(TextureLoadRequest* r, bool async) {
    if (!r) return false;
    MutexLock lock(mutex);
    bool done = false;
    bool result = false;
    do {
        const int32_t before = r->state;
        result = StepTexture(r, async, &done);
        if (async) break;
        // Only a callback can end a waiting state, and one from another thread needs the mutex
        // held here, so going round again would never finish.
        if (!done && r->state == before && (before == kTexWaitFile || before == kTexWaitDecode)) break;
    } while (!done);
    return result;
}

// Follows the contract of StepTexture, with the mutex held and done ending the call. It starts one
// page request per known texture and afterwards only watches the group's flags.
bool TextureLoadManager::StepGroup(GroupLoadRequest* r, bool async, bool* done) {
    *done = false;
    switch (int32_t(r->state)) {
        case kGrpNew: {
            if (!ValidGroup(r->group)) { r->state = kGrpInvalid; return false; }
            const TextureGroupInfo& g = s_groups[size_t(r->group)];
            // Copy the list: a synchronous load may run anything.
            std::vector<int32_t> ids(g.textures, g.textures + g.textureCount);
            for (int32_t id : ids) {
                // Ids without a table entry get no request, but GR_TextureGroup_UpdateStatus finds
                // them missing, so such a group never counts as loaded.
                if (!GR_Texture_Find(id)) continue;
                TextureLoadRequest* t = new TextureLoadRequest(id, r->fetch != 0);
                if (async) {
                    // The page request joins the list and is deleted by Update, unlike the
                    // synchronous one below.
                    ProcessTextureRequest(t, true);
                } else {
                    ProcessTextureRequest(t, false);
                    delete t;
                }
            }
            r->state = kGrpWaiting;
            if (async) {
                groupRequests.Append(r);
                *done = true;
                return true;
            }
            return false;
        }
        case kGrpWaiting: {
            if (r->cancelled) { r->state = kGrpCancelled; return false; }
            if (!ValidGroup(r->group)) { r->state = kGrpInvalid; return false; }
            // The flags are worked out anew on each step, since pages may have arrived or been
            // freed in between.
            GR_TextureGroup_UpdateStatus(r->group);
            const TextureGroupInfo& g = s_groups[size_t(r->group)];
            if (g.failed) { r->state = kGrpFailed; return false; }
            // A fetching request also waits until every page carries KN_TEX_RESIDENT, which is
            // what the fetched flag stands for.
            if (g.loaded && (!r->fetch || g.fetched)) { r->state = kGrpDone; return false; }
            // Synchronously nothing more can arrive: a page that is missing
            // now (an invalid texture id in the list, a page that could not
            // be uploaded) never will, so the load ends as failed.
            if (!async) r->state = kGrpFailed;
            return false;
        }
        case kGrpDone:
        case kGrpCancelled:
            r->state = kGrpFinished;
            *done = true;
            // A cancelled request ends with the same result as a completed one, so a synchronous
            // LoadGroup judges by the group's flags instead.
            return true;
        case kGrpFinished:
            *done = true;
            return false;
        default:
            r->state = kGrpFinished;
            *done = true;
            return false;
    }
}

// The synchronous loop needs no exit for waiting as the texture one does: StepGroup turns a
// synchronous wait into an ending within one step.
bool TextureLoadManager::ProcessGroupRequest(GroupLoadRequest* r, bool async) {
    if (!r) return false;
    MutexLock lock(mutex);
    bool done = false, result = false;
    do {
        result = StepGroup(r, async, &done);
        if (async) break;
    } while (!done);
    return result;
}

// Moves every queued request on by at most one step, and has to be called again and again for
// asynchronous loads to finish. Pages go first and groups last, so a group sees the pages
// completed in the same call.
void TextureLoadManager::Update() {
    MutexLock lock(mutex);
    // Making a page's texture from its pixels is the one costly step on this
    // thread: once a few milliseconds have gone on them, the remaining pages
    // wait for the next frame instead of stretching this one.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    constexpr auto kCreateBudget = std::chrono::milliseconds(6);
    for (TextureLoadRequest* r = textureRequests.head; r;) {
        // Taken before the step, because the request may be deleted below.
        TextureLoadRequest* next = r->next;
        const int32_t state = r->state;
        // The clock is read before a step, not during it. If pages take 5 ms each, the second
        // still starts at 5 ms and the third waits, as 10 is over 6. Cancelled requests are let
        // through, since they only free their buffers.
        if ((state == kTexCreate || state == kTexCreateUpload) && !r->cancelled &&
            Clock::now() - start > kCreateBudget) {
            r = next;
            continue;
        }
        bool done = false;
        StepTexture(r, true, &done);
        if (r->state == kTexFinished) {
            textureRequests.Remove(r);
            delete r;
        }
        r = next;
    }
    for (SpriteLoadRequest* r = spriteRequests.head; r;) {
        SpriteLoadRequest* next = r->next;
        ProcessSpriteRequest(r, true);
        if (r->state == kSpriteReqFinished) {
            spriteRequests.Remove(r);
            delete r;
        }
        r = next;
    }
    for (GroupLoadRequest* r = groupRequests.head; r;) {
        GroupLoadRequest* next = r->next;
        bool done = false;
        StepGroup(r, true, &done);
        if (r->state == kGrpFinished) {
            groupRequests.Remove(r);
            delete r;
        }
        r = next;
    }
}

// For an asynchronous call true means already loaded or now queued; for a synchronous one it means
// that the pages are there, and fetched if asked. A group of type 0 also returns true, after a
// message, without a request.
bool TextureLoadManager::LoadGroup(int group, bool fetch, bool async) {
    if (!ValidGroup(group)) {
        g_pConsole->Output("TextureLoadManager::LoadGroup(): Texture group with index %d not found\n", group);
        return false;
    }
    TextureGroupInfo& g = s_groups[size_t(group)];
    if (g.type == 0) {
        g_pConsole->Output(
            "TextureLoadManager::LoadGroup(): Only dynamic groups can be loaded with texturegroup_load() - \"%s\" is "
            "of type Default\n",
            g.name ? g.name : "");
        return true;
    }
    if (g.loaded && (!fetch || g.fetched)) return true;
    // A pending fetch also covers a plain load, which is refused here as a duplicate. A pending
    // plain load does not cover a fetch, so that one gets a request of its own.
    if (FindGroupRequestId(group, fetch) != -1) return false;
    GroupLoadRequest* r = new GroupLoadRequest(group, fetch);
    // The asynchronous request is handed to the list. The synchronous one never enters it and is
    // deleted here.
    if (async) return ProcessGroupRequest(r, true);
    ProcessGroupRequest(r, false);
    delete r;
    return g.loaded && (!fetch || g.fetched);
}

bool TextureLoadManager::LoadGroup(const char* name, bool fetch, bool async) {
    int index = -1;
    if (!name || !FindGroup(name, &index)) {
        g_pConsole->Output("TextureLoadManager::LoadGroup(): Texture group %s not found\n", name ? name : "");
        return false;
    }
    return LoadGroup(index, fetch, async);
}

bool TextureLoadManager::UnloadGroup(int group) {
    if (!ValidGroup(group)) {
        g_pConsole->Output("TextureLoadManager::UnloadGroup(): Texture group with index %d not found\n", group);
        return false;
    }
    TextureGroupInfo& g = s_groups[size_t(group)];
    if (g.type == 0) {
        g_pConsole->Output("TextureLoadManager::UnloadGroup(): Texture group %s is in WAD and can't be unloaded\n",
                           g.name ? g.name : "");
        return false;
    }
    // Cancelling has to come first: a request left running could make a page again right after it
    // was freed below.
    CancelGroupRequests(group, true);
    Graphics::Flush();
    for (int32_t i = 0; i < g.textureCount; ++i)
        if (GR_Texture_Find(g.textures[i])) GR_Texture_Free(g.textures[i]);
    // Clears the loaded and fetched flags now that the pages are gone, so that a later LoadGroup
    // does not return early.
    GR_TextureGroup_UpdateStatus(group);
    return true;
}

bool TextureLoadManager::UnloadGroup(const char* name) {
    int index = -1;
    if (!name || !FindGroup(name, &index)) {
        g_pConsole->Output("TextureLoadManager::UnloadGroup(): Texture group %s not found\n", name ? name : "");
        return false;
    }
    return UnloadGroup(index);
}

// Exact match, case included, and the first group of that name wins; index receives -1 when there
// is none. The pointer leads into the table and must not be kept beyond a reload or clear of the
// groups.
TextureGroupInfo* TextureLoadManager::FindGroup(const char* name, int* index) {
    if (index) *index = -1;
    if (!name) return nullptr;
    for (size_t i = 0; i < s_groups.size(); ++i)
        if (s_groups[i].name && std::strcmp(s_groups[i].name, name) == 0) {
            if (index) *index = int(i);
            return &s_groups[i];
        }
    return nullptr;
}

// Only raises the flag; the machine frees the buffers when it next looks at it. A cancelled page
// gets no load error, so a group request waiting for it would go on waiting unless alsoGroups ends
// that one too.
void TextureLoadManager::CancelTextureRequest(TextureLoadRequest* r, bool alsoGroups) {
    if (!r) return;
    MutexLock lock(mutex);
    r->cancelled = 1;
    if (alsoGroups) {
        const int g = GR_TextureGroup_IndexByTexture(r->textureId);
        if (g >= 0)
            for (GroupLoadRequest* q = groupRequests.head; q; q = q->next)
                if (q->group == g) q->cancelled = 1;
    }
}

void TextureLoadManager::CancelTextureRequests(int textureId, bool alsoGroups) {
    MutexLock lock(mutex);
    for (TextureLoadRequest* r = textureRequests.head; r; r = r->next)
        if (r->textureId == textureId) CancelTextureRequest(r, alsoGroups);
}

// Pages are matched through the group's texture list, not by who asked for them, so requests
// started elsewhere for the same pages are cancelled as well.
void TextureLoadManager::CancelGroupRequest(GroupLoadRequest* r, bool alsoTextures) {
    if (!r) return;
    MutexLock lock(mutex);
    r->cancelled = 1;
    if (alsoTextures && ValidGroup(r->group))
        for (TextureLoadRequest* t = textureRequests.head; t; t = t->next)
            if (GR_TextureGroup_IndexByTexture(t->textureId) == r->group) t->cancelled = 1;
}

void TextureLoadManager::CancelGroupRequests(int group, bool alsoTextures) {
    MutexLock lock(mutex);
    for (GroupLoadRequest* r = groupRequests.head; r; r = r->next)
        if (r->group == group) CancelGroupRequest(r, alsoTextures);
    // Page requests made by drawing belong to the group as well.
    if (alsoTextures && ValidGroup(group))
        for (TextureLoadRequest* t = textureRequests.head; t; t = t->next)
            if (GR_TextureGroup_IndexByTexture(t->textureId) == group) t->cancelled = 1;
}

// Flags the page and group requests but leaves the sprite list alone. Nothing is removed here;
// Update does that as the requests reach their end.
void TextureLoadManager::CancelAll() {
    MutexLock lock(mutex);
    for (TextureLoadRequest* r = textureRequests.head; r; r = r->next) CancelTextureRequest(r, true);
    for (GroupLoadRequest* r = groupRequests.head; r; r = r->next) CancelGroupRequest(r, true);
}

// Searches the list, so a synchronous request, which is never appended, cannot be found. The
// pointer is good only while the caller holds the mutex itself, because Update deletes finished
// requests.
TextureLoadRequest* TextureLoadManager::FindTextureRequest(int id) {
    MutexLock lock(mutex);
    for (TextureLoadRequest* r = textureRequests.head; r; r = r->next)
        if (r->id == id) return r;
    return nullptr;
}

GroupLoadRequest* TextureLoadManager::FindGroupRequest(int id) {
    MutexLock lock(mutex);
    for (GroupLoadRequest* r = groupRequests.head; r; r = r->next)
        if (r->id == id) return r;
    return nullptr;
}

// Finished requests are passed over, and fetchOnly narrows the search to requests that also fetch.
// Returning the id rather than a pointer lets the answer be used after the lock is gone.
int TextureLoadManager::FindTextureRequestId(int textureId, bool fetchOnly) {
    MutexLock lock(mutex);
    for (TextureLoadRequest* r = textureRequests.head; r; r = r->next)
        if (r->textureId == textureId && r->state != kTexFinished && (!fetchOnly || r->fetch)) return r->id;
    return -1;
}

int TextureLoadManager::FindGroupRequestId(int group, bool fetchOnly) {
    MutexLock lock(mutex);
    for (GroupLoadRequest* r = groupRequests.head; r; r = r->next)
        if (r->group == group && r->state != kGrpFinished && (!fetchOnly || r->fetch)) return r->id;
    return -1;
}

// ---------------------------------------------------------------------------
// Callbacks (any thread)

void TextureLoadManager_OnFileRead(uint8_t* bytes, int count, int requestId) {
    TextureLoadManager* m = g_pTextureLoadManager;
    if (!m) {
        KN_FREE(bytes);
        return;
    }
    // Keeps Update from deleting the request between the lookup and the writes below.
    MutexLock lock(m->mutex);
    TextureLoadRequest* r = m->FindTextureRequest(requestId);
    // A request that is gone or no longer waiting cannot take the bytes. They were handed over to
    // this function, so it frees them.
    if (!r || r->state != kTexWaitFile) {
        KN_FREE(bytes);
        return;
    }
    if (bytes && count > 0) {
        r->bytes = bytes;
        r->byteCount = count;
        // The state changes last, so that whoever sees the new state finds the bytes in place. A
        // fetching request is decoded next, any other goes straight to creation.
        r->state.exchange(r->fetch ? kTexDecode : kTexCreate);
    } else {
        KN_FREE(bytes);
        r->state.exchange(kTexFileFailed);
    }
}

int TextureLoadManager_OnImageDecoded(uint8_t* pixels, int width, int height, intptr_t requestId) {
    TextureLoadManager* m = g_pTextureLoadManager;
    if (!m) {
        if (pixels) Image_FreePixels(pixels);
        return 0;
    }
    MutexLock lock(m->mutex);
    TextureLoadRequest* r = m->FindTextureRequest(int(requestId));
    // The same rule as for file bytes: pixels that no waiting request can take are freed here.
    if (!r || r->state != kTexWaitDecode) {
        if (pixels) Image_FreePixels(pixels);
        return 0;
    }
    // Null pixels stand for a failed decode. In both cases the file bytes stay on the request, for
    // the texture to be made from or for the destructor to free.
    if (pixels) {
        r->pixels = pixels;
        r->width = width;
        r->height = height;
        r->state.exchange(kTexCreateUpload);
    } else {
        r->state.exchange(kTexDecodeFailed);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Groups

void TextureGroup_Clear() {
    // The records hold plain pointers, so their arrays are returned before the vector lets the
    // records go.
    for (TextureGroupInfo& g : s_groups) FreeGroup(g);
    s_groups.clear();
    s_embedded.clear();
    s_fallbackImage = -1;
    s_groupsAssigned = false;
}

// The payload is a version, a count and one image offset per group, each leading to a 32-byte
// record: three text offsets, a type and four list offsets. The old table is dropped before any
// check, so a failure leaves no groups. The texts are used in place, so image must stay in memory
// as long as the table.
bool TextureGroup_LoadChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize) {
    for (TextureGroupInfo& g : s_groups) FreeGroup(g);
    s_groups.clear();
    s_groupsAssigned = false;
    if (!payload || size < 8 || !image) {
        g_pConsole->Output("TGIN chunk is truncated\n");
        return false;
    }
    const uint32_t version = Read32(payload);
    if (version > 1) {
        g_pConsole->Output("TGIN chunk version %u is not supported\n", version);
        return false;
    }
    const int32_t count = int32_t(Read32(payload + 4));
    if (count <= 0) return true;
    // The size is at least 8 here, so the subtraction cannot wrap. A chunk of 20 bytes has room
    // for (20 - 8) / 4 = 3 groups.
    if (uint64_t(count) * 4 > uint64_t(size) - 8) {
        g_pConsole->Output("TGIN chunk is truncated: %d groups in %u bytes\n", count, size);
        return false;
    }
    std::vector<TextureGroupInfo> groups(static_cast<size_t>(count));
    std::vector<int32_t> lists[4];
    bool ok = true;
    for (int32_t i = 0; i < count && ok; ++i) {
        const uint32_t off = Read32(payload + 8 + size_t(i) * 4);
        if (uint64_t(off) + 32 > imageSize) {
            g_pConsole->Output("TGIN group %d lies outside the game file (offset %u)\n", i, off);
            ok = false;
            break;
        }
        const uint8_t* rec = image + off;
        TextureGroupInfo& g = groups[size_t(i)];
        ok = ReadText(image, imageSize, Read32(rec), &g.name) && ReadText(image, imageSize, Read32(rec + 4), &g.directory) &&
             ReadText(image, imageSize, Read32(rec + 8), &g.suffix);
        g.type = int32_t(Read32(rec + 12));
        // The offsets at bytes 16, 20, 24 and 28 of the record lead to the texture, sprite, font
        // and tileset lists, in that order.
        for (int k = 0; k < 4 && ok; ++k) ok = ReadList(image, imageSize, Read32(rec + 16 + 4 * k), &lists[k]);
        if (!ok) {
            g_pConsole->Output("TGIN group %d names data outside the game file\n", i);
            break;
        }
        g.textureCount = int32_t(lists[0].size());
        g.spriteCount = int32_t(lists[1].size());
        g.fontCount = int32_t(lists[2].size());
        g.tilesetCount = int32_t(lists[3].size());
        g.textures = OwnedCopy(lists[0]);
        g.sprites = OwnedCopy(lists[1]);
        g.fonts = OwnedCopy(lists[2]);
        g.tilesets = OwnedCopy(lists[3]);
        // A group of type 0 counts as loaded for now; GR_TextureGroup_PagesReady replaces this
        // with the real state of its pages.
        g.loaded = g.type == 0 ? 1 : 0;
    }
    if (!ok) {
        // Groups read before the bad one already own their arrays, and the local vector would not
        // return them.
        for (TextureGroupInfo& g : groups) FreeGroup(g);
        return false;
    }
    s_groups = std::move(groups);
    // If the pages are already known, the lists can be converted now; otherwise that is left to a
    // later call of GR_TextureGroup_PagesReady.
    if (Texture_PageCount() > 0) GR_TextureGroup_PagesReady();
    return true;
}

int GR_TextureGroup_Count() { return int(s_groups.size()); }
TextureGroupInfo* GR_TextureGroup_Get(int index) { return ValidGroup(index) ? &s_groups[size_t(index)] : nullptr; }

// Walks the lists of all groups, so a texture listed in several belongs to the one with the lowest
// index here.
int GR_TextureGroup_IndexByTexture(int textureId) {
    for (size_t i = 0; i < s_groups.size(); ++i)
        for (int32_t k = 0; k < s_groups[i].textureCount; ++k)
            if (s_groups[i].textures[k] == textureId) return int(i);
    return -1;
}

TextureGroupInfo* GR_TextureGroup_FindByTexture(int textureId) {
    const int g = GR_TextureGroup_IndexByTexture(textureId);
    return g >= 0 ? &s_groups[size_t(g)] : nullptr;
}

// Replaces page indices by texture ids in place. A second run would take the new ids for page
// indices, which is why GR_TextureGroup_PagesReady guards it with s_groupsAssigned. Values outside
// the page range stay as they are.
void GR_TextureGroup_RemapTextures() {
    const int pages = Texture_PageCount();
    for (TextureGroupInfo& g : s_groups)
        for (int32_t k = 0; k < g.textureCount; ++k)
            if (g.textures[k] >= 0 && g.textures[k] < pages) g.textures[k] = Texture_PageId(g.textures[k]);
}

void GR_TextureGroup_AssignTextures() {
    const int count = GR_Texture_Count();
    for (size_t i = 0; i < s_groups.size(); ++i) {
        const TextureGroupInfo& g = s_groups[i];
        const bool internal = g.name && std::strncmp(g.name, "__ZQ__", 6) == 0;
        for (int32_t k = 0; k < g.textureCount; ++k) {
            const int id = g.textures[k];
            if (id < 0 || id >= count) continue;
            TextureTableEntry* e = GR_Texture_Find(id);
            if (!e) continue;
            e->group = int32_t(i);
            if (internal) e->internal = 1;
        }
    }
}

// Works once per table. Remapping must come before assigning, which looks entries up by texture
// id, and the status comes last as it needs the same ids. With no groups yet the flag stays clear,
// so a chunk loaded later still gets its turn.
void GR_TextureGroup_PagesReady() {
    if (s_groupsAssigned || s_groups.empty()) return;
    s_groupsAssigned = true;
    GR_TextureGroup_RemapTextures();
    GR_TextureGroup_AssignTextures();
    for (size_t i = 0; i < s_groups.size(); ++i)
        if (s_groups[i].type == 0) GR_TextureGroup_UpdateStatus(int(i));
}

// Starts with everything granted and takes flags away page by page. The walk stops at the first
// page that is missing, so an error further down the list shows only when the pages before it are
// resident. A group with an empty list comes out as loaded and fetched.
void GR_TextureGroup_UpdateStatus(int group) {
    if (!ValidGroup(group)) return;
    TextureGroupInfo& g = s_groups[size_t(group)];
    g.loaded = g.fetched = 1;
    g.failed = 0;
    for (int32_t k = 0; k < g.textureCount; ++k) {
        TextureTableEntry* e = GR_Texture_Find(g.textures[k]);
        if (!e) {
            g.loaded = g.fetched = 0;
            return;
        }
        if (e->loadError != 0) g.failed = 1;
        if (!Resident(e)) {
            g.loaded = g.fetched = 0;
            return;
        }
        // No return here, because a later page may still be missing and take the loaded flag as
        // well.
        if (!(e->texture->flags & KN_TEX_RESIDENT)) g.fetched = 0;
    }
}

// Answers from the stored flags without working them out again. Fetched is asked first, since a
// fetched group is marked as loaded too. A group whose load failed reports 0 once its request has
// ended.
int GR_TextureGroup_GetStatus(int group) {
    if (!ValidGroup(group) || !g_pTextureLoadManager) return -1;
    const TextureGroupInfo& g = s_groups[size_t(group)];
    if (g.fetched) return 3;
    if (g.loaded) return 2;
    if (g_pTextureLoadManager->FindGroupRequestId(group, false) != -1) return 1;
    return 0;
}

const char* GR_TextureGroup_StatusName(int status) {
    switch (status) {
        case 0: return "Unloaded";
        case 1: return "Loading";
        case 2: return "Loaded";
        case 3: return "Fetched";
        default: return "Unknown";
    }
}

void GR_TextureGroup_DrawDebugInfo(const DebugTextOps& ops) {
    if (!ops.drawOutlined) return;
    int x = 200;
    for (const TextureGroupInfo& g : s_groups) {
        // The status column starts 10 units beyond the widest name plus 20, but never left of 210.
        // A widest name of 230 gives 230 + 20 + 10 = 260.
        const int w = ops.width ? ops.width(g.name ? g.name : "") + 20 : 20;
        if (w > x) x = w;
    }
    x += 10;
    // With a line height of 16 the column heads stand at 100 + 32 = 132 and the first group at
    // 148.
    const int line = 100 + 2 * ops.lineHeight;
    ops.drawOutlined(10.0f, 100.0f, "Texture Group Info");
    ops.drawOutlined(10.0f, float(line), "Name:");
    ops.drawOutlined(float(x), float(line), "Status:");
    int y = line;
    for (size_t i = 0; i < s_groups.size(); ++i) {
        const char* name = s_groups[i].name ? s_groups[i].name : "";
        // The test comes before y moves on, so a skipped group leaves no gap.
        if (std::strncmp(name, "__ZQ__", 6) == 0) continue;
        y += ops.lineHeight;
        ops.drawOutlined(10.0f, float(y), name);
        ops.drawOutlined(float(x), float(y), GR_TextureGroup_StatusName(GR_TextureGroup_GetStatus(int(i))));
    }
}

// ---------------------------------------------------------------------------
// Embedded images

bool EmbeddedImage_LoadChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize) {
    // The old table goes first, so a failed load leaves no images. The fallback index is reset
    // with it, and GR_EmbeddedImage_FindFallback has to run again after each load.
    s_embedded.clear();
    s_fallbackImage = -1;
    if (!payload || size < 8 || !image) {
        g_pConsole->Output("EMBI chunk is truncated\n");
        return false;
    }
    const uint32_t version = Read32(payload);
    if (version != 1) {
        g_pConsole->Output("EMBI chunk version %u is not supported\n", version);
        return false;
    }
    const int32_t count = int32_t(Read32(payload + 4));
    if (count <= 0) return true;
    // An image takes 8 bytes, a name offset and an entry offset, so a chunk of 24 bytes has room
    // for (24 - 8) / 8 = 2 images.
    if (uint64_t(count) * 8 > uint64_t(size) - 8) {
        g_pConsole->Output("EMBI chunk is truncated: %d images in %u bytes\n", count, size);
        return false;
    }
    std::vector<EmbeddedImage> images(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t nameOff = Read32(payload + 8 + size_t(i) * 8);
        const uint32_t entryOff = Read32(payload + 12 + size_t(i) * 8);
        const char* name = nullptr;
        // A page entry must lie wholly inside the image and start at an even offset, because it is
        // used where it stands. Offset 0 is allowed and gives an image without an entry.
        if (!ReadText(image, imageSize, nameOff, &name) ||
            (entryOff != 0 && (uint64_t(entryOff) + sizeof(TPageEntry) > imageSize || (entryOff & 1) != 0))) {
            g_pConsole->Output("EMBI image %d lies outside the game file\n", i);
            return false;
        }
        images[size_t(i)].name = name;
        // The entry is one of the game data's page entries and is read in place.
        images[size_t(i)].entry =
            entryOff ? reinterpret_cast<TPageEntry*>(const_cast<uint8_t*>(image) + entryOff) : nullptr;
    }
    // Installed only when all images have passed. Names and entries lead into the game image,
    // which must stay in memory as long as this table.
    s_embedded = std::move(images);
    return true;
}

int GR_EmbeddedImage_Count() { return int(s_embedded.size()); }
// Every index outside the table gives null, including the -1 that GR_EmbeddedImage_Fallback passes
// when no fallback was found.
EmbeddedImage* GR_EmbeddedImage_Get(int index) {
    return index >= 0 && size_t(index) < s_embedded.size() ? &s_embedded[size_t(index)] : nullptr;
}

// With bySubstring the given text may stand anywhere in the image's name; otherwise the whole name
// must match. The first hit in table order is returned.
EmbeddedImage* GR_EmbeddedImage_Find(const char* name, bool bySubstring) {
    if (!name) return nullptr;
    for (EmbeddedImage& e : s_embedded) {
        if (!e.name) continue;
        if (bySubstring ? std::strstr(e.name, name) != nullptr : std::strcmp(e.name, name) == 0) return &e;
    }
    return nullptr;
}

void GR_EmbeddedImage_FindFallback() {
    s_fallbackImage = -1;
    for (size_t i = 0; i < s_embedded.size(); ++i)
        if (s_embedded[i].name && std::strstr(s_embedded[i].name, "fallbacktexture")) {
            s_fallbackImage = int(i);
            return;
        }
}

EmbeddedImage* GR_EmbeddedImage_Fallback() { return GR_EmbeddedImage_Get(s_fallbackImage); }

// ---------------------------------------------------------------------------
// Sprite hooks, log lines

void TextureLoad_SetSpriteHooks(const TextureSpriteHooks& hooks) { s_spriteHooks = hooks; }
const TextureSpriteHooks& TextureLoad_SpriteHooks() { return s_spriteHooks; }
void SpriteLoad_SetHooks(const SpriteLoadHooks& hooks) { s_spriteLoadHooks = hooks; }
const SpriteLoadHooks& SpriteLoad_Hooks() { return s_spriteLoadHooks; }

namespace {
void LogTexture(const CDeviceTexture* t, const char* what) {
    // Textures with the id -1 are not reported at any level. Those without a group appear only at
    // levels above 1.
    if (!t || g_TextureDebugMessages == 0 || t->textureId == -1) return;
    const TextureGroupInfo* g = GR_TextureGroup_FindByTexture(t->textureId);
    if (g)
        g_pConsole->Output("Texture %s - Group: \"%s\", Texture ID: %d, Width: %d, Height %d\n", what,
                           g->name ? g->name : "", t->textureId, t->width, t->height);
    else if (g_TextureDebugMessages > 1)
        g_pConsole->Output("Texture %s - Group: None, Texture ID: %d, Width: %d, Height %d\n", what, t->textureId,
                           t->width, t->height);
}
}  // namespace

void Texture_LogUploaded(const CDeviceTexture* t) { LogTexture(t, "unpacked"); }
void Texture_LogFlushed(const CDeviceTexture* t) { LogTexture(t, "flushed"); }
