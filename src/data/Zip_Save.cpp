// Building zip archives from scripts: zip_create makes a zip object
// (ZQZipFile, object kind 28), zip_add_file lists files for it and zip_save
// loads them through the asynchronous buffer loader, builds the archive with
// libzip on a job worker (at once without one) and writes it through the
// asynchronous buffer saver; one subtype-72 event {"id", "status"} ends it.
// The object sits in the collector's root container while it saves.
#include <zip.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "core/JobManager.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "data/Buffer_Async.h"
#include "data/Buffer_Manager.h"
#include "data/DS_AsyncMap.h"
#include "core/IBuffer.h"
#include "data/Zip_Extract.h"

namespace {

// Collects file names in a garbage collected zip object and turns them into an archive through a
// chain of callbacks. F_ZipSave queues one load per entry, the last Zip_EntryLoaded starts
// Zip_BuildArchive, and Zip_ArchiveWritten ends the save once the output buffer is on disk. The
// steps share the zip object by raw pointer, so it stays a collector root until the chain ends,
// and use counts hold its buffers meanwhile. The saving flag keeps scripts from changing the entry
// list during that time.
struct ZipEntry {
    std::string name;    // inside the archive
    std::string source;  // file to load
    int32_t unused = 0;
    int32_t buffer = -1;
};

// The script's zip object and the whole state of its save. Buffers are kept as indices, with -1
// for none, and looked up again at each use because they may have gone in between. They outlive
// the save: the next zip_save or FreeResources frees them.
class ZQZipFile : public ZQObjectBase {
public:
    int32_t m_saveId = -1;
    int32_t m_level = 0;
    // Loads still to be answered. The callback that takes it to zero carries the save on.
    std::atomic<int32_t> m_pendingLoads{0};
    // True from zip_save until the save has ended. Adding an entry could move the vector that the
    // callbacks and the worker walk through, so zip_add_file and zip_save refuse while it is set.
    std::atomic<bool> m_saving{false};
    std::string m_outputPath;
    int32_t m_outputBuffer = -1;
    int32_t m_secondBuffer = -1;
    // Stays 0 until a step fails and sets -1; zip_save resets it. Later steps read it to choose
    // between going on and ending the save.
    std::atomic<int32_t> m_status{0};
    void* m_user = nullptr;
    std::vector<ZipEntry> m_entries;

    explicit ZQZipFile(int32_t level) : ZQObjectBase(RValue_GetStructSlotCount(), VALUE_UNSET), m_level(level)
    {
        m_className = "ZipFile";
        Object_Register(this, OBJECT_KIND_ZIPFILE);
    }
    ~ZQZipFile() override { FreeResources(); }
    void Release(bool keepSmallMap) override
    {
        ZQObjectBase::Release(keepSmallMap);
        FreeResources();
    }
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override
    {
        ZQObjectBase::ReleaseDeferred(keepSmallMap, defer);
        FreeResources();
    }
    // May run more than once, as both release paths and the destructor call it. Clearing the
    // entries and resetting the indices to -1 keeps a second call from freeing a buffer again.
    void FreeResources()
    {
        for (ZipEntry& e : m_entries)
            if (e.buffer != -1) Buffer_Free(e.buffer);
        m_entries.clear();
        if (m_outputBuffer != -1) Buffer_Free(m_outputBuffer);
        if (m_secondBuffer != -1) Buffer_Free(m_secondBuffer);
        m_outputBuffer = m_secondBuffer = -1;
    }
};

// The object kind is checked before the cast, since a script can pass any value. Answers null for
// everything but a zip object.
ZQZipFile* ZipArg(const RValue& v)
{
    if (v.Kind() != VALUE_OBJECT || !v.pObj || v.pObj->m_objectKind != OBJECT_KIND_ZIPFILE) return nullptr;
    return static_cast<ZQZipFile*>(v.pObj);
}

// Gives back one hold on a buffer. A buffer that is gone is passed over, and a count at zero is
// reported and left there.
void DropUse(int32_t index)
{
    IBuffer* b = Buffer_Get(index);
    if (!b) return;
    if (b->m_useCount <= 0) g_pConsole->Output("Decrementing buffer ref count to less than zero\n");
    else --b->m_useCount;
}

// The end of a save that failed before the archive was written.
void EndFailed(ZQZipFile* zip)
{
    // The event goes out first because it needs the id from the object. Removing the root comes
    // last: after that the collector may take the object, so nothing may touch it.
    BufferAsync_PostStatus(zip->m_saveId, -1);
    DropUse(zip->m_outputBuffer);
    DropUse(zip->m_secondBuffer);
    for (ZipEntry& e : zip->m_entries) DropUse(e.buffer);
    zip->m_saving = false;
    GC_RemoveRoot(zip);
}

int32_t Zip_ArchiveWritten(HTTP_REQ_CONTEXT* request, void*, int32_t*)
{
    auto* r = static_cast<ASYNC_SAVE_LOAD_REQ_CONTEXT*>(request);
    auto* zip = static_cast<ZQZipFile*>(r->m_entries ? r->m_entries->userRecord : nullptr);
    if (!zip) return -1;
    int32_t status = zip->m_status;
    IBuffer* out = Buffer_Get(zip->m_outputBuffer);
    // A save status of 0 means the write failed. A missing output buffer also fails the save, even
    // when the file was written.
    if (r->m_saveStatus == 0) {
        g_pConsole->Output("Couldn't write file: %s\n", zip->m_outputPath.c_str());
        if (!out)
            g_pConsole->Output("Couldn't write file: %s - buffer %d no longer exists\n", zip->m_outputPath.c_str(),
                               zip->m_outputBuffer);
        status = -1;
    } else if (!out) {
        g_pConsole->Output("File %s written, but buffer %d no longer exists\n", zip->m_outputPath.c_str(),
                           zip->m_outputBuffer);
        status = -1;
    }
    DropUse(zip->m_outputBuffer);
    if (status < 0) zip->m_status = -1;
    BufferAsync_PostStatus(zip->m_saveId, status < 0 ? -1 : int32_t(zip->m_status));
    zip->m_saving = false;
    GC_RemoveRoot(zip);
    return -1;
}

// Hands over to the asynchronous saver with the zip as user record, so that Zip_ArchiveWritten
// gets it back and ends the save.
void Zip_WriteArchive(void* arg)
{
    auto* zip = static_cast<ZQZipFile*>(arg);
    Buffer_SaveAsync(zip->m_outputBuffer, zip->m_outputPath.c_str(), 0, -1, Zip_ArchiveWritten, zip, zip->m_user,
                     false, "");
}

// The archive's bytes out of a libzip buffer source; false on any failure.
bool BuildInMemory(ZQZipFile* zip, std::vector<uint8_t>* bytes)
{
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src) return false;
    // Closing the archive gives up one reference to the source. This second one keeps the finished
    // bytes readable afterwards.
    zip_source_keep(src);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    zip_error_fini(&err);
    if (!za) {
        g_pConsole->Output("Couldn't start creation of zip: %s\n", zip->m_outputPath.c_str());
        zip_source_free(src);
        return false;
    }
    for (ZipEntry& e : zip->m_entries) {
        IBuffer* b = Buffer_Get(e.buffer);
        if (!b) continue;
        // The data is not copied: libzip reads the entry's buffer only when the archive is closed.
        // The buffers must therefore keep their contents until zip_close returns.
        zip_source_t* s = zip_source_buffer(za, b->m_data, zip_uint64_t(b->m_usedSize), 0);
        if (!s) continue;
        // A name already in the archive is replaced, so of two entries with the same name the
        // later one wins.
        const zip_int64_t index = zip_file_add(za, e.name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive owns the source only once it has been added, so a refused one is freed
            // here.
            zip_source_free(s);
            continue;
        }
        // Level 0 selects libzip's default for deflate, and 1 to 9 run from fastest to smallest.
        zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, zip_uint32_t(zip->m_level));
    }
    // The entries are read and compressed here, not when they were added. A failed close leaves
    // the archive allocated, hence the discard.
    if (zip_close(za) != 0) {
        g_pConsole->Output("Couldn't finish creation of zip: %s\n", zip->m_outputPath.c_str());
        zip_discard(za);
        zip_source_free(src);
        return false;
    }
    bool ok = zip_source_open(src) == 0;
    if (ok) {
        // The position at the end gives the size; the source is then rewound to be read from the
        // start.
        zip_source_seek(src, 0, SEEK_END);
        const zip_int64_t n = zip_source_tell(src);
        zip_source_seek(src, 0, SEEK_SET);
        // The size is later passed as an int32_t, so an archive near 2 GiB is refused here, with
        // 1024 bytes to spare.
        ok = n >= 0 && n < INT32_MAX - 1024;
        if (ok) {
            bytes->resize(size_t(n));
            ok = zip_source_read(src, bytes->data(), zip_uint64_t(n)) == n;
        }
        zip_source_close(src);
    }
    zip_source_free(src);
    return ok;
}

void Zip_BuildArchive(void* arg)
{
    auto* zip = static_cast<ZQZipFile*>(arg);
    IBuffer* out = Buffer_Get(zip->m_outputBuffer);
    if (!out || !Buffer_Get(zip->m_secondBuffer)) {
        g_pConsole->Output("Couldn't save buffers for zip: %s\n", zip->m_outputPath.c_str());
        zip->m_status = -1;
    } else {
        std::vector<uint8_t> bytes;
        if (!BuildInMemory(zip, &bytes)) zip->m_status = -1;
        else if (out->WriteBytes(BUFFER_U8, bytes.data(), int32_t(bytes.size())) != 0) zip->m_status = -1;
    }
    // Dropped after success and failure alike, and only now, because the build read straight from
    // these buffers.
    for (ZipEntry& e : zip->m_entries) DropUse(e.buffer);
    DropUse(zip->m_secondBuffer);
    // Ends the save as EndFailed does, but without calling it: the holds on the entries and the
    // second buffer are already gone and would be dropped twice.
    if (zip->m_status != 0) {
        BufferAsync_PostStatus(zip->m_saveId, -1);
        DropUse(zip->m_outputBuffer);
        zip->m_saving = false;
        GC_RemoveRoot(zip);
        return;
    }
    // The output buffer's hold stays until Zip_ArchiveWritten, since the saver still has to read
    // it.
    Zip_WriteArchive(zip);
}

int32_t Zip_EntryLoaded(HTTP_REQ_CONTEXT* request, void*, int32_t*)
{
    auto* r = static_cast<ASYNC_SAVE_LOAD_REQ_CONTEXT*>(request);
    BufferAsyncEntry* entry = r->m_entries;
    auto* zip = static_cast<ZQZipFile*>(entry ? entry->userRecord : nullptr);
    if (!entry) g_pConsole->Output("Couldn't load file <unknown> to add to zip\n");
    else if (r->m_saveStatus == 0 && !zip) g_pConsole->Output("Couldn't load file: %s to add to zip\n", entry->name);
    if (!zip) return -1;
    bool failed = r->m_saveStatus == 0;
    if (failed)
        g_pConsole->Output("Couldn't load file: %s to add to zip: %s\n", entry->name, zip->m_outputPath.c_str());
    // A load can succeed while its buffer has since been deleted, so each buffer of the request is
    // looked up again.
    for (BufferAsyncEntry* e = entry; e; e = e->next)
        if (!Buffer_Get(e->buffer)) {
            g_pConsole->Output("Couldn't load file: %s, as buffer %d no longer exists\n", e->name, e->buffer);
            failed = true;
        }
    // Must come before the countdown, so that the callback reaching zero sees the failure.
    if (failed) zip->m_status = -1;
    // With three entries the first two callbacks leave 2 and 1 and return, and the third reaches 0
    // and goes on. A failed save also waits for this, so that no load still points at the zip when
    // its root is removed.
    if (--zip->m_pendingLoads > 0) return -1;
    if (zip->m_status != 0) {
        EndFailed(zip);
        return -1;
    }
    // Built on a worker when one takes the task, otherwise right here before the callback returns.
    if (g_pJobManager && g_pJobManager->QueueTask(Zip_BuildArchive, nullptr, zip, -1, nullptr, 0, false) >= 0)
        return -1;
    Zip_BuildArchive(zip);
    return -1;
}

void F_ZipCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_InitReal(&result, -1);
    int32_t level = 0;
    if (argc > 0 && args[0].Kind() != VALUE_UNDEFINED) {
        level = Arg_GetInt32(args, 0);
        // Not an error for the script: a level of 12 is reported, replaced by 0, and the object is
        // still created.
        if (level < 0 || level > 9) {
            g_pConsole->Output(
                "zip_create() - compression level must be between 0 and 9 but specified value was %d - reverting to "
                "default\n",
                level);
            level = 0;
        }
    }
    auto* zip = new ZQZipFile(level);
    RValue_InitObject(&result, zip);
}

void F_ZipAddFile(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_InitReal(&result, -1);
    if (argc < 3) {
        Error_Raise("zip_add_file() - wrong number of arguments passed to function");
        return;
    }
    ZQZipFile* zip = ZipArg(args[0]);
    if (!zip) {
        Error_Raise("zip_add_file() - first argument should be zip file object");
        return;
    }
    if (args[1].Kind() != VALUE_STRING) {
        Error_Raise("zip_add_file() - second argument should be path to destination location in zip file");
        return;
    }
    if (args[2].Kind() != VALUE_STRING) {
        Error_Raise("zip_add_file() - third argument should be path to source file");
        return;
    }
    if (zip->m_saving) {
        Error_Raise("zip_add_file() - can't add new file as specified zip file is currently being saved");
        return;
    }
    // Only the two names are stored. The source file is first touched by zip_save, so a missing
    // one shows up there.
    ZipEntry e;
    e.name = RValue_StringText(&args[1]);
    e.source = RValue_StringText(&args[2]);
    zip->m_entries.push_back(e);
    result.val = 0;
}

void F_ZipSave(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_InitReal(&result, -1);
    if (Buffer_AsyncGroupActive()) {
        Error_Raise("zip_save() not supported within buffer_async_group_begin()/buffer_async_group_end() block");
        return;
    }
    if (argc != 2) {
        Error_Raise("zip_save() - wrong number of arguments passed to function");
        return;
    }
    ZQZipFile* zip = ZipArg(args[0]);
    if (!zip) {
        Error_Raise("zip_save() - first argument should be zip file object");
        return;
    }
    if (args[1].Kind() != VALUE_STRING) {
        Error_Raise("zip_save() - second argument should be output path");
        return;
    }
    if (zip->m_saving) {
        Error_Raise("zip_save() - can't trigger save as a save of the specified zip file is currently in progress");
        return;
    }
    zip->m_user = nullptr;
    // The script may drop its last reference while loads are under way. Without the root the
    // collector could free the object that the callbacks point to. Each way out from here on must
    // remove it again.
    GC_AddRoot(zip);
    zip->m_outputPath = RValue_StringText(&args[1]);
    zip->m_saving = true;
    zip->m_status = 0;
    // Buffers of an earlier save are still held by index, here and in the entries below, and would
    // be lost when the indices are overwritten.
    if (zip->m_outputBuffer != -1) Buffer_Free(zip->m_outputBuffer);
    if (zip->m_secondBuffer != -1) Buffer_Free(zip->m_secondBuffer);
    zip->m_outputBuffer = Buffer_Create(0, BUFFER_GROW, 1);
    zip->m_secondBuffer = Buffer_Create(0, BUFFER_GROW, 1);
    IBuffer* out = Buffer_Get(zip->m_outputBuffer);
    IBuffer* second = Buffer_Get(zip->m_secondBuffer);
    if (!out || !second) {
        zip->m_saving = false;
        GC_RemoveRoot(zip);
        Error_Raise("zip_save() - couldn't create buffer for output zip");
        return;
    }
    for (ZipEntry& e : zip->m_entries)
        if (e.buffer != -1) {
            Buffer_Free(e.buffer);
            e.buffer = -1;
        }
    // Holds both buffers for the length of the save; each ending path drops each hold once.
    ++out->m_useCount;
    ++second->m_useCount;
    // The full count is set before the first load is queued. Counting up one by one could let an
    // early callback reach zero while other entries are still waiting to be queued.
    zip->m_pendingLoads = int32_t(zip->m_entries.size());
    int32_t queued = 0;
    for (size_t i = 0; i < zip->m_entries.size(); ++i) {
        ZipEntry& e = zip->m_entries[i];
        e.buffer = Buffer_Create(0, BUFFER_GROW, 1);
        const int32_t id =
            Buffer_LoadAsync(e.buffer, e.source.c_str(), 0, -1, Zip_EntryLoaded, zip, nullptr, false, "");
        if (id < 0) {
            --zip->m_pendingLoads;
            Buffer_Free(e.buffer);
            e.buffer = -1;
            continue;
        }
        // The first load accepted names the whole save. If the first entry cannot be queued and
        // the second gets id 7, zip_save answers 7 and the final event carries 7.
        if (queued++ == 0) zip->m_saveId = id;
    }
    if (queued > 0) {
        result.val = zip->m_saveId;
        return;
    }
    // No load was queued, because the list is empty or each one was refused. No callback will
    // come, so the save is undone here; the script gets -1 and no event.
    zip->m_saving = false;
    DropUse(zip->m_outputBuffer);
    DropUse(zip->m_secondBuffer);
    GC_RemoveRoot(zip);
}

const BuiltinImpl kZipSaveImpls[] = {
    {"zip_create", F_ZipCreate},
    {"zip_add_file", F_ZipAddFile},
    {"zip_save", F_ZipSave},
};

}  // namespace

void ZipSave_ProvideBuiltins() { Builtin_Provide(kZipSaveImpls); }
