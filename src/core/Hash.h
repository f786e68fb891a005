// The runtime's two hash-map templates and the key hashes paired with them.
//
// CHashMap<K, V, H>: open addressing over a power-of-two table with Robin
//   Hood probing and backward-shift deletion. Entries are {value, key, hash};
//   a stored hash is the key's hash masked to 31 bits, so occupied entries
//   have a positive hash and 0 marks an empty entry. The map grows (doubles)
//   before an insert that finds count > int(size * 0.6f).
//   K and V must be trivially copyable: entries live in one zeroed block and
//   are moved bytewise. Ownership of what keys/values point at stays with the
//   caller; the optional free callback is told whenever an entry is replaced,
//   deleted or cleared.
//
// CHash<K, V, Owning>: chained map with a power-of-two bucket array, 32-bit
//   keys and value pointers. Nodes are appended at the tail of bucket
//   key & mask. The owning variant destroys the values when it is destroyed.
//
// Key hash policies (H): a struct with
//   static uint32_t Hash(const K&);  static bool Equal(const K&, const K&);
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/MemoryManager.h"

// MurmurHash3 x86 32-bit (the published algorithm).
uint32_t MurmurHash3_x86_32(const void* data, int length, uint32_t seed);
// MurmurHash3 x86 32-bit, seed 0, of the bytes before the NUL: the key hash of
// the string-keyed engine maps.
uint32_t Hash_String(const char* text);

// ---------------------------------------------------------------------------
// Key hash policies

// Variable ids (object property maps): id + 1, one-to-one on valid ids.
struct HashKey_VarId {
    static uint32_t Hash(int32_t id) { return static_cast<uint32_t>(id) + 1u; }
    static bool Equal(int32_t a, int32_t b) { return a == b; }
};

// Object addresses (remembered sets, root container): (address >> 6) * 7 + 1.
struct HashKey_Ptr {
    static uint32_t Hash(const void* p) {
        return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(p) >> 6) * 7u + 1u);
    }
    static bool Equal(const void* a, const void* b) { return a == b; }
};

// Function addresses (native function -> script cache): (address >> 8) + 1.
struct HashKey_PtrShift8 {
    static uint32_t Hash(const void* p) {
        return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(p) >> 8) + 1u);
    }
    static bool Equal(const void* a, const void* b) { return a == b; }
};

// Buffer addresses (decoded-code registry): address + 1.
struct HashKey_PtrPlus1 {
    static uint32_t Hash(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) + 1u); }
    static bool Equal(const void* a, const void* b) { return a == b; }
};

// Plain 32-bit integer keys (job tokens, tags, caches): key * 0x9E3779B1 + 1.
struct HashKey_Int32 {
    static uint32_t Hash(int32_t k) { return static_cast<uint32_t>(k) * 0x9E3779B1u + 1u; }
    static bool Equal(int32_t a, int32_t b) { return a == b; }
};

// NUL-terminated text keys (variable names, builtin variables, name maps).
struct HashKey_String {
    static uint32_t Hash(const char* s) { return Hash_String(s); }
    static bool Equal(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }
};

template <typename K, typename Enable = void>
struct HashKey_Default;
template <typename K>
struct HashKey_Default<K, std::enable_if_t<std::is_integral_v<K> && sizeof(K) <= 4>> : HashKey_Int32 {};
template <>
struct HashKey_Default<const char*> : HashKey_String {};
template <>
struct HashKey_Default<char*> : HashKey_String {};
template <typename K>
struct HashKey_Default<K, std::enable_if_t<std::is_pointer_v<K> && !std::is_same_v<K, const char*> &&
                                           !std::is_same_v<K, char*>>> : HashKey_Ptr {};

// ---------------------------------------------------------------------------
// CHashMap

template <typename K, typename V>
struct CHashMapEntry {
    V value;
    K key;
    uint32_t hash;  // 0 = empty, else the key's hash & 0x7fffffff
    bool Occupied() const { return hash != 0; }
};

template <typename K, typename V, typename H = HashKey_Default<K>>
class CHashMap {
    static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
                  "CHashMap keys and values are moved bytewise");

public:
    using Entry = CHashMapEntry<K, V>;
    using FreeCallback = void (*)(K* key, Entry* entry);

    // size: the initial number of entries, a power of two (8 for most maps,
    // 16 for remembered sets).
    explicit CHashMap(int size = 8, FreeCallback freeCallback = nullptr) : m_freeCallback(freeCallback) {
        Allocate(RoundSize(size));
    }
    ~CHashMap() {
        KN_FREE(m_entries);
    }
    CHashMap(const CHashMap&) = delete;
    CHashMap& operator=(const CHashMap&) = delete;

    static uint32_t HashOf(const K& key) {
        uint32_t h = H::Hash(key) & 0x7fffffffu;
        // A key whose hash masks to 0 would look like an empty entry and be
        // lost; give it the next slot's hash (keys are still compared).
        return h != 0 ? h : 1u;
    }

    // Insert or replace. Returns the entry now holding the key, or null when
    // the table could not be allocated.
    Entry* Insert(const K& key, const V& value) {
        if (m_count > m_growThreshold) Grow();
        if (m_entries == nullptr) return nullptr;
        if (m_count >= m_size) {
            // Only when growth failed: a full table can still replace.
            Entry* e = Find(key);
            if (e == nullptr) return nullptr;
            if (m_freeCallback) m_freeCallback(&e->key, e);
            e->value = value;
            e->key = key;
            return e;
        }
        ++m_count;
        uint32_t h = HashOf(key);
        int i = static_cast<int>(h) & m_mask;
        int d = 0;
        Entry placing{value, key, h};
        Entry* result = nullptr;
        for (;;) {
            Entry& e = m_entries[i];
            if (e.hash == 0) {
                e = placing;
                return result ? result : &e;
            }
            int resident = Distance(e.hash, i);
            if (resident < d) {
                Entry displaced = e;
                e = placing;
                if (!result) result = &e;
                placing = displaced;
                d = resident;
            } else if (e.hash == placing.hash && resident == d && H::Equal(e.key, placing.key)) {
                // Only the original key can match here: displaced residents
                // are distinct from everything after them.
                if (m_freeCallback) m_freeCallback(&e.key, &e);
                e = placing;
                --m_count;
                return &e;
            }
            i = (i + 1) & m_mask;
            ++d;
        }
    }

    Entry* Find(const K& key) const {
        if (m_entries == nullptr) return nullptr;
        uint32_t h = HashOf(key);
        int i = static_cast<int>(h) & m_mask;
        int p = 0;
        for (;;) {
            Entry& e = m_entries[i];
            if (e.hash == 0) return nullptr;
            if (e.hash == h && H::Equal(e.key, key)) return &e;
            if (Distance(e.hash, i) < p) return nullptr;
            i = (i + 1) & m_mask;
            ++p;
        }
    }

    V* FindValue(const K& key) const {
        Entry* e = Find(key);
        return e ? &e->value : nullptr;
    }
    bool Contains(const K& key) const { return Find(key) != nullptr; }

    // Find, free callback, backward shift. False when the key is absent.
    bool Delete(const K& key) {
        Entry* e = Find(key);
        if (e == nullptr) return false;
        if (m_freeCallback) m_freeCallback(&e->key, e);
        int i = static_cast<int>(e - m_entries);
        int j = (i + 1) & m_mask;
        while (m_entries[j].hash != 0 && Distance(m_entries[j].hash, j) != 0) {
            m_entries[i] = m_entries[j];
            i = j;
            j = (j + 1) & m_mask;
        }
        m_entries[i].hash = 0;
        --m_count;
        return true;
    }

    void Grow() { Rebuild(m_size * 2); }

    // Rebuild at the smallest power of two holding count * 5/3 entries, never
    // below minSize (16 for remembered sets, 8 for container sets); nothing
    // when that is not smaller than the current size.
    void ShrinkToFit(int minSize) {
        float target = static_cast<float>(m_count) * 1.6666666f;
        int t = static_cast<int>(target);
        uint32_t b = t < minSize ? static_cast<uint32_t>(minSize - 1) : static_cast<uint32_t>(t - 1);
        b |= b >> 1;
        b |= b >> 2;
        b |= b >> 4;
        b |= b >> 8;
        b |= b >> 16;
        if (static_cast<int64_t>(b) + 1 >= m_size) return;
        Rebuild(static_cast<int>(b + 1));
    }

    // Free callback on every occupied entry; a zeroed table of the same size.
    void Clear() {
        if (m_freeCallback) {
            for (int i = 0; i < m_size; ++i)
                if (m_entries[i].hash != 0) m_freeCallback(&m_entries[i].key, &m_entries[i]);
        }
        KN_FREE(m_entries);
        Allocate(m_size);
    }

    int Size() const { return m_size; }
    int Count() const { return m_count; }
    int Mask() const { return m_mask; }
    int GrowThreshold() const { return m_growThreshold; }
    FreeCallback GetFreeCallback() const { return m_freeCallback; }
    void SetFreeCallback(FreeCallback cb) { m_freeCallback = cb; }

    // Raw table access for iteration: entries 0 .. Size() - 1, occupied when
    // hash != 0. Deleting while iterating moves later entries backward.
    Entry* Entries() const { return m_entries; }
    Entry& EntryAt(int i) const { return m_entries[i]; }

    // Distance of a resident at index i from its home slot.
    int Distance(uint32_t hash, int i) const { return (m_size + i - (static_cast<int>(hash) & m_mask)) & m_mask; }

    // Calls f(Entry&) for every occupied entry in table order.
    template <typename F>
    void ForEach(F&& f) const {
        for (int i = 0; i < m_size; ++i)
            if (m_entries[i].hash != 0) f(m_entries[i]);
    }

private:
    static int RoundSize(int size) {
        int s = 1;
        while (s < size && s < (1 << 30)) s <<= 1;
        return s;
    }

    void Allocate(int size) {
        m_size = size;
        m_mask = size - 1;
        m_count = 0;
        m_growThreshold = static_cast<int>(static_cast<float>(size) * 0.6f);
        m_entries = static_cast<Entry*>(KN_CALLOC(sizeof(Entry) * static_cast<uint64_t>(size)));
    }

    void Rebuild(int newSize) {
        Entry* old = m_entries;
        int oldSize = m_size;
        Allocate(newSize);
        if (m_entries == nullptr) {
            // Allocation failed: keep the old table rather than lose it.
            m_entries = old;
            m_size = oldSize;
            m_mask = oldSize - 1;
            m_growThreshold = static_cast<int>(static_cast<float>(oldSize) * 0.6f);
            m_count = 0;
            for (int i = 0; i < oldSize; ++i)
                if (old[i].hash != 0) ++m_count;
            return;
        }
        if (old) {
            for (int i = 0; i < oldSize; ++i)
                if (static_cast<int32_t>(old[i].hash) > 0) ReinsertNoGrow(old[i]);
            KN_FREE(old);
        }
    }

    // Reinsertion while rebuilding: the same Robin Hood placement as Insert,
    // without the growth check or replacement (keys are already unique).
    void ReinsertNoGrow(Entry placing) {
        ++m_count;
        int i = static_cast<int>(placing.hash) & m_mask;
        int d = 0;
        for (;;) {
            Entry& e = m_entries[i];
            if (e.hash == 0) {
                e = placing;
                return;
            }
            int resident = Distance(e.hash, i);
            if (resident < d) {
                Entry displaced = e;
                e = placing;
                placing = displaced;
                d = resident;
            }
            i = (i + 1) & m_mask;
            ++d;
        }
    }

    int32_t m_size = 0;
    int32_t m_count = 0;
    int32_t m_mask = 0;
    int32_t m_growThreshold = 0;
    Entry* m_entries = nullptr;
    FreeCallback m_freeCallback = nullptr;
};

// ---------------------------------------------------------------------------
// CHash

template <typename K, typename V>
struct CHashNode {
    CHashNode* prev;
    CHashNode* next;
    K key;
    V* value;
};

template <typename K, typename V, bool Owning = false>
class CHash {
    static_assert(std::is_integral_v<K> && sizeof(K) <= 4, "CHash keys are 32-bit integers");

public:
    using Node = CHashNode<K, V>;
    struct Bucket {
        Node* first;
        Node* last;
    };

    // bucketCount: a power of two (512 for the instance-id map).
    explicit CHash(int bucketCount = 512) {
        int n = 1;
        while (n < bucketCount && n < (1 << 30)) n <<= 1;
        m_buckets = static_cast<Bucket*>(KN_CALLOC(sizeof(Bucket) * static_cast<uint64_t>(n)));
        m_mask = m_buckets ? n - 1 : -1;
    }
    ~CHash() {
        if (m_buckets == nullptr) return;
        for (int b = m_mask; b >= 0; --b) {
            Node* n = m_buckets[b].first;
            while (n) {
                Node* next = n->next;
                if constexpr (Owning) {
                    if (n->value) delete n->value;
                }
                KN_FREE(n);
                --m_count;
                n = next;
            }
        }
        KN_FREE(m_buckets);
    }
    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;

    // Appends a node at the tail of the key's bucket. False on allocation
    // failure.
    bool Insert(K key, V* value) {
        if (m_buckets == nullptr) return false;
        Node* n = static_cast<Node*>(KN_ALLOC(sizeof(Node)));
        if (n == nullptr) return false;
        Bucket& b = m_buckets[BucketIndex(key)];
        n->prev = b.last;
        n->next = nullptr;
        n->key = key;
        n->value = value;
        if (b.last) b.last->next = n;
        else b.first = n;
        b.last = n;
        ++m_count;
        return true;
    }

    Node* FindNode(K key) const {
        if (m_buckets == nullptr) return nullptr;
        for (Node* n = m_buckets[BucketIndex(key)].first; n; n = n->next)
            if (n->key == key) return n;
        return nullptr;
    }
    V* Find(K key) const {
        Node* n = FindNode(key);
        return n ? n->value : nullptr;
    }

    // Unlinks and frees the first node with the key (the value is not
    // destroyed). False when absent.
    bool Remove(K key) {
        Node* n = FindNode(key);
        if (n == nullptr) return false;
        Bucket& b = m_buckets[BucketIndex(key)];
        if (n->prev) n->prev->next = n->next;
        else b.first = n->next;
        if (n->next) n->next->prev = n->prev;
        else b.last = n->prev;
        KN_FREE(n);
        --m_count;
        return true;
    }

    // Spreads the nodes over `bucketCount` buckets (a power of two; others
    // round up). Nodes keep their relative order within each new bucket, so
    // nodes of one key stay in insertion order. False (and the table as it
    // was) when the buckets could not be allocated.
    bool Rehash(int bucketCount) {
        int n = 1;
        while (n < bucketCount && n < (1 << 30)) n <<= 1;
        if (m_buckets == nullptr || n == m_mask + 1) return m_buckets != nullptr;
        auto* grown = static_cast<Bucket*>(KN_CALLOC(sizeof(Bucket) * static_cast<uint64_t>(n)));
        if (grown == nullptr) return false;
        const uint32_t mask = static_cast<uint32_t>(n - 1);
        for (int b = 0; b <= m_mask; ++b) {
            for (Node* node = m_buckets[b].first; node;) {
                Node* next = node->next;
                Bucket& to = grown[static_cast<uint32_t>(node->key) & mask];
                node->prev = to.last;
                node->next = nullptr;
                if (to.last) to.last->next = node;
                else to.first = node;
                to.last = node;
                node = next;
            }
        }
        KN_FREE(m_buckets);
        m_buckets = grown;
        m_mask = n - 1;
        return true;
    }

    int Count() const { return m_count; }
    int BucketCount() const { return m_mask + 1; }
    int Mask() const { return m_mask; }
    const Bucket& BucketAt(int i) const { return m_buckets[i]; }

    // Calls f(key, value) for every node, buckets in order, each bucket from
    // its first node. f must not remove nodes.
    template <typename F>
    void ForEach(F&& f) const {
        for (int b = 0; b <= m_mask; ++b)
            for (Node* n = m_buckets[b].first; n; n = n->next) f(n->key, n->value);
    }

private:
    int BucketIndex(K key) const { return static_cast<int>(static_cast<uint32_t>(key) & static_cast<uint32_t>(m_mask)); }

    Bucket* m_buckets = nullptr;
    int32_t m_mask = -1;
    int32_t m_count = 0;
};
