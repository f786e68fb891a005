// The script's ds_map: key/value pairs of script values in a fixed number of
// buckets (256 unless the script asks otherwise). Iteration, save texts,
// copies and clears follow the buckets in order and, within a bucket,
// insertion order; lookups go through an auxiliary index on the full 32-bit
// key hash so they stay constant-time however many keys a bucket holds.
#pragma once
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/Checksum.h"
#include "core/RValue.h"

extern double g_DSPrecision __attribute__((visibility("hidden")));  // see DS_Manager.h

class CDS_Map {
public:
    struct Node {
        Node* prev;
        Node* next;
        uint32_t hash;
        RValue key;
        RValue value;
    };
    // A slot of the number cache (see m_numbers).
    struct NumberSlot {
        Node* node;    // kAbsent: the key is in no node
        uint64_t tag;  // the bits of the whole number plus the map's version then; 0: never filled
    };
    // The node a cache slot names for a key the map lacks: a real node, so
    // a reader of the slot's value needs no test for null first; its value
    // is undefined, which no stored value is without marks.
    static Node s_absent __attribute__((visibility("hidden")));
    static constexpr Node* kAbsent = &s_absent;

    explicit CDS_Map(int32_t buckets = 256);
    ~CDS_Map();
    CDS_Map(const CDS_Map&) = delete;
    CDS_Map& operator=(const CDS_Map&) = delete;

    static uint32_t KeyHash(const RValue* key) {
        if (key->Kind() == VALUE_REAL) return RealHash(&key->val);
        return KeyHashOther(key);
    }
    // The CRC-32 of a number's eight bytes. When the low four are zero (every
    // whole number below 2^21, and halves, quarters... of them) their part of
    // the fold is a constant, leaving four table reads.
    static uint32_t RealHash(const double* d) {
        uint64_t bits;
        std::memcpy(&bits, d, 8);
        if ((uint32_t)bits != 0) return CRC32_UpdateEight(d, 0xFFFFFFFFu);
        constexpr uint32_t kZeroLowFold = 0x9ADD2096u;  // t[7][FF] ^ t[6][FF] ^ t[5][FF] ^ t[4][FF]
        const uint32_t hi = (uint32_t)(bits >> 32);
        const auto& t = g_CRC32Slices.t;
        return kZeroLowFold ^ t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }

    Node* Find(const RValue* key) const {
        // Whole non-negative numbers (the usual counters and ids) are
        // answered from the number cache when it holds the index's answer.
        if (key->Kind() == VALUE_REAL) {
            if (const NumberSlot* s = CachedNumber(&key->val)) return s->node == kAbsent ? nullptr : s->node;
            return FindNumber(key);
        }
        return Find(key, KeyHash(key));
    }
    // The number cache's slot for d when d is a whole number the cache holds
    // an answer for that is still the index's answer, else null.
    const NumberSlot* CachedNumber(const double* d) const {
        // The slot of the truncation (a negative number, NaN or infinity
        // lands far past any cache). One sum checks both that d is that
        // whole number exactly and that the answer is of this version:
        // whatever truncates to i has bits no smaller than those of i itself
        // (as unsigned integers, -0 and the negative fractions above -1
        // included), equal only for i, and versions only grow, so the sum
        // equals the slot's tag only when both parts are the very ones it
        // was made from.
        int64_t truncated;  // straight from memory: the bits are read again below
        asm("cvttsd2si %1, %0" : "=r"(truncated) : "m"(*d));
        const uint64_t i = (uint64_t)truncated;
        if (i >= m_numbersSize) return nullptr;
        const NumberSlot* s = &m_numbers[i];
        uint64_t bits;
        std::memcpy(&bits, d, 8);
        if (bits + m_version != s->tag) return nullptr;
        return s;
    }
    // *d as an index when it is a whole number (a negative one wraps far
    // past any cache), else a value no cache reaches: the truncation gives
    // the number's very bits back only for a whole number in range (not -0,
    // a fraction, a NaN or an infinity).
    static uint64_t WholeNumberOf(const double* d) {
        const int64_t i = _mm_cvttsd_si64(_mm_load_sd(d));  // out of range: INT64_MIN
        const double back = (double)i;
        uint64_t backBits, bits;
        std::memcpy(&backBits, &back, 8);
        std::memcpy(&bits, d, 8);
        return backBits == bits ? (uint64_t)i : ~uint64_t(0);
    }
    Node* Find(const RValue* key, uint32_t hash) const {
        return m_index.empty() ? nullptr : m_index[Probe(key, hash)].node;
    }
    bool Add(const RValue* key, const RValue* value);
    bool AddStringOrReal(const char* key, const char* text, double real);
    void Set(const RValue* key, const RValue* value, RValue* oldOut);
    bool Replace(const RValue* key, const RValue* value);
    void Delete(const RValue* key);
    void Clear();
    void Copy(const CDS_Map* source);
    int32_t Size() const { return m_count; }
    bool Empty() const { return m_count == 0; }

    Node* First() const;
    Node* Last() const;
    Node* Next(const Node* n) const;  // iteration order
    Node* FindPrevious(const RValue* key) const;
    Node* FindNext(const RValue* key) const;

    char* WriteToString() const;  // memory-manager text
    bool ReadFromString(const char* text);

    uint32_t serial = 0;
    bool destroying = false;

    // Sets the comparison precision of every structure; every map's cached
    // answers made under another one become stale.
    static void SetPrecision(double precision);

private:
    static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
    // End of its bucket, no duplicate test; freeSlot is where a probe for
    // its key ended, if one was made since the index last changed.
    void Append(Node* n, uint32_t freeSlot = kNoSlot);
    void Unlink(Node* n, uint32_t slot);  // slot: its index entry
    void FreeAllNodes();
    void ReadColonForm(const char* text);

public:
    // Plain, so a new bucket array is zeroed in one go.
    struct Bucket {
        Node* first;
        Node* last;
    };

private:
    std::vector<Bucket> m_buckets;
    // A bit per bucket, set while it holds nodes: walks skip empty buckets
    // a word of them at a time.
    std::vector<uint64_t> m_filled;
    uint32_t m_mask;
    // The first bucket from `from` on that holds nodes (the bucket count
    // when none does).
    size_t NextFilled(size_t from) const;
    int32_t m_count = 0;
    // The index: open addressing on the full hash with linear probing, at
    // most half full, each entry holding the hash beside its node so a probe
    // looks at a node only when the hashes agree. The home slot is taken from
    // the top bits of the hash times a large odd constant: the key hash is a
    // CRC, whose low bits alone repeat for numbers that differ only in their
    // high bytes. Nodes of one hash share a home slot and lie along its probe
    // run in bucket order (appends go to the run's end, deletions shift
    // entries back without passing one another, growth re-inserts run by
    // run), so a lookup meets the earliest of equal keys first, as a walk of
    // the bucket would.
    struct IndexEntry {
        uint32_t hash;
        Node* node;  // null: a free slot
    };
    // The number cache: for a whole number i below its size, the node the
    // index answers for the key i (null: none), valid while the version it
    // was made under is the map's. Every change to the index, to a stored
    // key or to the precision makes a new version, so a cached answer is
    // always the one a probe would give now (a precision change reaches
    // every map with a cache through the list below). Versions start at 1,
    // so a slot never filled (tag 0) matches nothing.
    mutable std::unique_ptr<NumberSlot[]> m_numbers;
    mutable uint64_t m_numbersSize = 0;
    // Below 2^32 (a tag's sum then never wraps round); a whole word, so the
    // cache check adds it straight from memory.
    uint64_t m_version = 1;
    // The maps that have a number cache, chained so a precision change can
    // make each a new version (the list's own mutex guards the links).
    mutable CDS_Map* m_cachedPrev = nullptr;
    mutable CDS_Map* m_cachedNext = nullptr;
    mutable bool m_cachedListed = false;
    void ListCached() const;
    void UnlistCached();
    // Lookups past the cache since the last change: the cache is filled
    // only once they outnumber the entries (a map read over and over, not
    // one being built or emptied, whose lookups would only pay for it).
    mutable uint32_t m_numberMisses = 0;
    void Changed() {
        m_numberMisses = 0;
        if (__builtin_expect(++m_version == uint64_t(1) << 32, 0)) {
            m_numbers.reset();
            m_numbersSize = 0;
            m_version = 1;
        }
    }
    // The tag of whole number i's slot filled now.
    uint64_t NumberTag(uint64_t i) const {
        const double d = (double)i;
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return bits + m_version;
    }
    // A real key past the cache: probes, and fills or grows the cache for
    // whole numbers up to a few times the entry count.
    Node* FindNumber(const RValue* key) const;
    static uint32_t KeyHashOther(const RValue* key);
    uint32_t Home(uint32_t hash) const { return (hash * 0x9E3779B1u) >> m_indexShift; }
    void IndexGrow();
    // The slot of the entry whose node holds the key, or the free slot
    // that ends its run; the index must not be empty.
    uint32_t Probe(const RValue* key, uint32_t hash) const;
    void IndexInsert(Node* n);
    void IndexRemoveAt(uint32_t slot);
    std::vector<IndexEntry> m_index;
    uint32_t m_indexMask = 0;
    uint32_t m_indexShift = 32;
    Node* NewNode(const RValue* key, uint32_t hash, const RValue* value);
    // Nodes come from slabs the map owns (a free list reuses deleted ones),
    // so a map's nodes lie together in memory and cost no allocation each.
    Node* AllocNode();
    void FreeNode(Node* n);
    std::vector<std::unique_ptr<Node[]>> m_slabs;
    Node* m_freeNodes = nullptr;  // chained through next
};

// The script's ds_map table as the drawing families see it; the data
// structures fill it at start-up. Each call takes the structures' lock.
struct ScriptMapAccess {
    // A new map of n key -> real pairs; result becomes its handle.
    void (*newMapOfReals)(RValue& result, const char* const* keys, const double* values, int32_t n) = nullptr;
    // Calls fn for every entry in iteration order; false when no map has
    // that index.
    bool (*forEach)(int32_t index, void (*fn)(const RValue* key, const RValue* value, void* ctx),
                    void* ctx) = nullptr;
};
extern ScriptMapAccess g_ScriptMaps;

// Fills the drawing families' map access (the GPU state map).
void DSMap_InstallAccess();
