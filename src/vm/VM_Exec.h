// The interpreter: VM_Execute, execution contexts, frames, the VM stack and
// the two loops, calls and returns.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/ScriptArray.h"
#include "vm/VMBuffer.h"

struct RValue;
struct CCode;
struct CScript;
class CInstance;
class ZQObjectBase;
class CScriptRef;

constexpr uint32_t kVMFrameTag = 0xaabbccdd;
constexpr int32_t kVMStackSize = 16384;  // first usable size of a stack block
constexpr int32_t kVMStackMargin = 1024; // growth when the pointer comes this close to the start

// A try record, made by "@@try_hook@@" and kept on the frame that made it.
struct VMTryRecord {
    VMTryRecord* next;
    CInstance* self;
    CInstance* other;
    int32_t stackPos;   // distance from the top of the stack block
    int32_t catchPos;   // byte offset in the code, -1 none
    int32_t finallyPos; // -1 none
    int32_t argc;
    int32_t args;       // distance from the top of the stack block
    int32_t rootDepth;  // temporary-root depth minus one
};

// The frame of one call on the VM stack, placed directly below the call's
// arguments. Its pointers into the stack block are moved with the block
// when the stack grows (which keeps the top-aligned content).
//
// A script call saves the caller's state that the callee replaces as one
// block (callerSelf .. callerIndex, the layout of VMExec's call block from
// self to index), so the call and its return copy it in a few wide moves.
struct VMFrame {
    CInstance* callerSelf;
    CInstance* callerOther;
    CCode* callerCode;
    VMBuffer* callerBuffer;       // null: bottom frame of its context
    ZQObjectBase* callerLocals;
    int32_t callerArgc;
    int32_t callerSlotBase;       // where the caller's local slots start (VMExec::slotStore)
    uint8_t callerLocalsMode[4];  // the caller's localsSupplied, lazyLocals, cellLocals
    int32_t callerIndex;          // handler index of the caller's next instruction
    uint32_t tag;
    // Nonzero: the return takes the general road (the arguments were moved
    // to align them, a constructor's static link is to be put back, or the
    // frame has held a try record).
    int32_t slow;
    VMTryRecord* tryRecords;
    ZQObjectBase* savedStaticLink;
    // The caller's arguments and frame (null: none), as VMExec's args and
    // frame side by side; moved with the block when the stack grows.
    RValue* callerArgs;
    VMFrame* callerFrame;
    int32_t argShift;             // bytes the arguments were moved down to align them
    int32_t callerPc;             // bottom frame only: see CallerPc()
    int64_t unused;               // (the size a multiple of 16)

    // Byte offset of the caller's next instruction (worked out from its
    // buffer and record index, so a call need not store it).
    int32_t CallerPc() const;
    // The caller's name, line information and source text (its code's; null
    // in a bottom frame).
    const char* CallerName() const;
    VMBuffer* CallerLineInfo() const;
    const char* CallerSource() const;
};
static_assert(sizeof(VMFrame) % 16 == 0, "frames keep the stack 16-byte aligned");
constexpr size_t kVMCallBlockSize = 56;  // callerSelf .. callerIndex

constexpr int32_t kVMInlineSlots = 32;  // local slots a context holds without the heap

struct VMExec {
    VMExec* next;
    VMExec* prev;
    uint8_t* stack;           // block start
    uint8_t* stackLow;        // stack + margin: growth threshold
    uint8_t* top;             // stack + stackSize: what frame distances count from
    int32_t stackSize;        // usable bytes from the block start
    int32_t depth;            // script frames above the bottom frame
    // The call block: what a script call saves in its frame and its return
    // puts back, in VMFrame's order (callerSelf .. callerIndex).
    CInstance* self;
    CInstance* other;
    CCode* code;
    // The current code's buffer: its words, size and decoded arrays are read
    // through it (a call switches one pointer, not a copy of each array).
    VMBuffer* buffer;
    ZQObjectBase* locals;
    int32_t argc;
    int32_t slotBase;
    bool localsSupplied;
    bool lazyLocals;          // the locals object is made on the first local written
    bool cellLocals;          // the call's locals live in its cells (see below), not in an object
    bool spareMode;
    int32_t index;            // index of the next handler
    // (end of the call block)
    int32_t current;          // byte offset of the instruction being executed
    int32_t reserved;
    RValue* args;
    VMFrame* frame;
    bool ownBlockFromPool;
    bool finished;            // set when the code was ended (errors suppressed)
    int32_t slotCount;
    ZQObjectBase* lazyScope;  // prototype of a locals object made on demand by the bottom call
    uint8_t* builtinArgsEnd;  // end of the running builtin's arguments (try records)
    // Local slots: every call of this context has one cell pointer per local
    // its code names (the decoder numbers them, see VMDecoded). A call that
    // was given a locals object, or that runs while the debugger can look at
    // its locals, keeps them in that object (the cells are its member cells,
    // which never move while it lives): its slots are null until the local
    // is first reached. Any other call keeps their values in the context's
    // cell store, one cell per slot beside it (cellStore[i] for slotStore[i],
    // its slots pointing at them from the call's start (see PrimeCells) and
    // a local not yet set being an unset cell: nothing is allocated for
    // them, the first write is a plain store, and they are released when the
    // call returns. Which local a cell holds is its slot's id in the
    // decoding the call runs; cellIds[i] keeps it only once that decoding is
    // dropped under a running call (VM_KeepCellIds), for FitSlots. The collector marks the cells of every
    // running context. The calls' slot arrays are stacked in slotStore, the
    // current call's last.
    RValue** slots;           // the current call's slots (slotStore + slotBase)
    RValue** slotStore;       // slotInline or a heap block
    RValue* cellStore;        // cellInline or a heap block, slotCap cells
    int32_t* cellIds;         // cellIdInline or a heap block
    int32_t slotCap;
    int32_t spare;
    // The bottom frame of a held event run's instance whose code may go on
    // quietly to the next instance (see VMEventEntry::Quiet), null
    // otherwise: the interpreter loop clears it when a handler runs or the
    // stack grows, so an end record that finds sp here needs no more
    // questions.
    uint8_t* quietBottom;
    RValue* slotInline[kVMInlineSlots];
    alignas(16) uint8_t cellInline[16 * kVMInlineSlots];  // left uninitialised: a cell is set when reached
    int32_t cellIdInline[kVMInlineSlots];

    // The current code's words, byte length and instruction count.
    const uint32_t* Words() const { return buffer->m_pWords; }
    int32_t Size() const { return buffer->m_size; }
    int32_t NumInsns() const { return buffer->m_numInsns; }
    // Its name, line information and source text.
    const char* Name() const;
    VMBuffer* LineInfo() const;
    const char* Source() const;
    // Byte offset of the next instruction.
    int32_t PC() const { return index < buffer->m_numInsns ? buffer->m_pOffsets[index] : buffer->m_size; }
    // Byte offset of the instruction being executed (the last one started).
    int32_t Current() const {
        return (buffer && index > 0 && index <= buffer->m_numInsns) ? buffer->m_pOffsets[index - 1] : current;
    }
    // The index for a byte offset; a target that is not an instruction
    // start is an engine error.
    void Jump(int32_t target) {
        const int32_t* map = buffer->m_pMap;
        if (__builtin_expect((uint32_t)target > (uint32_t)buffer->m_size || (target & 3) || map[target >> 2] < 0, 0)) {
            JumpFail(target);
            return;
        }
        index = map[target >> 2];
    }
    void JumpFail(int32_t target);
    void SetLocals(ZQObjectBase* l) { locals = l; }
    // Starts the n slots of a call at base (all empty; a call without
    // locals leaves the slot pointer as it is, since nothing reads it).
    // FitSlots lays out the current call's slots again for its buffer (its
    // code was decoded again while it waited for a callee).
    void EnterSlots(int32_t base, int32_t n) {
        slotBase = base;
        slotCount = 0;
        if (n == 0) return;
        if (__builtin_expect(base + n > slotCap, 0) && !GrowSlots(base, base + n)) return;
        slotCount = n;
        slots = slotStore + base;
        // Most codes name a few locals: plain stores beat a call of memset.
        if (n <= 4) {
            slots[0] = nullptr;
            if (n > 1) slots[1] = nullptr;
            if (n > 2) slots[2] = nullptr;
            if (n > 3) slots[3] = nullptr;
        } else {
            std::memset(static_cast<void*>(slots), 0, sizeof(RValue*) * (size_t)n);
        }
    }
    // Points the current call's slots at their own cells, each unset; the
    // call keeps its locals in cells.
    void PrimeCells() {
        RValue* cells = cellStore + slotBase;
        for (int32_t s = 0; s < slotCount; s++) PrimeCell(slots, cells, s);
    }
    // One of them, given the call's slots and cells (the run loop's call
    // primes a few without the loop, its pointers in registers).
    __attribute__((always_inline)) static void PrimeCell(RValue** callSlots, RValue* cells, int32_t s) {
        RValue* c = reinterpret_cast<RValue*>(reinterpret_cast<uint8_t*>(cells) + 16 * (size_t)s);
        callSlots[s] = c;
        const uint32_t unset = 0x00ffffffu;  // VALUE_UNSET (checked in VM_Frames.cpp)
        std::memcpy(reinterpret_cast<uint8_t*>(c) + 12, &unset, 4);
    }
    void FitSlots();
    // Makes the store hold `need` slots, keeping the first `keep`; false
    // (the code ended with an error) when memory runs out.
    bool GrowSlots(int32_t keep, int32_t need);
    // Whether slot i of the store holds a local in its own cell.
    bool OwnCell(int32_t i) const;
    // Releases the values the current call holds in its cells.
    void ReleaseCells();
    uint8_t* Top() const { return top; }

    void Run(RValue* result);
    void RunDebug(RValue* result);
};
static_assert(offsetof(VMExec, index) + 4 - offsetof(VMExec, self) == kVMCallBlockSize &&
                  offsetof(VMFrame, callerIndex) + 4 - offsetof(VMFrame, callerSelf) == kVMCallBlockSize &&
                  offsetof(VMExec, slotBase) - offsetof(VMExec, self) == offsetof(VMFrame, callerSlotBase) &&
                  offsetof(VMExec, localsSupplied) - offsetof(VMExec, self) == offsetof(VMFrame, callerLocalsMode) &&
                  offsetof(VMExec, locals) - offsetof(VMExec, self) == offsetof(VMFrame, callerLocals),
              "a frame saves the call block as it lies in the context");

// The resume request posted by the throw routine and consumed by the loops.
struct VMResumeRequest {
    bool pending;
    VMExec* target;
    int32_t stackPos;   // distance from the top of the target's block (-1 none)
    uint8_t value[16];  // the value pushed at the resume position
    int32_t argsDist;   // argument array, distance from the top
    int32_t argc;
    int32_t rootDepth;
};
extern VMResumeRequest g_VMResume;

// Globals of the running VM.
// The arguments of a call made from outside the running code (a script
// performed by a builtin, the bottom call of a context). Calls and returns
// inside the VM do not write them: readers ask VM_CurrentArgs and
// VM_CurrentArgCount, which read the running context's own call.
extern int32_t g_ArgCount;
extern RValue* g_Args;
extern bool g_ArgsPinned;        // set: g_Args/g_ArgCount stand even while a context runs
extern VMExec* g_pCurrentExec;
extern int32_t g_VMMaxLocals;    // slot count of the locals objects made here
// The arguments that `argument`, `argument_count` and `argumentN` see: the
// running context's current call's, unless a caller outside the VM set its
// own for the code it is about to run.
inline int32_t VM_CurrentArgCount() {
    const VMExec* e = g_pCurrentExec;
    return (e && !g_ArgsPinned) ? e->argc : g_ArgCount;
}
inline RValue* VM_CurrentArgs() {
    const VMExec* e = g_pCurrentExec;
    return (e && !g_ArgsPinned) ? e->args : g_Args;
}
extern bool g_VMEnabled;         // "-oldexec" clears it
extern bool g_VMTrace;           // "-trace": set through VM_SetTrace
// Nonzero while script calls are traced or profiled (VM_SetTrace and
// VM_SetProfiling keep it): the run loop's quick call tests this one byte.
extern uint8_t g_VMCallWatch;
void VM_SetTrace(bool on);
extern bool g_VMDebugLoop;       // run the debugging loop (remote debugger enabled)
extern int64_t g_VMInsnCount;   // instructions run by the debugging loop

// Entry points.
void VM_Init();
void VM_Shutdown();
// Runs code for self and other. result may be null; locals null makes a new
// locals object. On return args hold the final values of the argument slots.
bool VM_Execute(CCode* code, CInstance* self, CInstance* other, RValue* result, ZQObjectBase* locals,
                int32_t argc, RValue* args);
// The same for a call from native code: each of the argc values is copied
// (with its references) straight into an argument slot, which the run then
// owns and releases. The locals object is made on the first local written,
// with scope as its prototype.
bool VM_ExecuteCall(CCode* code, CInstance* self, CInstance* other, RValue* result, ZQObjectBase* scope,
                    int32_t argc, RValue* const* args);
uint8_t* VM_GrowStack(uint8_t* sp, VMExec* ctx, int32_t need = 0);
uint8_t* VM_PopFrame(VMExec* ctx);
uint8_t* VM_CallScript(CScript* script, int32_t argc, uint8_t* sp, VMExec* ctx, ZQObjectBase* locals);
uint8_t* VM_CallCode(CCode* code, int32_t argc, uint8_t* sp, VMExec* ctx, ZQObjectBase* locals);

// Calls from native code.
void VM_CallMethod(CInstance* self, CInstance* other, RValue* result, int32_t argc, const RValue* callable,
                   RValue** args);
bool VM_IsCallable(const RValue* value);

// A callable resolved once for the many calls one builtin makes of it (the
// callbacks of array_map, array_filter, sorts ...). Each call behaves as
// VM_CallMethod with the same arguments; a method or script that runs code
// goes straight into the VM without the callable being examined again, and
// anything else (builtins, bad callables and their errors) takes
// VM_CallMethod itself. The callable must outlive the object.
//
// The direct forms run in a context of the object's own, set up on the
// first call and kept (its stack block and slot store) for the next ones:
// each call only places its arguments and the bottom frame, and undoes them
// when it ends, however it ends. A call made while that context is still
// running (the callback reaching the same object again) gets a context of
// its own as any native call does.
class VMCallback {
public:
    VMCallback(CInstance* self, CInstance* other, const RValue* callable);
    ~VMCallback();
    VMCallback(const VMCallback&) = delete;
    VMCallback& operator=(const VMCallback&) = delete;
    void Call(RValue* result, int32_t argc, RValue** args);

private:
    // Gives m_ctx a block for n argument slots and a fresh slot store.
    bool Prepare(int32_t n);
    void Run(CCode* code, CInstance* self, ZQObjectBase* scope, RValue* result, int32_t argc, RValue** args);

    CInstance* m_self;
    CInstance* m_other;
    const RValue* m_callable;
    CScriptRef* m_method = nullptr;  // a method value, read on each call
    CCode* m_scriptCode = nullptr;   // the code of a script index
    bool m_ready = false;            // m_ctx holds a block and a slot store
    bool m_busy = false;             // a call is running in m_ctx
    VMExec m_ctx;
};
void VM_CallBuiltin(CInstance* self, CInstance* other, RValue* result, int32_t argc, int32_t index, RValue** args);

// Event code run for one instance after another (the instances answering
// one event in a stage of the step): each entry behaves as
// Code_RunDiscard(self, other, code), the current arguments passed on as
// it passes them. The context (stack block, slot store) is set up on the
// first entry and kept for the next ones, which only place the bottom frame
// and undo it, however the code ends. An entry made while the context is
// still running (an event performed from the event), and entries while a
// profiler, the tracer or the debugging loop watches, take the plain road.
// When no arguments are passed on, the context also stays linked as the
// running one between entries, with the argument globals as the code sees
// them, until Release (or an exception out of the code, or the entry's end)
// puts them back: anything else that may run code or look at the running
// context between two entries calls Release first.
class VMEventEntry {
public:
    VMEventEntry() = default;
    ~VMEventEntry();
    VMEventEntry(const VMEventEntry&) = delete;
    VMEventEntry& operator=(const VMEventEntry&) = delete;
    void Run(CCode* code, CInstance* self, CInstance* other);
    // Unlinks a context kept linked between entries and puts the globals
    // back as they were before the first of them.
    void Release();

    // Where the instances after the running one come from: while a source is
    // set, a held entry's code that ends cleanly at its bottom (no try record
    // left, no exit, no unwinding, nobody watching) asks it for the next
    // instance and runs the same code on it within the same loop, with a
    // fresh bottom frame and call. A null answer ends the entry as usual and
    // leaves that instance to the caller's own road.
    // After code that ran only inline operations that stay in the loop
    // (VM_FastOpStaysInLoop) and no handler, nothing can have changed what
    // next checks of the game's state (the room, the list's removals), nor
    // whether an instance after the running one may run: only the
    // instances' own member and builtin fields. So such pulls come from a
    // batch the source fills ahead (fillQuiet: the count put in batch, 0
    // where next would answer null; it sets cursor to batch and end past
    // the last), and the entry only moves the cursor over what it takes.
    // The source folds the taken count into its own position before it
    // next reads that, and drops what was not taken.
    struct Source {
        static constexpr uint32_t kQuietBatch = 16;
        CInstance* (*next)(Source*) = nullptr;
        uint32_t (*fillQuiet)(Source*) = nullptr;
        CInstance** cursor = batch;
        CInstance** end = batch;
        CInstance* batch[kQuietBatch] = {};
        uint32_t Taken() const { return (uint32_t)(cursor - batch); }
    };
    void SetSource(Source* s) { m_source = s; }
    // The interpreter loop's question at the end of a context's bottom code
    // (sp where the code left it), asked only when the context ended its
    // bottom code without finishing: true when it is this entry's context
    // and it was set up for the next instance, sp at its bottom frame.
    bool RunNext(VMExec* running, uint8_t*& sp) {
        if (Quiet(running, sp)) return QuietNext();
        return RunNextChecked(running, sp);
    }
    // True when the code ran only operations that stay in the loop, and no
    // handler, since the checked road started this instance: the context,
    // the frame, the globals and the room are as that road left them, the
    // code ended where it started and at the bottom (it made no call). The
    // run loop asks this at the code's end record (only of its own context,
    // and then this entry is g_VMRunsOn: nothing else runs in between) and,
    // when so, goes on with QuietTake's instance at RunStart itself.
    bool Quiet(const VMExec* running, const uint8_t* sp) const {
        return running == &m_ctx && m_ctx.quietBottom == sp;
    }
    // After Quiet: the next instance of the run set up (only its own fields
    // are asked for, and only what names it is set); false, with nothing
    // changed, at the run's end. The caller goes on at RunStart.
    __attribute__((always_inline)) bool QuietTake() {
        Source& src = *m_source;
        CInstance** cur = src.cursor;
        if (__builtin_expect(cur == src.end, 0)) {
            if (!src.fillQuiet(&src)) return false;
            cur = src.batch;
        }
        CInstance* const inst = *cur;
        src.cursor = cur + 1;
        m_ctx.self = inst;
        m_ctx.other = inst;
        g_ArrayOwner = (int64_t)(intptr_t)inst;
        return true;
    }
    // QuietTake with the context's index at the code's start.
    bool QuietNext() {
        if (!QuietTake()) return false;
        m_ctx.index = m_runStart;
        return true;
    }
    int32_t RunStart() const { return m_runStart; }

private:
    // RunNext when the run is not quiet: asks the source and the game's state
    // again, sets the next instance up in full and notes whether its run can
    // go on quietly.
    __attribute__((noinline)) bool RunNextChecked(VMExec* running, uint8_t*& sp);
    // RunNext past its checks, for an end that leaves something to undo.
    __attribute__((noinline)) bool RunNextFull(uint8_t*& sp);

    bool m_ready = false;  // m_ctx holds a block and a slot store
    bool m_busy = false;   // an entry is running in m_ctx
    bool m_held = false;   // m_ctx stays linked between entries (see Release)
    // m_ctx.quietBottom is set while the running entry's instance was
    // started by RunNext's checked road for code whose every record stays in
    // the loop (and so names no locals), null otherwise (no stack holds
    // address 0): if the code then ends at this bottom with no handler run,
    // nothing RunNext checks can have changed and the next instance needs
    // only its own fields set.
    // While held: the code the last entry ran and its buffer. The checks
    // that depend on the code alone (its kind, its buffer, its start) passed
    // for them, so the next instance of the same code asks only whether the
    // decoding is still there.
    CCode* m_heldCode = nullptr;
    VMBuffer* m_heldBuffer = nullptr;
    // The start of the held code's decoding, as the running entry found it:
    // the same while that decoding is there (a decoding of the same words
    // numbers their instructions alike).
    int32_t m_runStart = 0;
    bool m_savedPinned = false;
    int32_t m_savedArgCount = 0;
    RValue* m_savedArgs = nullptr;
    int64_t m_savedOwner = 0;
    Source* m_source = nullptr;
    VMExec m_ctx;
};

// The event entry whose running context may go on to further instances
// (see VMEventEntry::Source), or null.
extern VMEventEntry* g_VMRunsOn;

// The handlers of the builtins that read and write a struct member by name
// (variable_struct_get(s, name) and variable_struct_set(s, name, v)),
// installed by the module that provides them: calls of them with a constant
// name and a struct in a local become fused runs that reach the member
// directly. Decoding after the call sees them.
void VM_SetStructNameBuiltins(void (*get)(RValue&, CInstance*, CInstance*, int32_t, RValue*),
                              void (*set)(RValue&, CInstance*, CInstance*, int32_t, RValue*));

// The locals object for a call: the game's maximum locals count, class
// "Locals", prototype given or none.
ZQObjectBase* VM_NewLocals(ZQObjectBase* prototype);
// The locals object of the context's current call, for what looks at a
// call's locals by name (the debugger, a run over the same object): a call
// that keeps its locals in cells has them moved into one now (its slots
// follow them), so later reads and writes through either side agree. Null
// while the call has no local set.
ZQObjectBase* VM_CallLocals(VMExec* ctx);
void VM_FreeLocals(ZQObjectBase* locals);
// Notes the local ids of the cells of every running call of buffer b (its
// decoding, numbering them, is about to go).
void VM_KeepCellIds(const VMBuffer* b);

// Stack blocks handed out and not yet returned (tests: every exit path returns its block).
int VM_StackBlocksInUse();
// Number of linked contexts (tests).
int VM_ContextDepth();

// ---------------------------------------------------------------------------
// What the VM needs of instances. The instance subsystem fills this in; with
// no provider only struct environments exist and object or instance targets
// find nothing.
struct VMInstanceServices {
    // Calls add(ctx, instance) for every instance the target designates, in
    // collection order: -3 all active instances, 100000+ one instance id, 0..99999
    // the instances of that object and its descendants. Skips destroyed,
    // deactivated and marked ones.
    void (*collect)(int32_t target, void (*add)(void* ctx, CInstance* inst), void* ctx);
    // The first active instance the value designates (object index, instance id), or null.
    CInstance* (*find)(int32_t target);
    // True for a game instance (object kind 1) as opposed to a plain struct.
    bool (*isInstance)(CInstance* inst);
    // Id of an instance (for messages).
    int32_t (*id)(CInstance* inst);
};
extern VMInstanceServices g_VMInstanceServices;

// The game's extension functions (the VM's ids 500001 and up). The extension
// module fills this in at its init; with none installed there are no
// extension functions and a call of one gives the real 0.
struct VMExtensionHooks {
    // Runs function id; false when nothing was called.
    bool (*call)(CInstance* self, CInstance* other, int32_t id, int32_t argc, RValue* args, RValue* result);
    int32_t (*maxId)();  // largest function id (0 when none)
};
extern VMExtensionHooks g_VMExtensionHooks;

// The global object (variables of scope -5).
extern ZQObjectBase* g_pGlobalObject;
ZQObjectBase* VM_GlobalObject();

inline ZQObjectBase* VM_AsObject(CInstance* i) { return reinterpret_cast<ZQObjectBase*>(i); }
inline CInstance* VM_AsInstance(ZQObjectBase* o) { return reinterpret_cast<CInstance*>(o); }
