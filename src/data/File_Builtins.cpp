// The file builtins: numbered binary and text files over the whole-file
// buffers (BufferFile), whole-file and folder operations, file searches,
// file-name functions, command-line parameters and environment variables.
// Names resolve through the host's two places: the save area (written) and
// the bundle (read only); each builtin states which it tries first.
#include "data/File_Builtins.h"

#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Prefault.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "data/BufferFile.h"
#include "data/Ini_Builtins.h"
#include "linux/Support_FileConfined.h"
#include "linux/Support_FileM.h"
#include "game/Kestrelon.h"

namespace {

// Gives scripts their file functions through handlers that share three pieces of static state: the
// binary slots, the text slots and one file search. An open by name finds a free slot, resolves
// the name to a path, opens the file and only then marks the slot taken; the slot's index becomes
// the script's handle. Later calls pass that handle back, and it is checked for range and use
// before the slot's file is touched. File_ProvideBuiltins publishes the handlers and hooks
// File_FreeAll into shutdown, which closes whatever scripts left open.
constexpr int32_t kSlots = 32;  // 1..31 usable

// The slot owns file from a successful open until CloseBinSlot. inUse alone decides whether a
// handle is valid, and path is kept so that F_FileBinRewrite can open the same file again.
struct BinSlot {
    std::string path;
    // Checked by the byte builtins themselves: 1 refuses reads and 0 drops writes, whatever the
    // buffer file would allow.
    int32_t mode = 0;  // 0 read, 1 write, 2 read-write
    CBufferFile* file = nullptr;
    bool inUse = false;
};
// state is both the in-use flag and the direction. A slot in state 0 is free, and each text
// builtin but close asks TextFor for exactly the state it needs.
struct TextSlot {
    std::string path;
    CBufferFile* file = nullptr;
    int32_t state = 0;  // 0 free, 1 reading, 2 writing
};

KN_STARTUP_WRITTEN BinSlot s_bin[kSlots];
// Numbered apart from s_bin, so handle 1 can be an open binary file and an open text file at the
// same time; a handle means something only to its own family of builtins.
KN_STARTUP_WRITTEN TextSlot s_text[kSlots];

// There is one search for the whole program, so a new file_find_first drops the one before it.
// names holds leaf names without folders, and last is the index of the name handed out most
// recently.
struct FindState {
    std::vector<std::string> names;
    size_t last = 0;
    bool active = false;
} s_find;

// Any failure to build the path, signalled by a non-zero return, becomes an empty string. Callers
// therefore test for empty before they open, create or remove anything.
std::string SavePath(const char* name) {
    char buf[2048];
    return LoadSave_SavePath(buf, sizeof buf, name) == 0 ? std::string(buf) : std::string();
}
std::string BundlePath(const char* name) {
    char buf[2048];
    return LoadSave_BundlePath(buf, sizeof buf, name) == 0 ? std::string(buf) : std::string();
}

// Save area when the name is there, else the bundle when it is there, else
// the save area (for builtins that may create the file).
std::string ExistingPlacePath(const char* name) {
    if (LoadSave_SaveFileExists(name)) return SavePath(name);
    if (LoadSave_BundleFileExists(name)) return BundlePath(name);
    return SavePath(name);
}

// Passes a bare character pointer with no length, so text after a zero byte inside s does not
// reach the script.
void SetText(RValue& result, const std::string& s) { RValue_SetString(&result, s.c_str()); }

// ---------------------------------------------------------------------------
// Binary files.

int32_t FreeBinSlot() {
    // Starts at 1 so that 0 is never a handle, which leaves 31 files open at once. The slot is not
    // reserved here: it stays free until the caller sets inUse.
    for (int32_t i = 1; i < kSlots; ++i)
        if (!s_bin[i].inUse) return i;
    return -1;
}

// Turns argument i into its slot, or raises the error and returns null. Callers must test for
// null, since the code after Error_Raise still runs.
BinSlot* OpenBin(const RValue* args, int32_t i) {
    const int32_t n = Arg_GetInt32(args, i);
    if (n < 1 || n >= kSlots || !s_bin[n].inUse) {
        Error_Raise("File is not opened.");
        return nullptr;
    }
    return &s_bin[n];
}

// Expects a slot that is in use or already empty. mode keeps its old value, which does no harm
// because F_FileBinOpen sets it on every open.
void CloseBinSlot(BinSlot& s) {
    if (s.file) BufferFile_Close(s.file);
    s.file = nullptr;
    s.path.clear();
    s.inUse = false;
}

void F_FileBinOpen(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    // Set before anything can fail, so each early return below leaves the script with -1 instead
    // of a handle.
    RValue_InitReal(&result, -1);
    const int32_t slot = FreeBinSlot();
    if (slot < 0) {
        Error_Raise("Cannot open another file (maximum exceeded).");
        return;
    }
    const char* name = Arg_GetString(args, 0);
    const int32_t mode = Arg_GetInt32(args, 1);
    BinSlot& s = s_bin[slot];
    const std::string path = ExistingPlacePath(name);
    CBufferFile* f = nullptr;
    if (!path.empty()) {
        if (mode == 0) {
            f = BufferFile_Open(path.c_str(), "rb");
        } else {
            // Only the writing modes create the folders on the way to the file; a read must not
            // leave new folders behind.
            File_CreatePathDirectory(path.c_str());
            f = BufferFile_Open(path.c_str(), mode == 1 ? "wb" : "rw");
        }
    }
    if (!f) {
        g_pConsole->Output("Error opening binary file %s\n", name);
        return;
    }
    // The slot is filled only once the file is open, so a failed open has nothing to undo and the
    // next call can take the same slot.
    s.path = path;
    s.file = f;
    // Any mode other than 0 or 1 is stored as 2, matching the "rw" chosen above: a script that
    // passes 7 gets a read-write file.
    s.mode = mode == 0 ? 0 : (mode == 1 ? 1 : 2);
    s.inUse = true;
    RValue_InitReal(&result, slot);
}

void F_FileBinRewrite(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t n = Arg_GetInt32(args, 0);
    if (n < 1 || n >= kSlots || !s_bin[n].inUse) {
        Error_Raise("Trying to rewrite unopened file.");
        return;
    }
    BinSlot& s = s_bin[n];
    // Closed first because the same path is opened again on the next line. The slot and its number
    // stay the same, so the script's handle remains valid.
    BufferFile_Close(s.file);
    s.file = BufferFile_Open(s.path.c_str(), "wb+");
    BufferFile_Seek(s.file, 0, 0);
    // From here on the handle counts as write only: file_bin_read_byte raises an error on it even
    // if the file was first opened for reading.
    s.mode = 1;
}

void F_FileBinClose(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t n = Arg_GetInt32(args, 0);
    if (n < 1 || n >= kSlots || !s_bin[n].inUse) {
        Error_Raise("Trying to close unopened file.");
        return;
    }
    CloseBinSlot(s_bin[n]);
}

void F_FileBinPosition(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (BinSlot* s = OpenBin(args, 0)) RValue_InitReal(&result, BufferFile_Tell(s->file));
}

void F_FileBinSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    BinSlot* s = OpenBin(args, 0);
    if (!s) return;
    // The size is the offset that a seek to the end returns. The position is saved first and put
    // back afterwards, so asking for the size between two reads does not disturb them.
    const int32_t here = BufferFile_Tell(s->file);
    const int32_t size = BufferFile_Seek(s->file, 0, 2);
    BufferFile_Seek(s->file, here, 0);
    RValue_InitReal(&result, size);
}

void F_FileBinSeek(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    // The offset counts from the start of the file, not from the current position.
    if (BinSlot* s = OpenBin(args, 0)) BufferFile_Seek(s->file, Arg_GetInt32(args, 1), 0);
}

void F_FileBinReadByte(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, 0);
    BinSlot* s = OpenBin(args, 0);
    if (!s) return;
    uint8_t b = 0;
    // The mode is tested first, so a write-only file fails without its cursor moving. Reading at
    // the end takes the same path, because no byte comes back; the result is then the 0 set above.
    if (s->mode == 1 || BufferFile_Read(&b, 1, 1, s->file) != 1) {
        Error_Raise("Error reading byte.");
        return;
    }
    RValue_InitReal(&result, b);
}

void F_FileBinWriteByte(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    BinSlot* s = OpenBin(args, 0);
    if (!s) return;
    // Keeps the low eight bits only: 300 is written as 44, 256 as 0 and -1 as 255.
    const uint8_t b = uint8_t(Arg_GetInt32(args, 1) & 0xff);
    // A write to a file opened for reading is dropped without an error, unlike a read from a
    // write-only file, which raises one.
    if (s->mode != 0) BufferFile_Write(&b, 1, 1, s->file);
}

// ---------------------------------------------------------------------------
// Text files.

int32_t TakeTextSlot() {
    for (int32_t i = 1; i < kSlots; ++i)
        if (s_text[i].state == 0) return i;
    Error_Raise("Cannot open another file (maximum exceeded).");
    return -1;
}

// The handle must be in exactly the state asked for, 1 for reading or 2 for writing. A closed
// handle, or one opened the other way round, raises the error and gives null.
TextSlot* TextFor(const RValue* args, int32_t state) {
    const int32_t n = Arg_GetInt32(args, 0);
    if (n < 1 || n >= kSlots || s_text[n].state != state) {
        Error_Raise(state == 1 ? "File is not opened for reading." : "File not opened for writing.");
        return nullptr;
    }
    return &s_text[n];
}

// The shared last step of the opens by name. It expects slot to come from TakeTextSlot and result
// to hold -1 already; on failure it changes neither, and an empty path counts as a failure without
// trying to open.
bool OpenTextSlot(RValue& result, int32_t slot, const std::string& path, const char* mode, int32_t state,
                  const char* name) {
    CBufferFile* f = path.empty() ? nullptr : BufferFile_Open(path.c_str(), mode);
    if (!f) {
        g_pConsole->Output("ERROR!!! :: Failed to open file: %s\n", path.empty() ? name : path.c_str());
        return false;
    }
    s_text[slot].path = path;
    s_text[slot].file = f;
    s_text[slot].state = state;
    RValue_InitReal(&result, slot);
    return true;
}

void F_FileTextOpenFromString(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, -1);
    const int32_t slot = TakeTextSlot();
    if (slot < 0) return;
    if (args[0].Kind() != VALUE_STRING) {
        g_pConsole->Output("ERROR!!! :: wrong type for filename\n");
        return;
    }
    const char* text = Arg_GetString(args, 0);
    // The length comes from strlen, so the file's content ends at the first zero byte and the
    // terminator is not part of it.
    s_text[slot].file = BufferFile_OpenFromBytes(text, int32_t(std::strlen(text)));
    // A label only: this text has no file on disk behind it.
    s_text[slot].path = "FileFromString";
    s_text[slot].state = 1;
    RValue_InitReal(&result, slot);
}

void F_FileTextOpenRead(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, -1);
    const int32_t slot = TakeTextSlot();
    if (slot < 0) return;
    const char* name = Arg_GetString(args, 0);
    std::string path;
    if (LoadSave_SaveFileExists(name)) path = SavePath(name);
    else if (LoadSave_BundleFileExists(name)) path = BundlePath(name);
    // Empty when neither place has the file or when its path could not be built; both end in the
    // same message and the -1 set above.
    if (path.empty()) {
        g_pConsole->Output("ERROR!!! :: Failed to open file: %s\n", name);
        return;
    }
    OpenTextSlot(result, slot, path, "rt", 1, name);
}

void F_FileTextOpenWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, -1);
    const int32_t slot = TakeTextSlot();
    if (slot < 0) return;
    const char* name = Arg_GetString(args, 0);
    const std::string path = SavePath(name);
    // The folders have to exist before the open, so that a script can write "logs/a.txt" without
    // creating "logs" first.
    if (!path.empty()) File_CreatePathDirectory(path.c_str());
    OpenTextSlot(result, slot, path, "w", 2, name);
}

void F_FileTextOpenAppend(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, -1);
    const int32_t slot = TakeTextSlot();
    if (slot < 0) return;
    const char* name = Arg_GetString(args, 0);
    const std::string path = SavePath(name);
    // Needed only when the save area has no copy of its own. If it has one, that copy wins and the
    // bundle's is left alone, otherwise text appended earlier would be overwritten.
    if (!path.empty() && !LoadSave_SaveFileExists(name) && LoadSave_BundleFileExists(name)) {
        // The bundle's copy becomes the save area's, which is then appended to.
        int length = 0;
        if (uint8_t* bytes = LoadSave_ReadBundleFile(name, &length)) {
            // A failed copy is reported but does not stop the open, so the script may then append
            // to a file that lacks the bundle's text.
            if (!LoadSave_WriteSaveFile(name, bytes, size_t(length)))
                g_pConsole->Output("Unable to write file %s\n", path.c_str());
            // The bytes read from the bundle belong to this function and are released whether or
            // not the write succeeded.
            KN_FREE(bytes);
        }
    }
    if (!path.empty()) File_CreatePathDirectory(path.c_str());
    OpenTextSlot(result, slot, path, "a+", 2, name);
}

void F_FileTextClose(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t n = Arg_GetInt32(args, 0);
    if (n < 1 || n >= kSlots) {
        Error_Raise("Trying to close text file that has not been opened.");
        return;
    }
    TextSlot& s = s_text[n];
    // Only a number out of range raises an error. Closing a slot that is already free does
    // nothing, so closing twice is harmless as long as no other open has taken the number in
    // between.
    if (s.state == 1 || s.state == 2) {
        s.path.clear();
        BufferFile_Close(s.file);
        s.file = nullptr;
    }
    s.state = 0;
}

// Bytes up to the line break (not consumed) or the end; with withBreak the
// text runs up to and including the next '\n'.
std::string ReadLine(CBufferFile* f, bool withBreak) {
    std::string out;
    out.reserve(1024);
    for (;;) {
        const int32_t c = BufferFile_GetChar(f);
        // A -1 counts as the end only when the cursor has also passed the size. A -1 met inside
        // the file is skipped and reading goes on.
        if (c == -1 && BufferFile_Tell(f) > f->size) {
            // The end marker moved the cursor one past the end: take it back.
            BufferFile_Seek(f, -1, 1);
            break;
        }
        if (withBreak) {
            if (c != -1) out.push_back(char(c));
            if (c == '\n') break;
            continue;
        }
        if (c == '\n' || c == '\r') {
            // Puts the break back, so that file_text_eoln can still see it and file_text_readln
            // can consume it.
            BufferFile_Seek(f, -1, 1);
            break;
        }
        if (c != -1) out.push_back(char(c));
    }
    return out;
}

void F_FileTextReadString(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_SetString(&result, "");
    if (TextSlot* s = TextFor(args, 1)) SetText(result, ReadLine(s->file, false));
}

void F_FileTextReadReal(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitReal(&result, 0);
    TextSlot* s = TextFor(args, 1);
    if (!s) return;
    // Starts at 0 so that the result is defined even if the read leaves d alone.
    double d = 0;
    BufferFile_ReadReal(s->file, &d);
    RValue_InitReal(&result, d);
}

void F_FileTextReadln(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_SetString(&result, "");
    if (TextSlot* s = TextFor(args, 1)) SetText(result, ReadLine(s->file, true));
}

void F_FileTextEof(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (TextSlot* s = TextFor(args, 1)) RValue_InitBool(&result, BufferFile_Eof(s->file));
}

void F_FileTextEoln(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    if (TextSlot* s = TextFor(args, 1)) RValue_InitBool(&result, BufferFile_Eol(s->file));
}

void F_FileTextWriteString(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    if (TextSlot* s = TextFor(args, 2)) BufferFile_PutText(s->file, Arg_GetString(args, 1));
}

void F_FileTextWriteReal(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    TextSlot* s = TextFor(args, 2);
    if (!s) return;
    char buf[64];
    // %g keeps six significant digits, so 3.14159265 is written as "3.14159 " and 1234567 as
    // "1.23457e+06 ". The trailing space keeps two numbers written in a row apart.
    std::snprintf(buf, sizeof buf, "%g ", Arg_GetReal(args, 1));
    BufferFile_PutText(s->file, buf);
}

void F_FileTextWriteln(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    // Writes both characters on every platform. ReadLine stops at '\r' as well as '\n', so the
    // '\r' does not end up in text read back with file_text_read_string.
    if (TextSlot* s = TextFor(args, 2)) BufferFile_PutText(s->file, "\r\n");
}

// ---------------------------------------------------------------------------
// Whole files and folders.

void F_FileExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const char* name = Arg_GetString(args, 0);
    RValue_InitReal(&result, (LoadSave_BundleFileExists(name) || LoadSave_SaveFileExists(name)) ? 1 : 0);
}

void F_FileDelete(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const char* name = Arg_GetString(args, 0);
    // Only the save area's copy can go. A file found just in the bundle gives 0, and after a
    // successful delete file_exists still reports 1 if the bundle has a file of the same name.
    RValue_InitReal(&result, LoadSave_SaveFileExists(name) && LoadSave_DeleteSaveFile(name) ? 1 : 0);
}

void F_FileRename(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const char* from = Arg_GetString(args, 0);
    const char* to = Arg_GetString(args, 1);
    // A name that exists only in the bundle stops here, because the bundle is never changed.
    if (!LoadSave_SaveFileExists(from)) return;
    const std::string a = SavePath(from), b = SavePath(to);
    // Both ends resolve beneath the save area: a link on either side that
    // leads out refuses the move.
    RValue_InitReal(&result, !a.empty() && !b.empty() && Confined_Rename(a.c_str(), b.c_str()) ? 1 : 0);
}

void F_FileCopy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    // The results differ from the neighbouring builtins: 0 means copied and -1 means failed, where
    // delete and rename use 1 and 0.
    RValue_InitReal(&result, -1);
    const char* from = Arg_GetString(args, 0);
    const char* to = Arg_GetString(args, 1);
    int length = 0;
    uint8_t* bytes = nullptr;
    if (LoadSave_SaveFileExists(from)) bytes = LoadSave_ReadSaveFile(from, &length);
    else if (LoadSave_BundleFileExists(from)) bytes = LoadSave_ReadBundleFile(from, &length);
    // Catches the case where the save area's file exists but could not be read: the bundle's copy
    // of the same name is tried before giving up.
    if (!bytes) bytes = LoadSave_ReadBundleFile(from, &length);
    if (!bytes) {
        g_pConsole->Output("Unable to open source file %s\n", from);
        return;
    }
    const bool ok = LoadSave_WriteSaveFile(to, bytes, size_t(length));
    // Released before ok is tested, so the failure path below does not leak the bytes.
    KN_FREE(bytes);
    if (!ok) {
        g_pConsole->Output("Unable to open destination file %s\n", to);
        return;
    }
    RValue_InitReal(&result, 0);
}

void F_DirectoryExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const char* name = Arg_GetString(args, 0);
    const std::string s = SavePath(name), b = BundlePath(name);
    // Resolved beneath each place: a link leading out is no folder here.
    struct stat st;
    const auto isFolder = [&st](const std::string& p) {
        return !p.empty() && Confined_Stat(p.c_str(), &st, false) && S_ISDIR(st.st_mode);
    };
    RValue_InitReal(&result, isFolder(s) || isFolder(b) ? 1 : 0);
}

void F_DirectoryCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const std::string s = SavePath(Arg_GetString(args, 0));
    RValue_InitReal(&result, !s.empty() && Confined_MakeDirectories(s.c_str()) ? 1 : 0);
}

void F_DirectoryDestroy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    // Trailing slashes are cut here and from the prefix below because the two are compared as
    // plain text: "/a/save/" and "/a/save" name one folder but would not match. The size test
    // keeps a lone "/" from becoming empty.
    std::string s = SavePath(Arg_GetString(args, 0));
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // Never the save area itself, nor anything that maps outside it.
    std::string prefix = Platform_GetSavePrefix();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (s.empty() || s == prefix) return;
    // Nothing below is followed through a link; a link named here goes itself.
    Confined_DestroyTree(s.c_str());
}

void F_FileAttributes(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&result, 0); }

// ---------------------------------------------------------------------------
// File search.

void AddMatches(const std::string& pattern) {
    if (pattern.empty()) return;
    glob_t g{};
    // A pattern without matches returns non-zero and simply adds nothing. With no flags given,
    // glob sorts each place's matches, and a wildcard does not match a leading dot.
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            std::string p = g.gl_pathv[i];
            const size_t slash = p.find_last_of('/');
            std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
            if (leaf.empty() || leaf == "." || leaf == "..") continue;
            bool seen = false;
            // Compares leaf names only, so a file present in both places is listed once. The scan
            // is linear, making a search over n names cost on the order of n squared.
            for (const std::string& n : s_find.names)
                if (n == leaf) {
                    seen = true;
                    break;
                }
            if (!seen) s_find.names.push_back(std::move(leaf));
        }
    }
    globfree(&g);
}

void F_FileFindFirst(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_SetString(&result, "");
    // Dropped before the new search, so a mask without matches leaves no old names for
    // file_find_next to return.
    s_find = FindState{};
    const char* mask = Arg_GetString(args, 0);
    // All names are collected now. Files created or deleted while the script steps through the
    // search do not change what it sees.
    AddMatches(SavePath(mask));
    AddMatches(BundlePath(mask));
    if (s_find.names.empty()) return;
    s_find.active = true;
    s_find.last = 0;
    SetText(result, s_find.names[0]);
}

void F_FileFindNext(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_SetString(&result, "");
    if (!s_find.active) return;
    // With three names, last goes 0, 1, 2 and then to 3, the size. From there the test keeps
    // failing, so further calls go on returning an empty text.
    if (s_find.last + 1 < s_find.names.size()) SetText(result, s_find.names[++s_find.last]);
    else s_find.last = s_find.names.size();
}

void F_FileFindClose(RValue&, CInstance*, CInstance*, int32_t, RValue*) { s_find = FindState{}; }

// ---------------------------------------------------------------------------
// File names.

size_t LastSeparator(const std::string& s) { return s.find_last_of("/\\"); }

// The folder of the file's save-area path or bundle path (without the last
// separator), for names that carry no folder part.
std::string FolderOfExisting(const char* name) {
    std::string p;
    if (LoadSave_SaveFileExists(name)) p = SavePath(name);
    else if (LoadSave_BundleFileExists(name)) p = BundlePath(name);
    const size_t sep = LastSeparator(p);
    // The separator stays on the end of the result; F_FilenameDir strips it afterwards and
    // F_FilenamePath keeps it. A file found in neither place gives an empty text.
    return sep == std::string::npos ? std::string() : p.substr(0, sep + 1);
}

void F_FilenameName(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const std::string n = Arg_GetString(args, 0);
    const size_t sep = LastSeparator(n);
    // Without a separator the whole name is the answer; "snd/a.ogg" gives "a.ogg", and "snd/"
    // gives an empty text.
    SetText(result, sep == std::string::npos ? n : n.substr(sep + 1));
}

void F_FilenamePath(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_SetString(&result, "");
    // Undefined and null pointer values are refused before the argument is turned into a string.
    // The result is already an empty text by then.
    if (args[0].Kind() == VALUE_UNDEFINED || (args[0].Kind() == VALUE_PTR && !args[0].ptr)) {
        Error_Raise("null string passed to filename_path");
        return;
    }
    const std::string n = Arg_GetString(args, 0);
    if (n.empty()) return;
    const size_t sep = LastSeparator(n);
    // A name with a folder part is cut as text, whether or not the file exists: "snd/a.ogg" gives
    // "snd/". A bare name is looked up on disk, so its answer depends on where the file is.
    std::string out = sep == std::string::npos ? FolderOfExisting(n.c_str()) : n.substr(0, sep + 1);
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
    SetText(result, out);
}

void F_FilenameDir(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_SetString(&result, "");
    if (args[0].Kind() == VALUE_UNDEFINED || (args[0].Kind() == VALUE_PTR && !args[0].ptr)) {
        Error_Raise("null string passed to filename_dir");
        return;
    }
    const std::string n = Arg_GetString(args, 0);
    const size_t sep = LastSeparator(n);
    std::string out = sep == std::string::npos ? FolderOfExisting(n.c_str()) : n.substr(0, sep + 1);
    // Removes a single separator, so "snd/a.ogg" gives "snd" where filename_path gives "snd/".
    if (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
    SetText(result, out);
}

void F_FilenameDrive(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    SetText(result, Arg_GetString(args, 0));
}

void F_FilenameExt(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const std::string n = Arg_GetString(args, 0);
    const size_t dot = n.find_last_of('.');
    // The result includes the dot, and only the last one counts: "a.tar.gz" gives ".gz", and a
    // name without a dot gives an empty text.
    SetText(result, dot == std::string::npos ? std::string() : n.substr(dot));
}

void F_FilenameChangeExt(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const std::string n = Arg_GetString(args, 0);
    const std::string ext = Arg_GetString(args, 1);
    const size_t dot = n.find_last_of('.');
    // The old dot goes with the old extension, so ext has to bring its own: "a.png" with ".jpg"
    // gives "a.jpg". Only a name without a dot gets one added, as when "a" with "jpg" becomes
    // "a.jpg".
    if (dot != std::string::npos) SetText(result, n.substr(0, dot) + ext);
    else if (!ext.empty() && ext[0] != '.') SetText(result, n + "." + ext);
    else SetText(result, n + ext);
}

// ---------------------------------------------------------------------------
// Parameters and environment.

void F_ParameterCount(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitReal(&result, double(g_RunnerParameters.size()));
}

void F_ParameterString(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const double i = Arg_GetReal(args, 0);
    // The range is tested on the real before the cast, because converting a negative or huge value
    // to size_t is undefined. A NaN fails the test too, and 1.9 reads parameter 1.
    if (i >= 0 && i < double(g_RunnerParameters.size())) SetText(result, g_RunnerParameters[size_t(i)]);
    else RValue_SetString(&result, "");
}

void F_EnvironmentGetVariable(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const char* v = std::getenv(Arg_GetString(args, 0));
    // A variable that is not set and one set to nothing look the same to the script.
    RValue_SetString(&result, v ? v : "");
}

// Pairs each script name with its handler. The handlers leave the argument count unnamed and index
// args directly, so they rely on the caller to supply as many arguments as they read.
const BuiltinImpl kFileBuiltinsImpls[] = {
    {"file_bin_open", F_FileBinOpen},
    {"file_bin_rewrite", F_FileBinRewrite},
    {"file_bin_close", F_FileBinClose},
    {"file_bin_position", F_FileBinPosition},
    {"file_bin_size", F_FileBinSize},
    {"file_bin_seek", F_FileBinSeek},
    {"file_bin_read_byte", F_FileBinReadByte},
    {"file_bin_write_byte", F_FileBinWriteByte},
    {"file_text_open_from_string", F_FileTextOpenFromString},
    {"file_text_open_read", F_FileTextOpenRead},
    {"file_text_open_write", F_FileTextOpenWrite},
    {"file_text_open_append", F_FileTextOpenAppend},
    {"file_text_close", F_FileTextClose},
    {"file_text_read_string", F_FileTextReadString},
    {"file_text_read_real", F_FileTextReadReal},
    {"file_text_readln", F_FileTextReadln},
    {"file_text_eof", F_FileTextEof},
    {"file_text_eoln", F_FileTextEoln},
    {"file_text_write_string", F_FileTextWriteString},
    {"file_text_write_real", F_FileTextWriteReal},
    {"file_text_writeln", F_FileTextWriteln},
    {"file_exists", F_FileExists},
    {"file_delete", F_FileDelete},
    {"file_rename", F_FileRename},
    {"file_copy", F_FileCopy},
    {"directory_exists", F_DirectoryExists},
    {"directory_create", F_DirectoryCreate},
    {"directory_destroy", F_DirectoryDestroy},
    {"file_find_first", F_FileFindFirst},
    {"file_find_next", F_FileFindNext},
    {"file_find_close", F_FileFindClose},
    {"file_attributes", F_FileAttributes},
    {"filename_name", F_FilenameName},
    {"filename_path", F_FilenamePath},
    {"filename_dir", F_FilenameDir},
    {"filename_drive", F_FilenameDrive},
    {"filename_ext", F_FilenameExt},
    {"filename_change_ext", F_FilenameChangeExt},
    {"parameter_count", F_ParameterCount},
    {"parameter_string", F_ParameterString},
    {"environment_get_variable", F_EnvironmentGetVariable},
};

}  // namespace

// Runs as the shutdown hook. Each slot is left empty after its file is closed, so a second run
// finds no slot to close again.
void File_FreeAll() {
    // Files still open keep what was written to them.
    for (BinSlot& s : s_bin)
        if (s.inUse) CloseBinSlot(s);
    for (TextSlot& s : s_text) {
        if (s.file) BufferFile_Close(s.file);
        s = TextSlot{};
    }
    s_find = FindState{};
    Ini_CloseOpenFile();
}

int32_t Parameter_Count() { return int32_t(g_RunnerParameters.size()); }

// Returns a fresh copy that the caller owns and must release with KN_FREE, or null for an index
// out of range or a failed allocation. The extra byte holds the terminator: "run" takes four.
char* Parameter_Get(int32_t index) {
    if (index < 0 || index >= Parameter_Count()) return nullptr;
    const std::string& p = g_RunnerParameters[size_t(index)];
    char* c = static_cast<char*>(KN_ALLOC(p.size() + 1));
    if (c) std::memcpy(c, p.c_str(), p.size() + 1);
    return c;
}

void File_ProvideBuiltins() {
    Runner_SetShutdownHook(20, File_FreeAll);
    Builtin_Provide(kFileBuiltinsImpls);
}
