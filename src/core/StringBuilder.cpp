// Growable NUL-terminated text built by appending.
#include "core/StringBuilder.h"

#include <cstdint>
#include <cstring>

#include "core/MemoryManager.h"

// Collects text in one owned block that Append enlarges through Reserve and keeps terminated. A
// failed growth leaves the old text intact, and Append then drops the new piece. Detach hands the
// block to the caller, who must free it, and leaves the builder empty for reuse.
StringBuilder::~StringBuilder() { KN_FREE(m_pText); }

void StringBuilder::Reserve(int32_t n)
{
    if (n < m_Capacity - 1 - m_Length) return;
    int64_t needed = int64_t(m_Length) + n + 1;
    if (needed > INT32_MAX) return;  // texts stay below 2 GiB
    // Adding 10 characters to an empty builder allocates 16 bytes: (10 + 1) * 3 / 2.
    int64_t size = (m_Capacity != 0 ? int64_t(m_Capacity) : int64_t(n) + 1) * 3 / 2;
    if (size < needed) size = needed * 3 / 2;
    if (size > INT32_MAX) size = INT32_MAX;
    char* block = static_cast<char*>(KN_ALLOC(uint64_t(size)));
    if (!block) return;
    if (m_pText) {
        std::memcpy(block, m_pText, size_t(m_Capacity));
        KN_FREE(m_pText);
    }
    m_pText = block;
    m_Capacity = int32_t(size);
}

StringBuilder& StringBuilder::Append(const char* text, int32_t n)
{
    if (!text || n < 0) return *this;
    Reserve(n);
    // Equality also fails, because the terminator needs one byte more.
    if (!m_pText || m_Capacity - m_Length <= n) return *this;  // allocation failed
    std::memcpy(m_pText + m_Length, text, size_t(n));
    m_Length += n;
    m_pText[m_Length] = 0;
    return *this;
}

StringBuilder& StringBuilder::Append(const char* text)
{
    if (!text) return *this;
    return Append(text, int32_t(std::strlen(text)));
}

StringBuilder& StringBuilder::AppendChar(char c) { return Append(&c, 1); }

char* StringBuilder::Detach()
{
    char* t = m_pText;
    m_pText = nullptr;
    m_Capacity = m_Length = 0;
    return t;
}
