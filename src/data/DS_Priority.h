// The script's ds_priority: an unordered array of (value, priority) pairs;
// minimum and maximum are found by a scan so that ties always go to the
// earliest entry in array order, and removal moves the last entry into the gap.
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
    std::vector<RValue> m_values;
    std::vector<RValue> m_priorities;
};
