// The game's extensions at run time: the "EXTN" chunk, binding native
// functions, the runner-interface table, init and final functions and the
// marshalled native calls the VM reaches through its extension hooks.
#include "data/Extension_Main.h"
#include "vm/VM_Error.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "core/Nursery.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/Support_Stream.h"
#include "core/ValueText.h"
#include "core/IBuffer.h"
#include "linux/Dialog_X11.h"
#include "linux/NativeLib.h"
#include "linux/Support_FileM.h"
#include "core/Timing.h"
#include "game/Kestrelon.h"
#include "game/Runner_Form.h"
#include "vm/Code_Main.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "data/Extension_Class.h"
#include "vm/Script_Main.h"
#include "vm/Script_Prepare.h"
#include "instance/Instance.h"

// Reads the game's extension records, binds their functions to symbols in native libraries and
// carries calls from the VM to those symbols. Data flows from the chunk reader into s_packages,
// and Extension_BindLibraries then builds tables indexed by function id, which Extension_Call uses
// to reach a binding. The tables hold borrowed pointers into the packages, so both are replaced
// together and binding has to follow loading. In the other direction, a library receives an array
// of runner functions. Many of these are adapters that go through g_ExtensionServices, whose
// entries may be null and are tested before use.
ExtensionServices g_ExtensionServices;

namespace {

// Symbol of the optional library entry point, in C++ mangled form: a function taking a pointer to
// a const ZQRunnerInterface and an unsigned long. The cast at the call in Extension_BindLibraries
// has to keep matching that signature.
constexpr const char* kEntrySymbol = "_Z21ZQExtensionInitialisePK17ZQRunnerInterfacem";
// This is tied to the 16 written out in CallLong, and CExtensionFunction likewise stores 16
// argument kinds. Raising it alone would let Extension_CallNative accept calls that CallLong
// cannot build.
constexpr int32_t kMaxArgs = 16;
// Ids index four tables; a damaged file's id must not size them at will.
constexpr int32_t kMaxFunctionId = (1 << 18) - 1;

// Owns the packages. The position is the package index handed to scripts, so a package whose
// offset in the chunk is 0 keeps its place as a null pointer, and loops over this list have to
// skip nulls.
std::vector<CExtensionPackage*> s_packages;
// Indexed by function id, (largest id + 1) entries each.
std::vector<int32_t> s_bindingIndex;
// 0 means the id belongs to a function of a library file; -1 means nothing was set up for it, as
// with gaps between ids, script files and the built-in package.
std::vector<int32_t> s_callKind;
// Borrowed pointers into s_packages; they dangle if the packages are deleted without clearing this
// table.
std::vector<CExtensionFunction*> s_functionRecord;
std::vector<void*> s_slot;
int32_t s_maxId = 0;
bool s_callsDisabled = false;
// The mutex supplied through Extension_SetFrameMutex, not owned here. While it is null,
// Extension_GetFrameMutex falls back on s_ownFrameMutex.
Mutex* s_frameMutex = nullptr;
Mutex* s_ownFrameMutex = nullptr;
// Entry 54: a runner variable no runner code reads or writes.
int32_t s_unusedWord = 0;
// Stands in for the request counter in entry 55 when no service supplies one, so a library that
// reads or writes through that pointer does not meet a null.
int32_t s_noRequestCounter = 0;

// Deleting a null entry does nothing, so this also works on a list that was only partly filled
// when a load failed.
void FreePackages() {
    for (CExtensionPackage* p : s_packages) delete p;
    s_packages.clear();
}

// ---------------------------------------------------------------------------
// Chunk reading: every reference is checked against the image before use.

struct Reader {
    // Offsets in the chunk count from the start of the whole game image, not from the chunk, so
    // the reader holds the image and keeps the chunk's bounds only for StartsText.
    const uint8_t* image;
    uint64_t size;
    uint64_t chunkStart = 0, chunkEnd = 0;  // the EXTN chunk's body
    // Once false it stays false: later U32 calls give 0 and Text gives null. The load functions
    // can therefore read several fields in a row and test it once, but must test it before using a
    // count or a reference.
    bool ok = true;
    uint32_t misplaced = 0;  // a text offset that starts no text, once met
    uint32_t U32(uint64_t off) {
        // The test subtracts instead of computing off + 4, so a huge offset cannot wrap round.
        // With an image of 100 bytes, offset 96 is the last one accepted; 97 leaves only 3 bytes
        // and fails.
        if (!ok || off > size || size - off < 4) {
            ok = false;
            return 0;
        }
        uint32_t v;
        // Copied byte by byte because the offset need not be a multiple of 4.
        std::memcpy(&v, image + off, 4);
        return v;
    }
    // Text at offset (0: none); a text that leaves the image fails the read.
    const char* Text(uint32_t off) {
        if (!ok || off == 0) return nullptr;
        // Looking for a NUL before the end of the image guarantees that later strlen or strcmp
        // calls on the returned pointer stop inside it.
        if (off >= size || !std::memchr(image + off, 0, size - off)) {
            ok = false;
            return nullptr;
        }
        if (!StartsText(off)) {
            ok = false;
            // Kept apart from ok so that the callers can name the offset in a fatal message
            // instead of only reporting a damaged chunk.
            misplaced = off;
            return nullptr;
        }
        return reinterpret_cast<const char*>(image + off);
    }
    // Every text of the chunk is a text of the string table, named by its
    // first byte; a text the chunk carries in its own body is laid out the
    // same way (its length word, the text, its NUL). A damaged offset that
    // lands inside a text, or anywhere else, would read as another text.
    bool StartsText(uint32_t off) const {
        if (Form_IsStringText(off)) return true;
        // The length word sits in the 4 bytes before the text, so the first possible text starts 4
        // bytes into the chunk; anything earlier would read a length from outside it.
        if (off < chunkStart + 4 || off >= chunkEnd) return false;
        uint32_t len;
        std::memcpy(&len, image + off - 4, 4);
        // The length must leave room for the NUL inside the chunk, the NUL must be exactly there,
        // and none may come earlier. For "abc" the word is 3, the byte at off + 3 is 0 and the
        // three bytes before it are not. The first test also keeps the other two within the image.
        return len < chunkEnd - off && image[off + len] == 0 && !std::memchr(image + off, 0, len);
    }
    // A count followed by that many words at off must lie in the image.
    uint32_t Count(uint64_t off) {
        uint32_t n = U32(off);
        // Checked before anyone allocates by the count. In an image of 100 bytes with the count at
        // offset 80, 16 bytes follow, so 4 is the largest count accepted. U32 has already shown
        // that off + 4 lies in the image, so the subtraction cannot wrap.
        if (ok && n > (size - off - 4) / 4) ok = false;
        return ok ? n : 0;
    }
};

// A function record is six words (name, id, kind, result type, external symbol, argument count)
// followed by one word per argument, so the kind of argument 3 is at off + 36. Returns false as
// soon as the reader has failed or the id is out of range.
bool LoadFunction(Reader& r, uint32_t off, CExtensionFunction* f) {
    f->SetName(r.Text(r.U32(off)));
    f->m_id = (int32_t)r.U32(off + 4);
    f->m_kind = (int32_t)r.U32(off + 8);
    f->m_returnType = (int32_t)r.U32(off + 12);
    f->SetExternal(r.Text(r.U32(off + 16)));
    const uint32_t argc = r.Count(off + 20);
    f->m_argCount = (int32_t)argc;
    // A count above 16 is kept in m_argCount, but only the first 16 kinds are stored.
    // Extension_CallNative refuses calls with more than 16 arguments.
    for (uint32_t k = 0; k < argc && k < 16; ++k) f->SetArgType((int32_t)k, (int32_t)r.U32(off + 24 + 4ull * k));
    // Extension_BindLibraries sizes its tables by the largest id, so a bad id has to be stopped
    // here. The reader's state is tested first, since a failed read gives 0 and would say nothing
    // about the id.
    if (r.ok && (f->m_id < 0 || f->m_id > kMaxFunctionId)) {
        g_pConsole->Output("Extension function %s has the id %d, outside 0 to %d\n", f->m_name ? f->m_name : "",
                           f->m_id, kMaxFunctionId);
        r.ok = false;
    }
    return r.ok;
}

// A file record is five words (file name, final function, init function, kind, function count)
// followed by the offsets of its functions. Final comes before init in the data.
bool LoadFile(Reader& r, uint32_t off, CExtensionFile* file) {
    file->SetFileName(r.Text(r.U32(off)));
    file->SetFinal(r.Text(r.U32(off + 4)));
    file->SetInit(r.Text(r.U32(off + 8)));
    file->m_kind = (int32_t)r.U32(off + 12);
    const uint32_t k = r.Count(off + 16);
    // Tested before SetFunctionCount so that no records are created from a failed read.
    if (!r.ok) return false;
    file->SetFunctionCount((int32_t)k);
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t fo = r.U32(off + 20 + 4ull * i);
        // An offset of 0 leaves the default record that SetFunctionCount made in that place, so
        // later functions keep their positions.
        if (fo && !LoadFunction(r, fo, file->m_functions[i])) return false;
    }
    return r.ok;
}

// Fills a package from six words: id text, name, version, extra text, and the offsets of the file
// list and the option list. Either list may be absent, with offset 0. On false the package is left
// half filled and the caller discards it.
bool LoadPackage(Reader& r, uint32_t off, CExtensionPackage* p) {
    // Set only when the chunk holds an id text, so that the id text the package was constructed
    // with is not replaced by null.
    if (const char* id = r.Text(r.U32(off))) p->SetIdText(id);
    p->SetName(r.Text(r.U32(off + 4)));
    p->SetVersion(r.Text(r.U32(off + 8)));
    p->SetExtra(r.Text(r.U32(off + 12)));
    const uint32_t files = r.U32(off + 16);
    const uint32_t options = r.U32(off + 20);
    if (!r.ok) return false;
    if (files) {
        const uint32_t m = r.Count(files);
        if (!r.ok) return false;
        p->SetFileCount((int32_t)m);
        for (uint32_t i = 0; i < m; ++i) {
            const uint32_t fo = r.U32(files + 4 + 4ull * i);
            if (fo && !LoadFile(r, fo, p->m_files[i])) return false;
        }
    }
    if (options) {
        const uint32_t n = r.Count(options);
        if (!r.ok) return false;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t oo = r.U32(options + 4 + 4ull * i);
            // Unlike files, options with offset 0 leave no gap: three references of which the
            // second is 0 give two options. The number in the messages below is therefore the
            // place in the chunk, not in m_options.
            if (!oo) continue;
            auto* o = new CExtensionOption();
            // Handed to the package before its fields are read, so that the package owns it and
            // frees it if one of the reads below fails.
            p->m_options.push_back(o);
            o->SetName(r.Text(r.U32(oo)));
            if (r.misplaced) {
                Form_Fatal("Error on load\nThe EXTN chunk is damaged: the name of option %u names offset %u, which "
                           "starts no text of the string table\n",
                           i, r.misplaced);
                return false;
            }
            o->SetValue(r.Text(r.U32(oo + 4)));
            if (r.misplaced) {
                Form_Fatal("Error on load\nThe EXTN chunk is damaged: the value of option %u names offset %u, which "
                           "starts no text of the string table\n",
                           i, r.misplaced);
                return false;
            }
            o->m_type = (int32_t)r.U32(oo + 8);
            if (!r.ok) return false;
        }
    }
    return r.ok;
}

// The size test matters before binding or after Extension_Free: s_maxId is then 0 and the tables
// are empty, so even id 0 must be refused. A true answer only means that the id can index the
// tables, not that a function is bound to it.
bool ValidId(int32_t id) { return id >= 0 && id <= s_maxId && (size_t)id < s_callKind.size(); }

// ---------------------------------------------------------------------------
// Native calls. Every signature of 0 to 4 arguments, each a double or a text,
// with a double or a text result, is instantiated from these templates; the
// argument list is built one kind at a time.

template <typename R, typename... A>
R CallShort(void* fn, int32_t k, int32_t n, const int32_t* kinds, const double* reals, char* const* ptrs, A... a) {
    // Ends the template recursion at four arguments. Without it the compiler would go on
    // instantiating ever longer argument lists, since k < n is known only at run time.
    if constexpr (sizeof...(A) < 4) {
        if (k < n) {
            // Each step adds one argument, typed by its kind, to the pack. With n = 2 and kinds
            // {1, 0} the pack grows to (const char*) and then (const char*, double), and the call
            // is made as R(const char*, double). The type must be right because the platform
            // passes pointers and doubles in different registers.
            if (kinds[k] == 1)
                return CallShort<R>(fn, k + 1, n, kinds, reals, ptrs, a..., static_cast<const char*>(ptrs[k]));
            return CallShort<R>(fn, k + 1, n, kinds, reals, ptrs, a..., reals[k]);
        }
    }
    // Reached with exactly n arguments in the pack, as long as n is at most 4; CallPlain sends
    // longer calls to CallLong.
    return reinterpret_cast<R (*)(A...)>(fn)(a...);
}

// For 5 to 16 arguments every one is passed as a double, which needs one signature per length
// instead of one per mix of kinds. The size of the pack is also the index of the next argument.
template <typename R, typename... A>
R CallLong(void* fn, int32_t n, const double* reals, A... a) {
    if constexpr (sizeof...(A) < 16) {
        if ((int32_t)sizeof...(A) < n) return CallLong<R>(fn, n, reals, a..., reals[sizeof...(A)]);
    }
    return reinterpret_cast<R (*)(A...)>(fn)(a...);
}

// Only one of real and text is used, chosen by resultKind. The real is written without freeing
// result first, which is fine because Extension_CallNative has already left a plain 0.0 there.
void StoreResult(const DLL_RFunction* b, RValue* result, double real, const char* text) {
    if (b->resultKind == 1) {
        // The library keeps its text; the value takes its own copy.
        RValue_SetString(result, text);
    } else {
        RValue_InitReal(result, real);
    }
}

// Picks the template by argument count and the function's return type by resultKind. When calls
// are disabled it returns before touching result, so the script sees the 0.0 set by
// Extension_CallNative.
void CallPlain(const DLL_RFunction* b, int32_t argc, const double* reals, char* const* ptrs, RValue* result) {
    if (Extension_CallsDisabled()) return;
    if (argc < 5) {
        if (b->resultKind == 1)
            StoreResult(b, result, 0, CallShort<const char*>(b->function, 0, argc, b->argKinds, reals, ptrs));
        else
            StoreResult(b, result, CallShort<double>(b->function, 0, argc, b->argKinds, reals, ptrs), nullptr);
        return;
    }
    if (argc > kMaxArgs) return;
    if (b->resultKind == 1)
        StoreResult(b, result, 0, CallLong<const char*>(b->function, argc, reals));
    else
        StoreResult(b, result, CallLong<double>(b->function, argc, reals), nullptr);
}

// ---------------------------------------------------------------------------
// Init and final functions.

bool RunPackageFunction(CExtensionPackage* p, const char* name, bool init) {
    char scriptName[1024];
    std::snprintf(scriptName, sizeof scriptName, "knl_Script_%s", name);
    const int32_t script = Script_Find(scriptName);
    if (script >= 0) {
        CInstance* inst = Instance_Create(0.0f, 0.0f, 0, 0, false);
        RValue result;
        RValue_InitUndefined(&result);
        // Script_Perform takes the number without the offset that Script_Find's result carries,
        // hence the subtraction.
        const bool ok = Script_Perform(script - kFunctionScriptBase, inst, inst, 0, &result, nullptr);
        RValue_Free(&result);
        if (!ok) {
            Error_Raise("%s", "Error running extension script");
            return false;
        }
        return true;
    }
    int32_t id = -1;
    for (CExtensionFile* f : p->m_files) {
        for (CExtensionFunction* fn : f->m_functions)
            if (fn->m_name && std::strcmp(fn->m_name, name) == 0) {
                id = fn->m_id;
                break;
            }
        // The break above leaves only the inner loop; this one stops the search over files at the
        // first match.
        if (id >= 0) break;
    }
    if (id < 0) {
        Error_Raise(init ? "Could not locate initialization function %s" : "Could not locate finalization function %s",
                    name);
        return false;
    }
    // A function that was found but belongs to a script file or the built-in package has call kind
    // -1. It is passed over and still counts as success, so the remaining extensions go on.
    if (ValidId(id) && s_callKind[id] == 0) {
        RValue result;
        // Extension_CallNative frees its result before writing to it, so the value must be
        // initialised first. The call passes no arguments, so a native function that declares some
        // is not run.
        RValue_InitReal(&result, 0);
        Extension_CallNative(nullptr, nullptr, s_bindingIndex[id], 0, nullptr, &result);
        RValue_Free(&result);
    }
    return true;
}

// Goes through packages and files in load order for init and final alike, and stops at the first
// one that answers false. Files without such a function are skipped.
bool RunAll(bool init) {
    for (CExtensionPackage* p : s_packages) {
        if (!p) continue;
        for (CExtensionFile* f : p->m_files) {
            const char* name = init ? f->m_init : f->m_final;
            if (!name || !*name) continue;
            // Init and final functions run outside any event: an error in
            // them (or a name that is not among the package's functions)
            // gets the standard report instead of escaping every handler.
            bool ok = true;
            // ok is assigned only if RunPackageFunction returns. If an error leaves the lambda and
            // VM_Guarded absorbs it, ok is still true and the loop continues with the next file.
            VM_Guarded([&] { ok = RunPackageFunction(p, name, init); });
            if (!ok) return false;
        }
    }
    return true;
}

// Names are compared exactly, and with duplicates the first option wins. A package index of -1
// from Extension_FindPackage gives null here, so callers need not test it.
const CExtensionOption* FindOption(int32_t package, const char* name) {
    CExtensionPackage* p = Extension_GetPackage(package);
    if (!p || !name) return nullptr;
    for (const CExtensionOption* o : p->m_options)
        if (o->m_name && std::strcmp(o->m_name, name) == 0) return o;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

void Extension_Init() {
    // Only registers entry points. Lookups and calls find nothing until the chunk reader has
    // loaded and bound the packages.
    Chunk_SetReader("EXTN", Extension_ChunkReader);
    g_FunctionLookups.findExtension = Extension_FindFunction;
    g_FunctionLookups.extensionArgCount = Extension_GetArgCount;
    g_VMExtensionHooks.call = Extension_Call;
    g_VMExtensionHooks.maxId = Extension_MaxId;
}

void Extension_Free() {
    // Libraries are not unloaded here; that is the work of Extension_UnloadAll. The function
    // records go first and the table that points to them is cleared right after, with nothing
    // using it in between.
    FreePackages();
    s_bindingIndex.clear();
    s_callKind.clear();
    s_functionRecord.clear();
    s_slot.clear();
    s_maxId = 0;
}

// Replaces whatever was loaded before. It only builds the records; until Extension_BindLibraries
// runs, every id is refused. On failure the packages read so far are freed, so no half-loaded list
// remains.
bool Extension_LoadChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint32_t imageSize) {
    Extension_Free();
    // The payload has to lie inside the image, because the offsets it holds are resolved against
    // the image. The sum is made in 64 bits so that a large size cannot wrap past the test.
    if (!payload || !image || payload < image || (uint64_t)(payload - image) + size > imageSize) return false;
    const uint64_t body = (uint64_t)(payload - image);
    Reader r{image, imageSize, body, body + size};
    if (size < 4) return true;  // an empty chunk: no packages
    const uint32_t n = r.U32(body);
    // Each package needs a 4-byte offset after the count, so a chunk of 20 bytes can hold at most
    // 4. Checking this first keeps a damaged count from sizing s_packages.
    if (n > (size - 4) / 4) {
        g_pConsole->Output("Extension chunk damaged: %u packages do not fit in %u bytes\n", n, size);
        return false;
    }
    s_packages.resize(n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t off = r.U32(body + 4 + 4ull * i);
        if (!off) continue;
        s_packages[i] = new CExtensionPackage();
        if (!LoadPackage(r, off, s_packages[i])) {
            // LoadPackage reports a misplaced option text itself, with the option's number. The
            // test of failed skips this more general report when the load is already marked as
            // failed.
            if (r.misplaced && !g_GameForm.failed)
                Form_Fatal("Error on load\nThe EXTN chunk is damaged: package %u names offset %u, which starts no "
                           "text of the string table\n",
                           i, r.misplaced);
            g_pConsole->Output("Extension chunk damaged: package %u refers outside the game file\n", i);
            FreePackages();
            return false;
        }
    }
    return true;
}

bool Extension_ChunkReader(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    if (!Extension_LoadChunk(payload, size, image, imageSize)) return false;
    Extension_BindLibraries();
    return true;
}

// Works in two passes. The first finds the largest id so the tables can be sized once; the second
// fills them. With ids 3 and 7 the tables get 8 entries, and id 5 keeps binding -1 and call kind
// -1, so Extension_Call declines it.
void Extension_BindLibraries() {
    int32_t maxId = 0;
    for (CExtensionPackage* p : s_packages) {
        if (!p || p->IsBuiltIn()) continue;
        for (CExtensionFile* f : p->m_files)
            for (CExtensionFunction* fn : f->m_functions)
                if (fn->m_id > maxId) maxId = fn->m_id;
    }
    s_maxId = maxId;
    s_bindingIndex.assign((size_t)maxId + 1, -1);
    s_callKind.assign((size_t)maxId + 1, -1);
    s_functionRecord.assign((size_t)maxId + 1, nullptr);
    s_slot.assign((size_t)maxId + 1, nullptr);

    for (CExtensionPackage* p : s_packages) {
        if (!p || p->IsBuiltIn()) continue;
        for (CExtensionFile* f : p->m_files) {
            // Script files have no library to open, so their functions keep the -1 entries.
            if (!f->m_fileName || f->IsScriptFile()) continue;
            for (CExtensionFunction* fn : f->m_functions) {
                fn->m_package = p;
                if (fn->m_id < 0 || fn->m_id > maxId) continue;
                s_functionRecord[fn->m_id] = fn;
                int32_t kinds[17] = {};
                // The records use 1 for text and normally 2 for real, while bindings use 1 and 0.
                // Any kind other than 1 becomes real.
                for (int32_t k = 0; k < 16; ++k) kinds[k] = fn->GetArgType(k) == 1 ? 1 : 0;
                s_bindingIndex[fn->m_id] =
                    fn->m_external ? Extension_BindNativeFunction(f->m_fileName, fn->m_external, fn->m_kind != 12 ? 1 : 0,
                                                                  fn->m_argCount, kinds, fn->m_returnType == 1 ? 1 : 0)
                                   : -1;
                // Set even when no symbol was bound. Extension_Call then still answers true, and
                // if no usable binding exists the script gets 0.0 from Extension_CallNative.
                s_callKind[fn->m_id] = 0;
            }
            // Asked for once per library file, after its functions. A library without this symbol
            // is still usable; it just gets no table.
            const int32_t entry = Extension_BindNativeFunction(f->m_fileName, kEntrySymbol, 0, 0, nullptr, 0);
            if (entry >= 0) {
                const DLL_RFunction* b = Extension_GetBinding(entry);
                if (b && b->function) {
                    // Built afresh for every library; the library copies what it
                    // needs before it returns.
                    void* table[kRunnerInterfaceEntries];
                    Extension_BuildRunnerInterface(table);
                    // The size is passed in bytes, not entries. The table is on the stack, so its
                    // address is dead once this block ends.
                    reinterpret_cast<void (*)(const void*, unsigned long)>(b->function)(table, sizeof table);
                }
            }
        }
    }
}

bool Extension_CallInitFunctions() { return RunAll(true); }
bool Extension_CallFinalFunctions() { return RunAll(false); }

int32_t Extension_PackageCount() { return (int32_t)s_packages.size(); }
CExtensionPackage* Extension_GetPackage(int32_t index) {
    return (index >= 0 && (size_t)index < s_packages.size()) ? s_packages[index] : nullptr;
}
int32_t Extension_MaxId() { return s_maxId; }

// False tells the VM that the id is not a native function handled here, and result is then
// untouched. True means result was written, even if the native function itself could not be
// called.
bool Extension_Call(CInstance* self, CInstance* other, int32_t id, int32_t argc, RValue* args, RValue* result) {
    if (!ValidId(id) || s_callKind[id] != 0) return false;
    Extension_CallNative(self, other, s_bindingIndex[id], argc, args, result);
    return true;
}

// Searches every package, including the built-in one and script files, so the id it returns may
// still be one that Extension_Call declines. The first match in load order wins.
int32_t Extension_FindFunction(const char* name) {
    if (!name) return -1;
    for (CExtensionPackage* p : s_packages) {
        if (!p) continue;
        for (CExtensionFile* f : p->m_files)
            for (CExtensionFunction* fn : f->m_functions)
                if (fn->m_name && std::strcmp(fn->m_name, name) == 0) return fn->m_id;
    }
    return -1;
}

// -100 means that no function has this id. A record with a negative count does not end the search:
// if two records share an id with counts -1 and 3, the answer is 3.
int32_t Extension_GetArgCount(int32_t id) {
    int32_t found = -100;
    for (CExtensionPackage* p : s_packages) {
        if (!p) continue;
        for (CExtensionFile* f : p->m_files)
            for (CExtensionFunction* fn : f->m_functions) {
                if (fn->m_id != id) continue;
                if (fn->m_argCount >= 0) return fn->m_argCount;
                found = fn->m_argCount;
            }
    }
    return found;
}

// The text belongs to the function's record and is valid only until the packages are freed.
const char* Extension_GetFunctionName(int32_t id) {
    return (ValidId(id) && s_functionRecord[id]) ? s_functionRecord[id]->m_name : nullptr;
}
int32_t Extension_GetCallKind(int32_t id) { return ValidId(id) ? s_callKind[id] : -1; }
int32_t Extension_GetBindingIndex(int32_t id) { return ValidId(id) ? s_bindingIndex[id] : -1; }
void* Extension_GetSlot(int32_t id) { return ValidId(id) ? s_slot[id] : nullptr; }

int32_t Extension_FindPackage(const char* name) {
    if (!name) return -1;
    for (size_t i = 0; i < s_packages.size(); ++i)
        if (s_packages[i] && s_packages[i]->m_name && std::strcmp(s_packages[i]->m_name, name) == 0) return (int32_t)i;
    return -1;
}

void Extension_GetVersion(int32_t package, RValue* out) {
    // An unknown package leaves out as it was, while a package without a version gives an empty
    // text.
    if (CExtensionPackage* p = Extension_GetPackage(package)) RValue_SetString(out, p->m_version ? p->m_version : "");
}

void Extension_GetOptionCount(int32_t package, RValue* out) {
    if (CExtensionPackage* p = Extension_GetPackage(package)) {
        RValue_Free(out);
        RValue_InitReal(out, (double)p->m_options.size());
    }
}

// out is changed only if the option exists and its type is 0, 1 or 2, so callers should initialise
// it first; the callers here set it to undefined.
void Extension_GetOptionValue(int32_t package, const char* option, RValue* out) {
    const CExtensionOption* o = FindOption(package, option);
    if (!o) return;
    const char* b64 = o->m_value ? o->m_value : "";
    const size_t len = std::strlen(b64);
    // Four base64 characters give at most three bytes, and the extra 4 leave room for rounding and
    // the NUL. "True" is stored as the 8 characters VHJ1ZQ==, which gives a capacity of 10 for 4
    // bytes of text.
    const size_t cap = (len * 3) / 4 + 4;
    char* text = static_cast<char*>(KN_CALLOC(cap));
    if (!text) return;
    base64_decode(b64, (int)cap, text, true);
    // The block starts zeroed, so a shorter text is already terminated; this covers a decode that
    // fills the whole block.
    text[cap - 1] = 0;
    switch (o->m_type) {
    case 2: RValue_SetString(out, text); break;
    case 1:
        RValue_Free(out);
        // Parsed in single precision and then widened, so an option "0.1" reaches the script as
        // about 0.100000001.
        RValue_InitReal(out, (double)std::strtof(text, nullptr));
        break;
    case 0:
        RValue_Free(out);
        // Only the exact spelling "True" is true; "true" or "1" gives false.
        RValue_InitBool(out, std::strcmp(text, "True") == 0);
        break;
    default: break;
    }
    KN_FREE(text);
}

// Builds a struct with one member per named option. Values are looked up by name, so a second
// option with the same name gets the first one's value. An option of an unknown type becomes
// undefined.
void Extension_GetOptions(int32_t package, RValue* out) {
    CExtensionPackage* p = Extension_GetPackage(package);
    if (!p) return;
    RValue_Free(out);
    RValue_InitStruct(out);
    ZQObjectBase* obj = out->pObj;
    for (const CExtensionOption* o : p->m_options) {
        if (!o->m_name) continue;
        RValue v;
        RValue_InitUndefined(&v);
        Extension_GetOptionValue(package, o->m_name, &v);
        if (obj) obj->AddValue(o->m_name, &v, 0);
        RValue_Free(&v);
    }
}

void Extension_GetOptionNames(int32_t package, RValue* out) {
    CExtensionPackage* p = Extension_GetPackage(package);
    if (!p) return;
    ScriptArray* a = Array_Create();
    RValue_Free(out);
    RValue_InitArray(out, a);
    if (!a || !Array_SetLength(a, (int32_t)p->m_options.size())) return;
    for (size_t i = 0; i < p->m_options.size(); ++i) {
        // Every option keeps its place here, with an empty text for one without a name, whereas
        // Extension_GetOptions leaves such options out.
        RValue_Free(&a->items[i]);
        RValue_InitString(&a->items[i], p->m_options[i]->m_name ? p->m_options[i]->m_name : "");
    }
}

// Turns script values into the doubles and pointers a native function takes. result must be an
// initialised value, because it is freed first. It is set to 0.0 before any test, so every early
// return leaves a defined result.
void Extension_CallNative(CInstance* self, CInstance* other, int32_t binding, int32_t argc, RValue* args,
                          RValue* result) {
    RValue_Free(result);
    RValue_InitReal(result, 0.0);
    const DLL_RFunction* b = Extension_GetBinding(binding);
    if (!b || !b->library || !b->function) return;
    // A negative count or a missing argument array is treated as a call without arguments, which
    // the count test below then refuses for a function that declares some.
    if (argc < 0 || (argc > 0 && !args)) argc = 0;
    if (b->callKind == 2) {
        // This calling form receives the script values themselves together with self and other, so
        // neither the limit of 16 nor the declared argument count applies to it.
        reinterpret_cast<BuiltinHandler>(b->function)(*result, self, other, argc, args);
        return;
    }
    if (argc > kMaxArgs) {
        // The marshalling places hold 16 arguments; more is refused, never
        // read past.
        Error_Raise("Extension function %s called with %d arguments, at most %d are supported",
                    b->symbol ? b->symbol : "", argc, kMaxArgs);
        return;
    }
    // A wrong number of arguments is not an error: the function is not called and the script gets
    // 0.0. Calling anyway would make the function read arguments nobody passed.
    if (argc != b->argCount) return;
    double reals[kMaxArgs] = {};
    char* ptrs[kMaxArgs] = {};
    for (int32_t i = 0; i < argc; ++i) {
        const RValue& v = args[i];
        // Values are sorted by their own kind, while CallShort picks by the declared kind. A real
        // passed for a text argument therefore arrives as a null pointer, and a text passed for a
        // real one arrives as 0.0.
        switch (v.Kind()) {
        case VALUE_REAL:
        case VALUE_INT32:
        case VALUE_INT64:
        case VALUE_BOOL:
        case VALUE_REF: reals[i] = Arg_GetReal(args, i); break;
        case VALUE_PTR: ptrs[i] = static_cast<char*>(v.ptr); break;
        // The library gets the script string's own characters, not a copy, so it must neither
        // write to them nor keep the pointer after the call.
        case VALUE_STRING: ptrs[i] = (v.pString && v.pString->text) ? const_cast<char*>(v.pString->text) : nullptr; break;
        default: break;
        }
    }
    CallPlain(b, argc, reals, ptrs, result);
}

// Packs the signature into decimal digits, 1 for real and 2 for text: the result is in the units
// and the arguments follow in the tens, hundreds and so on. A text result with arguments (real,
// text) gives 2 + 10 + 200 = 212. Only the first four arguments are included.
int32_t Extension_SignatureCode(const DLL_RFunction* b) {
    if (!b) return 0;
    int32_t code = b->resultKind == 1 ? 2 : 1;
    int32_t place = 10;
    for (int32_t k = 0; k < b->argCount && k < 4; ++k, place *= 10) code += (b->argKinds[k] == 1 ? 2 : 1) * place;
    return code;
}

void Extension_SetCallsDisabled(bool disabled) { s_callsDisabled = disabled; }
// Either source is enough: the switch set at run time, or the ext runner option, which
// Extension_SetCallsDisabled(false) does not override.
bool Extension_CallsDisabled() { return s_callsDisabled || g_RunnerOptions.ext; }

void Extension_UnloadAll() {
    // Several bindings can come from one file, so the library field is read afresh for each
    // binding instead of being collected beforehand.
    for (int32_t i = 0; i < Extension_BindingCount(); ++i) {
        const DLL_RFunction* b = Extension_GetBinding(i);
        if (b && b->library && b->file) Extension_UnloadLibrary(b->file);
    }
}

// Guards the buffer adapters. The private mutex is created on first use and kept, so passing null
// to Extension_SetFrameMutex returns to the same one. Changing the mutex while another thread
// holds the old one would leave the two unprotected from each other.
Mutex* Extension_GetFrameMutex() {
    if (s_frameMutex) return s_frameMutex;
    if (!s_ownFrameMutex) s_ownFrameMutex = new Mutex("g_pBufferMutex");
    return s_ownFrameMutex;
}
void Extension_SetFrameMutex(Mutex* mutex) { s_frameMutex = mutex; }

// ---------------------------------------------------------------------------
// The runner-interface adapters.

namespace {

// Formats in two passes: the first only measures, the second writes into a block of that size, so
// long messages are not cut off.
void ExtApi_ConsolePrintf(const char* format, ...) {
    if (!format) return;
    va_list ap, ap2;
    va_start(ap, format);
    // The measuring pass uses up ap, so the second pass needs its own copy, made before the first
    // one runs.
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n >= 0) {
        char* text = static_cast<char*>(KN_ALLOC((size_t)n + 1));
        if (text) {
            std::vsnprintf(text, (size_t)n + 1, format, ap2);
            // The finished text goes through "%s" so that a percent sign in it is not taken as
            // another format.
            g_pConsole->Output("%s", text);
            KN_FREE(text);
        }
    }
    va_end(ap2);
}

// Releases blocks from the memory manager, including the one a library receives from
// ExtApi_BufferGetContent.
void ExtApi_FreeMemory(void* block) { KN_FREE(block); }
double ExtApi_ValueToReal(const RValue* v) {
    if (!v) return 0;
    return v->Kind() == VALUE_REAL ? v->val : RValue_ToReal(v);
}
void ExtApi_CopyValue(RValue* dst, const RValue* src) {
    if (!dst || !src) return;
    RValue_Assign(dst, src);
}
// The mask keeps the low 24 bits and drops whatever the top 8 carry, so a library can compare the
// answer directly with a kind number.
uint32_t ExtApi_ValueKind(const RValue* v) { return v ? (v->kind & 0xFFFFFF) : VALUE_UNDEFINED; }
void ExtApi_ReleaseValue(RValue* v) {
    if (v) RValue_Free(v);
}
void ExtApi_SetString(RValue* v, const char* text) {
    if (v) RValue_SetString(v, text);
}
// v becomes an array whenever v is not null. With a count of 0 or less, no values, or a failed
// resize, the array simply stays as it was created.
void ExtApi_MakeRealArray(RValue* v, int32_t count, const double* values) {
    if (!v) return;
    RValue_Free(v);
    ScriptArray* a = Array_Create();
    RValue_InitArray(v, a);
    if (!a || count <= 0 || !values || !Array_SetLength(a, count)) return;
    for (int32_t i = 0; i < count; ++i) RValue_InitReal(&a->items[i], values[i]);
}
int32_t ExtApi_ScriptFind(const char* name) { return name ? Script_Find(name) : -1; }
bool ExtApi_BuiltinFind(const char* name, int32_t* out) { return name && out && Builtin_Find(name, out); }

int32_t ExtApi_HttpRequest(const char* url, const char* method, const char* headers, const void* body, void* onResult,
                           void* onCleanup, void* user, int32_t bodyLength) {
    if (!g_ExtensionServices.httpRequest) return -1;
    return g_ExtensionServices.httpRequest(url, method, headers, body, onResult, onCleanup, user, bodyLength);
}
void* ExtApi_SpriteRequestCreate(int32_t* sprite, int32_t a, int32_t b, int32_t c, int32_t d) {
    return g_ExtensionServices.spriteRequestCreate ? g_ExtensionServices.spriteRequestCreate(sprite, a, b, c, d)
                                                   : nullptr;
}
int64_t ExtApi_Time() { return Timing_Time(); }
void ExtApi_Sleep(int64_t us, bool precise) { Timing_Sleep(us, precise); }

// The name is ignored. The library owns the mutex and gives it back through ExtApi_MutexDestroy.
Mutex* ExtApi_MutexCreate(const char*) { return new Mutex(); }
void ExtApi_MutexDestroy(Mutex* m) { delete m; }
bool ExtApi_MutexLock(Mutex* m) { return m && m->Lock(); }
void ExtApi_MutexUnlock(Mutex* m) {
    if (m) m->Unlock();
}

void ExtApi_PostMap(int32_t map, int32_t subtype) {
    if (g_ExtensionServices.postMap) g_ExtensionServices.postMap(map, subtype);
}
void ExtApi_PostMapWithBuffer(int32_t map, int32_t subtype, int32_t buffer) {
    if (g_ExtensionServices.postMapWithBuffer) g_ExtensionServices.postMapWithBuffer(map, subtype, buffer);
}
// After count come groups of three: key, real, text. A count of 2 therefore needs six more
// arguments. Reals must be passed as double, because an integer literal such as 5 would be read
// with the wrong type.
int32_t ExtApi_CreateMapFromPairs(int32_t count, ...) {
    std::vector<const char*> keys, texts;
    std::vector<double> reals;
    va_list ap;
    va_start(ap, count);
    for (int32_t i = 0; i < count; ++i) {
        keys.push_back(va_arg(ap, const char*));
        reals.push_back(va_arg(ap, double));
        texts.push_back(va_arg(ap, const char*));
    }
    va_end(ap);
    if (!g_ExtensionServices.createMapFromPairs) return -1;
    return g_ExtensionServices.createMapFromPairs(count, keys.data(), reals.data(), texts.data());
}
bool ExtApi_MapAddReal(int32_t map, const char* key, double v) {
    return g_ExtensionServices.mapAddReal && g_ExtensionServices.mapAddReal(map, key, v);
}
bool ExtApi_MapAddString(int32_t map, const char* key, const char* v) {
    return g_ExtensionServices.mapAddString && g_ExtensionServices.mapAddString(map, key, v);
}
bool ExtApi_MapAddInt64(int32_t map, const char* key, int64_t v) {
    return g_ExtensionServices.mapAddInt64 && g_ExtensionServices.mapAddInt64(map, key, v);
}

// Gives the library a copy of the buffer, so it can use the data after the lock is released. The
// library must free the block through entry 6. An empty buffer, or a failed allocation, still
// answers true, with a null block and length 0.
bool ExtApi_BufferGetContent(int32_t buffer, void** outBlock, int32_t* outLength) {
    // Held across both the lookup and the copy, so that a thread using the same mutex cannot
    // resize or delete the buffer in between.
    MutexLock lock(Extension_GetFrameMutex());
    IBuffer* b = g_ExtensionServices.bufferGet ? g_ExtensionServices.bufferGet(buffer) : nullptr;
    if (!b) return false;
    void* block = nullptr;
    int32_t n = b->m_usedSize;
    if (n > 0 && b->m_data) {
        block = KN_ALLOC((size_t)n);
        if (block) std::memcpy(block, b->m_data, (size_t)n);
        else n = 0;
    } else {
        n = 0;
    }
    // If the caller asked only for the length, nobody else would own the copy, so it is freed
    // here.
    if (outBlock) *outBlock = block;
    else KN_FREE(block);
    if (outLength) *outLength = n;
    return true;
}
int32_t ExtApi_BufferWriteContent(int32_t buffer, int32_t offset, const void* data, int32_t length, int32_t modeA,
                                  int32_t modeB) {
    MutexLock lock(Extension_GetFrameMutex());
    IBuffer* b = g_ExtensionServices.bufferGet ? g_ExtensionServices.bufferGet(buffer) : nullptr;
    if (!b || !g_ExtensionServices.bufferCopyFromMemory) return -1;
    // The service takes length before offset, the reverse of this adapter's order. Both are
    // int32_t, so the compiler would not notice a swap.
    return g_ExtensionServices.bufferCopyFromMemory(buffer, data, length, offset, modeA, modeB);
}
int32_t ExtApi_BufferCreate(int32_t size, int32_t kind, int32_t alignment) {
    return g_ExtensionServices.bufferCreate ? g_ExtensionServices.bufferCreate(size, kind, alignment) : -1;
}
int32_t ExtApi_ListCreate() { return g_ExtensionServices.listCreate ? g_ExtensionServices.listCreate() : -1; }
void ExtApi_MapAddList(int32_t map, const char* key, int32_t list) {
    if (g_ExtensionServices.mapAddList) g_ExtensionServices.mapAddList(map, key, list);
}
void ExtApi_ListAddMap(int32_t list, int32_t map) {
    if (g_ExtensionServices.listAddMap) g_ExtensionServices.listAddMap(list, map);
}
void ExtApi_MapClear(int32_t map) {
    if (g_ExtensionServices.mapClear) g_ExtensionServices.mapClear(map);
}
void ExtApi_ListClear(int32_t list) {
    if (g_ExtensionServices.listClear) g_ExtensionServices.listClear(list);
}
void ExtApi_ListAddInt64(int32_t list, int64_t v) {
    if (g_ExtensionServices.listAddInt64) g_ExtensionServices.listAddInt64(list, v);
}

bool ExtApi_BundleFileExists(const char* name) { return name && LoadSave_BundleFileExists(name); }
// The size of out is not passed in: the library has to supply at least 2048 bytes. ExtApi_SavePath
// takes the size instead.
bool ExtApi_BundlePath(const char* name, int32_t, char* out) {
    return name && out && LoadSave_BundlePath(out, 2048, name) == 0;
}
bool ExtApi_SaveFileExists(const char* name) { return name && LoadSave_SaveFileExists(name); }
bool ExtApi_SavePath(char* out, int32_t size, const char* name) {
    return out && name && size > 0 && LoadSave_SavePath(out, (size_t)size, name) == 0;
}
bool ExtApi_Base64Encode(const void* data, int32_t length, char* out, int32_t outSize) {
    if (!out || length < 0 || outSize < 4) return false;
    // Every 3 input bytes, or part of them, become 4 characters, and one further group of 4 is
    // kept free for the end. Ten bytes make 4 groups, so outSize must be at least 20; 19 is
    // refused because 19 / 4 - 1 is 3.
    if (outSize / 4 - 1 < (length + 2) / 3) return false;
    base64_encode(data, length, out, outSize);
    return true;
}
// "Allow" answers true when the list already held the path, else adds it.
bool AllowOn(int list, const char* path, bool directory) {
    if (!path) return false;
    if (directory ? PathList_ContainsDirectory(list, path) : PathList_Contains(list, path)) return true;
    PathList_Add(list, path, directory);
    return false;
}
// Read permissions go to kPathListExtension and write permissions to kPathListSaveArea; the query
// adapters further down look in the same two lists.
bool ExtApi_AllowReadDirectory(const char* path) { return AllowOn(kPathListExtension, path, true); }
bool ExtApi_AllowReadFile(const char* path) { return AllowOn(kPathListExtension, path, false); }
bool ExtApi_AllowWriteDirectory(const char* path) { return AllowOn(kPathListSaveArea, path, true); }
bool ExtApi_AllowWriteFile(const char* path) { return AllowOn(kPathListSaveArea, path, false); }
const char* ExtApi_KindName(const RValue* v) { return v ? RValue_KindName(v) : "undefined"; }
bool ExtApi_MapAddBool(int32_t map, const char* key, bool v) {
    if (!key || !g_ExtensionServices.mapAddBool) return false;
    return g_ExtensionServices.mapAddBool(map, key, v);
}
bool ExtApi_MapAddValue(int32_t map, const char* key, const RValue* v) {
    if (key && v && g_ExtensionServices.mapAddValue) g_ExtensionServices.mapAddValue(map, key, v);
    return false;
}
void ExtApi_MapDestroy(int32_t map) {
    if (g_ExtensionServices.mapDestroy) g_ExtensionServices.mapDestroy(map);
}

// Gives null for anything that is not a struct, which makes the adders below do nothing when
// handed the wrong kind of value.
ZQObjectBase* StructOf(RValue* v) { return (v && v->Kind() == VALUE_OBJECT) ? v->pObj : nullptr; }
void ExtApi_StructCreate(RValue* v) {
    if (!v) return;
    RValue_Free(v);
    RValue_InitStruct(v);
}
void ExtApi_StructAddBool(RValue* s, const char* name, bool v) {
    if (ZQObjectBase* o = StructOf(s); o && name) o->AddBool(name, v, 0);
}
void ExtApi_StructAddReal(RValue* s, const char* name, double v) {
    if (ZQObjectBase* o = StructOf(s); o && name) o->AddReal(name, v, 0);
}
void ExtApi_StructAddInt(RValue* s, const char* name, int32_t v) {
    if (ZQObjectBase* o = StructOf(s); o && name) o->AddInt(name, v, 0);
}
void ExtApi_StructAddValue(RValue* s, const char* name, const RValue* v) {
    if (ZQObjectBase* o = StructOf(s); o && name && v) o->AddValue(name, v, 0);
}
void ExtApi_StructAddString(RValue* s, const char* name, const char* v) {
    if (ZQObjectBase* o = StructOf(s); o && name) o->AddString(name, v, 0);
}
bool ExtApi_IsReadDirectoryAllowed(const char* path) {
    return path && PathList_ContainsDirectory(kPathListExtension, path);
}
bool ExtApi_IsWriteAllowed(const char* path) { return path && PathList_Contains(kPathListSaveArea, path); }
void ExtApi_AllowRead(const char* path, bool directory) {
    if (path) PathList_Add(kPathListExtension, path, directory);
}
bool ExtApi_DirectoryExists(const char* path) { return path && File_DirectoryExists(path); }
IBuffer* ExtApi_BufferGet(int32_t buffer) {
    return g_ExtensionServices.bufferGet ? g_ExtensionServices.bufferGet(buffer) : nullptr;
}
int32_t ExtApi_BufferGetPosition(IBuffer* b) { return b ? b->m_cursor : 0; }
// Points at the buffer's own memory, not a copy, and takes no lock, unlike
// ExtApi_BufferGetContent. The pointer does not survive a resize or deletion of the buffer.
void* ExtApi_BufferGetData(IBuffer* b) { return b ? b->m_data : nullptr; }
const char* ExtApi_GetSavePrefix() { return Platform_GetSavePrefix(); }
void ExtApi_StructAddInt64(RValue* s, const char* name, int64_t v) {
    if (ZQObjectBase* o = StructOf(s); o && name) o->AddInt64(name, v, 0);
}
RValue* ExtApi_StructGetMember(RValue* s, const char* name) {
    ZQObjectBase* o = StructOf(s);
    return (o && name) ? o->FindMember(name) : nullptr;
}
// count is both input and output: on entry the room in out, on return the number of names written.
// The result is the map's own count, which may be larger. Calling with a null out writes nothing
// and still returns that count, so a library can size its array first.
int32_t ExtApi_StructGetKeys(RValue* s, const char** out, int32_t* count) {
    ZQObjectBase* o = StructOf(s);
    const int32_t room = (count && *count > 0 && out) ? *count : 0;
    int32_t written = 0;
    if (!o || !o->m_properties) {
        if (count) *count = 0;
        return 0;
    }
    PropertyMap* map = o->m_properties;
    for (int i = 0; i < map->Size() && written < room; ++i) {
        auto& e = map->EntryAt(i);
        // Skips free places in the map and members that hold the unset value. The constant is
        // masked because Kind() returns the kind without its flag bits.
        if (!e.Occupied() || !e.value || e.value->Kind() == (VALUE_UNSET & KIND_MASK)) continue;
        out[written++] = Variable_GetName(0, e.key);
    }
    if (count) *count = written;
    return map->Count();
}
// args[i] is read without knowing how many arguments there are, so the caller must check i first.
// The error message counts from 1: i = 0 is reported as argument 1.
RValue* ExtApi_ArgStruct(RValue* args, int32_t i) {
    if (!args) return nullptr;
    if (args[i].Kind() == VALUE_OBJECT) return &args[i];
    Error_Raise("%s argument %d incorrect type (%s) expecting a struct (object)",
                g_CurrentBuiltin ? RFunction_GetName(g_CurrentBuiltin) : "", i + 1, RValue_KindName(&args[i]));
    return nullptr;
}
void ExtApi_OptionValue(RValue* out, const char* package, const char* option) {
    if (out) Extension_GetOptionValue(Extension_FindPackage(package), option, out);
}
// A text result that outlives its temporary value: kept in the argument
// nursery until its next reuse.
const char* KeepText(const RValue* v) {
    if (v->Kind() == VALUE_STRING) {
        const char* t = RValue_StringText(v);
        return Nursery_StrDup(t, std::strlen(t));
    }
    return Arg_GetString(v, 0);
}

const char* ExtApi_OptionText(const char* package, const char* option) {
    RValue v;
    RValue_InitUndefined(&v);
    Extension_GetOptionValue(Extension_FindPackage(package), option, &v);
    // Has to come before RValue_Free, which may release the string the value holds. A missing
    // package or option leaves v undefined, and the text is then whatever Arg_GetString makes of
    // that.
    const char* text = KeepText(&v);
    RValue_Free(&v);
    return text;
}
double ExtApi_OptionReal(const char* package, const char* option) {
    RValue v;
    RValue_InitUndefined(&v);
    Extension_GetOptionValue(Extension_FindPackage(package), option, &v);
    const double d = RValue_ToReal(&v);
    RValue_Free(&v);
    return d;
}
bool ExtApi_HeaderFlag() { return (g_GameForm.header.infoFlags & 0x10000u) != 0; }
// -1 says that the value is not an array, which keeps it distinct from 0 for an empty one.
int32_t ExtApi_ArrayLength(const RValue* v) {
    if (!v || v->Kind() != VALUE_ARRAY) return -1;
    return v->pArray ? v->pArray->length : 0;
}
const char* ExtApi_VersionText(const char* package) {
    RValue v;
    RValue_InitUndefined(&v);
    Extension_GetVersion(Extension_FindPackage(package), &v);
    const char* text = KeepText(&v);
    RValue_Free(&v);
    return text;
}

}  // namespace

// The length of a text of 32-bit characters (kept beside the adapters; not
// in the table).
size_t ExtApi_WideTextLength(const char32_t* text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

template <typename F>
static void* P(F f) {
    // Converting a function pointer to void* is not guaranteed by the C++ standard but works on
    // the Linux platforms this runs on, where dlsym relies on the same thing.
    return reinterpret_cast<void*>(f);
}

// Libraries find functions by position, so an entry's number and signature are a fixed contract:
// entries must not be moved, and new ones belong at the end.
void Extension_BuildRunnerInterface(void* t[kRunnerInterfaceEntries]) {
    // Places not assigned below stay null instead of holding stack garbage, so a library can test
    // for them.
    std::memset(t, 0, sizeof(void*) * kRunnerInterfaceEntries);
    t[0] = P(Console_Printf);
    t[1] = P(ExtApi_ConsolePrintf);
    t[2] = P(ShowMessage);
    t[3] = P(Error_Raise);
    t[4] = P(Code_AllocMemory);
    t[5] = P(Code_ReallocMemory);
    t[6] = P(ExtApi_FreeMemory);
    t[7] = P(String_Duplicate);
    t[8] = P(Arg_GetBool);
    t[9] = P(Arg_GetFloat);
    t[10] = P(Arg_GetReal);
    t[11] = P(Arg_GetInt32);
    t[12] = P(Arg_GetUInt32);
    t[13] = P(Arg_GetInt64);
    t[14] = P(Arg_GetPtr);
    t[15] = P(Arg_GetNumberOrPtr);
    t[16] = P(Arg_GetString);
    t[17] = P(RValue_ToBool);
    t[18] = P(ExtApi_ValueToReal);
    t[19] = P(RValue_ToPtr);
    t[20] = P(RValue_ToInt64);
    t[21] = P(RValue_ToInt32);
    t[22] = P(RValue_Hash);
    t[23] = P(RValue_SetIndexed);
    t[24] = P(RValue_GetIndexed);
    t[25] = P(ExtApi_CopyValue);
    t[26] = P(ExtApi_ValueKind);
    t[27] = P(ExtApi_ReleaseValue);
    t[28] = P(ExtApi_SetString);
    t[29] = P(ExtApi_MakeRealArray);
    t[30] = P(ExtApi_ScriptFind);
    t[31] = nullptr;
    t[32] = P(ExtApi_BuiltinFind);
    // Taken from the services as they are now, as are entries 34, 36, 37 and 55. A service
    // installed after the table is built does not reach a library that already has it, whereas the
    // adapters look up their service on each call.
    t[33] = g_ExtensionServices.httpGet;
    t[34] = g_ExtensionServices.httpPost;
    t[35] = P(ExtApi_HttpRequest);
    t[36] = g_ExtensionServices.spriteOnHttpResult;
    t[37] = g_ExtensionServices.spriteOnHttpCleanup;
    t[38] = P(ExtApi_SpriteRequestCreate);
    t[39] = P(ExtApi_Time);
    t[40] = P(ExtApi_Sleep);
    t[41] = P(ExtApi_MutexCreate);
    t[42] = P(ExtApi_MutexDestroy);
    t[43] = P(ExtApi_MutexLock);
    t[44] = P(ExtApi_MutexUnlock);
    t[45] = P(ExtApi_PostMap);
    t[46] = P(ExtApi_PostMapWithBuffer);
    t[47] = P(ExtApi_CreateMapFromPairs);
    t[48] = P(ExtApi_MapAddReal);
    t[49] = P(ExtApi_MapAddString);
    t[50] = P(ExtApi_MapAddInt64);
    t[51] = P(ExtApi_BufferGetContent);
    t[52] = P(ExtApi_BufferWriteContent);
    t[53] = P(ExtApi_BufferCreate);
    t[54] = &s_unusedWord;
    t[55] = g_ExtensionServices.asyncRequestCounter ? g_ExtensionServices.asyncRequestCounter : &s_noRequestCounter;
    t[56] = P(ExtApi_ListCreate);
    t[57] = P(ExtApi_MapAddList);
    t[58] = P(ExtApi_ListAddMap);
    t[59] = P(ExtApi_MapClear);
    t[60] = P(ExtApi_ListClear);
    t[61] = P(ExtApi_BundleFileExists);
    t[62] = P(ExtApi_BundlePath);
    t[63] = P(ExtApi_SaveFileExists);
    t[64] = P(ExtApi_SavePath);
    t[65] = P(ExtApi_Base64Encode);
    t[66] = P(ExtApi_ListAddInt64);
    t[67] = P(ExtApi_AllowReadDirectory);
    t[68] = P(ExtApi_AllowReadFile);
    t[69] = P(ExtApi_AllowWriteDirectory);
    t[70] = P(ExtApi_AllowWriteFile);
    t[71] = P(ExtApi_KindName);
    t[72] = P(ExtApi_MapAddBool);
    t[73] = P(ExtApi_MapAddValue);
    t[74] = P(ExtApi_MapDestroy);
    t[75] = P(ExtApi_StructCreate);
    t[76] = P(ExtApi_StructAddBool);
    t[77] = P(ExtApi_StructAddReal);
    t[78] = P(ExtApi_StructAddInt);
    t[79] = P(ExtApi_StructAddValue);
    t[80] = P(ExtApi_StructAddString);
    t[81] = P(ExtApi_IsReadDirectoryAllowed);
    t[82] = P(ExtApi_IsWriteAllowed);
    t[83] = P(ExtApi_AllowRead);
    t[84] = P(ExtApi_DirectoryExists);
    t[85] = P(ExtApi_BufferGet);
    t[86] = P(ExtApi_BufferGetPosition);
    t[87] = P(ExtApi_BufferGetData);
    t[88] = P(ExtApi_GetSavePrefix);
    // The same function as entry 78; both positions have to remain because libraries go by number.
    t[89] = P(ExtApi_StructAddInt);
    t[90] = P(ExtApi_StructAddInt64);
    t[91] = P(ExtApi_StructGetMember);
    t[92] = P(ExtApi_StructGetKeys);
    t[93] = P(ExtApi_ArgStruct);
    t[94] = P(ExtApi_OptionValue);
    t[95] = P(ExtApi_OptionText);
    t[96] = P(ExtApi_OptionReal);
    t[97] = P(ExtApi_HeaderFlag);
    t[98] = P(ExtApi_ArrayLength);
    t[99] = P(ExtApi_VersionText);
}
