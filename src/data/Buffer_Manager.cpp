// The buffer registry and the builtins of the "Buffers.." family.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
//
// Registry: slots live in segments of 32, 32, 64, 128, ... entries that are
// never moved or freed, so the slot count doubles as before while a lookup
// by index (main thread) stays valid when a worker adds a segment. Allocation
// and freeing take "Buffer_Alloc"; a slot being filled holds a placeholder
// that lookups answer as free.
#include "data/Buffer_Manager.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "data/Buffer_Async.h"
#include "core/IBuffer.h"
#include "graphics/Graphics_Surface.h"
#include "game/Kestrelon.h"
#include "game/Run_Functions.h"
#include "data/Extension_Main.h"

namespace {

constexpr int32_t kFirstSegment = 32;
constexpr int kSegments = 27;  // 32 << 26 slots would pass INT32_MAX
// Marks a slot that is taken but not filled yet, which null could not show. It is only compared,
// never followed.
IBuffer* const kPlaceholder = reinterpret_cast<IBuffer*>(uintptr_t(1));

// Segments are added in order and stay null until then. Since none is ever moved, a slot pointer
// from SlotAt stays good while the registry grows.
std::atomic<std::atomic<IBuffer*>*> s_segments[kSegments];
// Raised only after the new segment is stored, so an index below it always finds its segment.
std::atomic<int32_t> s_slotCount{0};

// The mutex is created on first use and never deleted.
Mutex* AllocLock()
{
    static Mutex* lock = new Mutex("Buffer_Alloc");
    return lock;
}

// Segment k >= 1 starts at 32 << (k - 1).
std::atomic<IBuffer*>* SlotAt(int32_t index)
{
    // Finds the slot for an index without taking the lock; null when the index is negative or past
    // the slots that exist.
    if (index < 0 || index >= s_slotCount.load(std::memory_order_acquire)) return nullptr;
    int k = 0;
    int32_t base = 0;
    if (index >= kFirstSegment) {
        // Index 100: 100 / 32 is 3, which has 30 leading zeros, so k is 2, the base 64 and the
        // position 36. Indexes below 32 must not come here, as __builtin_clz is undefined for 0.
        k = 32 - __builtin_clz(uint32_t(index) / kFirstSegment);
        base = kFirstSegment << (k - 1);
    }
    std::atomic<IBuffer*>* seg = s_segments[k].load(std::memory_order_acquire);
    return seg ? &seg[index - base] : nullptr;
}

// From segment 1 on, a segment is as large as all earlier ones together, which is what doubles the
// slot count.
int32_t SegmentSize(int k) { return k == 0 ? kFirstSegment : kFirstSegment << (k - 1); }

// Which slots are taken (a bit per slot), and which 64-slot words of that
// are wholly taken (a bit per word): the lowest free slot is found a word
// of 4096 slots at a time, so creating many buffers in one step (a burst of
// network events) costs no more per buffer than creating one. Both change
// only under "Buffer_Alloc".
std::vector<uint64_t> s_taken, s_fullWords;

// Sets the slot's bit, and the word's bit too once all 64 slots are taken. Index 130 is bit 2 of
// word 2. The caller holds the lock.
void MarkTaken(int32_t index)
{
    const size_t w = size_t(index) / 64;
    if (w >= s_taken.size()) s_taken.resize(w + 1, 0);
    s_taken[w] |= uint64_t(1) << (index % 64);
    if (s_taken[w] == ~uint64_t(0)) {
        if (w / 64 >= s_fullWords.size()) s_fullWords.resize(w / 64 + 1, 0);
        s_fullWords[w / 64] |= uint64_t(1) << (w % 64);
    }
}

// Clears both levels, because a word with a free slot must not stay marked as full or LowestFree
// would pass over it.
void MarkFree(int32_t index)
{
    const size_t w = size_t(index) / 64;
    if (w >= s_taken.size()) return;
    s_taken[w] &= ~(uint64_t(1) << (index % 64));
    if (w / 64 < s_fullWords.size()) s_fullWords[w / 64] &= ~(uint64_t(1) << (w % 64));
}

// The lowest slot not taken (it may lie past the slots that exist).
int32_t LowestFree()
{
    size_t f = 0;
    while (f < s_fullWords.size() && s_fullWords[f] == ~uint64_t(0)) ++f;
    // With slots 0 to 69 taken, word 0 is full, so w is 1; its low six bits are set and the answer
    // is 64 + 6 = 70. When every summary word is full, the search goes on in the first word behind
    // them. __builtin_ctzll is undefined for 0, but neither argument can be 0: the loop stopped at
    // a word with a clear bit, and word w is not full.
    const size_t w = f * 64 + (f < s_fullWords.size() ? size_t(__builtin_ctzll(~s_fullWords[f])) : 0);
    const uint64_t bits = w < s_taken.size() ? s_taken[w] : 0;
    return int32_t(w * 64 + size_t(__builtin_ctzll(~bits)));
}

}  // namespace

// Reserves the lowest free index and leaves the placeholder in its slot. The caller must then
// store a buffer there or give the slot back with MarkFree, otherwise it stays taken while lookups
// answer null. Answers -1 when no segment can be added.
int32_t Buffer_Alloc()
{
    MutexLock lock(AllocLock());
    const int32_t count = s_slotCount.load(std::memory_order_relaxed);
    const int32_t lowest = LowestFree();
    // An answer at or past the count means that every existing slot is taken.
    if (lowest < count) {
        SlotAt(lowest)->store(kPlaceholder, std::memory_order_release);
        MarkTaken(lowest);
        return lowest;
    }
    // Full: the next segment doubles the slot count (32 at first use).
    int k = 0;
    while (k < kSegments && s_segments[k].load(std::memory_order_relaxed)) ++k;
    if (k >= kSegments) return -1;
    const int32_t n = SegmentSize(k);
    // The memory comes back zeroed, so all the new slots start as free.
    auto* seg = static_cast<std::atomic<IBuffer*>*>(KN_CALLOC(sizeof(std::atomic<IBuffer*>) * size_t(n)));
    if (!seg) return -1;
    // The order matters for lookups that run without the lock: first the segment, then the
    // placeholder, and the count last. Raising the count earlier would let an index pass the range
    // check in SlotAt before its segment is there.
    s_segments[k].store(seg, std::memory_order_release);
    seg[0].store(kPlaceholder, std::memory_order_release);
    s_slotCount.store(count + n, std::memory_order_release);
    // The old count is the first index of the new segment: after segments of 32 and 32, the third
    // one starts at 64.
    MarkTaken(count);
    return count;
}

// Takes no lock: the caller has reserved the slot with Buffer_Alloc, so no other allocation can be
// given it.
static void SlotStore(int32_t index, IBuffer* b)
{
    if (std::atomic<IBuffer*>* slot = SlotAt(index)) slot->store(b, std::memory_order_release);
}

// Takes over the buffer: when no slot is left it is deleted, and the caller must not use its
// pointer after a -1.
int32_t Buffer_Register(IBuffer* buffer)
{
    const int32_t index = Buffer_Alloc();
    if (index < 0) {
        delete buffer;
        return -1;
    }
    SlotStore(index, buffer);
    return index;
}

// Reserves the slot first and builds the buffer afterwards outside the lock, so other threads can
// allocate meanwhile. Lookups answer null for the index until the finished buffer is stored.
int32_t Buffer_Create(int32_t size, int32_t kind, int32_t alignment)
{
    const int32_t index = Buffer_Alloc();
    if (index < 0) return -1;
    IBuffer* b = nullptr;
    if (kind == BUFFER_FIXED || kind == BUFFER_GROW || kind == BUFFER_WRAP || kind == BUFFER_VBUFFER)
        b = new Buffer_Standard(size, kind, alignment);
    else if (kind == BUFFER_FAST)
        b = new Buffer_Fast(size, kind, alignment);
    if (!b) {
        {
            // The store and the mark change together under the lock; the inner block ends before
            // the error is raised, so the lock is not held during it.
            MutexLock lock(AllocLock());
            SlotStore(index, nullptr);
            MarkFree(index);
        }
        Error_Raise(
            "Unknown buffer type, should be one of buffer_fixed, buffer_grow, buffer_wrap, buffer_fast, buffer_vbuffer");
        return -1;
    }
    SlotStore(index, b);
    return index;
}

// A fast buffer copies the bytes and ignores owns, so the caller still has to free its memory; the
// other kinds work on the given block and are told through owns whether it is theirs.
int32_t Buffer_CreateFromMemory(void* memory, int32_t length, bool owns, int32_t kind, int32_t alignment)
{
    IBuffer* b;
    if (kind == BUFFER_FAST) {
        b = new Buffer_Fast(length, kind, alignment);
        b->WriteBytes(BUFFER_U8, memory, length);
    } else {
        b = new Buffer_Standard(memory, length, kind, alignment, owns);
    }
    // All the bytes count as used; otherwise code that goes by m_usedSize, such as
    // Buffer_SaveAsync, would clip them off.
    b->m_usedSize = b->m_size;
    return Buffer_Register(b);
}

// Lock-free lookup: a bad index, a free slot and a slot still being filled all answer null. The
// pointer is good only until the buffer is freed, since a lookup does not raise m_useCount.
IBuffer* Buffer_Get(int32_t index)
{
    std::atomic<IBuffer*>* slot = SlotAt(index);
    if (!slot) return nullptr;
    IBuffer* b = slot->load(std::memory_order_acquire);
    return b == kPlaceholder ? nullptr : b;
}

// Frees the buffer whatever its m_useCount says; the check for users is made in F_BufferDelete. A
// second call for the same index finds null and does nothing.
void Buffer_Free(int32_t index)
{
    IBuffer* b = nullptr;
    {
        MutexLock lock(AllocLock());
        std::atomic<IBuffer*>* slot = SlotAt(index);
        if (!slot) return;
        b = slot->load(std::memory_order_acquire);
        // A placeholder belongs to whoever is filling the slot and is left alone.
        if (!b || b == kPlaceholder) return;
        slot->store(nullptr, std::memory_order_release);
        MarkFree(index);
    }
    // Deleted outside the lock; the slot is already empty, so a new lookup cannot find the buffer.
    delete b;
}

// Runs as a shutdown hook and takes buffers that are still in use as well.
void Buffer_FreeAll()
{
    const int32_t count = s_slotCount.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i) Buffer_Free(i);
}

// Walks all slots on each call. With buffers at 0, 1 and 5 in the first segment it answers 3, with
// 5 as the last index and 32 as the slot count. With no live buffer the last index is -1. Either
// pointer may be null.
int32_t Buffer_Count(int32_t* lastUsedIndex, int32_t* slotCount)
{
    const int32_t count = s_slotCount.load(std::memory_order_acquire);
    int32_t live = 0, last = -1;
    for (int32_t i = 0; i < count; ++i)
        if (Buffer_Get(i)) {
            ++live;
            last = i;
        }
    if (lastUsedIndex) *lastUsedIndex = last;
    if (slotCount) *slotCount = count;
    return live;
}

// Answers what the buffer's Write does, or -1 when the index names no buffer.
int32_t Buffer_WriteByIndex(int32_t index, int32_t type, RValue* value)
{
    IBuffer* b = Buffer_Get(index);
    return b ? b->Write(type, value) : -1;
}

int32_t Buffer_WriteBytesByIndex(int32_t index, const void* bytes, int32_t count)
{
    IBuffer* b = Buffer_Get(index);
    return b ? b->WriteBytes(BUFFER_U8, bytes, count) : -1;
}

// ---- builtins ----------------------------------------------------------------

namespace {

// Scripts receive a typed buffer reference, or the plain number -1 on failure.
void ResultHandle(RValue& result, int32_t index)
{
    if (index >= 0) RValue_InitRef(&result, REFTYPE_BUFFER, index);
    else RValue_InitReal(&result, -1);
}

int32_t HandleIndex(RValue* args, int32_t i)
{
    return Arg_GetRef(args, i, REFTYPE_BUFFER, 0, nullptr, true, false);
}

// The live buffer named by argument i, or null after the message.
IBuffer* BufferArg(RValue* args, int32_t i, const char* message = "Illegal Buffer Index %d")
{
    // The caller must still test for null: the error is raised here, but the builtins read on and
    // leave by their own check.
    const int32_t index = HandleIndex(args, i);
    IBuffer* b = Buffer_Get(index);
    if (!b) Error_Raise(message, index);
    return b;
}

// Quiet lookup of buffer_exists / get_type / get_alignment: only numeric
// kinds, strings and buffer references name a buffer.
IBuffer* QuietBuffer(const RValue& v)
{
    switch (v.Kind()) {
    case VALUE_REAL:
    // The first comparison is false for NaN, and the bounds keep the conversion to int32_t
    // defined. A value such as -0.5 passes and truncates to 0.
    case VALUE_BOOL: return v.val == v.val && v.val > -1 && v.val < 2147483648.0 ? Buffer_Get(int32_t(v.val)) : nullptr;
    case VALUE_INT32: return Buffer_Get(v.v32);
    // The range is tested before narrowing, so a large 64-bit value cannot wrap round to the index
    // of a live buffer.
    case VALUE_INT64: return v.v64 >= 0 && v.v64 <= INT32_MAX ? Buffer_Get(int32_t(v.v64)) : nullptr;
    case VALUE_REF: return RValue_RefType(&v) == REFTYPE_BUFFER ? Buffer_Get(RValue_RefIndex(&v)) : nullptr;
    case VALUE_STRING: {
        const char* t = RValue_StringText(&v);
        char* end = nullptr;
        // Leading digits are enough, so "12abc" names buffer 12; text without a number leaves end
        // at t and names none.
        const long n = t ? std::strtol(t, &end, 10) : -1;
        return t && end != t && n >= 0 && n <= INT32_MAX ? Buffer_Get(int32_t(n)) : nullptr;
    }
    default: return nullptr;
    }
}

void F_BufferCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    // Set first, so that every early return below answers -1.
    RValue_InitReal(&result, -1);
    const int32_t size = Arg_GetInt32(args, 0), kind = Arg_GetInt32(args, 1), alignment = Arg_GetInt32(args, 2);
    if (size < 0) {
        Error_Raise("buffer_create: Illegal size %d", size);
        return;
    }
    if (alignment < 1 || alignment > 1024) {
        Error_Raise("buffer_create: Illegal alignment size %d", alignment);
        return;
    }
    const int32_t index = Buffer_Create(size, kind, alignment);
    if (index >= 0) ResultHandle(result, index);
}

// Does the work of Buffer_Free itself so that the test for users and the emptying of the slot
// happen under one lock. An index without a buffer is passed over without an error.
void F_BufferDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int32_t index = HandleIndex(args, 0);
    IBuffer* doomed = nullptr;
    int32_t users = 0;
    {
        MutexLock lock(AllocLock());
        std::atomic<IBuffer*>* slot = SlotAt(index);
        IBuffer* b = slot ? slot->load(std::memory_order_acquire) : nullptr;
        if (!b || b == kPlaceholder) return;
        if (b->m_useCount > 0) {
            users = b->m_useCount;
        } else {
            slot->store(nullptr, std::memory_order_release);
            MarkFree(index);
            doomed = b;
        }
    }
    // Raised only after the lock has been released, with the count noted while it was held.
    if (users > 0) {
        Error_Raise("Cannot delete buffer, it's in use by %d others", users);
        return;
    }
    delete doomed;
}

void F_BufferExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitBool(&result, QuietBuffer(args[0]) != nullptr);
}

void F_BufferGetType(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = QuietBuffer(args[0]);
    RValue_InitReal(&result, b ? b->m_kind : -1);
}

void F_BufferGetAlignment(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = QuietBuffer(args[0]);
    RValue_InitReal(&result, b ? b->m_alignment : -1);
}

void F_BufferGetSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    if (IBuffer* b = BufferArg(args, 0)) result.val = b->m_size;
}

void F_BufferTell(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    if (IBuffer* b = BufferArg(args, 0)) result.val = b->m_cursor;
}

// Hands out the raw data pointer; the result is left unset when there is no buffer.
void F_BufferGetAddress(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    if (IBuffer* b = BufferArg(args, 0)) RValue_InitPtr(&result, b->m_data);
}

void F_BufferSizeof(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, Buffer_TypeSize(Arg_GetInt32(args, 0)));
}

void F_BufferResize(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    const int32_t size = Arg_GetInt32(args, 1);
    if (!b) return;
    // Zero is let through to Resize; only negative sizes are refused here.
    if (size < 0) {
        Error_Raise("buffer_resize: Illegal size %d", size);
        return;
    }
    b->Resize(size);
}

void F_BufferSetUsedSize(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    const int32_t n = Arg_GetInt32(args, 1);
    if (!b) return;
    if (n < 0) {
        Error_Raise("Illegal size passed to buffer_set_used_size %d", n);
        return;
    }
    b->UpdateUsed(n);
}

void F_BufferWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    IBuffer* b = BufferArg(args, 0);
    const int32_t type = Arg_GetInt32(args, 1);
    // The value goes on as it came from the script, and Write converts it by type. The result is
    // Write's own answer, or stays -1 without a buffer.
    if (b) result.val = b->Write(type, &args[2]);
}

void F_BufferRead(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, 0);
    IBuffer* b = BufferArg(args, 0);
    const int32_t type = Arg_GetInt32(args, 1);
    if (!b) return;
    if (b->Read(type, &result) != 0) {
        // A failed Read leaves a reason in the result, and a real -3 stands for a position outside
        // the buffer. The value is looked at only after a failure, so reading a stored -3 raises
        // nothing.
        const bool outside = result.Kind() == VALUE_REAL && result.val == -3.0;
        // Whatever the failed read left is released before being overwritten, so the script sees 0
        // on every failure.
        RValue_Release(&result);
        RValue_InitReal(&result, 0);
        if (outside) Error_Raise("Attempting to read from outside the buffer, returning 0");
    }
}

void F_BufferPeek(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    const int32_t offset = Arg_GetInt32(args, 1), type = Arg_GetInt32(args, 2);
    if (b) b->Peek(offset, type, &result);
}

void F_BufferPoke(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    const int32_t offset = Arg_GetInt32(args, 1), type = Arg_GetInt32(args, 2);
    if (b) b->Poke(offset, type, &args[3]);
}

void F_BufferSeek(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    IBuffer* b = BufferArg(args, 0);
    const int32_t base = Arg_GetInt32(args, 1), offset = Arg_GetInt32(args, 2);
    if (b) result.val = b->Seek(base, offset);
}

void F_BufferFill(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    const int32_t offset = Arg_GetInt32(args, 1), type = Arg_GetInt32(args, 2), size = Arg_GetInt32(args, 4);
    // The script passes type and value before size, while Fill takes the size second.
    if (b) b->Fill(offset, size, type, &args[3], -1, true);
}

void F_BufferCopy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* src = BufferArg(args, 0, "Illegal Source Buffer Index %d");
    const int32_t srcOffset = Arg_GetInt32(args, 1), size = Arg_GetInt32(args, 2);
    if (!src) return;
    // The destination is looked up only once the source is known to be good, so one call reports
    // one bad index at most.
    IBuffer* dst = BufferArg(args, 3, "Illegal Destination Buffer Index %d");
    const int32_t dstOffset = Arg_GetInt32(args, 4);
    if (!dst) return;
    if (src == dst) {
        Error_Raise("Source and Destination buffers can't be the same");
        return;
    }
    RValue_InitReal(&result, src->CopyTo(srcOffset, size, dst, dstOffset));
}

// Turns a negative offset into one counted from the end: with size 10, -3 gives 7 and -13 also
// gives 7. The outer remainder is for exact multiples, where -10 must give 0 and not 10. Offsets
// from 0 up are not changed, nor is anything when the size is 0.
int32_t IntoRange(int32_t offset, int32_t size)
{
    if (offset >= 0 || size <= 0) return offset;
    return int32_t((int64_t(size) + offset % size) % size);
}

// Copies count blocks of size bytes, moving each side on by its own stride per block. Bytes copied
// before a stop stay in the destination.
void F_BufferCopyStride(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    const int32_t srcIndex = Arg_GetInt32(args, 0);
    IBuffer* src = Buffer_Get(srcIndex);
    if (!src) {
        Error_Raise("Illegal Source Buffer Index %d", srcIndex);
        return;
    }
    const int32_t srcOffset = IntoRange(Arg_GetInt32(args, 1), src->m_size);
    const int32_t size = Arg_GetInt32(args, 2), srcStride = Arg_GetInt32(args, 3), count = Arg_GetInt32(args, 4);
    if (size < 0) {
        Error_Raise("Size cannot be a negative number");
        return;
    }
    if (count < 0) {
        Error_Raise("Count cannot be a negative number");
        return;
    }
    const int32_t dstIndex = Arg_GetInt32(args, 5);
    IBuffer* dst = Buffer_Get(dstIndex);
    if (!dst) {
        Error_Raise("Illegal Destination Buffer Index %d", dstIndex);
        return;
    }
    if (src == dst) {
        Error_Raise("Source and Destination buffers can't be the same");
        return;
    }
    if (size == 0 || count == 0) return;
    // Resolved against the size before any growth, so a negative offset counts back from the old
    // end.
    const int32_t dstOffset = IntoRange(Arg_GetInt32(args, 6), dst->m_size);
    const int32_t dstStride = Arg_GetInt32(args, 7);
    if (dst->m_kind == BUFFER_GROW) {
        int64_t need = int64_t(dstOffset) + size;
        // End of the last block: offset 4, size 2, stride 8 and count 3 give 4 + 2 + 16 = 22. With
        // a negative stride the first block reaches furthest, which is why need starts from that
        // one.
        const int64_t last = int64_t(dstOffset) + size + int64_t(dstStride) * (count - 1);
        if (last > need) need = last;
        // Growing once up front spares a resize per block. A need past the limit leaves the size
        // as it is, and the loop then stops at the first byte outside.
        if (need > dst->m_size && need <= INT32_MAX - 1024) dst->Resize(int32_t(need));
    }
    const bool srcWrap = src->m_kind == BUFFER_WRAP, dstWrap = dst->m_kind == BUFFER_WRAP;
    // The counters are 64-bit so that index times stride cannot overflow int32_t.
    for (int64_t i = 0; i < count; ++i) {
        for (int64_t j = 0; j < size; ++j) {
            int64_t sp = srcOffset + i * srcStride + j;
            int64_t dp = dstOffset + i * dstStride + j;
            if (sp < 0 || sp >= src->m_size) {
                // Without wrapping, the first byte outside ends the whole copy, not just this
                // block. The size test also keeps the remainder below from dividing by zero.
                if (!srcWrap || src->m_size <= 0) return;
                sp %= src->m_size;
                // The remainder keeps the sign in C++: position -3 in 10 bytes stays -3 and needs
                // the size added to become 7.
                if (sp < 0) sp += src->m_size;
            }
            if (dp < 0 || dp >= dst->m_size) {
                if (!dstWrap || dst->m_size <= 0) return;
                dp %= dst->m_size;
                if (dp < 0) dp += dst->m_size;
            }
            dst->m_data[dp] = src->m_data[sp];
            // The loop writes to m_data directly, so it has to raise the used size itself.
            if (dp + 1 > dst->m_usedSize) dst->m_usedSize = int32_t(dp + 1);
        }
    }
}

void F_BufferSave(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    const char* name = Arg_GetString(args, 1);
    if (b) b->Save(name, 0, -1);
}

void F_BufferSaveExt(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    const char* name = Arg_GetString(args, 1);
    const int32_t offset = Arg_GetInt32(args, 2), size = Arg_GetInt32(args, 3);
    if (b) b->Save(name, offset, size);
}

void F_BufferLoad(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    const char* name = Arg_GetString(args, 0);
    // The buffer gets an index only after the file has loaded, so a failure leaves no slot behind.
    // It is reported on the console with a result of -1, not raised as an error.
    IBuffer* b = new Buffer_Standard();
    if (!b->Load(name, 0, -1, 0)) {
        delete b;
        g_pConsole->Output("ERROR!!! :: Failed to open file: %s for buffer_load()\n", name ? name : "");
        return;
    }
    ResultHandle(result, Buffer_Register(b));
}

void F_BufferLoadExt(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    const char* name = Arg_GetString(args, 1);
    const int32_t offset = Arg_GetInt32(args, 2);
    // Here the offset is the place in the buffer; the source range is passed as 0 and -1.
    // F_BufferLoadPartial lets the script give both.
    if (b) b->Load(name, 0, -1, offset);
}

void F_BufferLoadPartial(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    const char* name = Arg_GetString(args, 1);
    const int32_t srcOffset = Arg_GetInt32(args, 2), srcSize = Arg_GetInt32(args, 3), dstOffset = Arg_GetInt32(args, 4);
    if (b) b->Load(name, srcOffset, srcSize, dstOffset);
}

// One body for the hash and Base64 builtins, which differ only in the member function named by the
// template argument. That member writes the result itself.
template <void (IBuffer::*Op)(RValue*, int32_t, int32_t)>
void RangeText(RValue& result, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    const int32_t offset = Arg_GetInt32(args, 1), size = Arg_GetInt32(args, 2);
    if (b) (b->*Op)(&result, offset, size);
}

void F_BufferMd5(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RangeText<&IBuffer::MD5>(r, a); }
void F_BufferSha1(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RangeText<&IBuffer::SHA1>(r, a); }
void F_BufferCrc32(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RangeText<&IBuffer::CRC32>(r, a); }
void F_BufferBase64Encode(RValue& r, CInstance*, CInstance*, int32_t, RValue* a)
{
    RangeText<&IBuffer::Base64Encode>(r, a);
}

void F_BufferBase64Decode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    const char* text = Arg_GetString(args, 0);
    IBuffer* b = new Buffer_Standard();
    // Text that does not decode answers -1 without any message, and the new buffer is deleted
    // before it was ever registered.
    if (!b->Base64Decode(text, 0, -1)) {
        delete b;
        return;
    }
    ResultHandle(result, Buffer_Register(b));
}

void F_BufferBase64DecodeExt(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    const char* text = Arg_GetString(args, 1);
    const int32_t offset = Arg_GetInt32(args, 2);
    if (b) b->Base64Decode(text, offset, -1);
}

// A new registered buffer of the source's kind and alignment over block.
void AdoptBlock(RValue& result, IBuffer* source, uint8_t* block, int32_t length)
{
    // The callers have already set the result to -1, so returning here reports the failure. An
    // empty block still has to be freed.
    if (!block || length == 0) {
        KN_FREE(block);
        return;
    }
    const int32_t index = Buffer_CreateFromMemory(block, length, true, source->m_kind, source->m_alignment);
    // Buffer_CreateFromMemory copied the bytes for a fast buffer, so the block is freed here. The
    // other kinds have taken it over, and freeing it would leave them with a dead pointer.
    if (source->m_kind == BUFFER_FAST) KN_FREE(block);
    if (index >= 0) ResultHandle(result, index);
}

void F_BufferCompress(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    IBuffer* b = BufferArg(args, 0, "Error in buffer_compress(): Illegal Buffer Index");
    const int32_t offset = Arg_GetInt32(args, 1), size = Arg_GetInt32(args, 2);
    if (!b) return;
    int32_t length = 0;
    uint8_t* block = b->Compress(offset, size, &length);
    // AdoptBlock takes the block in every case, including null, so nothing is freed here.
    AdoptBlock(result, b, block, length);
}

void F_BufferDecompress(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    IBuffer* b = BufferArg(args, 0, "Error in buffer_decompress(): Illegal Buffer Index");
    if (!b) return;
    int32_t length = 0;
    uint8_t* block = b->Decompress(&length);
    AdoptBlock(result, b, block, length);
}

// Answers an existing surface, or -1 after raising the error, so callers only need to test for a
// negative id.
int32_t SurfaceArgOrError(RValue* args, int32_t i)
{
    const int32_t id = Arg_GetRefValidated(args, i, REFTYPE_SURFACE, nullptr, true, false);
    if (GR_Surface_Exists(id)) return id;
    Error_Raise("surface does not exist %d", id);
    return -1;
}

void F_BufferGetSurface(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    if (!b) return;
    const int32_t surface = SurfaceArgOrError(args, 1);
    const int32_t offset = Arg_GetInt32(args, 2);
    if (surface < 0) return;
    // GetSurface takes no offset, so the cursor is moved there first and the script's own position
    // is lost. SetSurface is given its offset directly.
    b->Seek(0, offset);
    b->GetSurface(surface);
}

void F_BufferSetSurface(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    IBuffer* b = BufferArg(args, 0);
    if (!b) return;
    const int32_t surface = SurfaceArgOrError(args, 1);
    const int32_t offset = Arg_GetInt32(args, 2);
    if (surface >= 0) b->SetSurface(surface, offset);
}

// Handlers are bound by name to the rows of kBufferRows; the order here has no effect on
// registration.
const BuiltinImpl kBufferManagerImpls[] = {
    {"buffer_create", F_BufferCreate},
    {"buffer_delete", F_BufferDelete},
    {"buffer_exists", F_BufferExists},
    {"buffer_get_type", F_BufferGetType},
    {"buffer_get_alignment", F_BufferGetAlignment},
    {"buffer_get_size", F_BufferGetSize},
    {"buffer_tell", F_BufferTell},
    {"buffer_get_address", F_BufferGetAddress},
    {"buffer_sizeof", F_BufferSizeof},
    {"buffer_resize", F_BufferResize},
    {"buffer_set_used_size", F_BufferSetUsedSize},
    {"buffer_write", F_BufferWrite},
    {"buffer_read", F_BufferRead},
    {"buffer_peek", F_BufferPeek},
    {"buffer_poke", F_BufferPoke},
    {"buffer_seek", F_BufferSeek},
    {"buffer_fill", F_BufferFill},
    {"buffer_copy", F_BufferCopy},
    {"buffer_copy_stride", F_BufferCopyStride},
    {"buffer_save", F_BufferSave},
    {"buffer_save_ext", F_BufferSaveExt},
    {"buffer_load", F_BufferLoad},
    {"buffer_load_ext", F_BufferLoadExt},
    {"buffer_load_partial", F_BufferLoadPartial},
    {"buffer_md5", F_BufferMd5},
    {"buffer_sha1", F_BufferSha1},
    {"buffer_crc32", F_BufferCrc32},
    {"buffer_base64_encode", F_BufferBase64Encode},
    {"buffer_base64_decode", F_BufferBase64Decode},
    {"buffer_base64_decode_ext", F_BufferBase64DecodeExt},
    {"buffer_compress", F_BufferCompress},
    {"buffer_decompress", F_BufferDecompress},
    {"buffer_get_surface", F_BufferGetSurface},
    {"buffer_set_surface", F_BufferSetSurface},
};

// The copy-in entry for extensions; the last two parameters are ignored. Growing is allowed for
// grow buffers and for those of size 0, and wrapping for wrap buffers. Answers -1 for an index
// without a buffer.
int32_t ExtCopyIn(int32_t index, const void* data, int32_t length, int32_t offset, int32_t, int32_t)
{
    IBuffer* b = Buffer_Get(index);
    if (!b) return -1;
    return Buffer_CopyFromMemory(b, data, length, 0, -1, offset, b->m_kind == BUFFER_GROW || b->m_size == 0,
                                 b->m_kind == BUFFER_WRAP, false);
}

}  // namespace

// Argument counts must cover the highest argument a handler reads: buffer_copy_stride reads up to
// args[7] and so has 8.
static const BuiltinRow kBufferRows[] = {
    {"buffer_create", 3}, {"buffer_delete", 1}, {"buffer_exists", 1}, {"buffer_get_type", 1},
    {"buffer_get_alignment", 1}, {"buffer_get_size", 1}, {"buffer_tell", 1}, {"buffer_get_address", 1},
    {"buffer_sizeof", 1}, {"buffer_resize", 2}, {"buffer_set_used_size", 2}, {"buffer_write", 3},
    {"buffer_read", 2}, {"buffer_peek", 3}, {"buffer_poke", 4}, {"buffer_seek", 3}, {"buffer_fill", 5},
    {"buffer_copy", 5}, {"buffer_copy_stride", 8}, {"buffer_save", 2}, {"buffer_save_ext", 4},
    {"buffer_load", 1}, {"buffer_load_ext", 3}, {"buffer_load_partial", 5}, {"buffer_save_async", 4},
    {"buffer_load_async", 4}, {"buffer_async_group_begin", 1}, {"buffer_async_group_end", 0},
    {"buffer_async_group_option", 2}, {"buffer_md5", 3}, {"buffer_sha1", 3}, {"buffer_crc32", 3},
    {"buffer_base64_encode", 3}, {"buffer_base64_decode", 1}, {"buffer_base64_decode_ext", 3},
    {"buffer_compress", 3}, {"buffer_decompress", 1}, {"buffer_get_surface", 3}, {"buffer_set_surface", 3},
    {"buffer_create_from_vertex_buffer", 3}, {"buffer_create_from_vertex_buffer_ext", 5},
    {"buffer_copy_from_vertex_buffer", 5},
};

void Buffer_RegisterBuiltins() { Builtin_RegisterRows(kBufferRows); }

void Buffer_Init()
{
    (void)AllocLock();  // made at start-up, before any worker can race its creation
    // Extensions reach the registry through these pointers, so they work on the same slots and
    // indexes as scripts do.
    g_ExtensionServices.bufferGet = Buffer_Get;
    g_ExtensionServices.bufferCreate = Buffer_Create;
    g_ExtensionServices.bufferCopyFromMemory = ExtCopyIn;
    Runner_SetShutdownHook(28, Buffer_FreeAll);
}

void Buffer_ProvideBuiltins()
{
    // The lock and the extension entries are set up before the handlers are provided, so no
    // builtin can run ahead of them.
    Buffer_Init();
    Builtin_Provide(kBufferManagerImpls);
    BufferAsync_ProvideBuiltins();
}
