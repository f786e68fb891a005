// The script's ds_stack (last in, first out) and ds_queue (first in, first
// out): one growable array of values each.
#pragma once
#include <cstdint>
#include <vector>

#include "core/RValue.h"

class CDS_Stack {
public:
    virtual ~CDS_Stack();
    void Push(const RValue* v);
    bool Pop(RValue* out);        // false when empty; the value moves out
    const RValue* Top() const;    // null when empty
    int32_t Size() const { return m_size; }
    void Clear();
    void Copy(const CDS_Stack* source);
    char* WriteToString() const;
    bool ReadFromString(const char* text, bool legacy);
    // Values 0 .. size-1 (bottom first).
    const RValue* Values() const { return m_items.data(); }

private:
    std::vector<RValue> m_items;  // size() is the capacity
    int32_t m_size = 0;
};

class CDS_Queue {
public:
    virtual ~CDS_Queue();
    void Enqueue(const RValue* v);
    bool Dequeue(RValue* out);
    const RValue* Head() const;
    const RValue* Tail() const;
    int32_t Size() const { return m_end - m_head; }
    int32_t HeadIndex() const { return m_head; }
    int32_t EndIndex() const { return m_end; }
    int32_t Capacity() const { return (int32_t)m_items.size(); }
    void Clear();
    void Copy(const CDS_Queue* source);
    char* WriteToString() const;
    bool ReadFromString(const char* text, bool legacy);
    const RValue* Values() const { return m_items.data(); }

private:
    std::vector<RValue> m_items;  // size() is the capacity
    int32_t m_end = 0;
    int32_t m_head = 0;
};
