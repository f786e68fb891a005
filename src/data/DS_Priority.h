// The script's ds_priority: an unordered array of (value, priority) pairs.
// Minimum and maximum are defined by a scan in array order (ties and values
// within the ds precision keep the earlier entry), and removal moves the last
// entry into the gap. While every priority is a plain real (or every one an
// int32), a segment tree over the array finds the very entry the scan would.
#pragma once
#include <cstdint>
#include <vector>

#include "core/RValue.h"

class CDS_Priority {
public:
    virtual ~CDS_Priority();
    void Add(const RValue* value, const RValue* priority);
    int32_t Size() const { return (int32_t)m_values.size(); }
    int32_t FindBest(bool max) const;  // -1 when empty
    // The defining scan, kept for priorities the index does not cover.
    int32_t FindBestByScan(bool max) const;
    int32_t FindValue(const RValue* value) const;
    void RemoveAt(int32_t i, RValue* valueOut);  // valueOut may be null
    void ChangePriority(int32_t i, const RValue* priority);
    void Clear();
    void Copy(const CDS_Priority* source);
    char* WriteToString() const;
    bool ReadFromString(const char* text, bool legacy);
    const RValue& ValueAt(int32_t i) const { return m_values[(size_t)i]; }
    const RValue& PriorityAt(int32_t i) const { return m_priorities[(size_t)i]; }

private:
    // Which priorities the index can answer for: reals and bools (not NaN)
    // compare by DS_CompareReals at the ds precision, int32s exactly.
    enum KeyClass : uint8_t { kKeyReal, kKeyInt, kKeyOther };
    static KeyClass ClassOf(const RValue* priority);
    bool IndexUsable() const { return m_classCount[kKeyOther] == 0 && !(m_classCount[kKeyReal] && m_classCount[kKeyInt]); }
    void Counted(const RValue* priority, int32_t delta);
    void SetLeaf(size_t i, const RValue* priority);
    void ClearLeaf(size_t i);
    void RebuildIndex();
    int32_t FindBestIndexed(bool max) const;
    int32_t FirstFrom(bool max, size_t node, size_t lo, size_t hi, size_t from, double bound, double eps) const;

    std::vector<RValue> m_values;
    std::vector<RValue> m_priorities;
    int32_t m_classCount[3] = {0, 0, 0};
    // Segment trees of minima and maxima, leaves at m_cap + i; free leaves
    // hold +inf / -inf, which never beat a stored priority.
    std::vector<double> m_min, m_max;
    size_t m_cap = 0;
};
