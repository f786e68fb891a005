// The VM's side of the remote debugger: breakpoints planted as break words
// in the bytecode, what the break word does when it is reached, and the
// serialisers of values, objects, globals and the call stack.
#include "vm/VM_Debug.h"

#include <algorithm>

#include "core/Hash.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "vm/Code_Main.h"
#include "vm/Code_Variable.h"
#include "vm/LineTable.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Internal.h"
#include "vm/VM_Profile.h"

// ---------------------------------------------------------------------------
// Reader and writer.

void DbgWriter::String(const char* text) {
    // A null text is sent as "<null>", so it goes out with length 7 and the receiver can tell it
    // from an empty string, which goes out with length 1.
    if (!text) text = "<null>";
    StringN(text, std::strlen(text));
}

void DbgWriter::StringN(const char* text, size_t length) {
    // The length counts the closing NUL: "abc" is written as 4, then the three letters, then a
    // zero byte, 8 bytes in all.
    U32(uint32_t(length + 1));
    Raw(text, length);
    U8(0);
}

void DbgReader::Take(void* out, size_t n) {
    // Comparing n with the bytes left, rather than m_pos + n with the size, cannot overflow,
    // because m_pos never passes m_size. A failed read moves nothing and zeroes the output, so the
    // caller gets 0 and every later read fails too.
    if (!m_ok || m_size - m_pos < n) {
        m_ok = false;
        std::memset(out, 0, n);
        return;
    }
    std::memcpy(out, m_data + m_pos, n);
    m_pos += n;
}

const uint8_t* DbgReader::Bytes(size_t n) {
    if (!m_ok || m_size - m_pos < n) {
        m_ok = false;
        return nullptr;
    }
    const uint8_t* p = m_data + m_pos;
    m_pos += n;
    return p;
}

std::string DbgReader::String() {
    const uint32_t n = U32();
    // Bytes checks the sent length before any string is built, so a huge length in a short packet
    // allocates nothing. A failed length read gives 0 here, and Bytes then still answers null
    // because the reader is already failed.
    const uint8_t* p = Bytes(n);
    if (!p) return std::string();
    const auto* c = reinterpret_cast<const char*>(p);
    return std::string(c, strnlen(c, n));
}

// ---------------------------------------------------------------------------
// Breakpoints.

namespace {

void FreeEntry(DebugBreakpoint& e);

// Made on first use, every entry free: most runs never set a breakpoint, and
// a static table (some 14 KB) would be built before main and destroyed at
// exit in every run.
DebugBreakpoint* s_table = nullptr;
// The table stays at one address once made, so pointers to its entries remain usable; an entry can
// still be freed and given to another address.
DebugBreakpoint* Breakpoints() {
    if (!s_table) {
        s_table = new DebugBreakpoint[kDebugBreakpointSlots];
        for (int32_t i = 0; i < kDebugBreakpointSlots; ++i) FreeEntry(s_table[i]);
    }
    return s_table;
}
int32_t s_breakpointCounter = 0;
// True while the break words stand in the bytecode. Adding and removing a breakpoint touch the
// code only then; otherwise they change the table alone and the next install plants what it finds.
bool s_installed = false;
bool (*s_isConnected)() = nullptr;

// The loaded code block whose words hold the address, with the word's
// instruction index; null when none does or the address is not an
// instruction start.
VMBuffer* BufferAt(uint64_t address, int32_t* offsetOut) {
    for (CCode* c = g_pFirstCode; c; c = c->m_pNext) {
        VMBuffer* b = c->m_pVM;
        // A size of zero or less must be dropped here, since the cast to unsigned below would turn
        // a negative one into a huge range that matches almost any address.
        if (!b || !b->m_pWords || b->m_size <= 0) continue;
        const uint64_t start = uint64_t(reinterpret_cast<uintptr_t>(b->m_pWords));
        if (address < start || address >= start + uint64_t(b->m_size)) continue;
        // This is a byte offset, and offsetOut receives it as such. The map has one entry per
        // 4-byte word: offset 8 looks up entry 2, and a negative entry there means the word is not
        // an instruction start.
        const uint64_t offset = address - start;
        if (offset & 3) return nullptr;
        if (!b->Decode() || !b->m_pMap || b->m_pMap[offset >> 2] < 0) return nullptr;
        *offsetOut = int32_t(offset);
        return b;
    }
    return nullptr;
}

uint32_t* WordAt(uint64_t address) { return reinterpret_cast<uint32_t*>(uintptr_t(address)); }

void FreeEntry(DebugBreakpoint& e) {
    e.address = kDebugFreeAddress;
    e.savedWord = 0;
    e.value32 = 0;
    e.value64 = 0;
    e.condition.clear();
}

}  // namespace

DebugBreakHooks g_DebugBreakHooks = {};

void Debug_ResetBreakpoints() {
    Debug_ClearBreakpoints();
    s_breakpointCounter = 0;
}

void Debug_ClearBreakpoints() {
    // The words must go back before the entries are freed, because the saved words live only in
    // the entries. The table is tested directly afterwards so that clearing does not create it.
    if (s_installed) Debug_RestoreBreakpointCode();
    if (!s_table) return;
    for (int32_t i = 0; i < kDebugBreakpointSlots; ++i) FreeEntry(s_table[i]);
}

bool Debug_IsInstructionAddress(uint64_t address) {
    int32_t offset = 0;
    return BufferAt(address, &offset) != nullptr;
}

uint64_t Debug_CodeAddress(const CCode* code) {
    if (!code || !code->m_pVM || !code->m_pVM->m_pWords) return 0;
    return uint64_t(reinterpret_cast<uintptr_t>(code->m_pVM->m_pWords));
}

// The result is 64 bits wide so that -1 stays apart from every possible word: a saved word of
// 0xFFFFFFFF comes back as 4294967295.
int64_t Debug_AddBreakpoint(uint64_t address, uint32_t value32, uint64_t value64) {
    if (!Debug_IsInstructionAddress(address)) return -1;
    DebugBreakpoint* table = Breakpoints();
    // A second add at the same address changes nothing: the entry keeps its values and condition,
    // and its saved word is returned. The search covers 255 of the 256 slots, so the last one is
    // never handed out.
    for (int32_t i = 0; i < kDebugBreakpointUsable; ++i)
        if (table[i].address == address) return table[i].savedWord;
    for (int32_t i = 0; i < kDebugBreakpointUsable; ++i) {
        DebugBreakpoint& e = table[i];
        if (e.address != kDebugFreeAddress) continue;
        e.address = address;
        e.value32 = value32;
        e.value64 = value64;
        e.condition.clear();
        // While the break words are planted the word there is already the
        // break word; the instruction itself is what must be kept.
        e.savedWord = *WordAt(address);
        if (s_installed) *WordAt(address) = kDebugBreakWord;
        ++s_breakpointCounter;
        return e.savedWord;
    }
    return -1;
}

void Debug_RemoveBreakpoint(uint64_t address) {
    DebugBreakpoint* table = Breakpoints();
    for (int32_t i = 0; i < kDebugBreakpointUsable; ++i) {
        DebugBreakpoint& e = table[i];
        if (e.address != address) continue;
        // The instruction is written back before FreeEntry sets savedWord to 0.
        if (s_installed) *WordAt(address) = e.savedWord;
        FreeEntry(e);
        return;
    }
}

DebugBreakpoint* Debug_FindBreakpoint(uint64_t address) {
    DebugBreakpoint* table = Breakpoints();
    for (int32_t i = 0; i < kDebugBreakpointUsable; ++i)
        if (table[i].address == address) return &table[i];
    return nullptr;
}

int32_t Debug_BreakpointCount() {
    DebugBreakpoint* table = Breakpoints();
    int32_t n = 0;
    for (int32_t i = 0; i < kDebugBreakpointUsable; ++i) n += table[i].address != kDebugFreeAddress;
    return n;
}

void Debug_InstallBreakpointCode() {
    if (s_installed) return;
    // Leaving before s_installed is set means a later call tries again once the hook no longer
    // reports suspension.
    if (g_DebugBreakHooks.suspended && g_DebugBreakHooks.suspended()) return;
    // The entries are checked again only when the code list changed (a
    // restarted game): the per-frame install stays a walk of the table.
    static const CCode* s_checkedFirst = nullptr;
    static int32_t s_checkedCount = -1;
    const bool recheck = s_checkedFirst != g_pFirstCode || s_checkedCount != g_TotalCodeBlocks;
    s_checkedFirst = g_pFirstCode;
    s_checkedCount = g_TotalCodeBlocks;
    DebugBreakpoint* table = Breakpoints();
    for (int32_t i = 0; i < kDebugBreakpointUsable; ++i) {
        DebugBreakpoint& e = table[i];
        if (e.address == kDebugFreeAddress) continue;
        // A code block freed since takes its entry with it.
        if (recheck && !Debug_IsInstructionAddress(e.address)) {
            FreeEntry(e);
            continue;
        }
        // Taken afresh on each install, while no break word is planted, so a code word that
        // changed since the last restore is the one kept. It has to be read before the break word
        // overwrites it.
        e.savedWord = *WordAt(e.address);
        *WordAt(e.address) = kDebugBreakWord;
    }
    s_installed = true;
}

void Debug_RestoreBreakpointCode() {
    if (!s_installed) return;
    const DebugBreakpoint* table = Breakpoints();
    for (int32_t i = 0; i < kDebugBreakpointUsable; ++i) {
        const DebugBreakpoint& e = table[i];
        // A word that is no longer the break word was written by someone else since, and is left
        // as it stands.
        if (e.address != kDebugFreeAddress && *WordAt(e.address) == kDebugBreakWord) *WordAt(e.address) = e.savedWord;
    }
    s_installed = false;
}

// ---------------------------------------------------------------------------
// The break word and stepping.

int32_t Debug_CallDepth(const VMExec* ctx) {
    int32_t depth = 0;
    // Each context counts its nested frames plus itself: a context of depth 0 started from one of
    // depth 2 gives 1 + 3 = 4. A null context gives 0.
    for (const VMExec* c = ctx; c; c = c->prev) depth += c->depth + 1;
    return depth;
}

int32_t Debug_LineOf(const VMExec* ctx) {
    if (!ctx || !ctx->LineInfo()) return -1;
    return LineTable_GetLine(LineTable_Find(ctx->LineInfo(), ctx->Current()), ctx->Source(), nullptr);
}

namespace {

// The break word at op - 1 was reached: pause when the breakpoint asks for
// it, then run the instruction the break word covers.
uint8_t* OnBreakWord(uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    const uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(op - 1));
    DebugBreakpoint* bp = Debug_FindBreakpoint(address);
    // Copied now because the table may change during the condition or the pause, and the entry
    // could be freed before the instruction is run.
    const uint32_t saved = bp ? bp->savedWord : 0;
    const DebugBreakHooks& h = g_DebugBreakHooks;
    // With the real words back, code read during the pause shows the instructions themselves.
    // Breakpoints added or removed meanwhile change only the table, and the install at the end
    // plants the result.
    Debug_RestoreBreakpointCode();
    if (!bp) {
        // Not ours (the table changed under a running loop): nothing to run.
        Debug_InstallBreakpointCode();
        return sp;
    }
    bool pause = true;
    // The condition decides only when there is one, conditions are allowed and an evaluator is
    // set; in every other case the breakpoint pauses.
    if (!bp->condition.empty() && h.conditionsAllowed && h.conditionsAllowed() && h.conditionPasses) {
        const std::vector<uint8_t> condition = bp->condition;  // the table may change while it runs
        pause = h.conditionPasses(condition);
    }
    if (pause && h.hasServer && h.hasServer()) {
        if (h.profilerPause) h.profilerPause(true);
        if (h.pauseLoop) h.pauseLoop();
    }
    // The handler must run with this context current, whatever the hooks above left there.
    g_pCurrentExec = ctx;
    // The saved word picks the handler and is passed in place of the break word. op already points
    // past it, so the handler finds its operands where it would without a breakpoint.
    uint8_t* out = g_VMHandlers[VM_Op(saved)](saved, sp, op, ctx);
    Debug_InstallBreakpointCode();
    return out;
}

bool IsConnected() { return s_isConnected && s_isConnected(); }

// The hook is looked up on each call, so the link may set or change it after the VM hooks are
// installed. Without one the answer is 0, no single step.
int PauseLoop() { return g_DebugBreakHooks.pauseLoop ? g_DebugBreakHooks.pauseLoop() : 0; }

}  // namespace

void Debug_InstallVMHooks(bool (*isConnected)()) {
    s_isConnected = isConnected;
    // A null isConnected takes all three handlers out again.
    g_VMDebugger.isConnected = isConnected ? IsConnected : nullptr;
    g_VMDebugger.pauseLoop = isConnected ? PauseLoop : nullptr;
    g_VMDebugger.breakWord = isConnected ? OnBreakWord : nullptr;
}

// ---------------------------------------------------------------------------
// Serialisers.

int32_t g_DebugInstanceVarLimit = 0;
void (*g_DebugValueSink)(const RValue* value) = nullptr;

void Debug_WriteString(DbgWriter& b, const char* text) { b.String(text); }

void Debug_WriteValue(const RValue* v, DbgWriter& b) {
    // The kind goes out whole, while the switch ignores its top four bits. The kind also fixes the
    // payload: a real takes 4 + 8 bytes, an object 4 + 8 + 4, and a kind without a case only the 4
    // of the kind itself.
    b.U32(v->kind);
    switch (v->kind & 0x0FFFFFFF) {
    case VALUE_REAL:
    case VALUE_BOOL:
        b.F64(v->val);
        break;
    case VALUE_STRING:
        b.String(RValue_StringText(v));
        break;
    case VALUE_ARRAY:
        if (g_DebugValueSink) g_DebugValueSink(v);
        b.U64(uint64_t(v->v64));
        break;
    case VALUE_PTR:
    case VALUE_INT64:
    case VALUE_REF:
        b.U64(uint64_t(v->v64));
        break;
    case VALUE_OBJECT:
        if (g_DebugValueSink) g_DebugValueSink(v);
        b.U64(uint64_t(reinterpret_cast<uintptr_t>(v->pObj)));
        b.S32(v->pObj ? v->pObj->m_objectKind : 0);
        break;
    case VALUE_INT32:
        b.S32(v->v32);
        break;
    default:
        break;
    }
}

void Debug_WriteInstanceRef(DbgWriter& b, ZQObjectBase* object) {
    // An instance is its id alone. Anything else is 0xFFFFFFFF followed by a full value, unset for
    // a null object, so the reader must look at the first word to know whether a value follows.
    if (IsInstanceObject(object) && g_VMInstanceServices.id) {
        b.U32(uint32_t(g_VMInstanceServices.id(reinterpret_cast<CInstance*>(object))));
        return;
    }
    b.U32(0xFFFFFFFFu);
    RValue v;
    if (object) {
        v.pObj = object;
        v.flags = 0;
        v.kind = VALUE_OBJECT;
    } else {
        RValue_InitUnset(&v);
    }
    Debug_WriteValue(&v, b);
}

namespace {

// Used slots of an object's property map, in slot order.
template <typename F>
void ForEachProperty(ZQObjectBase* object, F&& f) {
    if (!object || !object->m_properties) return;
    object->m_properties->ForEach([&](auto& e) {
        if (e.value) f(e.key, e.value);
    });
}

}  // namespace

void Debug_WriteObjectProperties(DbgWriter& b, ZQObjectBase* object, bool wanted) {
    // The count is known only after the walk, so a zero is reserved and patched. When the
    // properties are not wanted that zero stays and reads as an empty list.
    const size_t at = b.Mark();
    if (!wanted) return;
    uint32_t n = 0;
    ForEachProperty(object, [&](int32_t id, RValue* v) {
        b.S32(id);
        Debug_WriteValue(v, b);
        ++n;
    });
    b.Patch(at, n);
}

void Debug_WriteStructProperties(DbgWriter& b, ZQObjectBase* object, bool wanted) {
    const size_t at = b.Mark();
    if (!wanted) return;
    uint32_t n = 0;
    // The object's own properties come first, then those of each prototype. A name found at two
    // levels is written twice. The guard ends the walk after 64 levels, even if the chain loops.
    for (int guard = 0; object && guard < 64; object = object->m_prototype, ++guard) {
        if (!object->m_properties) continue;
        const char* cls = object->m_className;
        // Only this level is left out; the walk goes on to its prototype.
        if (cls && (std::strcmp(cls, "[[Instance]]") == 0 || std::strcmp(cls, "[[Method]]") == 0)) continue;
        ForEachProperty(object, [&](int32_t id, RValue* v) {
            // Returning before the count is raised keeps n equal to the pairs really written.
            if (v->Kind() == VALUE_UNSET) return;
            b.String(Variable_GetName(0, id));
            Debug_WriteValue(v, b);
            ++n;
        });
    }
    b.Patch(at, n);
}

void Debug_WriteGlobals(DbgWriter& b, bool wanted) {
    const size_t at = b.Mark();
    if (!wanted) return;
    uint32_t n = 0;
    ForEachProperty(VM_GlobalObject(), [&](int32_t id, RValue* v) {
        // Global variable ids start at 100000 and are sent from 0, so 100007 goes out as 7; lower
        // ids are left out.
        if (v->Kind() == VALUE_UNSET || id < 100000) return;
        if (v->Kind() == VALUE_OBJECT &&
            (!v->pObj || v->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF || v->pObj->m_objectKind == OBJECT_KIND_CONTAINER))
            return;
        b.S32(id - 100000);
        Debug_WriteValue(v, b);
        ++n;
    });
    b.Patch(at, n);
}

namespace {

void WriteStackEntry(DbgWriter& b, VMBuffer* buffer, int32_t pc, CInstance* self, CInstance* other, int32_t argc,
                     const RValue* args, ZQObjectBase* locals) {
    b.U64(buffer && buffer->m_pWords ? uint64_t(reinterpret_cast<uintptr_t>(buffer->m_pWords)) : 0);
    b.U32(uint32_t(pc));
    Debug_WriteInstanceRef(b, VM_AsObject(self));
    Debug_WriteInstanceRef(b, VM_AsObject(other));
    // Null arguments or a negative count are written as a count of 0, so the count always matches
    // the values that follow.
    const int32_t n = args ? std::max(argc, 0) : 0;
    b.U32(uint32_t(n));
    for (int32_t i = 0; i < n; ++i) Debug_WriteValue(&args[i], b);
    Debug_WriteObjectProperties(b, locals, true);
}

}  // namespace

void Debug_WriteCallStack(DbgWriter& b, VMExec* ctx, bool wanted) {
    if (!wanted) {
        // This differs from 0, which would mean a call stack with no arguments; nothing else
        // follows it.
        b.U32(0xFFFFFFFFu);
        return;
    }
    const size_t argsAt = b.Mark();
    uint32_t argsN = 0;
    const RValue* args = VM_CurrentArgs();
    const int32_t argc = VM_CurrentArgCount();
    if (args && argc > 0) {
        for (int32_t i = 0; i < argc; ++i) Debug_WriteValue(&args[i], b);
        argsN = uint32_t(argc);
    }
    b.Patch(argsAt, argsN);
    const size_t at = b.Mark();
    uint32_t n = 0;
    bool first = true;
    for (VMExec* c = ctx; c; c = c->prev, first = false) {
        // The innermost context gets no entry of its own here, only its frames' callers. Each
        // outer context is written at the point where it is held, then its callers, so entries run
        // from the innermost call outwards.
        if (!first) {
            WriteStackEntry(b, c->buffer, c->Current(), c->self, c->other, c->argc, c->args, c->locals);
            ++n;
        }
        VMFrame* f = c->frame;
        // The bound is inclusive: depth 0 still visits one frame, and a deep context gives at most
        // 101. A wrong tag, a missing caller buffer or the end of the chain stops it sooner.
        const int32_t limit = std::min(c->depth, 100);
        for (int32_t i = 0; f && i <= limit; ++i) {
            if (f->tag != kVMFrameTag) break;
            if (!f->callerBuffer) break;
            const RValue* args = f->callerArgs;
            WriteStackEntry(b, f->callerBuffer, f->CallerPc(), f->callerSelf, f->callerOther, f->callerArgc, args,
                            f->callerLocals);
            ++n;
            if (!f->callerFrame) break;
            f = f->callerFrame;
        }
    }
    b.Patch(at, n);
}

int32_t Debug_DSWindowCount(int32_t size, int32_t start) {
    // A negative start asks for everything or nothing: size 50 gives 50, size 51 gives 0. From a
    // real start, size 120 gives 50 at 0, 20 at 100 and 0 at 120.
    if (start < 0) return size <= 50 ? size : 0;
    if (start >= size) return 0;
    return std::min(size - start, 50);
}

int32_t Debug_WriteDSWindowHeader(DbgWriter& b, int32_t size, int32_t start) {
    const int32_t count = Debug_DSWindowCount(size, start);
    // The full size is sent even when the count is 0, so the receiver can still tell how large the
    // structure is. For size 120 and start 100 the two words are 120 and 20.
    b.U32(uint32_t(size));
    b.U32(uint32_t(count));
    return count;
}
