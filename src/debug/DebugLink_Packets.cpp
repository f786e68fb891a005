// The debugger protocol on the runner's side: request and reply headers,
// the dispatcher of the 21 commands, the data requests, batches,
// breakpoints with conditions, watches (the peer's compiled bytecode,
// relocated and checked before it runs) and the game-data and side-file
// packets. Every request field is read within the packet; a request that
// ends early gets no reply.
#include <algorithm>
#include <cstring>

#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/MemoryManager.h"
#include "data/Buffer_Manager.h"
#include "core/IBuffer.h"
#include "debug/DebugLink.h"
#include "debug/Profiler.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/RenderStateManager.h"
#include "linux/Graphics_FunctionsM.h"
#include "net/zqSocket.h"
#include "room/Room_Class.h"
#include "room/Room_Main.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "game/TimeLine_Main.h"
#include "vm/Code_Main.h"
#include "vm/Code_Strings.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Profile.h"

namespace {

constexpr uint32_t kMagic = 0xBE11C0DEu;
constexpr uint32_t kFormTag = 44;
// Four words: magic, form tag, total length and command. Replies have no form tag, so their header
// is 12 bytes.
constexpr size_t kRequestHeader = 16;

// Version2 games use the longer packets: the fps history and message queue in command 1, and a
// condition with each breakpoint.
bool MessageForm() { return g_GameForm.version2; }

// ---------------------------------------------------------------------------
// Addresses that replies reported (commands 8 and 12 read nothing else).

struct Reported {
    uint64_t address;
    ZQObjectBase* holder;  // the object, or the array's collected holder
    int32_t slot;          // the holder's slot in the object table
    uint32_t birth;        // the holder's birth epoch: a holder reused for a later object is born later
};
// Kept in order of first report and limited to 65536 entries by NoteValue.
std::vector<Reported> s_reported;

// Called through g_DebugValueSink for values written into a reply. It records what LiveHolder
// needs to tell later whether the address still belongs to the same object. An array is tracked
// through its holder, so one without a holder is not recorded.
void NoteValue(const RValue* v) {
    ZQObjectBase* holder = nullptr;
    uint64_t address = 0;
    if (v->Kind() == VALUE_OBJECT && v->pObj) {
        holder = v->pObj;
        address = uint64_t(reinterpret_cast<uintptr_t>(v->pObj));
    } else if (v->Kind() == VALUE_ARRAY && v->pArray && v->pArray->holder) {
        holder = v->pArray->holder;
        address = uint64_t(reinterpret_cast<uintptr_t>(v->pArray));
    }
    // Without a slot in the object table there would be nothing to check the address against
    // later.
    if (!holder || holder->m_tableSlot < 0) return;
    const Reported now{address, holder, holder->m_tableSlot, holder->m_birthEpoch};
    for (Reported& r : s_reported)
        if (r.address == address) {
            r = now;  // the same address may be another object by now
            return;
        }
    // At the limit the oldest report is dropped; a later request for that address is answered as
    // if it were gone.
    if (s_reported.size() >= 65536) s_reported.erase(s_reported.begin());
    s_reported.push_back(now);
}

// The live holder of a reported address, or null. Only the object table is
// read until the holder is known to be alive.
ZQObjectBase* LiveHolder(uint64_t address) {
    for (const Reported& r : s_reported) {
        if (r.address != address) continue;
        // The order of these tests matters. The slot must be in range and still hold the same
        // pointer before the holder is dereferenced for its birth epoch. The epoch then catches a
        // new object that took over both the address and the slot.
        if (r.slot < 0 || r.slot >= g_ObjectSlotTable.capacity || g_ObjectSlotTable.slots[r.slot] != r.holder ||
            r.holder->m_birthEpoch != r.birth)
            return nullptr;
        return r.holder;
    }
    return nullptr;
}

// The holder being alive is not enough, since it may have been given another array. Its current
// array must still be the one at the reported address. A struct's address fails the kind test.
ScriptArray* LiveArray(uint64_t address) {
    ZQObjectBase* h = LiveHolder(address);
    if (!h || h->m_objectKind != OBJECT_KIND_ARRAY) return nullptr;
    ScriptArray* a = static_cast<GCArrayThing*>(h)->m_array;
    return uint64_t(reinterpret_cast<uintptr_t>(a)) == address ? a : nullptr;
}

// For a struct the reported address is the holder itself. An array's address differs from its
// holder's, so it gives null here.
ZQObjectBase* LiveStruct(uint64_t address) {
    ZQObjectBase* h = LiveHolder(address);
    return h && uint64_t(reinterpret_cast<uintptr_t>(h)) == address ? h : nullptr;
}

void MemoryFigures(DbgWriter& b) {
    int64_t used = 0, free = 0, peak = 0;
    Debug_GetMemoryStats(&used, &free, &peak);
    // The link's own reply buffer and output block are taken off, so that the figure shows the
    // game's use and not the cost of debugging it.
    used -= int64_t(g_DebugLink.reply.Bytes().capacity()) + (g_DebugLink.outputText ? kDebugOutputBlock : 0);
    b.U32(uint32_t(used));
    b.U64(uint64_t(free));
}

// ---------------------------------------------------------------------------
// Watches and conditions.

struct CompiledCode {
    std::vector<uint32_t> words;
    std::vector<std::string> strings;
    // Cleared by a bad code size, an unknown name or a patch outside the code. Parsing carries on
    // regardless, so the reader ends up after this expression and the next watch in the request is
    // still read from the right place.
    bool ok = true;
};

// Replaces the bits of one word that keepMask does not cover. With mask 0xF8000000, the word
// 0xA0000005 and the id 100002 (0x186A2) become 0xA00186A2.
void PatchWord(CompiledCode& c, int64_t at, uint32_t value, uint32_t keepMask) {
    const int64_t size = int64_t(c.words.size()) * 4;
    // The offset is in bytes and comes from the packet. It is 64 bits wide so that the additions
    // and subtractions at the call sites cannot wrap. In 8 bytes of code, offset 4 is accepted and
    // 5 is refused.
    if (at < 0 || at + 4 > size) {
        c.ok = false;
        return;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(c.words.data());
    uint32_t w;
    // Copied with memcpy because the offset need not be a multiple of 4.
    std::memcpy(&w, bytes + at, 4);
    w = (w & keepMask) | (value & ~keepMask);
    std::memcpy(bytes + at, &w, 4);
}

// Built-in variables are tried before the game's own names. A negative result makes ReadCompiled
// reject the expression at the first site that uses the name.
int32_t FindVariableId(const std::string& name) {
    int id = g_pfnVariableBuiltInFind ? g_pfnVariableBuiltInFind(name.c_str()) : -1;
    if (id < 0) id = VariableNames_Find(name.c_str());
    return id;
}

// Reads one compiled expression (code and relocation lists) and relocates
// it; the function index of a site goes to offset + functionBias.
CompiledCode ReadCompiled(DbgReader& r, int64_t functionBias) {
    CompiledCode c;
    // The text is not used, but it has to be read to reach the code behind it.
    r.String();  // the expression's text
    const uint32_t size = r.U32();
    const uint8_t* code = r.Bytes(size);
    // The code must be whole 32-bit words and not empty. A null pointer means the packet does not
    // hold as many bytes as it claims.
    if (!code || size == 0 || (size & 3)) c.ok = false;
    if (code && c.ok) {
        c.words.resize(size / 4);
        std::memcpy(c.words.data(), code, size);
    }
    const uint32_t vars = r.U32();
    // The counts come from the packet. Testing the reader in each round ends the loop once the
    // data runs out, however large the count is.
    for (uint32_t i = 0; i < vars && r.Ok(); ++i) {
        const std::string name = r.String();
        const uint32_t sites = r.U32();
        const int32_t id = FindVariableId(name);
        for (uint32_t s = 0; s < sites && r.Ok(); ++s) {
            r.U32();  // variable kind
            const uint32_t offset = r.U32();
            if (id < 0) c.ok = false;
            else PatchWord(c, int64_t(offset) + 4, uint32_t(id), 0xF8000000u);
        }
    }
    const uint32_t funcs = r.U32();
    for (uint32_t i = 0; i < funcs && r.Ok(); ++i) {
        const std::string name = r.String();
        const uint32_t sites = r.U32();
        int32_t index = -1;
        if (!Builtin_Find(name.c_str(), &index)) index = -1;
        for (uint32_t s = 0; s < sites && r.Ok(); ++s) {
            const uint32_t offset = r.U32();
            if (index < 0) c.ok = false;
            else PatchWord(c, int64_t(offset) + functionBias, uint32_t(index), 0);
        }
    }
    const uint32_t strings = r.U32();
    for (uint32_t i = 0; i < strings && r.Ok(); ++i) c.strings.push_back(r.String());
    const uint32_t stringSites = r.U32();
    // The word before each site is overwritten: a site at 12 patches byte 8. A site below 4 gives
    // a negative offset, which PatchWord turns into a failed expression.
    for (uint32_t i = 0; i < stringSites && r.Ok(); ++i) PatchWord(c, int64_t(r.U32()) - 4, 0xC0070000u, 0);
    // A request that ended inside any of the lists leaves the relocation incomplete, so the code
    // must not run.
    if (!r.Ok()) c.ok = false;
    return c;
}

// The result must already be initialised, because whatever it holds is released before the text
// replaces it.
void SetUnableToEvaluate(RValue* result) {
    RValue_Release(result);
    RValue_InitString(result, "Unable to evaluate");
}

// Runs compiled words; "Unable to evaluate" when they are malformed or fail.
void RunCompiled(const CompiledCode& c, RValue* result) {
    // The result is initialised before anything can fail, so the caller can write and release it
    // on each path.
    RValue_InitUndefined(result);
    if (!c.ok || c.words.empty()) {
        SetUnableToEvaluate(result);
        return;
    }
    std::vector<const char*> texts;
    for (const std::string& s : c.strings) texts.push_back(s.c_str());
    // The table points into texts and into the strings of c, so both must outlive the run. It is
    // reset at the end, before texts goes away.
    Code_SetDebugStringTable(texts.data(), int(texts.size()));
    // Zero words after the code: a handler that takes an operand the
    // instruction does not carry reads them, never memory beyond.
    constexpr size_t kPadWords = 4;
    auto* words = new uint32_t[c.words.size() + kPadWords]();
    std::memcpy(words, c.words.data(), c.words.size() * 4);
    // The length given is that of the code alone, so the padding is not decoded as instructions.
    auto* buffer = new VMBuffer(words, int32_t(c.words.size() * 4), true);
    CCode* code = nullptr;
    // Exactly one object is deleted on each path: the CCode after a successful decode, the bare
    // buffer after a failed one. With g_DebugRunPeerCode off, a decoded expression leaves the
    // result undefined.
    if (buffer->Decode()) {
        code = new CCode("watch", buffer, 0, 0, 0, nullptr, nullptr);
        if (g_DebugRunPeerCode) Debug_RunCode(code, result);
        delete code;
    } else {
        delete buffer;
        SetUnableToEvaluate(result);
    }
    Code_SetDebugStringTable(nullptr, 0);
}

// ---------------------------------------------------------------------------
// Data requests.

void ReadFrameInfo(DbgReader& r, DbgWriter& b) {
    // Answers command 1, the regular poll. Reading it also consumes the fps samples, the queued
    // messages and the captured output, so a second poll right after reports only what is new.
    DebugLinkState& L = g_DebugLink;
    const uint32_t echo = r.U32();
    const int32_t flags = r.S32();
    if (!r.Ok()) return;
    b.U32(L.paused ? 1 : 0);
    // Sent back unchanged, which lets the debugger match the reply to its request.
    b.U32(echo);
    if (MessageForm()) {
        const int32_t n = L.fpsHistory ? L.fpsCount : 0;
        b.U32(uint32_t(n));
        for (int32_t i = 0; i < n; ++i) b.F32(L.fpsHistory[i]);
        b.S32(g_Fps);
        L.fpsCount = 0;
    } else {
        // No sample since the last report sends 0.
        b.S32(L.fpsCount > 0 ? int32_t(L.fpsTotal / float(L.fpsCount)) : 0);
        // Both restart together so that the next average covers only new frames: a total of 180
        // over 3 samples sends 60.
        L.fpsTotal = 0;
        L.fpsCount = 0;
    }
    MemoryFigures(b);
    if (MessageForm()) {
        b.U16(L.messageCount);
        for (uint16_t i = 0; i < L.messageCount; ++i) {
            b.U16(uint16_t(L.messages[i].type));
            b.String(L.messages[i].text);
            // The queue owns its texts. Each is freed as soon as it is written, and the count is
            // set to 0 below so that no freed pointer is used again.
            delete[] L.messages[i].text;
        }
        L.messageCount = 0;
        L.messagesOverflow = false;
    }
    Debug_WriteOutput(b);
    // Bit 0 turns the profiler on and bit 1 turns frame pacing off: flags 3 does both, flags 0
    // stops profiling and keeps the pacing.
    CProfiler::Get().SetEnabled((flags & 1) != 0);
    L.framePacing = (flags & 2) == 0;
    g_FrameWait = L.framePacing;
    CProfiler::Get().WritePacket(b);
}

void ReadInstances(DbgReader& r, DbgWriter& b) {
    const uint32_t n = r.U32();
    std::vector<uint32_t> ids;
    // The list grows with the ids actually read and is not sized from n, so a false count cannot
    // force a large allocation. The reply is begun only when all ids were present.
    for (uint32_t i = 0; i < n && r.Ok(); ++i) ids.push_back(r.U32());
    if (!r.Ok()) return;
    b.U32(n);
    for (uint32_t id : ids) {
        b.U32(id);
        // Each id is echoed and followed by 1 and its record, or by 0 when the instance no longer
        // exists.
        if (CInstance* inst = Debug_FindInstance(int32_t(id))) {
            b.U32(1);
            Debug_WriteInstance(b, inst);
        } else {
            b.U32(0);
        }
    }
}

void ReadStructs(DbgReader& r, DbgWriter& b) {
    const uint32_t n = r.U32();
    std::vector<uint64_t> addresses;
    for (uint32_t i = 0; i < n && r.Ok(); ++i) addresses.push_back(r.U64());
    if (!r.Ok()) return;
    b.U32(n);
    for (uint64_t a : addresses) {
        b.U64(a);
        // An address that was not reported on this connection, or whose struct has died, gets 0
        // and is not dereferenced.
        if (ZQObjectBase* o = LiveStruct(a)) {
            b.U32(1);
            Debug_WriteStructProperties(b, o, true);
        } else {
            b.U32(0);
        }
    }
}

void ReadArrays(DbgReader& r, DbgWriter& b) {
    const uint32_t n = r.U32();
    std::vector<uint64_t> addresses;
    for (uint32_t i = 0; i < n && r.Ok(); ++i) {
        addresses.push_back(r.U64());
        // Each request entry has a second word, which is read only to stay aligned with the next
        // address.
        r.S32();
    }
    if (!r.Ok()) return;
    b.U32(n);
    for (uint64_t a : addresses) {
        b.U64(a);
        ScriptArray* arr = LiveArray(a);
        // A dead or unreported array, or one without storage, is answered as an array of length 0.
        const int32_t length = arr && arr->items ? arr->length : 0;
        b.U32(uint32_t(length));
        b.U32(0);
        b.U32(uint32_t(length));
        for (int32_t i = 0; i < length; ++i) Debug_WriteValue(&arr->items[i], b);
    }
}

void EvaluateWatches(DbgReader& r, DbgWriter& b) {
    const uint32_t n = r.U32();
    if (!r.Ok()) return;
    b.U32(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t id = r.U32();
        CompiledCode c = ReadCompiled(r, 0);
        // Checked before running, so an expression cut off by the end of the packet is not
        // executed. What has been written so far is dropped, because ReadCommand then reports
        // failure.
        if (!r.Ok()) return;
        RValue result;
        // An unusable expression still yields a value, the error text, so the reply holds as many
        // entries as the n written above.
        RunCompiled(c, &result);
        b.U32(id);
        Debug_WriteValue(&result, b);
        RValue_Release(&result);
    }
}

// The render states 1..35, the draw colour word (alpha in its top byte) and
// the draw alpha (0..255) when wanted; then, wanted or not, u32 0.
void WriteRenderState(DbgWriter& b, bool wanted) {
    if (wanted) {
        // The words that follow are 35 states, the colour, the alpha and the closing zero: 38.
        // When the states are not wanted, that closing zero is itself the count.
        b.U32(38);
        uint8_t words[35 * 4];
        g_States.WriteStates(words);
        b.Raw(words, sizeof words);
        b.U32(g_DrawColour);
        b.U32(uint32_t(g_DrawAlpha));
    }
    b.U32(0);
}

// u32 n and the n texture ids in use; u32 m and m x {s32 surface id, s32 its
// texture id (-1 after the texture was released), u32 width, u32 height}.
// Both counts 0 when not wanted.
void WriteTextureList(DbgWriter& b, bool wanted) {
    // Ids without a texture are skipped, so the number is known only after the walk and is patched
    // in.
    const size_t textures = b.Mark();
    uint32_t n = 0;
    if (wanted)
        for (int32_t id = 0, count = GR_Texture_Count(); id < count; ++id)
            if (GR_Texture_Find(id)) {
                b.S32(id);
                ++n;
            }
    b.Patch(textures, n);
    const size_t surfaces = b.Mark();
    uint32_t m = 0;
    if (wanted) {
        std::vector<int32_t> ids;
        GR_Surface_CollectIds(&ids);
        for (int32_t id : ids)
            if (const CSurface* s = GR_Surface_Get(id)) {
                b.S32(s->id);
                b.S32(s->texture);
                b.U32(uint32_t(s->width));
                b.U32(uint32_t(s->height));
                ++m;
            }
    }
    b.Patch(surfaces, m);
}

// Writes the state at a break. The flag bits choose the costly parts: 1 instances, 2 render state,
// 4 textures, 8 globals, 0x10 locals, 0x20 the full self record and 0x40 the call stack detail. A
// part that was not asked for still has its writer called, so that the reader finds the following
// sections.
void WriteBreakState(DbgWriter& b, int32_t flags) {
    VMExec* ctx = g_pCurrentExec;
    if (ctx) {
        b.U64(ctx->buffer && ctx->buffer->m_pWords ? uint64_t(reinterpret_cast<uintptr_t>(ctx->buffer->m_pWords)) : 0);
        b.U32(uint32_t(ctx->Current()));
        Debug_WriteInstanceRef(b, VM_AsObject(ctx->self));
        Debug_WriteInstanceRef(b, VM_AsObject(ctx->other));
        Debug_WriteObjectProperties(b, ctx->locals, (flags & 0x10) != 0);
        // Self may be a struct. Debug_WriteInstance reads instance fields directly, so it may be
        // called only for a real instance.
        if ((flags & 0x20) && IsInstanceObject(VM_AsObject(ctx->self))) {
            b.U32(1);
            Debug_WriteInstance(b, ctx->self);
        } else {
            b.U32(0);
        }
        Debug_WriteCallStack(b, ctx, (flags & 0x40) != 0);
    } else {
        // Paused with no VM code running, all ones stand where the code address would be, and the
        // whole frame part up to the call stack is left out.
        b.U64(0xFFFFFFFFFFFFFFFFull);
    }
    Debug_WriteGlobals(b, (flags & 0x8) != 0);
    Debug_WriteOutput(b);
    Debug_WriteDSCounts(b);
    Debug_WriteInstanceList(b, (flags & 0x1) != 0);
    WriteRenderState(b, (flags & 0x2) != 0);
    WriteTextureList(b, (flags & 0x4) != 0);
    Debug_WriteErrorText(b);
}

void ReadState(DbgReader& r, DbgWriter& b) {
    const int32_t flags = r.S32();
    if (!r.Ok()) return;
    b.U32(g_DebugLink.paused ? 1 : 0);
    // The leading paused word tells the debugger which layout follows. A running game sends only
    // globals, structure counts and the instance list, without memory figures or frame.
    if (g_DebugLink.paused) {
        MemoryFigures(b);
        WriteBreakState(b, flags);
    } else {
        Debug_WriteGlobals(b, (flags & 0x8) != 0);
        Debug_WriteDSCounts(b);
        Debug_WriteInstanceList(b, (flags & 0x1) != 0);
    }
}

void ReadDataStructures(DbgReader& r, DbgWriter& b) {
    const uint32_t n = r.U32();
    struct Ask {
        uint32_t kind, index, limit;
    };
    std::vector<Ask> asks;
    for (uint32_t i = 0; i < n && r.Ok(); ++i) {
        Ask a;
        a.kind = r.U32();
        a.index = r.U32();
        a.limit = r.U32();
        asks.push_back(a);
    }
    if (!r.Ok()) return;
    b.U32(n);
    for (const Ask& a : asks) {
        b.U32(a.kind);
        b.U32(a.index);
        // The limit is the first element wanted. A negative one is echoed as 0 but passed on
        // unchanged below, since for a grid it means the whole grid.
        b.U32(int32_t(a.limit) < 0 ? 0 : a.limit);
        // An unknown kind gets only the three echoed words.
        if (a.kind <= 5) Debug_WriteDSContents(b, int32_t(a.kind), int32_t(a.index), int32_t(a.limit));
    }
}

void ReadBuffers(DbgReader& r, DbgWriter& b) {
    const int32_t n = r.S32();
    struct Ask {
        int32_t index;
        uint32_t page;
    };
    std::vector<Ask> asks;
    for (int32_t i = 0; i < n && r.Ok(); ++i) {
        Ask a;
        a.index = r.S32();
        a.page = r.U32();
        asks.push_back(a);
    }
    if (!r.Ok() || n < 0) return;
    b.U32(uint32_t(n));
    for (const Ask& a : asks) {
        b.U32(uint32_t(a.index));
        IBuffer* buf = Buffer_Get(a.index);
        if (!buf) {
            b.U32(0xFFFFFFFFu);
            continue;
        }
        const int64_t size = buf->m_size;
        int64_t offset = int64_t(a.page) * 1024;
        // A page beyond the end falls back to the last one. For 2500 bytes, page 9 would start at
        // 9216, so it becomes offset 2048 with 452 bytes. Using size - 1 makes a 2048-byte buffer
        // end on page 1 and not on an empty page 2.
        if (offset >= size) offset = size > 0 ? ((size - 1) / 1024) * 1024 : 0;
        const int64_t length = std::clamp<int64_t>(size - offset, 0, 1024);
        b.U32(uint32_t(size));
        b.U32(uint32_t(buf->m_kind));
        b.U32(uint32_t(buf->m_alignment));
        b.U32(uint32_t(buf->m_cursor));
        b.U32(uint32_t(offset));
        b.U32(uint32_t(length));
        // A buffer without storage sends zeros instead, so that the payload is as long as the
        // length just announced.
        if (length > 0 && buf->m_data) b.Raw(buf->m_data + offset, size_t(length));
        else if (length > 0) b.Bytes().resize(b.Size() + size_t(length), 0);
    }
}

void SetDataStructureValue(DbgReader& r, DbgWriter& b) {
    // These are separate declarators, so the fields are read from left to right. As arguments of a
    // single call their order would be unspecified.
    const uint32_t kind = r.U32(), index = r.U32(), position = r.U32(), second = r.U32(), form = r.U32();
    RValue v;
    // Form 1 carries a string; other forms are read as a double.
    if (form == 1) {
        const std::string text = r.String();
        if (!r.Ok()) return;
        RValue_InitString(&v, text.c_str());
    } else {
        const double d = r.F64();
        if (!r.Ok()) return;
        RValue_InitReal(&v, d);
    }
    const bool set = Debug_SetDSElement(int32_t(kind), int32_t(index), int32_t(position), int32_t(second), &v);
    RValue_Release(&v);
    b.U32(set ? 1 : 0);
}

// Pixels of one texture (is texture) or surface: the device texture must
// exist and hold 8-bit RGBA (format 6). Rows top first.
void WriteTexturePixels(DbgWriter& b, int32_t id, bool isTexture) {
    int32_t textureId = id, surfaceId = -1;
    // A surface is read through the texture behind it. An unknown surface gives -1 and ends in the
    // failure reply below.
    if (!isTexture) {
        const CSurface* s = GR_Surface_Get(id);
        textureId = s ? s->texture : -1;
        surfaceId = id;
    }
    CDeviceTexture* tex = textureId >= 0 ? GR_Texture_GetDeviceTexture(textureId) : nullptr;
    if (!tex || tex->format != 6 || tex->width <= 0 || tex->height <= 0) {
        b.S32(-1);
        return;
    }
    const int w = tex->width, h = tex->height;
    // Widened before multiplying, so that large dimensions do not overflow an int.
    const size_t bytes = size_t(w) * size_t(h) * 4;
    uint8_t* px = nullptr;
    // Surfaces, and textures with a framebuffer, are read back from the device even when a pixel
    // copy is at hand, because drawing changes them there.
    if (!isTexture || tex->framebuffer >= 0) {
        px = Graphics::ReadSurfacePixels(tex, 0, 0, w, h);
    } else if (tex->pixels) {
        // The copy uses KN_ALLOC because the single KN_FREE at the end releases the pixels of all
        // three sources.
        px = static_cast<uint8_t*>(KN_ALLOC(bytes));
        if (px) std::memcpy(px, tex->pixels, bytes);
    } else {
        px = Graphics::ReadTexturePixels(tex, 0, 0, w, h);
    }
    if (!px) {
        b.S32(-1);
        return;
    }
    b.S32(textureId);
    // This is -1 when a plain texture was asked for, and the surface's id otherwise.
    b.S32(surfaceId);
    b.U32(uint32_t(w));
    b.U32(uint32_t(h));
    b.U32(uint32_t(bytes));
    b.Raw(px, bytes);
    KN_FREE(px);
}

void ReadTextures(DbgReader& r, DbgWriter& b) {
    const int32_t n = r.S32();
    struct Ask {
        int32_t id;
        bool isTexture;
    };
    std::vector<Ask> asks;
    for (int32_t i = 0; i < n && r.Ok(); ++i) {
        Ask a;
        a.id = r.S32();
        a.isTexture = r.U32() != 0;
        asks.push_back(a);
    }
    if (!r.Ok() || n < 0) return;
    b.U32(uint32_t(n));
    // Without graphics, each request is answered with the same -1 that a failed read gives, so the
    // count still holds.
    if (!g_GraphicsReady) {
        for (int32_t i = 0; i < n; ++i) b.S32(-1);
        return;
    }
    // Pending drawing reaches the textures first.
    Graphics::Flush();
    for (const Ask& a : asks) WriteTexturePixels(b, a.id, a.isTexture);
}

// Appends one command's reply payload; false when the request ended early.
bool ReadCommand(int32_t command, DbgWriter& b, DbgReader& r) {
    // Shared by single commands and batches, so the handlers here append only their payload and
    // leave header and sending to SendCommandReply.
    switch (command) {
    case 1: ReadFrameInfo(r, b); break;
    case 7: ReadInstances(r, b); break;
    case 8: ReadStructs(r, b); break;
    case 10: EvaluateWatches(r, b); break;
    case 11: ReadState(r, b); break;
    case 12: ReadArrays(r, b); break;
    case 13: ReadDataStructures(r, b); break;
    // Reads nothing and answers with a fixed all-ones word.
    case 15: b.U32(0xFFFFFFFFu); break;
    case 16: ReadBuffers(r, b); break;
    case 17: SetDataStructureValue(r, b); break;
    case 18: ReadTextures(r, b); break;
    default: g_pConsole->Output("Debug_ReadCommand: unknown command %d\n", command); break;
    }
    // The handlers return nothing; a request that ended early shows only in the reader's state,
    // which is passed on here.
    return r.Ok();
}

// Starts a reply by clearing the shared writer, which also throws away what an abandoned reply
// left in it. The second word is the length, unknown until SendReply fills it in.
void ReplyHeader(DbgWriter& b, uint32_t command) {
    b.Clear();
    b.U32(kMagic);
    b.U32(0);
    b.U32(command);
}

// Must come after the last payload write, since it stores the final size, header included, at byte
// 4.
void SendReply(zqSocket* client, DbgWriter& b) {
    b.Patch(4, uint32_t(b.Size()));
    Debug_SendBytes(client, b.Data(), b.Size());
}

// Returning without SendReply is how a bad request goes unanswered: the partial payload stays in
// the writer until the next reply clears it.
void SendCommandReply(int32_t command, zqSocket* client, DbgWriter& b, DbgReader& r) {
    ReplyHeader(b, uint32_t(command));
    if (command == 19) {
        const int32_t count = r.S32();
        if (!r.Ok() || count < 0) return;
        b.U32(uint32_t(count));
        for (int32_t i = 0; i < count; ++i) {
            const int32_t sub = r.S32();
            if (!r.Ok()) return;
            // The command number precedes each payload, since payloads carry no length of their
            // own.
            b.U32(uint32_t(sub));
            // A nested batch or a game-data request inside a batch gets its number echoed and no
            // payload.
            if (sub == 19 || sub == 2) continue;
            // The commands of a batch share one reader. Once one of them runs short, the position
            // of the next is unknown, so the whole reply is dropped.
            if (!ReadCommand(sub, b, r)) return;
        }
    } else if (!ReadCommand(command, b, r)) {
        return;
    }
    SendReply(client, b);
}

void SetBreakpoints(DbgReader& r) {
    // Set before the list is read, so an empty list also counts as received.
    g_DebugLink.breakpointsReceived = true;
    const uint32_t n = r.U32();
    for (uint32_t i = 0; i < n && r.Ok(); ++i) {
        const uint64_t address = r.U64();
        const uint32_t set = r.U32();
        const uint8_t* condition = nullptr;
        uint32_t conditionSize = 0;
        if (MessageForm()) {
            conditionSize = r.U32();
            // This points into the packet and is valid only while the packet is handled, hence the
            // copy into the breakpoint below.
            condition = r.Bytes(conditionSize);
        }
        // Entries already handled stay in force when the list ends early.
        if (!r.Ok()) return;
        if (!set) {
            Debug_RemoveBreakpoint(address);
            continue;
        }
        // Looked up before adding, because a result of -1 counts as a refusal only for an address
        // that had no breakpoint yet.
        const bool existed = Debug_FindBreakpoint(address) != nullptr;
        if (Debug_AddBreakpoint(address, 0, 0) == -1 && !existed) {
            g_pConsole->Output("Breakpoint at 0x%llx refused: not an instruction of a loaded code block\n",
                               static_cast<unsigned long long>(address));
            continue;
        }
        // Only a new breakpoint takes the condition sent with it. An existing one keeps what it
        // has until it is removed and set again.
        if (!existed && conditionSize > 0)
            if (DebugBreakpoint* bp = Debug_FindBreakpoint(address)) bp->condition.assign(condition, condition + conditionSize);
    }
}

}  // namespace

// ---------------------------------------------------------------------------

bool g_DebugRunPeerCode = true;

// From here on, commands 8 and 12 find no address until new replies have reported some.
void Debug_ForgetReported() { s_reported.clear(); }

// Runs the code in the frame the game stands in, using its self, other and locals, and then puts
// back the link and VM state it changed. The result must already be initialised by the caller.
void Debug_RunCode(CCode* code, RValue* result) {
    DebugLinkState& L = g_DebugLink;
    const int32_t savedStep = L.stepKind;
    const int32_t savedMode = g_DebugStepState.mode;
    // Stepping is switched off in both places that hold it; otherwise the game's pending step
    // could stop inside the watch.
    L.stepKind = -1;
    g_DebugStepState.mode = -1;
    const bool suppressed = g_ErrorsSuppressed;
    g_ErrorsSuppressed = true;
    // Cleared first, so that the test after the run sees only errors raised by this code.
    g_ErrorOccurred = false;
    VMExec* ctx = g_pCurrentExec;
    CInstance* self = ctx ? ctx->self : nullptr;
    CInstance* other = ctx ? ctx->other : nullptr;
    ZQObjectBase* locals = ctx ? ctx->locals : nullptr;
    static ZQObjectBase* s_placeholder = nullptr;
    if (!self) {
        // Built once, on the first run without a self. The root provider is registered with it and
        // keeps the collector from freeing it, as the static pointer alone would not.
        if (!s_placeholder) {
            // A struct that lives as long as the process stands in for self.
            RValue v;
            RValue_InitStruct(&v);
            s_placeholder = v.pObj;
            GC_AddRootProvider([](GCRootSink sink) {
                if (s_placeholder) sink(s_placeholder);
            });
        }
        self = other = reinterpret_cast<CInstance*>(s_placeholder);
    }
    bool ok = false;
    try {
        ok = VM_Execute(code, self, other, result, locals, 0, nullptr);
    } catch (ZQKNLException&) {
        ok = false;
    }
    // An exception can leave the VM pointing at the watch's own frame, so the game's frame is put
    // back explicitly.
    g_pCurrentExec = ctx;
    // The run can report success and still have raised an error, as errors are suppressed. Both
    // signs are checked, and the flag is cleared below so that the game is not blamed for it.
    if (!ok || g_ErrorOccurred) SetUnableToEvaluate(result);
    g_ErrorOccurred = false;
    g_ErrorsSuppressed = suppressed;
    L.stepKind = savedStep;
    g_DebugStepState.mode = savedMode;
}

bool Debug_ConditionPasses(const std::vector<uint8_t>& condition) {
    // The condition has the form of a watch without its id; the function
    // index of a site sits one word further on.
    DbgReader r(condition.data(), condition.size());
    // The 4 is the bias for function sites: a site at offset 8 is patched at byte 12.
    CompiledCode c = ReadCompiled(r, 4);
    if (!c.ok) return true;  // an unusable condition pauses, as an error would
    RValue result;
    RunCompiled(c, &result);
    bool pause;
    if (result.Kind() == VALUE_STRING) {
        pause = true;  // "Unable to evaluate": the condition raised an error
    } else {
        double d;
        std::memcpy(&d, &result.v64, 8);
        // The threshold lies at one half: 0.5 does not pause, 1 does.
        pause = d > 0.5;
    }
    RValue_Release(&result);
    return pause;
}

// Handles one request. Commands 3, 4, 6, 9, 14 and 20 act without a reply, and a packet with a
// malformed header is ignored.
void ProcessDebugPacket(zqSocket* client, DbgWriter& reply, const uint8_t* data, size_t length) {
    if (length < kRequestHeader) return;
    DbgReader header(data, length);
    const uint32_t magic = header.U32(), tag = header.U32(), total = header.U32();
    const auto command = int32_t(header.U32());
    // The total must cover the header, or the subtraction below would wrap, and must not exceed
    // what was received. With total 16 the command has no fields; bytes beyond total are ignored.
    if (magic != kMagic || tag != kFormTag || total < kRequestHeader || total > length) return;
    DbgReader r(data + kRequestHeader, total - kRequestHeader);
    // Set only while a packet is handled and cleared at the end, so values written elsewhere are
    // not recorded. A return added between the two would leave it set.
    g_DebugValueSink = NoteValue;
    switch (command) {
    case 2: Debug_SendGameData(client, reply); break;
    case 3: Debug_SetPaused(true); break;
    case 4: Debug_SetPaused(false); break;
    case 6: {
        const uint32_t kind = r.U32();
        // Only kinds 0 to 2 reach the stepper; others are ignored and the game stays as it is.
        if (r.Ok() && kind <= 2) Debug_Step(int32_t(kind));
        break;
    }
    case 9: SetBreakpoints(r); break;
    case 14:
        // Both copies of the flag are set and the breakpoint code is restored before the restart
        // is requested. The pause is lifted last, because a held main thread could not carry the
        // restart out.
        g_DebugLink.breakpointsSuspended = true;
        g_DebugStepState.breakpointsSuspended = true;
        Debug_RestoreBreakpointCode();
        Command_RestartGame();
        if (g_DebugLink.paused) Debug_SetPaused(false);
        break;
    case 20:
        // Only a request: the flag is raised here and nothing is shut down while the packet is
        // being handled.
        g_DebugLink.quitRequested = true;
        g_pConsole->Output("Got Debugger quit command\n");
        break;
    case 21: Debug_SendZQDebug(client, reply); break;
    case 1: case 7: case 8: case 10: case 11: case 12: case 13: case 15: case 16: case 17: case 18: case 19:
        SendCommandReply(command, client, reply, r);
        break;
    default: g_pConsole->Output("ProcessDebugPacket called with unknown command %d\n", command); break;
    }
    g_DebugValueSink = nullptr;
}

// ---------------------------------------------------------------------------
// Game data.

namespace {

// Packs four characters with the first in the top byte: CODE gives 0x434F4445. The array type
// accepts four-letter literals only, and the uint8_t casts prevent sign extension.
constexpr uint32_t Tag(const char (&t)[5]) {
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
           uint32_t(uint8_t(t[3]));
}

// A reference has two lengths: index and address, 12 bytes, or a single all-ones word when there
// is no bytecode. The reader has to test the first word before going on.
void CodeRef(DbgWriter& b, const CCode* code) {
    if (!code || !code->m_pVM) {
        b.U32(0xFFFFFFFFu);
        return;
    }
    b.U32(uint32_t(code->m_index));
    b.U64(Debug_CodeAddress(code));
}

void WriteCodeBuffers(DbgWriter& b) {
    const size_t at = b.Mark();
    uint32_t n = 0;
    std::vector<const CCode*> codes;
    for (const CCode* c = g_pFirstCode; c; c = c->m_pNext) codes.push_back(c);
    // The linked list is not relied on to be in index order, so the blocks are sorted before
    // writing.
    std::sort(codes.begin(), codes.end(), [](const CCode* a, const CCode* c) { return a->m_index < c->m_index; });
    for (const CCode* c : codes) {
        b.U32(uint32_t(c->m_index));
        b.String(c->m_pName);
        ++n;
    }
    b.Patch(at, n);
    g_pConsole->Output("%d code buffers added (%d)\n", int32_t(n), int32_t(b.Size()));
}

void WriteObjects(DbgWriter& b) {
    const size_t at = b.Mark();
    uint32_t n = 0;
    std::vector<int32_t> indices;
    Object_GetIndices(&indices);
    for (int32_t i : indices) {
        CObject* o = Object_Get(i);
        if (!o) continue;
        b.U32(uint32_t(o->m_index));
        b.U32(o->m_flags);
        b.U32(uint32_t(o->m_spriteIndex));
        b.U32(uint32_t(o->m_maskIndex));
        b.U32(uint32_t(o->m_depth));
        b.U32(o->m_pParent ? uint32_t(o->m_pParent->m_index) : 0xFFFFFFFFu);
        b.String(o->m_pName);
        // The events are grouped by type, each group with its own count, so the map is walked once
        // for each of the 15 types.
        for (int32_t type = 0; type < 15; ++type) {
            const size_t countAt = b.Mark();
            uint32_t events = 0;
            o->m_events.ForEach([&](auto& e) {
                // The upper half of the key is the event type and the lower half its number:
                // 0x0000000300000001 is type 3, number 1. Events without code are neither written
                // nor counted.
                if (int32_t(e.key >> 32) != type || !e.value || !e.value->m_code) return;
                const CCode* code = e.value->m_code;
                b.U32(uint32_t(e.key));
                b.U32(uint32_t(code->m_index));
                b.U64(Debug_CodeAddress(code));
                b.String(code->m_pName);
                ++events;
            });
            b.Patch(countAt, events);
        }
        ++n;
    }
    b.Patch(at, n);
}

// Every index gets an entry, even one without a script or bytecode, so the position in the list
// remains the script's index.
void WriteScripts(DbgWriter& b) {
    const size_t at = b.Mark();
    uint32_t n = 0;
    for (int32_t i = 0; i < Script_Count(); ++i) {
        CScript* s = Script_Get(i);
        const CCode* code = s ? s->GetCode() : nullptr;
        if (code && code->m_pVM) {
            b.U32(uint32_t(code->m_index) & 0x7FFFFFFFu);
            b.U64(Debug_CodeAddress(code));
            // The second address is where the script itself starts, m_startOffset bytes into its
            // code block.
            b.U64(Debug_CodeAddress(code) + uint64_t(code->m_startOffset));
        } else {
            b.U32(0xFFFFFFFFu);
        }
        b.String(s ? s->m_pName : nullptr);
        ++n;
    }
    b.Patch(at, n);
}

void WriteFunctions(DbgWriter& b) {
    b.U32(uint32_t(g_BuiltinTable.count));
    for (int32_t i = 0; i < g_BuiltinTable.count; ++i) b.String(g_BuiltinTable.entries[i].name);
    const size_t at = b.Mark();
    uint32_t n = 0;
    const int32_t names = VariableNames_Count();
    for (int32_t i = 0; i < names; ++i) {
        // The game's variable ids start at 100000. Ids without a name are skipped, which is why
        // the count is patched in afterwards.
        const char* name = Variable_GetName(0, 100000 + i);
        if (!name) continue;
        b.S32(100000 + i);
        b.String(name);
        ++n;
    }
    b.Patch(at, n);
    // Every id below this was covered by the walk above, so Debug_WriteInstance may send it
    // without a name. With 250 names the limit is 100250.
    g_DebugInstanceVarLimit = 100000 + names;
}

void WriteRooms(DbgWriter& b) {
    const int32_t count = Room_Count();
    b.U32(uint32_t(count));
    // Instance names come from the side file's table, one running index
    // over every instance entry written, across rooms.
    const std::vector<const char*>& names = g_GameForm.instanceNames;
    size_t written = 0;
    for (int32_t i = 0; i < count; ++i) {
        b.String(Room_GetName(i));
        CRoom* room = Room_Get(i);
        CodeRef(b, room ? room->creationCode : nullptr);
        const size_t at = b.Mark();
        uint32_t n = 0;
        const RoomRecordList* list = room ? room->instanceList : nullptr;
        for (int64_t k = 0; list && k < list->count; ++k) {
            // The id is at byte 12 of the raw record and the creation code's index at byte 16.
            // They are copied out because the record need not be aligned.
            const uint8_t* rec = list->items[k];
            if (!rec) continue;
            int32_t id = 0, code = -1;
            std::memcpy(&id, rec + 12, 4);
            std::memcpy(&code, rec + 16, 4);
            const CCode* c = id >= 0 ? CodeList_Get(code) : nullptr;
            // Only instances with creation code are listed. A skipped one does not advance
            // written, so it uses up no entry of the name table.
            if (!c || c->m_index < 0 || !c->m_pVM) continue;
            CodeRef(b, c);
            const char* name = written < names.size() ? names[written] : nullptr;
            // A name table that is missing or too short gives this placeholder, and the entry
            // keeps its layout.
            b.String(name ? name : "<null>");
            b.U32(uint32_t(id));
            ++written;
            ++n;
        }
        b.Patch(at, n);
    }
}

void WriteTimelines(DbgWriter& b) {
    const int32_t count = TimeLine_Count();
    b.U32(uint32_t(count));
    for (int32_t i = 0; i < count; ++i) {
        b.String(TimeLine_GetName(i));
        CTimeLine* t = TimeLine_Get(i);
        // A missing timeline is listed with its name and no moments, so later ones keep their
        // index.
        const int32_t moments = t ? t->GetMomentCount() : 0;
        b.U32(uint32_t(moments));
        for (int32_t m = 0; m < moments; ++m) {
            b.U32(uint32_t(t->GetMomentTime(m)));
            CEvent* e = t->GetEvent(m);
            CodeRef(b, e ? e->m_code : nullptr);
        }
    }
}

}  // namespace

// Sends the static tables in a fixed order of tagged sections. Writing FUNC also sets the variable
// limit that later instance records depend on, so a debugger needs this reply to make sense of
// their ids.
void Debug_SendGameData(zqSocket* client, DbgWriter& b) {
    ReplyHeader(b, 2);
    b.U32(Tag("VER_"));
    b.U32(17);
    b.U32(6);
    b.U32(Tag("CODE"));
    WriteCodeBuffers(b);
    b.U32(Tag("OBJ_"));
    WriteObjects(b);
    b.U32(Tag("SCRT"));
    WriteScripts(b);
    b.U32(Tag("FUNC"));
    WriteFunctions(b);
    b.U32(Tag("CCOD"));
    WriteRooms(b);
    b.U32(Tag("TMLN"));
    WriteTimelines(b);
    SendReply(client, b);
}

// This reply has no command word: the side file follows the magic and length directly, so
// ReplyHeader cannot be used. Without a side file a single zero word is sent, 12 bytes in all.
void Debug_SendZQDebug(zqSocket* client, DbgWriter& b) {
    b.Clear();
    b.U32(kMagic);
    b.U32(0);
    if (g_GameForm.debugImage && g_GameForm.debugSize)
        b.Raw(g_GameForm.debugImage, g_GameForm.debugSize);
    else
        b.U32(0);
    b.Patch(4, uint32_t(b.Size()));
    g_pConsole->Output("Debug_SendZQDebug: packet size %d\n", int32_t(b.Size()));
    Debug_SendBytes(client, b.Data(), b.Size());
}
