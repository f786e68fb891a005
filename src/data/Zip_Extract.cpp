// Zip extraction (see Zip_Extract.h).
#include "data/Zip_Extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/JobManager.h"
#include "core/MemoryManager.h"
#include "core/SaveArea.h"
#include "data/Async_Request.h"
#include "data/Buffer_Async.h"
#include "data/Buffer_Manager.h"
#include "data/DS_AsyncMap.h"
#include "core/IBuffer.h"
#include "linux/Support_FileConfined.h"
#include "linux/Support_FileM.h"

namespace {

// Unpacks zip archives beneath one destination folder and offers this to scripts as zip_unzip and
// zip_unzip_async. Archives on disk and in memory both go through ExtractOpen, which opens the
// folder once, screens each entry name and has WriteEntry stream the accepted files. The
// asynchronous path first loads the archive into a buffer, then carries an UnzipJob through the
// load callback and a worker to Unzip_Finish, which posts the event and deletes the job. The byte
// limit is shared by all extractions and atomic, since a worker may read it while another thread
// sets it.
std::atomic<uint64_t> s_limit{uint64_t(1) << 30};

// Only reports the entry. The caller then moves on to the next one and leaves the status alone, so
// a skipped name does not fail the extraction.
void Suspicious(const std::string& target)
{
    g_pConsole->Output("UNZIP: Suspicious zip entry file will be ignored: %s\n", target.c_str());
}

// Streams one entry into its file. False (file removed) on any failure.
bool WriteEntry(zip_t* z, zip_uint64_t index, int folderFd, const std::string& rel, const std::string& target,
                uint64_t declared, uint64_t* budget)
{
    // Refuses an entry on its declared size before anything is opened. With 40 bytes of budget
    // left, an entry declaring 50 fails here, while a later one declaring 30 is still written.
    if (declared > *budget) return false;
    zip_file_t* f = zip_fopen_index(z, index, 0);
    if (!f) return false;
    // Beneath the folder the archive is unpacked into, whatever links lie
    // there, and in one piece: an existing file is replaced only by a
    // complete entry.
    ConfinedWriter out;
    if (!out.BeginAt(folderFd, rel.c_str(), target.c_str())) {
        zip_fclose(f);
        if (!out.Refused()) g_pConsole->Output("UNZIP: Failed to write compressed file entry :o\n");
        return false;
    }
    // One chunk per thread, reused between entries: a worker and the main thread may be extracting
    // at the same time and must not share it.
    static thread_local std::vector<char> chunk(64 * 1024);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        // libzip answers the bytes read, 0 at the end of the entry and a negative value on a read
        // or checksum error.
        const zip_int64_t n = zip_fread(f, chunk.data(), chunk.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        total += uint64_t(n);
        // Never more than declared (a lying header) nor past the budget.
        if (total > declared || total > *budget) {
            ok = false;
            break;
        }
        if (!out.Write(chunk.data(), size_t(n))) {
            ok = false;
            break;
        }
    }
    // The loop catches too many bytes and this catches too few: an entry declaring 100 bytes that
    // ends after 90 fails as well.
    if (ok && total != declared) ok = false;
    zip_fclose(f);
    // The target changes only at Commit, so each earlier failure ends in Abort. The budget is
    // charged after a successful commit; a failed entry leaves it as it was.
    if (!ok || !out.Commit()) {
        out.Abort();
        return false;
    }
    *budget -= total;
    return true;
}

// Answers the entry count whatever happens to the entries, so failures show only in the status.
// The status is only ever set to -1 here, never to 0: the caller must initialise it. The archive
// stays open and belongs to the caller.
int32_t ExtractOpen(zip_t* z, const char* folder, int32_t* status)
{
    const zip_int64_t count = zip_get_num_entries(z, 0);
    // Read once, so a limit changed during an extraction counts from the next one on.
    uint64_t budget = s_limit.load();
    const std::string base = folder ? folder : "";
    // No folder: nothing is written (targets would start at the root).
    if (base.empty()) {
        if (status) *status = -1;
        return int32_t(count);
    }
    // Entries are written beneath the folder, opened once. A save-area
    // folder is itself resolved beneath the save area; a folder given by
    // the runner outside every such place is used as it is.
    int folderFd = -1;
    std::string root, folderRel;
    if (LoadSave_PathRoot(base.c_str(), true, &root, &folderRel) > 0) {
        if (Confined_MakeDirectories(base.c_str()))
            folderFd = Confined_Open(base.c_str(), O_RDONLY | O_DIRECTORY, 0, true);
    } else if (File_CreateDirectoryRecursive(base.c_str())) {
        folderFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // Both branches above leave the descriptor at -1 when the folder cannot be made or opened, so
    // one test covers them.
    if (folderFd < 0) {
        g_pConsole->Output("Unable to open %s for decompression\n", base.c_str());
        if (status) *status = -1;
        return int32_t(count);
    }
    for (zip_int64_t i = 0; i < count; ++i) {
        // The raw flag gives the name as stored, with no character set conversion, so the checks
        // see the same bytes that form the path.
        const char* name = zip_get_name(z, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        const std::string shown = base + "/" + (name ? name : "");
        char rel[1024];
        if (!name || !Unzip_NormaliseEntryName(name, rel, sizeof rel)) {
            Suspicious(shown);
            continue;
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // For entries made on Unix the upper 16 bits of the attributes hold the file mode.
        // 0xA1FF0000 shifted down gives 0xA1FF, octal 120777, which is a symbolic link.
        if (zip_file_get_external_attributes(z, zip_uint64_t(i), 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16)) {
            Suspicious(shown);
            continue;
        }
        const std::string target = base + "/" + rel;
        // The raw name is tested because normalising drops the final slash: "data/maps/" is a
        // directory entry, but its rel is "data/maps".
        const size_t len = std::strlen(name);
        if (len > 0 && name[len - 1] == '/') {
            Confined_MakeDirectoriesAt(folderFd, rel, target.c_str());
            continue;
        }
        zip_stat_t st;
        zip_stat_init(&st);
        // The declared size is what WriteEntry measures the entry against, so an entry without a
        // valid one is not written and fails the extraction.
        if (zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
            if (status) *status = -1;
            continue;
        }
        // One failed entry marks the status, and the loop still goes on to the rest.
        if (!WriteEntry(z, zip_uint64_t(i), folderFd, rel, target, st.size, &budget) && status) *status = -1;
    }
    ::close(folderFd);
    return int32_t(count);
}

}  // namespace

void Zip_SetExtractLimit(uint64_t bytes) { s_limit.store(bytes); }
uint64_t Zip_GetExtractLimit() { return s_limit.load(); }

// Splits the name at slashes and joins the parts that count: "a//./b/" becomes "a/b". Any ".."
// part is refused, even in "a/../b", which would stay inside. When the answer is false, out is not
// written.
bool Unzip_NormaliseEntryName(const char* name, char* out, size_t outSize)
{
    if (!name || !*name || name[0] == '/' || std::strchr(name, '\\') || std::strchr(name, ':')) return false;
    std::string rel;
    const char* p = name;
    while (*p) {
        const char* slash = std::strchr(p, '/');
        const size_t n = slash ? size_t(slash - p) : std::strlen(p);
        const std::string part(p, n);
        if (part == "..") return false;
        if (!part.empty() && part != ".") {
            if (!rel.empty()) rel += '/';
            rel += part;
        }
        p += n;
        // Steps over one slash only; a doubled slash gives an empty part on the next round, which
        // is dropped.
        if (*p == '/') ++p;
    }
    // A name such as "./" leaves nothing to write to. The extra one is for the terminator: a
    // 1024-byte buffer takes at most 1023 characters.
    if (rel.empty() || rel.size() + 1 > outSize) return false;
    std::memcpy(out, rel.c_str(), rel.size() + 1);
    return true;
}

int32_t Zip_Extract(const char* zipPath, const char* folder, int32_t* status)
{
    int error = 0;
    zip_t* z = zipPath ? zip_open(zipPath, ZIP_RDONLY, &error) : nullptr;
    if (!z) {
        g_pConsole->Output("Unable to open %s for decompression\n", zipPath ? zipPath : "");
        if (status) *status = -1;
        return 0;
    }
    const int32_t n = ExtractOpen(z, folder, status);
    // Closes the archive without writing anything back.
    zip_discard(z);
    return n;
}

int32_t Zip_ExtractMemory(const void* data, size_t length, const char* label, const char* folder, int32_t* status)
{
    zip_error_t err;
    zip_error_init(&err);
    // The zero tells libzip not to free the data. It reads straight from the caller's memory,
    // which must stay valid until the archive is discarded.
    zip_source_t* src = data && length ? zip_source_buffer_create(data, length, 0, &err) : nullptr;
    zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    zip_error_fini(&err);
    if (!z) {
        // libzip takes over the source only when the open succeeds, so after a failed open it is
        // still ours to free.
        if (src) zip_source_free(src);
        g_pConsole->Output("Unable to open %s for decompression\n", label ? label : "");
        if (status) *status = -1;
        return 0;
    }
    const int32_t n = ExtractOpen(z, folder, status);
    zip_discard(z);
    return n;
}

// ---- asynchronous extraction ---------------------------------------------------

namespace {

// Carries one request from Command_ZipUnzipAsync to its event. Unzip_Finish deletes it, or the
// command itself when no load could be started. The status starts at 0 because extraction only
// ever lowers it.
struct UnzipJob {
    int32_t id = -1;
    std::string zipName, folder;
    int32_t buffer = -1;
    int32_t status = 0;
};

// Main thread: the archive buffer goes, the one event is posted, the job ends.
void Unzip_Finish(void* arg)
{
    auto* job = static_cast<UnzipJob*>(arg);
    // The hold is dropped before the buffer is freed. A count already at zero is reported and not
    // taken below it.
    if (IBuffer* b = Buffer_Get(job->buffer)) {
        if (b->m_useCount > 0) --b->m_useCount;
        else g_pConsole->Output("Decrementing buffer ref count to less than zero\n");
    }
    Buffer_Free(job->buffer);
    BufferAsync_PostStatus(job->id, job->status);
    delete job;
}

// Worker: the archive is read in place; the buffer is held by its use count,
// so no script can delete it meanwhile.
void Unzip_ExtractJob(void* arg)
{
    auto* job = static_cast<UnzipJob*>(arg);
    IBuffer* b = Buffer_Get(job->buffer);
    if (!b || b->m_usedSize <= 0) {
        g_pConsole->Output("Unable to open %s for decompression\n", job->zipName.c_str());
        job->status = -1;
    } else {
        Zip_ExtractMemory(b->m_data, size_t(b->m_usedSize), job->zipName.c_str(), job->folder.c_str(), &job->status);
    }
    // Once the finish is queued the job belongs to it and must not be touched here. If it cannot
    // be queued, it runs on this thread instead.
    if (g_pJobManager && g_pJobManager->QueueTask(Unzip_Finish, nullptr, job, -1, nullptr, 0, true) >= 0) return;
    Unzip_Finish(job);
}

int32_t Unzip_OnArchiveLoaded(HTTP_REQ_CONTEXT* request, void*, int32_t*)
{
    auto* r = static_cast<ASYNC_SAVE_LOAD_REQ_CONTEXT*>(request);
    auto* job = static_cast<UnzipJob*>(r->m_entries ? r->m_entries->userRecord : nullptr);
    if (!job) return -1;
    job->id = r->m_id;
    // A save status of 0 means the load failed: there is nothing to extract, so the job ends at
    // once with status -1.
    if (r->m_saveStatus == 0) {
        g_pConsole->Output("Couldn't load zip file: %s\n", job->zipName.c_str());
        job->status = -1;
        Unzip_Finish(job);
        return -1;
    }
    // A job worker when there is one; otherwise at once.
    if (g_pJobManager && g_pJobManager->QueueTask(Unzip_ExtractJob, nullptr, job, -1, nullptr, 0, false) >= 0)
        return -1;
    Unzip_ExtractJob(job);
    return -1;
}

}  // namespace

int32_t Command_ZipUnzipAsync(const char* zipName, const char* folder)
{
    // Refused before anything is allocated, so this exit has nothing to clean up.
    if (Buffer_AsyncGroupActive()) {
        Error_Raise("zip_unzip_async() not supported within buffer_async_group_begin()/buffer_async_group_end() block");
        return -1;
    }
    auto* job = new UnzipJob;
    job->zipName = zipName ? zipName : "";
    job->folder = folder ? folder : "";
    job->buffer = Buffer_Create(0, BUFFER_GROW, 1);
    const int32_t id = Buffer_LoadAsync(job->buffer, zipName, 0, -1, Unzip_OnArchiveLoaded, job, nullptr, false, "");
    // No request was made, so no callback will end the job and both the buffer and the job are
    // released here.
    if (id < 0) {
        Buffer_Free(job->buffer);
        delete job;
    }
    return id;
}

// ---- builtins ----------------------------------------------------------------

namespace {

// The archive's host path: save area, else bundle, else the save-area path.
std::string ArchivePath(const char* name)
{
    char path[4096];
    if (name && SaveArea_SaveFileExists(name) && LoadSave_SavePath(path, sizeof path, name) == 0) return path;
    if (name && SaveArea_BundleFileExists(name) && LoadSave_BundlePath(path, sizeof path, name) == 0) return path;
    // Reached when the file is in neither place. The path is still answered so that the failed
    // open can print it.
    if (name && LoadSave_SavePath(path, sizeof path, name) == 0) return path;
    return {};
}

std::string FolderPath(const char* name)
{
    // Final slashes go, since extraction adds its own: "/x/out//" becomes "/x/out". A lone "/" is
    // kept.
    char path[4096];
    if (name && LoadSave_SavePath(path, sizeof path, name) == 0) {
        std::string p = path;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    }
    return {};
}

void F_ZipUnzip(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    // Set first, so that each early return answers 0, the same as an archive that cannot be
    // opened.
    RValue_InitReal(&result, 0);
    const std::string zipPath = ArchivePath(Arg_GetString(args, 0));
    const std::string folder = FolderPath(Arg_GetString(args, 1));
    if (zipPath.empty() || folder.empty()) {
        g_pConsole->Output("Unable to open %s for decompression\n", zipPath.c_str());
        return;
    }
    result.val = Zip_Extract(zipPath.c_str(), folder.c_str());
}

void F_ZipUnzipAsync(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    const char* name = Arg_GetString(args, 0);
    const std::string zipName = name ? name : "";
    // The folder is resolved to a host path here, while the archive keeps its script name for the
    // buffer loader to resolve.
    const std::string folder = FolderPath(Arg_GetString(args, 1));
    result.val = Command_ZipUnzipAsync(zipName.c_str(), folder.c_str());
}

const BuiltinImpl kZipExtractImpls[] = {
    {"zip_unzip", F_ZipUnzip},
    {"zip_unzip_async", F_ZipUnzipAsync},
};

}  // namespace

void Zip_ProvideBuiltins()
{
    Builtin_Provide(kZipExtractImpls);
    // Also registers the archive building functions, so one call provides both sets.
    ZipSave_ProvideBuiltins();
}
