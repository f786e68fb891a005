// Asynchronous buffer save and load (see Buffer_Async.h). The open group and
// its pending lists belong to the main thread; requests may also be made on
// job workers (zip saving), which fill them in under "HttpMutex".
#include "data/Buffer_Async.h"

#include <cstring>
#include <string>

#include "core/Prefault.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "core/SaveArea.h"
#include "data/Buffer_Manager.h"
#include "data/DS_AsyncMap.h"
#include "core/IBuffer.h"

namespace {

// An owned copy made by the group begin; the group end takes it over and frees it.
char* s_groupName = nullptr;  // null: no group open
// While this is set, saves and loads only add to a pending list, and the group end turns that list
// into one request.
bool s_groupOpen = false;
// Both lists are linked newest first, so a group's files are handled in the reverse order of the
// calls. AsyncTarget keeps one of the two empty at all times, which lets the group end tell a load
// group from a save group.
BufferAsyncEntry* s_pendingSaves = nullptr;
BufferAsyncEntry* s_pendingLoads = nullptr;

// Group options: kept for games that set them; nothing here reads them.
struct GroupOptions {
    std::string subtitle, slottitle, ps4TitleId, ps4Fingerprint, ps5TitleId, ps5Fingerprint, tempLocation;
    bool showDialog = false, ps5NoSpaceDialog = false, ps5RetrySave = false;
    int32_t savePadIndex = 0, saveSlotSize = 0, vitaOutOfSpace = 0, accountIndex = -1, psCreateBackup = 0;
};
KN_STARTUP_WRITTEN GroupOptions s_options;

// Group "slot1" and name "a.dat" give "slot1/a.dat"; a request without a folder uses the bare
// name.
std::string EntryPath(const ASYNC_SAVE_LOAD_REQ_CONTEXT* r, const char* name)
{
    if (r->m_noFolder || !r->m_group) return name ? name : "";
    return std::string(r->m_group) + "/" + (name ? name : "");
}

// Whole file from the save area, else the bundle; null when neither has it.
char* ReadEither(const std::string& path, int* length)
{
    // A saved file hides a bundle file of the same path. If the saved one exists but cannot be
    // read, the bundle is not tried.
    if (SaveArea_SaveFileExists(path.c_str())) return SaveArea_ReadSaveFile(path.c_str(), length);
    return SaveArea_ReadBundleFile(path.c_str(), length);
}

// Gives back the use that Buffer_LoadAsync took. The two lookups differ only in the message they
// log, and the count never goes below zero here.
void DropUse(int32_t index)
{
    int32_t last = 0, count = 0;
    Buffer_Count(&last, &count);
    if (index < 0 || index >= count) {
        g_pConsole->Output("Attempting to dec buffer ref count on buffer with invalid index %d\n", index);
        return;
    }
    IBuffer* b = Buffer_Get(index);
    if (!b) {
        g_pConsole->Output("Attempting to dec buffer ref count on buffer that doesn't exist index: %d\n", index);
        return;
    }
    if (b->m_useCount <= 0) {
        g_pConsole->Output("Decrementing buffer ref count to less than zero\n");
        return;
    }
    --b->m_useCount;
}

}  // namespace

// Frees a whole list with the names and snapshots it owns. The userRecord pointers are not touched
// and stay the caller's business.
void BufferAsync_FreeEntries(BufferAsyncEntry* entries)
{
    while (entries) {
        BufferAsyncEntry* next = entries->next;
        KN_FREE(entries->name);
        KN_FREE(entries->data);
        delete entries;
        entries = next;
    }
}

void BufferAsync_PostStatus(int32_t id, int32_t status)
{
    // The map carries the caller's id. The request that AsyncEvent_PostMap makes to deliver it has
    // an id of its own, which is dropped here.
    const int32_t map = DS_CreateMapFromPairs(2, "id", double(id), (const char*)nullptr, "status", double(status),
                                              (const char*)nullptr);
    AsyncEvent_PostMap(map, kAsyncSaveLoadSubtype);
}

// A null poll falls back to Buffer_AsyncResult. The base constructor already links the request
// into the list, at the head, so whoever creates one must hold the request lock until the
// remaining fields are set.
ASYNC_SAVE_LOAD_REQ_CONTEXT::ASYNC_SAVE_LOAD_REQ_CONTEXT(AsyncPollFn poll)
    : HTTP_REQ_CONTEXT(nullptr, 0, poll ? poll : Buffer_AsyncResult, nullptr, nullptr, false)
{
}

// Frees what the request owns: the entries and its copy of the group name. m_user is left alone.
ASYNC_SAVE_LOAD_REQ_CONTEXT::~ASYNC_SAVE_LOAD_REQ_CONTEXT()
{
    BufferAsync_FreeEntries(m_entries);
    KN_FREE(m_group);
}

bool Buffer_AsyncGroupActive() { return s_groupOpen; }

// Turns a list of entries into one request. A null group means the folder "default", while an
// empty name means no folder at all. The entries belong to this function from the start, so a
// caller must not use them afterwards, even when the answer is -1.
int32_t Buffer_AsyncQueueGroup(bool save, BufferAsyncEntry* entries, const char* group, bool fromGroupEnd,
                               AsyncPollFn poll, void* user, bool resetGroup)
{
    // The pending lists are cleared before anything can fail, because the entries they point to
    // may be freed below.
    if (resetGroup) s_pendingSaves = s_pendingLoads = nullptr;
    if (!group) group = "default";
    const bool noFolder = *group == 0;
    if (!save) {
        int32_t files = 0, inBundle = 0;
        for (BufferAsyncEntry* e = entries; e; e = e->next) ++files;
        // A single file cannot mix sources, so the bundle is only searched for two or more; for
        // one file the line logged below shows 0 bundle files.
        if (files >= 2) {
            for (BufferAsyncEntry* e = entries; e; e = e->next) {
                g_pConsole->Output("LOAD: checking file %s\n", e->name ? e->name : "");
                const std::string path = noFolder ? std::string(e->name ? e->name : "")
                                                  : std::string(group) + "/" + (e->name ? e->name : "");
                if (SaveArea_BundleFileExists(path.c_str())) ++inBundle;
            }
        }
        g_pConsole->Output("LOAD: numFiles %d, numBundleFiles %d\n", files, inBundle);
        // Of three files, one or two in the bundle refuse the group; none or all three pass.
        if (inBundle > 0 && inBundle < files) {
            // The refused group gives back the buffers it held.
            for (BufferAsyncEntry* e = entries; e; e = e->next)
                if (IBuffer* b = Buffer_Get(e->buffer); b && b->m_useCount > 0) --b->m_useCount;
            BufferAsync_FreeEntries(entries);
            Error_Raise("Do not mix buffer loads from bundle and savedata in one group.");
            return -1;
        }
    }
    // Held until the return: the constructor puts the request on the list before its entries and
    // worker are set, and the stage must not meet it half filled.
    MutexLock http(AsyncRequests_Lock());
    auto* r = new ASYNC_SAVE_LOAD_REQ_CONTEXT(poll);
    r->m_entries = entries;
    // Copied because the caller keeps its own string; the group end frees that one right after
    // this call.
    r->m_group = String_Duplicate(group);
    r->m_save = save;
    r->m_fromGroupEnd = fromGroupEnd;
    r->m_noFolder = noFolder;
    r->m_user = user;
    r->m_worker = Buffer_AsyncWorker;
    return r->m_id;
}

namespace {

// Makes an unlinked entry with its own copy of the name. data stays null, and a save fills it in
// afterwards.
BufferAsyncEntry* NewEntry(int32_t buffer, const char* name, int32_t offset, int32_t size, void* userRecord)
{
    auto* e = new BufferAsyncEntry;
    e->buffer = buffer;
    e->name = String_Duplicate(name ? name : "");
    e->offset = offset;
    e->size = size;
    e->userRecord = userRecord;
    return e;
}

// The buffer of a save or load, or null after its error: a group holds
// saves or loads, never both.
IBuffer* AsyncTarget(bool useGroup, const BufferAsyncEntry* otherKind, int32_t buffer)
{
    if (useGroup && otherKind) {
        Error_Raise("mixing async save and loads in the same group");
        return nullptr;
    }
    IBuffer* b = Buffer_Get(buffer);
    if (!b) Error_Raise("Illegal Buffer Index %d", buffer);
    return b;
}

}  // namespace

// Copies the bytes at once, so later changes to the buffer, or its deletion, do not affect what is
// written. In an open group poll and user are ignored, because the group end queues the request
// with its own.
int32_t Buffer_SaveAsync(int32_t buffer, const char* name, int32_t offset, int32_t size, AsyncPollFn poll,
                         void* userRecord, void* user, bool useGroup, const char* group)
{
    IBuffer* b = AsyncTarget(useGroup, s_pendingLoads, buffer);
    if (!b) return -1;
    const int32_t used = b->m_usedSize;
    const int32_t start = offset < 0 ? 0 : (offset > used ? used : offset);
    // With 100 used bytes, offset 90 and size 20 give 10 bytes from 90; a negative size takes all
    // that follows the offset. The sum is made in 64 bits so that a huge size cannot overflow.
    const int32_t count = (size < 0 || int64_t(start) + size > used) ? used - start : size;
    BufferAsyncEntry* e = NewEntry(buffer, name, start, count, userRecord);
    if (count > 0) {
        e->data = static_cast<uint8_t*>(KN_ALLOC(size_t(count)));
        if (e->data) std::memcpy(e->data, b->m_data + start, size_t(count));
        else e->size = 0;
    }
    if (!useGroup) return Buffer_AsyncQueueGroup(true, e, group, false, poll, user, false);
    e->next = s_pendingSaves;
    s_pendingSaves = e;
    // The request does not exist until the group ends, so there is no id to answer yet.
    if (s_groupOpen) return -1;
    // With no group open the pending list was empty, so this request holds just the one file; the
    // reset takes it off the list again.
    return Buffer_AsyncQueueGroup(true, e, group ? group : "default", false, poll, user, true);
}

int32_t Buffer_LoadAsync(int32_t buffer, const char* name, int32_t offset, int32_t size, AsyncPollFn poll,
                         void* userRecord, void* user, bool useGroup, const char* group)
{
    IBuffer* b = AsyncTarget(useGroup, s_pendingSaves, buffer);
    if (!b) return -1;
    // Keeps buffer_delete from removing the buffer while the load is pending. Buffer_AsyncResult
    // gives the use back, as does a refused group.
    ++b->m_useCount;
    BufferAsyncEntry* e = NewEntry(buffer, name, offset, size, userRecord);
    if (!useGroup) return Buffer_AsyncQueueGroup(false, e, group, false, poll, user, false);
    e->next = s_pendingLoads;
    s_pendingLoads = e;
    if (s_groupOpen) return -1;
    return Buffer_AsyncQueueGroup(false, e, group ? group : "default", false, poll, user, true);
}

// Does the file work for every entry of the request. One failure sets the status to 0 for the
// whole request, but the remaining files are still tried.
void Buffer_AsyncWorker(HTTP_REQ_CONTEXT* request)
{
    auto* r = static_cast<ASYNC_SAVE_LOAD_REQ_CONTEXT*>(request);
    if (r->m_state == kAsyncStateDone) return;
    for (BufferAsyncEntry* e = r->m_entries; e; e = e->next) {
        const std::string path = EntryPath(r, e->name);
        if (r->m_save) {
            // An entry without bytes is written as a file of length 0 through a pointer that is
            // not null.
            const uint8_t* data = e->data ? e->data : reinterpret_cast<const uint8_t*>("");
            if (!SaveArea_WriteSaveFile(path.c_str(), data, e->data ? e->size : 0)) r->m_saveStatus = 0;
            continue;
        }
        if (e->skip) continue;
        int length = 0;
        char* block = ReadEither(path, &length);
        // A file missing from the group's folder is looked up once more by its bare name; without
        // a folder both paths are equal and the second try is pointless.
        if (!block && path != (e->name ? e->name : "")) block = ReadEither(e->name ? e->name : "", &length);
        if (!block) {
            r->m_saveStatus = 0;
            continue;
        }
        // The buffer is looked up by index again here instead of keeping a pointer since the call;
        // if it is gone, the loaded bytes are simply dropped.
        if (IBuffer* b = Buffer_Get(e->buffer))
            Buffer_CopyFromMemory(b, block, length, 0, e->size, e->offset, true, false, false);
        KN_FREE(block);
    }
    // Set last, after every entry has been tried, since this state lets the stage report the
    // request.
    r->m_state = kAsyncStateDone;
}

int32_t Buffer_AsyncResult(HTTP_REQ_CONTEXT* request, void*, int32_t* map)
{
    auto* r = static_cast<ASYNC_SAVE_LOAD_REQ_CONTEXT*>(request);
    // The uses are given back before the event runs, so its handler may already delete the
    // buffers.
    if (!r->m_save)
        for (BufferAsyncEntry* e = r->m_entries; e; e = e->next) DropUse(e->buffer);
    *map = DS_CreateMapFromPairs(3, "id", double(r->m_id), (const char*)nullptr, "status", double(r->m_saveStatus),
                                 (const char*)nullptr, "error", double(r->m_error), (const char*)nullptr);
    return kAsyncSaveLoadSubtype;
}

namespace {

int32_t HandleIndex(RValue* args, int32_t i) { return Arg_GetRef(args, i, REFTYPE_BUFFER, 0, nullptr, true, false); }

void F_BufferSaveAsync(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    const int32_t buffer = HandleIndex(args, 0);
    const char* name = Arg_GetString(args, 1);
    const int32_t offset = Arg_GetInt32(args, 2), size = Arg_GetInt32(args, 3);
    // Script calls always take the group path: outside a group the file becomes a request of its
    // own under the "default" folder.
    result.val = Buffer_SaveAsync(buffer, name, offset, size, Buffer_AsyncResult, nullptr, nullptr, true, nullptr);
}

void F_BufferLoadAsync(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    const int32_t buffer = HandleIndex(args, 0);
    const char* name = Arg_GetString(args, 1);
    const int32_t offset = Arg_GetInt32(args, 2), size = Arg_GetInt32(args, 3);
    result.val = Buffer_LoadAsync(buffer, name, offset, size, Buffer_AsyncResult, nullptr, nullptr, true, nullptr);
}

void F_BufferAsyncGroupBegin(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    const char* name = Arg_GetString(args, 0);
    if (s_groupOpen) {
        Error_Raise("only one buffer group at a time");
        return;
    }
    // The name becomes a folder in front of each file name, so separators and white space are
    // refused.
    if (name && std::strpbrk(name, " \t\r\n\\/")) {
        Error_Raise("Group name should not contain whitespace or slash characters.");
        return;
    }
    s_groupName = String_Duplicate(name ? name : "");
    s_groupOpen = true;
}

void F_BufferAsyncGroupEnd(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_InitReal(&result, -1);
    if (!s_groupOpen) {
        Error_Raise("no matching buffer_group_begin");
        return;
    }
    const bool load = s_pendingLoads != nullptr;
    BufferAsyncEntry* entries = load ? s_pendingLoads : s_pendingSaves;
    if (!entries) {
        Error_Raise("no content in group to save");
        return;
    }
    // The group closes whatever the queueing answers.
    char* group = s_groupName;
    // The globals are emptied before queueing, so a new group can begin even if the load is
    // refused and -1 is answered.
    s_groupName = nullptr;
    s_groupOpen = false;
    s_options.accountIndex = -1;
    result.val = Buffer_AsyncQueueGroup(!load, entries, group, true, Buffer_AsyncResult, nullptr, true);
    KN_FREE(group);
}

// Stores one option by name. The text options and showdialog answer 1; the others, and unknown
// names, leave the result at 0.
void F_BUFFER_Async_Group_Option(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, 0);
    const char* option = Arg_GetString(args, 0);
    if (!option) return;
    // Called only from the branch that matched, so the value is converted to text only for text
    // options.
    auto text = [&]() -> std::string {
        const char* t = Arg_GetString(args, 1);
        return t ? t : "";
    };
    auto is = [&](const char* n) { return std::strcmp(option, n) == 0; };
    GroupOptions& o = s_options;
    if (is("subtitle")) o.subtitle = text(), result.val = 1;
    else if (is("slottitle")) o.slottitle = text(), result.val = 1;
    else if (is("ps4_titleid")) o.ps4TitleId = text(), result.val = 1;
    else if (is("ps4_fingerprint")) o.ps4Fingerprint = text(), result.val = 1;
    else if (is("ps5_titleid")) o.ps5TitleId = text(), result.val = 1;
    else if (is("ps5_fingerprint")) o.ps5Fingerprint = text(), result.val = 1;
    else if (is("showdialog")) o.showDialog = Arg_GetBool(args, 1), result.val = 1;
    else if (is("temprloc")) {
        // Kept only: a script naming any folder must not widen the paths
        // that bypass the save area (the temporary and cache folders stay
        // the only ones).
        o.tempLocation = text();
    }
    else if (is("savepadindex")) o.savePadIndex = Arg_GetInt32(args, 1);
    else if (is("saveslotsize")) o.saveSlotSize = Arg_GetInt32(args, 1);
    else if (is("vita_outofspace_msg")) o.vitaOutOfSpace = Arg_GetInt32(args, 1);
    else if (is("accountindex")) o.accountIndex = Arg_GetInt32(args, 1);
    else if (is("ps_create_backup")) o.psCreateBackup = Arg_GetInt32(args, 1);
    else if (is("ps5_nospace_dialog")) o.ps5NoSpaceDialog = Arg_GetInt32(args, 1) != 0;
    else if (is("ps5_retrysavewhennospace")) o.ps5RetrySave = Arg_GetInt32(args, 1) != 0;
    else g_pConsole->Output("unknown option %s passed to F_BUFFER_Async_Group_Option\n", option);
}

// Each name here needs a row of the same name in kBufferRows, which holds its argument count.
const BuiltinImpl kBufferAsyncImpls[] = {
    {"buffer_save_async", F_BufferSaveAsync},
    {"buffer_load_async", F_BufferLoadAsync},
    {"buffer_async_group_begin", F_BufferAsyncGroupBegin},
    {"buffer_async_group_end", F_BufferAsyncGroupEnd},
    {"buffer_async_group_option", F_BUFFER_Async_Group_Option},
};

}  // namespace

void BufferAsync_ProvideBuiltins() { Builtin_Provide(kBufferAsyncImpls); }
