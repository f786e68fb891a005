// Growable NUL-terminated text built by appending.
#pragma once
#include <cstdint>

class StringBuilder {
public:
    StringBuilder() = default;
    ~StringBuilder();
    StringBuilder(const StringBuilder&) = delete;
    StringBuilder& operator=(const StringBuilder&) = delete;

    // Appends text (null appends nothing). Capacity grows by half again so a
    // long run of appends costs amortised linear time.
    StringBuilder& Append(const char* text);
    StringBuilder& Append(const char* text, int32_t n);
    StringBuilder& AppendChar(char c);

    const char* Text() const { return m_pText ? m_pText : ""; }
    int32_t Length() const { return m_Length; }
    int32_t Capacity() const { return m_Capacity; }
    // Hands the owned text (memory manager block) to the caller.
    char* Detach();
    void Clear() { m_Length = 0; if (m_pText) m_pText[0] = 0; }

private:
    void Reserve(int32_t extra);
    char* m_pText = nullptr;
    int32_t m_Capacity = 0;
    int32_t m_Length = 0;
};
