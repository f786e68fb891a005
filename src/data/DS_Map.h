// The script's ds_map: key/value pairs of script values in a fixed number of
// buckets (256 unless the script asks otherwise). Iteration, save texts,
// copies and clears follow the buckets in order and, within a bucket,
// insertion order; lookups go through an auxiliary index on the full 32-bit
// key hash so they stay constant-time however many keys a bucket holds.
#pragma once
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/RValue.h"

class CDS_Map {
public:
    struct Node {
        Node* prev;
        Node* next;
        Node* hashNext;  // the index chain of its slot, in bucket order
        uint32_t hash;
        RValue key;
        RValue value;
    };

    explicit CDS_Map(int32_t buckets = 256);
    ~CDS_Map();
    CDS_Map(const CDS_Map&) = delete;
    CDS_Map& operator=(const CDS_Map&) = delete;

    static uint32_t KeyHash(const RValue* key);

    Node* Find(const RValue* key) const { return Find(key, KeyHash(key)); }
    Node* Find(const RValue* key, uint32_t hash) const;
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

private:
    void Append(Node* n);  // end of its bucket, no duplicate test
    void Unlink(Node* n);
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
    // The index: chains by full hash, a power-of-two slot array that doubles
    // when the nodes outnumber its slots. The slot is taken from the top bits
    // of the hash times a large odd constant: the key hash is a CRC, whose low
    // bits alone repeat for numbers that differ only in their high bytes.
    void IndexInsert(Node* n);
    void IndexRemove(Node* n);
    uint32_t Slot(uint32_t hash) const { return (hash * 0x9E3779B1u) >> m_indexShift; }
    Node* NewNode(const RValue* key, uint32_t hash, const RValue* value);
    // Nodes come from slabs the map owns (a free list reuses deleted ones),
    // so a map's nodes lie together in memory and cost no allocation each.
    Node* AllocNode();
    void FreeNode(Node* n);
    std::vector<std::unique_ptr<Node[]>> m_slabs;
    Node* m_freeNodes = nullptr;  // chained through next
    std::vector<Node*> m_index;
    uint32_t m_indexShift = 32;
};

// Fills the drawing families' map access (the GPU state map).
void DSMap_InstallAccess();
