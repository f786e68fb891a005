// The VM's side of the remote debugger: the breakpoint table and the break
// words it plants in the bytecode, the packet byte writer and reader, and the
// serialisers of script values, objects, globals and the running call stack
// that the debugger link's command handlers write into their replies.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/RValue.h"

struct VMExec;
struct CCode;
class ZQObjectBase;
class CInstance;

// A reply being built: little-endian, unaligned elements appended at the
// cursor; counts are written as placeholders and patched afterwards.
class DbgWriter {
public:
    void Clear() { m_bytes.clear(); }
    size_t Size() const { return m_bytes.size(); }
    const uint8_t* Data() const { return m_bytes.data(); }
    std::vector<uint8_t>& Bytes() { return m_bytes; }
    void U8(uint8_t v) { m_bytes.push_back(v); }
    void U16(uint16_t v) { Raw(&v, 2); }
    void U32(uint32_t v) { Raw(&v, 4); }
    void S32(int32_t v) { Raw(&v, 4); }
    void F32(float v) { Raw(&v, 4); }
    void F64(double v) { Raw(&v, 8); }
    void U64(uint64_t v) { Raw(&v, 8); }
    void Raw(const void* p, size_t n) {
        const size_t at = m_bytes.size();
        m_bytes.resize(at + n);
        if (n) std::memcpy(m_bytes.data() + at, p, n);
    }
    // A debugger string: u32 length + 1, the text and its NUL ("<null>" for none).
    void String(const char* text);
    void StringN(const char* text, size_t length);
    // Placeholder u32 0; Patch writes the value there later.
    size_t Mark() {
        U32(0);
        return m_bytes.size() - 4;
    }
    void Patch(size_t at, uint32_t v) { std::memcpy(m_bytes.data() + at, &v, 4); }

private:
    std::vector<uint8_t> m_bytes;
};

// A request being read: every read stays within the bytes; a read past the
// end fails and leaves the reader failed, so a truncated request is noticed.
class DbgReader {
public:
    DbgReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Ok() const { return m_ok; }
    size_t Pos() const { return m_pos; }
    size_t Remaining() const { return m_ok ? m_size - m_pos : 0; }
    uint32_t U32() { uint32_t v = 0; Take(&v, 4); return v; }
    int32_t S32() { int32_t v = 0; Take(&v, 4); return v; }
    uint64_t U64() { uint64_t v = 0; Take(&v, 8); return v; }
    double F64() { double v = 0; Take(&v, 8); return v; }
    // A debugger string as sent: u32 n, then n bytes (the NUL included);
    // the text ends at its first NUL.
    std::string String();
    // n raw bytes (null and failed when they are not all there).
    const uint8_t* Bytes(size_t n);

private:
    void Take(void* out, size_t n);
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_ok = true;
};

// ---------------------------------------------------------------------------
// Breakpoints.

constexpr int32_t kDebugBreakpointSlots = 256;
constexpr int32_t kDebugBreakpointUsable = 255;
constexpr uint32_t kDebugBreakWord = 0xFFFF0000u;
constexpr uint64_t kDebugFreeAddress = 0xFFFFFFFFull;

struct DebugBreakpoint {
    uint32_t savedWord;
    uint64_t address;
    uint32_t value32;
    uint64_t value64;
    std::vector<uint8_t> condition;  // compiled condition; empty: always pause
};

void Debug_ResetBreakpoints();
void Debug_ClearBreakpoints();
// The saved word, or -1 when the table is full or the address is refused
// (not the start of an instruction inside a loaded code block).
int64_t Debug_AddBreakpoint(uint64_t address, uint32_t value32, uint64_t value64);
void Debug_RemoveBreakpoint(uint64_t address);
DebugBreakpoint* Debug_FindBreakpoint(uint64_t address);
int32_t Debug_BreakpointCount();  // entries in use
// True when the address is the start of an instruction of a loaded code block.
bool Debug_IsInstructionAddress(uint64_t address);
// Plants the break word at every breakpoint (not while suspended) / writes the
// saved words back.
void Debug_InstallBreakpointCode();
void Debug_RestoreBreakpointCode();
// The address of a code block's words (its identity in packets); 0 without code.
uint64_t Debug_CodeAddress(const CCode* code);

// What the VM's break word does once the link installs it: the hooks the
// link answers (null: nothing).
struct DebugBreakHooks {
    bool (*hasServer)();
    int (*pauseLoop)();                // 1 when a single step was asked
    void (*profilerPause)(bool on);
    bool (*conditionsAllowed)();       // message form: conditions count
    bool (*suspended)();               // break words stay out
    // Evaluates a compiled condition: true to pause.
    bool (*conditionPasses)(const std::vector<uint8_t>& condition);
};
extern DebugBreakHooks g_DebugBreakHooks;
// Installs the VM's break handling and the debugging loop's hooks.
void Debug_InstallVMHooks(bool (*isConnected)());

// ---------------------------------------------------------------------------
// Serialisers.

// Told of every struct and array value a serialiser writes (the link keeps
// the addresses its replies reported); null: nobody listens.
extern void (*g_DebugValueSink)(const RValue* value);

void Debug_WriteString(DbgWriter& b, const char* text);
void Debug_WriteValue(const RValue* value, DbgWriter& b);
void Debug_WriteInstanceRef(DbgWriter& b, ZQObjectBase* object);
void Debug_WriteObjectProperties(DbgWriter& b, ZQObjectBase* object, bool wanted);
void Debug_WriteStructProperties(DbgWriter& b, ZQObjectBase* object, bool wanted);
void Debug_WriteGlobals(DbgWriter& b, bool wanted);
void Debug_WriteCallStack(DbgWriter& b, VMExec* ctx, bool wanted);
// u32 size and u32 the window's count (0 for a window starting past the
// end); answers that count.
int32_t Debug_WriteDSWindowHeader(DbgWriter& b, int32_t size, int32_t start);
// The window's count of a structure of that size: the whole structure up to
// 50 for a negative start, else at most 50 from start (0 past the end).
int32_t Debug_DSWindowCount(int32_t size, int32_t start);

// The limit below which instance variables go by id (set by the game-data
// packet); 0 before the first one.
extern int32_t g_DebugInstanceVarLimit;

// The running context and its depth as the stepping check counts it.
int32_t Debug_CallDepth(const VMExec* ctx);
int32_t Debug_LineOf(const VMExec* ctx);
